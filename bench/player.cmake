# The player item at 1200x700 playing the dual-fisheye test clip, against
# ffmpeg's v360 filter rendering the same view size in the same run.
# Run under an X display: bash scripts/with-test-env.sh build/bench/bench_player [seconds]
# (prefix with `taskset -c 0,1` for the two-core figure).
zd_player_bench(bench_player LIBS zd_bench_support zd_playerview Qt5::Quick Qt5::Widgets)

# The program's root window with the player page on a 30 fps clip: passes
# and CPU playing, paused and on the camera list, against ffmpeg showing
# the same view at its own pace.
# Run: taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_player_page [RUNS] [SECONDS]
zd_player_bench(bench_player_page LIBS zd_bench_support zd_app zd_app_resources Qt5::Quick)

# Peak memory of the player playing a 3840x1920 two-lens clip against
# ffmpeg decoding it (both fresh processes, wait4's peak resident set).
# Run: taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_player_memory [seconds] [rounds]
zd_player_bench(bench_player_memory LIBS zd_bench_gl zd_bench_support zd_playerview Qt5::Quick Qt5::Widgets)
