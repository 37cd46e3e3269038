#!/usr/bin/env bash
# Stand-in for the program under scripts/run.sh: records its arguments and,
# in the demo, does what the program does first: signs in to the cloud it was
# given, lists the accounts' cameras, fetches a thumbnail and checks that the
# cameras' ports listen. Writes "ok" to $STANDIN_OUT/result when all passed,
# then sleeps $STANDIN_SLEEP seconds (default 0) and exits $STANDIN_EXIT.
set -uo pipefail
out=${STANDIN_OUT:?}
printf '%s\n' "$@" >"$out/args"
echo $$ >"$out/pid"
fail() {
  echo "fail: $*" >"$out/result"
  exit 9
}
settings="" base="" port="" hint="" key="" range=""
while [ $# -gt 0 ]; do
  case $1 in
    --settings-dir) settings=$2; shift ;;
    --setting)
      case $2 in
        cloudBaseUrl=*) base=${2#cloudBaseUrl=} ;;
        cameraLanPort=*) port=${2#cameraLanPort=} ;;
        demoSignInHint=*) hint=${2#demoSignInHint=} ;;
        packagePublicKey=*) key=${2#packagePublicKey=} ;;
        lanScanRange=*) range=${2#lanScanRange=} ;;
      esac
      shift
      ;;
  esac
  shift
done
if [ -n "$settings" ]; then
  [ -d "$settings" ] || fail "no settings folder $settings"
  # The demo's peers, by the ids run.sh recorded next to the settings.
  cp "$(dirname "$settings")/demo.env" "$out/demo.env" || fail "no demo.env"
  [[ $hint == *demo@zelvo.test* ]] || fail "hint: $hint"
  # The program, the helpers it starts and the peers (the camera starts its
  # stream server) keep their homes, caches and temporary files in the
  # demo's folder, and the adb tool runs a server of the demo's own.
  work=$(cd "$(dirname "$settings")" && pwd)
  for name in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME TMPDIR ANDROID_USER_HOME; do
    [[ ${!name:-} == "$work"/* ]] || fail "$name=${!name:-} is outside $work"
  done
  [[ ${ANDROID_ADB_SERVER_PORT:-} =~ ^[0-9]+$ ]] && [ "$ANDROID_ADB_SERVER_PORT" != 5037 ] ||
    fail "adb server port: ${ANDROID_ADB_SERVER_PORT:-none}"
  for pgid in $(sed -n 's/^ZD_DEMO_PGIDS=//p' "$work/demo.env"); do
    peer_home=$(tr '\0' '\n' <"/proc/$pgid/environ" | sed -n 's/^HOME=//p')
    peer_cache=$(tr '\0' '\n' <"/proc/$pgid/environ" | sed -n 's/^XDG_CACHE_HOME=//p')
    [[ $peer_home == "$work"/* && $peer_cache == "$work"/* ]] ||
      fail "peer $(cat "/proc/$pgid/comm"): HOME=$peer_home XDG_CACHE_HOME=$peer_cache"
  done
  [[ $base =~ ^http://127\.0\.0\.1:[0-9]+/$ ]] || fail "base: $base"
  [[ $port =~ ^[0-9]+$ ]] || fail "port: $port"
  id=$(sed -n 's/.*kDefaultClientId = "\(.*\)";/\1/p' "$ZD_SOURCE_DIR/cloudapi/CloudConfig.h")
  secret=$(sed -n 's/.*kDefaultClientSecret = "\(.*\)";/\1/p' "$ZD_SOURCE_DIR/cloudapi/CloudConfig.h")
  # token_of LOGIN PASSWORD: the account's access token.
  token_of() {
    curl -sf "${base}oauth/v2/token" --data-urlencode grant_type=password --data-urlencode "client_id=$id" \
      --data-urlencode "client_secret=$secret" --data-urlencode "username=$1" \
      --data-urlencode "password=$2" | sed -n 's/.*"access_token" *: *"\([^"]*\)".*/\1/p'
  }
  token=$(token_of demo@zelvo.test demo-password)
  [ -n "$token" ] || fail "no token"
  curl -sf -H "Authorization: Bearer $token" "${base}api/users/me/cameras" -o "$out/cameras.pb" || fail "camera list"
  grep -q "Living room" "$out/cameras.pb" || fail "Living room not listed"
  grep -q "${base}media/thumb-living.jpg" "$out/cameras.pb" || fail "thumbnail address not filled"
  # The recorded camera's recordings end just before now.
  curl -sf -H "Authorization: Bearer $token" "${base}api/users/me/cameras/1002/interval" -o "$out/interval.pb" ||
    fail "interval list"
  [ -s "$out/interval.pb" ] || fail "no recordings"
  curl -sf "${base}media/thumb-living.jpg" -o "$out/thumb.jpg" || fail "thumbnail"
  [ "$(head -c 2 "$out/thumb.jpg" | od -An -tx1 | tr -d ' ')" = ffd8 ] || fail "thumbnail is no JPEG"
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "camera port $port does not listen"
  # The second account's camera is where its record says, on the same port.
  guest_token=$(token_of guest@zelvo.test guest-password)
  [ -n "$guest_token" ] || fail "no token of the guest"
  curl -sf -H "Authorization: Bearer $guest_token" "${base}api/users/me/cameras" -o "$out/guest-cameras.pb" ||
    fail "guest camera list"
  grep -q "Guest hall" "$out/guest-cameras.pb" || fail "Guest hall not listed"
  grep -q "127\.0\.0\.3" "$out/guest-cameras.pb" || fail "Guest hall is not at 127.0.0.3"
  (exec 3<>"/dev/tcp/127.0.0.3/$port") 2>/dev/null || fail "no guest camera on 127.0.0.3:$port"
  # The LAN scan stays on loopback, where a new camera waits on the LAN port.
  [[ $range =~ ^127\.0\.0\.0/(29|30|31|32)$ ]] || fail "scan range: $range"
  (exec 3<>"/dev/tcp/127.0.0.2/$port") 2>/dev/null || fail "no new camera on 127.0.0.2:$port"
  # The offered program update checks against the key the program was given.
  [ -n "$key" ] || fail "no package key"
  link=$(curl -sf "${base}build-update" | sed -n 's/.*"Linux":{"x64":"\([^"]*\)".*/\1/p')
  [[ $link == ${base}packages/* ]] || fail "update link: $link"
  curl -sf "$link" -o "$out/update.zip" && curl -sf "$link.sig" -o "$out/update.sig" || fail "update package"
  printf '%s' "$key" | base64 -d >"$out/key.der" || fail "package key is no Base64"
  openssl dgst -sha256 -verify <(openssl pkey -pubin -inform DER -in "$out/key.der") -signature "$out/update.sig" \
    "$out/update.zip" >/dev/null || fail "the update package does not check against the demo's key"
fi
echo ok >"$out/result"
sleep "${STANDIN_SLEEP:-0}"
exit "${STANDIN_EXIT:-0}"
