#!/usr/bin/env bash
# Builds with clang under AddressSanitizer and UndefinedBehaviorSanitizer, runs every test
# and a short fuzzing session on state restore.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"

bash "$root/scripts/bootstrap.sh"
vexlo_configure_clang asan address,undefined fuzzers
cmake --build "$root/build/asan"

symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:external_symbolizer_path=$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:external_symbolizer_path=$symbolizer"
# fontconfig keeps one allocation per process out of the leak checker's sight (see the file).
export LSAN_OPTIONS="suppressions=$root/testing/lsan-fontconfig.supp"
vexlo_with_display ctest --test-dir "$root/build/asan" --output-on-failure --parallel "$vexlo_test_jobs"
