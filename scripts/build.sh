#!/usr/bin/env bash
# Installs what is missing and builds into build/ (or $ZD_BUILD_DIR).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
bash "$ROOT/scripts/install-deps.sh"
BUILD=${ZD_BUILD_DIR:-$ROOT/build}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ZD_CMAKE_ARGS:-}
fi
cmake --build "$BUILD" -- -j"${ZD_JOBS:-$(nproc)}" "$@"
