"""Downloads over HTTP: ranges, preconditions, names, media types and streaming."""
import json
import os
import re
import socket
import struct
import threading
import time
import unittest

from harness import Server

HUNDRED = bytes((i * 7 + 3) % 256 for i in range(100))
MTIME = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT
MTIME_TEXT = 'Sun, 06 Nov 1994 08:49:37 GMT'
NOT_FOUND = b'404 page not found\n'
BOUNDARY_TYPE = re.compile(r'multipart/byteranges; boundary=([0-9a-f]{60})\Z')


def write(folder, name, data, mtime=MTIME):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    os.utime(path, (mtime, mtime))
    return path


def parse_multipart(body, boundary):
    """Splits a multipart/byteranges body strictly: every delimiter, header
    line and length must be where it belongs. Returns [(headers, bytes)]."""
    parts = []
    pos = 0
    first = b'--' + boundary.encode() + b'\r\n'
    assert body.startswith(first), body[:80]
    pos = len(first)
    while True:
        end = body.index(b'\r\n\r\n', pos)
        lines = body[pos:end].decode().split('\r\n')
        headers = [tuple(line.split(': ', 1)) for line in lines]
        pos = end + 4
        m = re.fullmatch(r'bytes (\d+)-(\d+)/(\d+)', headers[0][1])
        assert m, headers
        length = int(m.group(2)) - int(m.group(1)) + 1
        parts.append((headers, body[pos:pos + length]))
        pos += length
        delim = b'\r\n--' + boundary.encode()
        assert body[pos:pos + len(delim)] == delim, body[pos:pos + 80]
        pos += len(delim)
        if body[pos:] == b'--\r\n':
            return parts
        assert body[pos:pos + 2] == b'\r\n', body[pos:pos + 80]
        pos += 2


class Downloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.srv = cls.server.__enter__()
        d = cls.srv.folder
        write(d, 'hundred.txt', HUNDRED)
        write(d, 'empty.txt', b'')
        write(d, 'epoch.txt', b'old', mtime=0)
        write(d, 'Résumé final.pdf', b'%PDF-1.4\n')
        write(d, 'a+b.txt', b'plus')
        write(d, '(1).txt', b'one')
        write(d, 'x_y-z~1.tar.gz', b'\x1f\x8b\x08\x00')
        write(d, 'docs/2/readme.md', b'# readme\n')
        write(d, '.hidden', b'dot file\n')
        write(d, 'movie.mp4.fenlopart', b'\x00' * 64)
        write(d, 'zipped', b'PK\x03\x04' + bytes(range(256)) * 4)
        write(d, 'picture', b'\x89PNG\r\n\x1a\n' + b'\x00\x00\x00\x0dIHDR' + bytes(600))
        write(d, 'page', b'<!DOCTYPE html>\n<title>t</title>\n')
        write(d, 'nothing', b'')

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def get(self, path, headers=None, method='GET'):
        sep = '&' if '?' in path else '?'
        return self.srv.request(method, path + sep + 'k=' + self.srv.key, headers=headers or {})

    def assert_not_found(self, r):
        self.assertEqual(r.status, 404)
        self.assertEqual(r.body, NOT_FOUND)
        self.assertEqual(r.header('Content-Type'), 'text/plain; charset=utf-8')
        self.assertIsNone(r.header('Content-Disposition'))

    def test_refused_and_missing_paths_are_not_found(self):
        for path in ['/f/', '/f/notes.txt', '/f/docs', '/f/docs/', '/f/docs/2', '/f/hundred.txt/x']:
            with self.subTest(path=path):
                self.assert_not_found(self.get(path))

    def test_plain_get(self):
        r = self.get('/f/hundred.txt')
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, HUNDRED)
        self.assertEqual(r.header('Content-Length'), '100')
        self.assertEqual(r.header('Accept-Ranges'), 'bytes')
        self.assertEqual(r.header('Last-Modified'), MTIME_TEXT)
        self.assertEqual(r.header('Content-Type'), 'text/plain; charset=utf-8')
        self.assertEqual(r.header('Content-Disposition'), "attachment; filename*=UTF-8''hundred.txt")

    def test_single_ranges(self):
        cases = [
            # range, status, Content-Range, body
            ('bytes=0-0', 206, 'bytes 0-0/100', HUNDRED[0:1]),
            ('bytes=-500', 206, 'bytes 0-99/100', HUNDRED),
            ('bytes=-10', 206, 'bytes 90-99/100', HUNDRED[90:]),
            ('bytes=95-', 206, 'bytes 95-99/100', HUNDRED[95:]),
            ('bytes=10-19', 206, 'bytes 10-19/100', HUNDRED[10:20]),
            ('bytes=98-1000', 206, 'bytes 98-99/100', HUNDRED[98:]),
            ('bytes=200-,3-4', 206, 'bytes 3-4/100', HUNDRED[3:5]),
            ('bytes=0-,0-', 200, None, HUNDRED),
            ('bytes=0-50,50-99', 200, None, HUNDRED),
            ('bytes=', 200, None, HUNDRED),
            ('', 200, None, HUNDRED),
        ]
        for rng, status, content_range, body in cases:
            with self.subTest(range=rng):
                r = self.get('/f/hundred.txt', {'Range': rng})
                self.assertEqual(r.status, status)
                self.assertEqual(r.header('Content-Range'), content_range)
                self.assertEqual(r.body, body)
                self.assertEqual(r.header('Content-Length'), str(len(body)))
                self.assertEqual(r.header('Content-Type'), 'text/plain; charset=utf-8')
                self.assertEqual(r.header('Accept-Ranges'), 'bytes')

    def test_unsatisfiable_ranges(self):
        cases = [
            ('bytes=100-', b'invalid range: failed to overlap\n', 'bytes */100'),
            ('bytes=-0', b'invalid range: failed to overlap\n', 'bytes */100'),
            ('bytes=150-160,200-', b'invalid range: failed to overlap\n', 'bytes */100'),
            ('items=0-9', b'invalid range\n', None),
            ('bytes=9-5', b'invalid range\n', None),
            ('bytes=5', b'invalid range\n', None),
            ('bytes=--5', b'invalid range\n', None),
        ]
        for rng, body, content_range in cases:
            with self.subTest(range=rng):
                r = self.get('/f/hundred.txt', {'Range': rng})
                self.assertEqual(r.status, 416)
                self.assertEqual(r.body, body)
                self.assertEqual(r.header('Content-Range'), content_range)
                self.assertEqual(r.header('Content-Type'), 'text/plain; charset=utf-8')
                self.assertEqual(r.header('X-Content-Type-Options'), 'nosniff')
                self.assertEqual(r.header('Content-Disposition'), "attachment; filename*=UTF-8''hundred.txt")
                self.assertIsNone(r.header('Last-Modified'))

    def test_empty_file_is_served_whole_to_any_range(self):
        for rng in ['bytes=100-', 'bytes=0-0', 'bytes=-5', 'bytes=-0', None]:
            with self.subTest(range=rng):
                r = self.get('/f/empty.txt', {'Range': rng} if rng else {})
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header('Content-Length'), '0')
                self.assertEqual(r.body, b'')
                self.assertIsNone(r.header('Content-Range'))

    def test_multipart(self):
        cases = [
            ('bytes=0-9,50-59', [(0, 9), (50, 59)]),
            # Neither sorted nor merged: the order asked, overlaps kept.
            ('bytes=50-59, 0-4 ,2-3,-1', [(50, 59), (0, 4), (2, 3), (99, 99)]),
        ]
        for rng, want in cases:
            with self.subTest(range=rng):
                r = self.get('/f/hundred.txt', {'Range': rng})
                self.assertEqual(r.status, 206)
                m = BOUNDARY_TYPE.match(r.header('Content-Type'))
                self.assertIsNotNone(m, r.header('Content-Type'))
                self.assertEqual(r.header('Content-Length'), str(len(r.body)))
                self.assertIsNone(r.header('Content-Range'))
                parts = parse_multipart(r.body, m.group(1))
                self.assertEqual(len(parts), len(want))
                for (headers, data), (a, b) in zip(parts, want):
                    self.assertEqual(headers, [('Content-Range', 'bytes %d-%d/100' % (a, b)),
                                               ('Content-Type', 'text/plain; charset=utf-8')])
                    self.assertEqual(data, HUNDRED[a:b + 1])
        boundaries = {self.get('/f/hundred.txt', {'Range': 'bytes=0-1,3-4'}).header('Content-Type')
                      for _ in range(3)}
        self.assertEqual(len(boundaries), 3)

    def test_head_matches_get_without_body(self):
        for rng in [None, 'bytes=0-9', 'bytes=0-9,20-29', 'bytes=100-', 'items=1-2']:
            with self.subTest(range=rng):
                h = {'Range': rng} if rng else {}
                g = self.get('/f/hundred.txt', h)
                hd = self.get('/f/hundred.txt', h, method='HEAD')
                self.assertEqual(hd.status, g.status)
                drop = {'date', 'content-type'}
                self.assertEqual([(n, v) for n, v in hd.headers if n.lower() not in drop],
                                 [(n, v) for n, v in g.headers if n.lower() not in drop])
                if rng and ',' in rng:
                    self.assertRegex(hd.header('Content-Type'), BOUNDARY_TYPE)
                else:
                    self.assertEqual(hd.header('Content-Type'), g.header('Content-Type'))
        # Nothing follows the header block on the wire.
        raw = self.srv.raw(('HEAD /f/hundred.txt?k=%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'
                            % self.srv.key).encode())
        head, _, rest = raw.partition(b'\r\n\r\n')
        self.assertIn(b'Content-Length: 100\r\n', head + b'\r\n')
        self.assertEqual(rest, b'')

    def test_preconditions(self):
        earlier = 'Sun, 06 Nov 1994 08:49:36 GMT'
        cases = [
            # method, headers, status, whole body expected
            ('GET', {'If-Modified-Since': MTIME_TEXT}, 304, False),
            ('HEAD', {'If-Modified-Since': MTIME_TEXT}, 304, False),
            ('GET', {'If-Modified-Since': 'Sunday, 06-Nov-94 08:49:37 GMT'}, 304, False),
            ('GET', {'If-Modified-Since': 'Sun Nov  6 08:49:37 1994'}, 304, False),
            ('GET', {'If-Modified-Since': earlier}, 200, True),
            ('POST', {'If-Modified-Since': MTIME_TEXT}, 200, True),
            ('GET', {'If-None-Match': '*'}, 304, False),
            ('POST', {'If-None-Match': '*'}, 412, False),
            ('GET', {'If-None-Match': '"abc"'}, 200, True),
            ('GET', {'If-None-Match': '"abc"', 'If-Modified-Since': MTIME_TEXT}, 200, True),
            ('GET', {'If-Match': '"abc"'}, 412, False),
            ('PUT', {'If-Match': '*'}, 200, True),
            ('GET', {'If-Unmodified-Since': earlier}, 412, False),
            ('GET', {'If-Unmodified-Since': MTIME_TEXT}, 200, True),
        ]
        for method, headers, status, whole in cases:
            with self.subTest(method=method, headers=headers):
                r = self.get('/f/hundred.txt', headers, method=method)
                self.assertEqual(r.status, status)
                self.assertEqual(r.header('Content-Disposition'), "attachment; filename*=UTF-8''hundred.txt")
                self.assertEqual(r.header('Last-Modified'), MTIME_TEXT)
                if whole:
                    self.assertEqual(r.body, HUNDRED if method != 'HEAD' else b'')
                else:
                    self.assertEqual(r.body, b'')
                    self.assertIsNone(r.header('Content-Type'))
                    self.assertIsNone(r.header('Accept-Ranges'))

    def test_if_range(self):
        cases = [
            (MTIME_TEXT, 206, HUNDRED[0:10]),
            ('Sun, 06 Nov 1994 08:49:36 GMT', 200, HUNDRED),
            ('"an-etag"', 200, HUNDRED),
            ('garbage', 200, HUNDRED),
        ]
        for if_range, status, body in cases:
            with self.subTest(if_range=if_range):
                r = self.get('/f/hundred.txt', {'Range': 'bytes=0-9', 'If-Range': if_range})
                self.assertEqual(r.status, status)
                self.assertEqual(r.body, body)

    def test_epoch_file_has_no_last_modified(self):
        r = self.get('/f/epoch.txt', {'If-Modified-Since': 'Thu, 01 Jan 1970 00:00:00 GMT'})
        self.assertEqual(r.status, 200)
        self.assertIsNone(r.header('Last-Modified'))
        self.assertEqual(r.body, b'old')

    def test_names_in_content_disposition(self):
        cases = [
            ('/f/R%C3%A9sum%C3%A9%20final.pdf', "R%C3%A9sum%C3%A9%20final.pdf", 'application/pdf'),
            ('/f/a+b.txt', 'a%2Bb.txt', 'text/plain; charset=utf-8'),
            ('/f/a%2Bb.txt', 'a%2Bb.txt', 'text/plain; charset=utf-8'),
            ('/f/(1).txt', '%281%29.txt', 'text/plain; charset=utf-8'),
            ('/f/x_y-z~1.tar.gz', 'x_y-z~1.tar.gz', None),
            ('/f/docs/2/readme.md', 'readme.md', None),
        ]
        for path, name, ctype in cases:
            with self.subTest(path=path):
                r = self.get(path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header('Content-Disposition'), "attachment; filename*=UTF-8''" + name)
                if ctype:
                    self.assertEqual(r.header('Content-Type'), ctype)

    def test_files_without_extension_are_labelled_by_content(self):
        cases = [
            ('zipped', 'application/zip'),
            ('picture', 'image/png'),
            ('page', 'text/html; charset=utf-8'),
            ('nothing', 'text/plain; charset=utf-8'),
        ]
        for name, ctype in cases:
            with self.subTest(name=name):
                r = self.get('/f/' + name)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header('Content-Type'), ctype)
                with open(os.path.join(self.srv.folder, name), 'rb') as f:
                    self.assertEqual(r.body, f.read())

    def test_hidden_and_part_files_are_served_by_name(self):
        r = self.get('/f/.hidden')
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b'dot file\n')
        r = self.get('/f/movie.mp4.fenlopart')
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b'\x00' * 64)
        self.assertEqual(r.header('Content-Disposition'), "attachment; filename*=UTF-8''movie.mp4.fenlopart")

    def test_part_file_of_an_upload_in_progress(self):
        r = self.srv.request('POST', '/api/start', body=json.dumps({'path': 'inflight.bin', 'size': 50}).encode())
        self.assertEqual(r.status, 200, r)
        upload = json.loads(r.body)['id']
        r = self.srv.request('PUT', '/api/chunk?id=%s&off=10' % upload, body=b'0123456789')
        self.assertEqual(r.status, 204, r)
        r = self.get('/f/inflight.bin.fenlopart')
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header('Content-Length'), '50')
        self.assertEqual(r.body, bytes(10) + b'0123456789' + bytes(30))

    def test_concurrent_ranges_of_one_file(self):
        results = {}

        def fetch(i):
            r = self.get('/f/hundred.txt', {'Range': 'bytes=%d-%d' % (i * 10, i * 10 + 9)})
            results[i] = (r.status, r.body)

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(b''.join(results[i][1] for i in range(10)), HUNDRED)
        self.assertEqual({results[i][0] for i in range(10)}, {206})


def read_head(sock):
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b'\r\n\r\n')
    return head.decode('latin-1'), rest


class Streaming(unittest.TestCase):
    """Large files, clients that leave, files that shrink."""

    def setUp(self):
        self.server = Server()
        self.srv = self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)

    def open(self):
        s = socket.create_connection(('127.0.0.1', self.srv.port), timeout=30)
        self.addCleanup(s.close)
        return s

    def test_file_over_4_gib(self):
        size = 5 * 2**30 + 7
        path = os.path.join(self.srv.folder, 'big.iso')
        with open(path, 'wb') as f:
            f.truncate(size)
            f.seek(size - 10)
            f.write(b'0123456789')
        r = self.srv.request('HEAD', '/f/big.iso?k=' + self.srv.key)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header('Content-Length'), '5368709127')
        r = self.srv.request('GET', '/f/big.iso?k=' + self.srv.key, headers={'Range': 'bytes=5368709120-'})
        self.assertEqual(r.status, 206)
        self.assertEqual(r.header('Content-Range'), 'bytes 5368709120-5368709126/5368709127')
        self.assertEqual(r.body, b'3456789')
        r = self.srv.request('GET', '/f/big.iso?k=' + self.srv.key,
                             headers={'Range': 'bytes=4294967295-4294967296,-3'})
        m = BOUNDARY_TYPE.match(r.header('Content-Type'))
        parts = parse_multipart(r.body, m.group(1))
        self.assertEqual([(h[0][1], d) for h, d in parts],
                         [('bytes 4294967295-4294967296/5368709127', b'\x00\x00'),
                          ('bytes 5368709124-5368709126/5368709127', b'789')])

    def test_client_leaving_mid_body_does_not_disturb_the_next_request(self):
        data = os.urandom(1 << 20) * 48
        with open(os.path.join(self.srv.folder, 'large.bin'), 'wb') as f:
            f.write(data)
        # Each client resets its connection while the body is on its way; a
        # server that writes on after that must neither stop nor fail others.
        for _ in range(25):
            s = self.open()
            s.sendall(('GET /f/large.bin?k=%s HTTP/1.1\r\nHost: x\r\n\r\n' % self.srv.key).encode())
            head, rest = read_head(s)
            self.assertIn('Content-Length: %d' % len(data), head)
            got = len(rest)
            while got < 1 << 20:
                got += len(s.recv(65536))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            s.close()
        r = self.srv.request('GET', '/f/large.bin?k=' + self.srv.key, headers={'Range': 'bytes=-1048576'})
        self.assertEqual(r.status, 206)
        self.assertEqual(r.body, data[-(1 << 20):])
        r = self.srv.request('GET', '/f/large.bin?k=' + self.srv.key)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, data)
        self.assertTrue(self.srv.alive())

    def test_file_that_shrinks_ends_the_body_short_and_closes(self):
        path = os.path.join(self.srv.folder, 'shrinking.bin')
        total = 256 << 20
        with open(path, 'wb') as f:
            f.truncate(total)
        s = self.open()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.sendall(('GET /f/shrinking.bin?k=%s HTTP/1.1\r\nHost: x\r\n\r\n' % self.srv.key).encode())
        head, rest = read_head(s)
        self.assertIn('Content-Length: %d' % total, head)
        with open(path, 'r+b') as f:
            f.truncate(1 << 20)
        got = len(rest)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
        self.assertLess(got, total)  # the connection ended before the announced length
        self.assertFalse(chunk)


def sysfs_short_file():
    """A file that claims 4096 bytes but reads fewer, as sysfs attributes do."""
    for path in ['/sys/kernel/mm/transparent_hugepage/enabled', '/sys/power/state',
                 '/sys/devices/system/cpu/online', '/sys/kernel/profiling']:
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            continue
        try:
            if os.lseek(fd, 0, os.SEEK_END) == 4096 and 0 < len(os.pread(fd, 4096, 0)) < 4096:
                return path
        except OSError:
            pass
        finally:
            os.close(fd)
    return None


class UnusualFiles(unittest.TestCase):
    """Files whose size cannot be learnt, or that end before their size."""

    def setUp(self):
        self.server = Server()
        self.srv = self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)

    def test_file_that_cannot_seek_answers_500(self):
        # Files of /proc cannot move to their end.
        os.symlink('/proc/version', os.path.join(self.srv.folder, 'version.txt'))
        r = self.srv.request('GET', '/f/version.txt?k=' + self.srv.key)
        self.assertEqual(r.status, 500)
        self.assertEqual(r.body, b"seeker can't seek\n")
        self.assertEqual(r.header('Content-Disposition'), "attachment; filename*=UTF-8''version.txt")
        self.assertIsNone(r.header('Last-Modified'))

    def test_named_pipe_is_refused_without_stopping_the_server(self):
        # Opening a pipe that has no writer waits for one; no download may.
        os.mkfifo(os.path.join(self.srv.folder, 'pipe'))
        for _ in range(2 * (os.cpu_count() or 2)):
            r = self.srv.request('GET', '/f/pipe?k=' + self.srv.key)
            self.assertEqual((r.status, r.body), (500, b"seeker can't seek\n"))
        write(self.srv.folder, 'after.txt', b'still serving')
        self.assertEqual(self.srv.request('GET', '/f/after.txt?k=' + self.srv.key).body, b'still serving')

    def test_small_file_shorter_than_its_size_ends_short_and_closes(self):
        path = sysfs_short_file()
        if path is None:
            self.skipTest('no sysfs attribute to read')
        with open(path, 'rb') as f:
            content = f.read()
        os.symlink(path, os.path.join(self.srv.folder, 'short.txt'))
        with socket.create_connection(('127.0.0.1', self.srv.port), timeout=20) as s:
            s.sendall(('GET /f/short.txt?k=%s HTTP/1.1\r\nHost: x\r\n\r\n' % self.srv.key).encode())
            head, body = read_head(s)
            self.assertIn('Content-Length: 4096\r\n', head + '\r\n')
            # The bytes there are, then the close; a server that waited would time out here.
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
        self.assertEqual(body, content)


if __name__ == '__main__':
    unittest.main()
