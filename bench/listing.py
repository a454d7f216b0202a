#!/usr/bin/env python3
"""One /api/info answer against `find -printf` over the same tree, side by side.

Makes FILES files spread over FOLDERS folders (on tmpfs when /dev/shm is
there), starts the program on it and times, alternately, one whole info
answer fetched with curl and one `find DIR -type f -printf '%P %s\\n'`.
Prints the medians and their ratio (program / find; lower is better).

usage: bench/listing.py [path/to/quorvel] [--files N] [--folders N] [--reps N]
"""
import argparse
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def make_tree(root, files, folders):
    per = files // folders
    for d in range(folders):
        sub = os.path.join(root, f'group{d // 100:02d}', f'folder{d:04d}')
        os.makedirs(sub)
        for f in range(per):
            with open(os.path.join(sub, f'file{f:03d}.dat'), 'wb') as fh:
                fh.write(b'x' * (f % 7))


def cpu_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def cpu_of(pid):
    """User plus system seconds the process has used so far."""
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def timed(argv, server=None):
    """Wall seconds and CPU seconds (the child's, plus the server's when given)."""
    c0, s0 = cpu_children(), cpu_of(server) if server else 0.0
    t = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - t
    return wall, cpu_children() - c0 + ((cpu_of(server) - s0) if server else 0.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('bin', nargs='?', default='build-rel/quorvel')
    ap.add_argument('--files', type=int, default=100_000)
    ap.add_argument('--folders', type=int, default=1_000)
    ap.add_argument('--reps', type=int, default=9)
    a = ap.parse_args()

    base = '/dev/shm' if os.path.isdir('/dev/shm') else None
    tmp = tempfile.mkdtemp(prefix='quorvel-bench-', dir=base)
    proc = None
    try:
        share = os.path.join(tmp, 'share')
        os.makedirs(share)
        t = time.perf_counter()
        make_tree(share, a.files, a.folders)
        print(f'tree: {a.files} files in {a.folders} folders under {tmp} '
              f'({"tmpfs" if base else "disk"}), made in {time.perf_counter() - t:.1f} s')

        proc = subprocess.Popen([a.bin, share], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=dict(os.environ, PATH='/nonexistent'))
        port = None
        deadline = time.monotonic() + 20
        while port is None and time.monotonic() < deadline:
            line = proc.stdout.readline().decode()
            if not line:
                break
            m = re.search(r'http://[^:/]+:(\d+)/\?k=', line)
            if m:
                port = int(m.group(1))
        if port is None:
            sys.exit('the program printed no link')
        url = f'http://127.0.0.1:{port}/api/info'
        curl = ['curl', '-s', '--fail', '-o', '/dev/null', url]
        find = ['find', share, '-type', 'f', '-printf', '%P %s\\n']

        # Both answers must describe the same files before they are compared.
        got = json.loads(subprocess.run(['curl', '-s', '--fail', url], capture_output=True, check=True).stdout)
        if len(got['files']) != a.files:
            sys.exit(f'the program listed {len(got["files"])} files, not {a.files}')
        for _ in range(2):  # warm both
            timed(curl)
            timed(find)
        ours, theirs = [], []
        for _ in range(a.reps):
            ours.append(timed(curl, proc.pid))
            theirs.append(timed(find))
        for name, runs in (('/api/info via curl', ours), ('find -printf', theirs)):
            w = [r[0] * 1000 for r in runs]
            c = [r[1] * 1000 for r in runs]
            print(f'{name:19s} wall median {statistics.median(w):7.1f} ms (min {min(w):.1f}, max {max(w):.1f});'
                  f' CPU median {statistics.median(c):7.1f} ms')
        wall = statistics.median(r[0] for r in ours) / statistics.median(r[0] for r in theirs)
        cpu = statistics.median(r[1] for r in ours) / statistics.median(r[1] for r in theirs)
        print(f'ratio program/find: wall {wall:.2f}, CPU {cpu:.2f} (program CPU counts server and curl; target <= 1.5)')
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
