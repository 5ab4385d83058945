#!/usr/bin/env bash
# Builds with clang under RealtimeSanitizer and shows that rendering allocates nothing and
# takes no lock.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"

bash "$root/scripts/bootstrap.sh"
vexlo_configure_clang rtsan realtime
cmake --build "$root/build/rtsan" --target VexloRealtimeTests

vexlo_with_display ctest --test-dir "$root/build/rtsan" --output-on-failure --tests-regex Realtime
