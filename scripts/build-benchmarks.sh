#!/usr/bin/env bash
# Compiles every benchmark in a build tree the tests have built, without running one (what a
# benchmark measures depends on the machine; a CI verdict must not), so that a benchmark cannot
# stop compiling unseen. The tree is left configured as it was:
#     scripts/build-benchmarks.sh TREE
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"
tree=${1:?usage: scripts/build-benchmarks.sh TREE}

cmake -S "$root" -B "$tree" -DVEXLO_BUILD_BENCHMARKS=ON > /dev/null
trap 'cmake -S "$root" -B "$tree" -DVEXLO_BUILD_BENCHMARKS=OFF > /dev/null' EXIT
cmake --build "$tree" --target VexloBenchmarks
