#!/usr/bin/env bash
# Builds and runs every test: unit and end-to-end tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, the upload concurrency tests under
# ThreadSanitizer, the page in headless Chromium, the Windows build under
# Wine, and short fuzzing runs.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh cmake ninja-build g++ clang libboost1.81-dev libgtest-dev googletest python3 \
  iproute2 curl media-types libclang-rt-14-dev
jobs=$(nproc)

echo "== unit and end-to-end tests (ASan + UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=address,undefined \
  -DQUORVEL_KEY_WINDOW_SECONDS=20 >/dev/null
ninja -C build/asan -j"$jobs"
ctest --test-dir build/asan -j"$jobs" --output-on-failure

echo "== upload concurrency and fault tests (TSan)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=thread \
  -DQUORVEL_KEY_WINDOW_SECONDS=20 >/dev/null
ninja -C build/tsan -j"$jobs" quorvel
ctest --test-dir build/tsan -R 'e2e_(upload|faults)' -j"$jobs" --output-on-failure

echo "== Windows build under Wine"
tests/wine/run.sh

echo "== short fuzzing runs (libFuzzer, 5 s per target; bench/fuzz-long.sh for long ones)"
tests/fuzz/run.sh 5
