"""Faults under the real binary: the disk fills, the shared folder or a part
file vanishes, the process is killed mid-upload. Each ends with a clear
answer to the client, the server still serving (or, after a kill, starting
again) and nothing already saved lost."""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from harness import Server

PART = '.fenlopart'
MIB = 1 << 20


def start(srv, path, size):
    return srv.request('POST', '/api/start', body=json.dumps({'path': path, 'size': size}).encode())


def put(srv, uid, off, data):
    return srv.request('PUT', f'/api/chunk?id={uid}&off={off}', body=data)


def done(srv, uid):
    return srv.request('POST', f'/api/done?id={uid}')


def listed(srv):
    r = srv.request('GET', '/api/info')
    assert r.status == 200, r
    return [(e['path'], e['size']) for e in json.loads(r.body)['files']]


def read(path):
    with open(path, 'rb') as f:
        return f.read()


class Faults(unittest.TestCase):
    def upload(self, srv, path, data):
        r = start(srv, path, len(data))
        self.assertEqual(r.status, 200, r)
        uid = json.loads(r.body)['id']
        if data:
            self.assertEqual(put(srv, uid, 0, data).status, 204)
        r = done(srv, uid)
        self.assertEqual(r.status, 200, r)
        return json.loads(r.body)['saved']

    def start_id(self, srv, path, size):
        r = start(srv, path, size)
        self.assertEqual(r.status, 200, r)
        return json.loads(r.body)['id']

    def assert_serving(self, srv):
        self.assertTrue(srv.alive())
        self.assertEqual(srv.request('GET', '/').status, 200)


class SmallDisk(Faults):
    """A tmpfs of the test's own, unmounted on every way out."""

    def mount(self, options):
        mnt = tempfile.mkdtemp(prefix='quorvel-fault-')
        self.addCleanup(os.rmdir, mnt)
        p = subprocess.run(['mount', '-t', 'tmpfs', '-o', options, 'tmpfs', mnt], capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest(f'cannot mount a tmpfs: {p.stderr.strip()}')
        self.addCleanup(subprocess.run, ['umount', '-l', mnt], capture_output=True)
        return mnt

    def test_disk_full_during_a_chunk_then_space_freed(self):
        mnt = self.mount('size=4m')
        srv = Server(folder=os.path.join(mnt, 'share'))
        self.addCleanup(srv.stop)
        keep = os.urandom(MIB)
        self.assertEqual(self.upload(srv, 'kept.bin', keep), 'kept.bin')
        ballast = os.path.join(mnt, 'ballast')
        with open(ballast, 'wb') as f:
            f.write(b'\0' * (2 * MIB))
        data = os.urandom(3 * MIB)
        uid = self.start_id(srv, 'big.bin', len(data))
        part = os.path.join(srv.folder, 'big.bin' + PART)
        r = put(srv, uid, 0, data)
        self.assertEqual((r.status, r.body), (500, f'write {part}: No space left on device\n'.encode()))
        self.assert_serving(srv)
        self.assertEqual(listed(srv), [('kept.bin', MIB)])
        # Space comes back: the same upload takes the chunk again and finishes whole.
        os.unlink(ballast)
        self.assertEqual(put(srv, uid, 0, data).status, 204)
        self.assertEqual(json.loads(done(srv, uid).body), {'saved': 'big.bin'})
        self.assertEqual(read(os.path.join(srv.folder, 'big.bin')), data)
        self.assertEqual(read(os.path.join(srv.folder, 'kept.bin')), keep)

    def test_disk_full_at_start(self):
        # No inode left: the part file cannot be created at all.
        mnt = self.mount('size=4m,nr_inodes=4')
        srv = Server(folder=os.path.join(mnt, 'share'))
        self.addCleanup(srv.stop)
        self.assertEqual(self.upload(srv, 'kept.txt', b'kept'), 'kept.txt')
        used = 0
        while used < 10:  # fill the inodes that are left
            try:
                open(os.path.join(mnt, f'fill{used}'), 'w').close()
            except OSError:
                break
            used += 1
        part = os.path.join(srv.folder, 'new.txt' + PART)
        r = start(srv, 'new.txt', 5)
        self.assertEqual((r.status, r.body), (500, f'open {part}: No space left on device\n'.encode()))
        # The folder cannot be made either; the part file's creation reports.
        r = start(srv, 'sub/new.txt', 5)
        self.assertEqual(r.status, 500)
        self.assertTrue(r.body.startswith(f'open {srv.folder}/sub/new.txt{PART}: '.encode()), r.body)
        self.assert_serving(srv)
        self.assertEqual(listed(srv), [('kept.txt', 4)])
        self.assertEqual(read(os.path.join(srv.folder, 'kept.txt')), b'kept')


class VanishingFiles(Faults):
    def test_shared_folder_removed_while_serving(self):
        with Server() as srv:
            data = b'x' * 1000
            uid = self.start_id(srv, 'pending.bin', len(data))
            shutil.rmtree(srv.folder)
            r = srv.request('GET', '/api/info')
            self.assertEqual(r.status, 200)
            self.assertEqual(json.loads(r.body)['files'], [])
            # The open part file still takes the bytes; its name is gone.
            self.assertEqual(put(srv, uid, 0, data).status, 204)
            final = os.path.join(srv.folder, 'pending.bin')
            r = done(srv, uid)
            self.assertEqual((r.status, r.body),
                             (500, f'rename {final}{PART} {final}: No such file or directory\n'.encode()))
            # A file where the folder was: uploads fail with the system's words.
            with open(srv.folder, 'w') as f:
                f.write('not a folder')
            r = start(srv, 'a.txt', 1)
            self.assertEqual((r.status, r.body),
                             (500, f'open {srv.folder}/a.txt{PART}: Not a directory\n'.encode()))
            self.assertEqual(srv.request('GET', '/f/a.txt').status, 404)
            self.assert_serving(srv)
            # The folder back: serving goes on as before.
            os.unlink(srv.folder)
            os.mkdir(srv.folder)
            self.assertEqual(self.upload(srv, 'a.txt', b'a'), 'a.txt')
            self.assertEqual(listed(srv), [('a.txt', 1)])

    def test_part_file_deleted_under_a_pending_upload(self):
        with Server() as srv:
            keep = os.urandom(4096)
            self.assertEqual(self.upload(srv, 'doc.bin', keep), 'doc.bin')
            uid = self.start_id(srv, 'doc.bin', 100)  # a second copy, saved as 'doc (1).bin'
            part = os.path.join(srv.folder, 'doc (1).bin' + PART)
            self.assertTrue(os.path.exists(part))
            os.unlink(part)
            self.assertEqual(put(srv, uid, 0, b'y' * 100).status, 204)
            final = os.path.join(srv.folder, 'doc (1).bin')
            r = done(srv, uid)
            self.assertEqual((r.status, r.body),
                             (500, f'rename {part} {final}: No such file or directory\n'.encode()))
            self.assertFalse(os.path.exists(final), 'no partial file under the final name')
            self.assertEqual(read(os.path.join(srv.folder, 'doc.bin')), keep)
            self.assertEqual(done(srv, uid).status, 400, 'the failed upload cannot be finished again')
            self.assert_serving(srv)
            self.assertEqual(self.upload(srv, 'doc.bin', b'z'), 'doc (1).bin')


class ClientsThatLeave(Faults):
    def test_downloads_reset_mid_body_leave_the_server_running(self):
        # A phone that cancels a download resets its connection; the server's
        # next write on it must fail quietly, not end the process.
        with Server() as srv:
            with open(os.path.join(srv.folder, 'big.bin'), 'wb') as f:
                f.truncate(64 * MIB)
            for _ in range(20):
                self.assertTrue(srv.alive(), f'the server ended with {srv.proc.returncode}')
                s = socket.create_connection(('127.0.0.1', srv.port), timeout=10)
                try:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    s.sendall(b'GET /f/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
                    self.assertTrue(s.recv(4096).startswith(b'HTTP/1.1 200 OK\r\n'))
                    # Close at once with a reset (linger on, zero time).
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                finally:
                    s.close()
                time.sleep(0.02)
            time.sleep(0.5)
            self.assert_serving(srv)
            r = srv.request('GET', '/f/big.bin', headers={'Range': 'bytes=0-9'})
            self.assertEqual((r.status, r.body), (206, b'\0' * 10))


class Killed(Faults):
    def test_killed_mid_upload_leaves_no_partial_file_under_the_final_name(self):
        folder = tempfile.mkdtemp(prefix='quorvel-killed-')
        self.addCleanup(shutil.rmtree, folder, True)
        share = os.path.join(folder, 'share')
        srv = Server(folder=share)
        self.addCleanup(srv.stop)
        keep = os.urandom(MIB)
        self.assertEqual(self.upload(srv, 'saved.bin', keep), 'saved.bin')
        size = 64 * MIB
        uid = self.start_id(srv, 'movie.mp4', size)
        self.assertEqual(put(srv, uid, 0, b'a' * (8 * MIB)).status, 204)
        # A chunk on its way when the process dies.
        s = socket.create_connection(('127.0.0.1', srv.port), timeout=10)
        try:
            s.sendall(f'PUT /api/chunk?id={uid}&off={8 * MIB} HTTP/1.1\r\nHost: 127.0.0.1\r\n'
                      f'Content-Length: {8 * MIB}\r\n\r\n'.encode() + b'b' * (3 * MIB))
            time.sleep(0.2)
            srv.proc.send_signal(signal.SIGKILL)
            srv.proc.wait(timeout=10)
        finally:
            s.close()
        self.assertFalse(os.path.exists(os.path.join(share, 'movie.mp4')))
        self.assertEqual(os.path.getsize(os.path.join(share, 'movie.mp4' + PART)), size)
        self.assertEqual(read(os.path.join(share, 'saved.bin')), keep)
        # A new run on the same folder: the part file stays hidden, the name is free.
        again = Server(folder=share)
        self.addCleanup(again.stop)
        self.assertEqual(listed(again), [('saved.bin', MIB)])
        self.assertEqual(self.upload(again, 'movie.mp4', b'whole'), 'movie.mp4')
        self.assertEqual(read(os.path.join(share, 'movie.mp4')), b'whole')


if __name__ == '__main__':
    unittest.main()
