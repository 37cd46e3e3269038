# The wait for a broadcast started right after a stop, against ffmpeg.
# Run under an X display: bash scripts/with-test-env.sh build/bench/bench_live_restart [rounds] [WxH]
zd_player_bench(bench_live_restart
  LIBS zd_bench_support zd_cameraplayer zd_playerview Qt5::Quick Qt5::Widgets Qt5::Network
  TOOLS zd-sei-writer)
