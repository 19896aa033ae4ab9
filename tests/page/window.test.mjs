// The window view as the local copy shows it: rendered only from the program's messages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, openPage, stateMessage, textOf, waitText } from './harness.mjs';

let b;
let server;
before(async () => { b = await launchBrowser(); server = await startServer(); });
after(async () => { await server.close(); await b.close(); });

const open = (options) => openPage(b.browser, server.origin, options);

const GAMES = [
  { name: 'Valorant', options: ['relay-tokyo', 'relay-singapore', 'direct'], now: 'relay-tokyo' },
  { name: 'Aion 2', options: ['relay-seoul', 'relay-tokyo', 'direct'], now: 'direct' },
  { name: 'Solo Quest', options: ['direct'], now: 'direct' },
];
const off = (fields = {}) => stateMessage({ state: 'off', games: GAMES, ...fields });

// One row of the games list, read back from the page.
function rows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#c-games li.game')].map((li) => {
    const select = li.querySelector('select');
    const sw = li.querySelector('button.sw');
    return {
      name: li.querySelector('.g-name').textContent,
      sub: li.querySelector('.g-sub').textContent,
      menu: select ? { value: select.value, disabled: select.disabled, label: select.getAttribute('aria-label'),
        options: [...select.options].map((o) => o.textContent) } : null,
      sw: { on: sw.getAttribute('aria-checked'), target: sw.dataset.target, disabled: sw.disabled, label: sw.getAttribute('aria-label') },
      cmp: li.querySelector('.cmp') ? li.querySelector('.cmp').textContent : null,
      img: li.querySelector('.badge img') ? li.querySelector('.badge img').getAttribute('src') : null,
      tile: li.querySelector('.tile') ? li.querySelector('.tile').textContent : null,
      hue: li.querySelector('.tile') ? li.querySelector('.tile').style.getPropertyValue('--h') : null,
    };
  }));
}

test('the local window view lists the games with disabled menus and switches', async () => {
  const p = await open();
  // Before the first state message the page speaks Burmese.
  assert.equal(await textOf(p.page, '#c-games'), 'ဂိမ်း မရှိသေးပါ။ App ထည့်မယ် ကို နှိပ်ပါ။');
  await p.deliver(off({ games: [] }));
  assert.equal(await textOf(p.page, '#c-games'), 'No games yet. Press Add app.');
  assert.equal(await textOf(p.page, '#c-count'), '');
  await p.deliver(off());
  await waitText(p.page, '#c-count', '1 of 3 boosted', { exact: true });
  assert.equal(await textOf(p.page, '#c-title'), 'Games');
  const list = await rows(p.page);
  assert.deepEqual(list.map((r) => [r.name, r.sub]), [
    ['Valorant', 'Boosts when on'], ['Aion 2', 'Uses your normal internet'], ['Solo Quest', 'Uses your normal internet']]);
  assert.deepEqual(list[0].menu, { value: 'relay-tokyo', disabled: true, label: 'Region for Valorant', options: ['Japan', 'Singapore'] });
  assert.deepEqual(list[0].sw, { on: 'true', target: 'direct', disabled: true, label: 'Boost Valorant' });
  assert.deepEqual(list[1].sw, { on: 'false', target: 'relay-seoul', disabled: true, label: 'Boost Aion 2' });
  // A game with only "direct" has no region menu, and its switch would keep it where it is.
  assert.equal(list[2].menu, null);
  assert.deepEqual(list[2].sw, { on: 'false', target: 'direct', disabled: true, label: 'Boost Solo Quest' });
  // The local copy has no live figures.
  assert.deepEqual(await p.page.$$eval('.fig-v', (els) => els.map((e) => e.textContent)), ['—', '—']);
  // Only the big switch and the footer act.
  await p.page.click('.power');
  await p.page.click('[data-action=signout]');
  await p.page.click('.lang-btn');
  assert.deepEqual((await p.posted()).slice(1), [{ type: 'toggle' }, { type: 'signout' }, { type: 'lang', lang: 'my' }]);
  assert.equal(await textOf(p.page, '.foot .email'), 'ada@example.com');
  assert.equal(await textOf(p.page, '.lang-btn .cur'), 'EN');
  await p.close();
});

test('the stored relay of a game is its switch-on target only while the game still has it', async () => {
  const cases = [
    { stored: null, want: 'relay-seoul' },
    { stored: 'relay-tokyo', want: 'relay-tokyo' },
    { stored: 'relay-gone', want: 'relay-seoul' },
    { stored: 'direct', want: 'relay-seoul' },
  ];
  for (const c of cases) {
    const p = await open({ storage: c.stored ? { 'kestrel.relay.Aion 2': c.stored } : {} });
    await p.deliver(off());
    const aion = (await rows(p.page))[1];
    assert.equal(aion.menu.value, c.want, String(c.stored));
    assert.equal(aion.sw.target, c.want, String(c.stored));
    await p.close();
  }
});

test('kestrel.off marks a game as not boosted in the local view', async () => {
  const p = await open({ storage: { 'kestrel.off.Valorant': '1' } });
  await p.deliver(off());
  await waitText(p.page, '#c-count', '0 of 3 boosted', { exact: true });
  const valorant = (await rows(p.page))[0];
  assert.equal(valorant.sub, 'Uses your normal internet');
  assert.equal(valorant.sw.on, 'false');
  await p.close();
});

test('the comparison line shows only when the relay path is faster', async () => {
  const cases = [
    { entry: { without: 120, with: 80, regions: {} }, valorant: 'Your internet 120 ms → Tarnwick 80 ms40 ms faster',
      aion: 'Your internet 120 ms → Tarnwick 80 msSwitch on: 40 ms faster' },
    { entry: { without: 80, with: 80, regions: {} }, valorant: null, aion: null },
    { entry: { without: 70, with: 95, regions: {} }, valorant: null, aion: null },
    { entry: { without: null, with: 50, regions: {} }, valorant: null, aion: null },
    { entry: { without: 90, regions: {} }, valorant: null, aion: null },
  ];
  const p = await open();
  for (const c of cases) {
    await p.deliver({ type: 'gameping', games: { 'Valorant': c.entry, 'Aion 2': c.entry } });
    await p.deliver(off({ detail: JSON.stringify(c.entry) })); // the local copy shows it at its next rebuild
    const list = await rows(p.page);
    assert.equal(list[0].cmp, c.valorant, JSON.stringify(c.entry));
    assert.equal(list[1].cmp, c.aion, JSON.stringify(c.entry));
  }
  await p.close();
});

test('region names, TCP marks and ping figures in the menu, in both languages', async () => {
  const game = { name: 'Atlas', now: 'relay-tokyo-2',
    options: ['relay-tokyo-2', 'relay-tokyo-udp', 'relay-hongkong-2-udp', 'relay-frankfurt', 'relay-seoul-mp', 'relay-sydney', 'direct'] };
  const p = await open();
  await p.deliver({ type: 'transport', tcp: ['relay-sydney'] });
  await p.deliver({ type: 'ping', ms: { 'relay-tokyo-2': 42, 'relay-frankfurt': null } });
  await p.deliver({ type: 'gameping', games: { Atlas: { without: 10, with: 20, regions: { 'relay-tokyo-udp': 55, 'relay-frankfurt': null } } } });
  await p.deliver(off({ games: [game] }));
  assert.deepEqual((await rows(p.page))[0].menu.options,
    ['Japan · 42 ms', 'Japan · ~55 ms', 'Hongkong-2 Udp', 'Frankfurt', 'Korea', 'Australia (TCP)']);
  await p.deliver(off({ games: [game], lang: 'my' }));
  const row = (await rows(p.page))[0];
  assert.deepEqual(row.menu.options,
    ['ဂျပန် · 42 ms', 'ဂျပန် · ~55 ms', 'Hongkong-2 Udp', 'Frankfurt', 'ကိုရီးယား', 'ဩစတြေးလျ (TCP)']);
  assert.equal(row.menu.label, 'Atlas အတွက် ဒေသ');
  assert.equal(row.sw.label, 'Atlas ကို Boost');
  assert.equal(await textOf(p.page, '#c-count'), '1 ခုမှ 1 ခု ဖွင့်ထား');
  await p.close();
});

test('the status card follows the program state', async () => {
  const cases = [
    { state: 'off', pill: 'Boost off', on: 'false', disabled: false, hint: 'Turn on to send your games through Tarnwick.' },
    { state: 'login-less', pill: 'Boost off', on: 'false', disabled: false, hint: 'Turn on to send your games through Tarnwick.' },
    { state: 'starting', pill: 'Connecting…', on: 'true', disabled: true, hint: 'Connecting to the server…' },
    { state: 'on', pill: 'Connected', on: 'true', disabled: false, hint: 'Turn on to send your games through Tarnwick.' },
    { state: 'error', pill: 'Stopped', on: 'false', disabled: false, hint: null },
  ];
  const p = await open();
  for (const c of cases) {
    await p.deliver(off({ state: c.state }));
    const got = await p.page.evaluate(() => ({
      pill: document.querySelector('#c-status .pill').textContent,
      on: document.querySelector('.power').getAttribute('aria-checked'),
      // While starting the switch waits: marked disabled for assistive technology, yet focusable.
      disabled: document.querySelector('.power').getAttribute('aria-disabled') === 'true',
      hint: document.querySelector('#c-status .hint') ? document.querySelector('#c-status .hint').textContent : null,
      spinner: !!document.querySelector('#c-status .spin'),
    }));
    assert.deepEqual(got, { pill: c.pill, on: c.on, disabled: c.disabled, hint: c.hint, spinner: c.state === 'starting' }, c.state);
  }
  // An error with a detail shows it with a button that opens the log.
  await p.deliver(off({ state: 'error', detail: 'sing-box exited: <code 1> & "more"' }));
  assert.equal(await textOf(p.page, '.err-detail'), 'sing-box exited: <code 1> & "more"');
  await p.page.click('[data-action=log]');
  assert.deepEqual((await p.posted()).at(-1), { type: 'log' });
  await p.close();
});

test('switching on with the keyboard keeps the focus on the big switch, which waits while starting', async () => {
  const p = await open();
  await p.deliver(off());
  await p.page.focus('.power');
  await p.page.keyboard.press('Space');
  assert.deepEqual((await p.posted()).at(-1), { type: 'toggle' });
  const focus = () => p.page.evaluate(() => ({
    key: document.activeElement.getAttribute('data-focus'),
    waits: document.activeElement.getAttribute('aria-disabled') === 'true',
  }));
  await p.deliver(off({ state: 'starting' }));
  assert.deepEqual(await focus(), { key: 'power', waits: true });
  // Pressed again while it waits, it sends nothing.
  const sent = (await p.posted()).length;
  await p.page.keyboard.press('Space');
  await p.page.keyboard.press('Enter');
  await p.page.click('.power', { force: true });
  assert.equal((await p.posted()).length, sent);
  // The start failed: the switch acts again, and the focus never left it.
  await p.deliver(off({ state: 'error', detail: 'sing-box exited' }));
  assert.deepEqual(await focus(), { key: 'power', waits: false });
  await p.page.keyboard.press('Space');
  assert.deepEqual((await p.posted()).at(-1), { type: 'toggle' });
  await p.close();
});

test('a rebuild keeps the focus on the control with the same focus key', async () => {
  const p = await open();
  await p.deliver(off());
  await p.page.focus('.power');
  await p.deliver(off({ state: 'error', detail: 'x' }));
  assert.equal(await p.page.evaluate(() => document.activeElement.getAttribute('data-focus')), 'power');
  await p.close();
});

test('update banner and version line', async () => {
  const base = { type: 'update', current: '1.1.8', next: null, notes: null, message: null, percent: 0, profilePending: false };
  const cases = [
    { u: { phase: 'idle' }, banner: null, line: 'Version 1.1.8 · Up to date · Check for updates' },
    { u: { phase: 'idle', next: '1.2.0' }, banner: null, line: 'Version 1.1.8 · Check for updates' },
    { u: { phase: 'checking' }, banner: null, line: 'Version 1.1.8 · Checking for updates… · Check for updates' },
    { u: { phase: 'error', message: 'The signature did not verify.' }, banner: null,
      line: 'Version 1.1.8 · The signature did not verify. · Check for updates' },
    { u: { phase: 'error' }, banner: null, line: 'Version 1.1.8 · Update check failed · Check for updates' },
    // Every source's failure joined: the line shows the first, the tooltip all of them.
    { u: { phase: 'error', message: 'a: Could not resolve host / b: Timeout / c: HTTP 503' }, banner: null,
      line: 'Version 1.1.8 · a: Could not resolve host · Check for updates' },
    { u: { phase: 'downloading', next: '1.2.0', percent: 42 }, banner: 'Downloading version 1.2.0… 42%', width: '42%', line: 'Version 1.1.8' },
    { u: { phase: 'downloading', next: '1.2.0', percent: 140 }, banner: 'Downloading version 1.2.0… 140%', width: '100%', line: 'Version 1.1.8' },
    // A placeholder left unfilled (no next version yet) reads as nothing.
    { u: { phase: 'downloading', percent: 5 }, banner: 'Downloading version … 5%', width: '5%', line: 'Version 1.1.8' },
    { u: { phase: 'ready', next: '1.2.0', notes: 'Faster <b>menus</b>.' },
      banner: 'Version 1.2.0 is ready.Restart and updateFaster <b>menus</b>. Restarting takes a few seconds and reconnects your games.',
      line: 'Version 1.1.8', action: 'installUpdate' },
    { u: { phase: 'idle', profilePending: true }, state: 'on',
      banner: 'Tarnwick updated the routes.Apply nowApply now (games reconnect), or it applies next time you turn on.',
      line: 'Version 1.1.8 · Up to date · Check for updates', action: 'applyProfile' },
    { u: { phase: 'idle', profilePending: true }, state: 'off', banner: null, line: 'Version 1.1.8 · Up to date · Check for updates' },
  ];
  const p = await open();
  assert.equal(await p.page.isHidden('#version'), true);
  for (const c of cases) {
    await p.deliver(off({ state: c.state || 'off' }));
    await p.deliver({ ...base, ...c.u });
    const got = await p.page.evaluate(() => ({
      banner: document.querySelector('#update').hidden ? null : document.querySelector('#update').textContent,
      width: document.querySelector('.progress i') ? document.querySelector('.progress i').style.width : undefined,
      line: document.querySelector('#version').textContent,
      tip: document.querySelector('#version .v-msg') ? document.querySelector('#version .v-msg').title : undefined,
    }));
    assert.deepEqual(got, { banner: c.banner, width: c.width, line: c.line, tip: c.u.message || undefined }, JSON.stringify(c.u));
    if (c.action) {
      await p.page.click('#update button');
      assert.equal(await p.page.isDisabled('#update button'), true);
      assert.deepEqual((await p.posted()).at(-1), { type: c.action });
    }
  }
  await p.deliver({ ...base, phase: 'idle' });
  await p.page.click('#version button');
  assert.equal(await p.page.isDisabled('#version button'), true);
  assert.deepEqual((await p.posted()).at(-1), { type: 'checkUpdate' });
  await p.close();
});

test('badges: a built-in logo wins over the program icon, else the icon, else a letter tile', async () => {
  const ICON = 'data:image/png;base64,iVBORw0KGgo=';
  const names = ['Google Chrome', 'chrome', 'Chromed', 'Brave Browser', 'Braveheart', 'Final Fantasy XIV Online',
    'my ffxiv', 'Aion 2', 'aion2', 'VALORANT', 'Counter-Strike 2', 'CS2', 'cs', 'css', 'Dota 2', 'dota', 'World of Tanks (EU)',
    'Fortnite', 'Icon Game'];
  const games = names.map((name) => ({ name, options: ['direct'], now: 'direct' }));
  const p = await open();
  await p.deliver({ type: 'apps', icons: { 'Icon Game': ICON, 'VALORANT': ICON, 'Chromed': ICON }, custom: [] });
  await p.deliver(off({ games }));
  const byName = Object.fromEntries((await rows(p.page)).map((r) => [r.name, r]));
  const same = (a, b2) => assert.equal(byName[a].img, byName[b2].img, `${a} and ${b2}`);
  same('Google Chrome', 'chrome');
  same('Final Fantasy XIV Online', 'my ffxiv');
  same('Aion 2', 'aion2');
  same('Counter-Strike 2', 'CS2');
  same('CS2', 'cs');
  same('Dota 2', 'dota');
  assert.match(byName.chrome.img, /^data:image\/svg\+xml;base64,/);
  const logos = ['Brave Browser', 'Final Fantasy XIV Online', 'Aion 2', 'VALORANT', 'Counter-Strike 2', 'Dota 2'].map((n) => byName[n].img);
  for (const src of logos) assert.match(src, /^data:image\/png;base64,/);
  assert.equal(new Set([byName.chrome.img, ...logos]).size, 7);
  assert.equal(byName['Icon Game'].img, ICON);
  assert.equal(byName.Chromed.img, ICON);
  assert.deepEqual(['Braveheart', 'css', 'World of Tanks (EU)', 'Fortnite'].map((n) => [byName[n].img, byName[n].tile]),
    [[null, 'BR'], [null, 'CS'], [null, 'WO'], [null, 'FO']]);
  // The tile's hue: h = (h * 31 + code unit) mod 360 from 7.
  let h = 7;
  for (const ch of 'Fortnite') h = (h * 31 + ch.charCodeAt(0)) % 360;
  assert.equal(byName.Fortnite.hue, String(h));
  await p.close();
});

test('an icon reaches the badge only as an image data address', async () => {
  const PNG = 'data:image/png;base64,iVBORw0KGgo=';
  const cases = [
    { icon: PNG, shown: true },
    { icon: 'data:image/svg+xml;base64,PHN2Zy8+', shown: true },
    { icon: 'javascript:alert(1)', shown: false },
    { icon: 'http://198.51.100.7/track.png', shown: false },
    { icon: '//198.51.100.7/track.png', shown: false },
    { icon: 'file:///etc/passwd', shown: false },
    { icon: 'data:text/html;base64,PHNjcmlwdD4=', shown: false },
    { icon: ' data:image/png;base64,iVBORw0KGgo=', shown: false },
    { icon: 'track.png', shown: false },
    { icon: 42, shown: false },
    { icon: { src: PNG }, shown: false },
  ];
  const name = (i) => 'Game ' + String.fromCharCode(65 + i);
  const games = cases.map((c, i) => ({ name: name(i), options: ['direct'], now: 'direct' }));
  const p = await open();
  await p.deliver({ type: 'apps', icons: Object.fromEntries(cases.map((c, i) => [name(i), c.icon])), custom: [] });
  await p.deliver(off({ games }));
  const list = await rows(p.page);
  cases.forEach((c, i) => {
    assert.equal(list[i].img, c.shown ? c.icon : null, JSON.stringify(c.icon));
    assert.equal(list[i].tile, c.shown ? null : 'G' + String.fromCharCode(65 + i), JSON.stringify(c.icon));
  });
  // A name that is also a property of every object is just another name without an icon.
  await p.deliver(off({ games: [{ name: 'constructor', options: ['direct'], now: 'direct' }] }));
  assert.deepEqual((await rows(p.page)).map((r) => [r.img, r.tile]), [[null, 'CO']]);
  await p.close();
});

test('names are escaped wherever they appear', async () => {
  const name = `<img src=x onerror="window.__bad=1">Tom & Jerry's`;
  const p = await open();
  await p.deliver(off({ games: [{ name, options: ['relay-<x>', 'direct'], now: 'relay-<x>' }], user: '<b>me</b>@example.com' }));
  const row = (await rows(p.page))[0];
  assert.equal(row.name, name);
  assert.equal(row.sw.label, `Boost ${name}`);
  assert.equal(row.menu.label, `Region for ${name}`);
  assert.deepEqual(row.menu.options, ['<x>']);
  assert.equal(await textOf(p.page, '.foot .email'), '<b>me</b>@example.com');
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('#app img:not(.badge img), #app b').length), 0);
  assert.equal(await p.page.evaluate(() => window.__bad), undefined);
  assert.match(await p.page.evaluate(() => document.querySelector('.g-name').innerHTML), /&amp; Jerry's$/);
  await p.close();
});

test('Burmese text gets its taller line height wherever it appears', async () => {
  // Elements whose own text is Burmese and whose line height is not 1.8 times their type size.
  const tight = (page) => page.evaluate(() => [...document.querySelectorAll('body *')].filter((el) => {
    if (!el.getClientRects().length) return false;
    const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('');
    if (!/[\u1000-\u109F]/.test(own)) return false;
    const cs = getComputedStyle(el);
    return Math.abs(parseFloat(cs.lineHeight) / parseFloat(cs.fontSize) - 1.8) > 0.01;
  }).map((el) => el.tagName + ' ' + el.textContent));
  const p = await open();
  await p.deliver({ type: 'update', phase: 'idle', current: '1.1.8', next: null, profilePending: false });
  for (const message of [off({ lang: 'my', state: 'error', detail: 'x' }), off({ lang: 'my', state: 'starting' }),
    stateMessage({ state: 'login', lang: 'my' }), stateMessage({ state: 'login', lang: 'en' }), off({ lang: 'en' })]) {
    await p.deliver(message);
    assert.deepEqual(await tight(p.page), [], JSON.stringify(message));
  }
  await p.close();
});
