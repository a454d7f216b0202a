#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for the
# given number of seconds, starting from the seeds in tests/fuzz/corpus and
# from what earlier runs on this machine found (build/fuzz/corpus). Prints the
# inputs each target tried; fails on the first finding, whose input is kept in
# build/fuzz/artifacts.
#   tests/fuzz/run.sh SECONDS [TARGET...]     (targets: path query date ...)
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:?seconds per target}
shift
build=build/fuzz
cmake -S . -B $build -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_SANITIZE=address,undefined -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  read -r -a targets < <(sed -n 's/^set(QUORVEL_FUZZ_TARGETS \(.*\))$/\1/p' tests/fuzz/CMakeLists.txt)
fi
ninja -C $build -j2 "${targets[@]/%/_fuzz}" >/dev/null
mkdir -p $build/artifacts
status=0
for t in "${targets[@]}"; do
  mkdir -p $build/corpus/$t
  log=$build/artifacts/$t.log
  # -timeout catches a hang as a finding; the seeds are read, never written.
  if "$build/tests/fuzz/${t}_fuzz" -max_total_time="$secs" -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    printf '%-10s %12s inputs in %ss, %s, no finding\n' "$t" "$runs" "$secs" "$cov"
  else
    echo "$t: FINDING (log $log)"
    grep -E 'property failed|ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -5
    status=1
  fi
done
exit $status
