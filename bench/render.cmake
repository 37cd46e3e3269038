# Frame upload into the texture ring and drawing of the lens meshes.
# Run under an X display: bash scripts/with-test-env.sh build/bench/bench_render
add_executable(bench_render ${CMAKE_CURRENT_LIST_DIR}/bench_render.cpp)
target_link_libraries(bench_render PRIVATE zd_bench_gl zd_render zd::ffmpeg Qt5::Gui)
set_target_properties(bench_render PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

# CPU per frame of the two-lens view at 1200x700 against ffmpeg's v360 filter.
# Run under an X display, on two cores:
#   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_lens_view [frames]
add_executable(bench_lens_view ${CMAKE_CURRENT_LIST_DIR}/bench_lens_view.cpp)
target_link_libraries(bench_lens_view PRIVATE zd_bench_gl zd_render_strategies zd_render zd::ffmpeg Qt5::Gui)
set_target_properties(bench_lens_view PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_compile_definitions(bench_lens_view PRIVATE ZD_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia")
if(TARGET zd_test_media)
  add_dependencies(bench_lens_view zd_test_media)
endif()

# CPU per frame of the single-sphere and headset views against ffmpeg's v360
# flat view of the equirectangular clip. Run under an X display:
#   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_sphere_view [frames]
add_executable(bench_sphere_view ${CMAKE_CURRENT_LIST_DIR}/bench_sphere_view.cpp)
target_link_libraries(bench_sphere_view PRIVATE zd_bench_gl zd_render_strategies zd_render zd::ffmpeg Qt5::Gui)
set_target_properties(bench_sphere_view PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_compile_definitions(bench_sphere_view PRIVATE ZD_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia")
if(TARGET zd_test_media)
  add_dependencies(bench_sphere_view zd_test_media)
endif()
