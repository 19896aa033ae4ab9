#!/usr/bin/env bash
# Configures and builds one flavour: "test" (ASan + UBSan, the tests), "tsan" (ThreadSanitizer,
# the tests, run on demand by scripts/tsan.sh) or "release" (the program, the stand-ins and the
# benchmarks). Usage: scripts/build.sh [test|tsan|release] [cmake target...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-test}
shift || true

case "$flavour" in
  test) dir=build/test; args=(-DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_BUILD_BENCH=OFF
                              "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g") ;;
  tsan) dir=build/tsan; args=(-DCMAKE_BUILD_TYPE=Debug -DTW_TSAN=ON -DTW_BUILD_BENCH=OFF
                              "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g") ;;
  release) dir=build/release; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BUILD_TESTS=OFF) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${args[@]}"
fi
jobs=${TW_JOBS:-$(nproc)}
cmake --build "$dir" -j "$jobs" ${1:+--target "$@"}
