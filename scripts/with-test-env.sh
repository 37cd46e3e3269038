#!/usr/bin/env bash
# Runs a command inside the test environment: one private X server
# (1920x1080, 24-bit), one PulseAudio with a null sink, and a private HOME and
# XDG folders, so no test ever touches the real user's settings, gallery or
# cache. Everything started here is stopped by PID when the command ends,
# also on failure or interruption.
set -uo pipefail

TMPROOT=$(mktemp -d "${TMPDIR:-/tmp}/zd-test.XXXXXX")
XPID=""
PAPID=""
cleanup() {
  [ -n "$PAPID" ] && kill "$PAPID" 2>/dev/null && wait "$PAPID" 2>/dev/null
  [ -n "$XPID" ] && kill "$XPID" 2>/dev/null && wait "$XPID" 2>/dev/null
  rm -rf "$TMPROOT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export HOME="$TMPROOT/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$TMPROOT/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The basic render loop by default; the player's window tests are also run
# on the threaded loop the program uses (CTest sets it for those).
export QSG_RENDER_LOOP=${QSG_RENDER_LOOP:-basic}
# The program's LAN scanner may use no interface of this machine: tests scan
# only network namespaces they make themselves.
export ZD_SCAN_INTERFACES=none
export LIBGL_ALWAYS_SOFTWARE=1
export QT_QPA_PLATFORM=xcb
unset QT_QUICK_BACKEND
# For sanitizer builds: system libraries' own one-time leaks are not ours.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# An UndefinedBehaviorSanitizer report ends its process, so its test fails
# instead of passing with the report unread.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

# X server on a display number of its own (see lib/private-x.sh).
. "$(dirname "$0")/lib/private-x.sh"
start_private_x 1920x1080x24 "$TMPROOT" || exit 1

# PulseAudio with a null sink as the default output.
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
  -L "module-native-protocol-unix auth-anonymous=1" \
  -L "module-null-sink sink_name=zd_null rate=48000" \
  -L "module-null-source source_name=zd_null_in" \
  >"$TMPROOT/pulse.log" 2>&1 &
PAPID=$!
for _ in $(seq 1 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.05
done
pactl set-default-sink zd_null >/dev/null 2>&1 || echo "warning: PulseAudio null sink not available" >&2

"$@"
