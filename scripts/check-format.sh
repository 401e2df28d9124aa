#!/usr/bin/env bash
# Fails when a C++ line a change touched is not laid out as .clang-format
# says; lines the change left alone are not checked. The change is what lies
# between BASE and HEAD: the first argument, else QW_FORMAT_BASE, else the
# merge base with origin/main when HEAD is ahead of it, else the last commit.
set -euo pipefail
cd "$(dirname "$0")/.."
# One pinned version: two versions lay out some lines differently.
tool=clang-format-14
base="${1:-${QW_FORMAT_BASE:-}}"
if [ -z "$base" ]; then
  if merge_base="$(git merge-base HEAD origin/main 2>/dev/null)" && [ "$merge_base" != "$(git rev-parse HEAD)" ]; then
    base="$merge_base"
  elif git rev-parse -q --verify HEAD~1 >/dev/null; then
    base=HEAD~1
  else
    echo "check-format: no earlier commit to compare with; nothing checked"
    exit 0
  fi
fi
out="$(git "$tool" --binary "$(command -v "$tool")" --diff "$base" HEAD -- '*.cpp' '*.hpp' '*.h' '*.cc' 2>&1)" || true
case "$out" in
  ""|"no modified files to format"|"clang-format did not modify any files")
    echo "check-format: the lines changed since $(git rev-parse --short "$base") keep the layout"
    ;;
  *)
    echo "$out"
    echo "check-format: the lines above, changed since $(git rev-parse --short "$base"), are not laid out as .clang-format says;"
    echo "  lay them out with: git $tool --binary $tool $base"
    exit 1
    ;;
esac
