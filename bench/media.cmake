# Decoding throughput of the media pipeline against the ffmpeg command-line tool.
add_executable(bench_media_decode ${CMAKE_CURRENT_LIST_DIR}/bench_media_decode.cpp)
target_link_libraries(bench_media_decode PRIVATE zd_bench_support zd_media Qt5::Core)
set_target_properties(bench_media_decode PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

# Two 10-second H.264 + AAC clips, made once when the benchmark is built.
set(ZD_BENCH_MEDIA ${PROJECT_BINARY_DIR}/bench/media)
foreach(size 1920x960 3840x1920)
  add_custom_command(
    OUTPUT ${ZD_BENCH_MEDIA}/clip_${size}.mp4
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZD_BENCH_MEDIA}
    COMMAND ffmpeg -hide_banner -loglevel error -y -nostdin
            -f lavfi -i testsrc2=size=${size}:rate=30 -f lavfi -i sine=frequency=1000:sample_rate=48000
            -t 10 -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2
            ${ZD_BENCH_MEDIA}/clip_${size}.mp4
    COMMENT "Generating benchmark clip ${size}"
    VERBATIM)
  list(APPEND ZD_BENCH_CLIPS ${ZD_BENCH_MEDIA}/clip_${size}.mp4)
endforeach()
add_custom_target(bench_media_clips DEPENDS ${ZD_BENCH_CLIPS})
add_dependencies(bench_media_decode bench_media_clips)
target_compile_definitions(bench_media_decode PRIVATE ZD_BENCH_MEDIA="${ZD_BENCH_MEDIA}")
