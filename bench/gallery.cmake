# The gallery's copying and listing and the preview cache's thumbnails
# against cp, ls and ffmpeg.
add_executable(bench_gallery ${CMAKE_CURRENT_LIST_DIR}/bench_gallery.cpp)
target_link_libraries(bench_gallery PRIVATE zd_bench_support zd_gallery zd_shell Qt5::Core Qt5::Gui Qt5::Test)
set_target_properties(bench_gallery PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

# The gallery page over 3,000 files: time to its first frame and tiles made,
# two page documents in fresh processes. Run under an X display:
# bash scripts/with-test-env.sh build/bench/bench_gallery_screen [RUNS] [PAGE_A] [PAGE_B]
add_executable(bench_gallery_screen ${CMAKE_CURRENT_LIST_DIR}/bench_gallery_screen.cpp)
target_link_libraries(bench_gallery_screen PRIVATE zd_bench_support zd_app zd_app_resources Qt5::Quick Qt5::Test)
set_target_properties(bench_gallery_screen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
