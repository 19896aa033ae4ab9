#!/usr/bin/env bash
# Takes the page's Burmese web font from the pinned npm package @fontsource-variable/noto-sans-myanmar
# (package.json, package-lock.json): its Myanmar subset with the weight axis (100 to 900) becomes
# client-ui/fonts/NotoSansMyanmar.woff2, and the package's licence text client-ui/fonts/OFL.txt.
# The two files are committed; this checks them against the package, or with "--write" copies them.
# The file's size and digest are checked here, so a changed package cannot slip a different font in.
set -euo pipefail
cd "$(dirname "$0")/.."

package=node_modules/@fontsource-variable/noto-sans-myanmar
font_file=files/noto-sans-myanmar-myanmar-wght-normal.woff2
font_bytes=153980
font_sha256=c1453c361ea1802114444e939196d1113c7a56b3647f2961114d913d51276fd1
out=client-ui/fonts

[ -f "$package/package.json" ] || npm ci --no-audit --no-fund
version=$(node -p "require('./$package/package.json').version")
[ "$version" = 5.3.0 ] || { echo "make-font.sh: $package is $version, not the pinned 5.3.0 (run npm ci)" >&2; exit 1; }

src=$package/$font_file
size=$(stat -c %s "$src")
digest=$(sha256sum "$src" | cut -d' ' -f1)
if [ "$size" != "$font_bytes" ] || [ "$digest" != "$font_sha256" ]; then
  echo "make-font.sh: $src is $size bytes with SHA-256 $digest; expected $font_bytes bytes, $font_sha256" >&2
  exit 1
fi
head -c 4 "$src" | grep -q '^wOF2$' || { echo "make-font.sh: $src is not WOFF2" >&2; exit 1; }

if [ "${1:-}" = --write ]; then
  mkdir -p "$out"
  cp "$src" "$out/NotoSansMyanmar.woff2"
  cp "$package/LICENSE" "$out/OFL.txt"
  ls -l "$out"
  exit 0
fi
status=0
cmp -s "$src" "$out/NotoSansMyanmar.woff2" || { echo "make-font.sh: $out/NotoSansMyanmar.woff2 differs from the package's font" >&2; status=1; }
cmp -s "$package/LICENSE" "$out/OFL.txt" || { echo "make-font.sh: $out/OFL.txt differs from the package's licence" >&2; status=1; }
[ "$status" -eq 0 ] && echo "make-font.sh: $out matches $package@$version"
exit "$status"
