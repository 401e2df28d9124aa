#!/usr/bin/env bash
# Builds every benchmark in a release tree (the main job's, whose libraries
# are built already), starts each one far enough to list its cases, then runs
# one case of each once: a program whose set-up dies or reports an error
# fails the check.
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

# Every case of every program takes far too long for a check, and the first
# case of some builds a large project: those run a cheaper case whose set-up
# shares the program's fixtures. A program not named here runs its first case.
declare -A cheap_case=(
  [live]='BM_PieceCellDiffRead/10000'
  [mcp_queries]='BM_ListLiveMarkups/iterations:5/real_time'
  [measure]='BM_LiveSheetReadsOnly/10000'
  [revert]='BM_RevertDeleteRows/rows:5000/iterations:1/manual_time'
  [verbs]='BM_InsertRowAtTopThroughVerb/iterations:20/real_time'
  [watch]='BM_StopAndWaitMidWalk/iterations:5'
  [worksheet_ops]='BM_UpsertMoveAndRename100kRows/iterations:10/real_time'
)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
ran=0
for b in "$tree"/bench/qw_bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  name=${name#qw_bench_}
  case_name=${cheap_case[$name]:-$("$b" --benchmark_list_tests | head -n 1)}
  if ! "$b" --benchmark_list_tests | grep -qxF -- "$case_name"; then
    echo "check-benchmarks: qw_bench_$name lists no case $case_name" >&2
    exit 1
  fi
  # The whole name, its regular-expression characters escaped.
  filter="^$(printf '%s' "$case_name" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$"
  if ! "$b" --benchmark_filter="$filter" --benchmark_min_time=0.001 --benchmark_format=json >"$out" 2>&1 ||
    grep -q '"error_occurred": true' "$out"; then
    tail -n 20 "$out" >&2
    echo "check-benchmarks: qw_bench_$name failed in $case_name" >&2
    exit 1
  fi
  ran=$((ran + 1))
done
echo "check-benchmarks: all $count benchmark programs built and started, and one case of each ran ($ran)"
