#!/usr/bin/env bash
# Figures of the servers apart on one PostgreSQL database, on a throw-away
# PostgreSQL server in a temporary directory (run as the postgres user when
# started by root):
#   scripts/scale_figures.sh [BOTS [SECONDS [BUILD_DIR]]]
# Logins per second through one and two lobby servers and the time from a join
# to the first snapshot (build/bench/deploy_bench), then the cost of one game
# server per player: BOTS bots (default 16) for SECONDS (default 30) against a
# lobby and a game server in separate processes (scripts/load.sh). Stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bots="${1:-16}"
seconds="${2:-30}"
build="${3:-build}"
[ -x "$build/bench/deploy_bench" ] || {
  echo "scale: $build/bench/deploy_bench is missing; run scripts/build.sh" >&2
  exit 1
}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bin/initdb" ] || { echo "scale: PostgreSQL server programs missing (package postgresql)" >&2; exit 1; }

tmp=$(mktemp -d)
as_pg=()
if [ "$(id -u)" = 0 ]; then
  chown postgres "$tmp"
  as_pg=(runuser -u postgres --)
fi
cleanup() {
  "${as_pg[@]}" "$bin/pg_ctl" -D "$tmp/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"${as_pg[@]}" "$bin/initdb" -D "$tmp/data" -U postgres -A trust --no-sync -E UTF8 --locale=C >/dev/null
"${as_pg[@]}" "$bin/pg_ctl" -D "$tmp/data" -w -l "$tmp/server.log" \
  -o "-c listen_addresses=127.0.0.1 -p $port -k $tmp" start >/dev/null
url="postgresql://postgres@127.0.0.1:$port/postgres"

VREL_BENCH_PG="$url" "$build/bench/deploy_bench" --benchmark_counters_tabular=true
VREL_ACCOUNTS="$url" scripts/load.sh "$bots" "$seconds" "$build"
