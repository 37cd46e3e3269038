#!/usr/bin/env bash
# Fails when an object built for wider instructions than the rest defines
# anything for other objects but the names it is expected to: an inline or
# template function it compiled (a standard container's, say) may be the
# copy the linker keeps for every caller, and would then run those
# instructions on a processor that lacks them.
set -uo pipefail
LIB=${1:?usage: check_vector_object.sh <static library> <object> <allowed symbol>...}
OBJECT=${2:?usage: check_vector_object.sh <static library> <object> <allowed symbol>...}
shift 2
if ! command -v nm >/dev/null; then
  echo "nm is not installed"
  exit 1
fi
# Each line: <library>:<object>:<address> <type> <name>
symbols=$(nm -A -C --defined-only --extern-only "$LIB" 2>/dev/null | grep -F ":$OBJECT:" | sed -E 's/^[^ ]+ [A-Za-z] //')
if [ -z "$symbols" ]; then
  echo "no $OBJECT in $LIB, or it defines nothing"
  exit 1
fi
status=0
while IFS= read -r symbol; do
  allowed=0
  # Data a sanitizer build adds, no instructions: AddressSanitizer's
  # one-definition marker of each global, and the word that points at the
  # C++ exception personality routine.
  case "$symbol" in
  __odr_asan.* | DW.ref.__gxx_personality_v0) allowed=1 ;;
  esac
  for name in "$@"; do
    [ "$symbol" = "$name" ] && allowed=1
  done
  if [ $allowed -eq 0 ]; then
    echo "$OBJECT defines $symbol for other objects"
    status=1
  fi
done <<<"$symbols"
[ $status -eq 0 ] && echo "$OBJECT defines only: $*"
exit $status
