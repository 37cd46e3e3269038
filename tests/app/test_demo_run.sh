#!/usr/bin/env bash
# scripts/run.sh's demo as a newcomer runs it, with a stand-in for the
# program (tests/app/demo_standin.sh), and the real program's options.
#   test_demo_run.sh SOURCE_DIR BUILD_DIR ZELVODESK
set -uo pipefail
ROOT=$1
BUILD=$2
ZELVODESK=$3
T=$(mktemp -d "${TMPDIR:-/tmp}/zd-demo-run.XXXXXX")
started_pids=()
cleanup() {
  local p env
  for p in "${started_pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  # Stand-ins still running lead a session (and group) of their own.
  for p in "$T"/*/pid; do
    [ -f "$p" ] && kill -KILL -- "-$(cat "$p")" 2>/dev/null
  done
  # Peers a failed run.sh left behind, by the group ids it recorded.
  for env in "$T"/*/demo.env "$T"/work*/demo.env; do
    [ -f "$env" ] || continue
    for p in $(sed -n 's/^ZD_DEMO_PGIDS=//p' "$env"); do kill -KILL -- "-$p" 2>/dev/null; done
  done
  rm -rf "$T"
}
trap cleanup EXIT
export ZD_SOURCE_DIR=$ROOT ZD_BUILD_DIR=$BUILD ZD_RUN_PROGRAM=$ROOT/tests/app/demo_standin.sh
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# wait_for SECONDS COMMAND...: true once COMMAND succeeds.
wait_for() {
  local i limit=$(($1 * 10))
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
# start_demo N: run.sh in the background ($run) with a stand-in that stays
# 300 s, writing to $T/N; true once the stand-in has done its checks.
start_demo() {
  mkdir -p "$T/$1"
  STANDIN_OUT=$T/$1 STANDIN_SLEEP=300 ZD_DEMO_DIR=$T/work$1 bash "$ROOT/scripts/run.sh" --no-build &
  run=$!
  started_pids+=("$run")
  wait_for 60 test -s "$T/$1/result"
}
# no_peer_left ENVFILE: every process group run.sh started is gone.
no_peer_left() {
  local pgids pgid
  pgids=$(sed -n 's/^ZD_DEMO_PGIDS=//p' "$1")
  [ -n "$pgids" ] || { fail "no peers were recorded in $1"; return; }
  for pgid in $pgids; do
    if kill -0 -- "-$pgid" 2>/dev/null; then
      fail "peer group $pgid is still running: $(ps -o pid=,args= -g "$pgid" | tr '\n' ';')"
    fi
  done
}

echo "== the demo: peers up for the program, its exit code passed on, peers gone after"
mkdir -p "$T/1"
STANDIN_OUT=$T/1 STANDIN_EXIT=7 ZD_DEMO_DIR=$T/work1 bash "$ROOT/scripts/run.sh" --no-build
rc=$?
[ "$rc" = 7 ] || fail "run.sh exited $rc, not the program's 7"
[ "$(cat "$T/1/result" 2>/dev/null)" = ok ] || fail "stand-in: $(cat "$T/1/result" 2>/dev/null)"
grep -qx -- "--settings-dir" "$T/1/args" || fail "no --settings-dir in: $(tr '\n' ' ' <"$T/1/args")"
[ -f "$T/1/demo.env" ] && no_peer_left "$T/1/demo.env"
[ -e "$T/work1/demo.env" ] && fail "run.sh left its peer list behind"

echo "== run.sh interrupted: the program and the peers stop"
if start_demo 2; then
  [ "$(cat "$T/2/result")" = ok ] || fail "stand-in: $(cat "$T/2/result")"
  # A second demo in the same folder is refused and leaves the first alone.
  mkdir -p "$T/2b"
  STANDIN_OUT=$T/2b ZD_DEMO_DIR=$T/work2 bash "$ROOT/scripts/run.sh" --no-build 2>"$T/2b/err"
  rc=$?
  [ "$rc" = 1 ] || fail "a second demo in the same folder exited $rc"
  grep -q "another demo is running" "$T/2b/err" || fail "second demo: $(cat "$T/2b/err")"
  [ -e "$T/2b/args" ] && fail "the second demo ran the program"
  for pgid in $(sed -n 's/^ZD_DEMO_PGIDS=//p' "$T/2/demo.env"); do
    kill -0 -- "-$pgid" 2>/dev/null || fail "the second demo stopped the first one's peer $pgid"
  done
  kill -TERM "$run"
  wait "$run"
  rc=$?
  [ "$rc" = 143 ] || fail "interrupted run.sh exited $rc"
  standin=$(cat "$T/2/pid")
  wait_for 10 bash -c "! kill -0 $standin 2>/dev/null" || fail "the program $standin still runs"
  no_peer_left "$T/2/demo.env"
else
  fail "the stand-in never ran"
  kill -TERM "$run"
fi

# peers_gone ENVFILE: true once every process group run.sh started is gone.
peers_gone() {
  local pgid
  for pgid in $(sed -n 's/^ZD_DEMO_PGIDS=//p' "$1"); do
    kill -0 -- "-$pgid" 2>/dev/null && return 1
  done
  return 0
}

echo "== run.sh killed outright: the peers stop when the program ends"
if start_demo 9; then
  kill -KILL "$run"
  wait "$run" 2>/dev/null
  peers_gone "$T/9/demo.env" && fail "the peers stopped while the program still ran"
  standin=$(cat "$T/9/pid")
  kill -TERM -- "-$standin"
  wait_for 10 bash -c "! kill -0 $standin 2>/dev/null" || fail "the program $standin still runs"
  wait_for 20 peers_gone "$T/9/demo.env" || no_peer_left "$T/9/demo.env"
else
  fail "the stand-in never ran"
  kill -TERM "$run"
fi

echo "== peers of a run killed outright are stopped by the next run"
mkdir -p "$T/6"
if start_demo 5; then
  # run.sh and the program (the group of its session) end without a word.
  kill -KILL "$run"
  kill -KILL -- "-$(cat "$T/5/pid")"
  wait "$run" 2>/dev/null
  STANDIN_OUT=$T/6 ZD_DEMO_DIR=$T/work5 bash "$ROOT/scripts/run.sh" --no-build
  [ "$(cat "$T/6/result" 2>/dev/null)" = ok ] || fail "second run: $(cat "$T/6/result" 2>/dev/null)"
  no_peer_left "$T/5/demo.env"
  no_peer_left "$T/6/demo.env"
else
  fail "the stand-in never ran"
  kill -TERM "$run"
fi

echo "== a demo that cannot start says why and runs nothing"
mkdir -p "$T/7" "$T/nobuild"
STANDIN_OUT=$T/7 ZD_BUILD_DIR=$T/nobuild ZD_DEMO_DIR=$T/work7 bash "$ROOT/scripts/run.sh" --no-build 2>"$T/7/err"
rc=$?
[ "$rc" = 1 ] || fail "run.sh without peers exited $rc"
grep -q "zd-simcam is missing" "$T/7/err" || fail "no reason given: $(cat "$T/7/err")"
[ -e "$T/7/args" ] && fail "the program ran without its peers"

echo "== the demo's helpers: a port line read whole, peers stopped by group only"
mkdir -p "$T/8"
(
  # shellcheck source=scripts/lib/demo.sh
  . "$ROOT/scripts/lib/demo.sh"
  ZD_DEMO_WAIT_S=30
  # The peer's line arrives in two writes: "...:4" first, "1234" later.
  printf 'zd-simcam listening on 127.0.0.1:4' >"$T/8/log"
  (sleep 0.5 && printf '1234\n' >>"$T/8/log") &
  line=$(_zd_demo_wait_line $$ "$T/8/log" '^zd-simcam listening on 127\.0\.0\.1:[0-9]+$')
  [ "$line" = "zd-simcam listening on 127.0.0.1:41234" ] || echo "FAIL: read a half-written line: $line" >>"$T/8/fail"
  wait
  # A listed id that no longer leads a group (its peer ended, the id went
  # to another process) is left alone.
  sleep 300 &
  other=$!
  printf 'ZD_DEMO_PGIDS=%s\n' "$other" >"$T/8/demo.env"
  _zd_demo_stop_groups "$T/8"
  kill -KILL "$other" 2>/dev/null
  wait "$other"
  [ $? = 137 ] || echo "FAIL: stopped process $other that leads no peer group" >>"$T/8/fail"
  # A spawned peer's id is its group's once it is handed out.
  exec {ZD_DEMO_LOCK_FD}>"$T/8/lock"
  pgid=$(_zd_demo_spawn "$T/8/spawn.log" sleep 300)
  kill -0 -- "-$pgid" 2>/dev/null || echo "FAIL: spawned $pgid leads no group yet" >>"$T/8/fail"
  kill -KILL -- "-$pgid" 2>/dev/null
) 2>"$T/8/err"
if [ -s "$T/8/fail" ]; then
  fail "demo helpers: $(cat "$T/8/fail")"
fi

echo "== --cloud URL: no peers, only the address"
mkdir -p "$T/3"
STANDIN_OUT=$T/3 ZD_DEMO_DIR=$T/work3 bash "$ROOT/scripts/run.sh" --no-build --cloud https://cloud.example.test/ -- --extra
rc=$?
[ "$rc" = 0 ] || fail "run.sh --cloud exited $rc"
expected=$(printf '%s\n' --setting cloudBaseUrl=https://cloud.example.test/ --extra)
[ "$(cat "$T/3/args" 2>/dev/null)" = "$expected" ] || fail "--cloud arguments: $(tr '\n' ' ' <"$T/3/args")"
[ -e "$T/work3" ] && fail "--cloud made a demo work folder"

echo "== broken options exit 2 before anything starts"
for args in "--cloud" "--bogus" "--cloud ftp://cloud.example.test/" "--cloud https://" \
  "--cloud http://cloud.example.test/" "--cloud https://user@cloud.example.test/" "extra"; do
  mkdir -p "$T/4"
  # shellcheck disable=SC2086
  STANDIN_OUT=$T/4 ZD_DEMO_DIR=$T/work4 bash "$ROOT/scripts/run.sh" --no-build $args 2>"$T/4/err"
  rc=$?
  [ "$rc" = 2 ] || fail "run.sh $args exited $rc"
  [ -s "$T/4/err" ] || fail "run.sh $args said nothing"
  [ -e "$T/4/args" ] && fail "run.sh $args ran the program"
  [ -e "$T/work4" ] && fail "run.sh $args started the demo"
done
for args in "--setting novalue" "--bogus" "--settings-dir" "--settings-dir /dev/null/settings"; do
  # shellcheck disable=SC2086
  timeout -s KILL 60 "$ZELVODESK" $args >/dev/null 2>"$T/err"
  rc=$?
  [ "$rc" = 2 ] || fail "zelvodesk $args exited $rc"
  grep -q "^zelvodesk: " "$T/err" || fail "zelvodesk $args: $(cat "$T/err")"
done

# Help also on a machine without a display.
help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout -s KILL 60 "$ZELVODESK" --help 2>"$T/err")
rc=$?
[ "$rc" = 0 ] || fail "zelvodesk --help without a display exited $rc: $(cat "$T/err")"
[[ $help == usage:* ]] || fail "zelvodesk --help: $help"

echo "== the program keeps its stores in the settings folder, with the settings written"
export XDG_CONFIG_HOME=$T/xdg
mkdir -p "$XDG_CONFIG_HOME"
store="$T/settings/Velmora, Inc/Zelvo Desk.conf"
"$ZELVODESK" --settings-dir "$T/settings" --setting cloudBaseUrl=http://127.0.0.1:9/ \
  --setting cameraLanPort=41000 --verbose >"$T/program.log" 2>&1 &
program=$!
started_pids+=("$program")
# Plain keys are stored Base64-encoded: "cloudBaseUrl" and "cameraLanPort".
wait_for 60 grep -qs '^Y2xvdWRCYXNlVXJs=http://127.0.0.1:9/$' "$store" || fail "store: $(cat "$store" 2>&1)"
# Each setting is stored as it is applied: the second comes a write later.
wait_for 30 grep -qs '^Y2FtZXJhTGFuUG9ydA%3D%3D=41000$' "$store" || fail "cameraLanPort not stored: $(cat "$store" 2>&1)"
[ "$(stat -c %a "$store")" = 600 ] || fail "store mode $(stat -c %a "$store")"
wait_for 30 grep -q "New player state" "$T/program.log" || fail "the program did not come up: $(tail -5 "$T/program.log")"
[ -n "$(ls -A "$XDG_CONFIG_HOME")" ] && fail "the user's settings were touched: $(ls -A "$XDG_CONFIG_HOME")"
kill -TERM "$program" 2>/dev/null
wait "$program" 2>/dev/null

echo "== without --verbose the terminal gets no debug lines"
# The window is shown only after its documents loaded, and loading them logs
# the player's first state.
env -u QT_LOGGING_RULES "$ZELVODESK" --settings-dir "$T/settings-quiet" >"$T/quiet.log" 2>&1 &
program=$!
started_pids+=("$program")
wait_for 60 xdotool search --pid "$program" --name '^Zelvo Desk$' >/dev/null ||
  fail "no window of the quiet program: $(tail -5 "$T/quiet.log")"
grep -q "New player state" "$T/quiet.log" && fail "debug lines without --verbose: $(head -5 "$T/quiet.log")"
# Nothing at all: the encoder probe's trials (an encoder's banner, the
# hardware encoder this machine lacks) and the encoders' own diagnostics
# stay off the terminal too.
[ -s "$T/quiet.log" ] && fail "$(wc -l <"$T/quiet.log") lines without --verbose: $(head -5 "$T/quiet.log")"
kill -TERM "$program" 2>/dev/null
wait "$program" 2>/dev/null

if [ "$failures" != 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all passed"
