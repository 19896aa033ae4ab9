// Every state of the window with every banner and version line the program can show beside it,
// at the window's size (440 x 660) with 30 games, in both languages: the version line and the
// footer stay in view, the page itself never scrolls, a whole game row shows in the list, and no
// text that carries a figure (a latency, a region, a version, a percentage) or a sub line is cut.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, openPage, stateMessage, waitText, until, SECRET } from './harness.mjs';
import { gameList, proxiesFor, connectionsFor, gamePingsFor, PINGS } from './fixtures.mjs';

let b;
let server;
before(async () => { b = await launchBrowser(); server = await startServer(); });
after(async () => { await server.close(); await b.close(); });

const DETAIL = 'sing-box stopped: FATAL[0000] start service: initialize inbound/tun[tun-in]: configure tun interface: ' +
  'operation not permitted\nsee sing-box.log for the whole output';
// A check that failed at all three sources, as the program joins their texts.
const CHECK_FAILED = 'https://api.tarnwick.example/update/manifest.json: Could not resolve host: api.tarnwick.example / ' +
  'https://api2.tarnwick.example/update/manifest.json: Timeout was reached / ' +
  'https://update.tarnwick.example/update/manifest.json: HTTP 503';
const BASE = { type: 'update', current: '1.1.8', next: null, notes: null, message: null, percent: 0, profilePending: false };

const STATES = [
  { name: 'off', state: 'off' },
  { name: 'starting', state: 'starting' },
  { name: 'error', state: 'error', detail: DETAIL },
  { name: 'live', live: true },
];
const UPDATES = [
  { name: 'up to date', phase: 'idle' },
  { name: 'checking', phase: 'checking' },
  { name: 'check failed', phase: 'error', message: CHECK_FAILED },
  { name: 'downloading', phase: 'downloading', next: '1.2.0', percent: 37 },
  { name: 'ready', phase: 'ready', next: '1.2.0', notes: 'Faster region menus and a smaller installer.' },
  // A banner only while boosting is on.
  { name: 'routes', phase: 'idle', profilePending: true },
];

async function openWindow(lang, s, { clock = false } = {}) {
  const list = gameList(30);
  Object.assign(server.api, { proxies: proxiesFor(list), connections: connectionsFor(list) });
  const p = s.live
    ? await openPage(b.browser, server.origin, { path: '/ui/', clock, storage: { 'kestrel.secret': SECRET } })
    : await openPage(b.browser, server.origin, { path: '/', clock });
  await p.deliver({ type: 'transport', tcp: ['relay-singapore'] });
  await p.deliver({ type: 'gameping', games: gamePingsFor(list) });
  await p.deliver({ type: 'ping', ms: PINGS });
  await p.deliver(stateMessage({ state: s.live ? 'on' : s.state, lang, detail: s.detail || '', games: list,
    user: 'ada.lovelace@example.com' }));
  await waitText(p.page, '#c-games', list[list.length - 1].name);
  if (s.live) await waitText(p.page, '#c-games', '~59 ms');
  await p.page.evaluate(async () => {
    await document.fonts.load('15px "Tarnwick Myanmar"', 'မြန်မာ');
    await document.fonts.ready;
  });
  return p;
}

// What the window shows: which parts lie in view, whether a whole row does, and which texts are cut.
function fit() {
  const rect = (el) => el.getBoundingClientRect();
  const inView = (sel) => {
    const el = document.querySelector(sel);
    if (!el || !el.getClientRects().length) return false;
    const r = rect(el);
    return r.top >= -0.5 && r.bottom <= innerHeight + 0.5;
  };
  const box = rect(document.querySelector('.list-scroll'));
  const wholeRows = [...document.querySelectorAll('#c-games li.game')].filter((li) => {
    const r = rect(li);
    return r.height > 0 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
  }).length;

  // A text is cut when its laid-out run reaches past an ancestor that clips, or past the window.
  const cut = [];
  const describe = (el, text) => el.tagName.toLowerCase() + (el.className ? '.' + el.className : '') + ' "' + text + '"';
  const figures = '.pill, .fig-v, .g-sub, .g-note, .cmp b, .cmp .save, #update strong, #update .up-sub, #update button, ' +
    '#version > span:not(.v-msg), #version button, #c-count, #c-foot button';
  for (const el of document.querySelectorAll(figures)) {
    if (!el.getClientRects().length) continue;
    const range = document.createRange();
    range.selectNodeContents(el);
    const t = range.getBoundingClientRect();
    let clipped = t.left < -0.5 || t.right > innerWidth + 0.5;
    for (let a = el; a && a !== document.body && !clipped; a = a.parentElement) {
      if (getComputedStyle(a).overflowX === 'visible') continue;
      const r = rect(a);
      clipped = t.left < r.left - 0.5 || t.right > r.right + 0.5;
    }
    if (clipped) cut.push(describe(el, el.textContent));
  }
  // A menu shows its chosen text in one line inside its padding (the arrow lies in the padding).
  const ctx = document.createElement('canvas').getContext('2d');
  for (const sel of document.querySelectorAll('select.region')) {
    const st = getComputedStyle(sel);
    ctx.font = st.fontWeight + ' ' + st.fontSize + ' ' + st.fontFamily;
    const text = sel.options[sel.selectedIndex].text;
    const room = sel.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
    if (ctx.measureText(text).width > room + 0.5) cut.push(describe(sel, text));
  }
  return {
    scrolls: document.documentElement.scrollHeight > innerHeight,
    version: inView('#version'), footer: inView('#c-foot'), status: inView('#c-status'),
    wholeRows, cut,
  };
}

function check(got, what) {
  assert.deepEqual({ scrolls: got.scrolls, version: got.version, footer: got.footer, status: got.status },
    { scrolls: false, version: true, footer: true, status: true }, what);
  assert.ok(got.wholeRows >= 1, `${what}: no whole game row in the list`);
  assert.deepEqual(got.cut, [], `${what}: cut texts`);
}

test('every state with every banner fits the window in both languages, with no figure cut', async () => {
  for (const lang of ['en', 'my']) {
    for (const s of STATES) {
      const p = await openWindow(lang, s);
      for (const u of UPDATES) {
        const { name, ...fields } = u;
        await p.deliver({ ...BASE, ...fields });
        check(await p.page.evaluate(fit), `${lang} ${s.name}, ${name}`);
      }
      assert.deepEqual(p.errors, []);
      await p.close();
    }
  }
});

// The confirming click: the note that the first click brings must not move the switch, so a
// second click at the same point confirms. The window still fits with the note showing.
test('a running game\'s switch stays put when its note appears, and a second click there confirms', async () => {
  for (const lang of ['en', 'my']) {
    server.api.requests = [];
    const p = await openWindow(lang, STATES[3], { clock: true });
    await p.deliver({ ...BASE, phase: 'idle', profilePending: true });
    const sw = '#c-games li.game:first-child button.sw';
    const box = async () => p.page.evaluate((sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    }, sw);
    const before = await box();
    await p.page.mouse.click(before.x, before.y);
    await p.page.waitForSelector('#c-games li.game:first-child .g-note');
    assert.deepEqual(await box(), before, `${lang}: the switch moved`);
    assert.equal(server.api.count('PUT', '/proxies/Valorant'), 0);
    check(await p.page.evaluate(fit), `${lang} live, routes, note showing`);

    await p.page.mouse.click(before.x, before.y);
    await until(() => server.api.count('PUT', '/proxies/Valorant') === 1, `${lang}: the confirmed switch`);
    await p.close();
  }
});
