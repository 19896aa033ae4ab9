// Shared set-up of the page's browser tests: Debian's Chromium driven by playwright-core, a
// loopback server with the page's two copies and a fake Clash API, and a fake program host.
import { chromium } from 'playwright-core';
import http from 'node:http';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'client-ui');
export const SECRET = 'test-secret-0123456789ab';

const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Generous: a loaded 2-core machine runs several browsers at once.
export const WAIT = { timeout: 20000 };

// One browser per test file, with its own home and XDG folders; playwright gives every launch a
// fresh profile folder (its --user-data-dir) under TMPDIR, which points into the same folder.
export async function launchBrowser() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'tw-page-'));
  const dirs = {};
  for (const name of ['home', 'config', 'cache', 'data', 'runtime', 'tmp']) {
    dirs[name] = path.join(root, name);
    mkdirSync(dirs[name], { mode: 0o700 });
  }
  process.env.TMPDIR = dirs.tmp;
  const env = {
    ...process.env,
    HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, XDG_CACHE_HOME: dirs.cache,
    XDG_DATA_HOME: dirs.data, XDG_RUNTIME_DIR: dirs.runtime, TMPDIR: dirs.tmp,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS, env, timeout: 60000,
  });
  return {
    browser,
    async close() {
      await browser.close();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// The bridge the desktop frame injects, with the frame's command replaced by a recorder.
export const BRIDGE = `(() => {
  window.__posted = [];
  const record = (message) => { window.__posted.push(JSON.parse(JSON.stringify(message))); return Promise.resolve(); };
  if (window.__tarnwickHost) return;
  const listeners = [];
  window.__tarnwickHost = {
    postMessage: (message) => record(message),
    addEventListener: (type, listener) => { if (type === 'message') listeners.push(listener); },
  };
  window.__tarnwickDeliver = (data) => { for (const l of listeners) l({ data }); };
})();`;

// WebView2's own channel, which the page falls back to.
const WEBVIEW = `(() => {
  window.__posted = [];
  const listeners = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: (message) => { window.__posted.push(JSON.parse(JSON.stringify(message))); },
    addEventListener: (type, listener) => { if (type === 'message') listeners.push(listener); },
  };
  window.__tarnwickDeliver = (data) => { for (const l of listeners) l({ data }); };
})();`;

function send(res, status, type, body) {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
  res.end(body);
}

// A loopback server: the local copy at "/", the dashboard copy under "/ui/" and, on the same
// origin, a Clash API whose answers each test scripts through `api`.
export async function startServer() {
  const api = {
    secret: SECRET,
    proxies: {},
    connections: [],
    uploadTotal: 0,
    downloadTotal: 0,
    delays: {}, // tag -> ms, or {status} to answer with; unknown tags time out (504)
    failStatus: 0, // answer every API request with this status
    hold: null, // a promise that GET /proxies waits for
    putStatus: 0,
    requests: [],
    reset() {
      Object.assign(api, { secret: SECRET, proxies: {}, connections: [], uploadTotal: 0, downloadTotal: 0, delays: {},
        failStatus: 0, hold: null, putStatus: 0, requests: [] });
    },
    count(method, pathname) {
      return api.requests.filter((r) => r.method === method && r.path === pathname).length;
    },
  };

  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', async () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const p = decodeURIComponent(url.pathname);
      const file = (rel, type) => send(res, 200, type, readFileSync(path.join(UI_DIR, rel)));
      if (req.method === 'GET') {
        if (p === '/' || p === '/index.html' || p === '/ui/' || p === '/ui/index.html') return file('index.html', 'text/html; charset=utf-8');
        if (p === '/fonts/NotoSansMyanmar.woff2' || p === '/ui/fonts/NotoSansMyanmar.woff2') return file('fonts/NotoSansMyanmar.woff2', 'font/woff2');
      }
      api.requests.push({ method: req.method, path: p, query: url.search, auth: req.headers.authorization || '',
        contentType: req.headers['content-type'] || '', body });
      if (req.headers.authorization !== 'Bearer ' + api.secret) return send(res, 401, 'application/json', '{"message":"Unauthorized"}');
      if (api.failStatus) return send(res, api.failStatus, 'text/plain', 'failure');
      const json = (value) => send(res, 200, 'application/json', JSON.stringify(value));
      if (req.method === 'GET' && p === '/proxies') {
        if (api.hold) await api.hold;
        return json({ proxies: api.proxies });
      }
      if (req.method === 'GET' && p === '/connections') {
        return json({ connections: api.connections, uploadTotal: api.uploadTotal, downloadTotal: api.downloadTotal });
      }
      const delay = /^\/proxies\/(.+)\/delay$/.exec(p);
      if (req.method === 'GET' && delay) {
        const d = api.delays[delay[1]];
        if (d && typeof d === 'object' && d.status) return send(res, d.status, 'text/plain', '');
        if (typeof d === 'number') return json({ delay: d });
        return send(res, 504, 'text/plain', 'timeout');
      }
      const select = /^\/proxies\/(.+)$/.exec(p);
      if (req.method === 'PUT' && select) {
        if (api.putStatus) return send(res, api.putStatus, 'text/plain', '');
        const proxy = api.proxies[select[1]];
        let name = null;
        try { name = JSON.parse(body).name; } catch { /* answered below */ }
        if (!proxy || !proxy.all.includes(name)) return send(res, 400, 'text/plain', '');
        proxy.now = name;
        res.writeHead(204);
        return res.end();
      }
      send(res, 404, 'text/plain', 'not found');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = 'http://127.0.0.1:' + server.address().port;
  return {
    origin,
    api,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// Opens one copy of the page in a fresh context (fresh local storage).
//   host: 'bridge' (the frame's bridge), 'webview' (WebView2's channel) or null (a plain browser)
//   path: '/' for the local copy, '/ui/...' for the dashboard copy
export async function openPage(browser, origin, { host = 'bridge', path: where = '/', clock = false,
  storage = null, viewport = { width: 440, height: 660 }, colorScheme = 'light', beforeLoad = null } = {}) {
  const context = await browser.newContext({ viewport, colorScheme });
  if (host === 'bridge') await context.addInitScript(BRIDGE);
  if (host === 'webview') await context.addInitScript(WEBVIEW);
  if (storage) {
    await context.addInitScript((items) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (clock) {
    // Frozen: page time moves only through clock.runFor, however slow the machine is.
    const start = new Date('2030-01-01T00:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
  }
  if (beforeLoad) await beforeLoad(page);
  await page.goto(origin + where);
  return {
    page,
    context,
    errors,
    deliver: (message) => page.evaluate((m) => window.__tarnwickDeliver(m), message),
    posted: () => page.evaluate(() => window.__posted || []),
    postedOf: async (type) => (await page.evaluate(() => window.__posted || [])).filter((m) => m.type === type),
    close: () => context.close(),
  };
}

export function stateMessage(fields = {}) {
  return { type: 'state', state: 'off', detail: '', user: 'ada@example.com', canSignOut: true, version: '1.1.8',
    lang: 'en', games: [], ...fields };
}

// Waits for a condition in node (the fake API's request log) with a generous deadline.
export async function until(check, what, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The text of the first element matching a selector ('' when there is none).
export function textOf(page, selector) {
  return page.evaluate((sel) => { const el = document.querySelector(sel); return el ? el.textContent : ''; }, selector);
}

// Waits until the element's text contains (or, with exact, equals) the given text.
export async function waitText(page, selector, text, { exact = false } = {}) {
  try {
    await page.waitForFunction(([sel, want, whole]) => {
      const el = document.querySelector(sel);
      return !!el && (whole ? el.textContent === want : el.textContent.includes(want));
    }, [selector, text, exact], WAIT);
  } catch (e) {
    throw new Error(`"${selector}" never showed "${text}"; it shows "${await textOf(page, selector)}"`);
  }
}
