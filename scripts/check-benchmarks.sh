#!/usr/bin/env bash
# Builds every benchmark in a release tree (the main job's, whose libraries
# are built already) and starts each one far enough to list its cases.
# Usage: check-benchmarks.sh <release build folder>
set -euo pipefail
cd "$(dirname "$0")/.."
tree="${1:-build/release}"
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQW_TESTS=OFF -DQW_BENCH=ON
cmake --build "$tree"
count=0
for b in "$tree"/bench/qw_bench_*; do
  [ -x "$b" ] || continue
  "$b" --benchmark_list_tests >/dev/null
  count=$((count + 1))
done
expected=$(ls bench/*_bench.cpp | wc -l)
if [ "$count" -ne "$expected" ]; then
  echo "check-benchmarks: $count benchmark programs started, $expected sources" >&2
  exit 1
fi
echo "check-benchmarks: all $count benchmark programs built and started"
