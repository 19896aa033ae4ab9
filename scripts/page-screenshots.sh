#!/usr/bin/env bash
# Screenshots of the page for a person to look at (not committed), in out/page-screenshots (or the
# folder given), taken in Debian's Chromium and in WebKitGTK, the engine of the program's window:
#   window-<3|8|30>-<case>-<en|my>-<light|dark>.png   the window view at 440 x 660 in Chromium, with
#     the cases live (boosting), routes (routes banner), ready (starting, update ready), error
#     (error block), error-download and error-ready (error block and a banner) and
#     off-check-failed (an update check that failed at every source); *-end.png: the 30-game list
#     scrolled to its end;
#   signin[-busy]-<en|my>-<light|dark>.png, dashboard-<light|dark>.png (the browser dashboard, 1280 wide);
#   webkit-window-30-<case>-<en|my>-<light|dark>.png, webkit-signin[-busy]-<en|my>-<light|dark>.png: the
#     same window and sign-in views drawn by WebKitGTK under Xvfb (tests/page/webkit-driver.py),
#     to lay beside the Chromium ones.
# Each line printed says whether the page scrolls, whether the status card, the footer and the
# version line lie inside the window, how high the list box and its rows are, where the menus
# stand and how big they are, and which texts are cut.
# Usage: scripts/page-screenshots.sh [folder] [part of a file name, to take only those shots]
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund
node tests/page/screenshots.mjs "${1:-out/page-screenshots}" "${2:-}"
