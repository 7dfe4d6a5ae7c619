#!/usr/bin/env bash
# Configures (once) and builds the whole tree into ./build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${CLEARFRAME_BUILD_DIR:-$root/build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --parallel "$(nproc)"
