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
            # A stale cookie repeated many times counts once.
            stale = peer.batch(srv, [('GET', '/', {'Cookie': 'k=0badc0de'})] * 30)
            self.assertEqual({r.status for r in stale}, {403})
            # With the stale value, one short of the allowance.
            tries = peer.batch(srv, [('GET', '/?k=' + g) for g in wrong[:ALLOWANCE - 2]])
            self.assertEqual({r.status for r in tries}, {403})
            # Still within the allowance: the right key gets in.
            self.assertEqual(peer.request(srv, 'GET', '/?k=' + srv.key).status, 200)
            # One more distinct value uses the allowance up.
            self.assertEqual(peer.request(srv, 'GET', '/?k=' + wrong[ALLOWANCE - 2]).status, 403)
            r = peer.request(srv, 'GET', '/?k=' + wrong[ALLOWANCE - 1])
            self.assertEqual(r.status, 429)
            self.assertEqual(r.body, THROTTLED)
            self.assertEqual(r.header('Content-Type'), 'text/plain; charset=utf-8')
            # Now even the right key waits for the window, as the README says.
            self.assertEqual(peer.request(srv, 'GET', '/?k=' + srv.key).status, 429)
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
