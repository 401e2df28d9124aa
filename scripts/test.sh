#!/usr/bin/env bash
# Builds Quarrow with AddressSanitizer and UndefinedBehaviorSanitizer, warnings
# as errors, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQW_SANITIZE=ON -DQW_BENCH=OFF -DQW_FAST_BUILD=ON -DQW_WERROR=ON
cmake --build build/asan
ctest --test-dir build/asan --output-on-failure -j "$(nproc)"
