// The drop zone: its highlight and the walk of dropped folders, with
// stand-ins for the browser's file-system entries.
import { describe, it, before, after, beforeEach } from 'node:test';
import { strict as assert } from 'node:assert';
import fs from 'node:fs';
import path from 'node:path';
import { browserPage, cleanup, eventually, expectText, open, startServer, tmpDir } from './lib.mjs';

// Drops `items` on the zone. Each item is a tree in plain data:
//   { file: 'a.jpg', text }                       a file entry
//   { dir: 'Photos', batches: [[...], [...]] }    a folder read in batches
//   { fail: 'file' | 'read', ... }                that operation fails
//   { noEntry: true, file }                       an item without an entry
// `files` is the drag data's plain file list. Like a browser, the drag data
// is emptied once the event has been dispatched. Gives what the default
// action of each event was.
function dropInPage({ items, files = [] }) {
  const later = fn => setTimeout(fn, Math.floor(Math.random() * 5));
  const entry = t => t.noEntry ? null : t.dir !== undefined ? {
    isFile: false, isDirectory: true, name: t.dir,
    createReader() {
      const batches = t.batches.slice();
      return {
        readEntries(ok, fail) {
          later(() => t.fail === 'read' ? fail(new DOMException('gone', 'NotFoundError'))
            : ok((batches.shift() ?? []).map(entry)));
        },
      };
    },
  } : {
    isFile: true, isDirectory: false, name: t.file,
    file(ok, fail) {
      later(() => t.fail === 'file' ? fail(new DOMException('gone', 'NotFoundError'))
        : ok(new File([t.text ?? t.file], t.file)));
    },
  };
  let live = true;
  const dt = {
    get items() {
      const list = live ? items.map(t => ({ kind: 'file', webkitGetAsEntry: () => (live ? entry(t) : null) })) : [];
      return Object.assign(list, { length: list.length });
    },
    get files() { return live ? files.map(n => new File([n], n)) : []; },
  };
  const fire = (type, withData) => {
    const ev = new Event(type, { bubbles: true, cancelable: true });
    if (withData) Object.defineProperty(ev, 'dataTransfer', { value: dt });
    document.getElementById('drop').dispatchEvent(ev);
    return ev.defaultPrevented;
  };
  const prevented = { dragover: fire('dragover'), over: document.getElementById('drop').classList.contains('over') };
  prevented.drop = fire('drop', true);
  live = false;
  prevented.overAfter = document.getElementById('drop').classList.contains('over');
  return prevented;
}

const f = (name, extra) => ({ file: name, ...extra });
const d = (name, ...batches) => ({ dir: name, batches });

const WALKS = [
  ['a folder with a file and a sub-folder',
    { items: [d('Photos', [f('a.jpg'), d('sub', [f('b.jpg')])])] },
    [['Photos/a.jpg', 'Photos/sub/b.jpg']]],
  ['a folder read in several batches, nested ones too',
    { items: [d('Album', [f('1.jpg'), f('2.jpg')], [d('deep', [f('x')], [d('deeper', [f('y')])]), f('3.jpg')])] },
    [['Album/1.jpg', 'Album/2.jpg', 'Album/deep/x', 'Album/deep/deeper/y', 'Album/3.jpg']]],
  ['reading stops at the first empty batch',
    { items: [d('Stop', [f('kept')], [], [f('never')])] },
    [['Stop/kept']]],
  ['two files and a folder at once, in the order dropped',
    { items: [f('one.txt'), f('two.txt'), d('Docs', [f('c.txt')])] },
    [['one.txt', 'two.txt', 'Docs/c.txt']]],
  ['items without an entry are left out',
    { items: [{ noEntry: true }, f('only.txt')], files: ['ignored.txt'] },
    [['only.txt']]],
  ['an empty folder',
    { items: [d('Empty')] },
    [[]]],
  ['no entries at all: the plain files under their names',
    { items: [{ noEntry: true }, { noEntry: true }], files: ['p.txt', 'q.txt'] },
    [['p.txt', 'q.txt']]],
  ['dragged text: neither entries nor files',
    { items: [{ noEntry: true }] },
    [[]]],
  ['a file that cannot be read: nothing of the drop',
    { items: [f('fine.txt'), d('Bad', [f('ok.txt'), f('broken.txt', { fail: 'file' })])] },
    []],
  ['a folder that cannot be read: nothing of the drop',
    { items: [f('fine.txt'), { dir: 'Gone', batches: [], fail: 'read' }] },
    []],
];

describe('drop zone', () => {
  let server, context, page, dir;
  before(async () => {
    dir = tmpDir();
    server = await startServer(dir);
    ({ context, page } = await browserPage());
  });
  beforeEach(async () => {
    await open(page, server.local);
  });
  after(async () => {
    await context?.close();
    await server?.stop();
    cleanup();
  });

  it('highlights while dragged over and takes the drop', async () => {
    const zone = page.locator('#drop');
    assert.equal(await zone.evaluate(z => {
      const ev = new Event('dragover', { cancelable: true });
      z.dispatchEvent(ev);
      return ev.defaultPrevented;
    }), true);
    assert.match(await zone.getAttribute('class'), /\bover\b/);
    await zone.dispatchEvent('dragleave');
    assert.doesNotMatch(await zone.getAttribute('class'), /\bover\b/);
    const seen = await page.evaluate(dropInPage, { items: [] });
    assert.deepEqual(seen, { dragover: true, over: true, drop: true, overAfter: false });
  });

  for (const [name, drop, calls] of WALKS) {
    it(`walks ${name}`, async () => {
      await page.evaluate(() => {
        window.addCalls = [];
        window.add = items => addCalls.push(items.map(i => i.path));
      });
      // A failed walk ends in a rejection that nothing reports but the console.
      const failed = calls.length ? null : page.waitForEvent('pageerror');
      await page.evaluate(dropInPage, drop);
      if (failed) assert.match(String(await failed), /gone/);
      else await eventually(async () => assert.equal(await page.evaluate(() => addCalls.length), 1));
      assert.deepEqual(await page.evaluate(() => addCalls), calls);
    });
  }

  it('sends a dropped folder tree to the server under its paths', async () => {
    await page.evaluate(dropInPage, {
      items: [d('Trip', [f('day1.txt', { text: 'sunny' })], [d('notes', [f('n.txt', { text: 'remember' })])])],
    });
    await expectText(page.locator('.item', { hasText: 'Trip/notes/n.txt' }).locator('.info'), '8 B · saved as n.txt');
    await expectText(page.locator('.item', { hasText: 'Trip/day1.txt' }).locator('.info'), '5 B · saved as day1.txt');
    assert.equal(fs.readFileSync(path.join(dir, 'Trip/notes/n.txt'), 'utf8'), 'remember');
    assert.equal(fs.readFileSync(path.join(dir, 'Trip/day1.txt'), 'utf8'), 'sunny');
  });
});
