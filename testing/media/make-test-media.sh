#!/usr/bin/env bash
# Makes the test media from recipes with the ffmpeg command-line tool.
#   make-test-media.sh OUTDIR
# Outputs are kept while this script is unchanged (the build checks that);
# nothing here is ever committed.
set -euo pipefail
OUT=${1:?usage: make-test-media.sh OUTDIR}
mkdir -p "$OUT"
cd "$OUT"
FF=(ffmpeg -hide_banner -loglevel error -y -nostdin)
DUR=3

# Mask of two lens circles (radius 480) side by side: black corners outside them.
"${FF[@]}" -f lavfi -i color=black:s=1920x960 \
  -vf "format=gray,geq=lum='if(lte(hypot(mod(X\,960)-479.5\,Y-479.5)\,480)\,255\,0)'" \
  -frames:v 1 lensmask.png

# Dual-fisheye 1920x960 H.264 + AAC (stereo 48 kHz, 1 kHz tone): two 190-degree
# lenses looking front and back at a gridded test pattern.
"${FF[@]}" -f lavfi -i testsrc2=size=2048x1024:rate=30 -loop 1 -i lensmask.png \
  -f lavfi -i sine=frequency=1000:sample_rate=48000 -t $DUR -filter_complex \
  "[0:v]drawgrid=w=128:h=128:t=3:c=white,v360=input=e:output=dfisheye:ih_fov=360:iv_fov=180:h_fov=190:v_fov=190:w=1920:h=960,format=yuv420p[fe];\
[1:v]format=gray,scale=1920:960[m];[fe][m]alphamerge,format=yuva420p[a];\
color=black:s=1920x960:r=30[bg];[bg][a]overlay=shortest=1,format=yuv420p[v]" \
  -map "[v]" -map 2:a -t $DUR -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p \
  -c:a aac -b:a 128k -ac 2 dfisheye.mp4
"${FF[@]}" -i dfisheye.mp4 -c copy -movflags +faststart dfisheye_faststart.mp4
"${FF[@]}" -i dfisheye.mp4 -c copy -f mpegts dfisheye.ts
"${FF[@]}" -i dfisheye.mp4 -c:v copy -an -bsf:v h264_mp4toannexb -f h264 dfisheye.h264
"${FF[@]}" -i dfisheye.mp4 -c copy dfisheye.mkv

# Truncated copies: the MPEG-TS and the fast-start MP4 lose their second half;
# the plain MP4 loses its index at the end.
for f in dfisheye.ts dfisheye_faststart.mp4 dfisheye.mp4; do
  size=$(stat -c %s "$f")
  head -c $((size * 55 / 100)) "$f" > "truncated_$f"
done

# Single-lens fisheye 960x960 (one 190-degree circle), video only.
"${FF[@]}" -f lavfi -i testsrc2=size=2048x1024:rate=30 -t $DUR \
  -vf "drawgrid=w=128:h=128:t=3:c=white,v360=input=e:output=fisheye:ih_fov=360:iv_fov=180:h_fov=190:v_fov=190:w=960:h=960,format=yuv420p" \
  -c:v libx264 -preset veryfast -g 30 fisheye_single.mp4

# Equirectangular 4096x2048: a picture and a short clip.
"${FF[@]}" -f lavfi -i testsrc2=size=4096x2048:rate=30 -vf "drawgrid=w=256:h=256:t=4:c=white" \
  -frames:v 1 -q:v 3 equirect.jpg
"${FF[@]}" -f lavfi -i testsrc2=size=4096x2048:rate=30 -t 2 -vf "format=yuv420p" \
  -c:v libx264 -preset ultrafast -g 30 equirect.mp4

# Sizes that do not divide evenly.
"${FF[@]}" -f lavfi -i testsrc2=size=1000x750:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 1 odd_1000x750.mp4

# Audio only, and a file that is not media at all.
"${FF[@]}" -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:a aac -ac 2 tone_48k.m4a
printf 'this is not a media file\n' > not_media.mp4

touch .stamp
