#!/usr/bin/env bash
# A second local run in a folder that a run holds refuses at once: it names the first run's
# process and TARNWICK_RUN_DIR, and leaves every file of the first run as it was. Once the
# first run has ended, the folder can be taken again.
# Usage: second_run_test.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d)
dir=$tmp/run
trap 'touch "$tmp/stop"; wait; rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# The first run: holds the folder (as run-local.sh does first of all) until the stop file appears.
(
  # shellcheck source=scripts/local-stand-ins.sh
  source "$src/scripts/local-stand-ins.sh"
  tw_local_claim "$dir"
  echo "$BASHPID" >"$tmp/first"
  while [ ! -e "$tmp/stop" ]; do sleep 0.1; done
) &
for _ in $(seq 1 100); do [ -s "$tmp/first" ] && break; sleep 0.1; done
[ -s "$tmp/first" ] || fail "the first run never held its folder"
first=$(cat "$tmp/first")
# What a first run has written by then.
mkdir -p "$dir/service/pki"
echo '{"apiBases":[]}' >"$dir/service/settings.json"
echo 'key' >"$dir/service/pki/ca.pem"
echo '{}' >"$dir/profile.json"
echo 'started' >"$dir/program.log"
chmod 700 "$dir"

snapshot() { (cd "$dir" && find . -printf '%p %s %T@ %m\n' | sort && find . -type f -exec sha256sum {} + | sort); }
before=$(snapshot)
status=0
out=$(TARNWICK_RUN_DIR=$dir timeout 60 bash "$src/scripts/run-local.sh" 2>&1) || status=$?
echo "$out"
[ "$status" -ne 0 ] || fail "the second run did not refuse"
[ "$status" -ne 124 ] || fail "the second run did not end at once"
grep -q "process $first" <<<"$out" || fail "the refusal does not name the first run's process $first"
grep -q "TARNWICK_RUN_DIR" <<<"$out" || fail "the refusal does not say how to start another run"
! grep -q "installing\|building\|starting" <<<"$out" || fail "the second run went on before refusing"
[ "$(snapshot)" = "$before" ] || fail "the second run changed the first run's folder"

# The first run ends: the folder is free again, and names its new holder.
touch "$tmp/stop"
wait
(
  source "$src/scripts/local-stand-ins.sh"
  tw_local_claim "$dir" || exit 1
  [ "$(cat "$dir/run.lock")" = "$BASHPID" ] || exit 2
) || fail "the folder of an ended run cannot be taken (status $?)"
echo "ok"
