"""Start-up, console, routing, the gate and the HTTP layer's limits, against
the real binary over real sockets."""
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import BIN, Peer, Server, raw_exchange

LIMIT = 1048576 + 4096


def header_block(size):
    """A GET whose header block (request line to the blank line) is exactly size bytes."""
    head = b'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: '
    tail = b'\r\n\r\n'
    return head + b'a' * (size - len(head) - len(tail)) + tail


class StartUp(unittest.TestCase):
    def test_banner_key_and_browser(self):
        with Server() as srv:
            lines = srv.banner_lines
            self.assertEqual(lines[0], 'Quorvel is running. Keep this window open.\n')
            self.assertEqual(lines[1], '\n')
            self.assertEqual(lines[2], '  On the other device (same Wi-Fi), open:\n')
            self.assertEqual(lines[3], f'  http://{srv.lan}:{srv.port}/?k={srv.key}\n')
            self.assertEqual(lines[4], '\n')
            self.assertEqual(lines[5], f'  Files are saved to / shared from: {srv.folder}\n')
            self.assertEqual(lines[6], '  Press Ctrl+C to stop.\n')
            self.assertRegex(srv.key, r'^[0-9a-f]{8}$')
            self.assertTrue(os.path.isdir(srv.folder))
            deadline = time.monotonic() + 5
            while not os.path.exists(srv.opened_file) and time.monotonic() < deadline:
                time.sleep(0.05)
            with open(srv.opened_file) as f:
                self.assertEqual(f.read(), f'http://localhost:{srv.port}/\n')

    def test_default_folder_under_home_with_parents(self):
        home = tempfile.mkdtemp()
        try:
            with Server(args=[], env={'HOME': home}) as srv:
                want = os.path.join(home, 'Downloads', 'Fenlo')
                self.assertEqual(srv.banner_lines[5], f'  Files are saved to / shared from: {want}\n')
                self.assertTrue(os.path.isdir(want))
        finally:
            subprocess.run(['rm', '-rf', home])

    def test_folder_as_typed_with_trailing_separators_or_relative(self):
        base = tempfile.mkdtemp()
        try:
            for typed, cwd in [(base + '/share//', None), ('rel/./share/', base)]:
                with self.subTest(typed=typed):
                    with Server(args=[typed], cwd=cwd) as srv:
                        self.assertEqual(srv.banner_lines[5], f'  Files are saved to / shared from: {typed}\n')
                        folder = os.path.join(cwd or '/', typed)
                        with open(os.path.join(folder, 'a.txt'), 'wb') as f:
                            f.write(b'hello')
                        r = srv.request('GET', '/f/a.txt')
                        self.assertEqual((r.status, r.body), (200, b'hello'))
                        r = srv.request('POST', '/api/start', body=b'{"path":"up/b.txt","size":0}')
                        self.assertEqual(r.status, 200, r)
                        self.assertTrue(os.path.exists(os.path.join(folder, 'up', 'b.txt' + '.fenlopart')))
                        # Still confined to that one folder.
                        with open(os.path.join(base, 'secret.txt'), 'wb') as f:
                            f.write(b'no')
                        for up in ['%2e%2e', '%2e%2e/%2e%2e', '%2e%2e/%2e%2e/%2e%2e']:
                            self.assertEqual(srv.request('GET', f'/f/{up}/secret.txt').status, 404)
        finally:
            subprocess.run(['rm', '-rf', base])

    def test_port_taken_falls_back_to_a_system_port(self):
        # Held for both families, for IPv6 only, for IPv4 only.
        for family, v6only, addr in [(socket.AF_INET6, 0, '::'), (socket.AF_INET6, 1, '::'),
                                     (socket.AF_INET, None, '0.0.0.0')]:
            with self.subTest(family=family, v6only=v6only):
                blocker = socket.socket(family)
                try:
                    if v6only is not None:
                        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)
                    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past connections' TIME_WAIT
                    blocker.bind((addr, 8787))
                    blocker.listen()
                except OSError:
                    blocker.close()
                    blocker = None  # someone else holds 8787 already; the fallback is exercised anyway
                try:
                    with Server() as srv:
                        self.assertNotEqual(srv.port, 8787)
                        self.assertIn(f':{srv.port}/?k=', srv.link)
                        for a in ('127.0.0.1', '::1'):
                            self.assertEqual(srv.request('GET', '/', addr=a).status, 200)
                        deadline = time.monotonic() + 5
                        while not os.path.exists(srv.opened_file) and time.monotonic() < deadline:
                            time.sleep(0.05)
                        with open(srv.opened_file) as f:
                            self.assertEqual(f.read(), f'http://localhost:{srv.port}/\n')
                finally:
                    if blocker:
                        blocker.close()

    def test_a_file_as_shared_folder_is_fatal(self):
        fd, path = tempfile.mkstemp()
        os.close(fd)
        try:
            env = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
            p = subprocess.run([BIN, path], stdin=subprocess.DEVNULL, capture_output=True, timeout=20, env=env)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(p.stdout, b'Press Enter to exit.\n')
            self.assertTrue(p.stderr.startswith(b'Error: '), p.stderr)
            self.assertIn(path.encode(), p.stderr)
            self.assertEqual(p.stderr.count(b'\n'), 1)
        finally:
            os.unlink(path)


class Routing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_redirects(self):
        cases = [
            ('/f', '/f/'), ('/f?k=abc', '/f/?k=abc'), ('//f', '/f/'), ('//', '/'),
            ('/a/../f/x', '/f/x'), ('/f//a.txt', '/f/a.txt'), ('/f/./a.txt', '/f/a.txt'),
            ('/a/../api/info', '/api/info'),
        ]
        for path, location in cases:
            with self.subTest(path=path):
                r = self.srv.request('GET', path)
                self.assertEqual(r.status, 301)
                self.assertEqual(r.header('Location'), location)
                self.assertEqual(r.header('Content-Type'), 'text/html; charset=utf-8')
                self.assertEqual(r.body, f'<a href="{location}">Moved Permanently</a>.\n\n'.encode())
        r = self.srv.request('HEAD', '/f')
        self.assertEqual((r.status, r.header('Content-Length'), r.body), (301, '38', b''))
        r = self.srv.request('POST', '/f')
        self.assertEqual((r.status, r.header('Content-Type'), r.body), (301, None, b''))

    def test_unknown_paths_answer_404(self):
        for path in ['/nothing', '/index.html', '/favicon.ico', '/api', '/api/info/', '/api/infox']:
            with self.subTest(path=path):
                r = self.srv.request('GET', path)
                self.assertEqual(r.status, 404)
                self.assertEqual(r.body, b'404 page not found\n')
                self.assertEqual(r.header('Content-Type'), 'text/plain; charset=utf-8')
                self.assertEqual(r.header('X-Content-Type-Options'), 'nosniff')

    def test_local_page_without_key_and_cookie_for_the_key(self):
        r = self.srv.request('GET', '/')
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header('Content-Type'), 'text/html; charset=utf-8')
        self.assertIn(b'<title>Quorvel</title>', r.body)
        self.assertIsNone(r.header('Set-Cookie'))
        r = self.srv.request('GET', '/', addr='::1', host=f'[::1]:{self.srv.port}')
        self.assertEqual(r.status, 200)
        r = self.srv.request('GET', '/?k=' + self.srv.key)
        self.assertEqual(r.all('Set-Cookie'), [f'k={self.srv.key}; Path=/; HttpOnly; SameSite=Strict'])

    def test_loopback_trusted_only_for_its_own_host_and_origin(self):
        port = self.srv.port
        for headers in [{'Host': 'evil.example'}, {'Host': f'localhost:{port}', 'Origin': 'http://evil.example'}]:
            with self.subTest(headers=headers):
                r = self.srv.request('GET', '/', headers=headers)
                self.assertEqual(r.status, 403)
                self.assertEqual(r.body, b'Open the full link shown on the computer running Quorvel.\n')
        r = self.srv.request('GET', '/', headers={'Host': f'localhost:{port}', 'Origin': f'http://localhost:{port}'})
        self.assertEqual(r.status, 200)
        r = self.srv.request('GET', '/?k=' + self.srv.key, headers={'Host': 'evil.example'})
        self.assertEqual(r.status, 200)  # the key itself still opens the page

    def test_keep_alive_and_http10(self):
        two = (b'GET /x HTTP/1.1\r\nHost: a\r\n\r\n' * 2)
        out = self.srv.raw(two, timeout=1)
        self.assertEqual(out.count(b'HTTP/1.1 404 Not Found'), 2)
        out = self.srv.raw(b'GET /x HTTP/1.0\r\n\r\n', timeout=5)
        self.assertTrue(out.startswith(b'HTTP/1.1 404'))
        self.assertIn(b'Connection: close', out)
        out = self.srv.raw(b'GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n' * 2, timeout=1)
        self.assertEqual(out.count(b'404 page not found'), 2)

    def test_unparsable_requests_are_answered_and_closed(self):
        for data in [b'GARBAGE\r\n\r\n', b'GET /x HTTP/1.1\r\n\r\n', b'GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n',
                     b'GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n', b'GET x HTTP/1.1\r\nHost: a\r\n\r\n']:
            with self.subTest(data=data):
                out = self.srv.raw(data, timeout=5)
                self.assertTrue(out.startswith(b'HTTP/1.1 400 '), out)
        self.assertTrue(self.srv.alive())

    def test_transfer_codings_other_than_chunked_are_refused_and_closed(self):
        smuggled = b'GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n'
        head = b'POST /x HTTP/1.1\r\nHost: a\r\n'
        for codings, status in [([b'gzip'], 400), ([b'chunked, gzip'], 400), ([b'xchunked'], 400),
                                ([b'gzip, chunked'], 501), ([b'gzip', b'chunked'], 501)]:
            with self.subTest(codings=codings):
                lines = b''.join(b'Transfer-Encoding: ' + c + b'\r\n' for c in codings)
                body = b'0\r\n\r\n' if status == 501 else b''
                out = self.srv.raw(head + lines + b'\r\n' + body + smuggled, timeout=5)
                self.assertTrue(out.startswith(b'HTTP/1.1 %d ' % status), out[:100])
                self.assertEqual(out.count(b'HTTP/1.1 '), 1, out)  # the rest is never read as a request
                self.assertIn(b'\r\nDate: ', out)
        # With a Content-Length beside it, the coding still decides: refused.
        out = self.srv.raw(head + b'Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello' + smuggled, timeout=5)
        self.assertEqual((out[:12], out.count(b'HTTP/1.1 ')), (b'HTTP/1.1 400', 1), out)

    def test_unread_chunked_body_closes_after_a_whole_answer(self):
        with open(os.path.join(self.srv.folder, 'big.bin'), 'wb') as f:
            f.write(os.urandom(3 << 20))
        with socket.create_connection(('127.0.0.1', self.srv.port), timeout=10) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.sendall(b'GET /f/big.bin?k=%s HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n'
                      % self.srv.key.encode())
            time.sleep(0.3)
            s.sendall(b'GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n')  # sent ahead, as a pipelining client may
            out = b''
            while chunk := s.recv(65536):
                out += chunk
        head, _, body = out.partition(b'\r\n\r\n')
        self.assertIn(b'\r\nConnection: close', head)
        self.assertEqual(len(body), 3 << 20)

    def test_header_limit_is_exact(self):
        out = self.srv.raw(header_block(LIMIT), timeout=5, shut=True)
        self.assertTrue(out.startswith(b'HTTP/1.1 200 OK'), out[:100])
        out = self.srv.raw(header_block(LIMIT + 1), timeout=5)
        self.assertTrue(out.startswith(b'HTTP/1.1 431 '), out[:100])
        self.assertTrue(out.endswith(b'\r\n\r\n431 Request Header Fields Too Large'), out[-100:])

    def test_header_limit_holds_when_sent_in_pieces(self):
        data = header_block(LIMIT + 8192)
        with socket.create_connection(('127.0.0.1', self.srv.port), timeout=10) as s:
            try:
                for i in range(0, len(data), 65536):
                    s.sendall(data[i:i + 65536])
            except OSError:
                pass  # the server may close while we still write
            out = b''
            try:
                while chunk := s.recv(65536):
                    out += chunk
            except OSError:
                pass
        self.assertTrue(out.startswith(b'HTTP/1.1 431 '), out[:100])

    def test_long_header_field_does_not_end_the_process(self):
        out = self.srv.raw(b'GET /x HTTP/1.1\r\nHost: a\r\nX-Long: ' + b'b' * 200000 + b'\r\n\r\n', timeout=5, shut=True)
        self.assertTrue(out.startswith(b'HTTP/1.1 404'), out[:100])
        self.assertTrue(self.srv.alive())


class HeaderTimeout(unittest.TestCase):
    def test_half_header_is_closed_after_twenty_seconds(self):
        def half_header_closes_after(s):
            s.sendall(b'GET / HTTP/1.1\r\nHost: a\r\n')
            start = time.monotonic()
            s.settimeout(40)
            data = s.recv(100)
            return data, time.monotonic() - start

        def later_request(port, out):
            # A kept-alive connection idles (no limit), then starts a request
            # that never ends: its own twenty seconds run from that request,
            # not from the connection's first one.
            with socket.create_connection(('127.0.0.1', port)) as s:
                s.sendall(b'GET /x HTTP/1.1\r\nHost: a\r\n\r\n')
                s.settimeout(5)
                out['first'] = s.recv(4096)
                time.sleep(6)
                out['data'], out['waited'] = half_header_closes_after(s)

        with Server() as srv:
            later = {}
            t = threading.Thread(target=later_request, args=(srv.port, later))
            t.start()
            with socket.create_connection(('127.0.0.1', srv.port)) as s:
                data, waited = half_header_closes_after(s)
            self.assertEqual(data, b'')  # closed without a reply
            self.assertGreater(waited, 19)
            self.assertLess(waited, 25)
            # Meanwhile others were served.
            self.assertEqual(srv.request('GET', '/').status, 200)
            t.join(60)
            self.assertTrue(later['first'].startswith(b'HTTP/1.1 404'), later['first'][:40])
            self.assertEqual(later['data'], b'')
            self.assertGreater(later['waited'], 19)
            self.assertLess(later['waited'], 25)


class RemotePeer(unittest.TestCase):
    """A device that is not this computer, from a network namespace."""

    def test_gate_for_a_remote_device(self):
        with Server() as srv, Peer() as peer:
            r = peer.request(srv, 'GET', '/')
            self.assertEqual(r.status, 403)
            self.assertEqual(r.body, b'Open the full link shown on the computer running Quorvel.\n')
            r = peer.request(srv, 'GET', '/?k=' + srv.key)
            self.assertEqual(r.status, 200)
            self.assertEqual(r.all('Set-Cookie'), [f'k={srv.key}; Path=/; HttpOnly; SameSite=Strict'])
            r = peer.request(srv, 'GET', '/', headers={'Cookie': f'k={srv.key}'})
            self.assertEqual((r.status, r.header('Set-Cookie')), (200, None))
            if srv.key.upper() != srv.key:  # a key of digits alone has no letter case
                r = peer.request(srv, 'GET', '/?k=' + srv.key.upper())
                self.assertEqual(r.status, 403)
            r = peer.request(srv, 'GET', '/', headers={'Cookie': f'k=00000000; k={srv.key}'})
            self.assertEqual(r.status, 403)
            r = peer.request(srv, 'GET', '/nothing')
            self.assertEqual(r.status, 404)
            r = peer.request(srv, 'GET', '/f')
            self.assertEqual((r.status, r.header('Location')), (301, '/f/'))

    def test_gated_route_for_a_remote_device(self):
        with Server() as srv, Peer() as peer:
            k = srv.key
            cases = [
                ('/api/info', {}, 403),
                ('/api/info?k=' + k, {}, 200),
                ('/api/info?k=' + (k.upper() if k.upper() != k else 'A' + k[1:]), {}, 403),
                ('/api/info', {'Cookie': f'k={k}'}, 200),
                ('/api/info', {'Cookie': f'k="{k}"'}, 200),
                ('/api/info', {'Cookie': f'k=00000000; k={k}'}, 403),
                ('/api/info?k=' + k, {'Host': 'evil.example', 'Origin': 'http://evil.example'}, 200),
            ]
            answers = peer.batch(srv, [('GET', path, headers) for path, headers, _ in cases])
            for (path, headers, status), r in zip(cases, answers):
                with self.subTest(path=path, headers=headers):
                    self.assertEqual(r.status, status)
                    self.assertIsNone(r.header('Set-Cookie'))
                    if status == 403:
                        self.assertEqual(r.body, b'Open the full link shown on the computer running Quorvel.\n')
                        self.assertEqual(r.header('X-Content-Type-Options'), 'nosniff')

    def test_own_lan_address_is_not_loopback(self):
        with Server() as srv, Peer() as peer:
            r = srv.request('GET', '/', addr=peer.host_addr)
            self.assertEqual(r.status, 403)


if __name__ == '__main__':
    unittest.main()
