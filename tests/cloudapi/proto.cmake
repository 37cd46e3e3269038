# The cloud schema: its registered descriptors and its bodies on the wire,
# with Debian's protoc as the peer that encodes and decodes them.
zd_add_test(test_cloudproto_descriptors SOURCES test_cloudproto_descriptors.cpp
  LIBS zd_cloudproto LABELS proto TIMEOUT 30)
zd_add_test(test_cloudproto_wire SOURCES test_cloudproto_wire.cpp
  LIBS zd_cloudproto LABELS proto TIMEOUT 60)
target_compile_definitions(test_cloudproto_wire PRIVATE
  ZD_PROTOC="$<TARGET_FILE:protobuf::protoc>"
  ZD_CLOUD_PROTO_DIR="${PROJECT_SOURCE_DIR}/cloudapi/proto")
