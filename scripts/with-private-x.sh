#!/usr/bin/env bash
# Runs a command on a private X server of its own (no window manager), for
# tests that type into their window. Tests run side by side on the shared
# test X server each activate their own window when they start, and the
# keyboard focus goes to the last one: a window that loses it mid-test drops
# the keys it is sent. The server is stopped by PID when the command ends,
# also on failure or interruption. Exit code 77 (skipped) when Xvfb is
# missing.
set -uo pipefail

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIP: Xvfb is not installed (scripts/install-deps.sh installs it)" >&2
  exit 77
fi

TMPROOT=$(mktemp -d "${TMPDIR:-/tmp}/zd-x.XXXXXX")
XPID=""
CMDPID=""
cleanup() {
  [ -n "$CMDPID" ] && kill "$CMDPID" 2>/dev/null && wait "$CMDPID" 2>/dev/null
  [ -n "$XPID" ] && kill "$XPID" 2>/dev/null && wait "$XPID" 2>/dev/null
  rm -rf "$TMPROOT"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The same geometry as the harness's shared server.
. "$(dirname "$0")/lib/private-x.sh"
start_private_x "${ZD_X_SCREEN:-1920x1080x24}" "$TMPROOT" || exit 1

# In the background, so a signal to this script ends the command at once
# (bash runs a trap only after the foreground command) and the server goes
# with it.
"$@" &
CMDPID=$!
wait "$CMDPID"
status=$?
CMDPID=""
exit "$status"
