#!/usr/bin/env bash
# Builds the optimised flavour and runs every benchmark; each prints its own figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# A release folder that the local run configured before the benchmark library was there.
if grep -qs '^benchmark_DIR:PATH=.*NOTFOUND' build/release/CMakeCache.txt; then
  cmake build/release >/dev/null
fi
bash scripts/build.sh release
for b in build/release/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
