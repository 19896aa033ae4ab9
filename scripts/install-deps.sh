#!/usr/bin/env bash
# Installs everything the build, the tests and the local run need. Safe to run again:
# apt skips what is present, npm ci runs only when the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libpng-dev libhowardhinnant-date-dev libfmt-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11 libsecret-tools
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libicu-dev xvfb xauth
  clang libclang-rt-14-dev
  chromium fonts-noto-core woff2 ca-certificates
)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's browser tests use npm modules; the lock file pins them.
if [ -f package-lock.json ]; then
  stamp=node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund
    cp package-lock.json "$stamp"
  fi
fi
