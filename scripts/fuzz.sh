#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan in build/fuzz
# and runs the game datagram fuzzer for the given number of seconds (default 60)
# over the committed seed corpus. New interesting inputs go to build/fuzz/corpus,
# never into the repository.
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
cmake --build "$dir" --target fuzz_datagram
mkdir -p "$dir/corpus/datagram"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$dir/fuzz/fuzz_datagram" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -print_final_stats=1 "$dir/corpus/datagram" fuzz/corpus/datagram
echo "[fuzz] fuzz_datagram ran ${seconds}s without a finding"
