# The two-lens seam balancer per frame at 1920x960 (rim band sampling and
# stripe gains) against the live seam corrector's analysis frame on the
# same clip, in alternating rounds. Run under an X display on two cores:
#   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_overlap_balance [frames] [rounds]
add_executable(bench_overlap_balance ${CMAKE_CURRENT_LIST_DIR}/bench_overlap_balance.cpp)
target_link_libraries(bench_overlap_balance PRIVATE zd_bench_gl zd_stitching_live zd_stitching_sectors
  zd_render_strategies zd_render zd::ffmpeg Qt5::Gui)
set_target_properties(bench_overlap_balance PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_compile_definitions(bench_overlap_balance PRIVATE ZD_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia")
if(TARGET zd_test_media)
  add_dependencies(bench_overlap_balance zd_test_media)
endif()
