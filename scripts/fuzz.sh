#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (in build/fuzz) and runs them.
#   scripts/fuzz.sh smoke [seconds]   every target briefly (default 3 s each), as CI does
#   scripts/fuzz.sh <target> <seconds> [libFuzzer options...]   one target for longer
#   scripts/fuzz.sh list
# Targets: message_decode data_packet_open socks_udp_header socks_handshake pe_icon json_read
# encoding rfc3339 manifest profile page_post png singbox_output.
# New inputs land in build/fuzz/corpus/<target>; the checked-in seeds in fuzz/corpus stay as
# they are. A crash leaves its input in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
targets=(message_decode data_packet_open socks_udp_header socks_handshake pe_icon
  json_read encoding rfc3339 manifest profile page_post png singbox_output)
dir=build/fuzz

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "fuzz.sh: clang++ is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

build() {
  mkdir -p "$dir"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug >"$dir/configure.log" 2>&1 ||
      { cat "$dir/configure.log" >&2; exit 1; }
  fi
  # Few jobs: the CTest run around it is busy already.
  cmake --build "$dir" -j "${FUZZ_JOBS:-2}" >"$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; exit 1; }
}

run() {
  local target=$1 seconds=$2
  shift 2
  mkdir -p "$dir/corpus/$target" "$dir/artifacts"
  echo "== $target (${seconds}s)"
  local log="$dir/$target.log" rc=0
  "$dir/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -artifact_prefix="$root/$dir/artifacts/$target-" "$@" "$dir/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 ||
    rc=$?
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "fuzz.sh: $target failed (exit $rc); input in $dir/artifacts" >&2
    return "$rc"
  fi
  grep -E '^(Done|stat::new_units_added)' "$log" || true
}

case "${1:-smoke}" in
  list) printf '%s\n' "${targets[@]}" ;;
  smoke)
    build
    seconds=${2:-3}
    for t in "${targets[@]}"; do run "$t" "$seconds"; done
    ;;
  *)
    target=$1
    seconds=${2:?usage: scripts/fuzz.sh <target> <seconds>}
    shift 2
    printf '%s\n' "${targets[@]}" | grep -qx "$target" || { echo "unknown target $target" >&2; exit 2; }
    build
    run "$target" "$seconds" "$@"
    ;;
esac
