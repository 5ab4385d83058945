#!/usr/bin/env bash
# Grades Vexlo in headless Ardour 7.3 and writes the host report; or, with --ci, runs a bounded
# part of the same grading and fails when a verdict differs from the committed report.
#
#   hosts/ardour/report.sh [--tree BUILD] [--out DIR] [--docs DIR] [--parts render,latency,loop,live,lv2,lv2-live]
#       every pattern at 48 and 44.1 kHz and buffer sizes 64, 256, 1024 and 8192; delay
#       compensation with Vexlo Latency at 1, 63, 1000 and 4097 samples and a change of latency
#       in an open session; the real-time loop; live MIDI through a JACK server at periods of 64,
#       256 and 1024, and at 256 without Ardour's port resampler; and Vexlo.lv2 on Ardour's LV2
#       path, every pattern at both rates and every buffer size, and live at the three periods.
#       Writes DIR/ardour-7.3.md, the grader's pages
#       ardour-7.3-48000.html and ardour-7.3-44100.html, and the verdicts ardour-7.3.tsv
#       (DIR: docs/hosts).
#   hosts/ardour/report.sh --ci [--tree BUILD] [--out DIR]
#       48 kHz at 256 and 1024, Vexlo Latency at 1000 then 63, the loop at 256, live MIDI at
#       periods of 64, 256 and 1024; Vexlo.lv2 at 48 kHz and 1024, and live at 256: a few
#       minutes.
#
# --parts runs only some parts into DIR, keeping the verdicts of the others there; the report
# is written from all that DIR holds.
#
# The bundles and vexlo-kit come from a Release build tree (default build/release). Installs
# Debian's ardour (7.3 on Debian 12) and jq when they are missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/../live-verdicts.sh"
tree=$root/build/release
out=
docs=$root/docs/hosts
ci=0
parts=render,latency,loop,live,lv2,lv2-live

while [ $# -gt 0 ]; do
    case $1 in
        --ci) ci=1; shift ;;
        --tree) tree=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --docs) docs=$2; shift 2 ;;
        --parts) parts=$2; shift 2 ;;
        *) echo "usage: hosts/ardour/report.sh [--ci] [--tree BUILD] [--out DIR] [--docs DIR] [--parts LIST]" >&2; exit 2 ;;
    esac
done

as_root()
{
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
command -v ardour7-lua > /dev/null || missing+=(ardour)
command -v jq > /dev/null || missing+=(jq)
if [ ${#missing[@]} -gt 0 ]; then
    echo "report: installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
fi

vexlo=$tree/instrument/Vexlo_artefacts/Release/VST3/Vexlo.vst3
latency=$tree/latency/VexloLatency_artefacts/Release/VST3/VexloLatency.vst3
vexlo_lv2=$tree/instrument/Vexlo_artefacts/Release/LV2/Vexlo.lv2
kit_tool=$tree/kit/vexlo-kit
for built in "$vexlo" "$latency" "$vexlo_lv2" "$kit_tool"; do
    [ -e "$built" ] || { echo "report: no $built: build the Release tree first" >&2; exit 2; }
done

# A run folder of our own is removed after a CI check that passes; one that fails is kept.
own_out=0
[ -n "$out" ] || { out=$(mktemp -d /tmp/vexlo-ardour-report.XXXXXX); own_out=1; }
mkdir -p "$out" && out=$(cd "$out" && pwd)
verdicts=$out/verdicts.tsv
common=(--vst3 "$vexlo" --kit-tool "$kit_tool" --timeout 600)
started=$(date +%s)

# Live: PERIOD:QUALITY:SECONDS, QUALITY being Ardour's port-resampler-quality ("-": its own).
# Each plays long enough for well over the 100 notes that a grade needs.
if [ "$ci" -eq 1 ]; then
    rates=48000 blocks="256 1024" latencies="1000" loop_blocks=256
    live_runs="64:-:12 256:-:12 1024:-:24"
    lv2_rates=48000 lv2_blocks=1024 lv2_live_runs="256:-:12"
else
    rates="48000 44100" blocks="64 256 1024 8192" latencies="1 63 1000 4097" loop_blocks="256 1000 1024"
    live_runs="64:-:40 256:-:50 1024:-:60 256:0:50"
    lv2_rates=$rates lv2_blocks=$blocks lv2_live_runs="64:-:40 256:-:50 1024:-:60"
fi

# Each part writes its verdicts into a file of its own: part VERDICTS...
runs()
{
    [[ ",$parts," == *",$1,"* ]]
}

# 1. Every pattern, offline export: the grader's verdict of each render.
if runs render; then
status=0
: > "$out/verdicts-render.tsv"
"$here/run.sh" render "${common[@]}" --rates "$rates" --blocks "$blocks" --out "$out/render" | tee "$out/render.txt" || status=$?
[ "$status" -le 1 ] || { echo "report: a render could not be made (exit $status)" >&2; exit 1; }
for rate in $rates; do
    jq -r '.renders[] | ["render", (.sample_rate | tostring), (.block_size | tostring), .pattern, .verdict] | @tsv' \
        "$out/render/kit-$rate/grade.json" >> "$out/verdicts-render.tsv"
done
fi

# 2. Delay compensation: Vexlo then Vexlo Latency beside the plain render. Ardour sets a VST3
# parameter normalised, so the latency goes in as samples / 16384.
normalised()
{
    awk -v samples="$1" 'BEGIN { printf "%.17g", samples / 16384 }'
}

# PASS when the stem through the effect is the reference, sample for sample.
compensated()
{
    grep -q "^compare .*/$1.wav .*: first impulse at .*, 0 samples differ" "$2" && echo PASS || echo FAIL
}

if runs latency; then
: > "$out/verdicts-latency.tsv"
for samples in $latencies; do
    # then, in the open session, to another latency
    change=63
    [ "$samples" -ne 63 ] || change=4097
    log=$out/latency-$samples.txt
    "$here/run.sh" latency "${common[@]}" --effect "Vexlo Latency" --effect-vst3 "$latency" --value "$(normalised "$samples")" \
        --change "$(normalised "$change")" --out "$out/latency-$samples" > "$log" 2>&1 || true
    printf 'latency\t48000\t256\t%s\t%s\n' "$samples" "$(compensated instrument "$log")" >> "$out/verdicts-latency.tsv"
    printf 'latency-change\t48000\t256\t%s to %s\t%s\n' "$samples" "$change" "$(compensated changed "$log")" >> "$out/verdicts-latency.tsv"
done
fi

# 3. The loop, recorded in real time.
if runs loop; then
# The loop's grading itself first, on made-up captures of every fault it must name.
timeout 120 ardour7-lua "$here/loopgrade-test.lua" > "$out/loopgrade-test.txt" 2>&1 \
    || { cat "$out/loopgrade-test.txt" >&2; echo "report: the loop's grading fails its own test" >&2; exit 1; }
: > "$out/verdicts-loop.tsv"
for block in $loop_blocks; do
    log=$out/loop-$block.txt
    "$here/run.sh" loopcheck "${common[@]}" --rate 48000 --block "$block" --out "$out/loop-$block" > "$log" 2>&1 || true
    verdict=$(sed -n 's/^loop: .*: \(PASS\|FAIL\).*/\1/p' "$log" | head -n 1)
    printf 'loop\t48000\t%s\todd-length loop\t%s\n' "$block" "${verdict:-NO RECORDING}" >> "$out/verdicts-loop.tsv"
done
fi

# 4. Live MIDI: Ardour on a JACK server of its own, with vexlo-kit live between its MIDI input
# and its master bus. live_part KIND RUNS [run.sh options]: KIND names the verdicts.
live_part()
{
    local kind=$1 list=$2 run period quality seconds name verdict more
    shift 2
    for run in $list; do
        IFS=: read -r period quality seconds <<< "$run"
        name=$kind-$period-$quality
        more=("$@")
        [ "$quality" = - ] || more+=(--resampler "$quality")
        # The full report reads the ports once more with a client of a few lines, apart from vexlo-kit.
        [ "$ci" -eq 1 ] || more+=(--check-ports)
        "$here/run.sh" live "${common[@]}" --rate 48000 --block "$period" --seconds "$seconds" "${more[@]}" --out "$out/$name" > "$out/$name.txt" 2>&1 || true
        verdict=$(live_verdict "$out/$name/live.json")
        [ "$quality" = - ] && quality=17
        printf '%s\t48000\t%s\tport-resampler-quality %s\t%s\n' "$kind" "$period" "$quality" "${verdict:-NO RUN}"
        sed -n 's/^\(PASS\|FAIL\|UNGRADED\): /'"$kind"' at '"$period"', resampler '"$quality"': \1: /p' "$out/$name.txt" >&2
    done
}

if runs live; then
    live_part live "$live_runs" > "$out/verdicts-live.tsv"
fi

# 5. Vexlo.lv2 on Ardour's LV2 path, which hands MIDI over in an atom sequence of its own:
# offline (lv2), then live (lv2-live).
if runs lv2; then
    status=0
    : > "$out/verdicts-lv2.tsv"
    "$here/run.sh" render "${common[@]}" --lv2 "$vexlo_lv2" --rates "$lv2_rates" --blocks "$lv2_blocks" --out "$out/render-lv2" | tee "$out/render-lv2.txt" || status=$?
    [ "$status" -le 1 ] || { echo "report: an LV2 render could not be made (exit $status)" >&2; exit 1; }
    for rate in $lv2_rates; do
        jq -r '.renders[] | ["render-lv2", (.sample_rate | tostring), (.block_size | tostring), .pattern, .verdict] | @tsv' \
            "$out/render-lv2/kit-$rate/grade.json" >> "$out/verdicts-lv2.tsv"
    done
fi
if runs lv2-live; then
    live_part live-lv2 "$lv2_live_runs" --lv2 "$vexlo_lv2" > "$out/verdicts-lv2-live.tsv"
fi

cat "$out"/verdicts-render.tsv "$out"/verdicts-latency.tsv "$out"/verdicts-loop.tsv "$out"/verdicts-live.tsv "$out"/verdicts-lv2.tsv "$out"/verdicts-lv2-live.tsv > "$verdicts" 2> /dev/null || true

elapsed=$(($(date +%s) - started))
echo "report: Ardour run took ${elapsed} s; verdicts in $verdicts"

if [ "$ci" -eq 1 ]; then
    # Every verdict of this run against the committed report's.
    compare_verdicts "$docs/ardour-7.3.tsv" "$verdicts"
    [ "$own_out" -eq 0 ] || rm -rf "$out"
    exit 0
fi

bash "$here/write-report.sh" "$out" "$docs" "$elapsed" "$kit_tool" "$parts"
