#!/usr/bin/env bash
# Builds Quarrow in release mode, creates a demo project with qw_mcp --init and shows what it holds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQW_TESTS=OFF -DQW_BENCH=OFF
cmake --build build/release --target qw_mcp
demo="build/demo/demo.qw"
mkdir -p build/demo
rm -f "$demo"
build/release/apps/qw_mcp/qw_mcp --init "$demo"
echo "Created $demo"
echo "-- tables, indexes and triggers:"
sqlite3 "$demo" "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name;"
echo "-- project settings:"
sqlite3 "$demo" "SELECT key, value FROM project ORDER BY key;"
echo "-- field definitions:"
sqlite3 "$demo" "SELECT key, label, type, scope FROM field_definitions ORDER BY position;"
