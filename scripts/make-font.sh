#!/usr/bin/env bash
# Makes the page's Burmese web font from Debian's Noto Sans Myanmar (fonts-noto-core):
# client-ui/fonts/NotoSansMyanmar.woff2 and its licence text client-ui/fonts/OFL.txt.
# The two files are committed; run this again only to refresh them from a newer Debian font.
set -euo pipefail
cd "$(dirname "$0")/.."

src=/usr/share/fonts/truetype/noto/NotoSansMyanmar-Regular.ttf
copyright_file=/usr/share/doc/fonts-noto-core/copyright
out=client-ui/fonts
for f in "$src" "$copyright_file"; do
  [ -f "$f" ] || { echo "missing $f (apt-get install fonts-noto-core)" >&2; exit 1; }
done
command -v woff2_compress >/dev/null || { echo "missing woff2_compress (apt-get install woff2)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src" "$work/NotoSansMyanmar.ttf"
woff2_compress "$work/NotoSansMyanmar.ttf" >/dev/null
mkdir -p "$out"
cp "$work/NotoSansMyanmar.woff2" "$out/NotoSansMyanmar.woff2"

# The font's own copyright notice (name record 0), then the licence as Debian ships it, with its
# phrase-per-line layout turned back into paragraphs.
node - "$src" "$copyright_file" > "$out/OFL.txt" <<'JS'
const fs = require('fs');
const [font, copyright] = process.argv.slice(2);

function nameRecord(buf, wanted) {
  const numTables = buf.readUInt16BE(4);
  for (let i = 0; i < numTables; i++) {
    const rec = 12 + i * 16;
    if (buf.toString('latin1', rec, rec + 4) !== 'name') continue;
    const base = buf.readUInt32BE(rec + 8);
    const count = buf.readUInt16BE(base + 2);
    const strings = base + buf.readUInt16BE(base + 4);
    for (let j = 0; j < count; j++) {
      const r = base + 6 + j * 12;
      const [platform, , , id, len, off] = [0, 2, 4, 6, 8, 10].map((k) => buf.readUInt16BE(r + k));
      if (id !== wanted || platform !== 3) continue;
      const raw = buf.subarray(strings + off, strings + off + len);
      let s = '';
      for (let k = 0; k + 1 < raw.length; k += 2) s += String.fromCharCode(raw.readUInt16BE(k));
      return s;
    }
  }
  throw new Error('no name record ' + wanted);
}

function wrap(text, width) {
  const lines = [];
  let line = '';
  for (const word of text.split(/\s+/).filter(Boolean)) {
    if (line && line.length + 1 + word.length > width) { lines.push(line); line = word; }
    else line = line ? line + ' ' + word : word;
  }
  if (line) lines.push(line);
  return lines.join('\n');
}

const text = fs.readFileSync(copyright, 'utf8');
const start = text.indexOf('\nLicense: OFL-1.1\n PREAMBLE');
if (start < 0) throw new Error('no OFL-1.1 licence text in ' + copyright);
const body = [];
for (const line of text.slice(start + 1).split('\n').slice(1)) {
  if (!line.startsWith(' ')) break;
  body.push(line.slice(1));
}
const paragraphs = body.join('\n').split(/\n\.\n/).map((p) => p.trim());
const headings = new Set(['PREAMBLE', 'DEFINITIONS', 'PERMISSION & CONDITIONS', 'TERMINATION', 'DISCLAIMER']);
const rule = '-----------------------------------------------------------';
const out = [
  nameRecord(fs.readFileSync(font), 0),
  '',
  'This Font Software is licensed under the SIL Open Font License, Version 1.1.',
  'This license is copied below, and is also available with a FAQ at:',
  'https://openfontlicense.org',
  '',
  '',
  rule,
  'SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007',
  rule,
  '',
];
for (const p of paragraphs) {
  out.push(headings.has(p) ? p : wrap(p, 78), '');
}
process.stdout.write(out.join('\n'));
JS
ls -l "$out"
