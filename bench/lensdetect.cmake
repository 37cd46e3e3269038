# Lens circle detection against OpenCV's HoughCircles on the same frames:
# accuracy on generated lens pictures with known circles, and time per frame.
#   taskset -c 0,1 build/bench/bench_lens_detect [accuracy|speed|all] [rounds]
if(TARGET zd_lens_fixtures)
  add_executable(bench_lens_detect ${CMAKE_CURRENT_LIST_DIR}/bench_lens_detect.cpp)
  target_link_libraries(bench_lens_detect PRIVATE zd_lens_fixtures zd_lensdetect_cv zd_bench_support zd::opencv
                                                  zd::ffmpeg Qt5::Core)
  set_target_properties(bench_lens_detect PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  target_compile_definitions(bench_lens_detect PRIVATE ZD_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia")
endif()

# The four-sensor pose search against ffmpeg's v360 rendering as many views
# of the same size, each turned anew; whole processes, alternating.
#   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_sensor_search [rounds]
if(TARGET zd_lens_fixtures)
  add_executable(bench_sensor_search ${CMAKE_CURRENT_LIST_DIR}/bench_sensor_search.cpp)
  target_link_libraries(bench_sensor_search PRIVATE zd_lens_fixtures zd_lensdetect_cv zd_stitching_sectors
                                                    zd_bench_support zd::opencv Qt5::Core)
  set_target_properties(bench_sensor_search PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  target_compile_definitions(bench_sensor_search PRIVATE ZD_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia")
endif()
