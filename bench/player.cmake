# The player item at 1200x700 playing the dual-fisheye test clip, against
# ffmpeg's v360 filter rendering the same view size in the same run.
# Run under an X display: bash scripts/with-test-env.sh build/bench/bench_player [seconds]
# (prefix with `taskset -c 0,1` for the two-core figure).
add_executable(bench_player ${CMAKE_CURRENT_LIST_DIR}/bench_player.cpp)
target_link_libraries(bench_player PRIVATE zd_bench_support zd_playerview Qt5::Quick Qt5::Widgets)
set_target_properties(bench_player PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_compile_definitions(bench_player PRIVATE ZD_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia")
if(TARGET zd_test_media)
  add_dependencies(bench_player zd_test_media)
endif()

# The program's root window with the player page on a 30 fps clip: passes
# and CPU playing, paused and on the camera list, against ffmpeg showing
# the same view at its own pace.
# Run: taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_player_page [RUNS] [SECONDS]
add_executable(bench_player_page ${CMAKE_CURRENT_LIST_DIR}/bench_player_page.cpp)
target_link_libraries(bench_player_page PRIVATE zd_bench_support zd_app zd_app_resources Qt5::Quick)
set_target_properties(bench_player_page PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_compile_definitions(bench_player_page PRIVATE ZD_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia")
if(TARGET zd_test_media)
  add_dependencies(bench_player_page zd_test_media)
endif()

# Peak memory of the player playing a 3840x1920 two-lens clip against
# ffmpeg decoding it (both fresh processes, wait4's peak resident set).
# Run: taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_player_memory [seconds] [rounds]
add_executable(bench_player_memory ${CMAKE_CURRENT_LIST_DIR}/bench_player_memory.cpp)
target_link_libraries(bench_player_memory PRIVATE zd_bench_gl zd_bench_support zd_playerview Qt5::Quick Qt5::Widgets)
set_target_properties(bench_player_memory PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
target_compile_definitions(bench_player_memory PRIVATE ZD_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia")
if(TARGET zd_test_media)
  add_dependencies(bench_player_memory zd_test_media)
endif()
