# Cost of the live seam corrector per frame kind at 1920x960.
# Run under an X display (two cores: taskset -c 0,1 ...):
#   bash scripts/with-test-env.sh build/bench/bench_stitching [frames]
add_executable(bench_stitching ${CMAKE_CURRENT_LIST_DIR}/bench_stitching.cpp)
target_link_libraries(bench_stitching PRIVATE zd_bench_gl zd_stitching_live zd_render_strategies zd_render
                                              zd::ffmpeg Qt5::Gui)
set_target_properties(bench_stitching PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_compile_definitions(bench_stitching PRIVATE ZD_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia")
if(TARGET zd_test_media)
  add_dependencies(bench_stitching zd_test_media)
endif()

# The seam the player item settles on while it plays a misaligned two-lens
# recording by its clock, against a conversion's, per run (a fresh player
# process each). Run: bash scripts/with-test-env.sh build/bench/bench_played_seam [runs]
add_executable(bench_played_seam ${CMAKE_CURRENT_LIST_DIR}/bench_played_seam.cpp)
target_link_libraries(bench_played_seam PRIVATE zd_bench_gl zd_bench_support zd_playerview zd_stitching_live
                                                zd_render_strategies zd_render Qt5::Quick Qt5::Widgets)
set_target_properties(bench_played_seam PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
