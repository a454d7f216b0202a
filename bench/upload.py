#!/usr/bin/env python3
"""Upload throughput over loopback, side by side in one run.

Sends one file of --size bytes the way the page does (one start, 8 MiB chunks
six at a time on kept-alive connections, one finish) to Quorvel, PUTs the same
8 MiB chunks six at a time to nginx's WebDAV module, and measures iperf3 over
loopback as the ceiling. Folders live on a tmpfs that this script mounts and
unmounts. Prints MB/s, ratios, the server's CPU seconds per GiB
(/proc/PID/stat) and its peak resident memory (VmHWM). The client's own CPU
per GiB and the share of time the machine stood idle are printed beside them:
client and servers share the machine's cores, so a server whose work is
partly serial leaves cores idle that a fully parallel one keeps busy.

Run as root (mount, nginx). Example:
  bench/upload.py --bin build-rel/quorvel [--also OTHER_BIN] [--rounds N]
"""
import argparse
import json
import os
import queue
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = 8 << 20
PAR = 6
GIB = 1 << 30
TICK = os.sysconf('SC_CLK_TCK')


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f'/proc/{pid}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except FileNotFoundError:
            pass
    return total / TICK


def peak_rss_kib(pid):
    with open(f'/proc/{pid}/status') as f:
        m = re.search(r'^VmHWM:\s+(\d+) kB', f.read(), re.M)
    return int(m.group(1))


def children(pid):
    out = []
    for d in os.listdir('/proc'):
        if d.isdigit():
            try:
                with open(f'/proc/{d}/stat') as f:
                    if int(f.read().rsplit(')', 1)[1].split()[1]) == pid:
                        out.append(int(d))
            except (FileNotFoundError, ProcessLookupError):
                pass
    return out


class Conn:
    """One kept-alive HTTP/1.1 connection; bodies go out with sendfile."""

    def __init__(self, port):
        self.port = port
        self.s = socket.create_connection(('127.0.0.1', port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b''

    def request(self, method, path, body=b'', src=None, length=0):
        n = length if src is not None else len(body)
        head = (f'{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n'
                f'Content-Length: {n}\r\n\r\n').encode()
        if src is not None:
            self.s.sendall(head)
            sent = 0
            while sent < n:
                k = os.sendfile(self.s.fileno(), src.fileno(), sent, n - sent)
                if k == 0:
                    raise RuntimeError('source ended early')
                sent += k
        else:
            self.s.sendall(head + body)
        return self.response()

    def response(self):
        while b'\r\n\r\n' not in self.buf:
            more = self.s.recv(65536)
            if not more:
                raise RuntimeError('connection closed')
            self.buf += more
        head, _, rest = self.buf.partition(b'\r\n\r\n')
        status = int(head.split(b' ', 2)[1])
        m = re.search(rb'\r\ncontent-length:\s*(\d+)', head, re.I)
        length = int(m.group(1)) if m else 0
        while len(rest) < length:
            more = self.s.recv(65536)
            if not more:
                raise RuntimeError('connection closed')
            rest += more
        body, self.buf = rest[:length], rest[length:]
        return status, body

    def close(self):
        self.s.close()


def send_chunks(port, paths, src, ok):
    """PUTs src (CHUNK bytes) to each path, PAR at a time on kept-alive connections."""
    jobs = queue.Queue()
    for p in paths:
        jobs.put(p)
    errors = []

    def worker():
        c = Conn(port)
        try:
            while True:
                try:
                    p = jobs.get_nowait()
                except queue.Empty:
                    return
                status, body = c.request('PUT', p, src=src, length=CHUNK)
                if status not in ok:
                    errors.append(f'{p}: {status} {body[:200]!r}')
                    return
        except Exception as e:
            errors.append(repr(e))
        finally:
            c.close()

    threads = [threading.Thread(target=worker) for _ in range(PAR)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError(errors[0])


class Quorvel:
    def __init__(self, binary, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.proc = subprocess.Popen([binary, folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=dict(os.environ, PATH='/nonexistent'))
        lines = [self.proc.stdout.readline().decode() for _ in range(7)]
        m = re.search(r':(\d+)/\?k=', lines[3])
        if not m:
            raise RuntimeError(f'no banner: {lines}')
        self.port = int(m.group(1))
        self.pids = [self.proc.pid]

    def upload(self, src, size):
        c = Conn(self.port)
        status, body = c.request('POST', '/api/start', json.dumps({'path': 'big.bin', 'size': size}).encode())
        if status != 200:
            raise RuntimeError(f'start: {status} {body!r}')
        uid = json.loads(body)['id']
        send_chunks(self.port, [f'/api/chunk?id={uid}&off={i * CHUNK}' for i in range(size // CHUNK)], src, {204})
        status, body = c.request('POST', f'/api/done?id={uid}')
        c.close()
        if status != 200:
            raise RuntimeError(f'done: {status} {body!r}')
        saved = os.path.join(self.folder, json.loads(body)['saved'])
        if os.path.getsize(saved) != size:
            raise RuntimeError('saved file has the wrong size')
        os.unlink(saved)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Nginx:
    def __init__(self, root):
        self.root = root
        self.port = free_port()
        conf_dir = os.path.join(root, 'conf')
        self.dav = os.path.join(root, 'dav')
        tmp = os.path.join(root, 'body')
        for d in (conf_dir, self.dav, tmp):
            os.makedirs(d, exist_ok=True)
            os.chmod(d, 0o777)  # workers run as nobody
        self.conf = os.path.join(conf_dir, 'nginx.conf')
        with open(self.conf, 'w') as f:
            f.write(f'''
worker_processes auto;
pid {conf_dir}/nginx.pid;
error_log {conf_dir}/error.log;
daemon off;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {tmp};
    client_max_body_size 16m;
    client_body_buffer_size 1m;  # body written to its temp file 1 MiB at a time
    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{self.port};
        location /dav/ {{
            root {root};
            dav_methods PUT;
            create_full_put_path on;
        }}
    }}
}}
''')
        self.proc = subprocess.Popen(['nginx', '-c', self.conf, '-p', conf_dir], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(('127.0.0.1', self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError('nginx did not start')
                time.sleep(0.05)

    @property
    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def upload(self, src, size):
        send_chunks(self.port, [f'/dav/c{i}' for i in range(size // CHUNK)], src, {201, 204})
        names = os.listdir(self.dav)
        if len(names) != size // CHUNK or any(os.path.getsize(os.path.join(self.dav, n)) != CHUNK for n in names):
            raise RuntimeError('nginx did not store every chunk')
        for n in names:
            os.unlink(os.path.join(self.dav, n))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Iperf:
    """iperf3 over loopback, the same number of bytes on one stream: the ceiling."""

    def __init__(self):
        self.port = free_port()
        self.proc = subprocess.Popen(['iperf3', '-s', '-p', str(self.port), '-B', '127.0.0.1'],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def rate(self, size):
        last = ''
        for _ in range(20):
            p = subprocess.run(['iperf3', '-c', '127.0.0.1', '-p', str(self.port), '-n', str(size), '-J'],
                               capture_output=True, text=True)
            try:
                end = json.loads(p.stdout)['end']['sum_received']
                return end['bytes'] / end['seconds']
            except (ValueError, KeyError):
                last = p.stdout[-300:] + p.stderr[-300:]
                time.sleep(0.2)
        raise RuntimeError(f'iperf3: {last}')

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def machine_ticks():
    """(all, idle) jiffies of every CPU, from /proc/stat."""
    with open('/proc/stat') as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return sum(v), v[3] + v[4]  # idle, iowait


def timed(server, src, size):
    """Bytes per second, server CPU seconds, client CPU seconds, machine idle share."""
    before = cpu_seconds(server.pids)
    t_all, t_idle = machine_ticks()
    mine = os.times()
    t0 = time.perf_counter()
    server.upload(src, size)
    elapsed = time.perf_counter() - t0
    mine_after = os.times()
    client = (mine_after.user - mine.user) + (mine_after.system - mine.system)
    a_all, a_idle = machine_ticks()
    idle = (a_idle - t_idle) / max(1, a_all - t_all)
    return size / elapsed, cpu_seconds(server.pids) - before, client, idle


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--bin', required=True, help='the Quorvel binary (a Release build)')
    ap.add_argument('--also', action='append', default=[], help='another Quorvel binary to compare')
    ap.add_argument('--size', type=int, default=2 * GIB)
    ap.add_argument('--rounds', type=int, default=5)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit('run as root: the script mounts a tmpfs and starts nginx')
    size = args.size // CHUNK * CHUNK

    top = tempfile.mkdtemp(prefix='quorvel-bench-')
    os.chmod(top, 0o755)
    subprocess.run(['mount', '-t', 'tmpfs', '-o', f'size={size * 2 + (256 << 20)}', 'tmpfs', top], check=True)
    servers = []
    servers_extra = []
    try:
        src_path = os.path.join(top, 'chunk.src')
        with open(src_path, 'wb') as f:
            f.write(os.urandom(CHUNK))
        src = open(src_path, 'rb')
        bins = [('quorvel', args.bin)] + [(f'quorvel#{i + 2}', b) for i, b in enumerate(args.also)]
        for name, b in bins:
            servers.append((name, Quorvel(b, os.path.join(top, name.replace('#', '-')))))
        servers.append(('nginx', Nginx(os.path.join(top, 'nginx'))))
        rates = {name: [] for name, _ in servers}
        cpus = {name: [] for name, _ in servers}
        clients = {name: [] for name, _ in servers}
        idles = {name: [] for name, _ in servers}
        rates['iperf3'] = []
        ceiling = Iperf()
        servers_extra.append(ceiling)
        for rnd in range(args.rounds):
            rates['iperf3'].append(ceiling.rate(size))
            # Every other round in the opposite order, so that no server always
            # follows the same one.
            for name, s in (servers if rnd % 2 == 0 else servers[::-1]):
                r, c, cc, idle = timed(s, src, size)
                rates[name].append(r)
                cpus[name].append(c / (size / GIB))
                clients[name].append(cc / (size / GIB))
                idles[name].append(idle)
            print(f'round {rnd + 1}: ' + '  '.join(f'{n} {rates[n][-1] / 1e6:.0f} MB/s' for n in rates), flush=True)

        med = {n: statistics.median(v) for n, v in rates.items()}
        print(f'\n{args.rounds} rounds of {size / GIB:.2f} GiB in {CHUNK >> 20} MiB chunks, {PAR} at a time; medians:')
        for n in rates:
            line = f'  {n:12} {med[n] / 1e6:7.0f} MB/s'
            if n in cpus:
                line += (f'   {statistics.median(cpus[n]):.2f} CPU-s/GiB'
                         f'   (client {statistics.median(clients[n]):.2f} CPU-s/GiB,'
                         f' machine idle {statistics.median(idles[n]) * 100:.0f} %)')
            print(line)
        for name, s in servers:
            if name.startswith('quorvel'):
                print(f'  {name:12} peak RSS {peak_rss_kib(s.proc.pid) / 1024:.1f} MiB')
        nginx_rss = max(peak_rss_kib(p) for p in servers[-1][1].pids)
        print(f'  {"nginx":12} peak RSS {nginx_rss / 1024:.1f} MiB (largest process)')
        print('\nratios (median throughput):')
        for name, _ in servers:
            if name.startswith('quorvel'):
                print(f'  {name} / nginx  = {med[name] / med["nginx"]:.2f}   (target >= 1.2)')
                print(f'  {name} / iperf3 = {med[name] / med["iperf3"]:.2f}   (target >= 0.65)')
        print(f'  nginx / iperf3 = {med["nginx"] / med["iperf3"]:.2f}')
    finally:
        for _, s in servers:
            s.stop()
        for s in servers_extra:
            s.stop()
        try:
            src.close()
        except NameError:
            pass
        subprocess.run(['umount', top])
        shutil.rmtree(top, ignore_errors=True)


if __name__ == '__main__':
    main()
