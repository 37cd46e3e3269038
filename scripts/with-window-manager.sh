#!/usr/bin/env bash
# Runs a command on a private X server with a window manager (openbox) on it:
# see with-private-x.sh. Exit code 77 (skipped) when Xvfb, openbox or
# xdotool is missing.
exec bash "$(dirname "$0")/with-private-x.sh" --window-manager "$@"
