#!/usr/bin/env bash
# Runs the program on this machine against the stand-ins, never against the real service:
#   - the service stand-in (tools/service): API bases, update host with a signed manifest that
#     carries a small profile, the account page; it writes the TARNWICK_SETTINGS file;
#   - the relay stand-in (tools/relay): the multipath relay on 127.0.0.1:30000;
#   - the sing-box stand-in (tools/singbox): "sing-box" beside the program, started by the
#     program itself when boost is turned on.
# Each stand-in is used when this build has it; without it the run goes on and says what is
# missing. Without a DISPLAY the program runs under Xvfb (nothing is visible then).
#
# Sign in with TARNWICK_EMAIL / TARNWICK_PASSWORD (defaults below). Everything the run makes
# lives in build/run-local (or TARNWICK_RUN_DIR); your own data folder is not touched.
# Usage: scripts/run-local.sh [program arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh release

build=$PWD/build/release
app=$build/app
run=${TARNWICK_RUN_DIR:-$PWD/build/run-local}
email=${TARNWICK_EMAIL:-player@example.com}
password=${TARNWICK_PASSWORD:-tarnwick}
clash_port=${TARNWICK_CLASH_PORT:-19090}
relay_port=30000

mkdir -p "$run"
chmod 700 "$run"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until a log file holds a line with the text; gives up after 30 s.
wait_for_line() {
  local file=$1 text=$2
  for _ in $(seq 1 300); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run-local: no \"$text\" in $file" >&2
  return 1
}

# ---- sing-box stand-in: the program starts it itself from beside the executable ----
if [ -x "$app/sing-box" ]; then
  echo "run-local: sing-box stand-in: $app/sing-box"
else
  echo "run-local: this build has no sing-box stand-in (tools/singbox); turning boost on ends in an error"
fi

# ---- the relay login the service stand-in hands out at sign-in, and the relay accepts ----
# Kept from run to run: the keyring keeps the sign-in, and the relay must still accept its login.
logins=$run/logins
if [ ! -s "$logins" ]; then
  (umask 077 && printf 'user1:%s\n' "$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" >"$logins")
fi

# ---- relay stand-in ----
relay_pem=
relay_bin=$build/tools/relay/tarnwick-relay
if [ -x "$relay_bin" ]; then
  rm -f "$run/relay.pem" "$run/relay.log"
  # It reads commands from its standard input and ends at its end: keep it open.
  tail -f /dev/null | "$relay_bin" --listen 127.0.0.1 --port "$relay_port" --key-out "$run/relay.pem" \
    --token-file "$logins" >"$run/relay.log" 2>&1 &
  pids+=($!)
  wait_for_line "$run/relay.log" "listening"
  relay_pem=$(cat "$run/relay.pem")
  echo "run-local: relay stand-in on 127.0.0.1:$relay_port (log: $run/relay.log)"
else
  echo "run-local: this build has no relay stand-in (tools/relay); the profile's relay has no multipath key"
fi

# ---- the profile the manifest carries: one region over UDP and TCP, one game ----
json_lines() { awk '{ gsub(/\\/, "\\\\"); gsub(/"/, "\\\""); printf "%s\\n", $0 }'; }
tls=
if [ -n "$relay_pem" ]; then
  tls=", \"tls\": {\"enabled\": true, \"server_name\": \"relay.local\", \"certificate\": \"$(printf '%s\n' "$relay_pem" | json_lines)\"}"
fi
cat >"$run/profile.json" <<EOF
{
  "log": {"level": "info"},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:$clash_port"}},
  "outbounds": [
    {"type": "direct", "tag": "direct"},
    {"type": "hysteria2", "tag": "relay-local-udp", "server": "127.0.0.1", "server_port": $relay_port,
     "password": "{{login}}"$tls},
    {"type": "vless", "tag": "relay-local-tcp", "server": "127.0.0.1", "server_port": $relay_port,
     "uuid": "{{tcp-login}}"},
    {"type": "selector", "tag": "relay-local", "outbounds": ["relay-local-udp", "relay-local-tcp"]},
    {"type": "selector", "tag": "Valorant", "outbounds": ["relay-local", "direct"], "default": "relay-local"}
  ],
  "route": {
    "rules": [{"process_name": ["VALORANT-Win64-Shipping.exe"], "outbound": "Valorant"}],
    "final": "direct"
  }
}
EOF

# ---- service stand-in: it writes the settings file ----
service_bin=$build/tools/service/tarnwick-service
if [ -x "$service_bin" ]; then
  rm -rf "$run/service"
  mkdir -p "$run/service"
  # The account goes in a file of the owner's, never on a command line others can read.
  (umask 077 && printf '%s:%s\n' "$email" "$password" >"$run/accounts")
  "$service_bin" --dir "$run/service" --profile "$run/profile.json" --account-file "$run/accounts" \
    --login-file "$logins" >"$run/service.log" 2>&1 &
  pids+=($!)
  wait_for_line "$run/service.log" "TARNWICK_SETTINGS="
  TARNWICK_SETTINGS=$(sed -n 's/^TARNWICK_SETTINGS=//p' "$run/service.log" | head -n1)
  # A password of the user's own choosing stays off the terminal.
  if [ -n "${TARNWICK_PASSWORD:-}" ]; then how="the password in TARNWICK_PASSWORD"; else how="the password $password"; fi
  echo "run-local: service stand-in (log: $run/service.log); sign in as $email with $how"
else
  # Without it every service address is a closed loopback port: nothing reaches the real service.
  TARNWICK_SETTINGS=$run/settings.json
  printf '%s\n' '{"apiBases":["http://127.0.0.1:9","http://127.0.0.1:9"],"updateBase":"http://127.0.0.1:9/update/"}' \
    >"$TARNWICK_SETTINGS"
  echo "run-local: this build has no service stand-in (tools/service); sign-in and updates fail"
fi
export TARNWICK_SETTINGS

# ---- the program's own folders, apart from yours ----
export XDG_DATA_HOME=$run/xdg-data
mkdir -p "$XDG_DATA_HOME"
echo "run-local: base folder $XDG_DATA_HOME/com.tarnwick.app"

# ---- a display and a session bus when there are none ----
if [ -z "${DISPLAY:-}" ]; then
  exec 3>"$run/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  wait_for_line "$run/display" "[0-9]"
  export DISPLAY=":$(head -n1 "$run/display")"
  echo "run-local: no DISPLAY; running under Xvfb on $DISPLAY (nothing is visible)"
fi
launch=("$app/tarnwick" "$@")
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  # A session bus of its own, with a keyring that is unlocked (a throw-away password, kept in
  # the run folder), so storing the sign-in prompts for nothing.
  launch=(dbus-run-session -- sh -c 'printf "tarnwick-local" | gnome-keyring-daemon --unlock --components=secrets \
    >/dev/null && exec "$@"' keyring "${launch[@]}")
fi

echo "run-local: starting ${app}/tarnwick"
"${launch[@]}"
