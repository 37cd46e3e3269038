# Sourced by the test wrappers: starts a private Xvfb for the caller.
#
# start_private_x SCREEN TMPDIR
#   Starts Xvfb with the screen geometry SCREEN (e.g. 1920x1080x24), its log
#   and display file in TMPDIR. On success exports DISPLAY and leaves the
#   server's PID in XPID (the caller stops it by that PID); on failure prints
#   the server's log and returns 1 with XPID empty.
#
# The display number is picked at random from a wide range. Letting the
# server search from :0 (-displayfd alone) makes every starting server probe
# the numbers of those already running, and a probe replaces the running
# server's socket file for a moment: with several test runs on one machine,
# clients then reach a wrong or vanished server. A random number is probed by
# nobody else; a taken one is skipped. -noreset: by default the server resets
# itself whenever its last client leaves, and a test starting at that moment
# has its connection dropped.
start_private_x() {
  local screen=$1 dir=$2 n
  XPID=""
  for _ in $(seq 1 20); do
    n=$(( (RANDOM * 32768 + RANDOM) % 50000 + 1000 ))
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    : >"$dir/display"
    exec 3>"$dir/display"
    Xvfb ":$n" -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset >"$dir/xvfb.log" 2>&1 &
    XPID=$!
    exec 3>&-
    for _ in $(seq 1 100); do
      [ -s "$dir/display" ] && break
      kill -0 "$XPID" 2>/dev/null || break
      sleep 0.05
    done
    if [ -s "$dir/display" ]; then
      export DISPLAY=":$(head -n1 "$dir/display")"
      return 0
    fi
    kill "$XPID" 2>/dev/null; wait "$XPID" 2>/dev/null; XPID=""
  done
  echo "Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  return 1
}
