// Takes the page's screenshots for a person to look at (scripts/page-screenshots.sh runs this):
//   window-<games>-<case>-<lang>-<scheme>.png: the window view at 440 x 660 with 3, 8 and 30 games,
//     in English and Burmese, light and dark, for the cases below; at 30 games "live" and "ready"
//     also with the list scrolled to its end (-end.png);
//   signin-<lang>-<scheme>.png (after a failed attempt), signin-busy-<lang>-<scheme>.png (signing
//     in), and dashboard-<scheme>.png (the browser dashboard, 1280 wide);
//   webkit-window-30-<case>-<lang>-<scheme>.png and webkit-signin[-busy]-<lang>-<scheme>.png: the same
//     views drawn by WebKitGTK, the engine of the program's window (under Xvfb), to lay beside the
//     Chromium ones.
// Prints, per shot, what a person would check first: whether the page scrolls, whether the status
// card, the footer and the version line lie inside the window, whether the list scrolls, whether
// the region menus line up, and which texts are cut.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, startServer, openPage, stateMessage, SECRET, BRIDGE } from './harness.mjs';
import { gameList, proxiesFor, connectionsFor, gamePingsFor, PINGS } from './fixtures.mjs';
import { launchWebKit } from './webkit.mjs';

const outDir = path.resolve(process.argv[2] || 'out/page-screenshots');
mkdirSync(outDir, { recursive: true });
// An optional second argument keeps only the shots whose file name contains it.
const only = process.argv[3] || '';
const wanted = (file) => file.includes(only);

const ERROR_DETAIL = 'sing-box stopped: FATAL[0000] start service: initialize inbound/tun[tun-in]: ' +
  'configure tun interface: operation not permitted\nsee sing-box.log for the whole output';
const UPDATE = { type: 'update', current: '1.1.8', next: null, notes: null, message: null, percent: 0, profilePending: false };
const CHECK_FAILED = 'https://api.tarnwick.example/update/manifest.json: Could not resolve host: api.tarnwick.example / ' +
  'https://api2.tarnwick.example/update/manifest.json: Could not resolve host: api2.tarnwick.example / ' +
  'https://update.tarnwick.example/update/manifest.json: Could not resolve host: update.tarnwick.example';
const CASES = {
  live: { live: true, update: { phase: 'idle' } },
  routes: { live: true, update: { phase: 'idle', profilePending: true } },
  ready: { state: 'starting', update: { phase: 'ready', next: '1.2.0', notes: 'Faster region menus.' } },
  error: { state: 'error', update: { phase: 'idle' } },
  'error-download': { state: 'error', update: { phase: 'downloading', next: '1.2.0', percent: 37 } },
  'error-ready': { state: 'error', update: { phase: 'ready', next: '1.2.0', notes: 'Faster region menus.' } },
  'off-check-failed': { state: 'off', update: { phase: 'error', message: CHECK_FAILED } },
};

function metrics() {
  const doc = document.documentElement;
  const inside = (sel) => {
    const el = document.querySelector(sel);
    if (!el || !el.getClientRects().length) return null;
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight + 0.5;
  };
  const scroller = document.querySelector('.list-scroll');
  const box = (el) => el.getBoundingClientRect();
  const menus = [...document.querySelectorAll('select.region')];
  const rows = [...document.querySelectorAll('#c-games li.game')].map((li) => Math.round(box(li).height));
  // Texts cut by their box; names and a failure's text give way on purpose (with a tooltip).
  const cut = [];
  for (const el of document.querySelectorAll('#app *, #update *, #version *')) {
    if (el.matches('.list-scroll, .g-name, .v-msg, select') || !el.getClientRects().length) continue;
    if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'visible') {
      cut.push((el.tagName + '.' + el.className).replace(/\.$/, '') + ' "' + el.textContent.slice(0, 40) + '"');
    }
  }
  // A menu whose chosen text is wider than its room inside the padding.
  const canvas = document.createElement('canvas').getContext('2d');
  for (const sel of menus) {
    const st = getComputedStyle(sel);
    canvas.font = st.fontWeight + ' ' + st.fontSize + ' ' + st.fontFamily;
    const text = sel.options[sel.selectedIndex] ? sel.options[sel.selectedIndex].text : '';
    const room = sel.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
    if (canvas.measureText(text).width > room + 0.5) cut.push('SELECT "' + text + '"');
  }
  const field = document.querySelector('#login-email');
  return {
    height: doc.scrollHeight,
    status: inside('#c-status'), footer: inside('#c-foot'), version: inside('#version'),
    list: scroller ? { scrolls: scroller.scrollHeight > scroller.clientHeight + 1, box: scroller.clientHeight } : null,
    rows: rows.length ? [...new Set(rows)].sort((a, b) => a - b) : null,
    menus: menus.length ? { lefts: [...new Set(menus.map((s) => Math.round(box(s).left)))],
      sizes: [...new Set(menus.map((s) => Math.round(box(s).width) + 'x' + Math.round(box(s).height)))] } : null,
    field: field ? Math.round(box(field).height) : null,
    cut: [...new Set(cut)].slice(0, 6),
  };
}

// Both engines behind the same few calls: open a copy of the page, evaluate, shoot, close.
function chromiumEngine(b, server) {
  return {
    prefix: '',
    async open({ live, scheme, viewport }) {
      const p = live
        ? await openPage(b.browser, server.origin, { path: '/ui/', colorScheme: scheme, viewport, storage: { 'kestrel.secret': SECRET } })
        : await openPage(b.browser, server.origin, { path: '/', colorScheme: scheme, viewport });
      return { evaluate: (fn, arg) => p.page.evaluate(fn, arg), screenshot: (file) => p.page.screenshot({ path: file }),
        close: () => p.close() };
    },
  };
}

// WebKitGTK starts with the first shot that is wanted of it.
function webkitEngine(server) {
  let w = null;
  return {
    prefix: 'webkit-',
    async open({ live, scheme }) {
      w = w || await launchWebKit();
      return w.open(server.origin + (live ? '/ui/#secret=' + SECRET : '/'), { colorScheme: scheme, init: BRIDGE });
    },
    close: () => (w ? w.close() : null),
  };
}

async function waitFor(view, fn, arg, what) {
  const end = Date.now() + 20000;
  while (!(await view.evaluate(fn, arg))) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const deliver = (view, message) => view.evaluate((m) => window.__tarnwickDeliver(m), message);

async function settle(view) {
  // The Burmese font is fetched on first use; wait for it so the shot shows the real glyphs.
  await view.evaluate(async () => {
    await document.fonts.load('15px "Tarnwick Myanmar"', 'မြန်မာ');
    await document.fonts.ready;
    await new Promise((r) => setTimeout(r, 150));
  });
}

async function shoot(view, file) {
  await view.screenshot(file);
  console.log(path.basename(file), JSON.stringify(await view.evaluate(metrics)));
}

async function windowShot(engine, server, { count, name, c, lang, scheme }) {
  const file = path.join(outDir, `${engine.prefix}window-${count}-${name}-${lang}-${scheme}.png`);
  if (!wanted(path.basename(file))) return;
  const list = gameList(count);
  Object.assign(server.api, { proxies: proxiesFor(list), connections: connectionsFor(list) });
  const view = await engine.open({ live: c.live, scheme });
  await deliver(view, { type: 'apps', icons: {}, custom: [] });
  await deliver(view, { type: 'transport', tcp: ['relay-singapore'] });
  await deliver(view, { type: 'gameping', games: gamePingsFor(list) });
  for (const lost of ['relay-hongkong', null, 'relay-sydney']) {
    await deliver(view, { type: 'ping', ms: { ...PINGS, ...(lost ? { [lost]: null } : {}) } });
  }
  await deliver(view, stateMessage({ state: c.live ? 'on' : c.state, lang, user: 'ada.lovelace@example.com',
    detail: c.state === 'error' ? ERROR_DETAIL : '', games: list }));
  await deliver(view, { ...UPDATE, ...c.update });
  await waitFor(view, (last) => (document.querySelector('#c-games') || {}).textContent?.includes(last), list[list.length - 1].name, 'the games');
  await settle(view);
  await shoot(view, file);
  if (count === 30 && (name === 'live' || name === 'ready')) {
    // The same window with the list scrolled to its end.
    await view.evaluate(() => { const s = document.querySelector('.list-scroll'); s.scrollTop = s.scrollHeight; });
    await waitFor(view, () => document.querySelector('.list-box').classList.contains('more-above'), null, 'the scrolled list');
    await shoot(view, file.replace('.png', '-end.png'));
  }
  await view.close();
}

// The sign-in view of the local copy, after a failed attempt, and while signing in (busy).
async function signinShot(engine, { lang, scheme, busy = false }) {
  const file = path.join(outDir, `${engine.prefix}signin${busy ? '-busy' : ''}-${lang}-${scheme}.png`);
  if (!wanted(path.basename(file))) return;
  const view = await engine.open({ live: false, scheme });
  await deliver(view, stateMessage({ state: 'login', lang, user: '', canSignOut: false, detail: 'The e-mail address or password is wrong.' }));
  await view.evaluate((v) => { document.querySelector('#login-email').value = v; }, 'ada.lovelace@example.com');
  if (busy) {
    await deliver(view, stateMessage({ state: 'signing-in', lang, user: '', canSignOut: false }));
  }
  await deliver(view, { ...UPDATE, phase: 'idle' });
  await settle(view);
  await shoot(view, file);
  await view.close();
}

const b = await launchBrowser();
const server = await startServer();
Object.assign(server.api, { delays: { 'relay-tokyo': 48, 'relay-singapore': 71, 'relay-hongkong': { status: 503 }, 'relay-seoul': 39, direct: 12 } });
const chromium = chromiumEngine(b, server);
try {
  for (const scheme of ['light', 'dark']) {
    for (const lang of ['en', 'my']) {
      for (const count of [3, 8, 30]) {
        for (const [name, c] of Object.entries(CASES)) await windowShot(chromium, server, { count, name, c, lang, scheme });
      }
      await signinShot(chromium, { lang, scheme });
      await signinShot(chromium, { lang, scheme, busy: true });
    }

    // The browser dashboard, details open, one game armed.
    const dash = path.join(outDir, `dashboard-${scheme}.png`);
    if (!wanted(path.basename(dash))) continue;
    const list = gameList(8);
    Object.assign(server.api, { proxies: proxiesFor(list), connections: connectionsFor(list) });
    const d = await openPage(b.browser, server.origin, { host: null, path: '/ui/', colorScheme: scheme,
      viewport: { width: 1280, height: 900 }, storage: { 'kestrel.secret': SECRET, 'kestrel.showConns': '1' } });
    await d.page.waitForFunction(() => document.querySelector('#state').textContent === 'Boosting');
    await d.page.waitForFunction(() => document.querySelector('#games').textContent.includes('48 ms'));
    server.api.downloadTotal += 3 * 1048576;
    server.api.uploadTotal += 300 * 1024;
    await d.page.waitForFunction(() => document.querySelector('#hero .fig:nth-child(3) .fig-v').textContent !== '–');
    await d.page.click('article.dg:has(.g-name[title="Final Fantasy XIV Online"]) button.relay[data-target="relay-seoul"]');
    await settle({ evaluate: (fn, arg) => d.page.evaluate(fn, arg) });
    await d.page.screenshot({ path: dash, fullPage: true });
    console.log(path.basename(dash));
    await d.close();
  }

  // The program's own engine, for the window view at 30 games and the sign-in view.
  const webkit = webkitEngine(server);
  try {
    for (const scheme of ['light', 'dark']) {
      for (const lang of ['en', 'my']) {
        for (const [name, c] of Object.entries(CASES)) await windowShot(webkit, server, { count: 30, name, c, lang, scheme });
        await signinShot(webkit, { lang, scheme });
        await signinShot(webkit, { lang, scheme, busy: true });
      }
    }
  } finally {
    await webkit.close();
  }
} finally {
  await server.close();
  await b.close();
}
