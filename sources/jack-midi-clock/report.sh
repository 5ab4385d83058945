#!/usr/bin/env bash
# Grades jack-midi-clock 0.4 (Debian 12's `jack-midi-clock`) as a MIDI source: its MIDI beat
# clock at 120 beats a minute (`jack_midi_clock -b 120 -B`), 24 ticks a quarter, from the JACK
# transport that `vexlo-kit source --clock` rolls, on a JACK server of its own (the dummy driver,
# 48 kHz), at periods of 64, 256 and 1024.
#
#   sources/jack-midi-clock/report.sh [--tree BUILD] [--out DIR] [--docs DIR]
#       writes DIR/jack-midi-clock-0.4.md and the verdicts jack-midi-clock-0.4.tsv (DIR: docs/sources).
#   sources/jack-midi-clock/report.sh --ci [--tree BUILD] [--out DIR]
#       the same runs, and fails when a verdict differs from the committed report.
#
# vexlo-kit comes from a Release build tree (default build/release). Installs Debian's
# jack-midi-clock, jackd2 and jq when they are missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/hosts/live-verdicts.sh"
tree=$root/build/release
out=
docs=$root/docs/sources
ci=0

while [ $# -gt 0 ]; do
    case $1 in
        --ci) ci=1; shift ;;
        --tree) tree=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --docs) docs=$2; shift 2 ;;
        *) echo "usage: sources/jack-midi-clock/report.sh [--ci] [--tree BUILD] [--out DIR] [--docs DIR]" >&2; exit 2 ;;
    esac
done

as_root()
{
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
command -v jack_midi_clock > /dev/null || missing+=(jack-midi-clock)
command -v jackd > /dev/null || missing+=(jackd2)
command -v jq > /dev/null || missing+=(jq)
if [ ${#missing[@]} -gt 0 ]; then
    echo "report: installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
fi

kit_tool=$tree/kit/vexlo-kit
[ -x "$kit_tool" ] || { echo "report: no $kit_tool: build the Release tree first" >&2; exit 2; }

own_out=0
[ -n "$out" ] || { out=$(mktemp -d /tmp/vexlo-jack-midi-clock-report.XXXXXX); own_out=1; }
mkdir -p "$out" && out=$(cd "$out" && pwd)
verdicts=$out/verdicts.tsv
: > "$verdicts"
started=$(date +%s)
# Nothing here may start a server of its own (libjack would, for jack_lsp, on a name not yet up).
export JACK_NO_START_SERVER=1

jackd_pid= clock_pid=
stop()
{
    for pid in $clock_pid $jackd_pid; do
        kill "$pid" 2> /dev/null || true
        for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    clock_pid= jackd_pid=
}
trap stop EXIT

for period in 64 256 1024; do
    dir=$out/run-$period
    mkdir -p "$dir"
    server=vexlo-mclk-$$-$period

    JACK_NO_AUDIO_RESERVATION=1 jackd -n "$server" -r -d dummy -r 48000 -p "$period" > "$dir/jackd.log" 2>&1 &
    jackd_pid=$!
    for _ in $(seq 200); do jack_lsp -s "$server" > /dev/null 2>&1 && break; sleep 0.1; done

    JACK_DEFAULT_SERVER=$server jack_midi_clock -b 120 -B > "$dir/jack_midi_clock.log" 2>&1 &
    clock_pid=$!
    started_up=0
    for _ in $(seq 100); do
        if jack_lsp -s "$server" 2> /dev/null | grep -qxF "jack_midi_clock:mclk_out"; then started_up=1; break; fi
        sleep 0.1
    done
    [ "$started_up" -eq 1 ] || echo "report: jack_midi_clock did not start at a period of $period; see $dir/jack_midi_clock.log" >&2

    "$kit_tool" source --server "$server" --rate 48000 --clock 120 --seconds 10 \
        --connect-midi jack_midi_clock:mclk_out --format json > "$dir/source.json" 2> "$dir/source-kit.log" || true
    stop

    verdict=$(live_verdict "$dir/source.json")
    printf 'source\t48000\t%s\tjack-midi-clock\t%s\n' "$period" "${verdict:-NO RUN}" >> "$verdicts"
    echo "clock at $period: ${verdict:-NO RUN}"
done

elapsed=$(($(date +%s) - started))
echo "report: jack-midi-clock runs took ${elapsed} s; verdicts in $verdicts"

if [ "$ci" -eq 1 ]; then
    compare_verdicts "$docs/jack-midi-clock-0.4.tsv" "$verdicts"
    [ "$own_out" -eq 0 ] || rm -rf "$out"
    exit 0
fi

bash "$here/write-report.sh" "$out" "$docs" "$elapsed"
