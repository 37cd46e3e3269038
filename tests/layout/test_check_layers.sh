#!/usr/bin/env bash
# The layer check itself: on a scratch tree it passes the includes a layer
# may make, and fails on one upward include of each form, so a hole in the
# check cannot hide behind a tree that happens to be clean.
set -uo pipefail
CHECK=${1:?usage: test_check_layers.sh <check_layers.sh>}
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT

# A small tree with a header on each floor the cases name.
base() {
  rm -rf "$SCRATCH/tree"
  mkdir -p "$SCRATCH/tree"
  cd "$SCRATCH/tree" || exit 2
  mkdir -p core media render/sub stitching lensdetect player app cloudapi camapi testing/simcam bench \
    tests/render tests/player
  for h in core/Config.h media/Decoder.h render/Viewport.h stitching/LiveStitchCorrector.h \
    lensdetect/CircleFinder.h player/GLItem.h app/Gallery.h cloudapi/CloudApi.h camapi/CamClient.h \
    tests/render/RenderTestUtil.h testing/simcam/SimCam.h; do
    echo '#pragma once' >"$h"
  done
  # Some include in a known folder, so the tree is never include-free.
  echo '#include <QString>' >>core/Config.h
}

fails=0
# shellcheck source=expect_exit.sh
. "$(dirname "${BASH_SOURCE[0]}")/expect_exit.sh"
# A file with the given include lines must pass (0) or fail (1) the check.
expect() {
  local want=$1 file=$2 what=$3
  shift 3
  base
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" >"$file"
  expect_exit "$want" "$what" bash "$CHECK" "$SCRATCH/tree"
}

# What a layer may include.
expect 0 render/Strategy.cpp "render uses media, core and its own headers" \
  '#include "render/Viewport.h"' '#include "media/Decoder.h"' '#include <core/Config.h>' '#include "Viewport.h"'
expect 0 render/sub/Part.cpp "a relative include inside the same folder" '#include "../Viewport.h"'
expect 0 player/Item.cpp "the player sits above rendering, seams and lens detection" \
  '#include "render/Viewport.h"' '#include "stitching/LiveStitchCorrector.h"' '#include "lensdetect/CircleFinder.h"'
expect 0 cloudapi/Api.cpp "system, generated and library paths are not ours" \
  '#include <QVector>' '#include <libavutil/frame.h>' '#include "proto/zelvo.pb.h"' '#include <sys/socket.h>'
expect 0 tests/player/test_item.cpp "a test's own helper named relative to it" \
  '#include "../render/RenderTestUtil.h"' '#include "player/GLItem.h"'
expect 0 testing/simcam/Main.cpp "a peer uses the schemas it speaks" '#include "camapi/CamClient.h"' '#include "SimCam.h"'
expect 0 bench/bench_view.cpp "a benchmark uses the program and the peers" \
  '#include "player/GLItem.h"' '#include "testing/simcam/SimCam.h"'

# One upward include of each form.
expect 1 render/Strategy.cpp 'quoted from the root' '#include "player/GLItem.h"'
expect 1 render/Strategy.cpp 'angle brackets' '#include <player/GLItem.h>'
expect 1 render/Strategy.cpp 'relative to the including file' '#include "../player/GLItem.h"'
expect 1 render/sub/Part.cpp 'relative from a nested folder' '#include "../../player/GLItem.h"'
expect 1 render/Strategy.cpp 'a path that wanders' '#include "render/../player/GLItem.h"'
expect 1 render/Strategy.cpp 'spaces, no space and a comment' '  #  include"./../player/GLItem.h" // view'
expect 1 render/Strategy.h 'angle brackets with a dot' '#include <./player/GLItem.h>'
expect 1 render/Strategy.cpp 'render below seam correction' '#include "stitching/LiveStitchCorrector.h"'
expect 1 render/Strategy.cpp 'render below lens detection' '#include "lensdetect/CircleFinder.h"'
expect 1 stitching/Seam.cpp 'seam correction below lens detection' '#include "lensdetect/CircleFinder.h"'
expect 1 core/Paths.cpp 'core below media' '#include <media/Decoder.h>'
expect 1 cloudapi/Api.cpp 'the cloud client below the camera client' '#include "camapi/CamClient.h"'
expect 1 testing/simcam/Main.cpp 'a peer never uses the player' '#include "../../player/GLItem.h"'
expect 1 testing/simcam/Main.cpp 'a peer never uses the shell' '#include <app/Gallery.h>'
expect 1 bench/bench_view.cpp 'a benchmark never uses the tests' '#include "../tests/render/RenderTestUtil.h"'
expect 1 app/Main.cpp 'the program never uses a peer' '#include "testing/simcam/SimCam.h"'
expect 1 player/Item.cpp 'the player never uses the program' '#include "app/Gallery.h"'

# A folder missing from the table is neither scanned nor a target: it fails
# until it is placed, whichever side of an include it stands on.
expect 1 util/Up.h 'an unknown folder that includes the player' '#include "player/GLItem.h"'
expect 1 util/Plain.h 'an unknown folder with no include at all' '#pragma once'

exit $fails
