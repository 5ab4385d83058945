#!/usr/bin/env bash
# Builds with clang under ThreadSanitizer, with the framework's assertions and leak detector on
# as in a Debug build, and runs the in-process tests, among them the one that renders, saves,
# restores and lays out the editor on three threads at once (an assertion or a leak the
# framework reports fails them), and the test that drives the bundle, built the same way, from a
# host's threads.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"

bash "$root/scripts/bootstrap.sh"
vexlo_configure_clang tsan thread assertions
# The bundle is built with ThreadSanitizer too and uses the runtime of the test host that loads it.
cmake --build "$root/build/tsan" --target VexloTests Vexlo_VST3 VexloVst3ThreadTests VexloLatencyTests VexloLatency_VST3 VexloLatencyBundleTests \
    Vexlo_LV2 VexloLatency_LV2 VexloLv2Tests VexloLatencyLv2Tests

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/testing/tsan-framework.supp external_symbolizer_path=/usr/lib/llvm-19/bin/llvm-symbolizer"
vexlo_with_display ctest --test-dir "$root/build/tsan" --output-on-failure --exclude-regex "Vst3|Realtime|FuzzState|Scan|Kit"

# The bundle loaded through VST3 interfaces, restored on the host thread while an audio thread
# renders and the framework's own message thread runs its timers.
vexlo_with_display ctest --test-dir "$root/build/tsan" --output-on-failure --tests-regex "^Vst3Threads\."
