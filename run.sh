#!/usr/bin/env bash
# Sets up, builds and starts Velocitor: our servers in the background on this
# machine (loopback), then the client connected to them. The servers stop when
# the client exits. Arguments are passed to the client.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
./scripts/build.sh build
server_pid=""
if [ -x build/vrel_server ]; then
  build/vrel_server &
  server_pid=$!
  trap 'kill $server_pid 2>/dev/null; wait $server_pid 2>/dev/null || true' EXIT
fi
status=0
build/vrel_client "$@" || status=$?
exit $status
