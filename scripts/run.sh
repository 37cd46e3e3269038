#!/usr/bin/env bash
# Installs, builds and starts Zelvo Desk.
#
#   run.sh [--no-build] [--cloud URL] [-- PROGRAM-ARGS...]
#
# By default it starts the built-in demo: the simulated cloud with two seeded
# accounts and their simulated cameras, on loopback, with the program
# pointed at them through its settings (kept in the demo's work folder, never
# in the user's own settings). Everything it started stops when the program
# exits or run.sh is interrupted, also when run.sh itself was killed before
# the program ended. --cloud URL runs against that cloud
# instead, with no peers. --no-build skips installing and building.
#
# Environment: ZD_BUILD_DIR (build folder, default build/), ZD_DEMO_DIR (the
# demo's work folder, default $ZD_BUILD_DIR/demo-run; its settings and logs
# are cleared on each start),
# ZD_RUN_PROGRAM (the program to run instead of the built zelvodesk).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${ZD_BUILD_DIR:-$ROOT/build}
# shellcheck source=scripts/lib/demo.sh
. "$ROOT/scripts/lib/demo.sh"

usage() {
  echo "usage: run.sh [--no-build] [--cloud URL] [-- PROGRAM-ARGS...]"
}

build=1
cloud=""
program_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) build=0 ;;
    --cloud)
      if [ $# -lt 2 ]; then
        echo "run.sh: --cloud needs the cloud's base address" >&2
        exit 2
      fi
      cloud=$2
      shift
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    --)
      shift
      program_args=("$@")
      break
      ;;
    *)
      echo "run.sh: unknown option: $1" >&2
      usage >&2
      exit 2
      ;;
  esac
  shift
done
# The program's own rule: passwords and tokens go out over TLS, plain http
# only to this machine.
if [ -n "$cloud" ] && ! [[ $cloud =~ ^https://[^[:space:]/@]+(/[^[:space:]]*)?$ ||
  $cloud =~ ^http://(127\.[0-9.]+|localhost|\[::1\])(:[0-9]+)?(/[^[:space:]]*)?$ ]]; then
  echo "run.sh: --cloud needs an https:// address (http:// only to this machine), not: $cloud" >&2
  exit 2
fi

if [ "$build" = 1 ]; then
  targets=(zelvodesk)
  [ -z "$cloud" ] && targets+=(zd-simcloud zd-simcam zd-rtsp-server zd_demo_media)
  # A build folder configured before the demo existed does not know its targets yet.
  if [ -f "$BUILD/build.ninja" ] && ! grep -q 'zd_demo_media' "$BUILD/build.ninja"; then
    cmake -S "$ROOT" -B "$BUILD" >/dev/null
  fi
  bash "$ROOT/scripts/build.sh" "${targets[@]}"
fi
PROGRAM=${ZD_RUN_PROGRAM:-$BUILD/bin/zelvodesk}

if [ -z "$cloud" ]; then
  WORK=${ZD_DEMO_DIR:-$BUILD/demo-run}
  trap 'zd_demo_stop "$WORK"' EXIT
  zd_demo_start "$WORK" "$BUILD" || exit 1
  mapfile -t args < <(zd_demo_program_args "$WORK")
  mapfile -t demo_env < <(zd_demo_program_env "$WORK")
  echo "Demo: simulated cloud at $ZD_DEMO_CLOUD_URL, camera on port $ZD_DEMO_CAMERA_PORT;" \
    "sign in as $ZD_DEMO_LOGIN / $ZD_DEMO_PASSWORD (its settings, gallery and logs stay in $WORK)." >&2
else
  args=(--setting "cloudBaseUrl=$cloud")
fi
args+=("${program_args[@]}")

command=("$PROGRAM" "${args[@]}")
# The demo's program keeps its gallery, caches and data in the demo's folder.
if [ -z "$cloud" ]; then
  command=(env "${demo_env[@]}" "${command[@]}")
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting on a virtual X server (xvfb-run)." >&2
  command=(xvfb-run -a -s "-screen 0 1920x1080x24" "${command[@]}")
fi

if [ -z "$cloud" ]; then
  # The peers' guard: it stops them once the last holder of this pipe's
  # other end has gone (run.sh and the program, which inherits it).
  # shellcheck disable=SC2086 # one argument per group id
  exec {guard_fd}> >(zd_demo_guard $ZD_DEMO_PGIDS)
fi

# The program (with its virtual X server) runs in a process group of its own,
# so that an interruption of run.sh stops all of it, and then the peers.
program=""
earlier=${!:-} # the demo's last background helper, if any
signalled=0
on_signal() {
  signalled=$1
  # Started but not yet recorded: $! has moved on to it. Not started yet:
  # nothing but the peers to stop.
  [ -n "$program" ] || [ "${!:-}" = "$earlier" ] || program=$!
  [ -n "$program" ] || exit $((128 + signalled))
  kill -TERM -- "-$program" 2>/dev/null || kill -TERM "$program" 2>/dev/null || true
}
trap 'on_signal 2' INT
trap 'on_signal 15' TERM
trap 'on_signal 1' HUP
if [ -n "${ZD_DEMO_LOCK_FD:-}" ]; then
  setsid "${command[@]}" {ZD_DEMO_LOCK_FD}>&- &
else
  setsid "${command[@]}" &
fi
program=$!
rc=0
while :; do
  rc=0
  wait "$program" || rc=$?
  kill -0 "$program" 2>/dev/null || break
done
if [ "$signalled" != 0 ]; then
  exit $((128 + signalled))
fi
exit "$rc"
