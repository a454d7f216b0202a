// The page shell: share card, QR code, listing, local versus remote, theme.
import { describe, it, before, after } from 'node:test';
import { strict as assert } from 'node:assert';
import fs from 'node:fs';
import path from 'node:path';
import {
  artifacts, browserPage, CDN_URL, cleanup, eventually, expectCount, expectText, launch, makeNetns, qrScript,
  routeCdn, sri, startServer, tmpDir, writeFile,
} from './lib.mjs';

const REFUSAL = 'Open the full link shown on the computer running Quorvel.\n';

describe('local page', () => {
  let server, context, page, dir;
  before(async () => {
    dir = tmpDir();
    writeFile(path.join(dir, 'a b/c#d.txt'), 'hello');
    writeFile(path.join(dir, 'big.bin'), Buffer.alloc(1536));
    writeFile(path.join(dir, '<img src=x onerror=pwned=1>.txt'), '');
    server = await startServer(dir);
    ({ context, page } = await browserPage());
  });
  after(async () => {
    await context?.close();
    await server?.stop();
    cleanup();
  });

  it('shows the share card with link, folder and one QR drawing after several refreshes', async () => {
    await page.goto(server.local);
    const card = page.locator('#shareCard');
    await card.waitFor({ state: 'visible' });
    assert.equal(await page.getByRole('heading', { name: 'Connect the other device' }).isVisible(), true);
    await expectText(page.locator('#link'), server.link);
    await expectText(page.locator('#dir'), dir);
    await expectText(page.locator('#dropTitle'), 'Copy files into the shared folder');
    assert.equal(await page.getByText('On the phone or other computer (same Wi-Fi), scan the QR or open:').isVisible(), true);

    const drawing = page.locator('#qr').locator('img:visible, canvas:visible');
    await expectCount(drawing, 1);
    const children = await page.locator('#qr > *').count();
    for (let i = 0; i < 3; i++) await page.evaluate(() => refresh());
    assert.equal(await page.locator('#qr > *').count(), children, 'a later refresh drew again');
    await expectCount(drawing, 1);
    const box = await drawing.boundingBox();
    assert.equal(Math.round(box.width), 170);
    assert.equal(Math.round(box.height), 170);
  });

  it('names the host in both headings', async () => {
    await page.goto(server.local);
    const host = await eventually(async () => {
      const t = await page.locator('#host').textContent();
      assert.match(t, /^· /);
      return t.slice(2);
    });
    await expectText(page.locator('#host2'), host);
    await expectText(page.locator('h1'), `⚡ Quorvel · ${host}`);
    await expectText(page.getByRole('heading', { level: 2, name: /^Files on / }), `Files on ${host}`);
  });

  it('lists the files with escaped links and sizes, names as text', async () => {
    await page.goto(server.local);
    const files = page.locator('#files');
    await expectCount(files.locator('.row'), 3);
    const link = page.getByRole('link', { name: 'a b/c#d.txt', exact: true });
    assert.equal(await link.getAttribute('href'), '/f/a%20b/c%23d.txt');
    assert.equal(await link.getAttribute('download'), null);
    const big = files.locator('.row', { hasText: 'big.bin' });
    await expectText(big.locator('span'), '1.50 KB');
    // A name that looks like markup is shown, never parsed.
    const odd = page.getByRole('link', { name: '<img src=x onerror=pwned=1>.txt', exact: true });
    assert.equal(await odd.getAttribute('href'), '/f/%3Cimg%20src%3Dx%20onerror%3Dpwned%3D1%3E.txt');
    assert.equal(await files.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => typeof pwned), 'undefined');
  });

  it('shows the share card at each loopback address', async () => {
    for (const host of ['127.0.0.1', '[::1]']) {
      await page.goto(`http://${host}:${server.port}/`);
      await page.locator('#shareCard').waitFor({ state: 'visible' });
      await expectText(page.locator('#link'), server.link);
    }
  });

  it('keeps "Loading…" and shows no message when the info route refuses', async () => {
    await page.route('**/api/info', route =>
      route.fulfill({ status: 403, contentType: 'text/plain; charset=utf-8', body: REFUSAL }));
    try {
      const refused = page.waitForResponse('**/api/info');
      await page.goto(server.local);
      await refused;
      // A second refresh is refused the same way; still nothing changes.
      await assert.rejects(page.evaluate(() => refresh()), /JSON/);
      await expectText(page.locator('#files'), 'Loading…');
      await expectText(page.locator('#host'), '');
      await expectText(page.locator('#host2'), 'this computer');
      assert.equal(await page.locator('#shareCard').isHidden(), true);
      await expectText(page.locator('#dropTitle'), 'Send files to this computer');
      assert.equal(await page.getByText(REFUSAL.trim()).count(), 0);
    } finally {
      await page.unroute('**/api/info');
    }
  });

  it('says "No files yet." for an empty folder', async () => {
    const emptyServer = await startServer(tmpDir());
    try {
      await page.goto(emptyServer.local);
      await expectText(page.locator('#files'), 'No files yet.');
      assert.equal(await page.locator('#files .row').count(), 0);
    } finally {
      await emptyServer.stop();
    }
  });

  it('takes screenshots in the light and the dark scheme', async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    await page.goto(server.local);
    await expectCount(page.locator('#qr img:visible, #qr canvas:visible'), 1);
    // Rows in each state, to see their look; nothing is sent.
    await page.evaluate(() => {
      row('Holiday/beach.jpg', 5242880).set(2097152);
      row('notes.txt', 1200).done('1.17 KB · saved as notes (1).txt');
      const r = row('a very long name '.repeat(8) + '.bin', 20971520);
      r.set(8388608);
      r.fail('Failed: write /srv/x.bin.fenlopart: no space left on device');
    });
    const colours = {};
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.setViewportSize({ width: 900, height: 900 });
      await page.screenshot({ path: path.join(artifacts, `local-${scheme}.png`), fullPage: true });
      await page.setViewportSize({ width: 390, height: 800 });
      await page.screenshot({ path: path.join(artifacts, `local-${scheme}-narrow.png`), fullPage: true });
      colours[scheme] = await page.evaluate(() => [getComputedStyle(document.body).backgroundColor,
        getComputedStyle(document.querySelector('.qr')).backgroundColor]);
    }
    assert.deepEqual(colours.light, ['rgb(246, 247, 251)', 'rgb(255, 255, 255)']);
    assert.deepEqual(colours.dark, ['rgb(13, 16, 23)', 'rgb(255, 255, 255)']);
  });
});

describe('QR script', () => {
  it('is loaded from the CDN with the integrity of the package file', async () => {
    const html = fs.readFileSync(new URL('../../web/index.html', import.meta.url), 'utf8');
    const tag = html.match(/<script src="[^"]*"[^>]*><\/script>/g);
    assert.equal(tag.length, 1);
    assert.match(tag[0], new RegExp(`src="${CDN_URL.replace(/[.?]/g, '\\$&')}"`));
    assert.match(tag[0], /crossorigin="anonymous"/);
    assert.doesNotMatch(tag[0], /\b(async|defer)\b/);
    assert.equal(tag[0].match(/integrity="([^"]*)"/)[1], sri(qrScript));
  });

  describe('when the CDN fails or is tampered with', () => {
    let server, context, page, dir;
    before(async () => {
      dir = tmpDir();
      writeFile(path.join(dir, 'x.txt'), 'x');
      server = await startServer(dir);
      context = await launch();
      page = context.pages()[0] ?? await context.newPage();
    });
    after(async () => {
      await context?.close();
      await server?.stop();
      cleanup();
    });

    it('unreachable: no QR, everything else works', async () => {
      await routeCdn(context, 'abort');
      try {
        await page.goto(server.local);
        await expectText(page.locator('#link'), server.link);
        await expectText(page.locator('#dir'), dir);
        await expectCount(page.locator('#files .row'), 1);
        assert.equal(await page.locator('#qr > *').count(), 0);
        const box = await page.locator('#qr').boundingBox();
        assert.deepEqual([box.width, box.height], [20, 20]);
        assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#qr')).backgroundColor),
          'rgb(255, 255, 255)');
      } finally {
        await context.unrouteAll();
      }
    });

    it('tampered: the changed script does not run', async () => {
      await context.route('https://cdn.jsdelivr.net/**', route => route.fulfill({
        status: 200, contentType: 'application/javascript',
        body: fs.readFileSync(qrScript, 'utf8') + '\nwindow.tampered = true;',
      }));
      try {
        await page.goto(server.local);
        await expectText(page.locator('#link'), server.link);
        assert.equal(await page.evaluate(() => window.tampered), undefined);
        assert.equal(await page.evaluate(() => typeof QRCode), 'undefined');
        assert.equal(await page.locator('#qr > *').count(), 0);
      } finally {
        await context.unrouteAll();
      }
    });
  });
});

describe('remote page', () => {
  let ns, server, context, dir;
  before(async () => {
    ns = makeNetns();
    if (ns.error) return;
    dir = tmpDir();
    writeFile(path.join(dir, 'shared.txt'), 'from the computer');
    server = await startServer(dir);
    context = await launch({ netns: ns.name, allow: [ns.root] });
    await routeCdn(context, 'serve');
  });
  after(async () => {
    await context?.close();
    await server?.stop();
    ns?.remove?.();
    cleanup();
  });

  it('turns the key into a cookie, hides the share card and then works on the cookie alone', async t => {
    if (ns.error) return t.skip(`network namespaces cannot be made here: ${ns.error}`);
    const page = context.pages()[0] ?? await context.newPage();
    const requests = [];
    page.on('request', r => requests.push(r.url()));
    const link = server.link.replace(/^http:\/\/[^/]+\//, `http://${ns.root}:${server.port}/`);
    const answer = await page.goto(link);
    assert.equal(answer.status(), 200);

    await expectCount(page.locator('#files .row'), 1);
    await expectText(page.getByRole('link', { name: 'shared.txt' }), 'shared.txt');
    assert.equal(await page.locator('#shareCard').isHidden(), true);
    await expectText(page.locator('#dropTitle'), 'Send files to this computer');

    const cookies = await context.cookies(`http://${ns.root}:${server.port}/`);
    assert.deepEqual(cookies.map(c => [c.name, c.value, c.path, c.httpOnly, c.sameSite]),
      [['k', server.key, '/', true, 'Strict']]);

    // Sending a file needs start, chunk and done to pass the gate.
    const chooser = page.waitForEvent('filechooser');
    await page.getByText('choose files').click();
    await (await chooser).setFiles({ name: 'from-phone.txt', mimeType: 'text/plain', buffer: Buffer.from('hi there') });
    await expectText(page.locator('.item .info'), '8 B · saved as from-phone.txt');
    assert.equal(fs.readFileSync(path.join(dir, 'from-phone.txt'), 'utf8'), 'hi there');
    await expectCount(page.locator('#files .row'), 2);

    const later = requests.filter(u => !u.startsWith('https://cdn.jsdelivr.net/')).slice(1);
    assert.ok(later.some(u => u.includes('/api/start')) && later.some(u => u.includes('/api/info')));
    for (const u of later) assert.doesNotMatch(u, /[?&]k=/, u);
  });
});
