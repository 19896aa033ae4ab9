#!/usr/bin/env bash
# Builds the optimised flavour and runs every benchmark; each prints its own figures, the
# multipath one ending with "figure <name> <value>" lines.
# Usage: scripts/bench.sh [mpath_bench options: --cpus=C,R,L --seconds=S --rounds=N --samples=N]
# The front's owner checks (front_bench) are measured against another user, which needs root.
# On a shared machine, give it three quiet cores with --cpus (or run it under taskset). System
# calls per datagram are counted with perf when it is installed and allowed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# A release folder that the local run configured before the benchmark library was there.
if grep -qs '^benchmark_DIR:PATH=.*NOTFOUND' build/release/CMakeCache.txt; then
  cmake build/release >/dev/null
fi
bash scripts/build.sh release
echo "== base_bench"
build/release/bench/base_bench
echo "== mpath_bench"
build/release/bench/mpath_bench "$@"
echo "== front_bench"
build/release/bench/front_bench
