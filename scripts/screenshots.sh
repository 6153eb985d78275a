#!/usr/bin/env bash
# Renders every registered screen (tests/screenshots) in English and Chinese
# on a virtual X server and writes the PNGs to the folder given (default
# build/screenshots). Builds the screenshot test first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVIDA_BUILD_DIR:-$root/build}"
out="$(realpath -m "${1:-$build/screenshots}")"
mkdir -p "$out"
cmake --build "$build" --parallel "${CORVIDA_BUILD_JOBS:-4}" --target test_screenshots
CORVIDA_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x800x24" "$build/tests/test_screenshots"
echo "screenshots: $out"
ls "$out"
