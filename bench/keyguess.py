#!/usr/bin/env python3
"""How fast can another device guess the access key?

Sends distinct wrong keys to /api/info as fast as wrk can, from a network
namespace (a peer that is not loopback), against two builds of the program:
one whose wrong-key window is zero (the throttle out of the way: every value
expires at once, the same code runs) and the normal build. Prints the rates
and the expected time to find the 8-hex-digit key: 2^31 tries on average.

  bench/keyguess.py [--seconds N] [--bin PATH] [--open-bin PATH]

Needs root (namespaces) and wrk. Builds both programs when not given.
Prints 'RESULT name value' lines for bench/run.
"""
import argparse
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))

import harness  # noqa: E402

TRIES = 2 ** 31  # half of the 2^32 keys, on average

LUA = r'''
local n = 0
local threads = {}
function setup(thread)
  thread:set("tid", #threads)
  table.insert(threads, thread)
end
function request()
  n = n + 1
  -- Distinct across threads: the thread's number in the top bits.
  return wrk.format("GET", string.format("/api/info?k=%08x", tid * 268435456 + n))
end
function response(status, headers, body)
  local k = "c" .. status
  _G[k] = (_G[k] or 0) + 1
end
function done(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    for _, s in ipairs({200, 403, 429}) do
      total[s] = (total[s] or 0) + (tonumber(t:get("c" .. s)) or 0)
    end
  end
  io.write(string.format("COUNTS %d %d %d %d\n", total[200], total[403], total[429], summary.requests))
end
'''


def build(build_dir, extra):
    subprocess.run(['cmake', '-S', ROOT, '-B', build_dir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release',
                    '-DQUORVEL_TESTS=OFF'] + extra, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(['ninja', '-C', build_dir, '-j2', 'quorvel'], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, 'quorvel')


def attack(binary, seconds, script):
    """Runs wrk from a namespace against a fresh server; returns (ok, refused, throttled, total)."""
    harness.BIN = binary
    with harness.Server() as srv, harness.Peer() as peer:
        url = f'http://{peer.host_addr}:{srv.port}'
        p = peer.run(['wrk', '-t2', '-c32', f'-d{seconds}s', '-s', script, url],
                     timeout=seconds + 60, text=True)
        if p.returncode != 0:
            raise SystemExit(f'wrk failed: {p.stderr}')
        line = [l for l in p.stdout.splitlines() if l.startswith('COUNTS ')]
        if not line:
            raise SystemExit(f'no counts from wrk: {p.stdout}')
        ok, refused, throttled, total = map(int, line[0].split()[1:])
        if not srv.alive():
            raise SystemExit('the server died under the attack')
        return ok, refused, throttled, total


def human(seconds):
    for unit, size in (('years', 365.25 * 86400), ('days', 86400), ('hours', 3600), ('minutes', 60)):
        if seconds >= size:
            return f'{seconds / size:,.1f} {unit}'
    return f'{seconds:.1f} s'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--seconds', type=int, default=10)
    ap.add_argument('--bin', help='the normal Release program')
    ap.add_argument('--open-bin', help='a Release program built with a zero wrong-key window')
    a = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit('needs root for the network namespace')
    normal = a.bin or build(os.path.join(ROOT, 'build', 'release'), [])
    # A zero window lets every wrong value expire at once: the throttle runs
    # but never blocks.
    unthrottled = a.open_bin or build(os.path.join(ROOT, 'build', 'bench-keyguess'),
                                      ['-DCMAKE_CXX_FLAGS=-DQUORVEL_KEY_WINDOW_SECONDS=0'])
    with tempfile.NamedTemporaryFile('w', suffix='.lua', delete=False) as f:
        f.write(LUA)
        script = f.name
    os.chmod(script, 0o644)
    try:
        ok0, refused0, throttled0, total0 = attack(unthrottled, a.seconds, script)
        ok1, refused1, throttled1, total1 = attack(normal, a.seconds, script)
    finally:
        os.unlink(script)
    if ok0 or ok1:
        raise SystemExit('a wrong key was let in')
    before = refused0 / a.seconds
    print(f'throttle out of the way: {refused0} wrong keys refused in {a.seconds} s, '
          f'{before:,.0f} keys/s; 2^31 tries take {human(TRIES / before)}')
    # With the throttle, a device gets 20 wrong keys per 10-minute window; the
    # rest are answered 429 without their key being looked at.
    allowance, window = 20, 600
    after = allowance / window
    print(f'throttled: {refused1} wrong keys judged and {throttled1} answered 429 unjudged in {a.seconds} s '
          f'({throttled1 / a.seconds:,.0f} answers/s); sustained {after:.4f} keys/s '
          f'(20 per 10 minutes); 2^31 tries take {human(TRIES / after)}')
    print(f'RESULT keyguess_unthrottled_keys_per_s {before:.0f}')
    print(f'RESULT keyguess_unthrottled_expected_s {TRIES / before:.0f}')
    print(f'RESULT keyguess_throttled_judged_in_run {refused1}')
    print(f'RESULT keyguess_throttled_answers_per_s {throttled1 / a.seconds:.0f}')
    print(f'RESULT keyguess_throttled_expected_s {TRIES / after:.0f}')


if __name__ == '__main__':
    main()
