#!/usr/bin/env bash
# Runs the wrapper with a real namespace, with an `ip` that cannot bring
# loopback up and with an `unshare` that may not make namespaces; the
# command reports the network namespace it ran in and the state of its
# loopback, and exits with a status of its own that must come back.
set -uo pipefail
WRAPPER=${1:?usage: test_with_own_network.sh <with-own-network.sh>}
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
unset ZD_OWN_NETWORK
HOST_NET=$(readlink /proc/self/ns/net)
REPORT='echo "$(readlink /proc/self/ns/net) $(cat /sys/class/net/lo/flags)"; exit 7'
mkdir -p "$SCRATCH/no-ip" "$SCRATCH/no-unshare"
printf '#!/bin/sh\necho "RTNETLINK answers: Operation not permitted" >&2\nexit 2\n' >"$SCRATCH/no-ip/ip"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$SCRATCH/no-unshare/unshare"
chmod +x "$SCRATCH/no-ip/ip" "$SCRATCH/no-unshare/unshare"

fails=0
# want: "own" or "host"; loopback up (IFF_UP, bit 0 of its flags) either way.
expect() {
  local want=$1 what=$2 path=$3
  local out status net flags
  out=$(PATH="$path" bash "$WRAPPER" bash -c "$REPORT" 2>"$SCRATCH/err")
  status=$?
  read -r net flags <<<"$out"
  local got=host
  [ "$net" != "$HOST_NET" ] && got=own
  if [ "$status" != 7 ] || [ "$got" != "$want" ] || [ -z "$flags" ] || (((flags & 1) == 0)); then
    echo "FAIL: $what: exit $status, ran on the $got network (wanted $want), loopback flags '${flags}'"
    sed 's/^/    /' "$SCRATCH/err"
    fails=1
  else
    echo "ok: $what: $got network, loopback up"
  fi
}
if unshare --net true 2>/dev/null; then
  expect own "namespaces allowed" "$PATH"
else
  echo "skip: namespaces allowed (this account may not make one)"
fi
expect host "loopback cannot be brought up" "$SCRATCH/no-ip:$PATH"
expect host "no namespace for this account" "$SCRATCH/no-unshare:$PATH"
exit $fails
