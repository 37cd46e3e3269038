#!/usr/bin/env bash
# Fails when a folder includes a header of a folder above it. The floors
# follow the order the program is built in: configuration at the bottom,
# then media, rendering, seam correction, lens detection, the player and the
# program itself on top; the cloud and camera clients sit beside the media
# floors, and the two shared libraries stand alone (media drives the encoder
# library through its C interface). An interface lives on the floor of its
# lowest caller, so a lower floor never needs a higher one's header: the
# implementation above installs itself through the interface's factory.
#
# Every include form counts: "folder/File.h", <folder/File.h>, paths relative
# to the including file ("../folder/File.h") and paths that wander
# ("render/../player/File.h") are all resolved to the file they name.
set -uo pipefail
ROOT=${1:?usage: check_layers.sh <source root>}
cd "$ROOT" || exit 2

LIBS="platform core media render stitching lensdetect cloudapi camapi p2p devices sharing player encodra tiltsense"
declare -A ALLOWED=(
  [platform]="platform"
  [encodra]="encodra platform"
  [tiltsense]="tiltsense platform"
  [core]="core platform"
  [media]="media core platform encodra"
  [render]="render media core platform"
  [stitching]="stitching render media core platform"
  [lensdetect]="lensdetect stitching render media core platform"
  [cloudapi]="cloudapi core platform"
  [camapi]="camapi cloudapi core platform"
  [p2p]="p2p camapi cloudapi media core platform"
  [devices]="devices p2p camapi cloudapi media core platform"
  [sharing]="sharing devices p2p camapi cloudapi media core platform"
  [player]="player lensdetect stitching render media sharing devices p2p camapi cloudapi core platform"
  [app]="app $LIBS"
  # The simulated peers speak the program's schemas but never use its view
  # or shell, so they stay a truthful stand-in for the other side.
  [testing]="testing platform core media render stitching lensdetect cloudapi camapi p2p devices sharing encodra tiltsense"
  [bench]="bench testing app $LIBS"
  [tests]="tests bench testing app $LIBS"
)

folders=()
for folder in "${!ALLOWED[@]}"; do
  [ -d "$folder" ] && folders+=("$folder")
done
[ ${#folders[@]} -gt 0 ] || { echo "no source folder under $ROOT"; exit 2; }

# A folder the table does not know would be neither scanned nor a target, so
# its includes (and includes of it) would pass unseen: it fails until placed.
unknown=0
for dir in */; do
  dir=${dir%/}
  case $dir in build* | docs | scripts | cmake) continue ;; esac
  [ -n "${ALLOWED[$dir]+set}" ] && continue
  if [ -n "$(find "$dir" -type f \( -name '*.h' -o -name '*.hh' -o -name '*.hpp' -o -name '*.hxx' -o -name '*.inl' \
    -o -name '*.ipp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' -o -name '*.mm' \) -print -quit)" ]; then
    echo "unknown folder: $dir/ holds sources but has no floor in this check's table; place it there"
    unknown=1
  fi
done

# Three streams into one awk: the floors, every file of the tree (to tell a
# path relative to the including file from one relative to the source root),
# then every include line as "file<TAB>line<TAB>text".
{
  for folder in "${!ALLOWED[@]}"; do printf 'A\t%s\t%s\n' "$folder" "${ALLOWED[$folder]}"; done
  find "${folders[@]}" -type f | sed 's|^\./||; s|^|F\t|'
  grep -rnE --include='*.h' --include='*.hh' --include='*.hpp' --include='*.hxx' --include='*.inl' \
    --include='*.ipp' --include='*.c' --include='*.cc' --include='*.cpp' --include='*.cxx' --include='*.mm' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "${folders[@]}" | sed -E 's|^\./||; s|^([^:]*):([0-9]+):|I\t\1\t\2\t|'
  # A tree without a single include is clean, not an error of grep's.
  true
} | awk -F'\t' '
function norm(p,    n, parts, out, k, i) {
  n = split(p, parts, "/")
  k = 0
  for (i = 1; i <= n; i++) {
    if (parts[i] == "" || parts[i] == ".") continue
    if (parts[i] == "..") {
      if (k > 0 && stack[k] != "..") { k--; continue }
      stack[++k] = ".."
      continue
    }
    stack[++k] = parts[i]
  }
  out = ""
  for (i = 1; i <= k; i++) out = out (i > 1 ? "/" : "") stack[i]
  return out
}
function top(p,    i) { i = index(p, "/"); return i ? substr(p, 1, i - 1) : "" }
$1 == "A" { allowed[$2] = " " $3 " "; next }
$1 == "F" { exists[$2] = 1; next }
$1 == "I" {
  file = $2; text = $4
  if (!match(text, /[<"]/)) next
  open = substr(text, RSTART, 1)
  rest = substr(text, RSTART + 1)
  close_at = index(rest, open == "<" ? ">" : "\"")
  if (!close_at) next
  path = substr(rest, 1, close_at - 1)
  dir = file; sub(/\/[^\/]*$/, "", dir)
  beside = norm(dir "/" path)
  fromroot = norm(path)
  # The compiler looks beside the including file first for a quoted name;
  # a name that starts with a dot can mean nothing else.
  if (open == "\"" && (beside in exists || path ~ /^\./)) target = beside
  else target = fromroot
  while (target ~ /^\.\.\//) target = substr(target, 4)
  folder = top(file); to = top(target)
  # Only our own top-level folders count; generated and system paths pass.
  if (to == "" || !(to in allowed)) next
  if (index(allowed[folder], " " to " ") == 0) {
    printf "upward include: %s:%s includes %s/ (%s)\n", file, $3, to, text
    bad = 1
  }
}
END {
  if (bad) exit 1
  print "layers: no upward include"
}' || exit 1
[ "$unknown" = 0 ] || exit 1
