// The byte and time formatters and the speed line, on a clock the test drives.
import { describe, it, before, after } from 'node:test';
import { strict as assert } from 'node:assert';
import { browserPage, cleanup, expectText, startServer, tmpDir } from './lib.mjs';

const FMT = [
  [0, '0 B'],
  [1023, '1023 B'],
  [1024, '1.00 KB'],
  [1536, '1.50 KB'],
  [10235, '10.00 KB'],
  [10240, '10.0 KB'],
  [1048575, '1024.0 KB'],
  [8388608, '8.00 MB'],
  [1500000000, '1.40 GB'],
  [1125899906842624, '1024.0 TB'],
  [1152921504606846976, '1048576.0 TB'],
  [512.5, '512.5 B'],
];

const FMT_T = [
  [0.2, '1s'],
  [59, '59s'],
  [59.5, '60s'],
  [60, '1m 0s'],
  [125, '2m 5s'],
  [125.3, '2m 6s'],
  [119.5, '1m 60s'],
  [Infinity, ''],
  [NaN, ''],
];

// Stops the page's clock a little ahead of where it stands; the clock is
// kept across navigations, so a fixed time would soon lie in the past.
async function pause(page) {
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
}

describe('formatters and speed line', () => {
  let server, context, page;
  before(async () => {
    server = await startServer(tmpDir());
    ({ context, page } = await browserPage());
    await page.clock.install({ time: 0 });
  });
  after(async () => {
    await context?.close();
    await server?.stop();
    cleanup();
  });

  it('fmt gives the texts of the table', async () => {
    await page.goto(server.local);
    const got = await page.evaluate(rows => rows.map(([b]) => fmt(b)), FMT);
    assert.deepEqual(FMT.map((r, i) => [r[0], got[i]]), FMT);
  });

  it('fmtT gives the texts of the table', async () => {
    await page.goto(server.local);
    const got = await page.evaluate(rows => rows.map(([s]) => fmtT(s)), FMT_T);
    assert.deepEqual(FMT_T.map((r, i) => [r[0], got[i]]), FMT_T);
  });

  // Each case starts from a fresh page (rate 0): bytes credited during one
  // tick and the bytes left, then the line after that tick.
  const FIRST_TICK = [
    ['the worked example', 6000000, 1500000000, '11.4 MB/s · 96 Mbps · 1.40 GB left · ~2m 5s'],
    ['a megabit tie goes up', 93750, 1000000, '183.1 KB/s · 2 Mbps · 976.6 KB left · ~6s'],
    ['a slow rate stays in bytes', 256, 1000, '512 B/s · 0 Mbps · 1000 B left · ~2s'],
    ['nothing left shows nothing', 6000000, 0, ''],
  ];
  for (const [name, credited, left, line] of FIRST_TICK) {
    it(`speed line: ${name}`, async () => {
      await page.goto(server.local);
      await pause(page);
      await expectText(page.locator('#speed'), '');
      await page.evaluate(([c, l]) => { sent += c; left = l; }, [credited, left]);
      await page.clock.runFor(500);
      await expectText(page.locator('#speed'), line);
    });
  }

  it('speed line: smooths, divides by the time really elapsed and fades out', async () => {
    await page.goto(server.local);
    await pause(page);
    await page.evaluate(() => { sent += 6000000; left = 1500000000; });
    // A late tick: 6,000,000 bytes over 2 s.
    await page.clock.fastForward(2000);
    await expectText(page.locator('#speed'), '2.86 MB/s · 24 Mbps · 1.40 GB left · ~8m 20s');
    await page.evaluate(() => { sent += 6000000; });
    await page.clock.runFor(500);
    // 0.6 × 3,000,000 + 0.4 × 12,000,000
    await expectText(page.locator('#speed'), '6.29 MB/s · 53 Mbps · 1.40 GB left · ~3m 48s');
    await page.clock.runFor(500);
    await expectText(page.locator('#speed'), '3.78 MB/s · 32 Mbps · 1.40 GB left · ~6m 19s');
    await page.evaluate(() => { left = 100; });
    // 3,960,000 × 0.6^29 is just above 1 B/s; one more tick brings it below.
    await page.clock.runFor(500 * 29);
    await expectText(page.locator('#speed'), /^1\.\d+ B\/s · 0 Mbps · 100 B left · ~1m \d+s$/);
    await page.clock.runFor(500);
    await expectText(page.locator('#speed'), '');
  });
});
