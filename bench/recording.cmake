# Stream copying, trimming and the spherical-metadata writer against ffmpeg and cp.
add_executable(bench_recording ${CMAKE_CURRENT_LIST_DIR}/bench_recording.cpp)
target_link_libraries(bench_recording PRIVATE zd_bench_support zd_recording zd_spherical_metadata Qt5::Core)
set_target_properties(bench_recording PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
