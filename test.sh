#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build under a private Xvfb,
# then the tests again in an AddressSanitizer + UndefinedBehaviorSanitizer build,
# then the datagram fuzzer for a bounded time.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
./scripts/build.sh build
./scripts/xvfb.sh ctest --test-dir build --output-on-failure -j2 --timeout 600

./scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DVREL_SANITIZE=ON -DVREL_BUILD_BENCH=OFF
# Window tests run in the normal build only: the software GPU driver is not
# instrumented and far too slow under the sanitizers.
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ./scripts/xvfb.sh ctest --test-dir build/asan --output-on-failure -j2 --timeout 900 -E 'Gui'

if [ -x scripts/fuzz.sh ]; then
  ./scripts/fuzz.sh 60
fi
echo "[test] all tests passed"
