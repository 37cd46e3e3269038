#!/usr/bin/env bash
# Fails when the program links a library whose licence the licences screen
# does not name: each library the dynamic linker resolves for the program is
# matched to the title its entry must carry.
set -uo pipefail
ROOT=${1:?usage: check_licences.sh <source root> <program>}
PROGRAM=${2:?usage: check_licences.sh <source root> <program>}
SCREEN=$ROOT/app/qml/ThirdPartyLicensesScreen.qml
libs=$(ldd "$PROGRAM") || {
  echo "ldd cannot read $PROGRAM"
  exit 2
}
declare -A titles=(
  [libavcodec]=FFmpeg [libavformat]=FFmpeg [libx264]=x264 [libopencv_core]=OpenCV
  [libexiv2]=Exiv2 [libprotobuf]="Protocol Buffer" [libQt5Core]=Qt [libcurl]=libcurl
  [libssl]=OpenSSL [libcrypto]=OpenSSL [libpugixml]=pugixml [libzip]=libzip
)
bad=0
for lib in "${!titles[@]}"; do
  grep -qE "^[[:space:]]*$lib\.so" <<<"$libs" || continue
  if ! grep -qF "\"title\": \"${titles[$lib]}" "$SCREEN"; then
    echo "the program links $lib, but the licences screen has no entry titled \"${titles[$lib]}\""
    bad=1
  fi
done
[ "$bad" = 0 ] && echo "licences: every known library the program links is named"
exit $bad
