#!/usr/bin/env bash
# Builds the program (Release) and runs it on the given folder, or on the
# default shared folder when none is given.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh cmake ninja-build g++ libboost1.81-dev media-types
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
ninja -C build/release quorvel >/dev/null
exec build/release/quorvel "$@"
