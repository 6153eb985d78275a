#!/usr/bin/env bash
# Runs a command the way the tests run: in a private D-Bus session with an
# unlocked keyring and a throwaway home, in UTC, on Qt's offscreen platform,
# so nothing touches the user's own keyring or files.
# Usage: scripts/test_session.sh COMMAND [ARGUMENTS...]
set -euo pipefail
test_home="$(mktemp -d)"
trap 'rm -rf "$test_home"' EXIT
export HOME="$test_home"
export TZ=UTC
export QT_QPA_PLATFORM=offscreen

dbus-run-session -- bash -c '
  echo "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  "$@"
' _ "$@"
