"""The folder listing and the info answer, over HTTP against the real binary."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import BIN, Peer, Server


def make_tree(root, files, folders=()):
    """files: {relative path: bytes}; folders: empty folders to create."""
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(data)
    for rel in folders:
        os.makedirs(os.path.join(root, rel), exist_ok=True)


class Fixture(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='quorvel-listing-')
        os.chmod(self.tmp, 0o755)
        self.share = os.path.join(self.tmp, 'share')
        os.makedirs(self.share)

    def tearDown(self):
        for dirpath, dirnames, _ in os.walk(self.tmp):
            for d in dirnames:
                p = os.path.join(dirpath, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def info(self, srv, path=None, method='GET', body=b''):
        r = srv.request(method, path or '/api/info', body=body)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.header('Content-Type'), 'application/json')
        self.assertTrue(r.body.endswith(b'}\n'), r.body[-20:])
        return r, json.loads(r.body)

    def listing(self, srv):
        return [(e['path'], e['size']) for e in self.info(srv)[1]['files']]


class Order(Fixture):
    def test_walk_order_hiding_and_sizes(self):
        make_tree(self.share, {
            'b.txt': b'bb', 'A.txt': b'', 'a b.txt': b'x', 'a/x.txt': b'xyz', 'a/b/c/file.txt': b'deep',
            'Zeta.txt': b'', 'alpha.txt': b'', 'file10.txt': b'', 'file2.txt': b'',
            '.env': b'SECRET=1', '.git/config': b'[core]\n', 'notes/.plan.txt': b'', 'notes/todo.txt': b'',
            'movie.mp4.fenlopart': b'part', 'movie.mp4.FENLOPART': b'', 'notes.fenlopart.txt': b'',
            'old.fenlopart/in.txt': b'',
        }, folders=['empty', 'e1/e2/e3'])
        with Server(folder=self.share) as srv:
            self.assertEqual(self.listing(srv), [
                ('.git/config', 7),
                ('A.txt', 0),
                ('Zeta.txt', 0),
                ('a/b/c/file.txt', 4),
                ('a/x.txt', 3),
                ('a b.txt', 1),
                ('alpha.txt', 0),
                ('b.txt', 2),
                ('file10.txt', 0),
                ('file2.txt', 0),
                ('movie.mp4.FENLOPART', 0),
                ('notes/todo.txt', 0),
                ('notes.fenlopart.txt', 0),
                ('old.fenlopart/in.txt', 0),
            ])

    def test_a_finished_upload_shows_up_once_renamed(self):
        make_tree(self.share, {'clip.mov.fenlopart': b'1234'})
        with Server(folder=self.share) as srv:
            self.assertEqual(self.listing(srv), [])
            os.rename(os.path.join(self.share, 'clip.mov.fenlopart'), os.path.join(self.share, 'clip.mov'))
            self.assertEqual(self.listing(srv), [('clip.mov', 4)])


class Answer(Fixture):
    def test_members_in_byte_order_and_empty_files(self):
        with Server(folder=self.share) as srv:
            r, doc = self.info(srv)
            self.assertTrue(r.body.startswith(b'{"dir":'), r.body)
            self.assertIn(b',"files":[],"host":', r.body)
            self.assertEqual(list(doc), ['dir', 'files', 'host', 'link'])
            self.assertEqual(doc['dir'], self.share)
            self.assertEqual(doc['files'], [])
            self.assertEqual(doc['host'], socket.gethostname())
            self.assertEqual(doc['link'], srv.link)
            self.assertEqual(r.body, (
                '{"dir":"%s","files":[],"host":"%s","link":"%s"}\n'
                % (self.share, socket.gethostname(), srv.link)).encode())

    def test_any_method_body_and_query_ignored(self):
        make_tree(self.share, {'one.txt': b'1'})
        with Server(folder=self.share) as srv:
            for method, path, body in [('POST', '/api/info', b'{"x":1}'), ('PUT', '/api/info?x=1', b''),
                                       ('DELETE', '/api/info', b''), ('GET', '/api/info?path=..', b'')]:
                with self.subTest(method=method, path=path):
                    _, doc = self.info(srv, path, method, body)
                    self.assertEqual(doc['files'], [{'path': 'one.txt', 'size': 1}])

    def test_a_folder_tree_without_files_lists_nothing(self):
        make_tree(self.share, {}, folders=['a/b/c', 'd', '.hidden/e'])
        with Server(folder=self.share) as srv:
            self.assertEqual(self.listing(srv), [])

    def test_a_vanished_shared_folder_lists_nothing(self):
        with Server(folder=self.share) as srv:
            os.rmdir(self.share)
            self.assertEqual(self.info(srv)[1]['files'], [])

    def test_names_come_out_as_utf8_with_json_escapes(self):
        names = ['café ünï 日本.txt', 'a&b<c>.txt', 'quote"tab\there.txt', 'line\nbreak.txt']
        make_tree(self.share, {n: b'' for n in names})
        with Server(folder=self.share) as srv:
            r, doc = self.info(srv)
            self.assertEqual([e['path'] for e in doc['files']], sorted(names, key=lambda n: n.encode()))
            self.assertIn('"café ünï 日本.txt"'.encode(), r.body)
            self.assertIn(b'"a\\u0026b\\u003cc\\u003e.txt"', r.body)
            self.assertIn(b'"quote\\"tab\\there.txt"', r.body)
            self.assertIn(b'"line\\nbreak.txt"', r.body)

    def test_a_file_beyond_4_gib_keeps_its_full_size(self):
        with open(os.path.join(self.share, 'big.bin'), 'wb') as f:
            f.truncate(5 * 1024 ** 3 + 7)
        with Server(folder=self.share) as srv:
            r, _ = self.info(srv)
            self.assertIn(b'{"path":"big.bin","size":5368709127}', r.body)

    def test_the_route_is_behind_the_gate(self):
        with Server(folder=self.share) as srv, Peer() as peer:
            self.assertEqual(peer.request(srv, 'GET', '/api/info').status, 403)
            r = peer.request(srv, 'GET', '/api/info?k=' + srv.key)
            self.assertEqual(r.status, 200)
            self.assertEqual(json.loads(r.body)['files'], [])


class Links(Fixture):
    def test_links_are_listed_once_and_never_entered(self):
        outside = os.path.join(self.tmp, 'outside')
        make_tree(outside, {'secret.txt': b'outside'})
        make_tree(self.share, {'real/inner.txt': b'12345', 'file.txt': b'abc'})
        os.symlink(outside, os.path.join(self.share, 'to-outside'))
        os.symlink('real', os.path.join(self.share, 'to-real'))
        os.symlink('file.txt', os.path.join(self.share, 'to-file'))
        os.symlink('nowhere', os.path.join(self.share, 'dangling'))
        with Server(folder=self.share) as srv:
            # A link's own size here is the length of the text it points to.
            self.assertEqual(self.listing(srv), [
                ('dangling', 7),
                ('file.txt', 3),
                ('real/inner.txt', 5),
                ('to-file', 8),
                ('to-outside', len(outside)),
                ('to-real', 4),
            ])

    def test_a_shared_folder_that_is_a_link(self):
        make_tree(self.share, {'x.txt': b'xx'})
        link = os.path.join(self.tmp, 'via-link')
        os.symlink('share', link)
        # Not entered: one entry for the root itself, with the link's own size.
        with Server(folder=link) as srv:
            self.assertEqual(self.listing(srv), [('.', 5)])


class Unreadable(Fixture):
    NOBODY = 65534

    def test_an_unreadable_folder_drops_only_its_subtree(self):
        if os.geteuid() != 0 or shutil.which('setpriv') is None:
            self.skipTest('needs root and setpriv to run the server as an unprivileged user')
        probe = subprocess.run(['setpriv', f'--reuid={self.NOBODY}', f'--regid={self.NOBODY}',
                                '--clear-groups', 'test', '-x', BIN], capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f'user {self.NOBODY} cannot run {BIN}')
        make_tree(self.share, {'a.txt': b'a', 'locked/hidden.txt': b'h', 'locked/sub/deeper.txt': b'd',
                               'open/x.txt': b'x', 'z.txt': b'z'})
        for dirpath, dirnames, filenames in os.walk(self.share):
            for n in dirnames:
                os.chmod(os.path.join(dirpath, n), 0o755)
            for n in filenames:
                os.chmod(os.path.join(dirpath, n), 0o644)
        os.chmod(os.path.join(self.share, 'locked'), 0)
        with Server(folder=self.share, user=self.NOBODY) as srv:
            self.assertEqual(self.listing(srv), [('a.txt', 1), ('open/x.txt', 1), ('z.txt', 1)])


if __name__ == '__main__':
    unittest.main()
