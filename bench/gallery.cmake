# The gallery's copying and listing and the preview cache's thumbnails
# against cp, ls and ffmpeg.
add_executable(bench_gallery ${CMAKE_CURRENT_LIST_DIR}/bench_gallery.cpp)
target_link_libraries(bench_gallery PRIVATE zd_bench_support zd_gallery zd_shell Qt5::Core Qt5::Gui Qt5::Test)
set_target_properties(bench_gallery PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
