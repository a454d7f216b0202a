"""The access gate under attack, over the wire: wrong keys and cookies, DNS
rebinding Host headers and foreign Origins, from this computer's loopback and
from another device (a network namespace), and the wrong-key throttle."""
import json
import os
import time
import unittest

from harness import Peer, Server

REFUSAL = b'Open the full link shown on the computer running Quorvel.\n'
THROTTLED = (b'Too many wrong keys from this device. Wait a few minutes, then open the full link '
             b'again.\n')
WINDOW = os.environ.get('QUORVEL_KEY_WINDOW', '')


def gated_paths(srv):
    """Gated routes that this build has, each with a path below it."""
    out = []
    if srv.request('GET', '/api/info', host=f'localhost:{srv.port}').body != b'404 page not found\n':
        out.append('/api/info')
    if srv.request('GET', '/f').status == 301:  # the router redirects only to a registered "/f/"
        out.append('/f/x')
    return out


def burst(peer, srv, requests, timeout=60):
    """Sends requests [(path, headers)] from inside the namespace, one after
    the other on one kept-alive connection (a new one whenever the server
    closes), and returns [(status, body)]."""
    script = (
        'import sys,json,http.client\n'
        'a=json.loads(sys.stdin.read())\n'
        'out=[]\n'
        'c=None\n'
        'for path,headers in a["reqs"]:\n'
        ' for attempt in (0,1):\n'
        '  try:\n'
        '   if c is None: c=http.client.HTTPConnection(a["addr"],a["port"],timeout=a["timeout"])\n'
        '   c.putrequest("GET",path,skip_host=True,skip_accept_encoding=True)\n'
        '   for k,v in headers: c.putheader(k,v)\n'
        '   c.endheaders()\n'
        '   r=c.getresponse(); b=r.read()\n'
        '   out.append([r.status,b.hex()])\n'
        '   if r.will_close: c.close(); c=None\n'
        '   break\n'
        '  except (http.client.RemoteDisconnected,ConnectionError):\n'
        '   c=None\n'
        '   if attempt: raise\n'
        'print(json.dumps(out))\n')
    reqs = []
    for path, headers in requests:
        h = [('Host', f'{peer.host_addr}:{srv.port}')] + list(headers)
        reqs.append((path, h))
    arg = json.dumps({'addr': peer.host_addr, 'port': srv.port, 'reqs': reqs, 'timeout': timeout})
    p = peer.run(['python3', '-c', script], input=arg.encode(), timeout=timeout + 10)
    if p.returncode != 0:
        raise AssertionError(p.stderr.decode())
    return [(s, bytes.fromhex(b)) for s, b in json.loads(p.stdout)]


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
                        reqs.append((target, list(headers.items())))  # a path of its own
                    else:
                        reqs.append((base + target[1:], list(headers.items())))
            got = burst(peer, srv, reqs)
            self.assertEqual(len(got), len(reqs))
            for (target, _), answer in zip(reqs, got):
                with self.subTest(target=target):
                    if target.startswith('/k='):
                        self.assertEqual(answer, (404, b'404 page not found\n'))  # before any key test
                    else:
                        self.assertEqual(answer, (403, REFUSAL))
            right = burst(peer, srv, [('/?k=' + key, []), ('/?k=%' + '%'.join(f'{ord(c):02x}' for c in key), []),
                                      ('/', [('Cookie', f'a=1; k="{key}"')]), ('/?k=' + key + '&k=' + near, [])])
            self.assertEqual([s for s, _ in right], [200, 200, 200, 200])


@unittest.skipUnless(WINDOW, 'needs a build with a short wrong-key window (QUORVEL_KEY_WINDOW_SECONDS)')
class Throttle(unittest.TestCase):
    def test_twenty_distinct_wrong_keys_then_429_until_the_window_passes(self):
        window = float(WINDOW)
        with Server() as srv, Peer() as peer:
            wrong = [f'/?k={i:08x}' for i in range(20)]
            wrong = [w for w in wrong if w != '/?k=' + srv.key][:19] + ['/?k=nothex']
            started = time.monotonic()
            got = burst(peer, srv, [(w, []) for w in wrong] + [('/?k=00000000x', []), ('/?k=' + srv.key, [])])
            took = time.monotonic() - started
            if took >= window:
                self.skipTest(f'the burst took {took:.1f} s, longer than the {window} s window')
            self.assertEqual([s for s, _ in got[:20]], [403] * 20)
            self.assertEqual(got[20], (429, THROTTLED))
            self.assertEqual(got[21], (429, THROTTLED), 'once throttled, even the right key waits')
            # This computer is never counted.
            self.assertEqual(srv.request('GET', '/').status, 200)
            time.sleep(window + 0.5)
            got = burst(peer, srv, [('/?k=' + srv.key, [])])
            self.assertEqual(got[0][0], 200)

    def test_the_same_stale_cookie_counts_once(self):
        with Server() as srv, Peer() as peer:
            got = burst(peer, srv, [('/', [('Cookie', 'k=0badc0de')])] * 60 + [('/?k=' + srv.key, [])])
            self.assertEqual([s for s, _ in got[:60]], [403] * 60)
            self.assertEqual(got[60][0], 200)


if __name__ == '__main__':
    unittest.main()
