#!/usr/bin/env bash
# Installs the Debian packages that Quarrow's build, tests and benchmarks need.
# Idempotent: runs apt-get only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libmimalloc-dev libicu-dev libssl-dev libre2-dev
  libxlsxwriter-dev libbrotli-dev libzip-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 python3-openpyxl
  clang-19 libclang-rt-19-dev
  node-typescript
)
# The bindings checks run `node`; Debian's nodejs only where none is on the path.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
