#!/usr/bin/env bash
# Fails when a folder includes a header of a folder above it. The layers
# follow the program's structure: configuration at the bottom, then media,
# rendering (with stitching and lens detection beside it), the player, and
# the program itself on top; the two shared libraries stand alone (media
# drives the encoder library through its C interface).
set -uo pipefail
ROOT=${1:?usage: check_layers.sh <source root>}
cd "$ROOT" || exit 2

declare -A ALLOWED=(
  [platform]="platform"
  [core]="core platform"
  [media]="media core platform encodra"
  [render]="render stitching lensdetect media core platform"
  [stitching]="stitching lensdetect render media core platform"
  [lensdetect]="lensdetect stitching render media core platform"
  [cloudapi]="cloudapi core platform"
  [camapi]="camapi cloudapi core platform"
  [p2p]="p2p camapi cloudapi media core platform"
  [devices]="devices p2p camapi cloudapi media core platform"
  [sharing]="sharing devices p2p camapi cloudapi media core platform"
  [player]="player render stitching lensdetect media sharing devices p2p camapi cloudapi core platform"
  [encodra]="encodra platform"
  [tiltsense]="tiltsense platform"
)
FOLDERS=" ${!ALLOWED[*]} app testing tests bench "

bad=0
for folder in "${!ALLOWED[@]}"; do
  [ -d "$folder" ] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -E 's/.*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"${line#*:}")
    # Only our own top-level folders count; generated and system paths pass.
    [[ "$FOLDERS" == *" $target "* ]] || continue
    if [[ " ${ALLOWED[$folder]} " != *" $target "* ]]; then
      echo "upward include: $file includes $target/ (${line#*:})"
      bad=1
    fi
  done < <(grep -rEn --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$folder" | sed -E 's/^([^:]+):[0-9]+:/\1:/')
done
[ "$bad" = 0 ] && echo "layers: no upward include"
exit $bad
