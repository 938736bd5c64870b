#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan in build/fuzz
# and runs each for the given number of seconds (default 60) over its committed
# seed corpus: fuzz_datagram (server datagrams into the game connection) and
# fuzz_server_datagram (client datagrams into the game server); fuzz_clip (sound
# files into the mixer's clip loader), fuzz_manifest (asset manifests),
# fuzz_layout (prop layouts), fuzz_model (model files into the model loader) and
# fuzz_recording (battle recordings into the reader and playback) run for a
# third of that time each. New
# interesting inputs go to build/fuzz/corpus, never into the repository.
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
dir=build/fuzz
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVREL_FUZZ=ON -DVREL_SANITIZE=ON >/dev/null
fi
cmake --build "$dir" --target fuzz_datagram fuzz_server_datagram fuzz_clip fuzz_manifest \
  fuzz_layout fuzz_model fuzz_recording

# run TARGET CORPUS [SECONDS [MAX_LEN]]: the target over its seeds for the given
# time; stops the script (set -e) on a finding.
run() {
  local target="$1" corpus="$2" time="${3:-$seconds}" maxlen="${4:-8192}"
  mkdir -p "$dir/corpus/$corpus"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$dir/fuzz/$target" -max_total_time="$time" -max_len="$maxlen" -timeout=10 \
    -print_final_stats=1 "$dir/corpus/$corpus" "fuzz/corpus/$corpus"
  echo "[fuzz] $target ran ${time}s without a finding"
}
run fuzz_datagram datagram
run fuzz_server_datagram server_datagram
# Sound files by others join the clip loader's seeds when the system has them.
mkdir -p "$dir/corpus/clip"
for f in /usr/share/sounds/freedesktop/stereo/{phone-outgoing-calling,audio-volume-change}.oga; do
  if [ -f "$f" ]; then cp "$f" "$dir/corpus/clip/" 2>/dev/null || true; fi
done
run fuzz_clip clip $(( seconds / 3 > 1 ? seconds / 3 : 1 )) 16384
run fuzz_manifest manifest $(( seconds / 3 > 1 ? seconds / 3 : 1 ))
run fuzz_layout layout $(( seconds / 3 > 1 ? seconds / 3 : 1 ))
# Model seeds include files of 60 and 120 KB whose size is the point (one index
# list drawn by many primitives, thousands of channels), so they are not cut.
run fuzz_model model $(( seconds / 3 > 1 ? seconds / 3 : 1 )) 131072
run fuzz_recording recording $(( seconds / 3 > 1 ? seconds / 3 : 1 )) 65536
