# The wait for a broadcast started right after a stop, against ffmpeg.
# Run under an X display: bash scripts/with-test-env.sh build/bench/bench_live_restart [rounds] [WxH]
add_executable(bench_live_restart ${CMAKE_CURRENT_LIST_DIR}/bench_live_restart.cpp)
target_link_libraries(bench_live_restart PRIVATE zd_bench_support zd_cameraplayer zd_playerview Qt5::Quick Qt5::Widgets
  Qt5::Network)
set_target_properties(bench_live_restart PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_compile_definitions(bench_live_restart PRIVATE ZD_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia"
  ZD_SEI_WRITER="$<TARGET_FILE:zd-sei-writer>")
add_dependencies(bench_live_restart zd-sei-writer)
if(TARGET zd_test_media)
  add_dependencies(bench_live_restart zd_test_media)
endif()
