"""Slow, idle and stalled clients against the real binary: none of them may
keep others from being served, and the header time-out closes the slow ones.

Every socket is closed and every server stopped by the test that made it.
"""
import json
import os
import re
import resource
import selectors
import socket
import sys
import threading
import time
import unittest

from harness import Server

HALF_HEADER = b'GET / HTTP/1.1\r\nHost: a\r\n'
SMALL = b'GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n'  # 404 without a key, kept alive
SMALL_END = b'404 page not found\n'


def want_open_files(n):
    """Raises this process's soft open-file limit to n; skips when the hard
    limit is lower."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < n:
        raise unittest.SkipTest(f'needs {n} open files, the hard limit is {hard}')
    if soft != resource.RLIM_INFINITY and soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, hard))
    return hard


def open_file_limits(pid):
    with open(f'/proc/{pid}/limits') as f:
        for line in f:
            if line.startswith('Max open files'):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError('no open-file limit')


def open_descriptors(pid):
    return len(os.listdir(f'/proc/{pid}/fd'))


class Conns:
    """Many client connections, each with the time it was opened; all closed
    on the way out."""

    def __init__(self, port, n, data=b''):
        self.socks, self.opened = [], {}
        try:
            for _ in range(n):
                s = socket.create_connection(('127.0.0.1', port), timeout=10)
                self.socks.append(s)
                self.opened[s] = time.monotonic()
                if data:
                    s.sendall(data)
        except BaseException:
            self.close()
            raise

    def read(self, done, deadline):
        """Reads each socket until done(bytes) holds or the server closes it,
        or until the deadline; returns {socket: [bytes, closed, when]}."""
        out = {s: [b'', False, None] for s in self.socks}
        sel = selectors.DefaultSelector()
        for s in self.socks:
            sel.register(s, selectors.EVENT_READ)
        pending = len(self.socks)
        try:
            while pending and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=max(0.0, min(1.0, deadline - time.monotonic()))):
                    s, rec = key.fileobj, out[key.fileobj]
                    try:
                        chunk = s.recv(65536)
                    except ConnectionResetError:
                        chunk = b''
                    if chunk:
                        rec[0] += chunk
                    else:
                        rec[1] = True
                    if not chunk or done(rec[0]):
                        rec[2] = time.monotonic()
                        sel.unregister(s)
                        pending -= 1
        finally:
            sel.close()
        return out

    def readable_now(self):
        """Sockets with something to read (data or a close) at this moment."""
        sel = selectors.DefaultSelector()
        try:
            for s in self.socks:
                sel.register(s, selectors.EVENT_READ)
            return [k.fileobj for k, _ in sel.select(timeout=0)]
        finally:
            sel.close()

    def close(self):
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass
        self.socks = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def note(text):
    """A measured figure, for the record of the run."""
    sys.stderr.write(f'  [figure] {text}\n')


def timed_get(srv, path='/'):
    t = time.monotonic()
    r = srv.request('GET', path, timeout=10)
    return r, time.monotonic() - t


def others_answered(tc, srv, n):
    """n plain requests, each answered 200 within a second; the longest wait."""
    times = []
    for _ in range(n):
        r, took = timed_get(srv)
        tc.assertEqual(r.status, 200)
        tc.assertLess(took, 1.0)
        times.append(took)
    return max(times)


class HalfHeaders(unittest.TestCase):
    def test_thousand_half_headers_neither_block_others_nor_outlive_the_limit(self):
        want_open_files(1000 + 256)
        with Server() as srv, Conns(srv.port, 1000, HALF_HEADER) as slow:
            # Once the server holds them all (well within their 20 s), others
            # must not wait behind them.
            deadline = time.monotonic() + 15
            while open_descriptors(srv.proc.pid) < 1000 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(open_descriptors(srv.proc.pid), 1000)
            slowest = others_answered(self, srv, 3)
            got = slow.read(lambda b: False, time.monotonic() + 45)
            ages = []
            for s, (data, closed, when) in got.items():
                self.assertTrue(closed, 'every slow connection is closed')
                self.assertEqual(data, b'', 'closed without a reply')
                ages.append(when - slow.opened[s])
            # The limit runs from when the server took the connection up,
            # which is after the client's connect returned.
            self.assertGreaterEqual(min(ages), 19.9)
            self.assertLess(max(ages), 26.0)
            note(f'1000 half headers: others answered in {slowest * 1000:.1f} ms at most; '
                 f'closed {min(ages):.2f}-{max(ages):.2f} s after connecting')
            self.assertTrue(srv.alive())
            r, _ = timed_get(srv)
            self.assertEqual(r.status, 200)


class IdleKeepAlive(unittest.TestCase):
    N = 10000

    def test_ten_thousand_idle_connections_are_held_while_others_are_served(self):
        hard = want_open_files(self.N + 512)
        # A low soft limit for the server: it must raise its own to the hard one.
        with Server(prefix=['prlimit', f'--nofile=1024:{hard}', '--']) as srv:
            self.assertEqual(open_file_limits(srv.proc.pid), (hard, hard))
            with Conns(srv.port, self.N, SMALL) as idle:
                got = idle.read(lambda b: b.endswith(SMALL_END), time.monotonic() + 120)
                answered = [d for d, closed, _ in got.values() if d.startswith(b'HTTP/1.1 404') and not closed]
                self.assertEqual(len(answered), self.N, 'each got its answer and stays open')
                self.assertGreaterEqual(open_descriptors(srv.proc.pid), self.N)
                slowest = others_answered(self, srv, 5)
                note(f'{self.N} idle connections held ({open_descriptors(srv.proc.pid)} descriptors); '
                     f'others answered in {slowest * 1000:.1f} ms at most')
                time.sleep(2)
                self.assertEqual(idle.readable_now(), [], 'no idle connection was closed')
                # The oldest and the newest still carry requests.
                for s in (idle.socks[0], idle.socks[-1]):
                    s.sendall(SMALL)
                    data = b''
                    while not data.endswith(SMALL_END):
                        chunk = s.recv(65536)
                        self.assertTrue(chunk, 'still open')
                        data += chunk
                    self.assertTrue(data.startswith(b'HTTP/1.1 404 Not Found\r\n'))
            self.assertTrue(srv.alive())


class OutOfDescriptors(unittest.TestCase):
    LOG = re.compile(r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: (.+); retrying in (\d+ms|1s)\n$')

    def test_accept_retries_with_a_doubling_pause_and_serves_again(self):
        with Server(prefix=['prlimit', '--nofile=64:64', '--']) as srv:
            self.assertEqual(open_file_limits(srv.proc.pid), (64, 64))
            # Under UBSan a type check made for the first time needs a pipe;
            # let start-up's browser task end and one request pass before
            # the descriptors run out, so that no such check comes later.
            deadline = time.monotonic() + 10
            while not os.path.exists(srv.opened_file) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.2)
            self.assertEqual(srv.request('GET', '/').status, 200)
            # More idle connections than the server has descriptors: the last
            # ones wait in the listen queue, their requests already sent.
            with Conns(srv.port, 100, SMALL) as held:
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and not any('retrying in 1s' in l for l in srv.stderr_lines):
                    time.sleep(0.1)
                lines = list(srv.stderr_lines)
                pauses = []
                for line in lines:
                    m = self.LOG.match(line)
                    self.assertIsNotNone(m, line)
                    self.assertIn('Too many open files', m.group(1))
                    pauses.append(m.group(2))
                self.assertEqual(pauses[:9], ['5ms', '10ms', '20ms', '40ms', '80ms', '160ms', '320ms', '640ms', '1s'])
                self.assertTrue(all(p == '1s' for p in pauses[9:]))
                got = held.read(lambda b: b.endswith(SMALL_END), time.monotonic() + 2)
                served = sum(1 for d, _, _ in got.values() if d.endswith(SMALL_END))
                note(f'open-file limit 64: {served} of 100 connections served, the rest wait; '
                     f'pauses {" ".join(pauses[:10])}')
                self.assertLess(served, 100, 'some wait for a descriptor')
                self.assertGreater(served, 0)
                waiting = [s for s, (d, _, _) in got.items() if not d.endswith(SMALL_END)]
                answered = [s for s in held.socks if s not in waiting]
                # Freeing descriptors lets the waiting ones through.
                for s in answered:
                    s.close()
                held.socks = waiting
                freed = time.monotonic()
                got = held.read(lambda b: b.endswith(SMALL_END), time.monotonic() + 10)
                note(f'after freeing descriptors the {len(waiting)} waiting were served within '
                     f'{max((w for _, _, w in got.values() if w), default=freed) - freed:.2f} s')
                self.assertTrue(all(d.endswith(SMALL_END) for d, _, _ in got.values()),
                                'every waiting connection is served once descriptors free up')
            r, took = timed_get(srv)
            self.assertEqual(r.status, 200)
            self.assertTrue(srv.alive())


class StalledReader(unittest.TestCase):
    def test_clients_that_stop_reading_do_not_stall_others(self):
        with Server() as srv:
            stalled = []
            try:
                for _ in range(4):
                    s = socket.create_connection(('127.0.0.1', srv.port), timeout=10)
                    stalled.append(s)
                    s.setblocking(False)
                    # Pipelined requests whose answers are never read, until
                    # the server stops reading too because its writes are full.
                    blocked, deadline = False, time.monotonic() + 20
                    batch = SMALL * 256
                    while not blocked and time.monotonic() < deadline:
                        try:
                            s.send(batch)
                        except BlockingIOError:
                            time.sleep(0.2)
                            try:
                                s.send(batch)
                            except BlockingIOError:
                                blocked = True
                    self.assertTrue(blocked, 'the server stops reading once its answers pile up')
                slowest = others_answered(self, srv, 5)
                note(f'4 stalled readers: others answered in {slowest * 1000:.1f} ms at most')
            finally:
                for s in stalled:
                    s.close()
            self.assertTrue(srv.alive())
            r, _ = timed_get(srv)
            self.assertEqual(r.status, 200)

    def test_downloads_that_stop_being_read_do_not_stall_others(self):
        with Server() as srv:
            big = os.path.join(srv.folder, 'big.bin')
            with open(big, 'wb') as f:
                f.truncate(256 << 20)
            stalled = []
            try:
                # More stalled downloads than the server has threads.
                for _ in range(8):
                    s = socket.create_connection(('127.0.0.1', srv.port), timeout=10)
                    stalled.append(s)
                    s.sendall(b'GET /f/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
                    head = s.recv(4096)
                    self.assertTrue(head.startswith(b'HTTP/1.1 200 OK\r\n'), head[:100])
                time.sleep(0.5)
                times = []
                for path in ['/', '/api/info', '/f/big.bin']:
                    t = time.monotonic()
                    r = srv.request('HEAD' if path.startswith('/f/') else 'GET', path, timeout=10)
                    times.append(time.monotonic() - t)
                    self.assertEqual(r.status, 200)
                    self.assertLess(times[-1], 1.0)
                # A range of the same file, read whole while the others stall.
                r = srv.request('GET', '/f/big.bin', headers={'Range': 'bytes=1000-1999'}, timeout=10)
                self.assertEqual((r.status, len(r.body)), (206, 1000))
                note(f'8 stalled downloads: others answered in {max(times) * 1000:.1f} ms at most')
            finally:
                for s in stalled:
                    s.close()
            self.assertTrue(srv.alive())


class FastUploader(unittest.TestCase):
    def test_a_body_faster_than_the_disk_does_not_hold_its_thread(self):
        with Server() as srv:
            r = srv.request('POST', '/api/start?k=' + srv.key, body=b'{"path":"fast.bin","size":0}')
            self.assertEqual(r.status, 200, r)
            uid = json.loads(r.body)['id']
            size, block = 1 << 30, b'y' * (1 << 20)
            done = {}

            def send():
                with socket.create_connection(('127.0.0.1', srv.port), timeout=60) as s:
                    s.sendall((f'PUT /api/chunk?id={uid}&off=0&k={srv.key} HTTP/1.1\r\nHost: a\r\n'
                               f'Content-Length: {size}\r\n\r\n').encode())
                    for _ in range(size // len(block)):
                        s.sendall(block)
                    done['answer'] = s.recv(4096)

            t = threading.Thread(target=send)
            t.start()
            try:
                # Connections go to the threads in turn, so some of these
                # land on the uploader's.
                times = []
                while t.is_alive() and len(times) < 400:
                    r, took = timed_get(srv)
                    self.assertEqual(r.status, 200)
                    times.append(took)
                    time.sleep(0.02)
            finally:
                t.join(120)
            self.assertTrue(done.get('answer', b'').startswith(b'HTTP/1.1 204 '), done)
            note(f'1 GiB upload at full speed: others answered in {max(times) * 1000:.1f} ms at most'
                 f' ({len(times)} requests)')
            self.assertLess(max(times), 1.0)


if __name__ == '__main__':
    unittest.main()
