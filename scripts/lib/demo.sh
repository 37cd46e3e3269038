# shellcheck shell=bash
# Sourced by scripts/run.sh and the tests that start the program the same
# way: the built-in demo's peers on loopback (the simulated cloud with two
# seeded accounts, a simulated camera of each streaming generated
# dual-fisheye media, and a new camera for "Add Zelvo" on the next loopback
# address) and the program arguments that point the program at them. The
# program's LAN scan is confined to the demo's loopback range: the demo never sends
# anything beyond this machine.
#
# zd_demo_start WORK BUILD
#   Clears what an earlier demo left in WORK (its settings, seed and logs),
#   fills the seed, starts zd-simcloud and the zd-simcam cameras from BUILD,
#   each in a process group of its own, and waits until they listen. Sets
#   ZD_DEMO_CLOUD_URL, ZD_DEMO_CAMERA_PORT and ZD_DEMO_PGIDS and writes them to
#   WORK/demo.env. On failure prints why (the peers' logs are in WORK), stops
#   what it started and returns 1. The calling shell holds WORK/lock until
#   zd_demo_stop (file descriptor ZD_DEMO_LOCK_FD, which the caller closes in
#   the programs it starts), so a second demo in the same WORK is refused.
# zd_demo_program_args WORK
#   Prints the program's arguments for the demo, one per line.
# zd_demo_program_env WORK
#   Prepares WORK's own XDG folders and prints the program's environment for
#   the demo (NAME=VALUE, one per line): its gallery (Videos, Pictures),
#   caches and data stay in WORK instead of the user's home, and so does
#   what the helpers it starts keep (the adb tool's keys, on a server port of
#   the demo's own).
# zd_demo_stop WORK
#   Stops every peer of WORK (the camera's RTSP server with it): TERM to each
#   process group, KILL to what is left after 5 s, and lets WORK go. Does
#   nothing in a shell that did not start them; safe to call twice.
# zd_demo_guard PGID...
#   Waits for the end of its standard input, then stops those of the groups
#   whose leader is still a demo peer. run.sh hands it a pipe that only run.sh
#   and the program hold, so the peers stop when the program ends even after
#   run.sh itself was killed outright (kill -9 runs no trap).
# zd_demo_media_dir BUILD
#   Prints where the build keeps the demo's media.
# zd_demo_fill_seed TEMPLATE OUT
#   Writes the seed with the simulated cameras' access codes and addresses
#   and the times filled in ("{base}" is left to zd-simcloud).
#
# Peers are stopped by the process group ids recorded at their start, never
# by name. Every peer, and the program with the helpers it starts, gets
# WORK's own home, caches and temporary folder: the demo writes nothing
# outside WORK.

ZD_DEMO_LOGIN="demo@zelvo.test"
ZD_DEMO_PASSWORD="demo-password"
ZD_DEMO_GUEST_LOGIN="guest@zelvo.test"
# The access code the simulated camera asks for; the seed's camera carries it.
ZD_DEMO_CAMERA_CODE="2468"
ZD_DEMO_CAMERA_ID=1001
# The second account's camera: on a loopback address of its own, since the
# program calls every camera on the one LAN port.
ZD_DEMO_GUEST_CAMERA_IP=127.0.0.3
ZD_DEMO_GUEST_CAMERA_CODE="8642"
ZD_DEMO_GUEST_CAMERA_ID=3001
# The new camera (factory code, not in the account) and the range the
# program's LAN scan covers in the demo: loopback only.
ZD_DEMO_NEW_CAMERA_IP=127.0.0.2
ZD_DEMO_SCAN_RANGE=127.0.0.0/29
ZD_DEMO_WAIT_S=${ZD_DEMO_WAIT_S:-20}

zd_demo_media_dir() {
  printf '%s\n' "$1/testing/demo-media"
}

# _zd_demo_spawn LOG PROGRAM ARGS...: starts PROGRAM as the leader of a new
# session (so of a process group whose id is its pid) and prints that pid
# once the group exists (or the program has already ended), so that the
# peers are always stopped by group. The subshell has no job control, so
# setsid makes no extra process.
_zd_demo_spawn() {
  local log=$1 home_env
  shift
  mapfile -t home_env < <(_zd_demo_home_env "$(dirname "$log")")
  (
    env "${home_env[@]}" setsid "$@" </dev/null >"$log" 2>&1 {ZD_DEMO_LOCK_FD}>&- &
    pid=$!
    for ((i = 0; i < ZD_DEMO_WAIT_S * 100; i++)); do
      kill -0 -- "-$pid" 2>/dev/null || ! kill -0 "$pid" 2>/dev/null && break
      sleep 0.01
    done
    echo "$pid"
  )
}

# _zd_demo_wait_line PGID LOG PATTERN: prints the first whole line of LOG
# matching PATTERN once it is there (a line still being written may match
# with half its port); fails when the peer ends first or after the bound.
_zd_demo_wait_line() {
  local pgid=$1 log=$2 pattern=$3 line i
  for ((i = 0; i < ZD_DEMO_WAIT_S * 10; i++)); do
    line=$(head -n "$(wc -l <"$log" 2>/dev/null || echo 0)" "$log" 2>/dev/null | grep -m1 -E "$pattern" || true)
    if [ -n "$line" ]; then
      printf '%s\n' "$line"
      return 0
    fi
    kill -0 "$pgid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# _zd_demo_started WORK PGID LOG PATTERN WHAT: the peer's line as
# _zd_demo_wait_line gives it; when it never comes, the peer's log is shown.
_zd_demo_started() {
  local work=$1 line
  if ! line=$(_zd_demo_wait_line "$2" "$work/$3" "$4"); then
    echo "demo: the simulated $5 did not start:" >&2
    cat "$work/$3" >&2
    return 1
  fi
  printf '%s\n' "$line"
}

# _zd_demo_home_env WORK: makes WORK's home, XDG and temporary folders and
# prints the environment (NAME=VALUE lines) that keeps a process's files
# there: the stream server's plugin registry, the adb tool's keys and log.
_zd_demo_home_env() {
  local work
  work=$(cd "$1" && pwd)
  mkdir -p "$work/home" "$work/xdg/config" "$work/xdg/data" "$work/xdg/cache" "$work/tmp"
  printf '%s\n' "HOME=$work/home" "XDG_CONFIG_HOME=$work/xdg/config" "XDG_DATA_HOME=$work/xdg/data" \
    "XDG_CACHE_HOME=$work/xdg/cache" "TMPDIR=$work/tmp" "ANDROID_USER_HOME=$work/home/.android"
}

# _zd_demo_free_port: a loopback TCP port nobody listens on, out of the
# range the system hands out to outgoing connections.
_zd_demo_free_port() {
  local port i
  for ((i = 0; i < 200; i++)); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      printf '%s\n' "$port"
      return 0
    fi
  done
  return 1
}

# _zd_demo_stop_adb WORK: the adb server the demo's program started, on the
# demo's own port, should the program have ended without stopping it.
_zd_demo_stop_adb() {
  local work=$1 port tool home_env=()
  port=$(sed -n 's/^ZD_DEMO_ADB_PORT=//p' "$work/demo.env" 2>/dev/null)
  tool=$(sed -n 's/^ZD_DEMO_ADB_TOOL=//p' "$work/demo.env" 2>/dev/null)
  [ -n "$port" ] && [ -x "$tool" ] || return 0
  (: <>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || return 0
  mapfile -t home_env < <(_zd_demo_home_env "$work")
  env "${home_env[@]}" ANDROID_ADB_SERVER_PORT="$port" timeout 20 "$tool" kill-server >/dev/null 2>&1 || true
}

zd_demo_stop() {
  # Only the shell that holds the work folder stops its peers.
  [ -n "${ZD_DEMO_LOCK_FD:-}" ] || return 0
  _zd_demo_stop_adb "$1"
  _zd_demo_stop_groups "$1"
  exec {ZD_DEMO_LOCK_FD}>&-
  ZD_DEMO_LOCK_FD=""
}

# _zd_demo_stop_groups WORK: stops the process groups WORK/demo.env lists.
_zd_demo_stop_groups() {
  local work=$1 pgid i alive pgids=""
  [ -f "$work/demo.env" ] && pgids=$(sed -n 's/^ZD_DEMO_PGIDS=//p' "$work/demo.env")
  # By group only: a peer that ended long ago may have left its id to a
  # process of someone else's.
  for pgid in $pgids; do
    kill -TERM -- "-$pgid" 2>/dev/null || true
  done
  for ((i = 0; i < 50; i++)); do
    alive=0
    for pgid in $pgids; do
      kill -0 -- "-$pgid" 2>/dev/null && alive=1
    done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for pgid in $pgids; do
    kill -KILL -- "-$pgid" 2>/dev/null || true
  done
  rm -f "$work/demo.env"
}

# Peers left by a run that was killed outright: stopped only when their group
# leader is still one of the demo's peers (the id may have been reused).
_zd_demo_stop_stale() {
  local work=$1 pgid comm keep=""
  [ -f "$work/demo.env" ] || return 0
  _zd_demo_stop_adb "$work"
  for pgid in $(sed -n 's/^ZD_DEMO_PGIDS=//p' "$work/demo.env"); do
    comm=$(cat "/proc/$pgid/comm" 2>/dev/null || true)
    case $comm in zd-simcam | zd-simcloud) keep="$keep $pgid" ;; esac
  done
  printf 'ZD_DEMO_PGIDS=%s\n' "${keep# }" >"$work/demo.env"
  _zd_demo_stop_groups "$work"
}

zd_demo_guard() {
  local pgid comm i alive peers=()
  # A terminal's interrupt reaches run.sh's group: run.sh stops the peers
  # itself then, and this one only waits for the end.
  trap '' INT TERM HUP
  [ -n "${ZD_DEMO_LOCK_FD:-}" ] && exec {ZD_DEMO_LOCK_FD}>&-
  cat >/dev/null
  for pgid in "$@"; do
    comm=$(cat "/proc/$pgid/comm" 2>/dev/null || true)
    case $comm in zd-simcam | zd-simcloud) peers+=("$pgid") ;; esac
  done
  for pgid in "${peers[@]}"; do
    kill -TERM -- "-$pgid" 2>/dev/null || true
  done
  for ((i = 0; i < 50; i++)); do
    alive=0
    for pgid in "${peers[@]}"; do
      kill -0 -- "-$pgid" 2>/dev/null && alive=1
    done
    [ "$alive" = 0 ] && return 0
    sleep 0.1
  done
  for pgid in "${peers[@]}"; do
    kill -KILL -- "-$pgid" 2>/dev/null || true
  done
}

zd_demo_fill_seed() {
  local template=$1 out=$2 now offset
  local fill=(-e "s/{code}/$ZD_DEMO_CAMERA_CODE/g" -e "s/{guest_code}/$ZD_DEMO_GUEST_CAMERA_CODE/g"
    -e "s/{guest_ip}/$ZD_DEMO_GUEST_CAMERA_IP/g")
  # The recordings' times are relative to now: "{now}" and "{now-SECONDS}".
  now=$(date +%s)
  fill+=(-e "s/{now}/$now/g")
  for offset in $(grep -o '{now-[0-9]*}' "$template" | tr -dc '0-9\n' | sort -u); do
    fill+=(-e "s/{now-$offset}/$((now - 10#$offset))/g")
  done
  sed "${fill[@]}" "$template" >"$out"
}

zd_demo_start() {
  local work=$1 build=$2 media simcam simcloud camera cloud guestcam newcam line
  media=$(zd_demo_media_dir "$build")
  simcam="$build/testing/zd-simcam"
  simcloud="$build/testing/zd-simcloud"
  local seed_template keys="$build/testing/simcloud-ca"
  seed_template="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/testing/demo/seed.json"
  for f in "$simcam" "$simcloud" "$build/testing/zd-rtsp-server" "$media/live.ts" "$seed_template" \
    "$keys/package-key.pem" "$keys/package-key.pub.b64"; do
    if [ ! -e "$f" ]; then
      echo "demo: $f is missing (build the targets zd-simcam zd-simcloud zd-rtsp-server zd_demo_media)" >&2
      return 1
    fi
  done
  mkdir -p "$work"
  exec {ZD_DEMO_LOCK_FD}>"$work/lock"
  if ! flock -n "$ZD_DEMO_LOCK_FD"; then
    exec {ZD_DEMO_LOCK_FD}>&-
    ZD_DEMO_LOCK_FD=""
    echo "demo: another demo is running in $work (set ZD_DEMO_DIR to run one more)" >&2
    return 1
  fi
  # Peers still listed here belong to a run that ended without stopping them.
  _zd_demo_stop_stale "$work"
  rm -rf "${work:?}/settings" "$work/seed.json" "$work/simcam.log" "$work/simcam-new.log" "$work/simcam-guest.log" \
    "$work/simcloud.log" "$work/cloud-requests.jsonl"
  mkdir -p "$work/settings"
  chmod 700 "$work/settings"
  zd_demo_fill_seed "$seed_template" "$work/seed.json"

  ZD_DEMO_PGIDS=""
  # The cloud offers a camera firmware and a program update signed with the
  # build's package key; the program is given the public half.
  cloud=$(_zd_demo_spawn "$work/simcloud.log" "$simcloud" --seed "$work/seed.json" --media-dir "$media" \
    --log "$work/cloud-requests.jsonl" --package-key "$keys/package-key.pem")
  ZD_DEMO_PGIDS=$cloud
  printf 'ZD_DEMO_PGIDS=%s\n' "$ZD_DEMO_PGIDS" >"$work/demo.env"
  if ! line=$(_zd_demo_started "$work" "$cloud" simcloud.log '^http://127\.0\.0\.1:[0-9]+/$' cloud); then
    zd_demo_stop "$work"
    return 1
  fi
  ZD_DEMO_CLOUD_URL=$line
  # The camera reports a firmware update to the cloud, as a real one does
  # once it has rebooted, so the camera list stops offering it.
  camera=$(_zd_demo_spawn "$work/simcam.log" "$simcam" --media "$media/live.ts" --code "$ZD_DEMO_CAMERA_CODE" \
    --camera-id "$ZD_DEMO_CAMERA_ID" --title "Living room" --mode 2 --cloud "${ZD_DEMO_CLOUD_URL%/}" \
    --serial ZS0001001)
  ZD_DEMO_PGIDS="$camera $cloud"
  printf 'ZD_DEMO_PGIDS=%s\n' "$ZD_DEMO_PGIDS" >"$work/demo.env"
  if ! line=$(_zd_demo_started "$work" "$camera" simcam.log '^zd-simcam listening on 127\.0\.0\.1:[0-9]+$' camera); then
    zd_demo_stop "$work"
    return 1
  fi
  ZD_DEMO_CAMERA_PORT=${line##*:}
  # The second account's camera listens on the LAN port too, on its own
  # address. It runs the firmware the cloud offers, as the seed says, so
  # its tile offers no update the user could not take. Like
  # the new camera below, the demo goes on without it should that port be
  # taken on that address.
  guestcam=$(_zd_demo_spawn "$work/simcam-guest.log" "$simcam" --listen "$ZD_DEMO_GUEST_CAMERA_IP" \
    --port "$ZD_DEMO_CAMERA_PORT" --media "$media/live.ts" --code "$ZD_DEMO_GUEST_CAMERA_CODE" \
    --camera-id "$ZD_DEMO_GUEST_CAMERA_ID" --title "Guest hall" --mode 2 --firmware "ZELVO-R1.0.12::0" \
    --cloud "${ZD_DEMO_CLOUD_URL%/}" --serial ZS0003001)
  ZD_DEMO_PGIDS="$camera $cloud $guestcam"
  printf 'ZD_DEMO_PGIDS=%s\n' "$ZD_DEMO_PGIDS" >"$work/demo.env"
  if ! _zd_demo_wait_line "$guestcam" "$work/simcam-guest.log" '^zd-simcam listening on 127\.0\.0\.3:[0-9]+$' >/dev/null; then
    echo "demo: the camera \"Guest hall\" of $ZD_DEMO_GUEST_LOGIN did not start (see $work/simcam-guest.log)" >&2
  fi
  # The new camera listens where the scan looks: the LAN port, on the next
  # loopback address. Adding it signs it in to the demo's cloud. The demo
  # goes on without it should that port be taken on that address.
  newcam=$(_zd_demo_spawn "$work/simcam-new.log" "$simcam" --listen "$ZD_DEMO_NEW_CAMERA_IP" \
    --port "$ZD_DEMO_CAMERA_PORT" --media "$media/live.ts" --cloud "${ZD_DEMO_CLOUD_URL%/}" \
    --serial ZSDEMONEW --title "New Zelvo" --mode 2)
  ZD_DEMO_PGIDS="$camera $cloud $guestcam $newcam"
  printf 'ZD_DEMO_PGIDS=%s\n' "$ZD_DEMO_PGIDS" >"$work/demo.env"
  if ! _zd_demo_wait_line "$newcam" "$work/simcam-new.log" '^zd-simcam listening on 127\.0\.0\.2:[0-9]+$' >/dev/null; then
    echo "demo: the new camera for \"Add Zelvo\" did not start (see $work/simcam-new.log)" >&2
  fi
  # The program's adb tool runs its own server on a port of the demo's, so
  # that it neither uses nor stops a server of the user's (port 5037).
  if ! ZD_DEMO_ADB_PORT=$(_zd_demo_free_port); then
    echo "demo: no free port for the demo's adb server" >&2
    zd_demo_stop "$work"
    return 1
  fi
  {
    printf 'ZD_DEMO_PGIDS=%s\n' "$ZD_DEMO_PGIDS"
    printf 'ZD_DEMO_CLOUD_URL=%s\n' "$ZD_DEMO_CLOUD_URL"
    printf 'ZD_DEMO_CAMERA_PORT=%s\n' "$ZD_DEMO_CAMERA_PORT"
    printf 'ZD_DEMO_PACKAGE_KEY=%s\n' "$(cat "$keys/package-key.pub.b64")"
    printf 'ZD_DEMO_ADB_PORT=%s\n' "$ZD_DEMO_ADB_PORT"
    printf 'ZD_DEMO_ADB_TOOL=%s\n' "$(cd "$build" && pwd)/bin/platforms/zelvohelper"
  } >"$work/demo.env"
}

zd_demo_program_args() {
  local work=$1
  local url port
  url=$(sed -n 's/^ZD_DEMO_CLOUD_URL=//p' "$work/demo.env")
  port=$(sed -n 's/^ZD_DEMO_CAMERA_PORT=//p' "$work/demo.env")
  printf '%s\n' --settings-dir "$work/settings" \
    --setting "cloudBaseUrl=$url" \
    --setting "cameraLanPort=$port" \
    --setting "lanScanRange=$ZD_DEMO_SCAN_RANGE" \
    --setting "packagePublicKey=$(sed -n 's/^ZD_DEMO_PACKAGE_KEY=//p' "$work/demo.env")" \
    --setting "demoSignInHint=Demo account: $ZD_DEMO_LOGIN / $ZD_DEMO_PASSWORD"
}

zd_demo_program_env() {
  local work
  work=$(cd "$1" && pwd)
  mkdir -p "$work/Videos" "$work/Pictures"
  _zd_demo_home_env "$work"
  # Qt takes the gallery's folders from the XDG user-dirs file of the config
  # home; the demo's settings stores are moved by --settings-dir already.
  printf 'XDG_VIDEOS_DIR="%s"\nXDG_PICTURES_DIR="%s"\n' "$work/Videos" "$work/Pictures" \
    >"$work/xdg/config/user-dirs.dirs"
  printf 'ANDROID_ADB_SERVER_PORT=%s\n' "$(sed -n 's/^ZD_DEMO_ADB_PORT=//p' "$work/demo.env")"
}
