// The sign-in view of the local copy, the choice of language and the host channel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, openPage, stateMessage, textOf, waitText, WAIT } from './harness.mjs';

let b;
let server;
before(async () => { b = await launchBrowser(); server = await startServer(); });
after(async () => { await server.close(); await b.close(); });

const open = (options) => openPage(b.browser, server.origin, options);
const login = (fields = {}) => stateMessage({ state: 'login', user: '', canSignOut: false, ...fields });
const focusedId = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

test('the page finds its host through the bridge, else through WebView2, and says ready', async () => {
  for (const host of ['bridge', 'webview']) {
    const p = await open({ host });
    assert.deepEqual(await p.posted(), [{ type: 'ready' }], host);
    assert.ok(await p.page.evaluate(() => document.body.classList.contains('compact')), host);
    await p.deliver(login());
    await waitText(p.page, '#app h1', 'Welcome to Tarnwick');
    await p.page.click('#login-account');
    assert.deepEqual((await p.posted()).at(-1), { type: 'account' }, host);
    assert.deepEqual(p.errors, []);
    await p.close();
  }
});

test('without a host the local copy shows the off card and posts nothing', async () => {
  const p = await open({ host: null });
  await waitText(p.page, '#app h1', 'Boost is off');
  assert.equal(await textOf(p.page, '.offcard p'),
    'Your games use your normal internet. Press the button to boost them through Tarnwick.');
  assert.equal(await p.page.evaluate(() => document.activeElement.className), 'power-round');
  assert.equal(await p.page.evaluate(() => document.body.classList.contains('compact')), false);
  await p.page.click('.power-round');
  assert.equal(await p.page.evaluate(() => typeof window.__posted), 'undefined');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a repeated login state keeps what the user typed; any change rebuilds and ticks remember again', async () => {
  const p = await open();
  await p.deliver(login());
  await p.page.fill('#login-email', 'typed@example.com');
  await p.page.fill('#login-password', 'half-typed');
  await p.page.uncheck('#login-remember');

  await p.deliver(login());
  assert.equal(await p.page.inputValue('#login-email'), 'typed@example.com');
  assert.equal(await p.page.inputValue('#login-password'), 'half-typed');
  assert.equal(await p.page.isChecked('#login-remember'), false);

  // A changed detail, a changed language and any other state each rebuild the view.
  for (const next of [login({ detail: 'Session expired' }), login({ detail: 'Session expired', lang: 'my' }),
    stateMessage({ state: 'signing-in', lang: 'my' }), login({ lang: 'my' })]) {
    await p.page.uncheck('#login-remember').catch(() => {});
    await p.deliver(next);
    assert.equal(await p.page.isChecked('#login-remember'), true, JSON.stringify(next));
    assert.equal(await p.page.inputValue('#login-password'), '');
  }
  await p.close();
});

test('sign-in posts the trimmed address and the password as typed; a failure keeps the address', async () => {
  const p = await open();
  await p.deliver(login());
  assert.equal(await focusedId(p.page), 'login-email');
  await p.page.fill('#login-email', '  ada@example.com ');
  await p.page.fill('#login-password', ' secret pw ');
  await p.page.uncheck('#login-remember');
  await p.page.click('#login button[type=submit]');
  assert.deepEqual((await p.posted()).at(-1),
    { type: 'login', email: 'ada@example.com', password: ' secret pw ', remember: false });

  await p.deliver(stateMessage({ state: 'signing-in', detail: 'an old detail', user: '' }));
  assert.equal(await p.page.locator('.form-error').count(), 0);
  for (const sel of ['#login-email', '#login-password', '#login button[type=submit]']) {
    assert.equal(await p.page.isDisabled(sel), true, sel);
  }
  assert.equal(await textOf(p.page, '#login button[type=submit]'), 'Signing in…');

  await p.deliver(login({ detail: 'Wrong e-mail or password.' }));
  assert.equal(await textOf(p.page, '#login [role=alert]'), 'Wrong e-mail or password.');
  assert.equal(await p.page.inputValue('#login-email'), 'ada@example.com');
  assert.equal(await p.page.inputValue('#login-password'), '');
  assert.equal(await focusedId(p.page), 'login-password');
  assert.equal(await p.page.isChecked('#login-remember'), true);
  await p.close();
});

test('the browser blocks a sign-in with an empty field or a malformed address', async () => {
  const p = await open();
  await p.deliver(login());
  for (const [email, password] of [['', 'pw'], ['ada@example.com', ''], ['not-an-address', 'pw']]) {
    await p.page.fill('#login-email', email);
    await p.page.fill('#login-password', password);
    await p.page.click('#login button[type=submit]');
  }
  assert.deepEqual(await p.postedOf('login'), []);
  await p.close();
});

test('switching language keeps the typed address and moves the focus to the password', async () => {
  const p = await open();
  await p.deliver(login());
  assert.equal(await textOf(p.page, '#login-lang'), 'မြန်မာ');
  await p.page.fill('#login-email', '  bob@example.com  ');
  await p.page.click('#login-lang');
  assert.deepEqual((await p.posted()).at(-1), { type: 'lang', lang: 'my' });

  await p.deliver(login({ lang: 'my' }));
  assert.equal(await p.page.inputValue('#login-email'), 'bob@example.com');
  assert.equal(await focusedId(p.page), 'login-password');
  assert.equal(await textOf(p.page, '#login-lang'), 'English');
  await p.page.click('#login-lang');
  assert.deepEqual((await p.posted()).at(-1), { type: 'lang', lang: 'en' });
  await p.close();
});

test('any lang but "en" shows the page in Burmese, with its exact texts', async () => {
  const p = await open();
  const cases = [
    { lang: 'en', title: 'Welcome to Tarnwick', html: 'en' },
    { lang: 'my', title: 'Tarnwick မှ ကြိုဆိုပါတယ်', html: 'my' },
    { lang: 'EN', title: 'Tarnwick မှ ကြိုဆိုပါတယ်', html: 'my' },
    { lang: '', title: 'Tarnwick မှ ကြိုဆိုပါတယ်', html: 'my' },
    { lang: undefined, title: 'Tarnwick မှ ကြိုဆိုပါတယ်', html: 'my' },
    { lang: 'fr', title: 'Tarnwick မှ ကြိုဆိုပါတယ်', html: 'my' },
  ];
  for (const c of cases) {
    await p.deliver(stateMessage({ state: 'off' })); // force a rebuild between cases
    await p.deliver(login({ lang: c.lang }));
    assert.equal(await textOf(p.page, '#app h1'), c.title, String(c.lang));
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), c.html, String(c.lang));
  }
  // Burmese, byte for byte.
  const texts = await p.page.evaluate(() => ({
    sub: document.querySelector('.lead').textContent,
    labels: [...document.querySelectorAll('#login label')].map((l) => l.textContent),
    show: document.querySelector('#login-show').textContent,
    submit: document.querySelector('#login button[type=submit]').textContent,
    hint: document.querySelector('#login .hint').textContent,
  }));
  assert.deepEqual(texts, {
    sub: 'Tarnwick အကောင့်နဲ့ ဝင်ပါ။ ဂိမ်းတွေ မြန်တဲ့ လမ်းကြောင်းကနေ သွားပါမယ်။',
    labels: ['အီးမေးလ်', 'စကားဝှက်', 'ဒီ PC မှာ မှတ်ထားမယ်'],
    show: 'ပြမယ်',
    submit: 'ဝင်မယ်',
    hint: 'အကောင့် မရှိသေးဘူးလား? Website မှာ ဖွင့်ပါ',
  });
  await p.close();
});

test('the show button turns the password into plain text and back', async () => {
  const p = await open();
  await p.deliver(login());
  await p.page.fill('#login-password', 'pw');
  const look = () => p.page.evaluate(() => [document.querySelector('#login-password').type,
    document.querySelector('#login-show').textContent, document.querySelector('#login-show').getAttribute('aria-pressed')]);
  assert.deepEqual(await look(), ['password', 'Show', 'false']);
  await p.page.click('#login-show');
  assert.deepEqual(await look(), ['text', 'Hide', 'true']);
  await p.page.click('#login-show');
  assert.deepEqual(await look(), ['password', 'Show', 'false']);
  assert.equal(await p.page.inputValue('#login-password'), 'pw');
  await p.close();
});

test('the Burmese text is drawn with the page\'s own web font', async () => {
  const p = await open();
  await p.deliver(login({ lang: 'my' }));
  await p.page.waitForFunction(() => document.fonts.status === 'loaded' &&
    [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Tarnwick Myanmar' && f.status === 'loaded'), null, WAIT);
  const cdp = await p.context.newCDPSession(p.page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument');
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#app h1' });
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  const burmese = fonts.filter((f) => f.isCustomFont);
  assert.ok(burmese.length > 0 && burmese[0].familyName.includes('Myanmar'), JSON.stringify(fonts));
  await p.close();
});

// The page's font carries the weights itself: Burmese at 700 puts down clearly more ink than at
// 400, in that face alone (a face of one weight would draw both alike).
test('Burmese in the page\'s own font is bold at weight 700', async () => {
  const p = await open();
  await p.deliver(login({ lang: 'my' }));
  const ink = await p.page.evaluate(async () => {
    await document.fonts.load('700 32px "Tarnwick Myanmar"', 'ဂိမ်းများ');
    await document.fonts.load('400 32px "Tarnwick Myanmar"', 'ဂိမ်းများ');
    const faces = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Tarnwick Myanmar');
    const count = (weight) => {
      const canvas = document.createElement('canvas');
      canvas.width = 600;
      canvas.height = 80;
      const ctx = canvas.getContext('2d');
      ctx.font = weight + ' 32px "Tarnwick Myanmar", monospace';
      ctx.fillText('ဂိမ်းများ ချိတ်ဆက်ပြီး အကောင့်ထွက်မယ်', 4, 50);
      const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      let n = 0;
      for (let i = 3; i < data.length; i += 4) n += data[i] > 127 ? 1 : 0;
      return n;
    };
    return { loaded: faces.map((f) => f.status), regular: count(400), bold: count(700) };
  });
  assert.deepEqual(ink.loaded, ['loaded']);
  assert.ok(ink.bold > ink.regular * 1.2, JSON.stringify(ink));
  await p.close();
});
