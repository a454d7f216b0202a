#!/usr/bin/env bash
# Cross-builds quorvel.exe and the unit tests for Windows, then runs the unit
# tests and an end-to-end smoke test of the program under a fresh, headless
# Wine prefix. Needs no display.
#   tests/wine/run.sh             build folder build/win
#   BUILD_DIR=... BUILD_TYPE=Debug tests/wine/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/tests/wine"
build=${BUILD_DIR:-$root/build/win}
type=${BUILD_TYPE:-Release}

"$root/scripts/deps.sh" cmake ninja-build python3 libboost1.81-dev googletest \
  g++-mingw-w64-x86-64-posix wine wine64

WINEPREFIX=$(mktemp -d /tmp/quorvel-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A text locale, so that Wine hands non-ASCII arguments and names over as UTF-8.
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

boot=""
cleanup() {
  [ -n "$boot" ] && kill "$boot" 2>/dev/null && wait "$boot" 2>/dev/null
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One server for the whole run, else every .exe pays for starting one. It
# must come first: once wineboot has started a server of its own, a second
# "wineserver -p" fails. The prefix is then made while the compiler runs.
wineserver -p
wineboot -i >/dev/null 2>&1 &
boot=$!

echo "== cross build ($type) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE="$type" >/dev/null
ninja -C "$build" -j2 quorvel unit_tests

wait "$boot"
boot=""
# Wine's services are started now: a test that started them would leave them
# holding ctest's output pipe, and ctest would wait forever.
wine cmd.exe /c exit

echo "== unit tests under Wine"
ctest --test-dir "$build" --output-on-failure --verbose --timeout 600

echo "== smoke test of quorvel.exe under Wine"
python3 "$here/smoke.py" "$build/quorvel.exe"
