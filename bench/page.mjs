#!/usr/bin/env node
// Sending one large file from the page against a bare fetch loop, side by side.
//
// Makes a file of SIZE bytes (on /dev/shm when it exists), starts the
// program (a Release build) on a fresh folder and opens its page in
// headless Chromium over loopback.
// Alternately, it sends the file from the page (picked through the file
// chooser, as a user would) and from a bare loop in the same page: one
// start request, six 8 MiB chunk PUTs in flight, one finish. Prints the
// median MB/s of each and their ratio (page / bare; higher is better).
//
// usage: QUORVEL_BIN=build-release/quorvel node bench/page.mjs [--mib N] [--reps N] [--dir D]
//   --dir: where the file and the shared folder go (default /dev/shm, else the temp folder)
//   Needs tests/browser/node_modules (run `npm ci` there).
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { cleanup, launch, MiB, open, routeCdn, startServer, tmpDir } from '../tests/browser/lib.mjs';

const { values: opt } = parseArgs({
  options: { mib: { type: 'string', default: '1024' }, reps: { type: 'string', default: '3' }, dir: { type: 'string' } },
});
const size = Number(opt.mib) * MiB;
const reps = Number(opt.reps);
// On tmpfs where there is one: disk writeback between rounds is noise.
const base = opt.dir ?? (fs.existsSync('/dev/shm') ? '/dev/shm' : undefined);
if (base) process.env.TMPDIR = base;

const median = a => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
const mbps = ms => size / 1e6 / (ms / 1000);

// The bare loop: what the browser manages with the same requests and no page logic.
async function bare(file, name) {
  const CH = 8 * 1024 * 1024;
  const t0 = performance.now();
  const r = await fetch('/api/start', { method: 'POST', body: JSON.stringify({ path: name, size: file.size }) });
  const { id } = await r.json();
  let next = 0;
  const worker = async () => {
    while (next < file.size) {
      const off = next;
      next += CH;
      const res = await fetch(`/api/chunk?id=${id}&off=${off}`, { method: 'PUT', body: file.slice(off, off + CH) });
      if (!res.ok) throw new Error(await res.text());
    }
  };
  await Promise.all(Array.from({ length: 6 }, worker));
  const done = await fetch('/api/done?id=' + id, { method: 'POST' });
  if (!done.ok) throw new Error(await done.text());
  await done.json();
  return performance.now() - t0;
}

const src = tmpDir('quorvel-bench-src-');
const share = tmpDir('quorvel-bench-share-');
const file = path.join(src, 'big.bin');
{
  const block = Buffer.alloc(8 * MiB);
  for (let i = 0; i < block.length; i += 4) block.writeUInt32LE((Math.random() * 2 ** 32) >>> 0, i);
  const fd = fs.openSync(file, 'w');
  for (let off = 0; off < size; off += block.length) fs.writeSync(fd, block, 0, Math.min(block.length, size - off));
  fs.closeSync(fd);
}

const server = await startServer(share);
const context = await launch();
try {
  await routeCdn(context, 'serve');
  const page = context.pages()[0] ?? await context.newPage();
  await open(page, server.local);
  // While any route is set, every request is held for the test process to
  // look at, bodies included; the transfers must not pay for that.
  await context.unrouteAll({ behavior: 'wait' });
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'benchFile';
    input.hidden = true;
    document.body.append(input);
  });
  await page.setInputFiles('#benchFile', file);

  // The page is timed inside the browser too: from the chooser's change
  // event (seen before the page's own handler) to the row turning done.
  await page.evaluate(() => {
    document.addEventListener('change', () => { window.benchStart = performance.now(); }, true);
    new MutationObserver(() => {
      const n = document.querySelectorAll('#list .item.done').length;
      if (n !== window.benchDone) { window.benchDone = n; window.benchEnd = performance.now(); }
    }).observe(document.getElementById('list'), { subtree: true, attributes: true, childList: true });
  });

  const times = { page: [], bare: [] };
  const runBare = async i => {
    const name = `bare-${i}.bin`;
    times.bare.push(await page.evaluate(`(${bare})(document.getElementById('benchFile').files[0], ${JSON.stringify(name)})`));
    fs.rmSync(path.join(share, name));
  };
  const runPage = async i => {
    const chooser = page.waitForEvent('filechooser');
    await page.getByText('choose files').click();
    await (await chooser).setFiles(file);
    await page.waitForFunction(n => window.benchDone === n, i + 1, { polling: 100, timeout: 600000 });
    if (await page.locator('#list .item.err').count()) throw new Error('the page failed to send the file');
    times.page.push(await page.evaluate(() => benchEnd - benchStart));
    for (const f of fs.readdirSync(share)) fs.rmSync(path.join(share, f));
  };
  for (let i = 0; i < reps; i++) {
    // Alternate which goes first, so that a drifting machine favours neither.
    if (i % 2) { await runPage(i); await runBare(i); } else { await runBare(i); await runPage(i); }
    console.log(`round ${i + 1}: bare ${mbps(times.bare[i]).toFixed(0)} MB/s, page ${mbps(times.page[i]).toFixed(0)} MB/s`);
  }
  const p = mbps(median(times.page));
  const b = mbps(median(times.bare));
  console.log(`file ${opt.mib} MiB, ${reps} rounds, medians:`);
  console.log(`  page          ${p.toFixed(0)} MB/s`);
  console.log(`  bare fetch    ${b.toFixed(0)} MB/s`);
  console.log(`  ratio page/bare ${(p / b).toFixed(3)} (target >= 0.95)`);
} finally {
  await context.close();
  await server.stop();
  cleanup();
}
