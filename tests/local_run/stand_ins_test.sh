#!/usr/bin/env bash
# Two local runs side by side, as scripts/local-stand-ins.sh starts their stand-ins: each relay
# gets a loopback address of its own at port 30000 and each run a controller port of its own,
# the profile names them, and stopping a run ends its stand-ins. Each run's game can be
# measured: the profile's ping rule leads to an endpoint that answers with the set figure, the
# game runs under its process name, the sing-box script lists its connection to a server of
# the run's own, and that server answers echoes no sooner than its set delay (where this user
# may make its tunnel device).
# Usage: stand_ins_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
tmp=$(mktemp -d)
export TMPDIR=$tmp
trap 'touch "$tmp/stop"; wait; rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# One run: starts the stand-ins, says what it got, and holds them until the stop file appears.
run() {
  local name=$1
  (
    # shellcheck source=scripts/local-stand-ins.sh
    source "$src/scripts/local-stand-ins.sh"
    tw_local_init "$build" "$tmp/$name"
    trap tw_local_stop EXIT
    tw_local_start_stand_ins >"$tmp/$name.log"
    printf '%s %s %s %s\n' "$TW_RELAY_ADDRESS" "$TW_CLASH_PORT" "$TARNWICK_SETTINGS" "${TW_PIDS[*]}" >"$tmp/$name.out"
    for _ in $(seq 1 1200); do [ -e "$tmp/stop" ] && break; sleep 0.1; done
  ) &
}

# Waits (at most 60 s) for a run to report.
wait_report() {
  for _ in $(seq 1 600); do [ -s "$tmp/$1.out" ] && return 0; sleep 0.1; done
  cat "$tmp/$1.log" >&2 || true
  fail "run $1 never reported"
}

run a
wait_report a
run b
wait_report b
read -r addr_a port_a _ pids_a <"$tmp/a.out" || true
read -r addr_b port_b _ pids_b <"$tmp/b.out" || true
echo "run a: relay $addr_a:30000, controller $port_a; run b: relay $addr_b:30000, controller $port_b"

[[ $addr_a == 127.* && $addr_b == 127.* ]] || fail "relays not on loopback: $addr_a $addr_b"
[ "$addr_a" != "$addr_b" ] || fail "both relays on $addr_a"
[ "$port_a" != "$port_b" ] || fail "both runs hold controller port $port_a"
for name in a b; do
  read -r addr port settings pids <"$tmp/$name.out"
  grep -q "\"server\": \"$addr\", \"server_port\": 30000" "$tmp/$name/profile.json" || fail "profile $name does not name $addr"
  grep -q "\"external_controller\": \"127.0.0.1:$port\"" "$tmp/$name/profile.json" || fail "profile $name does not name port $port"
  [ -s "$settings" ] || fail "run $name has no settings file"
  grep -q "relay stand-in on $addr:30000" "$tmp/$name.log" || fail "run $name does not say where its relay is"

  grep -q "{\"ip_cidr\": \[\"$addr:30000/32\"\], \"override_port\": 30000, \"outbound\": \"relay-local\"}" \
    "$tmp/$name/profile.json" || fail "profile $name has no ping rule for $addr"
  server=203.0.113.${addr##*.}
  grep -q "\"destinationIP\": \"$server\"" "$tmp/$name/singbox-script.json" || fail "run $name lists no connection to $server"
  game=
  for pid in $pids; do
    [ "$(basename "$(readlink "/proc/$pid/exe")")" = VALORANT-Win64-Shipping.exe ] && game=$pid
  done
  [ -n "$game" ] || fail "run $name has no process under the game's name"
  python3 - "$addr" "$server" "$tmp/$name/game.log" <<'PY' || fail "run $name: the game cannot be measured"
import json, os, socket, struct, sys, time, urllib.request
addr, server, game_log = sys.argv[1:]
with urllib.request.urlopen(f"http://{addr}:30000/ping?ip={server}", timeout=5) as r:
    assert json.load(r) == {"ms": 21}, "the ping endpoint's figure"
if "answers pings" not in open(game_log).read():
    print(f"no echo check: {open(game_log).readline().strip()}")
    sys.exit(0)
def checksum(b):
    s = sum(struct.unpack(f"!{len(b) // 2}H", b))
    s = (s >> 16) + (s & 0xFFFF)
    return ~(s + (s >> 16)) & 0xFFFF
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
s.settimeout(3)
ident = os.getpid() & 0xFFFF
body = struct.pack("!HH", ident, 1) + b"a" * 32
# Before the send: a test descheduled between the send and the clock would see a short delay.
sent = time.monotonic()
s.sendto(struct.pack("!BBH", 8, 0, checksum(struct.pack("!BBH", 8, 0, 0) + body)) + body, (server, 0))
while True:
    data, (source, _) = s.recvfrom(1500)
    icmp = data[(data[0] & 15) * 4:]
    if source == server and icmp[0] == 0 and icmp[4:8] == body[:4]:
        break
assert checksum(icmp) == 0, "the echo reply's checksum"
assert time.monotonic() - sent >= 0.048, "the server answered before its set delay"
PY
done

# Stopping the runs ends every stand-in they started.
touch "$tmp/stop"
wait
for pid in $pids_a $pids_b; do
  ! kill -0 "$pid" 2>/dev/null || fail "stand-in $pid still runs after its run stopped"
done
echo "ok"
