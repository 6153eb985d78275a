#!/usr/bin/env bash
# Configures and builds Corvida into build/ (or $CORVIDA_BUILD_DIR).
# Extra arguments go to cmake's configure step; CORVIDA_BUILD_TARGET limits
# the build to the targets it names (separated by spaces); CORVIDA_BUILD_JOBS
# the parallel jobs (default: one per core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVIDA_BUILD_DIR:-$root/build}"

# ccache hits across clones of the repository, and for compiles that load a
# precompiled header (CMakeLists.txt sets the same sloppiness in its launcher).
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"

jobs="${CORVIDA_BUILD_JOBS:-$(nproc)}"

cmake -S "$root" -B "$build" -G Ninja "$@"
if [ -n "${CORVIDA_BUILD_TARGET:-}" ]; then
  read -r -a targets <<< "$CORVIDA_BUILD_TARGET"
  cmake --build "$build" --parallel "$jobs" --target "${targets[@]}"
else
  cmake --build "$build" --parallel "$jobs"
fi
