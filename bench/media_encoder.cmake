# The encoding side of the media pipeline against ffmpeg, sws_scale and a
# loopback RTMP peer (see the file's head for the three measures).
add_executable(bench_media_encoder ${CMAKE_CURRENT_LIST_DIR}/media_encoder_bench.cpp)
target_link_libraries(bench_media_encoder PRIVATE zd_bench_support zd_media_encoder Qt5::Core Qt5::Network)
set_target_properties(bench_media_encoder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
