#!/usr/bin/env bash
# Builds Quarrow in release mode (both programs and the demo), creates a
# sample project with a worksheet of 10,000 rows, computes every cell of it
# from the file and prints the totals beside independently computed figures
# and the time taken; then exports the sheets as an XLSX workbook (open it in
# any spreadsheet: its formulas give the same totals) and the Work sheet as
# CSV, and prints both paths. Exits non-zero when a total disagrees.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Sources compiled in batches: a fresh build in a fraction of the time.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQW_TESTS=OFF -DQW_BENCH=OFF -DQW_FAST_BUILD=ON
cmake --build build/release --target qw_demo quarrow qw_mcp
demo="build/demo/demo.qw"
mkdir -p build/demo
rm -f "$demo" "$demo-wal" "$demo-shm"
build/release/tools/qw_demo/qw_demo "$demo" 10000
echo "The programs: build/release/apps/quarrow/quarrow and build/release/apps/qw_mcp/qw_mcp"
