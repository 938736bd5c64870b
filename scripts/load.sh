#!/usr/bin/env bash
# Load figure: N wandering bots (default 64) against one vrel_server on this
# machine for S seconds (default 60), all on the loopback address:
#   scripts/load.sh [BOTS [SECONDS [BUILD_DIR]]]
# Prints the game server's tick time (median and 99th percentile over the
# intervals with every bot in the battle), the bytes sent to each client per
# second, the game server's resident memory over the run (sampled every 5 s
# from the moment the bots start), and the bots' prediction figures. Needs
# build/vrel_server and build/vrel_bot (scripts/build.sh builds them).
# VREL_BOT_ARGS adds bot options (e.g. --fire, or --lossy to play through a relay
# that loses 5 % in bursts of up to 3 and delays by 40-80 ms). VREL_LOAD_STALLS=1
# makes the machine busy on purpose: the server and a third of the bots are held
# still for 40-240 ms every few tenths of a second. VREL_LOAD_LOGS=DIR keeps the
# server's and the bots' logs there. VREL_LOAD_AI=N adds N AI players to the
# battle (the game server's --ai). With
# VREL_ACCOUNTS=postgresql://... the lobby and the game server run as two
# processes on that database, as in a deployment across machines. Stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bots="${1:-64}"
seconds="${2:-60}"
build="${3:-build}"
for exe in vrel_server vrel_bot; do
  [ -x "$build/$exe" ] || { echo "load: $build/$exe is missing; run scripts/build.sh" >&2; exit 1; }
done

tmp=$(mktemp -d)
server_pid=""
sampler_pid=""
staller_pid=""
lobby_pid=""
bot_pids=()
cleanup() {
  for p in "${bot_pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  if [ -n "$sampler_pid" ]; then kill -KILL "$sampler_pid" 2>/dev/null || true; fi
  if [ -n "$staller_pid" ]; then kill -KILL "$staller_pid" 2>/dev/null || true; fi
  if [ -n "$lobby_pid" ]; then kill -KILL "$lobby_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill -KILL "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  if [ -n "${VREL_LOAD_LOGS:-}" ]; then mkdir -p "$VREL_LOAD_LOGS"; cp -r "$tmp"/. "$VREL_LOAD_LOGS"/; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Three ports that were free a moment ago on the loopback address.
read -r lobby_port game_port asset_port < <(python3 - <<'EOF'
import socket
s = []
for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM, socket.SOCK_STREAM):
    k = socket.socket(socket.AF_INET, kind)
    k.bind(("127.0.0.1", 0))
    s.append(k)
print(*[k.getsockname()[1] for k in s])
EOF
)

mkdir -p "$tmp/data" "$tmp/published"
ai_args=()
if [ -n "${VREL_LOAD_AI:-}" ]; then ai_args=(--ai "$VREL_LOAD_AI"); fi
if [[ "${VREL_ACCOUNTS:-}" == postgres* ]]; then
  # The game server alone in its process: its figures are the ones to read.
  "$build/vrel_server" --role game --bind 127.0.0.1 --game-port "$game_port" \
    --data "$tmp/data" --stats 5 "${ai_args[@]}" >"$tmp/server.log" 2>&1 &
  server_pid=$!
  "$build/vrel_server" --role lobby,assets --bind 127.0.0.1 --lobby-port "$lobby_port" \
    --asset-port "$asset_port" --data "$tmp/data" --assets "$tmp/published" \
    >"$tmp/lobby.log" 2>&1 &
  lobby_pid=$!
  for _ in $(seq 300); do
    grep -q "game server on UDP port" "$tmp/server.log" && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; exit 1; }
    sleep 0.1
  done
else
  "$build/vrel_server" --bind 127.0.0.1 --lobby-port "$lobby_port" --game-port "$game_port" \
    --asset-port "$asset_port" --data "$tmp/data" --assets "$tmp/published" --stats 5 \
    "${ai_args[@]}" >"$tmp/server.log" 2>&1 &
  server_pid=$!
fi
for _ in $(seq 300); do
  (exec 3<>"/dev/tcp/127.0.0.1/$lobby_port") 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; exit 1; }
  sleep 0.1
done

echo "load: $bots bots for ${seconds}s against 127.0.0.1:$lobby_port (game UDP $game_port)"
for i in $(seq "$bots"); do
  "$build/vrel_bot" --server "127.0.0.1:$lobby_port" --user "loadbot$i" --pass "load password $i" \
    --faction $((i % 3 + 1)) --seconds "$seconds" --seed "$i" --lobby-timeout 180 --quiet ${VREL_BOT_ARGS:-} \
    >"$tmp/bot$i.log" 2>&1 &
  bot_pids+=($!)
  sleep 0.02
done
# The server's resident memory every 5 s: "seconds-since-the-bots-started kB".
(
  t0=$(date +%s)
  while kill -0 "$server_pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status" 2>/dev/null || true)
    [ -n "$rss" ] && echo "$(($(date +%s) - t0)) $rss" >>"$tmp/rss.log"
    sleep 5
  done
) &
sampler_pid=$!
if [ -n "${VREL_LOAD_STALLS:-}" ]; then
  # A busy machine, on purpose: every few tenths of a second the server and a
  # random third of the bots are held still for 40-240 ms, as a scheduler
  # starved of cores would, and the server resumes up to 50 ms after the bots.
  (
    while kill -0 "$server_pid" 2>/dev/null; do
      sleep "0.$((2 + RANDOM % 6))"
      held=()
      for p in "${bot_pids[@]}"; do ((RANDOM % 3 == 0)) && held+=("$p"); done
      kill -STOP "$server_pid" "${held[@]}" 2>/dev/null || true
      sleep "0.$(printf %03d $((40 + RANDOM % 200)))"
      [ ${#held[@]} -eq 0 ] || kill -CONT "${held[@]}" 2>/dev/null || true
      sleep "0.$(printf %03d $((RANDOM % 50)))"
      kill -CONT "$server_pid" 2>/dev/null || true
    done
  ) &
  staller_pid=$!
fi
failed=0
for p in "${bot_pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
bot_pids=()
kill -KILL "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""
if [ -n "$staller_pid" ]; then
  kill -KILL "$staller_pid" 2>/dev/null || true
  wait "$staller_pid" 2>/dev/null || true
  staller_pid=""
  kill -CONT "$server_pid" 2>/dev/null || true
fi
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""
if [ -n "$lobby_pid" ]; then
  kill -TERM "$lobby_pid"
  wait "$lobby_pid" || true
  lobby_pid=""
fi

echo "load: $failed of $bots bots failed"
cat "$tmp"/bot*.log | grep -h '^vrel_bot' | sort | uniq -c | head -5 || true

# Server: "[server] stats: clients N, tick median A ms p99 B ms max C ms, ..."
python3 - "$bots" "$tmp/server.log" "$tmp" <<'EOF'
import glob, re, statistics, sys
bots, log, tmp = int(sys.argv[1]), sys.argv[2], sys.argv[3]
full = []
given_up = refused = None
for line in open(log, errors="replace"):
    m = re.search(r"commands given up (\d+), refused (\d+) in all", line)
    if m:
        given_up, refused = int(m.group(1)), int(m.group(2))
    m = re.search(r"\[server\] stats: clients (\d+), tick median ([\d.]+) ms p99 ([\d.]+) ms "
                  r"max ([\d.]+) ms, out ([\d.]+) B/s per client, in ([\d.]+) B/s per client", line)
    if m:
        v = [float(x) for x in m.groups()]
        if int(v[0]) == bots:
            full.append(v)
if full:
    print("server: %d intervals with all %d clients: tick median %.3f ms, p99 %.3f ms (median "
          "interval; worst interval %.3f ms), max %.3f ms; %.0f B/s sent per client, %.0f B/s "
          "received per client" % (
              len(full), bots, statistics.median(v[1] for v in full),
              statistics.median(v[2] for v in full), max(v[2] for v in full),
              max(v[3] for v in full), statistics.mean(v[4] for v in full),
              statistics.mean(v[5] for v in full)))
    if given_up is not None:
        print("server: commands given up %d (taken for lost in every copy), refused %d (queue "
              "full)" % (given_up, refused))
else:
    print("server: no stats interval with all %d clients (see the log below)" % bots)
    print(open(log, errors="replace").read()[-3000:])
res = []
for f in glob.glob(tmp + "/bot*.log"):
    for line in open(f, errors="replace"):
        if line.startswith("[bot] result "):
            res.append(dict(kv.split("=", 1) for kv in line.split()[2:]))
joined = [r for r in res if r.get("joined") == "1"]
if joined:
    print("bots: %d joined; snapshots per bot min %d; max prediction error %.3f m (own measure "
          "%.3f m); corrections %d in all; teleports %d; ping median %.1f ms; deaths %d" % (
              len(joined), min(int(r["snapshots"]) for r in joined),
              max(float(r["max_correction"]) for r in joined),
              max(float(r["own_max_correction"]) for r in joined),
              sum(int(r["corrections"]) for r in joined), sum(int(r["teleports"]) for r in joined),
              statistics.median(float(r["ping_ms"]) for r in joined),
              sum(int(r["deaths"]) for r in joined)))
else:
    print("bots: none joined")
try:
    rss = [tuple(int(x) for x in l.split()) for l in open(tmp + "/rss.log") if len(l.split()) == 2]
except OSError:
    rss = []
if rss:
    def at(t):
        return min(rss, key=lambda s: abs(s[0] - t))
    marks = [t for t in (60, 300, 600) if t <= rss[-1][0] + 5]
    text = ", ".join("%.1f MB at %d s" % (at(t)[1] / 1024.0, at(t)[0]) for t in marks)
    # After the first minute the server's caches are warm; a shorter run has no
    # such span and gives the range over the whole run instead.
    later = [kb for t, kb in rss if t >= 60]
    span = "after the first minute" if later else "over the run"
    later = later or [kb for t, kb in rss]
    print("server memory (resident): %s%.1f MB at the end (%d s); %s %.1f-%.1f MB"
          % (text + "; " if text else "", rss[-1][1] / 1024.0, rss[-1][0], span,
             min(later) / 1024.0, max(later) / 1024.0))
EOF
