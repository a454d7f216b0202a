"""Starts the real binary and talks to it over real sockets.

Every server is stopped and every namespace removed by the test that made it;
every request has a time-out.
"""
import http.client
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get('QUORVEL_BIN', '')
TIMEOUT = 30


class Response:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def __repr__(self):
        return f'<Response {self.status} {self.headers} {self.body[:200]!r}>'


def request(addr, port, method, path, headers=None, body=b'', host=None, timeout=TIMEOUT):
    """Sends one request on a fresh connection, the path exactly as given."""
    conn = http.client.HTTPConnection(addr, port, timeout=timeout)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        hdrs = dict(headers or {})
        if host is not False and not any(k.lower() == 'host' for k in hdrs):
            conn.putheader('Host', host or (f'[{addr}]:{port}' if ':' in addr else f'{addr}:{port}'))
        if body or method in ('POST', 'PUT'):
            if not any(k.lower() in ('content-length', 'transfer-encoding') for k in hdrs):
                conn.putheader('Content-Length', str(len(body)))
        for k, v in hdrs.items():
            conn.putheader(k, v)
        conn.endheaders(body if body else None)
        r = conn.getresponse()
        data = r.read()
        return Response(r.status, r.reason, r.getheaders(), data)
    finally:
        conn.close()


def raw_exchange(addr, port, data, timeout=5.0, shut=False):
    """Writes data on a fresh connection and returns all bytes read until the
    server closes or nothing arrives for `timeout` seconds."""
    fam = socket.AF_INET6 if ':' in addr else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect((addr, port))
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        out = b''
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except socket.timeout:
            pass
        return out


class Server:
    """The real binary on a temporary folder (or the one given)."""

    def __init__(self, folder=None, args=None, env=None, user=None, cwd=None, prefix=None):
        if not BIN:
            raise unittest.SkipTest('QUORVEL_BIN is not set')
        self._tmp = tempfile.mkdtemp(prefix='quorvel-e2e-')
        self.folder = folder if folder is not None else os.path.join(self._tmp, 'share')
        # A stand-in for the desktop's URL opener records what start-up opens.
        self.fakebin = os.path.join(self._tmp, 'bin')
        os.makedirs(self.fakebin)
        self.opened_file = os.path.join(self._tmp, 'opened')
        opener = os.path.join(self.fakebin, 'xdg-open')
        with open(opener, 'w') as f:
            f.write(f'#!/bin/sh\necho "$@" >> {self.opened_file}\n')
        os.chmod(opener, 0o755)
        os.chmod(self._tmp, 0o755)
        e = dict(os.environ)
        e['PATH'] = self.fakebin + ':' + e.get('PATH', '/usr/bin:/bin')
        e.setdefault('ASAN_OPTIONS', 'detect_leaks=0')
        if env:
            e.update(env)
        argv = [BIN] + (list(args) if args is not None else [self.folder])
        if user is not None:
            argv = ['setpriv', f'--reuid={user}', f'--regid={user}', '--clear-groups'] + argv
        if prefix:
            argv = list(prefix) + argv  # a wrapper such as prlimit
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=e, cwd=cwd)
        self.banner_lines = []
        self.stderr_lines = []
        threading.Thread(target=self._drain_stderr, daemon=True).start()
        deadline = time.monotonic() + 20
        while len(self.banner_lines) < 7 and time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.banner_lines.append(line.decode())
        if len(self.banner_lines) < 7:
            self.stop()
            raise AssertionError(f'no banner: {self.banner_lines} {self.stderr_lines}')
        m = re.match(r'  (http://([^:/]+):(\d+)/\?k=([0-9a-f]{8}))\n', self.banner_lines[3])
        assert m, self.banner_lines
        self.link, self.lan, self.port, self.key = m.group(1), m.group(2), int(m.group(3)), m.group(4)
        self.addr = '127.0.0.1'

    def _drain_stderr(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line.decode(errors='replace'))

    def request(self, method, path, headers=None, body=b'', host=None, addr=None, timeout=TIMEOUT):
        return request(addr or self.addr, self.port, method, path, headers, body, host, timeout)

    def raw(self, data, timeout=5.0, shut=False, addr=None):
        return raw_exchange(addr or self.addr, self.port, data, timeout, shut)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        for s in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                s.close()
            except OSError:
                pass
        shutil.rmtree(self._tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


_peer_seq = [0]
_peer_lock = threading.Lock()


def _ip(*args, check=True):
    return subprocess.run(['ip', *args], capture_output=True, text=True, check=check)


class Peer:
    """Another host: a network namespace joined to this one by a veth pair,
    with a /30 of its own so that parallel runs do not collide."""

    def __init__(self):
        if os.geteuid() != 0 or shutil.which('ip') is None:
            raise unittest.SkipTest('network namespaces need root and iproute2')
        with _peer_lock:
            _peer_seq[0] += 1
            n = _peer_seq[0]
        tag = (os.getpid() * 7 + n) % 16000
        self.ns = f'qv{tag}'
        self.host_if, self.peer_if = f'qvh{tag}', f'qvp{tag}'
        block = tag * 4
        self.host_addr = f'10.231.{(block >> 8) & 255}.{(block & 255) + 1}'
        self.addr = f'10.231.{(block >> 8) & 255}.{(block & 255) + 2}'
        try:
            _ip('netns', 'add', self.ns)
            _ip('link', 'add', self.host_if, 'type', 'veth', 'peer', 'name', self.peer_if)
            _ip('link', 'set', self.peer_if, 'netns', self.ns)
            _ip('addr', 'add', f'{self.host_addr}/30', 'dev', self.host_if)
            _ip('link', 'set', self.host_if, 'up')
            _ip('-n', self.ns, 'addr', 'add', f'{self.addr}/30', 'dev', self.peer_if)
            _ip('-n', self.ns, 'link', 'set', self.peer_if, 'up')
            _ip('-n', self.ns, 'link', 'set', 'lo', 'up')
        except subprocess.CalledProcessError as e:
            self.close()
            raise unittest.SkipTest(f'cannot make a network namespace: {e.stderr.strip()}')

    def run(self, argv, **kw):
        kw.setdefault('capture_output', True)
        kw.setdefault('timeout', 60)
        return subprocess.run(['ip', 'netns', 'exec', self.ns, *argv], **kw)

    def request(self, srv, method, path, headers=None, body=b'', host=None, timeout=TIMEOUT):
        """The harness's request, sent from inside the namespace so that the
        peer address is the namespace's."""
        return self.batch(srv, [(method, path, headers, body, host)], timeout)[0]

    def batch(self, srv, reqs, timeout=TIMEOUT):
        """Several requests, one after another on fresh connections, by one
        child process in the namespace: (method, path[, headers[, body[, host]]])."""
        import json
        script = (
            'import sys,json,http.client\n'
            'a=json.loads(sys.stdin.read())\n'
            'out=[]\n'
            'for q in a["reqs"]:\n'
            ' c=http.client.HTTPConnection(a["addr"],a["port"],timeout=a["timeout"])\n'
            ' c.putrequest(q["method"],q["path"],skip_host=True,skip_accept_encoding=True)\n'
            ' for k,v in q["headers"]:\n  c.putheader(k,v)\n'
            ' b=bytes.fromhex(q["body"])\n'
            ' c.endheaders(b if b else None)\n'
            ' r=c.getresponse()\n'
            ' d=r.read()\n'
            ' c.close()\n'
            ' out.append({"status":r.status,"reason":r.reason,"headers":r.getheaders(),"body":d.hex()})\n'
            'print(json.dumps(out))\n')
        wire = []
        for q in reqs:
            method, path = q[0], q[1]
            headers = q[2] if len(q) > 2 else None
            body = (q[3] if len(q) > 3 else b'') or b''
            host = q[4] if len(q) > 4 else None
            hdrs = list((headers or {}).items())
            if host is not False and not any(k.lower() == 'host' for k, _ in hdrs):
                hdrs.insert(0, ('Host', host or f'{self.host_addr}:{srv.port}'))
            if (body or method in ('POST', 'PUT')) and not any(k.lower() == 'content-length' for k, _ in hdrs):
                hdrs.append(('Content-Length', str(len(body))))
            wire.append({'method': method, 'path': path, 'headers': hdrs, 'body': body.hex()})
        arg = json.dumps({'addr': self.host_addr, 'port': srv.port, 'reqs': wire, 'timeout': timeout})
        p = self.run(['python3', '-c', script], input=arg.encode(), timeout=timeout * len(reqs) + 10)
        if p.returncode != 0:
            raise AssertionError(p.stderr.decode())
        return [Response(d['status'], d['reason'], [tuple(h) for h in d['headers']], bytes.fromhex(d['body']))
                for d in json.loads(p.stdout)]

    def close(self):
        _ip('netns', 'del', self.ns, check=False)
        _ip('link', 'del', self.host_if, check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
