#!/usr/bin/env bash
# Installs what is missing, builds, and starts Corvida.
#
# The application talks to the first-party server at CORVIDA_SERVER_URL, fixed
# at build time. When that variable is not set, the build uses a local server
# (http://127.0.0.1:8765): if nothing answers on that port yet, this script
# starts corvida-server with its data in ~/.local/share/corvida-server for as
# long as the application runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVIDA_BUILD_DIR:-$root/build}"
local_url="http://127.0.0.1:8765"

bash "$root/scripts/install-deps.sh"
CORVIDA_BUILD_TARGET="corvida corvida-server" \
  bash "$root/scripts/build.sh" -DCORVIDA_SERVER_URL="${CORVIDA_SERVER_URL:-$local_url}"

server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT

port_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

if [ -z "${CORVIDA_SERVER_URL:-}" ] && ! port_answers 8765; then
  data_dir="${XDG_DATA_HOME:-$HOME/.local/share}/corvida-server"
  "$build/server/corvida-server" --port 8765 --data-dir "$data_dir" &
  server_pid=$!
  for _ in $(seq 1 50); do
    port_answers 8765 && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "run.sh: the local server did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
fi

"$build/src/corvida" "$@"
