#!/bin/sh
# Runs the browser tests against the binary named by QUORVEL_BIN, installing
# what is missing first. Everything the tests start is ended on the way out.
set -eu
cd "$(dirname "$0")"
: "${QUORVEL_BIN:?set QUORVEL_BIN to the quorvel binary}"
QUORVEL_BIN=$(realpath "$QUORVEL_BIN")
export QUORVEL_BIN

if [ ! -x /usr/bin/chromium ]; then
  apt-get update
  apt-get install -y chromium
fi
[ -d node_modules ] || npm ci --no-audit --no-fund

# Arguments go to the test runner: options such as --test-name-pattern
# and test files; every test file when none is named.
case " $* " in
  *.mjs\ *) ;;
  *) set -- "$@" ./*.test.mjs ;;
esac

# In a process group of their own, so that a server left behind by a test
# killed half-way is ended with them.
setsid node --test --test-concurrency=1 "$@" &
pid=$!
trap 'kill -TERM -- "-$pid" 2>/dev/null || true' INT TERM
status=0
wait "$pid" || status=$?
kill -TERM -- "-$pid" 2>/dev/null || true
exit "$status"
