#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build under a private Xvfb,
# then the tests again in an AddressSanitizer + UndefinedBehaviorSanitizer build,
# then the fuzzers for a bounded time.
#
# The machine's idle time is put to use: while the tests of one stage run (they
# often wait for servers, bots and timers), the next stage's tree is built in the
# background at the lowest priority, so it takes only what the tests leave.
# Each background build logs to build/logs/ and is waited for before its tests.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
./scripts/build.sh build
mkdir -p build/logs

# background NAME COMMAND...: runs the command at the lowest priority in a process
# group of its own (stopped whole if this script stops early), its output in
# build/logs/NAME.log; collect NAME waits for it and stops on its failure.
declare -A started=()
background() {
  local name="$1"
  shift
  setsid nice -n 19 "$@" >"build/logs/$name.log" 2>&1 &
  started[$name]=$!
}
collect() {
  local name="$1"
  if ! wait "${started[$name]}"; then
    tail -n 60 "build/logs/$name.log"
    echo "[test] $name failed (log: build/logs/$name.log)"
    exit 1
  fi
  unset "started[$name]"
  echo "[test] $name done (log: build/logs/$name.log)"
}
trap 'for p in "${started[@]}"; do kill -- "-$p" 2>/dev/null || true; done' EXIT

background asan-build ./scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DVREL_SANITIZE=ON \
  -DVREL_BUILD_BENCH=OFF
./scripts/xvfb.sh ctest --test-dir build --output-on-failure -j2 --timeout 1800
collect asan-build

if [ -x scripts/fuzz.sh ]; then
  background fuzz-build ./scripts/fuzz.sh --build-only
fi
# Window tests run in the normal build only: the software GPU driver is not
# instrumented and far too slow under the sanitizers. The packages are built and
# tried from the release tree only.
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ./scripts/xvfb.sh ctest --test-dir build/asan --output-on-failure -j2 --timeout 2400 \
  -E 'Gui|^package_test$'

if [ -x scripts/fuzz.sh ]; then
  collect fuzz-build
  ./scripts/fuzz.sh 60
fi
echo "[test] all tests passed"
