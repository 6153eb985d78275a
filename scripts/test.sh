#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
# Benchmarks are left out; scripts/bench.sh runs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVIDA_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
# The benchmarks are not part of the suite, so they are not built for it.
bash "$root/scripts/build.sh" -DCORVIDA_BUILD_BENCHMARKS=OFF "$@"

# The tests run in a private D-Bus session with an unlocked keyring and a
# throwaway home, so nothing touches the user's own keyring or files.
test_home="$(mktemp -d)"
trap 'rm -rf "$test_home"' EXIT
export HOME="$test_home"
export TZ=UTC
export QT_QPA_PLATFORM=offscreen

dbus-run-session -- bash -c '
  echo "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  cd "$1" && ctest --output-on-failure --parallel "$(nproc)" -LE benchmark
' _ "$build"
