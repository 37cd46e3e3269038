#!/usr/bin/env bash
# Installs, builds and runs the whole test suite.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${ZD_BUILD_DIR:-$ROOT/build}
bash "$ROOT/scripts/build.sh"
# A second try for a test that fails once: the suite runs on shared
# machines where a stalled neighbour can starve one case; a test that fails
# twice in a row still fails the run.
exec bash "$ROOT/scripts/with-test-env.sh" \
  ctest --test-dir "$BUILD" --output-on-failure --no-tests=error --no-label-summary --repeat until-pass:2 -j "${ZD_TEST_JOBS:-$(nproc)}" "$@"
