#!/usr/bin/env bash
# Installs what is missing. Safe to run again: apt skips what is present, npm ci runs only when
# the lock file changed.
#   scripts/install-deps.sh        everything: the build, the tests, the benchmarks, fuzzing, the page tools
#   scripts/install-deps.sh run    only what the local run needs (scripts/run-local.sh): the program's
#                                  and the stand-ins' build, Xvfb, a session bus and a keyring
set -euo pipefail
cd "$(dirname "$0")/.."
set_name=${1:-all}

run_packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libpng-dev libhowardhinnant-date-dev libfmt-dev
  libsecret-1-dev gnome-keyring dbus
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libicu-dev xvfb
  fonts-noto-core ca-certificates
)
# The tests (GoogleTest, the page in Chromium), the benchmarks and the footprint measurement
# (python3), fuzzing (clang) and the page's screenshots in WebKitGTK (python3-gi with WebKit2).
more_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev python3
  dbus-x11 libsecret-tools xauth
  clang libclang-rt-14-dev
  chromium python3-gi python3-gi-cairo gir1.2-webkit2-4.1
)

case "$set_name" in
  run) packages=("${run_packages[@]}") ;;
  all) packages=("${run_packages[@]}" "${more_packages[@]}") ;;
  *) echo "install-deps.sh: unknown set \"$set_name\" (all or run)" >&2; exit 2 ;;
esac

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

# The page's browser tests use npm modules; the lock file pins them. The local run needs none.
if [ "$set_name" = all ] && [ -f package-lock.json ]; then
  stamp=node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund
    cp package-lock.json "$stamp"
  fi
fi
