# Unwrapping the dual-fisheye clip to equirectangular frames of every output size read
# back to memory, against ffmpeg's v360 filter run in the same process on
# the same decoded frames. Run under an X display:
#   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_unwrap [frames] [rounds] [WxH,...]
add_executable(bench_unwrap ${CMAKE_CURRENT_LIST_DIR}/bench_unwrap.cpp)
target_link_libraries(bench_unwrap PRIVATE zd_bench_filter zd_bench_gl zd_render_strategies zd_render zd::ffmpeg Qt5::Gui)
set_target_properties(bench_unwrap PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_compile_definitions(bench_unwrap PRIVATE ZD_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia")
if(TARGET zd_test_media)
  add_dependencies(bench_unwrap zd_test_media)
endif()
