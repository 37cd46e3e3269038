# The camera player item's 360 conversion (decode, GPU unwrap, H.264) of a
# two-lens camera recording against ffmpeg's v360 + libx264 with the same
# encoder settings: libx264 at 30 fps, then the program's own choice (the
# shared encoder library at the screen's 20 fps) against x264 with that
# library's settings.
# Run under an X display: bash scripts/with-test-env.sh build/bench/bench_conversion [seconds] [rounds]
add_executable(bench_conversion ${CMAKE_CURRENT_LIST_DIR}/bench_conversion.cpp)
target_link_libraries(bench_conversion PRIVATE zd_bench_gl zd_bench_support zd_cameraplayer zd_playerview zd_platform_mediasink
  Qt5::Quick Qt5::Widgets)
set_target_properties(bench_conversion PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_compile_definitions(bench_conversion PRIVATE ZD_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia"
  ZD_SEI_WRITER="$<TARGET_FILE:zd-sei-writer>")
add_dependencies(bench_conversion zd-sei-writer)
if(TARGET zd_test_media)
  add_dependencies(bench_conversion zd_test_media)
endif()
