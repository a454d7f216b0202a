"""The access gate under attack, over the wire: wrong keys and cookies, DNS
rebinding Host headers and foreign Origins, from this computer's loopback and
from another device (a network namespace). The throttle has test_throttle."""
import unittest

from harness import Peer, Server

REFUSAL = b'Open the full link shown on the computer running Quorvel.\n'


def gated_paths(srv):
    """Gated routes that this build has, each with a path below it."""
    out = []
    if srv.request('GET', '/api/info', host=f'localhost:{srv.port}').body != b'404 page not found\n':
        out.append('/api/info')
    if srv.request('GET', '/f').status == 301:  # the router redirects only to a registered "/f/"
        out.append('/f/x')
    return out


class FromLoopback(unittest.TestCase):
    """A web page open in this computer's browser reaches the server over
    loopback: only its own origin and a loopback host name are trusted."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Server()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_rebinding_hosts_and_foreign_origins_are_refused(self):
        port = self.srv.port
        own = f'localhost:{port}'
        rows = [
            ({'Host': f'evil.example:{port}'}, 403),
            ({'Host': 'evil.example'}, 403),
            ({'Host': f'localhost.evil.example:{port}'}, 403),
            ({'Host': f'127.0.0.1.nip.io:{port}'}, 403),
            ({'Host': f'127.0.0.1evil:{port}'}, 403),
            ({'Host': f'localhost.:{port}'}, 403),
            ({'Host': f'evil.example@localhost:{port}'}, 403),
            ({'Host': f'[::1].evil.example:{port}'}, 403),
            ({'Host': f'0x7f000001:{port}'}, 403),
            ({'Host': f'2130706433:{port}'}, 403),
            ({'Host': own, 'Origin': 'http://evil.example'}, 403),
            ({'Host': own, 'Origin': 'null'}, 403),
            ({'Host': own, 'Origin': f'http://localhost:{port + 1}'}, 403),
            ({'Host': own, 'Origin': f'https://localhost:{port}'}, 403),
            ({'Host': own, 'Origin': f'http://127.0.0.1:{port}'}, 403),
            ({'Host': own, 'Origin': f'http://localhost:{port}.evil.example'}, 403),
            # The page's own requests pass: these rows keep the others honest.
            ({'Host': own}, 200),
            ({'Host': own, 'Origin': f'http://{own}'}, 200),
            ({'Host': f'127.0.0.1:{port}', 'Origin': f'http://127.0.0.1:{port}'}, 200),
        ]
        for path in ['/'] + gated_paths(self.srv):
            for headers, want in rows:
                with self.subTest(path=path, headers=headers):
                    r = self.srv.request('GET', path, headers=headers, host=False)
                    if want == 403:
                        self.assertEqual((r.status, r.body), (403, REFUSAL))
                    elif path == '/':
                        self.assertEqual(r.status, 200)
                    else:
                        self.assertNotEqual(r.status, 403)

    def test_absolute_target_does_not_override_the_host_header(self):
        # The gate must judge the Host header the browser sent (the attacker's
        # name after rebinding), not a loopback authority in the target.
        out = self.srv.raw(b'GET http://localhost/ HTTP/1.1\r\nHost: evil.example\r\n\r\n', timeout=5, shut=True)
        self.assertTrue(out.startswith(b'HTTP/1.1 403 '), out[:80])

    def test_two_host_headers_are_refused_before_routing(self):
        out = self.srv.raw(b'GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n', timeout=5, shut=True)
        self.assertTrue(out.startswith(b'HTTP/1.1 400 '), out[:80])


class FromAnotherDevice(unittest.TestCase):
    """A device on the network without the key: every wrong form of it is
    refused, the exact key passes."""

    def test_wrong_keys_and_cookies_are_refused(self):
        with Server() as srv, Peer() as peer:
            key = srv.key
            wrong = 'f' if key[-1] != 'f' else 'e'
            near = key[:-1] + wrong
            # At most a dozen distinct wrong values, below the throttle's allowance.
            rows = [
                ('/?k=' + near, {}),
                ('/?k=' + key[:-1], {}),
                ('/?k=' + key + '0', {}),
                ('/?k=%20' + key, {}),
                ('/?k=', {}),
                ('/?K=' + key, {}),
                ('/?kk=' + key, {}),
                ('/?k=' + near + '&k=' + key, {}),       # only the first k counts
                ('/?x=1;k=' + key, {}),                   # a pair holding ";" is skipped
                ('/?k=' + key + '%', {}),                 # a malformed escape skips the pair
                ('/k=' + key, {}),
                ('/', {'Cookie': 'k=' + near}),
                ('/', {'Cookie': 'K=' + key}),
                ('/', {'Cookie': f'k={near}; k={key}'}),  # only the first well-formed k
                ('/', {'Cookie': f'k={near}', 'X-Cookie': f'k={key}'}),
                ('/', {'Cookie2': 'k=' + key}),
                ('/', {'Authorization': 'Bearer ' + key}),
                ('/', {'Cookie': 'k="' + near + '"'}),
            ]
            if key.upper() != key:  # letter case matters
                rows += [('/?k=' + key.upper(), {}), ('/', {'Cookie': 'k=' + key.upper()})]
            reqs = []
            for base in ['/'] + gated_paths(srv):
                for target, headers in rows:
                    if target.startswith('/k='):
                        reqs.append((target, headers))  # a path of its own
                    else:
                        reqs.append((base + target[1:], headers))
            got = peer.batch(srv, [('GET', target, headers) for target, headers in reqs])
            self.assertEqual(len(got), len(reqs))
            for (target, _), r in zip(reqs, got):
                with self.subTest(target=target):
                    if target.startswith('/k='):
                        self.assertEqual((r.status, r.body), (404, b'404 page not found\n'))  # before any key test
                    else:
                        self.assertEqual((r.status, r.body), (403, REFUSAL))
            encoded = '%' + '%'.join(f'{ord(c):02x}' for c in key)
            right = peer.batch(srv, [('GET', '/?k=' + key), ('GET', '/?k=' + encoded),
                                     ('GET', '/', {'Cookie': f'a=1; k="{key}"'}), ('GET', '/?k=' + key + '&k=' + near)])
            self.assertEqual([r.status for r in right], [200, 200, 200, 200])


if __name__ == '__main__':
    unittest.main()
