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
name=sources/jack-midi-clock/report.sh report=jack-midi-clock-0.4
source "$here/../common.sh"
need_commands jack_midi_clock:jack-midi-clock jackd:jackd2 jq:jq
start_runs

for period in 64 256 1024; do
    dir=$out/run-$period
    mkdir -p "$dir"
    server=vexlo-mclk-$$-$period

    start_server "$server" "$period" "$dir/jackd.log"
    JACK_DEFAULT_SERVER=$server jack_midi_clock -b 120 -B > "$dir/jack_midi_clock.log" 2>&1 &
    run_pids=("$!" "${run_pids[@]}")
    await_port "$server" jack_midi_clock:mclk_out 10 || echo "report: jack_midi_clock did not start at a period of $period; see $dir/jack_midi_clock.log" >&2

    "$kit_tool" source --server "$server" --rate 48000 --clock 120 --seconds 10 \
        --connect-midi jack_midi_clock:mclk_out --format json > "$dir/source.json" 2> "$dir/source-kit.log" || true
    stop
    note_verdict "$period" jack-midi-clock "$dir/source.json"
done

finish_runs
