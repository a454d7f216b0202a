"""End-to-end smoke test of the Windows program under Wine.

    python3 smoke.py path/to/quorvel.exe

Needs WINEPREFIX set to a prefix that is already booted (run.sh makes a
fresh one); the test sets that prefix's browser to a stand-in that records
the URLs it is asked to open.
Starts quorvel.exe on a fresh folder below /tmp (seen by the program as
Z:\\tmp\\...), reads its banner, receives files through the upload protocol,
lists them and downloads them with and without a range, and checks every byte
on the Linux side. All traffic goes to 127.0.0.1.
"""
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'e2e'))
from harness import request  # noqa: E402

EXE = ''
START_SECONDS = 90  # the first start of a program in a fresh prefix is slow


def winpath(p):
    """The path under which a Windows program sees a Linux path."""
    return 'Z:' + p.replace('/', '\\')


def wine(args, **kw):
    # A UTF-8 locale, so that Wine hands non-ASCII arguments over intact.
    env = dict(os.environ, LC_ALL='C.UTF-8')
    return subprocess.Popen(['wine', EXE] + args, env=env, **kw)


def read_lines(stream, count, deadline):
    """Reads count raw lines (bytes, line ends kept) before deadline."""
    buf = b''
    fd = stream.fileno()
    while buf.count(b'\n') < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        buf += chunk
    return buf


class WindowsProgram(unittest.TestCase):
    """One quorvel.exe for the whole class, on a folder with non-ASCII parts."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix='quorvel-smoke-')
        # A browser that only writes down what it was asked to open.
        cls.opened = os.path.join(cls.tmp, 'opened.txt')
        fake = os.path.join(cls.tmp, 'browser.sh')
        with open(fake, 'w') as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@" >> ' + cls.opened + '\n')
        os.chmod(fake, 0o755)
        subprocess.run(['wine', 'reg', 'add', 'HKCU\\Software\\Wine\\WineBrowser', '/v', 'Browsers',
                        '/d', fake, '/f'], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        # Missing parents must be made too.
        cls.share = os.path.join(cls.tmp, 'Délà 共有', 'inner')
        cls.shareWin = winpath(cls.share)
        # Hold the usual port where we can: the program must then take another.
        cls.blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Connections of an earlier server on 8787 left in TIME_WAIT would
        # make a plain bind fail while nobody listens there.
        cls.blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            cls.blocker.bind(('0.0.0.0', 8787))
            cls.blocker.listen(1)
        except OSError:
            pass  # someone else holds it, which does as well
        cls.proc = wine([cls.shareWin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        cls.banner = read_lines(cls.proc.stdout, 7, time.monotonic() + START_SECONDS)
        lines = cls.banner.decode('utf-8', 'replace').split('\n')
        cls.port = 0
        if len(lines) >= 4 and lines[3].startswith('  http://'):
            u = urllib.parse.urlsplit(lines[3].strip())
            cls.port = u.port or 0
            cls.link = lines[3].strip()

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait(timeout=30)
        cls.proc.stdout.close()
        cls.proc.stderr.close()
        cls.proc.stdin.close()
        cls.blocker.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.assertNotEqual(self.port, 0, f'no banner within {START_SECONDS} s: {self.banner!r}')

    def call(self, method, path, body=b'', headers=None):
        return request('127.0.0.1', self.port, method, path, headers=headers, body=body)

    def upload(self, client_path, data, chunk=1 << 20, skip=()):
        """Sends data through start, parallel chunks and done; returns the saved name."""
        r = self.call('POST', '/api/start', json.dumps({'path': client_path, 'size': len(data)}).encode())
        self.assertEqual(r.status, 200, r)
        uid = json.loads(r.body)['id']
        self.assertRegex(uid, r'^[0-9a-f]{16}$')
        offsets = [o for o in range(0, len(data), chunk) if o not in skip]
        results = {}

        def put(off):
            results[off] = self.call('PUT', f'/api/chunk?id={uid}&off={off}', data[off:off + chunk]).status

        # Last chunk first, all at once: positional writes on one open file.
        threads = [threading.Thread(target=put, args=(o,)) for o in reversed(offsets)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(results, {o: 204 for o in offsets})
        r = self.call('POST', f'/api/done?id={uid}')
        self.assertEqual(r.status, 200, r)
        return json.loads(r.body)['saved']

    def test_banner(self):
        raw = self.banner
        self.assertNotIn(b'\r', raw, 'lines end in a bare line feed')
        lines = raw.decode('utf-8').split('\n')
        self.assertEqual(lines[0], 'Quorvel is running. Keep this window open.')
        self.assertEqual(lines[1], '')
        self.assertEqual(lines[2], '  On the other device (same Wi-Fi), open:')
        self.assertRegex(lines[3], r'^  http://[^/:]+:\d+/\?k=[0-9a-f]{8}$')
        self.assertEqual(lines[4], '')
        self.assertEqual(lines[5], '  Files are saved to / shared from: ' + self.shareWin)
        self.assertEqual(lines[6], '  Press Ctrl+C to stop.')
        self.assertTrue(os.path.isdir(self.share))
        self.assertNotEqual(self.port, 8787, 'port 8787 is held, so another one must be used')

    def test_browser_opened_on_local_page(self):
        want = f'http://localhost:{self.port}/'
        deadline = time.monotonic() + 30
        seen = ''
        while time.monotonic() < deadline:
            if os.path.exists(self.opened):
                with open(self.opened) as f:
                    seen = f.read()
                if want in seen.split('\n'):
                    break
            time.sleep(0.2)
        self.assertIn(want, seen.split('\n'))

    def test_upload_list_and_download(self):
        name = 'Résumé 共有.bin'
        data = os.urandom(3 * (1 << 20) + 12345)
        self.assertEqual(self.upload('docs/' + name, data), name)
        with open(os.path.join(self.share, 'docs', name), 'rb') as f:
            self.assertEqual(f.read(), data)
        # The same name again is saved beside it, not over it.
        self.assertEqual(self.upload('docs/' + name, b'second'), 'Résumé 共有 (1).bin')
        with open(os.path.join(self.share, 'docs', name), 'rb') as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(sorted(os.listdir(os.path.join(self.share, 'docs'))),
                         sorted([name, 'Résumé 共有 (1).bin']))

        r = self.call('GET', '/api/info')
        self.assertEqual(r.status, 200, r)
        info = json.loads(r.body)
        self.assertEqual(list(info), ['dir', 'files', 'host', 'link'])
        self.assertEqual(info['dir'], self.shareWin)
        self.assertEqual(info['link'], self.link)
        self.assertNotEqual(info['host'], '')
        docs = [e for e in info['files'] if e['path'].startswith('docs/')]
        self.assertEqual(docs, [{'path': 'docs/Résumé 共有 (1).bin', 'size': 6},
                                {'path': 'docs/Résumé 共有.bin', 'size': len(data)}])

        url = '/f/docs/' + urllib.parse.quote(name)
        r = self.call('GET', url, headers={'Range': 'bytes=1000-2999'})
        self.assertEqual(r.status, 206, r)
        self.assertEqual(r.header('Content-Range'), f'bytes 1000-2999/{len(data)}')
        self.assertEqual(r.body, data[1000:3000])
        self.assertEqual(r.header('Content-Disposition'),
                         "attachment; filename*=UTF-8''R%C3%A9sum%C3%A9%20%E5%85%B1%E6%9C%89.bin")
        r = self.call('GET', url)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, data)
        self.assertIsNotNone(r.header('Last-Modified'))
        self.assertEqual(self.call('GET', '/f/docs/missing.bin').status, 404)

    def test_names_differing_in_letter_case_are_two_uploads(self):
        # Windows names ignore letter case: both would write one part file.
        ids = []
        for p in ('case/B.txt', 'case/b.txt'):
            r = self.call('POST', '/api/start', json.dumps({'path': p, 'size': 4}).encode())
            self.assertEqual(r.status, 200, r)
            ids.append(json.loads(r.body)['id'])
        for uid, data in zip(ids, (b'AAAA', b'bbbb')):
            self.assertEqual(self.call('PUT', f'/api/chunk?id={uid}&off=0', data).status, 204)
        saved = [json.loads(self.call('POST', f'/api/done?id={uid}').body) for uid in ids]
        self.assertEqual(saved, [{'saved': 'B.txt'}, {'saved': 'b (1).txt'}])
        folder = os.path.join(self.share, 'case')
        got = {}
        for n in os.listdir(folder):
            with open(os.path.join(folder, n), 'rb') as f:
                got[n] = f.read()
        self.assertEqual(got, {'B.txt': b'AAAA', 'b (1).txt': b'bbbb'})

    def test_pending_part_file_has_full_length(self):
        size = 5 << 20
        tail = os.urandom(1 << 20)
        r = self.call('POST', '/api/start', json.dumps({'path': 'pending/big.bin', 'size': size}).encode())
        self.assertEqual(r.status, 200, r)
        uid = json.loads(r.body)['id']
        self.assertEqual(self.call('PUT', f'/api/chunk?id={uid}&off={size - len(tail)}', tail).status, 204)
        # Served by name while pending: the declared length, zeros where nothing arrived.
        r = self.call('GET', '/f/pending/big.bin.fenlopart')
        self.assertEqual(r.status, 200, r)
        self.assertEqual(len(r.body), size)
        self.assertEqual(r.body[:size - len(tail)], bytes(size - len(tail)))
        self.assertEqual(r.body[size - len(tail):], tail)
        listed = [e['path'] for e in json.loads(self.call('GET', '/api/info').body)['files']]
        self.assertNotIn('pending/big.bin.fenlopart', listed)
        r = self.call('PUT', f'/api/chunk?id={uid}&off=-1', b'x')
        self.assertEqual(r.status, 500)
        self.assertTrue(r.body.decode().endswith('negative offset\n'), r)
        self.assertEqual(json.loads(self.call('POST', f'/api/done?id={uid}').body)['saved'], 'big.bin')
        self.assertEqual(os.listdir(os.path.join(self.share, 'pending')), ['big.bin'])
        self.assertEqual(os.path.getsize(os.path.join(self.share, 'pending', 'big.bin')), size)


class StartupFailure(unittest.TestCase):
    def test_folder_naming_a_file_is_fatal(self):
        tmp = tempfile.mkdtemp(prefix='quorvel-smoke-')
        try:
            path = os.path.join(tmp, 'a file')
            open(path, 'w').close()
            p = wine([winpath(path)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                out, err = p.communicate(timeout=START_SECONDS)
            finally:
                p.kill()
                p.wait()
            self.assertEqual(p.returncode, 1)
            self.assertEqual(out, b'Press Enter to exit.\n')
            prefix = ('Error: mkdir ' + winpath(path) + ': ').encode()
            self.assertTrue(err.startswith(prefix), err)
            message = err[len(prefix):]
            self.assertTrue(message.endswith(b'\n') and len(message) > 1, err)
            self.assertNotIn(b'\r', message)
            self.assertFalse(message.endswith(b'.\n'), 'the full stop is trimmed')
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit('usage: smoke.py path/to/quorvel.exe')
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
