#!/usr/bin/env bash
# Sets up, builds and plays Velocitor on this machine: our server (lobby, game and
# asset server in one process) starts in the background on the loopback address
# with its default ports and data directory, the client starts once the lobby
# accepts connections, and the server stops when the client exits (also on
# Ctrl-C). Arguments are passed to the client, e.g.
#   ./run.sh --auto alice 'a long password' be
# Environment:
#   VREL_SERVER_ARGS  extra options for build/vrel_server (see its --help)
#   VREL_ASSETS       directory of game files the server publishes (default:
#                     assets/ when present, else the server's own default: the
#                     set the build writes into build/assets)
#   VREL_AI           AI players in the battle (default 11: with you, four a
#                     faction; 0 = none)
#   VREL_AI_SKILL     how well they play, 1..5 (default 3)
set -euo pipefail
cd "$(dirname "$0")"
ai_players="${VREL_AI:-11}"
ai_skill="${VREL_AI_SKILL:-3}"
if [ "$ai_players" = 0 ]; then
  echo "[run] no AI players (VREL_AI=11 ./run.sh brings eleven into the battle)"
else
  echo "[run] $ai_players AI players of skill $ai_skill join the battle (VREL_AI=0 ./run.sh for none)"
fi
./scripts/setup.sh
./scripts/build.sh build

lobby_port=27960
log=build/vrel_server.log
server_pid=""

stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    # A clean stop takes well under a second; do not hang on a stuck one.
    for _ in $(seq 50); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}
trap stop_server EXIT
trap 'stop_server; exit 130' INT
trap 'stop_server; exit 143' TERM

lobby_up() { (exec 3<>"/dev/tcp/127.0.0.1/$lobby_port") 2>/dev/null; }

if lobby_up; then
  echo "[run] a server already answers on port $lobby_port; using it"
else
  # Game files: VREL_ASSETS, else a source tree's assets/, else the server's
  # default (the assets directory inside its data directory).
  assets=()
  if [ -n "${VREL_ASSETS:-}" ]; then
    assets=(--assets "$VREL_ASSETS")
  elif [ -d assets ]; then
    assets=(--assets assets)
    # A developer tree (assets/models present) makes the client skip the sync
    # and read the source tree's prop layout: the server must place the same
    # props, or the client switches its own off.
    if [ -d assets/models ] && [ -f data/props.layout ]; then
      assets+=(--props data/props.layout)
    fi
  fi
  # shellcheck disable=SC2086  # VREL_SERVER_ARGS is a list of options
  build/vrel_server --bind 127.0.0.1 "${assets[@]}" --ai "$ai_players" --ai-skill "$ai_skill" \
    ${VREL_SERVER_ARGS:-} >"$log" 2>&1 &
  server_pid=$!
  echo "[run] server started (pid $server_pid, log $log)"
  for _ in $(seq 300); do
    lobby_up && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid" 2>/dev/null || true
      server_pid=""
      echo "[run] the server stopped during start-up:" >&2
      tail -n 20 "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  if ! lobby_up; then
    echo "[run] the lobby did not accept connections within 30 s; see $log" >&2
    exit 1
  fi
fi

status=0
build/vrel_client "$@" || status=$?
stop_server
exit $status
