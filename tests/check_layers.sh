#!/usr/bin/env bash
# Includes point down the layers: reads every project include line and fails on one that points
# up or sideways. Usage: check_layers.sh [source folder]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' base platform mpath src \
    --include='*.h' --include='*.cpp' --include='*.c' |
awk '
BEGIN {
  # Folder (or file) of the including file, and what it may include; the longest matching row
  # holds. Why: a lower layer must build, test and make sense without anything above it.
  rule["base/"]         = "base/"
  rule["platform/"]     = "base/ platform/"
  rule["mpath/proto/"]  = "base/ mpath/proto/"
  rule["mpath/"]        = "base/ platform/ mpath/"
  # The engine modules: the values, small interfaces and callbacks they need come from their
  # callers, so none of them knows the launcher record of src/state/.
  engine = "base/ platform/ mpath/ src/constants.h src/settings.h src/apps/ src/channel/ src/credentials/ " \
           "src/gameping/ src/ping/ src/report/ src/runtime/ src/singbox/ src/update/"
  rule["src/"]          = engine
  rule["src/state/"]    = engine " src/state/"
  rule["src/lib/"]      = "base/ platform/ mpath/ src/ client-ui/"
  rule["src/tray/"]     = "base/ platform/ mpath/ src/"
  rule["src/lib.h"]     = "base/ platform/ mpath/ src/"
  rule["src/main.cpp"]  = "src/lib.h"
  project = "^(base|platform|mpath|src|tools|tests|bench|fuzz|client-ui)/"
}
{
  split($0, part, ":")
  file = part[1]
  inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
  if (inc !~ project) next
  key = ""
  for (k in rule) if (index(file, k) == 1 && length(k) > length(key)) key = k
  if (key == "") next
  n = split(rule[key], allowed, " ")
  ok = 0
  for (i = 1; i <= n; i++) if (index(inc, allowed[i]) == 1) { ok = 1; break }
  if (!ok) { printf "%s:%s: includes \"%s\"; %s may include only %s\n", file, part[2], inc, key, rule[key]; bad = 1 }
}
END {
  if (bad) exit 1
  print "includes point down the layers"
}'
