#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: every test
# in a process of its own, and every test executable whole in one process
# (the ctest tests whole.test_<area>, label "whole"; `ctest -LE whole` leaves
# them out of a quick local run). Benchmarks are left out; scripts/bench.sh runs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVIDA_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
# The benchmarks are not part of the suite, so they are not built for it.
bash "$root/scripts/build.sh" -DCORVIDA_BUILD_BENCHMARKS=OFF "$@"

bash "$root/scripts/test_session.sh" bash -c 'cd "$1" && ctest --output-on-failure --parallel "$(nproc)" -LE benchmark' _ "$build"
