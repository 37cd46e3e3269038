#!/usr/bin/env bash
# Makes the demo's media from recipes with the ffmpeg command-line tool.
#   make-demo-media.sh OUTDIR SEI_WRITER
# Outputs (kept while this script is unchanged; never committed):
#   live.ts              the simulated camera's live clip (MPEG-TS, 4 min)
#   security.ts          the SECURITY camera's recorded clip (MPEG-TS, as the cloud
#                        serves recordings: the records stay in Annex B form)
#   public-harbour.mp4   public demo clip, scene 1 (equirectangular)
#   public-pass.mp4      public demo clip, scene 2 (equirectangular)
#   thumb-living.jpg, thumb-door.jpg   the demo account's cameras: magenta-ish
#   thumb-guest.jpg                     the guest account's camera: green-ish
#   public-harbour.jpg, public-pass.jpg
# The camera's clips are dual-fisheye 1920x960 at 25 fps without B-frames,
# carrying the camera's per-frame records and a lens profile of that geometry
# (two 190-degree circles of radius 480 side by side, 90 degrees at radius
# 480*90/95); the public demo clips are equirectangular 1920x960 at 25 fps.
set -euo pipefail
OUT=${1:?usage: make-demo-media.sh OUTDIR SEI_WRITER}
SEI=${2:?usage: make-demo-media.sh OUTDIR SEI_WRITER}
mkdir -p "$OUT"
# Both are used from inside the work folder.
OUT=$(cd "$OUT" && pwd)
[[ $SEI == */* ]] && SEI=$(cd "$(dirname "$SEI")" && pwd)/$(basename "$SEI")
WORK="$OUT/work"
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"
FF=(ffmpeg -hide_banner -loglevel error -y -nostdin)
RATE=25
STEP_US=40000

# The lens profile the camera sends with its frames.
r90=$(awk 'BEGIN { r = 480 * 90 / 95; printf "rad_x=\"%.9f\" rad_y=\"%.9f\"", r / 1920, r / 960 }')
lens() { printf '<semisphere><geometry units="relative" cx="%s" cy="0.5" %s/></semisphere>' "$1" "$r90"; }
printf '<profile name="camera" scale="0.001"><camera type="pano" phi="90" theta="90"/>%s%s</profile>' \
  "$(lens 0.25)" "$(lens 0.75)" > profile.xml

# Mask of the two lens circles: black corners outside them.
"${FF[@]}" -f lavfi -i color=black:s=1920x960 \
  -vf "format=gray,geq=lum='if(lte(hypot(mod(X\,960)-479.5\,Y-479.5)\,480)\,255\,0)'" \
  -frames:v 1 lensmask.png

# scene NAME SECONDS SOURCE-FILTER: a dual-fisheye view of an equirectangular
# scene as plain H.264 (Annex B), one key frame a second.
scene() {
  "${FF[@]}" -f lavfi -i "$3" -loop 1 -i lensmask.png -t "$2" -filter_complex \
    "[0:v]v360=input=e:output=dfisheye:ih_fov=360:iv_fov=180:h_fov=190:v_fov=190:w=1920:h=960,format=yuv420p[fe];\
[1:v]format=gray,scale=1920:960[m];[fe][m]alphamerge,format=yuva420p[a];\
color=black:s=1920x960:r=${RATE}[bg];[bg][a]overlay=shortest=1,format=yuv420p[v]" \
    -map "[v]" -t "$2" -c:v libx264 -preset veryfast -crf 30 -bf 0 -g $RATE -pix_fmt yuv420p \
    -bsf:v h264_mp4toannexb -f h264 "$1.h264"
}

# camera_clip NAME LOOPS: the scene repeated (an Annex B stream that starts
# with its parameter sets and a key frame joins end to end), then the
# camera's records spliced into every frame so that their timestamps keep
# rising.
camera_clip() {
  : > "$1-long.h264"
  for _ in $(seq "$2"); do cat "$1.h264" >> "$1-long.h264"; done
  "$SEI" "$1-long.h264" "$1-sei.h264" --profile-number 3 --profile-file profile.xml --ts-step $STEP_US --accel 0,0,-9.81 > /dev/null
}

# panorama NAME SECONDS SOURCE-FILTER: an equirectangular 1920x960 scene as
# plain H.264 (Annex B). The demo list plays stitched 360 video on one
# sphere, not the camera's two lens images.
panorama() {
  "${FF[@]}" -f lavfi -i "$3,scale=1920:960,format=yuv420p" -t "$2" -c:v libx264 -preset veryfast -crf 30 -bf 0 \
    -g $RATE -pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264 "$1.h264"
}

scene live 8 "testsrc2=size=2048x1024:rate=$RATE,drawgrid=w=128:h=128:t=3:c=white"
panorama harbour 6 "testsrc2=size=2048x1024:rate=$RATE,hue=h=140:s=1.4,drawgrid=w=256:h=256:t=4:c=white"
panorama pass 6 "testsrc=size=2048x1024:rate=$RATE,drawgrid=w=170:h=170:t=4:c=yellow"

camera_clip live 30
"${FF[@]}" -framerate $RATE -f h264 -i live-sei.h264 -c copy -f mpegts live.ts
"${FF[@]}" -framerate $RATE -f h264 -i live-sei.h264 -t 20 -c copy -f mpegts security.ts
for name in harbour pass; do
  for _ in $(seq 5); do cat $name.h264; done > $name-long.h264
  "${FF[@]}" -framerate $RATE -f h264 -i $name-long.h264 -c copy -movflags +faststart public-$name.mp4
  "${FF[@]}" -i public-$name.mp4 -frames:v 1 -vf scale=1280:720 -q:v 4 public-$name.jpg
done

# Thumbnails with one clearly dominant colour each (a test tells the two
# accounts' camera lists apart by it).
thumb() {
  "${FF[@]}" -f lavfi -i "color=c=$2:s=1280x720" \
    -vf "drawgrid=w=160:h=160:t=2:c=white@0.3,drawbox=x=440:y=200:w=400:h=320:c=black@0.4:t=fill" \
    -frames:v 1 -q:v 4 "$1"
}
thumb thumb-living.jpg 0xC030C0
thumb thumb-door.jpg 0xB02CB8
thumb thumb-guest.jpg 0x30C040

mv live.ts security.ts public-harbour.mp4 public-pass.mp4 public-harbour.jpg public-pass.jpg \
  thumb-living.jpg thumb-door.jpg thumb-guest.jpg "$OUT/"
cd "$OUT"
rm -rf "$WORK"
touch "$OUT/.stamp"
