#!/usr/bin/env bash
# Builds and runs the benchmarks (Release), and compares the stripped bundle sizes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"

bash "$root/scripts/bootstrap.sh"
vexlo_configure bench -DCMAKE_BUILD_TYPE=Release -DVEXLO_BUILD_TESTS=OFF -DVEXLO_BUILD_BENCHMARKS=ON
cmake --build "$root/build/bench" --target VexloBenchmarks

bench="$root/build/bench"
vexlo_with_display "$bench/benchmarks/VexloRenderBenchmarks" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
vexlo_with_display "$bench/benchmarks/VexloFormatBenchmarks" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
vexlo_with_display "$bench/benchmarks/VexloBundleBenchmarks" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
"$bench/benchmarks/VexloScanBenchmarks" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
"$bench/benchmarks/VexloLiveBenchmarks" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"

echo
echo "Stripped size in bytes:"
for plugin in Vexlo MinimalInstrument; do
    so=$(find "$bench" -path "*/VST3/$plugin.vst3/Contents/x86_64-linux/$plugin.so" | head -n 1)
    strip -o "$bench/$plugin.stripped.so" "$so"
    printf '  %-18s %s\n' "$plugin" "$(stat -c %s "$bench/$plugin.stripped.so")"
done
