# Frame upload into the texture ring and drawing of the lens meshes.
# Run under an X display: bash scripts/with-test-env.sh build/bench/bench_render
add_executable(bench_render ${CMAKE_CURRENT_LIST_DIR}/bench_render.cpp)
target_link_libraries(bench_render PRIVATE zd_render zd::ffmpeg Qt5::Gui)
set_target_properties(bench_render PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
