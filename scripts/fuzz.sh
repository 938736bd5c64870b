#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan in build/fuzz
# and runs each for the given number of seconds (default 60) over its committed
# seed corpus: fuzz_datagram (server datagrams into the game connection) and
# fuzz_server_datagram (client datagrams into the game server); fuzz_clip (sound
# files into the mixer's clip loader), fuzz_manifest (asset manifests),
# fuzz_layout (prop layouts), fuzz_model (model files into the model loader) and
# fuzz_recording (battle recordings into the reader and playback) run for a
# third of that time each. Two fuzzers run at a time, so the whole run takes
# about twice the given time. New interesting inputs go to build/fuzz/corpus,
# never into the repository; each fuzzer's output goes to build/fuzz/logs.
#
#   scripts/fuzz.sh [SECONDS]
#   scripts/fuzz.sh --build-only     builds the fuzzers and runs none
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
fi
seconds="${1:-60}"
dir=build/fuzz
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVREL_FUZZ=ON -DVREL_SANITIZE=ON >/dev/null
fi
cmake --build "$dir" --target fuzz_datagram fuzz_server_datagram fuzz_clip fuzz_manifest \
  fuzz_layout fuzz_model fuzz_recording
[ "$build_only" = 1 ] && exit 0

# start TARGET CORPUS [SECONDS [MAX_LEN]]: the target over its seeds for the given
# time, in the background, its output in build/fuzz/logs/TARGET.log. Two fuzzers
# run at a time (one per core); finish waits for them and stops the script on a
# finding, after showing the finding's log.
mkdir -p "$dir/logs"
pids=() names=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
start() {
  local target="$1" corpus="$2" time="${3:-$seconds}" maxlen="${4:-8192}"
  mkdir -p "$dir/corpus/$corpus"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$dir/fuzz/$target" -max_total_time="$time" -max_len="$maxlen" -timeout=10 \
    -print_final_stats=1 "$dir/corpus/$corpus" "fuzz/corpus/$corpus" >"$dir/logs/$target.log" 2>&1 &
  pids+=($!)
  names+=("$target:$time")
}
finish() {
  local failed=0 i
  for i in "${!pids[@]}"; do
    local target="${names[$i]%%:*}" time="${names[$i]##*:}"
    if wait "${pids[$i]}"; then
      grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$dir/logs/$target.log" | tr '\n' ' ' || true
      echo "[fuzz] $target ran ${time}s without a finding"
    else
      tail -n 80 "$dir/logs/$target.log"
      echo "[fuzz] $target FAILED (log: $dir/logs/$target.log)"
      failed=1
    fi
  done
  pids=() names=()
  [ "$failed" = 0 ]
}
third=$(( seconds / 3 > 1 ? seconds / 3 : 1 ))
start fuzz_datagram datagram
start fuzz_server_datagram server_datagram
finish
# Sound files by others join the clip loader's seeds when the system has them.
mkdir -p "$dir/corpus/clip"
for f in /usr/share/sounds/freedesktop/stereo/{phone-outgoing-calling,audio-volume-change}.oga; do
  if [ -f "$f" ]; then cp "$f" "$dir/corpus/clip/" 2>/dev/null || true; fi
done
start fuzz_clip clip "$third" 16384
start fuzz_manifest manifest "$third"
finish
start fuzz_layout layout "$third"
# Model seeds include files of 60 and 120 KB whose size is the point (one index
# list drawn by many primitives, thousands of channels), so they are not cut.
start fuzz_model model "$third" 131072
finish
start fuzz_recording recording "$third" 65536
finish
