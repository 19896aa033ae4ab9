# shellcheck shell=bash
# Sourced, not run: starts the stand-ins the way the local run uses them, and sets up the
# environment the program runs in there. Used by scripts/run-local.sh; a script that wants the
# program running as the local run has it (a measurement, say) calls the same functions:
#
#   source scripts/local-stand-ins.sh
#   tw_local_claim "$PWD/build/run-local" || exit 1             # before anything else is done
#   tw_local_init "$PWD/build/release" "$PWD/build/run-local"   # the build and the run folder
#   trap tw_local_stop EXIT
#   tw_local_start_stand_ins     # relay, profile, service and game; exports TARNWICK_SETTINGS
#   tw_local_program_env         # own folders, a display and a session bus when there are none
#   tw_local_launch_command      # fills the array TW_LAUNCH with the program's command line
#   "${TW_LAUNCH[@]}" &          # (tw_local_stop ends the program's process group when
#                                #  it was started with setsid, as run-local.sh does)
#
# The stand-ins: the relay (tools/relay) on UDP port 30000 of the first free loopback address
# (127.0.0.1, else 127.0.0.2, ...), the service (tools/service: API bases, update host with a
# signed manifest carrying the profile written here, the account page), and the sing-box
# stand-in beside the program, which the program starts itself and which lists the game's
# connection (from TARNWICK_SINGBOX_SCRIPT). The service stand-in also plays the relay's ping
# endpoint, on TCP port 30000 of the relay's address. The game stand-in (tools/game) runs under
# the profile's game name, and its server answers pings late where it may make a tunnel
# device, so the direct figure is the slower one. The profile names the relay's address and a
# controller port no other local run holds, so two local runs side by side do not clash. Each
# stand-in is used when the build has it; without it the run goes on and says what is missing.
#
# Settings: TARNWICK_EMAIL and TARNWICK_PASSWORD (the account the service stand-in accepts),
# TARNWICK_CLASH_PORT (the first controller port tried, 19090).

TW_PIDS=()
TW_LAUNCH=()

# The game of the profile, the process name its route rule names, and the figures the run
# shows for it: the game server's direct round trip and the relay's time to it.
TW_GAME_PROCESS=VALORANT-Win64-Shipping.exe
TW_GAME_DIRECT_MS=48
TW_GAME_RELAY_MS=21

# What the functions here report, under the phase line of the script that called them.
tw_say() { echo "  $*"; }

# tw_local_claim RUN_DIR: makes the run folder this run's, or refuses at once, changing
# nothing, when another run holds it. The claim is a lock held until this shell ends (and by
# what it starts); the file names the holder's process.
tw_local_claim() {
  local dir=$1 holder
  mkdir -p "$dir"
  # Opened for appending: a held file is neither emptied nor changed.
  exec {TW_RUN_LOCK}>>"$dir/run.lock"
  if ! flock -n "$TW_RUN_LOCK"; then
    holder=$(head -n1 "$dir/run.lock" 2>/dev/null || true)
    exec {TW_RUN_LOCK}>&-
    # A run killed outright leaves what it started holding the claim.
    [ -n "$holder" ] && ! kill -0 "$holder" 2>/dev/null && holder="$holder, which has ended; what it started still runs"
    echo "run-local: another local run (process ${holder:-unknown}) uses $dir; stop it first (its tray's Quit, or Ctrl-C)," \
      "or start another one beside it with TARNWICK_RUN_DIR=<another folder>" >&2
    return 1
  fi
  printf '%s\n' "$BASHPID" >"$dir/run.lock"
}

# tw_local_init BUILD_DIR RUN_DIR
tw_local_init() {
  TW_BUILD=$1
  TW_APP=$1/app
  TW_RUN=$2
  TW_EMAIL=${TARNWICK_EMAIL:-player@example.com}
  TW_PASSWORD=${TARNWICK_PASSWORD:-tarnwick}
  mkdir -p "$TW_RUN"
  chmod 700 "$TW_RUN"
}

# Ends everything the functions here started, the newest first, and waits for it.
tw_local_stop() {
  local i pid
  for ((i = ${#TW_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${TW_PIDS[i]}
    # A process group of its own (the program under setsid) ends as a whole; any other process
    # alone, where no group bears its number.
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${TW_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  TW_PIDS=()
  if [ -n "${TW_RELAY_IN:-}" ]; then exec {TW_RELAY_IN}>&-; TW_RELAY_IN=; fi
  if [ -n "${TW_PORT_LOCK:-}" ]; then exec {TW_PORT_LOCK}>&-; TW_PORT_LOCK=; fi
}

# tw_wait_for_line FILE TEXT [PID]: waits until the file holds a line with the text; gives up
# after 30 s, or at once when the process PID has ended.
tw_wait_for_line() {
  local file=$1 text=$2 pid=${3:-} i
  for ((i = 0; i < 300; i++)); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "run-local: no \"$text\" in $file" >&2
  [ -s "$file" ] && tail -n 5 "$file" >&2
  return 1
}

# The first controller port from TARNWICK_CLASH_PORT (19090) on that nothing listens and that
# no other local run has claimed; the claim is a lock held until tw_local_stop.
tw_claim_clash_port() {
  local locks port
  locks=${TMPDIR:-/tmp}/tarnwick-local-$(id -u)
  mkdir -p "$locks"
  chmod 700 "$locks"
  for ((port = ${TARNWICK_CLASH_PORT:-19090}; port < ${TARNWICK_CLASH_PORT:-19090} + 100; port++)); do
    exec {TW_PORT_LOCK}>"$locks/clash-$port.lock"
    if flock -n "$TW_PORT_LOCK" && ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      TW_CLASH_PORT=$port
      return 0
    fi
    exec {TW_PORT_LOCK}>&-
  done
  echo "run-local: no free controller port from ${TARNWICK_CLASH_PORT:-19090} on" >&2
  return 1
}

# The relay login the service stand-in hands out at sign-in and the relay accepts. Kept from
# run to run: the keyring keeps the sign-in, and the relay must still accept its login.
tw_relay_logins() {
  TW_LOGINS=$TW_RUN/logins
  if [ ! -s "$TW_LOGINS" ]; then
    (umask 077 && printf 'user1:%s\n' "$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" >"$TW_LOGINS")
  fi
}

# Starts the relay stand-in; sets TW_RELAY_ADDRESS and TW_RELAY_PEM (empty without the stand-in).
tw_start_relay() {
  local bin=$TW_BUILD/tools/relay/tarnwick-relay pid
  TW_RELAY_ADDRESS=127.0.0.1
  TW_RELAY_PEM=
  if [ ! -x "$bin" ]; then
    tw_say "this build has no relay stand-in (tools/relay); the profile's relay has no multipath key"
    return 0
  fi
  rm -f "$TW_RUN/relay.pem" "$TW_RUN/relay.log" "$TW_RUN/relay.in"
  # It reads commands from its standard input and ends at its end: this shell holds the pipe
  # open (no helper process that would outlive the relay).
  mkfifo -m 600 "$TW_RUN/relay.in"
  "$bin" --free-loopback --port 30000 --key-out "$TW_RUN/relay.pem" --token-file "$TW_LOGINS" \
    <"$TW_RUN/relay.in" >"$TW_RUN/relay.log" 2>&1 &
  pid=$!
  TW_PIDS+=("$pid")
  exec {TW_RELAY_IN}>"$TW_RUN/relay.in"
  tw_wait_for_line "$TW_RUN/relay.log" "^listening " "$pid" || return 1
  TW_RELAY_ADDRESS=$(sed -n 's/^listening \(.*\):[0-9]*$/\1/p' "$TW_RUN/relay.log" | head -n1)
  TW_RELAY_PEM=$(cat "$TW_RUN/relay.pem")
}

# The profile the manifest carries: one region over UDP and TCP at the relay, one game, and the
# relay's ping address. No tunnel carries the ping request here, so the address names the
# endpoint's port itself (sing-box's "override_port" would put it in on the way).
tw_write_profile() {
  local tls=
  json_lines() { awk '{ gsub(/\\/, "\\\\"); gsub(/"/, "\\\""); printf "%s\\n", $0 }'; }
  if [ -n "$TW_RELAY_PEM" ]; then
    tls=", \"tls\": {\"enabled\": true, \"server_name\": \"relay.local\", \"certificate\": \"$(printf '%s\n' "$TW_RELAY_PEM" | json_lines)\"}"
  fi
  cat >"$TW_RUN/profile.json" <<EOF
{
  "log": {"level": "info"},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:$TW_CLASH_PORT"}},
  "outbounds": [
    {"type": "direct", "tag": "direct"},
    {"type": "hysteria2", "tag": "relay-local-udp", "server": "$TW_RELAY_ADDRESS", "server_port": 30000,
     "password": "{{login}}"$tls},
    {"type": "vless", "tag": "relay-local-tcp", "server": "$TW_RELAY_ADDRESS", "server_port": 30000,
     "uuid": "{{tcp-login}}"},
    {"type": "selector", "tag": "relay-local", "outbounds": ["relay-local-udp", "relay-local-tcp"]},
    {"type": "selector", "tag": "Valorant", "outbounds": ["relay-local", "direct"], "default": "relay-local"}
  ],
  "route": {
    "rules": [{"process_name": ["$TW_GAME_PROCESS"], "outbound": "Valorant"},
              {"ip_cidr": ["$TW_RELAY_ADDRESS:30000/32"], "override_port": 30000, "outbound": "relay-local"}],
    "final": "direct"
  }
}
EOF
}

# Starts the service stand-in, which writes the settings file; exports TARNWICK_SETTINGS.
tw_start_service() {
  local bin=$TW_BUILD/tools/service/tarnwick-service pid
  if [ ! -x "$bin" ]; then
    # Without it every service address is a closed loopback port: nothing reaches the real service.
    TARNWICK_SETTINGS=$TW_RUN/settings.json
    printf '%s\n' '{"apiBases":["http://127.0.0.1:9","http://127.0.0.1:9"],"updateBase":"http://127.0.0.1:9/update/"}' \
      >"$TARNWICK_SETTINGS"
    export TARNWICK_SETTINGS
    tw_say "this build has no service stand-in (tools/service); sign-in and updates fail"
    return 0
  fi
  rm -rf "$TW_RUN/service"
  mkdir -p "$TW_RUN/service"
  # The account goes in a file of the owner's, never on a command line others can read.
  (umask 077 && printf '%s:%s\n' "$TW_EMAIL" "$TW_PASSWORD" >"$TW_RUN/accounts")
  "$bin" --dir "$TW_RUN/service" --profile "$TW_RUN/profile.json" --account-file "$TW_RUN/accounts" \
    --login-file "$TW_LOGINS" --ping-listen "$TW_RELAY_ADDRESS:30000" --ping-ms "$TW_GAME_RELAY_MS" \
    >"$TW_RUN/service.log" 2>&1 &
  pid=$!
  TW_PIDS+=("$pid")
  tw_wait_for_line "$TW_RUN/service.log" "TARNWICK_SETTINGS=" "$pid" || return 1
  TARNWICK_SETTINGS=$(sed -n 's/^TARNWICK_SETTINGS=//p' "$TW_RUN/service.log" | head -n1)
  export TARNWICK_SETTINGS
}

# Starts the game stand-in under the game's process name, its server beside it, and has the
# sing-box stand-in list the game's connection to that server.
tw_start_game() {
  local bin=$TW_BUILD/tools/game/tarnwick-game n pid
  rm -f "$TW_RUN/singbox-script.json"
  if [ ! -x "$bin" ]; then
    tw_say "this build has no game stand-in (tools/game); no game is running"
    return 0
  fi
  # A server address of this run's own (the program leaves loopback and private ones out).
  n=${TW_RELAY_ADDRESS##*.}
  TW_GAME_SERVER=203.0.113.$n
  mkdir -p "$TW_RUN/game"
  cp "$bin" "$TW_RUN/game/$TW_GAME_PROCESS"
  "$TW_RUN/game/$TW_GAME_PROCESS" --server "$TW_GAME_SERVER" --local "203.0.113.$((n + 128))" \
    --ms "$TW_GAME_DIRECT_MS" >"$TW_RUN/game.log" 2>&1 &
  pid=$!
  TW_PIDS+=("$pid")
  tw_wait_for_line "$TW_RUN/game.log" "^running" "$pid" || return 1
  tw_say "game stand-in $TW_GAME_PROCESS running; $(head -n1 "$TW_RUN/game.log")"
  cat >"$TW_RUN/singbox-script.json" <<EOF
{"connections": [{"id": "game-1", "upload": 48213, "download": 391777, "start": "2025-01-01T00:00:00Z",
  "metadata": {"network": "udp", "type": "tun", "sourceIP": "172.19.0.1", "sourcePort": "50712",
               "destinationIP": "$TW_GAME_SERVER", "destinationPort": "7000", "host": "",
               "process": "$TW_GAME_PROCESS", "processPath": "$TW_RUN/game/$TW_GAME_PROCESS"}}]}
EOF
  export TARNWICK_SINGBOX_SCRIPT=$TW_RUN/singbox-script.json
}

# Whether the program may send ICMP echoes: root, CAP_NET_RAW, or a group within ping_group_range.
tw_may_ping() {
  local caps low high g
  [ "$(id -u)" -eq 0 ] && return 0
  caps=$(sed -n 's/^CapEff:[[:space:]]*//p' /proc/self/status)
  (( (16#${caps:-0} >> 13) & 1 )) && return 0
  read -r low high </proc/sys/net/ipv4/ping_group_range 2>/dev/null || return 1
  for g in $(id -G); do
    ((g >= low && g <= high)) && return 0
  done
  return 1
}

tw_local_start_stand_ins() {
  tw_claim_clash_port || return 1
  tw_relay_logins
  tw_start_relay || return 1
  tw_write_profile
  tw_start_service || return 1
  tw_start_game || return 1
  if [ -n "$TW_RELAY_PEM" ]; then
    tw_say "relay stand-in on $TW_RELAY_ADDRESS:30000 (log: $TW_RUN/relay.log)"
  fi
  if [ -x "$TW_APP/sing-box" ]; then
    tw_say "sing-box stand-in beside the program, controller on 127.0.0.1:$TW_CLASH_PORT"
  else
    tw_say "this build has no sing-box stand-in (tools/singbox); turning boost on ends in an error"
  fi
  if [ -x "$TW_BUILD/tools/service/tarnwick-service" ]; then
    local how="the password $TW_PASSWORD"
    # A password of the user's own choosing stays off the terminal.
    [ -n "${TARNWICK_PASSWORD:-}" ] && how="the password in TARNWICK_PASSWORD"
    tw_say "service stand-in (log: $TW_RUN/service.log); sign in as $TW_EMAIL with $how"
    grep -q "^ping endpoint" "$TW_RUN/service.log" &&
      tw_say "the relay's ping endpoint on $TW_RELAY_ADDRESS:30000 reports $TW_GAME_RELAY_MS ms to the game's server"
  fi
  if ! tw_may_ping; then
    tw_say "this user may not send pings (that needs root, CAP_NET_RAW or a ping_group_range holding one of" \
      "its groups): the window shows no relay or game latencies"
  fi
}

# The program's own folders, apart from the user's; a display and a session bus when there are none.
tw_local_program_env() {
  export XDG_DATA_HOME=$TW_RUN/xdg-data
  mkdir -p "$XDG_DATA_HOME"
  # A runtime folder of this run's own: the single-instance socket and the tray's icons lie
  # there, so a second local run starts beside the first instead of handing over to it.
  if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ] && [ -n "${XDG_RUNTIME_DIR:-}" ]; then
    export WAYLAND_DISPLAY=$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY
  fi
  export XDG_RUNTIME_DIR=$TW_RUN/runtime
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  tw_say "base folder $XDG_DATA_HOME/com.tarnwick.app"
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    local pid
    rm -f "$TW_RUN/display"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$TW_RUN/display" >"$TW_RUN/xvfb.log" 2>&1 &
    pid=$!
    TW_PIDS+=("$pid")
    tw_wait_for_line "$TW_RUN/display" "[0-9]" "$pid" || return 1
    DISPLAY=":$(head -n1 "$TW_RUN/display")"
    export DISPLAY
    tw_say "no display; running under Xvfb on $DISPLAY (nothing is visible)"
  fi
}

# tw_local_launch_command [PROGRAM ARGUMENTS...]: the program's command line in TW_LAUNCH.
tw_local_launch_command() {
  TW_LAUNCH=("$TW_APP/tarnwick" "$@")
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    # A session bus of its own, with a keyring that is unlocked (a throw-away password), so
    # storing the sign-in prompts for nothing.
    TW_LAUNCH=(dbus-run-session -- sh -c 'printf "tarnwick-local" | gnome-keyring-daemon --unlock --components=secrets \
      >/dev/null && exec "$@"' keyring "${TW_LAUNCH[@]}")
  fi
}
