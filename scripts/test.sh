#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
# Benchmarks are left out; scripts/bench.sh runs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVIDA_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
# The benchmarks are not part of the suite, so they are not built for it.
bash "$root/scripts/build.sh" -DCORVIDA_BUILD_BENCHMARKS=OFF "$@"

bash "$root/scripts/test_session.sh" bash -c 'cd "$1" && ctest --output-on-failure --parallel "$(nproc)" -LE benchmark' _ "$build"
