// Draws the page's built-in game badges and writes them into index.html as data URLs.
// The artwork is our own: a coloured badge with letters or a simple mark, never a brand's logo.
// Run from the repository root: node client-ui/logos/make-logos.mjs
import { chromium } from 'playwright-core';
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const pagePath = path.join(here, '..', 'index.html');

const letters = (bg, fg, text, size = 26, extra = '') => `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="64" height="64">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="${bg[0]}"/><stop offset="1" stop-color="${bg[1]}"/></linearGradient></defs>
<rect x="2" y="2" width="60" height="60" rx="15" fill="url(#g)"/>
<path d="M2 44 L44 2 H52 L2 52 Z" fill="#ffffff" opacity="0.09"/>
${extra}
<text x="32" y="${32 + size * 0.36}" text-anchor="middle" font-family="DejaVu Sans, Noto Sans, sans-serif" font-weight="700" font-size="${size}" fill="${fg}" letter-spacing="-0.5">${text}</text>
</svg>`;

// Chrome stays a vector image (48 x 48): a blue badge with an open ring and a bar.
const chromeSvg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48" width="48" height="48">
<rect x="1.5" y="1.5" width="45" height="45" rx="11" fill="#2F6FDB"/>
<path d="M33.5 15.5 A13 13 0 1 0 33.5 32.5" fill="none" stroke="#FFFFFF" stroke-width="5" stroke-linecap="round"/>
<path d="M22 24 H35" stroke="#BFD4FF" stroke-width="4" stroke-linecap="round"/>
</svg>`;

const bitmaps = {
  brave: letters(['#F07A3A', '#C94E1E'], '#FFFFFF', 'Br'),
  ffxiv: letters(['#27346E', '#141B3D'], '#E8C36A', 'XIV', 22),
  aion2: letters(['#7357C9', '#46308F'], '#FFFFFF', 'A2'),
  valorant: letters(['#E4485B', '#A82335'], '#FFFFFF', 'Va'),
  counterstrike: letters(['#4F5E6E', '#2C3540'], '#F2B544', 'CS'),
  dota2: letters(['#A52A2A', '#611414'], '#FFFFFF', 'D2'),
};

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const images = { chrome: 'data:image/svg+xml;base64,' + Buffer.from(chromeSvg).toString('base64') };
try {
  const page = await browser.newPage({ viewport: { width: 64, height: 64 }, deviceScaleFactor: 1 });
  for (const [key, svg] of Object.entries(bitmaps)) {
    await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
    const png = await page.locator('svg').screenshot({ omitBackground: true });
    images[key] = 'data:image/png;base64,' + png.toString('base64');
  }
} finally {
  await browser.close();
}

const block = '  // logos:begin\n  const LOGO_IMAGES = {\n' +
  Object.entries(images).map(([k, v]) => `    ${k}: '${v}',\n`).join('') + '  };\n  // logos:end';
const page = readFileSync(pagePath, 'utf8');
const next = page.replace(/ {2}\/\/ logos:begin[\s\S]*?\/\/ logos:end/, block);
if (next === page && !page.includes(block)) throw new Error('no logos block in ' + pagePath);
writeFileSync(pagePath, next);
console.log('wrote', Object.keys(images).length, 'badges into', pagePath);
