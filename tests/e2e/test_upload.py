"""Receiving uploads over HTTP against the real binary: start, chunk and done,
their answers, the free names, and what happens when requests race."""
import json
import os
import random
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Server

PART = '.fenlopart'
MIB = 1 << 20


def other_case(uid):
    """The id with its letters in upper case; an id of digits alone gets an
    "A" in place of its first digit, so it never names the same upload."""
    return uid.upper() if uid.upper() != uid else 'A' + uid[1:]


def start(srv, path, size, method='POST'):
    return srv.request(method, '/api/start', body=json.dumps({'path': path, 'size': size}).encode())


def start_id(test, srv, path, size):
    r = start(srv, path, size)
    test.assertEqual(r.status, 200, r)
    return json.loads(r.body)['id']


def put(srv, upload_id, off, data, method='PUT'):
    return srv.request(method, f'/api/chunk?id={upload_id}&off={off}', body=data)


def done(srv, upload_id, method='POST'):
    return srv.request(method, f'/api/done?id={upload_id}')


def error_body(message):
    return (message + '\n').encode()


def assert_bytes(test, got, want):
    """Equal bytes, or a short message naming the first difference."""
    if got == want:
        return
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    test.fail(f'{len(got)} bytes, want {len(want)}; first difference at {at}: '
              f'{got[at:at + 16]!r} != {want[at:at + 16]!r}')


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def read_answer(sock):
    """One response, read from a raw socket up to its Content-Length."""
    data = b''
    while b'\r\n\r\n' not in data:
        more = sock.recv(65536)
        if not more:
            return data
        data += more
    head, _, body = data.partition(b'\r\n\r\n')
    length = 0
    for line in head.split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            length = int(value)
    while len(body) < length:
        more = sock.recv(65536)
        if not more:
            break
        body += more
    return head + b'\r\n\r\n' + body


def run_parallel(jobs, width):
    """Runs callables on width threads; returns their results in job order."""
    results = [None] * len(jobs)
    errors = []
    lock = threading.Lock()
    next_job = [0]

    def worker():
        while True:
            with lock:
                i = next_job[0]
                next_job[0] += 1
            if i >= len(jobs):
                return
            try:
                results[i] = jobs[i]()
            except Exception as e:  # reported below, in the test's thread
                errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(width)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    if errors:
        raise errors[0]
    return results


class Protocol(unittest.TestCase):
    def test_parallel_out_of_order_overlapping_chunks(self):
        data = os.urandom(5 * MIB + 12345)
        # Chunks of uneven sizes, some overlapping their neighbours with the
        # same bytes, sent in shuffled order six at a time.
        spans, off = [], 0
        rnd = random.Random(7)
        while off < len(data):
            n = rnd.choice([1, 4096, MIB - 1, MIB, MIB + 1, 3 * MIB // 2])
            spans.append((off, min(off + n, len(data))))
            if off > 0 and rnd.random() < 0.5:
                spans.append((off - rnd.randint(1, 5000), min(off + 100, len(data))))
            off += n
        rnd.shuffle(spans)
        with Server() as srv:
            uid = start_id(self, srv, 'in/put.bin', len(data))
            self.assertRegex(uid, r'^[0-9a-f]{16}$')
            part = os.path.join(srv.folder, 'in', 'put.bin' + PART)
            self.assertEqual(os.path.getsize(part), len(data))
            answers = run_parallel([lambda a=a, b=b: put(srv, uid, a, data[a:b]) for a, b in spans], 6)
            for r in answers:
                self.assertEqual((r.status, r.body), (204, b''), r)
            r = done(srv, uid)
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header('Content-Type'), 'application/json')
            self.assertEqual(r.body, b'{"saved":"put.bin"}\n')
            assert_bytes(self, read(os.path.join(srv.folder, 'in', 'put.bin')), data)
            self.assertFalse(os.path.exists(part))

    def test_chunk_size_line_and_trailer_are_bounded(self):
        with Server() as srv:
            uid = start_id(self, srv, 'bounded.bin', 0)
            head = (f'PUT /api/chunk?id={uid}&off=0&k={srv.key} HTTP/1.1\r\nHost: a\r\n'
                    'Transfer-Encoding: chunked\r\n\r\n').encode()
            for endless in [b'1;ext=' + b'a' * (3 << 20), b'1\r\nx\r\n0\r\nX-Trailer: ' + b'a' * (3 << 20)]:
                with self.subTest(endless=endless[:20]):
                    out = srv.raw(head + endless, timeout=10)
                    self.assertTrue(out.startswith(b'HTTP/1.1 500 '), out[:100])
                    self.assertTrue(out.endswith(b'\r\n\r\nchunk header or trailer too large\n'), out[-100:])
            self.assertTrue(srv.alive())

    def test_chunked_request_body(self):
        data = os.urandom(300000)
        body = b''.join(b'%x\r\n%s\r\n' % (len(p), p) for p in (data[:1], data[1:70000], data[70000:])) + b'0\r\n\r\n'
        with Server() as srv:
            uid = start_id(self, srv, 'chunked.bin', len(data))
            r = srv.request('PUT', f'/api/chunk?id={uid}&off=0', headers={'Transfer-Encoding': 'chunked'}, body=body)
            self.assertEqual(r.status, 204, r)
            self.assertEqual(done(srv, uid).status, 200)
            assert_bytes(self, read(os.path.join(srv.folder, 'chunked.bin')), data)

    def test_bodies_that_arrive_in_pieces(self):
        # Some of the body with the header, the rest in small pieces with
        # pauses; and a body held back until the server asks for it.
        data = os.urandom(3 * MIB + 777)
        with Server() as srv:
            uid = start_id(self, srv, 'pieces.bin', len(data))
            head = (f'PUT /api/chunk?id={uid}&off=0 HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\n'
                    f'Content-Length: {MIB + 5000}\r\n\r\n').encode()
            with socket.create_connection(('127.0.0.1', srv.port), timeout=30) as s:
                s.sendall(head + data[:1000])
                for at in range(1000, MIB + 5000, 65000):
                    time.sleep(0.002)
                    s.sendall(data[at:min(at + 65000, MIB + 5000)])
                self.assertTrue(read_answer(s).startswith(b'HTTP/1.1 204 '))
                head = (f'PUT /api/chunk?id={uid}&off={MIB + 5000} HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\n'
                        f'Expect: 100-continue\r\nContent-Length: {len(data) - MIB - 5000}\r\n\r\n').encode()
                s.sendall(head)
                self.assertEqual(s.recv(25), b'HTTP/1.1 100 Continue\r\n\r\n')
                s.sendall(data[MIB + 5000:])
                self.assertTrue(read_answer(s).startswith(b'HTTP/1.1 204 '))
            self.assertEqual(done(srv, uid).status, 200)
            assert_bytes(self, read(os.path.join(srv.folder, 'pieces.bin')), data)

    def test_empty_file_missing_chunks_and_writes_past_the_end(self):
        with Server() as srv:
            uid = start_id(self, srv, 'empty.txt', 0)
            self.assertEqual(done(srv, uid).body, b'{"saved":"empty.txt"}\n')
            self.assertEqual(read(os.path.join(srv.folder, 'empty.txt')), b'')

            uid = start_id(self, srv, 'holes.bin', 10)
            self.assertEqual(put(srv, uid, 2, b'ab').status, 204)
            self.assertEqual(put(srv, uid, 12, b'xyz').status, 204)  # past the declared size
            self.assertEqual(os.path.getsize(os.path.join(srv.folder, 'holes.bin' + PART)), 15)
            self.assertEqual(done(srv, uid, method='GET').status, 200)  # any method finishes
            self.assertEqual(read(os.path.join(srv.folder, 'holes.bin')), b'\0\0ab\0\0\0\0\0\0\0\0xyz')

    def test_start_creates_folders_and_the_sized_part_file(self):
        with Server() as srv:
            start_id(self, srv, 'a/b/c.txt', 4242)
            self.assertTrue(os.path.isdir(os.path.join(srv.folder, 'a', 'b')))
            self.assertEqual(sorted(os.listdir(os.path.join(srv.folder, 'a', 'b'))), ['c.txt' + PART])
            self.assertEqual(os.path.getsize(os.path.join(srv.folder, 'a', 'b', 'c.txt' + PART)), 4242)

    def test_same_name_twice_in_a_row(self):
        with Server() as srv:
            for want, body in (('b.txt', b'first'), ('b (1).txt', b'second')):
                uid = start_id(self, srv, 'b.txt', len(body))
                self.assertEqual(put(srv, uid, 0, body).status, 204)
                r = done(srv, uid)
                self.assertEqual(json.loads(r.body), {'saved': want})
                self.assertEqual(read(os.path.join(srv.folder, want)), body)


class StartDecoding(unittest.TestCase):
    # (body, status, message); a 200 row names the final file and the size its part file gets.
    ROWS = [
        (b'', 400, 'bad request'),
        (b' \r\n\t ', 400, 'bad request'),
        (b'{"path":"a.txt","size":3', 400, 'bad request'),
        (b'{"path":"a.txt" "size":3}', 400, 'bad request'),
        (b'{"path":"a.txt","size":3,}', 400, 'bad request'),
        (b"{'path':'a.txt'}", 400, 'bad request'),
        (b'[{"path":"a.txt","size":3}]', 400, 'bad request'),
        (b'"a.txt"', 400, 'bad request'),
        (b'5', 400, 'bad request'),
        (b'true', 400, 'bad request'),
        (b'null', 400, 'bad path'),
        (b'{}', 400, 'bad path'),
        (b'{"size":5}', 400, 'bad path'),
        (b'{"path":"","size":5}', 400, 'bad path'),
        (b'{"path":null,"size":null}', 400, 'bad path'),
        (b'{"path":"..","size":1}', 400, 'bad path'),
        (b'{"path":"a.txt","size":-1}', 400, 'bad request'),
        (b'{"path":"a.txt","size":"5"}', 400, 'bad request'),
        (b'{"path":"a.txt","size":5.0}', 400, 'bad request'),
        (b'{"path":"a.txt","size":1e3}', 400, 'bad request'),
        (b'{"path":"a.txt","size":9223372036854775808}', 400, 'bad request'),
        (b'{"path":"a.txt","size":-9223372036854775809}', 400, 'bad request'),
        (b'{"path":"a.txt","size":true}', 400, 'bad request'),
        (b'{"path":"a.txt","size":{}}', 400, 'bad request'),
        (b'{"path":"a.txt","size":[5]}', 400, 'bad request'),
        (b'{"path":5,"size":5}', 400, 'bad request'),
        (b'{"path":["a.txt"],"size":5}', 400, 'bad request'),
        (b'{"path":{},"size":5}', 400, 'bad request'),
        (b'{"path":false,"size":5}', 400, 'bad request'),
        (b'{"path":"a.txt","size":5,"size":"5"}', 400, 'bad request'),
        # a repeated member: the later counts, a bad kind anywhere refuses
        (b'{"path":"a.txt","size":"5","size":5}', 400, 'bad request'),
        (b'{"PATH":"r1.txt","Size":3}', 200, ('r1.txt', 3)),
        (b'{"pAtH":"r2.txt","SIZE":3}', 200, ('r2.txt', 3)),
        (b'{"p\\u0061th":"r3.txt","size":3}', 200, ('r3.txt', 3)),
        (b'{"path":"r4.txt","size":3,"other":[1,{"path":5}],"x":null}', 200, ('r4.txt', 3)),
        (b'{"path":"r5.txt","size":3} trailing [garbage', 200, ('r5.txt', 3)),
        (b' \r\n\t{"path":"r6.txt","size":3}{', 200, ('r6.txt', 3)),
        (b'{"path":"ignored","path":"r7.txt","size":9,"size":3}', 200, ('r7.txt', 3)),
        (b'{"path":"r8.txt","size":null}', 200, ('r8.txt', 0)),
        (b'{"path":"r9.txt"}', 200, ('r9.txt', 0)),
        (b'{"path":"r10.txt","size":-0}', 200, ('r10.txt', 0)),
        (b'{"path":"r11.txt","size":5,"size":null}', 200, ('r11.txt', 0)),
        (b'{"path":"r12.txt","size":1099511627777}', 200, ('r12.txt', 1099511627777)),
        (b'{"path":"r\\u00e9.txt","size":1}', 200, ('r\u00e9.txt', 1)),
        (b'{"path":"d/../r13.txt","size":1}', 200, ('r13.txt', 1)),
        (b'{"path":"r14.txt","\\u017fize":2}', 200, ('r14.txt', 2)),  # long s folds to s
        (b'{"path":"r15.txt","sizes":2}', 200, ('r15.txt', 0)),
    ]

    def test_start_request_table(self):
        with Server() as srv:
            for body, status, want in self.ROWS:
                with self.subTest(body=body):
                    r = srv.request('POST', '/api/start', headers={'Content-Type': 'text/plain'}, body=body)
                    self.assertEqual(r.status, status, r)
                    if status == 200:
                        self.assertEqual(r.header('Content-Type'), 'application/json')
                        self.assertRegex(r.body, rb'^\{"id":"[0-9a-f]{16}"\}\n$')
                        name, size = want
                        self.assertEqual(os.path.getsize(os.path.join(srv.folder, name + PART)), size)
                    else:
                        self.assertEqual(r.body, error_body(want))
                        self.assertEqual(r.header('Content-Type'), 'text/plain; charset=utf-8')
            names = sorted(os.listdir(srv.folder))
            self.assertEqual(len(names), sum(1 for row in self.ROWS if row[1] == 200), names)

    def test_methods_other_than_post(self):
        with Server() as srv:
            for method in ('post', 'PUT', 'GET', 'Post'):
                with self.subTest(method=method):
                    r = start(srv, 'm.txt', 1, method=method)
                    self.assertEqual((r.status, r.body), (400, error_body('bad request')))
            self.assertEqual(os.listdir(srv.folder), [])

    def test_nul_in_path_never_reaches_the_file_system(self):
        with Server() as srv:
            for path in ('a\u0000b.txt', 'dir\u0000/x.txt', '\u0000'):
                with self.subTest(path=path):
                    r = start(srv, path, 1)
                    self.assertEqual((r.status, r.body), (400, error_body('bad path')))
            self.assertEqual(os.listdir(srv.folder), [])

    def test_size_the_file_system_refuses(self):
        top = 9223372036854775807
        with Server() as srv:
            probe = os.path.join(srv.folder, 'probe')
            fd = os.open(probe, os.O_RDWR | os.O_CREAT, 0o666)
            try:
                os.ftruncate(fd, top)
                self.skipTest('this file system takes a file of 2^63-1 bytes')
            except OSError as e:
                reason = e.strerror
            finally:
                os.close(fd)
                os.unlink(probe)
            r = start(srv, 'huge.bin', top)
            part = os.path.join(srv.folder, 'huge.bin' + PART)
            self.assertEqual((r.status, r.body), (500, error_body(f'truncate {part}: {reason}')))
            self.assertTrue(os.path.exists(part))  # left on disk, nothing registered
            # The name is free again for the next start, which reuses the part file.
            uid = start_id(self, srv, 'huge.bin', 2)
            self.assertEqual(put(srv, uid, 0, b'ok').status, 204)
            self.assertEqual(json.loads(done(srv, uid).body), {'saved': 'huge.bin'})


class ChunkAndDone(unittest.TestCase):
    def test_chunk_answers(self):
        with Server() as srv:
            uid = start_id(self, srv, 'c.bin', 8)
            part = os.path.join(srv.folder, 'c.bin' + PART)
            bad = error_body('bad request')
            rows = [
                ('PUT', f'id={uid}', b'x', 400, bad),
                ('PUT', f'id={uid}&off=', b'x', 400, bad),
                ('PUT', f'id={uid}&off=0x10', b'x', 400, bad),
                ('PUT', f'id={uid}&off=1_000', b'x', 400, bad),
                ('PUT', f'id={uid}&off=%205', b'x', 400, bad),
                ('PUT', f'id={uid}&off=+5', b'x', 400, bad),  # a raw "+" is a blank
                ('PUT', f'id={uid}&off=9223372036854775808', b'x', 400, bad),
                ('POST', f'id={uid}&off=0', b'x', 400, bad),
                ('put', f'id={uid}&off=0', b'x', 400, bad),
                ('PUT', f'id={other_case(uid)}&off=0', b'x', 400, bad),
                ('PUT', 'id=0123456789abcdef&off=0', b'x', 400, bad),
                ('PUT', f'off=0', b'x', 400, bad),
                ('PUT', f'id={uid}&id=nope&off=0', b'A', 204, b''),  # the first value counts
                ('PUT', f'id={uid}&off=%2B5&off=7', b'F', 204, b''),
                ('PUT', f'id={uid}&off=-3', b'', 204, b''),
                ('PUT', f'id={uid}&off=-3', b'zz', 500, error_body(f'writeat {part}: negative offset')),
                ('PUT', f'id={uid}&off=10', b'far', 204, b''),
            ]
            for method, query, body, status, want in rows:
                with self.subTest(method=method, query=query, body=body):
                    r = srv.request(method, '/api/chunk?' + query, body=body)
                    self.assertEqual((r.status, r.body), (status, want), r)
            self.assertEqual(read(part), b'A\0\0\0\0F\0\0\0\0far')
            # Bytes that would end past the largest offset: the system refuses the write.
            r = srv.request('PUT', f'/api/chunk?id={uid}&off=9223372036854775800', body=b'0123456789')
            self.assertEqual(r.status, 500)
            self.assertTrue(r.body.startswith(f'write {part}: '.encode()), r.body)
            self.assertEqual(put(srv, uid, 9223372036854775807, b'').status, 204)
            self.assertEqual(read(part), b'A\0\0\0\0F\0\0\0\0far')

    def test_refused_large_chunk_still_gets_its_answer(self):
        # The server answers before reading the 8 MiB body; the client, still
        # sending, must get the text and not a reset connection.
        with Server() as srv:
            for _ in range(3):
                r = put(srv, 'nope', 0, b'x' * (8 * MIB))
                self.assertEqual((r.status, r.body), (400, b'bad request\n'))

    def test_done_answers(self):
        with Server() as srv:
            bad = error_body('bad request')
            r = done(srv, '0123456789abcdef')
            self.assertEqual((r.status, r.body), (400, bad))
            uid = start_id(self, srv, 'd.txt', 1)
            self.assertEqual(done(srv, other_case(uid)).status, 400)
            self.assertEqual(done(srv, uid, method='GET').body, b'{"saved":"d.txt"}\n')
            r = done(srv, uid)
            self.assertEqual((r.status, r.body), (400, bad))
            r = put(srv, uid, 0, b'x')
            self.assertEqual((r.status, r.body), (400, bad))
            self.assertEqual(read(os.path.join(srv.folder, 'd.txt')), b'\0')

    def test_free_names(self):
        with Server() as srv:
            f = srv.folder
            for name in ('b.txt', 'b (1).txt', 'archive.tar.gz', 'README', '.env', 'x/name.'):
                os.makedirs(os.path.dirname(os.path.join(f, name)), exist_ok=True)
                with open(os.path.join(f, name), 'w') as fh:
                    fh.write('old')
            os.makedirs(os.path.join(f, 'photos'))
            os.makedirs(os.path.join(f, 'docs.old'))
            with open(os.path.join(f, 'docs.old', 'README'), 'w') as fh:
                fh.write('old')
            rows = [('b.txt', 'b (2).txt'), ('archive.tar.gz', 'archive.tar (1).gz'), ('README', 'README (1)'),
                    ('.env', ' (1).env'), ('photos', 'photos (1)'), ('x/name.', 'name (1).'),
                    ('docs.old/README', 'README (1)'), ('fresh.txt', 'fresh.txt')]
            for wanted, saved in rows:
                with self.subTest(wanted=wanted):
                    uid = start_id(self, srv, wanted, 3)
                    self.assertEqual(put(srv, uid, 0, b'new').status, 204)
                    self.assertEqual(json.loads(done(srv, uid).body), {'saved': saved})
            self.assertEqual(read(os.path.join(f, 'b.txt')), b'old')
            self.assertEqual(read(os.path.join(f, 'b (2).txt')), b'new')
            self.assertEqual(read(os.path.join(f, 'docs.old', 'README (1)')), b'new')
            self.assertTrue(os.path.isdir(os.path.join(f, 'photos')))

    def test_existence_check_that_cannot_tell_ends_the_search(self):
        long_name = 'n' * 300 + '.txt'
        with Server() as srv:
            r = start(srv, long_name, 1)
            self.assertEqual(r.status, 500)
            self.assertEqual(r.body, error_body(f'stat {os.path.join(srv.folder, long_name)}: File name too long'))
            uid = start_id(self, srv, 'after.txt', 0)  # still serving
            self.assertEqual(done(srv, uid).status, 200)


class MendedRaces(unittest.TestCase):
    def test_pending_upload_holds_its_final_name(self):
        with Server() as srv:
            first = start_id(self, srv, 'b.txt', 5)
            second = start_id(self, srv, 'b.txt', 6)
            self.assertEqual(sorted(os.listdir(srv.folder)), ['b (1).txt' + PART, 'b.txt' + PART])
            self.assertEqual(put(srv, second, 0, b'second').status, 204)
            self.assertEqual(put(srv, first, 0, b'first').status, 204)
            self.assertEqual(json.loads(done(srv, second).body), {'saved': 'b (1).txt'})
            self.assertEqual(json.loads(done(srv, first).body), {'saved': 'b.txt'})
            self.assertEqual(read(os.path.join(srv.folder, 'b.txt')), b'first')
            self.assertEqual(read(os.path.join(srv.folder, 'b (1).txt')), b'second')

    def test_simultaneous_starts_of_one_path(self):
        width = 8
        with Server() as srv:
            for rnd in range(12):
                path = f'r{rnd}/same.txt'
                barrier = threading.Barrier(width)

                def one(i):
                    body = f'uploader {i} '.encode() * (i + 1)
                    barrier.wait(10)
                    uid = start_id(self, srv, path, len(body))
                    self.assertEqual(put(srv, uid, 0, body).status, 204)
                    return json.loads(done(srv, uid).body)['saved'], body

                saved = run_parallel([lambda i=i: one(i) for i in range(width)], width)
                names = sorted(s for s, _ in saved)
                self.assertEqual(names, sorted(['same.txt'] + [f'same ({n}).txt' for n in range(1, width)]))
                for name, body in saved:
                    self.assertEqual(read(os.path.join(srv.folder, f'r{rnd}', name)), body)

    def test_two_names_of_one_file_are_two_uploads(self):
        # Through a link to a folder (on Windows also through letter case),
        # two pending uploads would share one part file and mix.
        with Server() as srv:
            os.makedirs(os.path.join(srv.folder, 'real'))
            os.symlink('real', os.path.join(srv.folder, 'link'))
            a = start_id(self, srv, 'real/s.txt', 4)
            b = start_id(self, srv, 'link/s.txt', 4)
            self.assertEqual(put(srv, a, 0, b'AAAA').status, 204)
            self.assertEqual(put(srv, b, 0, b'BBBB').status, 204)
            self.assertEqual(json.loads(done(srv, a).body), {'saved': 's.txt'})
            self.assertEqual(json.loads(done(srv, b).body), {'saved': 's (1).txt'})
            self.assertEqual(read(os.path.join(srv.folder, 'real', 's.txt')), b'AAAA')
            self.assertEqual(read(os.path.join(srv.folder, 'real', 's (1).txt')), b'BBBB')
            # Once finished, the file is an ordinary taken name.
            c = start_id(self, srv, 'link/s.txt', 0)
            self.assertEqual(json.loads(done(srv, c).body), {'saved': 's (2).txt'})

    def test_file_appearing_under_the_final_name_is_kept(self):
        with Server() as srv:
            uid = start_id(self, srv, 'c.txt', 3)
            self.assertEqual(put(srv, uid, 0, b'new').status, 204)
            with open(os.path.join(srv.folder, 'c.txt'), 'wb') as fh:
                fh.write(b'someone else')
            os.makedirs(os.path.join(srv.folder, 'c (1).txt'))  # a folder counts as taken too
            self.assertEqual(json.loads(done(srv, uid).body), {'saved': 'c (2).txt'})
            self.assertEqual(read(os.path.join(srv.folder, 'c.txt')), b'someone else')
            self.assertEqual(read(os.path.join(srv.folder, 'c (2).txt')), b'new')

    def test_dangling_link_under_the_final_name_is_kept(self):
        with Server() as srv:
            uid = start_id(self, srv, 'l.txt', 3)
            self.assertEqual(put(srv, uid, 0, b'new').status, 204)
            os.symlink('/nonexistent/target', os.path.join(srv.folder, 'l.txt'))
            self.assertEqual(json.loads(done(srv, uid).body), {'saved': 'l (1).txt'})
            self.assertTrue(os.path.islink(os.path.join(srv.folder, 'l.txt')))
            self.assertEqual(read(os.path.join(srv.folder, 'l (1).txt')), b'new')

    def test_finish_while_a_chunk_body_is_still_arriving(self):
        with Server() as srv:
            uid = start_id(self, srv, 'late.bin', 3 * MIB)
            part = os.path.join(srv.folder, 'late.bin' + PART)
            with socket.create_connection(('127.0.0.1', srv.port), timeout=30) as s:
                s.sendall(f'PUT /api/chunk?id={uid}&off=0 HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\n'
                          f'Content-Length: {2 * MIB}\r\n\r\n'.encode())
                s.sendall(b'\x01' * (MIB + 4096))
                # Some of it lands in the part file; the request then waits for the rest of its body.
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline:
                    with open(part, 'rb') as fh:
                        if fh.read(1) == b'\x01':
                            break
                    time.sleep(0.01)
                r = done(srv, uid)
                self.assertEqual(r.body, b'{"saved":"late.bin"}\n')
                s.sendall(b'\x01' * (MIB - 4096))
                answer = read_answer(s)
            self.assertTrue(answer.startswith(b'HTTP/1.1 500 '), answer)
            self.assertTrue(answer.endswith(f'\r\n\r\nwrite {part}: file already closed\n'.encode()), answer)
            saved = read(os.path.join(srv.folder, 'late.bin'))
            self.assertEqual(len(saved), 3 * MIB)
            # What was written before the finish, then nothing: the bytes sent after it never land.
            written = len(saved) - len(saved.lstrip(b'\x01'))
            self.assertTrue(0 < written <= MIB + 4096, written)
            self.assertEqual(saved[written:].count(0), 3 * MIB - written)

    def test_late_writes_never_reach_a_file_opened_after_the_finish(self):
        # A finish closes the part file while chunk requests still write; the
        # next start opens a file that may get the same descriptor number.
        # Its content must be exactly its own.
        block = 2 * MIB
        with Server() as srv:
            for rnd in range(15):
                y = start_id(self, srv, f'y{rnd}.bin', 6 * block)
                ypart = os.path.join(srv.folder, f'y{rnd}.bin' + PART)
                ys = [None] * 6

                def put_y(i):
                    try:
                        ys[i] = put(srv, y, i * block, b'Y' * block)
                    except ConnectionError:
                        # Too late: the server answered 400 without reading the body and closed.
                        ys[i] = None

                threads = [threading.Thread(target=put_y, args=(i,)) for i in range(6)]
                for t in threads:
                    t.start()
                time.sleep(random.uniform(0, 0.02))
                self.assertEqual(done(srv, y).status, 200)
                z = start_id(self, srv, f'z{rnd}.bin', 6 * block)
                zdata = os.urandom(6 * block)
                for r in run_parallel([lambda i=i: put(srv, z, i * block, zdata[i * block:(i + 1) * block])
                                       for i in range(6)], 6):
                    self.assertEqual(r.status, 204, r)
                self.assertEqual(done(srv, z).status, 200)
                for t in threads:
                    t.join(60)
                assert_bytes(self, read(os.path.join(srv.folder, f'z{rnd}.bin')), zdata)
                ydata = read(os.path.join(srv.folder, f'y{rnd}.bin'))
                for i, r in enumerate(ys):
                    region = ydata[i * block:(i + 1) * block]
                    if r is not None:
                        self.assertIn(r.status, (204, 400, 500), r)
                    # A chunk's writes go in order and stop at the first refusal.
                    written = len(region) - len(region.lstrip(b'Y'))
                    self.assertEqual(region[written:].count(0), block - written, f'chunk {i}')
                    if r is not None and r.status == 204:
                        self.assertEqual(written, block)
                    if r is not None and r.status == 500:
                        self.assertEqual(r.body, error_body(f'write {ypart}: file already closed'))
            self.assertTrue(srv.alive())

    def test_simultaneous_finishes_of_one_upload(self):
        with Server() as srv:
            for rnd in range(10):
                uid = start_id(self, srv, f'f{rnd}.txt', 2)
                self.assertEqual(put(srv, uid, 0, b'ok').status, 204)
                barrier = threading.Barrier(6)

                def finish():
                    barrier.wait(10)
                    return done(srv, uid)

                answers = run_parallel([finish] * 6, 6)
                self.assertEqual(sorted(r.status for r in answers), [200] + [400] * 5)
                self.assertEqual(read(os.path.join(srv.folder, f'f{rnd}.txt')), b'ok')


class DiskFull(unittest.TestCase):
    def setUp(self):
        self.mnt = tempfile.mkdtemp(prefix='quorvel-full-')
        self.addCleanup(os.rmdir, self.mnt)
        p = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', self.mnt], capture_output=True,
                           text=True)
        if p.returncode != 0:
            self.skipTest(f'cannot mount a small tmpfs: {p.stderr.strip()}')
        self.addCleanup(subprocess.run, ['umount', '-l', self.mnt], capture_output=True)

    def test_no_space_left(self):
        srv = Server(folder=os.path.join(self.mnt, 'share'))
        self.addCleanup(srv.stop)
        # tmpfs takes any length for the part file; the space runs out on the writes.
        uid = start_id(self, srv, 'big.bin', 8 * MIB)
        part = os.path.join(srv.folder, 'big.bin' + PART)
        r = put(srv, uid, 0, b'\xab' * (3 * MIB))
        self.assertEqual((r.status, r.body), (500, error_body(f'write {part}: No space left on device')))
        # The upload stays pending and can still be finished; the server keeps serving.
        self.assertEqual(srv.request('GET', '/').status, 200)
        small = start_id(self, srv, 'small.txt', 0)
        self.assertEqual(json.loads(done(srv, small).body), {'saved': 'small.txt'})
        self.assertEqual(json.loads(done(srv, uid).body), {'saved': 'big.bin'})
        with open(os.path.join(srv.folder, 'big.bin'), 'rb') as fh:
            assert_bytes(self, fh.read(MIB), b'\xab' * MIB)


if __name__ == '__main__':
    unittest.main()
