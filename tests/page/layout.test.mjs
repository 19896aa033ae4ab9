// The window view at the window's size, 440 x 660: the status card, the banner, the footer and
// the version line stay in view, and only the games list scrolls, with cues at its edges.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, openPage, stateMessage, waitText, SECRET } from './harness.mjs';
import { gameList, proxiesFor, connectionsFor, gamePingsFor, PINGS } from './fixtures.mjs';

let b;
let server;
before(async () => { b = await launchBrowser(); server = await startServer(); });
after(async () => { await server.close(); await b.close(); });

const UPDATE = { type: 'update', current: '1.1.8', next: null, notes: null, message: null, percent: 0, profilePending: false };
const DETAIL = 'sing-box stopped: FATAL[0000] start service: initialize inbound/tun[tun-in]: configure tun interface: ' +
  'operation not permitted\nsee sing-box.log for the whole output';

// The window as the program shows it: the dashboard copy while boosting, else the local copy.
async function openWindow({ count, lang, live, state = 'off', detail = '', update = {}, viewport = { width: 440, height: 660 } }) {
  const list = gameList(count);
  Object.assign(server.api, { proxies: proxiesFor(list), connections: connectionsFor(list) });
  const p = live
    ? await openPage(b.browser, server.origin, { path: '/ui/', viewport, storage: { 'kestrel.secret': SECRET } })
    : await openPage(b.browser, server.origin, { path: '/', viewport });
  await p.deliver({ type: 'gameping', games: gamePingsFor(list) });
  await p.deliver({ type: 'ping', ms: PINGS });
  await p.deliver(stateMessage({ state: live ? 'on' : state, lang, detail, games: list, user: 'ada.lovelace@example.com' }));
  await p.deliver({ ...UPDATE, ...update });
  await waitText(p.page, '#c-games', list[list.length - 1].name);
  await p.page.evaluate(async () => {
    await document.fonts.load('15px "Tarnwick Myanmar"', 'မြန်မာ');
    await document.fonts.ready;
  });
  return p;
}

// Where the parts lie, in viewport pixels, and what the list's scrolling box says.
function layout(page) {
  return page.evaluate(() => {
    const box = (sel) => {
      const el = document.querySelector(sel);
      if (!el || !el.getClientRects().length) return null;
      const r = el.getBoundingClientRect();
      return { top: Math.round(r.top), bottom: Math.round(r.bottom) };
    };
    const scroller = document.querySelector('.list-scroll');
    return {
      viewport: innerHeight,
      document: document.documentElement.scrollHeight,
      status: box('#c-status'), foot: box('#c-foot'), version: box('#version'), banner: box('#update'),
      listBox: box('.list-box'),
      list: { client: scroller.clientHeight, scroll: scroller.scrollHeight },
      cues: [...scroller.parentElement.classList].filter((c) => c.startsWith('more-')).sort(),
    };
  });
}

function assertInView(got, parts, what) {
  assert.ok(got.document <= got.viewport, `${what}: the page scrolls (${got.document} > ${got.viewport})`);
  for (const part of parts) {
    const r = got[part];
    assert.ok(r, `${what}: no ${part}`);
    assert.ok(r.top >= 0 && r.bottom <= got.viewport, `${what}: ${part} at ${r.top}..${r.bottom} is outside 0..${got.viewport}`);
  }
}

test('at 30 games the status card, banner and footer stay in view and only the list scrolls', async () => {
  const cases = [
    { live: true, update: { phase: 'idle', profilePending: true }, parts: ['status', 'banner', 'foot', 'version'] },
    { live: false, state: 'error', detail: DETAIL, update: { phase: 'downloading', next: '1.2.0', percent: 37 },
      parts: ['status', 'banner', 'foot', 'version'] },
    { live: false, state: 'off', update: { phase: 'idle' }, parts: ['status', 'foot', 'version'] },
  ];
  for (const lang of ['en', 'my']) {
    for (const c of cases) {
      const what = `${lang} ${c.live ? 'live' : c.state} ${c.update.phase}`;
      const p = await openWindow({ count: 30, lang, ...c });
      const top = await layout(p.page);
      assertInView(top, c.parts, what);
      assert.ok(top.list.scroll > top.list.client + 100, `${what}: the list does not scroll (${JSON.stringify(top.list)})`);
      assert.ok(top.list.client >= 72, `${what}: the list box is ${top.list.client} px high`);
      assert.deepEqual(top.cues, ['more-below'], what);

      // Scrolled to its end: the last game shows inside the box, the rest of the page has not moved.
      await p.page.evaluate(() => { const s = document.querySelector('.list-scroll'); s.scrollTop = s.scrollHeight; });
      await p.page.waitForFunction(() => document.querySelector('.list-box').classList.contains('more-above'));
      const end = await layout(p.page);
      assert.deepEqual(end.cues, ['more-above'], what);
      assert.deepEqual([end.status, end.foot, end.version], [top.status, top.foot, top.version], what);
      const lastInside = await p.page.evaluate(() => {
        const s = document.querySelector('.list-scroll').getBoundingClientRect();
        const rows = document.querySelectorAll('#c-games li.game');
        const r = rows[rows.length - 1].getBoundingClientRect();
        return r.top >= s.top - 0.5 && r.bottom <= s.bottom + 0.5;
      });
      assert.ok(lastInside, `${what}: the last game is not inside the list box at its end`);
      await p.close();
    }
  }
});

test('a short list shows whole with no cues, and the most crowded window still fits', async () => {
  const p = await openWindow({ count: 3, lang: 'en', live: true, update: { phase: 'idle' } });
  const got = await layout(p.page);
  assertInView(got, ['status', 'foot', 'version'], 'en 3 games');
  assert.ok(got.list.scroll <= got.list.client + 1, JSON.stringify(got.list));
  assert.deepEqual(got.cues, []);
  // The footer sits at the window's bottom, under the flexible space.
  assert.ok(got.version.bottom >= got.viewport - 12, JSON.stringify(got.version));
  await p.close();

  // Burmese, the error block and the download banner: the tallest set of fixed parts.
  const crowded = await openWindow({ count: 3, lang: 'my', live: false, state: 'error', detail: DETAIL,
    update: { phase: 'downloading', next: '1.2.0', percent: 37 } });
  const tight = await layout(crowded.page);
  assertInView(tight, ['status', 'banner', 'foot', 'version'], 'my error and download');
  assert.ok(tight.list.client >= 72, `the list box is ${tight.list.client} px high`);
  await crowded.close();
});

test('in the smallest window the parts never overlap: what cannot fit scrolls as a whole', async () => {
  for (const lang of ['en', 'my']) {
    const p = await openWindow({ count: 30, lang, live: false, state: 'error', detail: DETAIL,
      update: { phase: 'downloading', next: '1.2.0', percent: 37 }, viewport: { width: 400, height: 520 } });
    const got = await layout(p.page);
    const order = [got.banner, got.status, got.listBox, got.foot, got.version];
    for (let i = 1; i < order.length; i++) {
      assert.ok(order[i].top >= order[i - 1].bottom, `${lang}: part ${i} at ${order[i].top} overlaps the one above (${order[i - 1].bottom})`);
    }
    assert.ok(got.list.client >= 72, `${lang}: the list box is ${got.list.client} px high`);
    assert.ok(got.document >= got.version.bottom, `${lang}: the version line lies beyond the page`);
    await p.close();
  }
});

// The menus give their whole text room (their figures are never cut); the names give way, and a
// name that is cut, only such a one, carries its whole text as a tooltip.
test('the region menus share one column, and a cut name has its full text as a tooltip', async () => {
  for (const lang of ['en', 'my']) {
    const p = await openWindow({ count: 30, lang, live: true, update: { phase: 'idle' } });
    const rows = await p.page.evaluate(() => [...document.querySelectorAll('#c-games li.game')].map((li) => {
      const select = li.querySelector('select.region');
      const name = li.querySelector('.g-name');
      const r = select ? select.getBoundingClientRect() : null;
      return { text: name.textContent, title: name.getAttribute('title'), cut: name.scrollWidth > name.clientWidth,
        nameWidth: name.getBoundingClientRect().width, menu: r ? [Math.round(r.left), Math.round(r.width)] : null };
    }));
    const menus = rows.filter((r) => r.menu).map((r) => r.menu.join(' '));
    assert.equal(new Set(menus).size, 1, `${lang}: menus at ${[...new Set(menus)].join(', ')}`);
    assert.ok(rows.some((r) => !r.menu), 'a game without regions is in the list');
    assert.ok(rows.some((r) => r.cut) && rows.some((r) => !r.cut), `${lang}: the fixture has cut and whole names`);
    for (const r of rows) {
      assert.equal(r.title, r.cut ? r.text : null, `${lang}: "${r.text}"`);
      assert.ok(r.nameWidth >= 72, `${lang}: "${r.text}" gets ${r.nameWidth} px`);
    }
    await p.close();
  }
});

test('a long update button stands under the banner text instead of squeezing it', async () => {
  const cases = [
    { lang: 'my', update: { phase: 'ready', next: '1.2.0', notes: 'Faster region menus.' } },
    { lang: 'en', update: { phase: 'ready', next: '1.2.0', notes: 'Faster region menus.' } },
    { lang: 'my', live: true, update: { phase: 'idle', profilePending: true } },
  ];
  for (const c of cases) {
    const p = await openWindow({ count: 3, state: 'off', ...c });
    const got = await p.page.evaluate(() => {
      const banner = document.querySelector('#update').getBoundingClientRect();
      const text = document.querySelector('#update .up-text').getBoundingClientRect();
      const button = document.querySelector('#update button').getBoundingClientRect();
      return { banner: banner.width, text: text.width, inside: button.right <= banner.right && button.left >= banner.left,
        lines: Math.round(document.querySelector('#update .up-sub').getBoundingClientRect().height /
          parseFloat(getComputedStyle(document.querySelector('#update .up-sub')).lineHeight)) };
    });
    const what = `${c.lang} ${c.update.phase}`;
    assert.ok(got.inside, `${what}: the button sticks out`);
    assert.ok(got.text >= got.banner * 0.55, `${what}: the text gets ${got.text} of ${got.banner} px`);
    assert.ok(got.lines <= 3, `${what}: the sub line takes ${got.lines} lines`);
    await p.close();
  }
});
