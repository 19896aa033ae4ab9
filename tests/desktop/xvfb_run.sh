#!/usr/bin/env bash
# Runs a command on a private Xvfb display inside its own D-Bus session, with HOME and the XDG
# folders in a temporary folder that is removed afterwards. A DISPLAY that is already set is
# not used: the tests must not touch a real desktop.
set -euo pipefail

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-xvfb-XXXXXX")
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  # WebKit's helper processes may still be finishing their caches for a moment.
  rm -rf "$tmp" 2>/dev/null || { sleep 1; rm -rf "$tmp" 2>/dev/null || true; }
}
trap cleanup EXIT

export HOME=$tmp/home
export XDG_RUNTIME_DIR=$tmp/run XDG_DATA_HOME=$tmp/home/.local/share XDG_CONFIG_HOME=$tmp/home/.config
export XDG_CACHE_HOME=$tmp/home/.cache XDG_STATE_HOME=$tmp/home/.local/state
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Loopback stand-ins are reached directly, never through a proxy.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
# No accessibility bus for the test session.
export NO_AT_BRIDGE=1 GTK_A11Y=none

# Xvfb picks a free display and writes its number to fd 3.
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 200); do
  [ -s "$tmp/display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then cat "$tmp/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; fi
  sleep 0.05
done
[ -s "$tmp/display" ] || { echo "Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"

rc=0
dbus-run-session -- "$@" || rc=$?
exit "$rc"
