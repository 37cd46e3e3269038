#!/usr/bin/env bash
# Runs a command in a network namespace of its own, its loopback up.
#   with-own-network.sh COMMAND [ARGS...]
# The program listens and calls on fixed ports of this computer (the
# relay's player port 8888, the camera's 5000, a mapped internal port): two
# test runs at the same time, from two build trees, would otherwise take
# each other's ports or talk to each other's simulated cameras. A CTest
# resource lock keeps apart only the tests of one run. Without the rights
# for a namespace, or for bringing its loopback up, the command runs on this
# computer's own network: a namespace without loopback would fail every test
# that listens.
set -uo pipefail

if [ -z "${ZD_OWN_NETWORK:-}" ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 \
  && unshare --net ip link set lo up 2>/dev/null; then
  export ZD_OWN_NETWORK=1
  # unshare and bash exec in turn: the command keeps this process, so a
  # time-out's signal reaches it.
  exec unshare --net bash -c 'ip link set lo up && exec "$@"' with-own-network "$@"
fi
exec "$@"
