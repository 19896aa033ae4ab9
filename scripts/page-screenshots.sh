#!/usr/bin/env bash
# Screenshots of the page in Debian's Chromium, for a person to look at (not committed):
# out/page-screenshots/window-{en,my}-{light,dark}.png (440 x 660), signin-*.png and
# dashboard-{light,dark}.png (1280 wide). Usage: scripts/page-screenshots.sh [folder]
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund
node tests/page/screenshots.mjs "${1:-out/page-screenshots}"
