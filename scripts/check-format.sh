#!/usr/bin/env bash
# Fails when a source file differs from what .clang-format makes of it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
git ls-files -- '*.h' '*.cpp' | xargs clang-format --dry-run --Werror
echo "format: ok"
