#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (CORVIDA_SANITIZE=ON) into build-asan/ (or $CORVIDA_SANITIZE_BUILD_DIR) and
# runs the whole unit suite there, as scripts/test.sh does for the ordinary
# build. Any sanitizer report fails the test that caused it.
# Usage: scripts/sanitize.sh [ctest arguments...], e.g. -R CourseBundle
# CORVIDA_SANITIZE_JOBS sets the build's and the suite's parallelism.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVIDA_SANITIZE_BUILD_DIR:-$root/build-asan}"
jobs="${CORVIDA_SANITIZE_JOBS:-$(nproc)}"

bash "$root/scripts/install-deps.sh"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# The suite leaves the benchmarks out, so they are not built for it.
cmake -S "$root" -B "$build" -G Ninja -DCORVIDA_SANITIZE=ON -DCORVIDA_BUILD_BENCHMARKS=OFF
cmake --build "$build" --parallel "$jobs"

# Leaks inside libraries that are not ours are listed, with the reason, in
# tests/sanitizers/lsan.supp; everything else fails the run.
export ASAN_OPTIONS="detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1:abort_on_error=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

bash "$root/scripts/test_session.sh" bash -c '
  build="$1"; jobs="$2"; shift 2
  cd "$build" && ctest --output-on-failure --parallel "$jobs" -LE benchmark "$@"
' _ "$build" "$jobs" "$@"
