#!/usr/bin/env bash
# Installs every Debian package Corvida needs to build, run and test.
# Idempotent and non-interactive; run as root (or through sudo) on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-declarative-dev
  qt6-multimedia-dev gstreamer1.0-plugins-good
  qt6-l10n-tools qt6-tools-dev qt6-translations-l10n
  qcoro-qt6-dev
  libsqlitecpp-dev libsqlite3-dev sqlite3
  libssl-dev
  libquazip1-qt6-dev zlib1g-dev libdeflate-dev unzip zip
  qtkeychain-qt6-dev gnome-keyring dbus dbus-x11 libsecret-1-0
  nlohmann-json3-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  ffmpeg
  fonts-wqy-microhei
  libcpp-httplib-dev libbrotli-dev
  libgtest-dev libgmock-dev googletest
  json-schema-test-suite
  xvfb xauth pulseaudio libxcb1-dev
  python3 valgrind
  qt6-qpa-plugins libgl-dev
)

missing=()
# The machine image may ship its own Node.js; Debian's conflicts with it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The build bundles MathJax with esbuild, and the Material Design icons, from
# the repository's node_modules, exactly as package-lock.json pins them.
# `npm ci` runs only when the lock file changed since the last install.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stamp="$root/node_modules/.corvida-package-lock.json"
if [ -f "$stamp" ] && cmp -s "$stamp" "$root/package-lock.json"; then
  echo "install-deps: node modules present"
else
  echo "install-deps: npm ci"
  (cd "$root" && npm ci --no-audit --no-fund)
  cp "$root/package-lock.json" "$stamp"
fi
