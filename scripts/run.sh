#!/usr/bin/env bash
# Installs, builds and starts Zelvo Desk.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${ZD_BUILD_DIR:-$ROOT/build}
bash "$ROOT/scripts/build.sh" zelvodesk
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting on a virtual X server (xvfb-run)." >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$BUILD/bin/zelvodesk" "$@"
fi
exec "$BUILD/bin/zelvodesk" "$@"
