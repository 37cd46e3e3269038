# The camera's RPC schemas: registered descriptors, bytes on the wire with
# Debian's protoc as the peer, and the generated services and stubs.
zd_add_test(test_camproto_descriptors SOURCES test_camproto_descriptors.cpp
  LIBS zd_camproto LABELS proto TIMEOUT 30)
zd_add_test(test_camproto_wire SOURCES test_camproto_wire.cpp
  LIBS zd_camproto LABELS proto TIMEOUT 60)
target_compile_definitions(test_camproto_wire PRIVATE
  ZD_PROTOC="$<TARGET_FILE:protobuf::protoc>"
  ZD_CAM_PROTO_DIR="${PROJECT_SOURCE_DIR}/camapi/proto")
zd_add_test(test_camproto_services SOURCES test_camproto_services.cpp
  LIBS zd_camproto LABELS proto TIMEOUT 30)
