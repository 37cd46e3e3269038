# Upload of a 200 MB video to the simulated video platform against curl.
add_executable(bench_uploads bench_uploads.cpp)
target_link_libraries(bench_uploads PRIVATE zd_bench_support zd_sharing zd_simvideo)
set_target_properties(bench_uploads PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
