#!/usr/bin/env bash
# Installs what is missing, builds, and starts Corvida.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVIDA_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" -DCORVIDA_BUILD_TESTS=OFF

exec "$build/src/corvida"
