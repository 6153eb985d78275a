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

if ! bash "$root/scripts/test_session.sh" bash -c 'cd "$1" && ctest --output-on-failure --parallel "$(nproc)" -LE benchmark' _ "$build"; then
  # A log keeps only its end: what the failed tests printed comes again last,
  # without the lines every page test prints.
  echo "== What the failed tests printed =="
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { block = ""; keep = 1 }
    /This plugin does not support propagateSizeHints|^QStandardPaths: / { next }
    keep { block = block $0 "\n" }
    / end time: / { if (block !~ /\nTest Passed\.\n/) printf "%s", block; keep = 0 }
  ' "$build/Testing/Temporary/LastTest.log" | tail -n 300
  exit 1
fi
