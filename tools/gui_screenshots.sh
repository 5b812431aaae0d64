#!/usr/bin/env bash
# Pictures of the desktop Speed Tester under a virtual X server (Xvfb): the
# main window after a full run on the embedded SQLite, its chart page and
# the generator dialog. Uses a private QKHOME, so nothing of the user's
# definitions or data changes.
#   tools/gui_screenshots.sh [output folder]   (default docs/screenshots)
# Needs build/app/qkspeed-ui and build/benchmark/qkspeed-run (./qk screenshots builds them).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-$ROOT/docs/screenshots}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
HOME_DIR=$(mktemp -d)
trap 'rm -rf "$HOME_DIR"' EXIT
export QKHOME=$HOME_DIR LANG=C.UTF-8 LC_ALL=C.UTF-8
# A small data set in the demo SQLite file (the runner creates and fills it).
"$ROOT/build/benchmark/qkspeed-run" --prepare --categories 5 --products 2 --seed 7 \
  --tests 1 --reps 1 --no-progress >/dev/null
# Connect and run everything before the window shows, then take the pictures.
xvfb-run -a -s "-screen 0 1024x640x24" \
  "$ROOT/build/app/qkspeed-ui" -Def:SQLite_Demo -N -A -Shot:"$OUT/speedui"
ls -l "$OUT"/speedui-*.png
