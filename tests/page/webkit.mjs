// The page in WebKitGTK, the engine of the program's window, through webkit-driver.py under its
// own Xvfb: pages with the few calls the screenshots need, shaped like the Chromium ones.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const DRIVER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'webkit-driver.py');

export async function launchWebKit() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'tw-webkit-'));
  const env = { ...process.env };
  for (const [key, name] of [['HOME', 'home'], ['XDG_CONFIG_HOME', 'config'], ['XDG_CACHE_HOME', 'cache'],
    ['XDG_DATA_HOME', 'data'], ['XDG_RUNTIME_DIR', 'runtime']]) {
    env[key] = path.join(root, name);
    mkdirSync(env[key], { mode: 0o700 });
  }
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x1024x24', '/usr/bin/python3', DRIVER],
    { stdio: ['pipe', 'pipe', 'pipe'], env });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr = (stderr + chunk).slice(-4000); });
  const waiting = [];
  const exited = new Promise((resolve) => child.on('exit', (code) => {
    for (const w of waiting.splice(0)) w.reject(new Error('the WebKitGTK driver ended (' + code + '): ' + stderr));
    resolve(code);
  }));
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const w = waiting.shift();
    if (!w) return;
    const m = JSON.parse(line);
    if (m.error !== undefined) w.reject(new Error(m.error));
    else w.resolve(m.ok);
  });
  const call = (command) => new Promise((resolve, reject) => {
    waiting.push({ resolve, reject });
    child.stdin.write(JSON.stringify(command) + '\n');
  });

  return {
    // One window at a time: opening another closes the one before.
    async open(url, { width = 440, height = 660, colorScheme = 'light', init = '' } = {}) {
      await call({ cmd: 'open', url, width, height, dark: colorScheme === 'dark', init });
      const evaluate = (fn, arg) => call({ cmd: 'eval', js: 'return await (' + fn.toString() + ')(' + JSON.stringify(arg ?? null) + ');' });
      return {
        evaluate,
        screenshot: (file) => call({ cmd: 'shot', path: file }),
        close: () => call({ cmd: 'close' }),
      };
    },
    async close() {
      child.stdin.end();
      await exited;
      rmSync(root, { recursive: true, force: true });
    },
  };
}
