#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ (or
# $CORVIDA_FUZZ_BUILD_DIR) and runs each for the given number of seconds
# (default 60), starting from its kept inputs in tests/fuzz/regressions and
# its seeds in tests/fuzz/seeds.
# Usage: scripts/fuzz.sh [seconds] [target...]
# A crash or time-out leaves its input in build-fuzz/artifacts/<target>/;
# copy it into tests/fuzz/regressions/<target>/ once the fault is mended.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVIDA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
declare -A dirs=(
  [outlineParser]=outline_parser [sseReaders]=sse_readers [bundleArchive]=bundle_archive
  [contractReaders]=contract_readers [canonicalJsonRoundTrip]=canonical_json
)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(outlineParser sseReaders bundleArchive contractReaders canonicalJsonRoundTrip)

# clang and its libFuzzer runtime are needed here only, so they are installed
# here rather than by install-deps.sh: the ordinary build and CI stay on g++.
if ! command -v clang++ >/dev/null 2>&1 \
   || ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-$(uname -m).a" >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends clang libclang-rt-dev
fi

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCORVIDA_FUZZ=ON >/dev/null
cmake --build "$build" --parallel "${CORVIDA_FUZZ_JOBS:-4}" --target "${targets[@]/#/fuzz_}"

export QT_QPA_PLATFORM=offscreen TZ=UTC
status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  echo "== $target for ${seconds}s"
  # Starting inputs that reach deeper than random bytes, where a target has some.
  seeds=()
  [ -d "$root/tests/fuzz/seeds/${dirs[$target]}" ] && seeds=("$root/tests/fuzz/seeds/${dirs[$target]}")
  "$build/tests/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts" "$corpus" "$root/tests/fuzz/regressions/${dirs[$target]}" "${seeds[@]}" || status=1
done
exit $status
