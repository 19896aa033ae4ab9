#!/bin/sh
# Runs a test program against a real gnome-keyring on a private session bus, with HOME and the
# XDG folders in a temporary folder. Usage: credentials_keyring.sh PROGRAM [ARGS...]
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
  XDG_RUNTIME_DIR="$dir/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
# The login keyring is created, unlocked, with a throw-away password, so nothing prompts.
dbus-run-session -- sh -c 'printf "tarnwick-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
  exec "$@"' keyring "$@"
