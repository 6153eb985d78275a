#!/usr/bin/env bash
# Builds and runs the benchmarks (ctest label "benchmark").
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVIDA_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" -DCORVIDA_BUILD_BENCHMARKS=ON "$@"
export TZ=UTC QT_QPA_PLATFORM=offscreen
cd "$build" && ctest --output-on-failure -L benchmark --verbose
