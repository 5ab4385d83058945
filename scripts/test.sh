#!/usr/bin/env bash
# Builds the plug-in and every test as shipped (Release) and runs them; runs the in-process
# tests once more with the framework's assertions and leak detector on (Debug).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"

bash "$root/scripts/bootstrap.sh"

vexlo_configure release -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build/release"

vexlo_configure debug -DCMAKE_BUILD_TYPE=Debug
cmake --build "$root/build/debug" --target VexloTests VexloLatencyTests

vexlo_with_display ctest --test-dir "$root/build/debug" --output-on-failure --parallel "$vexlo_test_jobs" --exclude-regex "Vst3|Realtime|Scan|Kit|LatencyBundle"
vexlo_with_display ctest --test-dir "$root/build/release" --output-on-failure --parallel "$vexlo_test_jobs"
