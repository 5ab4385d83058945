#!/usr/bin/env bash
# Builds the plug-in and every test (Release, as shipped) and runs them.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"

bash "$root/scripts/bootstrap.sh"
vexlo_configure release -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build/release"
ctest --test-dir "$root/build/release" --output-on-failure
