#!/usr/bin/env bash
# Runs a command on a private X server of its own with a window manager
# (openbox) on it, for tests of what only a window manager does: full screen,
# frames, placement. The shared test X server has none, and starting one there
# would change every other test's windows. Both programs are stopped by PID
# when the command ends, also on failure or interruption.
# Exit code 77 (skipped) when Xvfb, openbox or xdotool is missing.
set -uo pipefail

for program in Xvfb openbox xdotool; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "SKIP: $program is not installed (scripts/install-deps.sh installs it)" >&2
    exit 77
  fi
done

TMPROOT=$(mktemp -d "${TMPDIR:-/tmp}/zd-wm.XXXXXX")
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

SCREEN=${ZD_WM_SCREEN:-1600x1000x24}

# A display number picked at random, as the harness does (see
# lib/private-x.sh): searching from :0 would probe (and briefly disturb) the
# servers other test runs use.
. "$(dirname "$0")/lib/private-x.sh"
start_private_x "$SCREEN" "$TMPROOT" || exit 1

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

# In the background, so a signal to this script ends the command at once
# (bash runs a trap only after the foreground command) and the servers go
# with it.
"$@" &
CMDPID=$!
wait "$CMDPID"
status=$?
CMDPID=""
exit "$status"
