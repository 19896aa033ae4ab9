// Takes the page's screenshots for a person to look at (scripts/page-screenshots.sh runs this):
//   window-<games>-<case>-<lang>-<scheme>.png: the window view at 440 x 660 with 3, 8 and 30 games,
//     case "live" (boosting, no banner), "routes" (boosting, routes banner), "ready" (starting, an
//     update ready), "error" (stopped, error block) and "error-download" (error block and download
//     banner), in English and Burmese, light and dark; at 30 games "live" and "ready" also with
//     the list scrolled to its end (-end.png);
//   signin-<lang>-<scheme>.png, and dashboard-<scheme>.png (the browser dashboard, 1280 wide).
// Prints, per shot, what a person would check first: whether the page scrolls, whether the status
// card, the footer and the version line lie inside the window, whether the list scrolls, and
// whether the region menus line up.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, startServer, openPage, stateMessage, waitText, SECRET } from './harness.mjs';
import { gameList, proxiesFor, connectionsFor, gamePingsFor, PINGS } from './fixtures.mjs';

const outDir = path.resolve(process.argv[2] || 'out/page-screenshots');
mkdirSync(outDir, { recursive: true });
// An optional second argument keeps only the shots whose file name contains it.
const only = process.argv[3] || '';
const wanted = (file) => file.includes(only);

const ERROR_DETAIL = 'sing-box stopped: FATAL[0000] start service: initialize inbound/tun[tun-in]: ' +
  'configure tun interface: operation not permitted\nsee sing-box.log for the whole output';
const UPDATE = { type: 'update', current: '1.1.8', next: null, notes: null, message: null, percent: 0, profilePending: false };
const CASES = {
  live: { live: true, update: { phase: 'idle' } },
  routes: { live: true, update: { phase: 'idle', profilePending: true } },
  ready: { state: 'starting', update: { phase: 'ready', next: '1.2.0', notes: 'Faster region menus.' } },
  error: { state: 'error', update: { phase: 'idle' } },
  'error-download': { state: 'error', update: { phase: 'downloading', next: '1.2.0', percent: 37 } },
};

async function metrics(page) {
  return page.evaluate(() => {
    const doc = document.documentElement;
    const inside = (sel) => {
      const el = document.querySelector(sel);
      if (!el || !el.getClientRects().length) return null;
      const r = el.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= innerHeight + 0.5;
    };
    const scroller = document.querySelector('.list-scroll');
    const lefts = [...document.querySelectorAll('select.region')].map((s) => Math.round(s.getBoundingClientRect().left));
    const widths = [...document.querySelectorAll('select.region')].map((s) => Math.round(s.getBoundingClientRect().width));
    const names = [...document.querySelectorAll('.g-name')].map((n) => Math.round(n.getBoundingClientRect().width));
    const button = document.querySelector('#update .primary');
    const text = document.querySelector('#update .up-text');
    const clipped = [];
    for (const el of document.querySelectorAll('#app *, #update *, #version *')) {
      const style = getComputedStyle(el);
      if (style.textOverflow === 'ellipsis' || el.closest('.list-scroll') === el) continue; // cut on purpose / the scroller
      if (el.scrollWidth > el.clientWidth + 1 && style.overflowX !== 'visible' && el.tagName !== 'SELECT') clipped.push(el.tagName + '.' + el.className);
    }
    return {
      height: doc.scrollHeight,
      status: inside('#c-status'), footer: inside('#c-foot'), version: inside('#version'),
      list: scroller ? { scrolls: scroller.scrollHeight > scroller.clientHeight + 1, box: scroller.clientHeight,
        cues: scroller.parentElement.className } : null,
      menus: lefts.length ? { lefts: [...new Set(lefts)], widths: [...new Set(widths)] } : null,
      nameWidth: names.length ? Math.min(...names) : null,
      banner: button && text ? { buttonBelow: button.getBoundingClientRect().top >= text.getBoundingClientRect().bottom - 1,
        textWidth: Math.round(text.getBoundingClientRect().width) } : null,
      clipped: [...new Set(clipped)].slice(0, 5),
    };
  });
}

async function settle(page) {
  // The Burmese font is fetched on first use; wait for it so the shot shows the real glyphs.
  await page.evaluate(async () => {
    await document.fonts.load('15px "Tarnwick Myanmar"', 'မြန်မာ');
    await document.fonts.ready;
  });
  await page.waitForTimeout(100);
}

async function windowShot(b, server, { count, name, c, lang, scheme }) {
  const file = path.join(outDir, `window-${count}-${name}-${lang}-${scheme}.png`);
  if (!wanted(path.basename(file))) return;
  const list = gameList(count);
  Object.assign(server.api, { proxies: proxiesFor(list), connections: connectionsFor(list) });
  const p = c.live
    ? await openPage(b.browser, server.origin, { path: '/ui/', colorScheme: scheme, storage: { 'kestrel.secret': SECRET } })
    : await openPage(b.browser, server.origin, { path: '/', colorScheme: scheme });
  await p.deliver({ type: 'apps', icons: {}, custom: [] });
  await p.deliver({ type: 'transport', tcp: ['relay-singapore'] });
  await p.deliver({ type: 'gameping', games: gamePingsFor(list) });
  for (const lost of ['relay-hongkong', null, 'relay-sydney']) {
    await p.deliver({ type: 'ping', ms: { ...PINGS, ...(lost ? { [lost]: null } : {}) } });
  }
  await p.deliver(stateMessage({ state: c.live ? 'on' : c.state, lang, user: 'ada.lovelace@example.com',
    detail: c.state === 'error' ? ERROR_DETAIL : '', games: list }));
  await p.deliver({ ...UPDATE, ...c.update });
  await waitText(p.page, '#c-games', list[list.length - 1].name);
  await settle(p.page);
  await p.page.screenshot({ path: file });
  console.log(path.basename(file), JSON.stringify(await metrics(p.page)));
  if (count === 30 && (name === 'live' || name === 'ready')) {
    // The same window with the list scrolled to its end.
    await p.page.evaluate(() => { const s = document.querySelector('.list-scroll'); s.scrollTop = s.scrollHeight; });
    await p.page.waitForFunction(() => document.querySelector('.list-box').classList.contains('more-above'));
    const end = file.replace('.png', '-end.png');
    await p.page.screenshot({ path: end });
    console.log(path.basename(end), JSON.stringify(await metrics(p.page)));
  }
  await p.close();
}

const b = await launchBrowser();
const server = await startServer();
Object.assign(server.api, { delays: { 'relay-tokyo': 48, 'relay-singapore': 71, 'relay-hongkong': { status: 503 }, 'relay-seoul': 39, direct: 12 } });
try {
  for (const scheme of ['light', 'dark']) {
    for (const lang of ['en', 'my']) {
      for (const count of [3, 8, 30]) {
        for (const [name, c] of Object.entries(CASES)) await windowShot(b, server, { count, name, c, lang, scheme });
      }

      // The sign-in view of the local copy, after a failed attempt.
      const signin = path.join(outDir, `signin-${lang}-${scheme}.png`);
      if (!wanted(path.basename(signin))) continue;
      const s = await openPage(b.browser, server.origin, { path: '/', colorScheme: scheme });
      await s.deliver(stateMessage({ state: 'login', lang, user: '', canSignOut: false, detail: 'The e-mail address or password is wrong.' }));
      await s.page.fill('#login-email', 'ada.lovelace@example.com');
      await s.deliver({ ...UPDATE, phase: 'idle' });
      await settle(s.page);
      await s.page.screenshot({ path: signin });
      console.log(path.basename(signin), JSON.stringify(await metrics(s.page)));
      await s.close();
    }

    // The browser dashboard, details open, one game armed.
    const dash = path.join(outDir, `dashboard-${scheme}.png`);
    if (!wanted(path.basename(dash))) continue;
    const list = gameList(8);
    Object.assign(server.api, { proxies: proxiesFor(list), connections: connectionsFor(list) });
    const d = await openPage(b.browser, server.origin, { host: null, path: '/ui/', colorScheme: scheme,
      viewport: { width: 1280, height: 900 }, storage: { 'kestrel.secret': SECRET, 'kestrel.showConns': '1' } });
    await waitText(d.page, '#state', 'Boosting', { exact: true });
    await waitText(d.page, '#games', '48 ms');
    server.api.downloadTotal += 3 * 1048576;
    server.api.uploadTotal += 300 * 1024;
    await d.page.waitForFunction(() => document.querySelector('#hero .fig:nth-child(3) .fig-v').textContent !== '–');
    await d.page.click('article.dg:has(.g-name[title="Final Fantasy XIV Online"]) button.relay[data-target="relay-seoul"]');
    await settle(d.page);
    await d.page.screenshot({ path: dash, fullPage: true });
    console.log(path.basename(dash), JSON.stringify(await metrics(d.page)));
    await d.close();
  }
} finally {
  await server.close();
  await b.close();
}
