#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer flavour and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh test
cd build/test
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
