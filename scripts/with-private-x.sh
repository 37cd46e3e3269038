#!/usr/bin/env bash
# Runs a command on a private X server of its own.
#   with-private-x.sh [--window-manager] COMMAND [ARGS...]
# Tests that type into their window need one: tests run side by side on the
# shared test X server each activate their own window when they start, and
# the keyboard focus goes to the last one, so a window that loses it mid-test
# drops the keys it is sent. With --window-manager, openbox runs on the
# server too, for tests of what only a window manager does (full screen,
# frames, placement); starting one on the shared server would change every
# other test's windows. Everything started here is stopped by PID when the
# command ends, also on failure or interruption. Exit code 77 (skipped) when
# Xvfb (or, with a window manager, openbox or xdotool) is missing.
set -uo pipefail

WITH_WM=""
if [ "${1:-}" = "--window-manager" ]; then
  WITH_WM=1
  shift
fi

required=(Xvfb)
[ -n "$WITH_WM" ] && required+=(openbox xdotool)
for program in "${required[@]}"; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "SKIP: $program is not installed (scripts/install-deps.sh installs it)" >&2
    exit 77
  fi
done

TMPROOT=$(mktemp -d "${TMPDIR:-/tmp}/zd-x.XXXXXX")
XPID=""
WMPID=""
CMDPID=""
cleanup() {
  [ -n "$CMDPID" ] && kill "$CMDPID" 2>/dev/null && wait "$CMDPID" 2>/dev/null
  [ -n "$WMPID" ] && kill "$WMPID" 2>/dev/null && wait "$WMPID" 2>/dev/null
  [ -n "$XPID" ] && kill "$XPID" 2>/dev/null && wait "$XPID" 2>/dev/null
  rm -rf "$TMPROOT"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# A display number picked at random, as the harness does (see
# lib/private-x.sh): searching from :0 would probe (and briefly disturb) the
# servers other test runs use. Without a window manager the screen is the
# shared server's size.
if [ -n "$WITH_WM" ]; then
  SCREEN=${ZD_WM_SCREEN:-1600x1000x24}
else
  SCREEN=${ZD_X_SCREEN:-1920x1080x24}
fi
. "$(dirname "$0")/lib/private-x.sh"
start_private_x "$SCREEN" "$TMPROOT" || exit 1

if [ -n "$WITH_WM" ]; then
  # openbox with its stock configuration, from a private home so no user's
  # settings take part.
  mkdir -p "$TMPROOT/home"
  HOME="$TMPROOT/home" XDG_CONFIG_HOME="$TMPROOT/home/.config" openbox >"$TMPROOT/openbox.log" 2>&1 &
  WMPID=$!
  # The manager is ready once it announces itself on the root window.
  WMREADY=""
  for _ in $(seq 1 200); do
    if xdotool get_num_desktops >/dev/null 2>&1; then WMREADY=1; break; fi
    kill -0 "$WMPID" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$WMREADY" ]; then
    echo "openbox did not start:" >&2; cat "$TMPROOT/openbox.log" >&2; exit 1
  fi
fi

# In the background, so a signal to this script ends the command at once
# (bash runs a trap only after the foreground command) and the servers go
# with it.
"$@" &
CMDPID=$!
wait "$CMDPID"
status=$?
CMDPID=""
exit "$status"
