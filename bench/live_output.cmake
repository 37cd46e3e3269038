# The camera player item's live output of a live two-lens camera to a
# loopback RTMP peer, next to ffmpeg's v360 + libx264 streaming the same camera.
# Run under an X display: bash scripts/with-test-env.sh build/bench/bench_live_output [seconds]
add_executable(bench_live_output ${CMAKE_CURRENT_LIST_DIR}/bench_live_output.cpp)
target_link_libraries(bench_live_output PRIVATE zd_bench_support zd_cameraplayer zd_playerview Qt5::Quick Qt5::Widgets
  Qt5::Network)
set_target_properties(bench_live_output PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_compile_definitions(bench_live_output PRIVATE ZD_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia"
  ZD_SEI_WRITER="$<TARGET_FILE:zd-sei-writer>" ZD_RTSP_SERVER="$<TARGET_FILE:zd-rtsp-server>")
add_dependencies(bench_live_output zd-sei-writer zd-rtsp-server)
if(TARGET zd_test_media)
  add_dependencies(bench_live_output zd_test_media)
endif()
