#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh [BUILD_DIR [CMAKE_OPTIONS...]]
# (default build/, release with debug info).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
else
  cmake "$dir" "$@" >/dev/null
fi
cmake --build "$dir"
