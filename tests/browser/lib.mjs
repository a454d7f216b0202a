// Shared helpers for the browser tests: the server under test, a headless
// Chromium that can reach nothing but loopback, and waiting assertions.
import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const artifacts = path.join(here, 'artifacts');
export const qrScript = path.join(here, 'node_modules/qrcodejs/qrcode.min.js');
export const CDN_URL = 'https://cdn.jsdelivr.net/npm/qrcodejs@1.0.0/qrcode.min.js';
export const MiB = 1024 * 1024;

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// A signal ends the process through exit, so that the exit handlers below
// (servers, namespaces) still run.
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(sig, () => process.exit(128 + os.constants.signals[sig]));
}

// Temporary folders made by a test file, removed by cleanup().
const made = [];
export function tmpDir(prefix = 'quorvel-') {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.push(d);
  return d;
}
export function cleanup() {
  while (made.length) fs.rmSync(made.pop(), { recursive: true, force: true });
}

// A folder holding a do-nothing xdg-open, so the server never starts a real browser.
let fakeOpenDir;
function fakeOpen() {
  if (!fakeOpenDir) {
    fakeOpenDir = tmpDir('quorvel-bin-');
    fs.writeFileSync(path.join(fakeOpenDir, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  }
  return fakeOpenDir;
}

// Starts the binary named by QUORVEL_BIN on folder and reads the port and
// key from the link on the banner's fourth line.
export async function startServer(folder) {
  const bin = process.env.QUORVEL_BIN;
  if (!bin) throw new Error('QUORVEL_BIN must name the quorvel binary');
  const proc = spawn(bin, [folder], {
    env: { ...process.env, PATH: fakeOpen() + ':' + process.env.PATH },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const kill = () => proc.kill('SIGKILL');
  process.once('exit', kill);
  proc.once('exit', () => process.removeListener('exit', kill));
  let out = '';
  let err = '';
  proc.stderr.on('data', d => { err += d; });
  const link = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no banner within 10 s: ' + out + err)), 10000);
    proc.stdout.on('data', d => {
      out += d;
      const lines = out.split('\n');
      if (lines.length > 4) {
        clearTimeout(timer);
        resolve(lines[3].trim());
      }
    });
    proc.on('exit', code => { clearTimeout(timer); reject(new Error(`server exited with ${code}: ${out}${err}`)); });
  });
  const m = /^http:\/\/(.+):(\d+)\/\?k=([0-9a-f]{8})$/.exec(link);
  if (!m) throw new Error('unexpected link line: ' + link);
  const port = Number(m[2]);
  return {
    proc, link, port, key: m[3],
    local: `http://localhost:${port}/`,
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      const gone = new Promise(r => proc.once('exit', r));
      proc.kill('SIGKILL');
      await gone;
    },
  };
}

// Launches Chromium with a fresh profile. Name resolution is switched off
// except for loopback (and `allow`), so nothing can leak past page.route.
// `netns` runs the browser inside that network namespace.
export async function launch({ netns, allow = [], colorScheme } = {}) {
  const profile = tmpDir('quorvel-profile-');
  let executablePath = '/usr/bin/chromium';
  if (netns) {
    executablePath = path.join(profile, 'chromium-in-ns');
    fs.writeFileSync(executablePath, `#!/bin/sh\nexec ip netns exec ${netns} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  }
  const excluded = ['localhost', '127.0.0.1', '::1', ...allow].map(h => `EXCLUDE ${h}`).join(', ');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: [...CHROMIUM_ARGS, `--host-resolver-rules=MAP * ~NOTFOUND, ${excluded}`],
    colorScheme,
  });
  return context;
}

// A browser whose CDN request is served from the package, and its first page.
export async function browserPage(options) {
  const context = await launch(options);
  await routeCdn(context, 'serve');
  const page = context.pages()[0] ?? await context.newPage();
  return { context, page };
}

// What the CDN request gets: the package's file, or a network failure.
export async function routeCdn(context, mode = 'serve') {
  await context.route('https://cdn.jsdelivr.net/**', route =>
    mode === 'serve'
      ? route.fulfill({ status: 200, contentType: 'application/javascript', body: fs.readFileSync(qrScript) })
      : route.abort('internetdisconnected'));
}

export function sri(file) {
  return 'sha384-' + createHash('sha384').update(fs.readFileSync(file)).digest('base64');
}

// Opens url and waits for the page's first listing answer.
export async function open(page, url) {
  const info = page.waitForResponse(r => new URL(r.url()).pathname === '/api/info');
  await page.goto(url);
  await info;
}

// Opens url with the CDN answered, then drops every route: while any is
// set, each request passes through this process with its body, which makes
// large transfers crawl.
export async function openUnrouted(context, page, url) {
  await routeCdn(context, 'serve');
  await open(page, url);
  await context.unrouteAll({ behavior: 'wait' });
}

// Retries check until it stops throwing or timeout ms have passed; the last
// failure is what the test reports.
export async function eventually(check, timeout = 10000) {
  const end = Date.now() + timeout;
  for (let delay = 10; ; delay = Math.min(delay * 2, 200)) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
    }
    await new Promise(r => setTimeout(r, delay));
  }
}

export async function expectText(locator, expected, timeout) {
  const { strict: assert } = await import('node:assert');
  await eventually(async () => {
    const actual = await locator.textContent({ timeout: 1000 });
    if (expected instanceof RegExp) assert.match(actual, expected);
    else assert.equal(actual, expected);
  }, timeout);
}

export async function expectCount(locator, n, timeout) {
  const { strict: assert } = await import('node:assert');
  await eventually(async () => assert.equal(await locator.count(), n), timeout);
}

// Random content, so a chunk written at the wrong offset shows.
export function content(size) {
  return randomBytes(size);
}

export function writeFile(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
  return file;
}

// A network namespace with a veth pair on a /30 of its own; the test
// process's side is `root`, the browser's side `peer`.
export function makeNetns() {
  const tag = `qvp${process.pid % 100000}`;
  const block = (process.pid % 64) * 4;
  const root = `10.231.7.${block + 1}`;
  const peer = `10.231.7.${block + 2}`;
  const ns = { name: tag, root, peer, vethA: `${tag}a`, vethB: `${tag}b` };
  const ip = (...a) => execFileSync('ip', a, { stdio: 'pipe' });
  try {
    ip('netns', 'add', ns.name);
    ns.remove = () => {
      try { ip('netns', 'del', ns.name); } catch { /* already gone */ }
      try { ip('link', 'del', ns.vethA); } catch { /* went with the namespace */ }
    };
    process.once('exit', ns.remove);
    ip('link', 'add', ns.vethA, 'type', 'veth', 'peer', 'name', ns.vethB);
    ip('link', 'set', ns.vethB, 'netns', ns.name);
    ip('addr', 'add', `${root}/30`, 'dev', ns.vethA);
    ip('link', 'set', ns.vethA, 'up');
    ip('-n', ns.name, 'addr', 'add', `${peer}/30`, 'dev', ns.vethB);
    ip('-n', ns.name, 'link', 'set', ns.vethB, 'up');
    ip('-n', ns.name, 'link', 'set', 'lo', 'up');
  } catch (e) {
    ns.remove?.();
    return { error: String(e.stderr || e.message).trim() };
  }
  return ns;
}

export { chromium };
