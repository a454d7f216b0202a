// Sending files from the page to the real server: chunking, rows, saved bytes.
import { describe, it, before, after, beforeEach } from 'node:test';
import { strict as assert } from 'node:assert';
import fs from 'node:fs';
import path from 'node:path';
import {
  browserPage, cleanup, content, eventually, expectCount, expectText, launch, MiB, open, openUnrouted,
  startServer, tmpDir, writeFile,
} from './lib.mjs';

// Records the upload protocol as the page speaks it: starts in order with
// their paths and ids, and the chunk offsets of each id.
function track(page) {
  const log = { starts: [], chunks: {}, dones: [], infos: 0 };
  page.on('request', r => {
    const u = new URL(r.url());
    if (u.pathname === '/api/chunk') (log.chunks[u.searchParams.get('id')] ??= []).push(Number(u.searchParams.get('off')));
    if (u.pathname === '/api/done') log.dones.push(u.searchParams.get('id'));
    if (u.pathname === '/api/info') log.infos++;
  });
  page.on('response', async r => {
    const u = new URL(r.url());
    if (u.pathname !== '/api/start') return;
    const entry = { path: JSON.parse(r.request().postData()).path };
    log.starts.push(entry);
    entry.id = (await r.json().catch(() => ({}))).id;
  });
  log.offsets = p => {
    const s = log.starts.find(e => e.path === p);
    return (log.chunks[s?.id] ?? []).slice().sort((a, b) => a - b);
  };
  return log;
}

async function pickFiles(page, files) {
  const waiting = page.waitForEvent('filechooser');
  await page.getByText('choose files').click();
  const chooser = await waiting;
  assert.equal(await chooser.element().getAttribute('id'), 'pick');
  assert.equal(chooser.isMultiple(), true);
  await chooser.setFiles(files);
}

const row = (page, name) => page.locator('#list .item', { has: page.locator('.name', { hasText: new RegExp(`^${name.replace(/[.()]/g, '\\$&')}$`) }) });

describe('sending files', () => {
  let server, context, page, dir, src;
  before(async () => {
    context = await launch();
    page = context.pages()[0] ?? await context.newPage();
  });
  beforeEach(async () => {
    await server?.stop();
    dir = tmpDir();
    src = tmpDir('quorvel-src-');
    server = await startServer(dir);
  });
  after(async () => {
    await context?.close();
    await server?.stop();
    cleanup();
  });

  it('sends picked files in 8 MiB chunks and saves them byte for byte', async () => {
    const sizes = { 'exact.bin': 8 * MiB, 'plus1.bin': 8 * MiB + 1, 'empty.bin': 0, 'three.bin': 16 * MiB + 1 };
    const files = Object.entries(sizes).map(([name, size]) => writeFile(path.join(src, name), content(size)));
    await openUnrouted(context, page, server.local);
    const log = track(page);
    await pickFiles(page, files);

    // The last of a batch is on top; every row says it is sending.
    await expectText(page.locator('#list .item .name').first(), 'three.bin');
    assert.deepEqual(await page.locator('#list .item .name').allTextContents(),
      ['three.bin', 'empty.bin', 'plus1.bin', 'exact.bin']);
    const done = {
      'exact.bin': '8.00 MB · saved as exact.bin',
      'plus1.bin': '8.00 MB · saved as plus1.bin',
      'empty.bin': '0 B · saved as empty.bin',
      'three.bin': '16.0 MB · saved as three.bin',
    };
    for (const [name, text] of Object.entries(done)) {
      await expectText(row(page, name).locator('.info'), text, 60000);
      assert.equal(await row(page, name).locator('.top .muted').textContent(), '↑ Sending');
      assert.match(await row(page, name).getAttribute('class'), /\bdone\b/);
      assert.equal(await row(page, name).locator('.bar i').evaluate(i => i.style.width), '100%');
    }

    assert.deepEqual(log.starts.map(s => s.path), ['exact.bin', 'plus1.bin', 'empty.bin', 'three.bin']);
    assert.deepEqual(log.offsets('exact.bin'), [0]);
    assert.deepEqual(log.offsets('plus1.bin'), [0, 8388608]);
    assert.deepEqual(log.offsets('empty.bin'), []);
    assert.deepEqual(log.offsets('three.bin'), [0, 8388608, 16777216]);
    assert.equal(log.dones.length, 4);
    for (const f of files) assert.ok(fs.readFileSync(f).equals(fs.readFileSync(path.join(dir, path.basename(f)))), f);

    // The listing is reloaded when the queue has run empty.
    await expectCount(page.locator('#files .row'), 4);
    assert.deepEqual(await page.evaluate(() => [running, left]), [false, 0]);
  });

  it('credits the last chunk of 8 MiB + 1 with 1 byte', async () => {
    const file = writeFile(path.join(src, 'plus1.bin'), content(8 * MiB + 1));
    await openUnrouted(context, page, server.local);
    let release;
    const held = new Promise(r => { release = r; });
    await page.route(u => u.pathname === '/api/chunk', async route => {
      if (new URL(route.request().url()).searchParams.get('off') === '0') await held;
      await route.continue();
    });
    try {
      await pickFiles(page, [file]);
      await expectText(row(page, 'plus1.bin').locator('.info'), '1 B of 8.00 MB');
      release();
      await expectText(row(page, 'plus1.bin').locator('.info'), '8.00 MB · saved as plus1.bin');
      assert.ok(fs.readFileSync(file).equals(fs.readFileSync(path.join(dir, 'plus1.bin'))));
    } finally {
      release();
      await page.unrouteAll();
    }
  });

  it('queues the same file chosen twice and shows the name the server chose', async () => {
    const file = writeFile(path.join(src, 'b.txt'), 'twice');
    writeFile(path.join(dir, 'b.txt'), 'already here');
    await openUnrouted(context, page, server.local);
    await pickFiles(page, [file]);
    await pickFiles(page, [file]);
    await expectCount(page.locator('#list .item'), 2);
    assert.deepEqual(await page.locator('#list .item .name').allTextContents(), ['b.txt', 'b.txt']);
    await expectText(page.locator('#list .item .info').last(), '5 B · saved as b (1).txt');
    await expectText(page.locator('#list .item .info').first(), '5 B · saved as b (2).txt');
    assert.equal(fs.readFileSync(path.join(dir, 'b.txt'), 'utf8'), 'already here');
    assert.equal(fs.readFileSync(path.join(dir, 'b (2).txt'), 'utf8'), 'twice');
  });

  it('sends a whole folder under its relative paths; only the folder chooser opens', async () => {
    const photos = path.join(src, 'Photos');
    const a = writeFile(path.join(photos, 'a.jpg'), content(3000));
    const b = writeFile(path.join(photos, 'sub/b.jpg'), content(9 * MiB));
    await openUnrouted(context, page, server.local);
    const url = page.url();
    const choosers = [];
    page.on('filechooser', c => choosers.push(c));
    await page.getByRole('link', { name: 'choose a folder' }).click();
    await eventually(() => assert.equal(choosers.length, 1));
    assert.equal(await choosers[0].element().getAttribute('id'), 'pickFolder');
    await choosers[0].setFiles(photos);

    await expectText(row(page, 'Photos/sub/b.jpg').locator('.info'), '9.00 MB · saved as b.jpg', 30000);
    await expectText(row(page, 'Photos/a.jpg').locator('.info'), '2.93 KB · saved as a.jpg');
    assert.ok(fs.readFileSync(a).equals(fs.readFileSync(path.join(dir, 'Photos/a.jpg'))));
    assert.ok(fs.readFileSync(b).equals(fs.readFileSync(path.join(dir, 'Photos/sub/b.jpg'))));
    assert.equal(page.url(), url, 'the link changed the address');
    assert.equal(choosers.length, 1);
  });

  it('queues a folder-chooser file without a relative path under its name', async () => {
    await openUnrouted(context, page, server.local);
    // A browser may hand over files without relative paths; give the page one.
    await page.evaluate(() => {
      const input = document.getElementById('pickFolder');
      const dt = new DataTransfer();
      dt.items.add(new File(['loose'], 'loose.txt'));
      input.files = dt.files;
      input.dispatchEvent(new Event('change'));
    });
    await expectText(row(page, 'loose.txt').locator('.info'), '5 B · saved as loose.txt');
    assert.equal(fs.readFileSync(path.join(dir, 'loose.txt'), 'utf8'), 'loose');
    assert.equal(await page.locator('#pickFolder').evaluate(i => i.value), '');
  });

  it('sends files dropped without file-system entries under their names', async () => {
    await openUnrouted(context, page, server.local);
    const dt = await page.evaluateHandle(() => {
      const d = new DataTransfer();
      d.items.add(new File(['one'], 'one.txt'));
      d.items.add(new File(['second'], 'two.txt'));
      return d;
    });
    await page.locator('#drop').dispatchEvent('drop', { dataTransfer: dt });
    await expectText(row(page, 'two.txt').locator('.info'), '6 B · saved as two.txt');
    await expectText(row(page, 'one.txt').locator('.info'), '3 B · saved as one.txt');
    assert.equal(fs.readFileSync(path.join(dir, 'two.txt'), 'utf8'), 'second');
  });
});

describe('the runner', () => {
  let server, context, page, dir;
  before(async () => {
    dir = tmpDir();
    server = await startServer(dir);
    ({ context, page } = await browserPage());
    // A stand-in for the screen wake lock whose answer each test chooses.
    await context.addInitScript(() => {
      window.lockLog = [];
      const mode = localStorage.getItem('wakeLock');
      if (mode === 'absent') delete Navigator.prototype.wakeLock;
      else Object.defineProperty(Navigator.prototype, 'wakeLock', {
        configurable: true,
        get: () => ({
          request: async type => {
            lockLog.push('request ' + type);
            if (mode === 'refuse') throw new DOMException('not allowed', 'NotAllowedError');
            return { release: async () => { lockLog.push('release'); } };
          },
        }),
      });
    });
  });
  after(async () => {
    await context?.close();
    await server?.stop();
    cleanup();
  });

  const LOCK = [
    ['granted', ['request screen', 'release']],
    ['refuse', ['request screen']],
    ['absent', []],
  ];
  for (const [mode, expected] of LOCK) {
    it(`sends whether the wake lock is ${mode}`, async () => {
      await page.goto(server.local);
      await page.evaluate(m => localStorage.setItem('wakeLock', m), mode);
      await page.reload();
      const name = `lock-${mode}.txt`;
      await pickFiles(page, [{ name, mimeType: 'text/plain', buffer: Buffer.from('lock') }]);
      await expectText(row(page, name).locator('.info'), `4 B · saved as ${name}`);
      await eventually(async () => assert.deepEqual(await page.evaluate(() => lockLog), expected));
    });
  }

  it('makes one pass for an empty list: lock asked and released, listing reloaded', async () => {
    await page.evaluate(() => localStorage.setItem('wakeLock', 'granted'));
    await open(page, server.local);
    const reload = page.waitForRequest(r => r.url().endsWith('/api/info'));
    await page.evaluate(() => add([]));
    await reload;
    await eventually(async () => assert.deepEqual(await page.evaluate(() => lockLog), ['request screen', 'release']));
    assert.equal(await page.locator('#list .item').count(), 0);
  });

  it('does not reload the listing during a run, and reloads it once at its end', async () => {
    await page.goto(server.local);
    await page.clock.install();
    await open(page, server.local);
    await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
    let release;
    const held = new Promise(r => { release = r; });
    await page.route(u => u.pathname === '/api/chunk', async route => { await held; await route.continue(); });
    let infos = 0;
    page.on('request', r => { if (r.url().endsWith('/api/info')) infos++; });
    try {
      await pickFiles(page, [{ name: 'slow.txt', mimeType: 'text/plain', buffer: Buffer.from('slow') }]);
      await page.waitForRequest(r => r.url().includes('/api/chunk'));
      await page.clock.runFor(15000);
      assert.equal(infos, 0, 'the listing was reloaded during the run');
      release();
      await expectText(row(page, 'slow.txt').locator('.info'), '4 B · saved as slow.txt');
      await expectText(page.getByRole('link', { name: 'slow.txt' }), 'slow.txt');
      assert.equal(infos, 1);
      // Idle again: the timer reloads every 5 s.
      await page.clock.runFor(5000);
      await eventually(() => assert.equal(infos, 2));
    } finally {
      release();
      await page.unrouteAll();
    }
  });
});
