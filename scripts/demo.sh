#!/usr/bin/env bash
# Builds Quarrow in release mode, creates a sample project with a worksheet of
# 10,000 rows, computes every cell of it from the file and prints the totals
# and the time taken; then exports the sheets as an XLSX workbook (open it in
# any spreadsheet: its formulas give the same totals) and the Work sheet as
# CSV, and prints both paths.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQW_TESTS=OFF -DQW_BENCH=OFF
cmake --build build/release --target qw_demo
demo="build/demo/demo.qw"
mkdir -p build/demo
rm -f "$demo" "$demo-wal" "$demo-shm"
build/release/tools/qw_demo/qw_demo "$demo" 10000
