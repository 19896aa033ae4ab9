#!/usr/bin/env bash
# Runs the program on this machine against the stand-ins, never against the real service
# (scripts/local-stand-ins.sh says which ones and how). One line per phase: installing what is
# missing, building, starting the stand-ins, starting the program. The first run compiles the
# program and the stand-ins (about 4 minutes on 8 cores, 7 on 2); later runs build only what
# changed. It builds and installs only what it runs: no tests, no benchmarks, no npm modules.
# Without a display the program runs under Xvfb (nothing is visible then).
#
# Sign in with TARNWICK_EMAIL / TARNWICK_PASSWORD (player@example.com / tarnwick). Everything the
# run makes lives in build/run-local (or TARNWICK_RUN_DIR); your own data folder is not touched.
# It runs until the program quits (its tray's Quit) or it is interrupted (Ctrl-C, or a TERM).
# Usage: scripts/run-local.sh [program arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
run=${TARNWICK_RUN_DIR:-$root/build/run-local}
mkdir -p "$run"
chmod 700 "$run"
say() { echo "run-local: $*"; }

say "installing what the local run needs, where missing"
bash scripts/install-deps.sh run

# Only what the run starts: the program, the sing-box stand-in beside it, the page folder, and
# the relay and service stand-ins.
targets=(tarnwick tw_singbox tw_ui_folder tarnwick-relay tarnwick-service)
log=$run/build.log
: >"$log"
# The phase line comes with the first real step, when ninja knows how many there are (the
# re-checks of the build folder before it do not count).
tty=0
[ -t 1 ] && tty=1
status=0
if ! bash scripts/build.sh release "${targets[@]}" 2>&1 | tee -a "$log" | awk -v tty="$tty" -v logfile="$log" '
    /^\[[0-9]+\/[0-9]+\] / && !/Re-checking globbed directories|Re-running CMake/ {
      if (!started) {
        n = $1; sub(/^\[[0-9]+\//, "", n); sub(/\]$/, "", n)
        print "run-local: building " n " steps in build/release (a first build takes about 4 minutes on 8 cores, 7 on 2; log: " logfile ")"
        started = 1
      }
      if (tty) printf "\r  %s ", $1
      fflush()
    }
    END {
      if (tty && started) printf "\r\033[K"
      if (!started) print "run-local: building: nothing to do"
    }'; then
  status=1
fi
if [ "$status" -ne 0 ]; then
  grep -E 'error|FAILED' "$log" | tail -n 30 >&2 || true
  say "the build failed (log: $log)" >&2
  exit 1
fi

say "starting the stand-ins"
# shellcheck source=scripts/local-stand-ins.sh
source scripts/local-stand-ins.sh
tw_local_init "$root/build/release" "$run"
trap tw_local_stop EXIT
trap 'exit 130' INT TERM
tw_local_start_stand_ins
tw_local_program_env
tw_local_launch_command "$@"

say "starting the program ($TW_APP/tarnwick; its output: $run/program.log)"
# In a process group of its own, so that stopping the run ends it with everything it started.
setsid "${TW_LAUNCH[@]}" >"$run/program.log" 2>&1 &
program=$!
TW_PIDS+=("$program")
status=0
wait "$program" || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 20 "$run/program.log" >&2
  say "the program ended with status $status (its output: $run/program.log)" >&2
fi
exit "$status"
