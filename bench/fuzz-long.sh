#!/usr/bin/env bash
# The long fuzzing run: every target for MINUTES minutes (default 10), one
# after the other, so as not to crowd the machine. Findings stop the run.
#   bench/fuzz-long.sh [MINUTES] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
shift || true
exec tests/fuzz/run.sh $((minutes * 60)) "$@"
