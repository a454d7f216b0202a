"""Online guessing of the key is cut short per device, from a peer that is
not this computer."""
import os
import time
import unittest

from harness import Peer, Server

WINDOW = int(os.environ.get('QUORVEL_KEY_WINDOW') or 600)
ALLOWANCE = 20
THROTTLED = b'Too many wrong keys from this device. Wait a few minutes, then open the full link again.\n'


def guesses(n, start=0):
    return [f'{i:08x}' for i in range(start, start + n)]


class KeyThrottle(unittest.TestCase):
    def test_distinct_wrong_keys_are_cut_short(self):
        if WINDOW > 30:
            self.skipTest('needs a test build with a short wrong-key window')
        with Server() as srv, Peer() as peer, Peer() as other:
            wrong = [g for g in guesses(ALLOWANCE + 2, 0x10) if g != srv.key]
            # One batch, so that the whole run stays well inside the window.
            reqs = [('GET', '/', {'Cookie': 'k=0badc0de'})] * 30          # a stale cookie counts once
            reqs += [('GET', '/?k=' + g) for g in wrong[:ALLOWANCE - 2]]  # one short of the allowance
            reqs += [('GET', '/?k=' + srv.key),                            # still let in
                     ('GET', '/?k=' + wrong[ALLOWANCE - 2]),               # uses the allowance up
                     ('GET', '/?k=' + wrong[ALLOWANCE - 1]),
                     ('GET', '/?k=' + srv.key)]                            # now waits for the window too
            started = time.monotonic()
            answers = peer.batch(srv, reqs)
            self.assertLess(time.monotonic() - started, WINDOW, 'too slow to test the window')
            self.assertEqual({r.status for r in answers[:30 + ALLOWANCE - 2]}, {403})
            self.assertEqual([r.status for r in answers[-4:]], [200, 403, 429, 429])
            self.assertEqual(answers[-2].body, THROTTLED)
            self.assertEqual(answers[-2].header('Content-Type'), 'text/plain; charset=utf-8')
            # Another device and this computer are not affected.
            self.assertEqual(other.request(srv, 'GET', '/?k=' + srv.key).status, 200)
            self.assertEqual(srv.request('GET', '/').status, 200)
            # After the window the device may try again.
            time.sleep(WINDOW + 0.5)
            self.assertEqual(peer.request(srv, 'GET', '/?k=' + wrong[0]).status, 403)
            self.assertEqual(peer.request(srv, 'GET', '/?k=' + srv.key).status, 200)

    def test_loopback_is_never_counted(self):
        with Server() as srv:
            for g in guesses(ALLOWANCE * 2, 0x100):
                if g != srv.key:
                    self.assertEqual(srv.request('GET', '/?k=' + g, headers={'Host': 'evil.example'}).status, 403)
            self.assertEqual(srv.request('GET', '/?k=' + srv.key, headers={'Host': 'evil.example'}).status, 200)


if __name__ == '__main__':
    unittest.main()
