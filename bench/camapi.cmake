add_executable(bench_camrpc camrpc_bench.cpp)
target_link_libraries(bench_camrpc PRIVATE zd_bench_support zd_camrpc zd_camproto)
target_compile_definitions(bench_camrpc PRIVATE ZD_SIMCAM="$<TARGET_FILE:zd-simcam>"
  ZD_PROTOC="$<TARGET_FILE:protobuf::protoc>"
  ZD_CAM_PROTO_DIR="${PROJECT_SOURCE_DIR}/camapi/proto"
  ZD_RPC_PROTO_DIR="${PROJECT_SOURCE_DIR}/camapi/rpc")
set_target_properties(bench_camrpc PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
add_dependencies(bench_camrpc zd-simcam)
