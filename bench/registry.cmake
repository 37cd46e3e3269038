# The account registry: the offline profile's key derivation against the
# openssl command-line tool, profile save and load, and camera-list parsing.
add_executable(bench_cloudapi_registry ${CMAKE_CURRENT_LIST_DIR}/bench_cloudapi_registry.cpp)
target_link_libraries(bench_cloudapi_registry PRIVATE zd_bench_support zd_cloudapi Qt5::Core)
set_target_properties(bench_cloudapi_registry PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
