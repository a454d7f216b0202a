// Retries and failures of the upload engine, with the server's answers
// replaced through request interception and the pauses run on a test clock.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import { strict as assert } from 'node:assert';
import fs from 'node:fs';
import path from 'node:path';
import {
  browserPage, cleanup, content, eventually, expectText, MiB, open, startServer, tmpDir, writeFile,
} from './lib.mjs';

const isApi = name => u => u.pathname === `/api/${name}`;
const off = route => Number(new URL(route.request().url()).searchParams.get('off'));
const DISK_FULL = 'write /srv/share/a.bin.fenlopart: no space left on device\n';

describe('retries and failures', () => {
  let server, context, page, dir, src;
  before(async () => {
    dir = tmpDir();
    src = tmpDir('quorvel-src-');
    server = await startServer(dir);
    ({ context, page } = await browserPage());
    await page.clock.install();
    // Notes every pause the page asks for, so the test can run exactly it.
    await context.addInitScript(() => {
      const setTimeoutFake = window.setTimeout;
      window.pauses = [];
      window.setTimeout = (fn, ms, ...a) => { pauses.push(ms); return setTimeoutFake(fn, ms, ...a); };
    });
  });
  beforeEach(async () => {
    await open(page, server.local);
    await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
  });
  afterEach(async () => {
    await page.unrouteAll({ behavior: 'ignoreErrors' });
  });
  after(async () => {
    await context?.close();
    await server?.stop();
    cleanup();
  });

  // Runs each pause as soon as the page has asked for it; gives the pauses seen.
  async function runPauses(count) {
    for (let i = 0; i < count; i++) {
      const ms = await eventually(async () => {
        const p = await page.evaluate(n => pauses[n], i);
        assert.notEqual(p, undefined, `pause ${i + 1} was not asked for`);
        return p;
      });
      await page.clock.runFor(ms);
    }
    return page.evaluate(() => pauses);
  }

  async function pick(files) {
    const chooser = page.waitForEvent('filechooser');
    await page.getByText('choose files').click();
    await (await chooser).setFiles(files);
  }

  const item = name => page.locator('#list .item', { has: page.locator('.name', { hasText: name }) });

  it('retries a chunk that fails four times, then saves the file whole', async () => {
    const data = content(100 * 1024);
    let attempts = 0;
    await page.route(isApi('chunk'), route => {
      if (++attempts <= 4) return route.fulfill({ status: 500, contentType: 'text/plain', body: DISK_FULL });
      return route.continue();
    });
    await pick([{ name: 'flaky.bin', mimeType: 'application/octet-stream', buffer: data }]);
    assert.deepEqual(await runPauses(4), [1000, 2000, 3000, 4000]);
    await expectText(item('flaky.bin').locator('.info'), '100.0 KB · saved as flaky.bin');
    assert.equal(attempts, 5);
    assert.ok(fs.readFileSync(path.join(dir, 'flaky.bin')).equals(data));
  });

  const ALWAYS = [
    ['an error answer', route => route.fulfill({ status: 500, contentType: 'text/plain', body: DISK_FULL }),
      'Failed: ' + DISK_FULL],
    ['a network failure', route => route.abort('connectionreset'), 'Failed: Failed to fetch'],
  ];
  for (const [n, [what, answer, message]] of ALWAYS.entries()) {
    const bad = `bad${n}.bin`;
    const next = `next${n}.txt`;
    it(`gives a chunk five attempts, then fails the file on ${what} and goes on`, async () => {
      // Two chunks; the one at 8 MiB always fails, the other arrives.
      const attempts = [];
      await page.route(isApi('chunk'), route => {
        attempts.push(off(route));
        return off(route) === 8 * MiB ? answer(route) : route.continue();
      });
      // The next file's start waits until the failure has been looked at.
      let release;
      const held = new Promise(r => { release = r; });
      await page.route(isApi('start'), async route => {
        if (route.request().postData().includes(next)) await held;
        await route.continue();
      });
      let finishes = 0;
      page.on('request', r => { if (r.url().includes('/api/done')) finishes++; });
      try {
        await pick([
          writeFile(path.join(src, bad), content(10 * MiB)),
          writeFile(path.join(src, next), 'x'.repeat(1000)),
        ]);
        assert.deepEqual(await runPauses(4), [1000, 2000, 3000, 4000]);
        await expectText(item(bad).locator('.info'), message);
        assert.match(await item(bad).getAttribute('class'), /\berr\b/);
        assert.equal(attempts.filter(o => o === 8 * MiB).length, 5);
        assert.deepEqual(attempts.filter(o => o !== 8 * MiB), [0]);
        // 8 of 10 MiB were credited before the failure: the bar stays there.
        assert.equal(await item(bad).locator('.bar i').evaluate(i => i.style.width), '80%');
        // What is left is the next file alone.
        assert.equal(await page.evaluate(() => left), 1000);
        await page.clock.runFor(500);
        await expectText(page.locator('#speed'), /· 1000 B left · ~/);
        release();
        await expectText(item(next).locator('.info'), `1000 B · saved as ${next}`);
        assert.equal(finishes, 1, 'a finish was sent for the failed file');
        assert.equal(fs.existsSync(path.join(dir, bad)), false);
        assert.equal(await page.evaluate(() => left), 0);
      } finally {
        release();
      }
    });
  }

  it('counts a chunk that arrives after its file failed as sent only', async () => {
    // The short chunk at 8 MiB fails at once; the first is held until then.
    let release;
    const held = new Promise(r => { release = r; });
    await page.route(isApi('chunk'), async route => {
      if (off(route) === 8 * MiB) return route.fulfill({ status: 400, contentType: 'text/plain', body: 'bad request\n' });
      await held;
      return route.continue();
    });
    let holdNext;
    const nextHeld = new Promise(r => { holdNext = r; });
    await page.route(isApi('start'), async route => {
      if (route.request().postData().includes('after.txt')) await nextHeld;
      await route.continue();
    });
    try {
      await pick([
        writeFile(path.join(src, 'late.bin'), content(8 * MiB + 1000)),
        writeFile(path.join(src, 'after.txt'), 'y'.repeat(2000)),
      ]);
      await runPauses(4);
      await expectText(item('late.bin').locator('.info'), 'Failed: bad request\n');
      const before = await page.evaluate(() => [sent, left]);
      assert.equal(before[1], 2000);
      release();
      await eventually(async () => assert.equal(await page.evaluate(() => sent), before[0] + 8 * MiB));
      assert.equal(await page.evaluate(() => left), 2000);
      assert.equal(await item('late.bin').locator('.info').textContent(), 'Failed: bad request\n');
      assert.equal(await item('late.bin').locator('.bar i').evaluate(i => i.style.width), '');
      holdNext();
      await expectText(item('after.txt').locator('.info'), '1.95 KB · saved as after.txt');
    } finally {
      release();
      holdNext();
    }
  });

  const REFUSED = [
    ['start answered with the gate refusal', 'start',
      route => route.fulfill({ status: 403, contentType: 'text/plain; charset=utf-8',
        body: 'Open the full link shown on the computer running Quorvel.\n' }),
      /^Failed: .*JSON/s],
    ['start failing on the network', 'start', route => route.abort('connectionrefused'),
      /^Failed: Failed to fetch$/],
    ['finish answered with an error', 'done',
      route => route.fulfill({ status: 500, contentType: 'text/plain', body: 'rename /x.fenlopart /x: access denied\n' }),
      /^Failed: rename \/x\.fenlopart \/x: access denied\n$/],
    ['finish answered with a body that is not JSON', 'done',
      route => route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok\n' }),
      /^Failed: .*JSON/s],
  ];
  for (const [n, [what, api, answer, message]] of REFUSED.entries()) {
    const first = `first${n}.txt`;
    const second = `second${n}.txt`;
    it(`fails the row on ${what}; the next file starts at once`, async () => {
      let refused = false;
      await page.route(isApi(api), route => {
        if (!refused && route.request().url().includes(`/api/${api}`)) {
          refused = true;
          return answer(route);
        }
        return route.continue();
      });
      const chunks = [];
      page.on('request', r => { if (r.url().includes('/api/chunk')) chunks.push(r.url()); });
      await pick([
        { name: first, mimeType: 'text/plain', buffer: Buffer.from('first') },
        { name: second, mimeType: 'text/plain', buffer: Buffer.from('second') },
      ]);
      await expectText(item(first).locator('.info'), message);
      assert.match(await item(first).getAttribute('class'), /\berr\b/);
      assert.doesNotMatch(await item(first).locator('.info').textContent(), /Open the full link/);
      await expectText(item(second).locator('.info'), `6 B · saved as ${second}`);
      assert.equal(chunks.length, api === 'start' ? 1 : 2);
      assert.deepEqual(await page.evaluate(() => [left, pauses]), [0, []]);
    });
  }
});
