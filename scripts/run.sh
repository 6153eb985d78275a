#!/usr/bin/env bash
# Installs what is missing, builds, and starts Corvida.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVIDA_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
CORVIDA_BUILD_TARGET=corvida bash "$root/scripts/build.sh"

exec "$build/src/corvida"
