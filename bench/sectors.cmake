# The sectors view of a four-sensor rig against the two-lens view, both at
# 1200x700 through the player item, and the seam balancer per frame set.
# Run under an X display:
#   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_sectors [seconds] [rounds]
add_executable(bench_sectors ${CMAKE_CURRENT_LIST_DIR}/bench_sectors.cpp)
target_link_libraries(bench_sectors PRIVATE zd_bench_gl zd_bench_support zd_playerview zd_stitching_sectors
  Qt5::Quick Qt5::Widgets zd::ffmpeg)
set_target_properties(bench_sectors PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_compile_definitions(bench_sectors PRIVATE ZD_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia")
if(TARGET zd_test_media)
  add_dependencies(bench_sectors zd_test_media)
endif()
