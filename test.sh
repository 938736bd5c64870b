#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build under a private Xvfb,
# beside it the tests again in an AddressSanitizer + UndefinedBehaviorSanitizer
# build, then the fuzzers for a bounded time.
#
# The machine's idle time is put to use: the sanitizer and fuzz trees are built in
# the background at the lowest priority from the start, so they take only what the
# release build leaves (its links and the game files' writing), and the two test
# runs share the machine's cores. Each background job logs to build/logs/ and is
# waited for before what needs it.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
mkdir -p build/logs

# background NAME COMMAND...: runs the command at the lowest priority in a process
# group of its own (stopped whole if this script stops early), its output in
# build/logs/NAME.log; beside NAME COMMAND... does the same at the usual
# priority. collect NAME waits for it and stops on its failure, showing the end
# of its log.
declare -A started=()
background() {
  local name="$1"
  shift
  beside "$name" nice -n 19 "$@"
}
beside() {
  local name="$1"
  shift
  setsid "$@" >"build/logs/$name.log" 2>&1 &
  started[$name]=$!
}
collect() {
  local name="$1"
  if ! wait "${started[$name]}"; then
    tail -n 200 "build/logs/$name.log"
    echo "[test] $name failed (log: build/logs/$name.log)"
    exit 1
  fi
  unset "started[$name]"
  echo "[test] $name done (log: build/logs/$name.log)"
}
trap 'for p in "${started[@]}"; do kill -- "-$p" 2>/dev/null || true; done' EXIT

# Few jobs each, so the three trees' compilers together stay within a small
# machine's memory. clang builds the sanitizer tree in about half the time gcc
# takes (the normal build keeps gcc, so both compilers see all our code). A
# sanitizer tree configured by another compiler starts afresh: re-configuring
# it for clang would drop its other options.
if [ -f build/asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++$' build/asan/CMakeCache.txt; then
  rm -rf build/asan
fi
background asan-build env CMAKE_BUILD_PARALLEL_LEVEL=2 ./scripts/build.sh build/asan \
  -DCMAKE_BUILD_TYPE=Debug -DVREL_SANITIZE=ON -DVREL_BUILD_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
if [ -x scripts/fuzz.sh ]; then
  background fuzz-build env CMAKE_BUILD_PARALLEL_LEVEL=1 ./scripts/fuzz.sh --build-only
fi
./scripts/build.sh build
collect asan-build

# The sanitizer tests run beside the release tests, on a display of their own:
# they mostly wait (for servers, bots, timers), and so do many release tests.
# Window tests run in the normal build only: the software GPU driver is not
# instrumented and far too slow under the sanitizers. The packages are built and
# tried from the release tree only.
beside asan-tests env ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ./scripts/xvfb.sh ctest --test-dir build/asan --output-on-failure -j2 --timeout 2400 \
  -E 'Gui|^package_test$'
./scripts/xvfb.sh ctest --test-dir build --output-on-failure -j2 --timeout 1800
collect asan-tests
grep -E '^(Total Test time|[0-9]+% tests passed)' build/logs/asan-tests.log | sed 's/^/[asan] /'

if [ -x scripts/fuzz.sh ]; then
  collect fuzz-build
  ./scripts/fuzz.sh 60
fi
echo "[test] all tests passed"
