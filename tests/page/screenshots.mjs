// Takes the page's screenshots for a person to look at (scripts/page-screenshots.sh runs this):
// the window view at 440 x 660 in English and Burmese, light and dark, the sign-in view, and the
// browser dashboard at 1280 wide. Prints, per shot, whether anything sticks out of the window.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, startServer, openPage, stateMessage, waitText, SECRET } from './harness.mjs';

const outDir = path.resolve(process.argv[2] || 'out/page-screenshots');
mkdirSync(outDir, { recursive: true });

const selector = (all, now) => ({ type: 'Selector', all, now });
const proxies = {
  'Valorant': selector(['relay-tokyo', 'relay-singapore', 'direct'], 'relay-tokyo'),
  'Valorant (multipath)': selector(['relay-tokyo-mp', 'relay-tokyo'], 'relay-tokyo-mp'),
  'Final Fantasy XIV Online': selector(['relay-tokyo', 'relay-hongkong', 'direct'], 'relay-hongkong'),
  'Aion 2': selector(['relay-seoul', 'relay-tokyo', 'direct'], 'direct'),
  'World of Tanks (EU)': selector(['relay-singapore', 'direct'], 'relay-singapore'),
  'Chrome': selector(['relay-singapore', 'direct'], 'direct'),
  'relay-tokyo': selector(['relay-tokyo-udp', 'relay-tokyo-tcp'], 'relay-tokyo-udp'),
};
const conn = (chains, processPath, download, upload, hostName, ip, port, network) =>
  ({ id: hostName + ip + port, chains, download, upload, metadata: { processPath, host: hostName, destinationIP: ip, destinationPort: port, network } });
const connections = [
  conn(['relay-tokyo-udp', 'relay-tokyo', 'Valorant'], 'C:\\Riot Games\\VALORANT\\VALORANT-Win64-Shipping.exe', 5242880, 1048576, '', '203.0.113.24', '7031', 'udp'),
  conn(['relay-tokyo-mp', 'Valorant (multipath)', 'Valorant'], 'C:\\Riot Games\\VALORANT\\VALORANT-Win64-Shipping.exe', 812000, 96000, 'pvp.example.net', '203.0.113.25', '443', 'tcp'),
  conn(['direct'], '/usr/bin/updater', 20480, 2048, 'updates.example.org', '198.51.100.7', '443', 'tcp'),
];
const stateFor = (lang) => stateMessage({
  state: 'on', lang, user: 'ada.lovelace@example.com',
  games: Object.entries(proxies).filter(([n]) => !n.startsWith('relay-') && !n.endsWith('(multipath)'))
    .map(([name, p]) => ({ name, options: p.all, now: p.now })),
});

async function metrics(page) {
  return page.evaluate(() => {
    const doc = document.documentElement;
    const clipped = [];
    for (const el of document.querySelectorAll('#app *, #update *, #version *')) {
      const style = getComputedStyle(el);
      if (style.textOverflow === 'ellipsis') continue; // cut on purpose, with the full name as its title
      if (el.scrollWidth > el.clientWidth + 1 && style.overflowX !== 'visible' && el.tagName !== 'SELECT') clipped.push(el.tagName + '.' + el.className);
    }
    return { width: doc.scrollWidth, height: doc.scrollHeight, clipped: [...new Set(clipped)].slice(0, 5) };
  });
}

const b = await launchBrowser();
const server = await startServer();
Object.assign(server.api, { proxies, connections, uploadTotal: 0, downloadTotal: 0,
  delays: { 'relay-tokyo': 48, 'relay-singapore': 71, 'relay-hongkong': { status: 503 }, 'relay-seoul': 39, direct: 12 } });
try {
  for (const scheme of ['light', 'dark']) {
    for (const lang of ['en', 'my']) {
      // The window view as the program shows it while boosting: the dashboard copy with a host.
      const p = await openPage(b.browser, server.origin, { path: '/ui/', colorScheme: scheme, storage: { 'kestrel.secret': SECRET } });
      await p.deliver(stateFor(lang));
      await p.deliver({ type: 'apps', icons: {}, custom: [] });
      await p.deliver({ type: 'transport', tcp: ['relay-singapore'] });
      await p.deliver({ type: 'gameping', games: {
        'Valorant': { without: 96, with: 58, regions: { 'relay-tokyo': 58, 'relay-singapore': 91 } },
        'Aion 2': { without: 88, with: 61, regions: { 'relay-seoul': 61 } },
      } });
      for (const ms of [{ 'relay-tokyo': 47, 'relay-singapore': 70, 'relay-hongkong': 52, 'relay-seoul': 38 },
        { 'relay-tokyo': 49, 'relay-singapore': null, 'relay-hongkong': 55, 'relay-seoul': 40 },
        { 'relay-tokyo': 46, 'relay-singapore': 69, 'relay-hongkong': 51, 'relay-seoul': 37 }]) {
        await p.deliver({ type: 'ping', ms });
      }
      await p.deliver({ type: 'update', phase: 'idle', current: '1.1.8', next: null, notes: null, message: null, percent: 0, profilePending: true });
      await waitText(p.page, '#c-games', 'Valorant');
      await p.page.evaluate(() => document.fonts.ready);
      const file = path.join(outDir, `window-${lang}-${scheme}.png`);
      await p.page.screenshot({ path: file });
      await p.page.screenshot({ path: file.replace('.png', '-full.png'), fullPage: true });
      console.log(path.basename(file), JSON.stringify(await metrics(p.page)));
      await p.close();

      // The sign-in view of the local copy, after a failed attempt.
      const s = await openPage(b.browser, server.origin, { path: '/', colorScheme: scheme });
      await s.deliver(stateMessage({ state: 'login', lang, user: '', canSignOut: false, detail: 'The e-mail address or password is wrong.' }));
      await s.page.fill('#login-email', 'ada.lovelace@example.com');
      await s.deliver({ type: 'update', phase: 'idle', current: '1.1.8', next: null, notes: null, message: null, percent: 0, profilePending: false });
      await s.page.evaluate(() => document.fonts.ready);
      const signin = path.join(outDir, `signin-${lang}-${scheme}.png`);
      await s.page.screenshot({ path: signin });
      console.log(path.basename(signin), JSON.stringify(await metrics(s.page)));
      await s.close();
    }

    // The browser dashboard, details open, one game armed.
    const d = await openPage(b.browser, server.origin, { host: null, path: '/ui/', colorScheme: scheme,
      viewport: { width: 1280, height: 900 }, storage: { 'kestrel.secret': SECRET, 'kestrel.showConns': '1' } });
    await waitText(d.page, '#state', 'Boosting', { exact: true });
    await waitText(d.page, '#games', '48 ms');
    server.api.downloadTotal += 3 * 1048576;
    server.api.uploadTotal += 300 * 1024;
    await d.page.waitForFunction(() => document.querySelector('#hero .fig:nth-child(3) .fig-v').textContent !== '–');
    await d.page.click('article.dg:has(.g-name[title="Valorant"]) button.relay[data-target="relay-singapore"]');
    await d.page.evaluate(() => document.fonts.ready);
    const dash = path.join(outDir, `dashboard-${scheme}.png`);
    await d.page.screenshot({ path: dash, fullPage: true });
    console.log(path.basename(dash), JSON.stringify(await metrics(d.page)));
    await d.close();
  }
} finally {
  await server.close();
  await b.close();
}
