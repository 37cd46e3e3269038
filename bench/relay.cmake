# The local relay of a camera's stream against a direct loopback connection:
# throughput, latency at 20 Mbit/s and memory with a stalled receiver.
# Run: build/bench/bench_relay [--trials N] [--mib N] [--seconds S] [throughput|latency|stalled]
add_executable(bench_relay ${CMAKE_CURRENT_LIST_DIR}/bench_relay.cpp)
target_link_libraries(bench_relay PRIVATE zd_bench_support zd_cameraplayer Qt5::Network)
set_target_properties(bench_relay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
