#!/usr/bin/env bash
# Installs, builds and runs the whole test suite.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${ZD_BUILD_DIR:-$ROOT/build}
bash "$ROOT/scripts/build.sh"
exec bash "$ROOT/scripts/with-test-env.sh" \
  ctest --test-dir "$BUILD" --output-on-failure --no-tests=error --no-label-summary -j "${ZD_TEST_JOBS:-$(nproc)}" "$@"
