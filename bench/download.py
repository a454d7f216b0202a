#!/usr/bin/env python3
"""Downloads from the program against nginx (sendfile on), side by side.

Puts a SIZE GiB file and a 1 KiB file on tmpfs, starts the program and an
nginx of its own on loopback ports over the same folder, then alternately:
- fetches the big file whole with curl;
- fetches it as eight concurrent range requests (curl --parallel);
- hammers the 1 KiB file over kept-alive connections with wrk.
Prints, for each, the medians of both servers, throughput ratios
(program / nginx; higher is better) and server CPU seconds per GiB, or CPU
microseconds per request, read from /proc/PID/stat (lower is better).
nginx is stopped afterwards. Client and servers share the machine's cores,
so run it on a quiet machine or read the CPU figures first.

usage: bench/download.py [path/to/quorvel] [--also OTHER_BIN] [--size GIB] [--reps N] [--wrk-secs S] [--wrk-rounds N]
--also runs a second build of the program in the same rounds (printed as
"also"), so a change can be judged against the noise of one run.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

GIB = 1 << 30


def cpu_of(pid):
    """User plus system seconds the process (all its threads) has used so far."""
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def children(pid):
    out = []
    for tid in os.listdir(f'/proc/{pid}/task'):
        with open(f'/proc/{pid}/task/{tid}/children') as f:
            out += [int(x) for x in f.read().split()]
    return out


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_port(port, deadline=20):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection(('127.0.0.1', port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f'nothing listens on {port}')


class Side:
    def __init__(self, name, pids, base):
        self.name, self.pids, self.base = name, pids, base

    def cpu(self):
        return sum(cpu_of(p) for p in self.pids())


def start_quorvel(binary, share):
    proc = subprocess.Popen([binary, share], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=dict(os.environ, PATH='/nonexistent'))
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        line = proc.stdout.readline().decode()
        if not line:
            break
        m = re.search(r'http://[^/]+:(\d+)/\?k=([0-9a-f]{8})', line)
        if m:
            port, key = int(m.group(1)), m.group(2)
            wait_port(port)
            return proc, f'http://127.0.0.1:{port}/f', f'?k={key}'
    proc.kill()
    raise RuntimeError('the program printed no link')


def start_nginx(tmp, share):
    port = free_port()
    conf = os.path.join(tmp, 'nginx.conf')
    with open(conf, 'w') as f:
        f.write(f"""daemon off;
master_process on;
worker_processes auto;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_requests 1000000;
    default_type application/octet-stream;
    client_body_temp_path {tmp}/nginx-body;
    proxy_temp_path {tmp}/nginx-proxy;
    fastcgi_temp_path {tmp}/nginx-fastcgi;
    uwsgi_temp_path {tmp}/nginx-uwsgi;
    scgi_temp_path {tmp}/nginx-scgi;
    server {{
        listen 127.0.0.1:{port};
        root {share};
    }}
}}
""")
    proc = subprocess.Popen(['nginx', '-c', conf, '-p', tmp], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc, f'http://127.0.0.1:{port}', ''


def curl_whole(url):
    subprocess.run(['curl', '-sf', '--http1.1', '-o', '/dev/null', url], check=True)


def curl_ranges(url, size, n, cfg):
    step = size // n
    with open(cfg, 'w') as f:
        for i in range(n):
            last = size - 1 if i == n - 1 else (i + 1) * step - 1
            if i:
                f.write('next\n')
            f.write(f'url = "{url}"\nrange = "{i * step}-{last}"\noutput = "/dev/null"\n')
    subprocess.run(['curl', '-sf', '--no-progress-meter', '--http1.1', '--parallel', '--parallel-max', str(n), '-K', cfg],
                   check=True)


def measure(side, fn, nbytes):
    c0 = side.cpu()
    t = time.perf_counter()
    fn()
    wall = time.perf_counter() - t
    cpu = side.cpu() - c0
    return nbytes / wall, cpu / (nbytes / GIB)


def wrk(side, url, secs):
    """Requests per second and server CPU microseconds per request."""
    c0 = side.cpu()
    out = subprocess.run(['wrk', '-t2', '-c16', f'-d{secs}s', url], capture_output=True, text=True,
                         check=True).stdout
    cpu = side.cpu() - c0
    m = re.search(r'Requests/sec:\s+([\d.]+)', out)
    n = re.search(r'(\d+) requests in', out)
    if not m or not n:
        raise RuntimeError(out)
    if re.search(r'Non-2xx or 3xx responses: (\d+)', out):
        raise RuntimeError('failed requests: ' + out)
    return float(m.group(1)), cpu / int(n.group(1)) * 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('bin', nargs='?', default='build-rel/quorvel')
    ap.add_argument('--also', help='another build of the program to compare')
    ap.add_argument('--size', type=float, default=2.0, help='big file size in GiB')
    ap.add_argument('--reps', type=int, default=5)
    ap.add_argument('--wrk-secs', type=int, default=5)
    ap.add_argument('--wrk-rounds', type=int, default=5)
    a = ap.parse_args()
    for tool in ('curl', 'wrk', 'nginx'):
        if shutil.which(tool) is None:
            sys.exit(f'{tool} is missing (apt-get install {tool})')

    tmp = tempfile.mkdtemp(prefix='quorvel-bench-', dir='/dev/shm' if os.path.isdir('/dev/shm') else None)
    os.chmod(tmp, 0o755)  # nginx's workers run as nobody
    procs = []
    try:
        share = os.path.join(tmp, 'share')
        os.makedirs(share)
        size = int(a.size * GIB)
        block = os.urandom(1 << 20)
        with open(os.path.join(share, 'big.bin'), 'wb') as f:
            for _ in range(size // len(block)):
                f.write(block)
            f.write(block[:size % len(block)])
        with open(os.path.join(share, 'small.bin'), 'wb') as f:
            f.write(os.urandom(1024))
        for root, dirs, files in os.walk(tmp):
            for n in dirs + files:
                os.chmod(os.path.join(root, n), 0o755)

        qp, qbase, qkey = start_quorvel(a.bin, share)
        procs.append(qp)
        np_, nbase, _ = start_nginx(tmp, share)
        procs.append(np_)
        sides = [
            Side('quorvel', lambda: [qp.pid], (qbase, qkey)),
            Side('nginx', lambda: [np_.pid] + children(np_.pid), (nbase, '')),
        ]
        if a.also:
            ap_, abase, akey = start_quorvel(a.also, share)
            procs.append(ap_)
            sides.append(Side('also', lambda: [ap_.pid], (abase, akey)))
        ours = [s.name for s in sides if s.name != 'nginx']
        print(f'file {size / GIB:.2f} GiB on {"tmpfs" if tmp.startswith("/dev/shm") else "disk"}, '
              f'{a.reps} alternating rounds, {os.cpu_count()} cores shared by client and server')

        cfg = os.path.join(tmp, 'ranges.curl')
        results = {(s.name, k): [] for s in sides for k in ('whole', 'ranges')}
        # Every other round runs the servers in the opposite order, so that
        # neither always follows the other.
        for rnd in range(a.reps):
            for s in (sides if rnd % 2 == 0 else sides[::-1]):
                base, key = s.base
                url = f'{base}/big.bin{key}'
                results[(s.name, 'whole')].append(measure(s, lambda: curl_whole(url), size))
                results[(s.name, 'ranges')].append(measure(s, lambda: curl_ranges(url, size, 8, cfg), size))

        def report(kind, label):
            n = results[('nginx', kind)]
            nt, nc = statistics.median(x[0] for x in n), statistics.median(x[1] for x in n)
            for name in ours:
                q = results[(name, kind)]
                qt, qc = statistics.median(x[0] for x in q), statistics.median(x[1] for x in q)
                print(f'{label}: {name:7} {qt / 1e6:7.0f} MB/s {qc:.3f} CPU-s/GiB | '
                      f'nginx {nt / 1e6:7.0f} MB/s {nc:.3f} CPU-s/GiB | '
                      f'throughput ratio {qt / nt:.2f}x, CPU/GiB ratio {qc / nc:.2f}x')

        report('whole', 'whole file      ')
        report('ranges', '8 range requests')

        rps = {s.name: [] for s in sides}
        for rnd in range(a.wrk_rounds):
            for s in (sides if rnd % 2 == 0 else sides[::-1]):
                base, key = s.base
                rps[s.name].append(wrk(s, f'{base}/small.bin{key}', a.wrk_secs))
        n = statistics.median(x[0] for x in rps['nginx'])
        nc = statistics.median(x[1] for x in rps['nginx'])
        for name in ours:
            q = statistics.median(x[0] for x in rps[name])
            qc = statistics.median(x[1] for x in rps[name])
            print(f'1 KiB files, wrk -t2 -c16 keep-alive: {name} {q:.0f} req/s {qc:.1f} CPU-us/req | '
                  f'nginx {n:.0f} req/s {nc:.1f} CPU-us/req | ratio {q / n:.2f}x, CPU/req ratio {qc / nc:.2f}x')
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM) if p.poll() is None else None
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
