#!/usr/bin/env bash
# Draws resources/logo.png (64 x 64, 8-bit RGBA): a yellow rounded badge with
# three dark platters stacked like a disk, and a key-like bar through them.
set -euo pipefail
out="${1:-$(dirname "$0")/logo.png}"
convert -size 64x64 xc:none \
  -fill '#FEFE17' -draw 'roundrectangle 2,2 61,61 12,12' \
  -fill '#111111' \
  -draw 'ellipse 32,18 20,6 0,360' \
  -draw 'ellipse 32,32 20,6 0,360' \
  -draw 'ellipse 32,46 20,6 0,360' \
  -fill '#FEFE17' \
  -draw 'ellipse 32,16 16,3 0,360' \
  -draw 'ellipse 32,30 16,3 0,360' \
  -draw 'ellipse 32,44 16,3 0,360' \
  -fill '#FE17DF' -draw 'roundrectangle 29,8 35,56 3,3' \
  -define png:color-type=6 -depth 8 -strip "PNG32:$out"
