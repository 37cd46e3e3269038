#!/usr/bin/env bash
# Makes the two-lens overlap frames of the seam balancing tests and
# benchmark: an equirectangular test picture seen through two 190-degree
# lenses side by side (ffmpeg's v360 dual fisheye), with variants of lens 1
# (the right half): 20 % brighter, red at 0.8, and the plain pair stacked
# (lens 0 above lens 1); and the same picture under a fine random texture,
# plain and with lens 1's picture moved 6 pixels towards its centre at the
# 90-degree circle (a wider lens). Raw yuv420p, one frame each.
#   make-overlap-frames.sh OUTDIR
set -euo pipefail
OUT=${1:?usage: make-overlap-frames.sh OUTDIR}
mkdir -p "$OUT"
cd "$OUT"
W=1920
H=960
HALF=$((W / 2))
# The 90-degree circle lies 480 * 90 / 95 pixels from a lens centre; a lens
# of this field of view puts it 6 pixels further in.
WIDE=$(awk 'BEGIN { r = 480 * 90 / 95; printf "%.4f", 180 * 480 / (r - 6) }')
# The picture's poles and grid lines are kept off the seam circle, where
# they would put lines and singular points that one lens sees and the other
# just misses.
# Its colours are toned down to mid levels, so that a brighter lens changes
# them without clipping.
SCENE="testsrc2=s=2048x1024,drawgrid=x=64:y=64:w=128:h=128:t=3:c=white,format=rgb24,colorlevels=romax=0.7:gomax=0.7:bomax=0.7:romin=0.15:gomin=0.15:bomin=0.15,format=yuv420p"
TEXTURE="nullsrc=s=512x256,geq=lum='random(1)*255':cb=128:cr=128,scale=2048:1024:flags=bicubic,format=yuv420p"
DUAL="v360=input=e:output=dfisheye:ih_fov=360:iv_fov=180:pitch=25:roll=10:w=$W:h=$H"
LEFT="crop=$HALF:$H:0:0"
RIGHT="crop=$HALF:$H:$HALF:0"
RAW=(-frames:v 1 -pix_fmt yuv420p -f rawvideo)

ffmpeg -hide_banner -loglevel error -y -nostdin -f lavfi -i "$SCENE" -f lavfi -i "$TEXTURE" -filter_complex \
  "[0:v]split=2[scene][scene2];[scene2][1:v]blend=all_mode=average,split=2[e0][e1];\
[scene]$DUAL:h_fov=190:v_fov=190,split=4[plain][b][c][t];\
[e0]$DUAL:h_fov=190:v_fov=190,split=2[textured][s];\
[e1]$DUAL:h_fov=$WIDE:v_fov=$WIDE,$RIGHT[wide];\
[b]format=rgb24,split=2[bl][br];[bl]$LEFT[bl2];\
[br]$RIGHT,lutrgb=r='min(val*1.2\,255)':g='min(val*1.2\,255)':b='min(val*1.2\,255)'[br2];\
[bl2][br2]hstack,format=yuv420p[brighter];\
[c]format=rgb24,split=2[cl][cr];[cl]$LEFT[cl2];[cr]$RIGHT,lutrgb=r='val*0.8'[cr2];\
[cl2][cr2]hstack,format=yuv420p[redgain];\
[s]$LEFT[sl];[sl][wide]hstack[shifted];\
[t]split=2[tl][tr];[tl]$LEFT[top];[tr]$RIGHT[bottom];[top][bottom]vstack[stacked]" \
  -map "[plain]" "${RAW[@]}" plain.yuv.part \
  -map "[brighter]" "${RAW[@]}" brighter.yuv.part \
  -map "[redgain]" "${RAW[@]}" redgain.yuv.part \
  -map "[textured]" "${RAW[@]}" textured.yuv.part \
  -map "[shifted]" "${RAW[@]}" shifted.yuv.part \
  -map "[stacked]" "${RAW[@]}" stacked.yuv.part
for f in plain brighter redgain textured shifted stacked; do
  mv "$f.yuv.part" "$f.yuv"
done
touch .stamp
