# The camera player item's live output of a live two-lens camera to a
# loopback RTMP peer, next to ffmpeg's v360 + libx264 streaming the same camera.
# Run under an X display: bash scripts/with-test-env.sh build/bench/bench_live_output [seconds]
zd_player_bench(bench_live_output
  LIBS zd_bench_support zd_cameraplayer zd_playerview Qt5::Quick Qt5::Widgets Qt5::Network
  TOOLS zd-sei-writer zd-rtsp-server)
