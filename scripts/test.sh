#!/usr/bin/env bash
# Builds the plug-ins, the programs and every test as shipped (Release) and runs them. The
# in-process tests run once more with the framework's assertions and leak detector on in the
# ThreadSanitizer tree (scripts/test-tsan.sh).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"

bash "$root/scripts/bootstrap.sh"

vexlo_configure release -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build/release"

vexlo_with_display ctest --test-dir "$root/build/release" --output-on-failure --parallel "$vexlo_test_jobs"
