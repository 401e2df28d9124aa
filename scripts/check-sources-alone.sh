#!/usr/bin/env bash
# Checks that each program source the batched builds compile inside a batch also
# compiles on its own (a batch hides a missing include behind a neighbour's):
# syntax only, with the flags of its batch and without the precompiled
# header. Usage: check-sources-alone.sh <batched build folder>
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 scripts/sources_alone.py "${1:-build/asan}"
