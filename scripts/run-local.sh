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
say() { echo "run-local: $*"; }
# shellcheck source=scripts/local-stand-ins.sh
source scripts/local-stand-ins.sh
# Before anything is installed, built, started or written: a run already in this folder keeps
# all of it.
tw_local_claim "$run" || exit 1
chmod 700 "$run"

say "installing what the local run needs, where missing"
bash scripts/install-deps.sh run

# Only what the run starts: the program, the sing-box stand-in beside it, the page folder, and
# the relay, service and game stand-ins.
targets=(tarnwick tw_singbox tw_ui_folder tarnwick-relay tarnwick-service tarnwick-game)
log=$run/build.log
: >"$log"
# The phase line comes with the first real step, when ninja knows how many there are (the
# re-checks of the build folder before it do not count). Read by the shell itself, line by
# line: an awk in the pipe (mawk) would hold the lines back until its buffer fills.
tty=0
[ -t 1 ] && tty=1
build_progress() {
  local line step started=0
  while IFS= read -r line; do
    [[ $line =~ ^(\[[0-9]+/([0-9]+)\])\  ]] || continue
    [[ $line == *"Re-checking globbed directories"* || $line == *"Re-running CMake"* ]] && continue
    step=${BASH_REMATCH[1]}
    if [ "$started" -eq 0 ]; then
      say "building ${BASH_REMATCH[2]} steps in build/release (a first build takes about 4 minutes on 8 cores, 7 on 2; log: $log)"
      started=1
    fi
    [ "$tty" -eq 1 ] && printf '\r  %s ' "$step"
  done
  if [ "$started" -eq 0 ]; then
    say "building: nothing to do"
  elif [ "$tty" -eq 1 ]; then
    printf '\r\033[K'
  fi
}
status=0
bash scripts/build.sh release "${targets[@]}" 2>&1 | tee -a "$log" | build_progress || status=1
if [ "$status" -ne 0 ]; then
  grep -E 'error|FAILED' "$log" | tail -n 30 >&2 || true
  say "the build failed (log: $log)" >&2
  exit 1
fi

say "starting the stand-ins"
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
