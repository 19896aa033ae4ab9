#!/usr/bin/env bash
# Builds the ThreadSanitizer flavour and runs the C++ tests under it: on demand, not in CI.
# A race it reports in our own code is a fault to mend; one inside a library we do not build is
# suppressed in scripts/tsan.supp, narrowly and with the reason. Usage: scripts/tsan.sh [ctest
# arguments...], e.g. scripts/tsan.sh -R platform
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/build.sh tsan
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp halt_on_error=0 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
cd build/tsan
# Left out: the layer check and the page's scripts (no C++ of ours), and the window, the program
# and the local run, whose GTK, WebKit and sing-box threads are not built for the sanitizer.
ctest --output-on-failure -j "${TW_JOBS:-4}" --timeout 900 \
  -E '^(layers|page_.*|desktop_window|desktop_program|local_stand_ins)$' "$@"
