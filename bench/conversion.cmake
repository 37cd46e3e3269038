# The camera player item's 360 conversion (decode, GPU unwrap, H.264) of a
# two-lens camera recording against ffmpeg's v360 + libx264 with the same
# encoder settings: libx264 at 30 fps, then the program's own choice (the
# shared encoder library at the screen's 20 fps) against x264 with that
# library's settings.
# Run under an X display: bash scripts/with-test-env.sh build/bench/bench_conversion [seconds] [rounds]
zd_player_bench(bench_conversion
  LIBS zd_bench_gl zd_bench_support zd_cameraplayer zd_playerview zd_platform_mediasink Qt5::Quick Qt5::Widgets
  TOOLS zd-sei-writer)
