#!/usr/bin/env bash
# The input side of `qelvideo convert` against the encoder: a 1280x720 PNG
# sequence (drawn with GraphicsMagick: a moving gradient scene with noise)
# converted to .zlk, once at its own size and once resampled to 960x540.
# Prints convert's own time split, in wall time and in processor time of the
# process. The input side's wall time is the time convert waits in GFileGet
# for each frame: the PNG decodes run in decoder child processes that work
# on the coming pictures while the encoder works on the current one, so
# their processor time is not in the process's figure and shows in wall
# time only where convert has to wait for them. The input side should cost
# less than a tenth of the encoding. ZELK_STILL_DECODERS sets the number of
# decoder children (default 2).
#
# usage: bench/convert/input_share.sh [QELVIDEO] [FRAMES]
set -euo pipefail
QELVIDEO=${1:-build/release/tools/qelvideo}
FRAMES=${2:-30}
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
for ((i = 1; i <= FRAMES; ++i)); do
  n=$(printf '%03d' "$i")
  # A smooth scene with a little grain, moving shapes, 8 bits a channel.
  gm convert -size 1280x720 "gradient:#204080-#e0c060" -depth 8 \
    -fill white -draw "circle $((100 + i * 30)),360 $((160 + i * 30)),360" \
    -fill black -draw "rectangle 900,$((100 + i * 10)) 1100,$((200 + i * 10))" \
    -fill yellow -draw "rectangle $((80 + i * 8)),560 $((400 + i * 8)),600" \
    +noise Uniform -depth 8 "$DIR/f$n.png"
done
echo "== 1280x720 PNG sequence, $FRAMES frames, to .zlk at its own size"
"$QELVIDEO" convert "$DIR/f???.png" --rate 25 --kbps 4000 -o "$DIR/same.zlk"
echo "== the same, resampled to 960x540 (cubic)"
"$QELVIDEO" convert "$DIR/f???.png" --rate 25 --kbps 4000 --width 960 --height 540 -o "$DIR/scaled.zlk"
