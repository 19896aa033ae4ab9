// The dashboard copy under /ui/: its own Clash API polling, switching, and both of its views
// (the window view inside the program, the browser dashboard without a host).
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, openPage, stateMessage, textOf, waitText, until, SECRET, WAIT } from './harness.mjs';

let b;
let server;
let api;
before(async () => { b = await launchBrowser(); });
after(async () => { await b.close(); });
// A server of its own for every test: a poll still on its way from the previous test's page can
// never land in this test's request log.
beforeEach(async () => { server = await startServer(); api = server.api; fixture(); });
afterEach(async () => { await server.close(); });

const selector = (all, now) => ({ type: 'Selector', all, now });

function fixture() {
  api.proxies = {
    'Valorant': selector(['relay-tokyo', 'relay-singapore', 'direct'], 'relay-tokyo'),
    'Valorant (multipath)': selector(['relay-tokyo-mp', 'relay-tokyo'], 'relay-tokyo'),
    'Aion 2': selector(['relay-seoul', 'relay-tokyo', 'direct'], 'direct'),
    'Chrome': selector(['relay-singapore', 'direct'], 'relay-singapore'),
    'relay-tokyo': selector(['relay-tokyo-udp', 'relay-tokyo-tcp'], 'relay-tokyo-udp'),
    'Empty': selector([], ''),
    'relay-tokyo-udp': { type: 'Hysteria2', now: '' },
    'Auto': { type: 'URLTest', all: ['relay-tokyo', 'direct'], now: 'relay-tokyo' },
  };
}

let nextId = 1;
function conn(chains, { download = 2048, upload = 512, processPath = 'C:\\Games\\Riot\\VALORANT-Win64-Shipping.exe',
  host = '', ip = '203.0.113.5', port = '7000', network = 'udp' } = {}) {
  return { id: String(nextId++), chains, download, upload,
    metadata: { processPath, process: '', host, destinationIP: ip, destinationPort: port, network } };
}
const valorantConn = (opts) => conn(['relay-tokyo-udp', 'relay-tokyo', 'Valorant'], opts);

// Opens the dashboard copy with the secret already stored and waits for the first good poll.
async function openDashboard({ host = null, clock = false, wait = true, viewport } = {}) {
  const p = await openPage(b.browser, server.origin, { host, clock, path: '/ui/', viewport: viewport || (host ? undefined : { width: 1280, height: 900 }),
    storage: { 'kestrel.secret': SECRET } });
  if (wait) await waitText(p.page, '#state', 'Boosting', { exact: true });
  return p;
}

const rowOf = (name) => `article.dg:has(.g-name[title="${name}"])`;

test('the secret comes from the fragment, is stored, and leaves the address', async () => {
  const p = await openPage(b.browser, server.origin, { host: null, path: '/ui/?v=1.1.8#secret=' + SECRET });
  await waitText(p.page, '#state', 'Boosting', { exact: true });
  assert.equal(p.page.url(), server.origin + '/ui/');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kestrel.secret')), SECRET);
  const first = api.requests.find((r) => r.path === '/proxies');
  assert.equal(first.auth, 'Bearer ' + SECRET);
  assert.equal(first.contentType, 'application/json');
  // The next load finds it in storage.
  api.requests = [];
  await p.page.goto(server.origin + '/ui/');
  await waitText(p.page, '#state', 'Boosting', { exact: true });
  assert.ok(api.count('GET', '/connections') >= 1);
  await p.close();
});

test('without a secret the gate shows, and unlocking stores the trimmed secret', async () => {
  const p = await openPage(b.browser, server.origin, { host: null, path: '/ui/' });
  await waitText(p.page, '#state', 'Locked', { exact: true });
  assert.equal(await textOf(p.page, '#app p'),
    'Open this page with dashboard.url, or paste the dashboard secret from config.json (ui.secret).');
  assert.equal(await p.page.getAttribute('#secret', 'type'), 'password');
  assert.equal(await p.page.getAttribute('#secret', 'autocomplete'), 'off');
  assert.equal(api.requests.length, 0);
  await p.page.fill('#secret', `  ${SECRET}  `);
  await p.page.click('#gate button');
  await waitText(p.page, '#state', 'Boosting', { exact: true });
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kestrel.secret')), SECRET);
  await p.close();
});

test('a refused secret shows the gate with its own text and stays stored', async () => {
  api.secret = 'another-secret-entirely';
  for (const host of [null, 'bridge']) {
    const p = await openDashboard({ host, wait: false });
    await waitText(p.page, '#app p', 'That secret was not accepted. Check ui.secret in config.json.', { exact: true });
    assert.equal(await textOf(p.page, '#state'), 'Locked');
    assert.ok(await p.page.isVisible('#gate'));
    assert.equal(await p.page.evaluate(() => localStorage.getItem('kestrel.secret')), SECRET);
    await p.close();
  }
});

test('any other failure says sing-box cannot be reached, until a poll succeeds', async () => {
  const cases = [
    { host: null, text: "Can't reach sing-box. Start it with start.bat, then this page reconnects by itself.", view: '#games' },
    { host: 'bridge', text: "Can't reach sing-box. Turn the route on, then this page reconnects by itself.", view: '#c-games' },
  ];
  for (const c of cases) {
    api.failStatus = 500;
    const p = await openDashboard({ host: c.host, clock: true, wait: false });
    await waitText(p.page, '#app', c.text, { exact: true });
    assert.equal(await textOf(p.page, '#state'), 'Not running');
    if (c.host) {
      // News from the program does not paint the stale view over the error.
      await p.deliver({ type: 'ping', ms: { 'relay-tokyo': 30 } });
      await p.deliver(stateMessage({ state: 'on' }));
      assert.equal(await textOf(p.page, '#app'), c.text);
    }
    api.failStatus = 0;
    await p.page.clock.runFor(1500);
    await p.page.waitForSelector(c.view, WAIT);
    assert.equal(await textOf(p.page, '#state'), 'Boosting');
    await p.close();
  }
});

test('only game selectors become games, sorted into games and browsers', async () => {
  // Page time stands still, so no second poll can bring a rate before the figures are read.
  const p = await openDashboard({ clock: true });
  const sections = await p.page.evaluate(() => [...document.querySelectorAll('#games .sect')].map((s) => ({
    title: s.querySelector('h2').textContent,
    names: [...s.querySelectorAll('.g-name')].map((n) => n.textContent),
  })));
  assert.deepEqual(sections, [{ title: 'Games', names: ['Valorant', 'Aion 2'] }, { title: 'Browsers', names: ['Chrome'] }]);
  assert.equal(await textOf(p.page, '#hero .fig:nth-child(1)'), '2/ 3Apps boosted');
  assert.equal(await textOf(p.page, '#hero p'), 'Ready. Start a game and it goes through Tokyo and Singapore automatically.');
  // No delay results yet and no rate after the first answer.
  assert.deepEqual(await p.page.$$eval('#hero .fig-v', (els) => els.slice(1).map((e) => e.textContent)), ['–', '–', '–']);

  api.proxies = { 'relay-x': selector(['relay-x-udp', 'relay-x-tcp'], 'relay-x-udp') };
  await p.page.clock.runFor(1500);
  await waitText(p.page, '#games', 'No apps yet.');
  await p.close();
});

test('a live game\'s switch arms first, switches on a second click within 4 s, and lapses after', async () => {
  api.connections = [valorantConn()];
  const p = await openDashboard({ clock: true });
  const sw = `${rowOf('Valorant')} button.sw`;
  const word = `${rowOf('Valorant')} .sw-wrap span`;
  const note = `${rowOf('Valorant')} .note`;

  await p.page.click(sw);
  assert.equal(await textOf(p.page, word), 'Sure?');
  assert.equal(await textOf(p.page, note), 'Click the switch again to stop boosting Valorant. It will reconnect.');
  assert.equal(api.count('PUT', '/proxies/Valorant'), 0);

  // Another target meanwhile re-arms for that one.
  await p.page.click(`${rowOf('Valorant')} button.relay[data-target="relay-singapore"]`);
  assert.equal(await textOf(p.page, `${rowOf('Valorant')} button.relay.armed`), 'ConfirmClick again');
  assert.equal(await textOf(p.page, note), 'Click Confirm to move Valorant to Singapore. It will reconnect.');
  assert.equal(await textOf(p.page, word), 'Boost');

  await p.page.clock.runFor(4001);
  await p.page.waitForFunction(() => !document.querySelector('.note'), null, WAIT);
  await p.page.click(sw);
  assert.equal(await textOf(p.page, word), 'Sure?');
  assert.equal(api.count('PUT', '/proxies/Valorant'), 0);

  await p.page.clock.runFor(3900);
  await p.page.click(sw);
  await until(() => api.count('PUT', '/proxies/Valorant') === 1, 'the switch');
  assert.deepEqual(JSON.parse(api.requests.find((r) => r.method === 'PUT').body), { name: 'direct' });
  await waitText(p.page, word, 'Off', { exact: true });
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kestrel.relay.Valorant')), null);
  await p.close();
});

test('picking a relay stores it; switching off keeps it, so switching on returns to it', async () => {
  api.connections = [valorantConn()];
  const p = await openDashboard({ clock: true });
  const relay = `${rowOf('Valorant')} button.relay[data-target="relay-singapore"]`;
  await p.page.click(relay);
  await p.page.click(relay);
  await until(() => api.proxies.Valorant.now === 'relay-singapore', 'the relay switch');
  await p.page.waitForFunction(() => localStorage.getItem('kestrel.relay.Valorant') === 'relay-singapore', null, WAIT);
  await waitText(p.page, `${rowOf('Valorant')} button.relay[aria-pressed=true]`, 'Singapore');

  const sw = `${rowOf('Valorant')} button.sw`;
  await p.page.click(sw);
  await p.page.click(sw);
  await until(() => api.proxies.Valorant.now === 'direct', 'the switch off');
  await waitText(p.page, `${rowOf('Valorant')} .sw-wrap span`, 'Off', { exact: true });
  assert.equal(await p.page.getAttribute(sw, 'data-target'), 'relay-singapore');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kestrel.relay.Valorant')), 'relay-singapore');
  await p.close();
});

test('a game without live connections switches on the first click; a refused switch ends on the gate', async () => {
  // Page time stands still: no poll meets the rotated secret before the switch does.
  const p = await openDashboard({ clock: true });
  await p.page.click(`${rowOf('Aion 2')} button.sw`);
  await until(() => api.proxies['Aion 2'].now === 'relay-seoul', 'the switch');
  await waitText(p.page, `${rowOf('Aion 2')} .meta`, 'Not running · boosts through Seoul', { exact: true });

  api.secret = 'rotated';
  await p.page.click(`${rowOf('Chrome')} button.sw`);
  await waitText(p.page, '#app p', 'Open this page with dashboard.url, or paste the dashboard secret from config.json (ui.secret).', { exact: true });
  await p.close();
});

test('a poll that takes longer than 1500 ms makes the next ticks do nothing', async () => {
  let release;
  api.hold = new Promise((r) => { release = r; });
  const p = await openDashboard({ clock: true, wait: false });
  await until(() => api.count('GET', '/proxies') === 1, 'the first poll');
  for (let i = 0; i < 4; i++) await p.page.clock.runFor(1500);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(api.count('GET', '/proxies'), 1);
  api.hold = null;
  release();
  await waitText(p.page, '#state', 'Boosting', { exact: true });
  await p.page.clock.runFor(1500);
  await until(() => api.count('GET', '/proxies') === 2, 'the next poll');
  await p.close();
});

test('the window view goes live inside the program: pill, sub lines, enabled controls', async () => {
  api.connections = [valorantConn()];
  const p = await openDashboard({ host: 'bridge' });
  await p.deliver(stateMessage({ state: 'on' }));
  await p.deliver({ type: 'transport', tcp: ['relay-tokyo'] });
  await waitText(p.page, '#c-status .pill', 'Connected · Japan (TCP), Singapore', { exact: true });
  const list = await p.page.evaluate(() => [...document.querySelectorAll('#c-games li')].map((li) => [
    li.querySelector('.g-name').textContent, li.querySelector('.g-sub').textContent,
    li.querySelector('select') ? li.querySelector('select').disabled : null, li.querySelector('.sw').disabled]));
  assert.deepEqual(list, [['Valorant', 'Running', false, false], ['Aion 2', 'Not running', true, false], ['Chrome', 'Not open', false, false]]);
  assert.equal(await p.page.locator('#c-status .hint').count(), 0);
  // The program's pings drive the figures; there are no delay tests inside the program.
  assert.equal(api.requests.filter((r) => r.path.endsWith('/delay')).length, 0);

  // Arming shows in the window view too.
  await p.page.click('#c-games li:first-child .sw');
  assert.equal(await p.page.getAttribute('#c-games li:first-child .sw', 'class'), 'sw armed');
  assert.equal(await textOf(p.page, '#c-games li:first-child .g-note'),
    'This game is connected now. Switching drops its connection (do it in the lobby). Switch?');
  await p.close();
});

test('ping figure and loss: "—" below three pings, then the share of pings without a best ping', async () => {
  const p = await openDashboard({ host: 'bridge' });
  const figs = () => p.page.$$eval('#c-status .fig-v', (els) => els.map((e) => e.textContent));
  const cases = [
    { ms: { 'relay-tokyo': 40, 'relay-singapore': 90, 'relay-seoul': 20 }, want: ['90ms', '—'] }, // slowest relay in use
    { ms: { 'relay-tokyo': null, 'relay-singapore': null, 'relay-seoul': null }, want: ['—', '—'] },
    { ms: { 'relay-tokyo': null, 'relay-seoul': 20, 'direct': 1 }, want: ['20ms', '33%'] }, // else the fastest of all
    { ms: { 'relay-tokyo': 41 }, want: ['41ms', '25%'] },
  ];
  for (const c of cases) {
    await p.deliver({ type: 'ping', ms: c.ms });
    assert.deepEqual(await figs(), c.want, JSON.stringify(c.ms));
  }
  await p.close();
});

test('an open region menu survives any number of pings and catches up when it closes', async () => {
  const p = await openDashboard({ host: 'bridge' });
  await p.deliver(stateMessage({ state: 'on' }));
  const menu = '#c-games select[data-game="Valorant"]';
  await p.page.waitForSelector(`${menu}:not([disabled])`, WAIT);
  await p.page.dispatchEvent(menu, 'pointerdown');
  await p.page.focus(menu);
  await p.page.evaluate((sel) => { document.querySelector(sel).__held = true; }, menu);
  for (let i = 0; i < 6; i++) await p.deliver({ type: 'ping', ms: { 'relay-tokyo': 10 + i, 'relay-singapore': 80 } });
  const held = await p.page.evaluate((sel) => {
    const el = document.querySelector(sel);
    return { same: el.__held === true, options: [...el.options].map((o) => o.textContent) };
  }, menu);
  assert.deepEqual(held, { same: true, options: ['Japan', 'Singapore'] });
  await p.page.evaluate(() => document.activeElement.blur());
  await p.page.waitForFunction((sel) => document.querySelector(sel).options[0].textContent === 'Japan · 15 ms', menu, WAIT);
  await p.close();
});

test('a region pick on a live game asks first; declining puts the menu back', async () => {
  api.connections = [valorantConn()];
  const p = await openDashboard({ host: 'bridge' });
  await p.deliver(stateMessage({ state: 'on' }));
  const menu = '#c-games select[data-game="Valorant"]';
  let asked = '';
  p.page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
  await p.page.selectOption(menu, 'relay-singapore');
  await p.page.waitForFunction((sel) => document.querySelector(sel).value === 'relay-tokyo', menu, WAIT);
  assert.equal(asked, 'This game is connected now. Switching drops its connection (do it in the lobby). Switch?');
  assert.equal(api.count('PUT', '/proxies/Valorant'), 0);

  p.page.once('dialog', (d) => d.accept());
  await p.page.selectOption(menu, 'relay-singapore');
  await until(() => api.proxies.Valorant.now === 'relay-singapore', 'the region switch');
  await p.page.waitForFunction(() => localStorage.getItem('kestrel.relay.Valorant') === 'relay-singapore', null, WAIT);
  await p.close();
});

test('in a browser the delay tests run through every option and show per relay', async () => {
  api.delays = { 'relay-tokyo': 42, 'relay-singapore': { status: 503 } };
  const p = await openDashboard();
  await waitText(p.page, `${rowOf('Valorant')} button.relay[data-target="relay-tokyo"]`, 'Tokyo42 ms', { exact: true });
  await waitText(p.page, `${rowOf('Valorant')} button.relay[data-target="relay-singapore"]`, 'SingaporeNo response', { exact: true });
  const tested = api.requests.filter((r) => r.path.endsWith('/delay'));
  assert.deepEqual(tested.map((r) => r.path).sort(),
    ['/proxies/direct/delay', '/proxies/relay-seoul/delay', '/proxies/relay-singapore/delay', '/proxies/relay-tokyo/delay']);
  assert.equal(tested[0].query, '?timeout=4000&url=' + encodeURIComponent('https://www.gstatic.com/generate_204'));
  await waitText(p.page, '#hero .fig:nth-child(2)', '42msWeb check', { exact: true });
  await p.close();
});

test('rates: none after the first answer, never negative, and the last one kept over a failure', async () => {
  const p = await openDashboard({ clock: true });
  const figures = () => p.page.$$eval('#hero .fig-v', (els) => els.slice(2).map((e) => e.textContent));
  const tick = async (down, up) => {
    const before = api.count('GET', '/connections');
    api.downloadTotal = down;
    api.uploadTotal = up;
    await p.page.clock.runFor(1500);
    await until(() => api.count('GET', '/connections') > before, 'a poll');
  };
  assert.deepEqual(await figures(), ['–', '–']);
  await tick(3072, 1536);
  await p.page.waitForFunction(() => document.querySelector('#hero .fig:nth-child(3) .fig-v').textContent !== '–', null, WAIT);
  assert.deepEqual(await figures(), ['2.0KB/s', '1.0KB/s']);
  await tick(1000, 1536); // totals that fall
  await waitText(p.page, '#hero .fig:nth-child(3) .fig-v', '0B/s', { exact: true });
  assert.deepEqual(await figures(), ['0B/s', '0B/s']);

  api.failStatus = 502;
  await tick(0, 0);
  await waitText(p.page, '#state', 'Not running', { exact: true });
  api.failStatus = 0;
  await tick(30000000, 0);
  await waitText(p.page, '#state', 'Boosting', { exact: true });
  assert.deepEqual(await figures(), ['0B/s', '0B/s']);
  await tick(30000000 + 3 * 1048576 * 1.5, 0);
  await waitText(p.page, '#hero .fig:nth-child(3) .fig-v', '3.0MB/s', { exact: true });
  await p.close();
});

test('connections: summary, table rows with labels and byte counts, the largest 100', async () => {
  api.connections = [
    valorantConn({ download: 1023, upload: 1536 }),
    conn(['relay-tokyo-mp', 'Valorant (multipath)', 'Valorant'], { download: 10240, upload: 5 * 1048576, host: 'eu.example.net', port: '443', network: 'tcp' }),
    conn(['direct'], { download: 7, upload: 0, processPath: '/usr/bin/updater', network: 'tcp', port: '80' }),
    conn(['direct'], { download: 1, upload: 0, processPath: '', network: 'tcp' }),
  ];
  const p = await openDashboard();
  assert.equal(await textOf(p.page, '#conns-summary'), 'Valorant is using Tokyo Udp and Tokyo multipath');
  assert.equal(await p.page.isHidden('#conns-body'), true);
  assert.equal(await textOf(p.page, `${rowOf('Valorant')} .meta`),
    'VALORANT-Win64-Shipping.exe · 2 connections via Tokyo Udp and Tokyo multipath');
  assert.equal(await textOf(p.page, '#hero p'), 'Valorant is going through Tokyo and Singapore right now.');
  assert.equal(await textOf(p.page, '#games .sect h2'), 'Games 1 active');

  await p.page.click('#conns-toggle');
  assert.equal(await textOf(p.page, '#conns-toggle'), 'Hide details');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kestrel.showConns')), '1');
  const table = () => p.page.$$eval('#conn-rows tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  assert.deepEqual(await table(), [
    ['VALORANT-Win64-Shipping.exe', 'eu.example.net:443 TCP', 'Valorant / Valorant (multipath) / Tokyo multipath', '10 KB', '5.0 MB'],
    ['VALORANT-Win64-Shipping.exe', '203.0.113.5:7000 UDP', 'Valorant / Tokyo / Tokyo Udp', '1023 B', '1.5 KB'],
  ]);
  await p.page.check('#all');
  await waitText(p.page, '#conn-rows', 'updater');
  assert.deepEqual((await table()).slice(2).map((r) => [r[0], r[2]]), [['updater', 'Direct'], ['Unknown app', 'Direct']]);

  api.connections = Array.from({ length: 105 }, (_, i) => conn(['direct'], { download: i, processPath: 'app' + i }));
  await p.page.waitForFunction(() => document.querySelectorAll('#conn-rows tr').length === 100, null, WAIT);
  const rows = await table();
  assert.equal(rows[0][0], 'app104');
  assert.equal(rows[99][0], 'app5');
  await p.page.uncheck('#all');
  await waitText(p.page, '#conn-rows', 'No game traffic right now. Start a game, or tick Show all apps to find its .exe name.', { exact: true });
  api.connections = [];
  await p.page.check('#all');
  await waitText(p.page, '#conn-rows', 'No connections.', { exact: true });
  await p.close();
});

test('game names with markup characters are shown literally in the browser dashboard', async () => {
  const name = `<i>Tom & Jerry's</i>`;
  api.proxies = { [name]: selector(['relay-tokyo', 'relay-seoul', 'direct'], 'relay-tokyo') };
  api.connections = [conn(['relay-tokyo', name], { processPath: 'C:\\<evil>.exe' })];
  const p = await openDashboard({ clock: true });
  const row = `article.dg:has(.g-name[title="${name.replace(/"/g, '\\"')}"])`;
  await p.page.click(`${row} button.sw`);
  const got = await p.page.evaluate(() => ({
    name: document.querySelector('#games .g-name').textContent,
    inner: document.querySelectorAll('#games .g-name *, #games .meta i, #games .note *').length,
    note: document.querySelector('#games .note').textContent,
    label: document.querySelector('#games .sw').getAttribute('aria-label'),
    group: document.querySelector('#games .relays').getAttribute('aria-label'),
    summary: document.querySelector('#conns-summary').textContent,
    meta: document.querySelector('#games .meta').textContent,
  }));
  assert.deepEqual(got, {
    name, inner: 0,
    note: `Click the switch again to stop boosting ${name}. It will reconnect.`,
    label: `Boost ${name}`, group: `Relay for ${name}`,
    summary: `${name} is using Tokyo`,
    meta: '<evil>.exe · 1 connection via Tokyo',
  });
  await p.close();
});
