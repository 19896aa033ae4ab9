#!/usr/bin/env bash
# Screenshots of the page in Debian's Chromium, for a person to look at (not committed), in
# out/page-screenshots (or the folder given):
#   window-<3|8|30>-<case>-<en|my>-<light|dark>.png   the window view at 440 x 660, with the
#     cases live (boosting), routes (routes banner), ready (starting, update ready), error
#     (error block) and error-download (error block and download banner); *-end.png: the
#     30-game list scrolled to its end;
#   signin-<en|my>-<light|dark>.png, dashboard-<light|dark>.png (the browser dashboard, 1280 wide).
# Each line printed says whether the page scrolls, whether the status card, the footer and the
# version line lie inside the window, whether the list scrolls and where the menus stand.
# Usage: scripts/page-screenshots.sh [folder] [part of a file name, to take only those shots]
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund
node tests/page/screenshots.mjs "${1:-out/page-screenshots}" "${2:-}"
