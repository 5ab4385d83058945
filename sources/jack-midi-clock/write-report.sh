#!/usr/bin/env bash
# Writes the jack-midi-clock report from a run of report.sh:
#     write-report.sh RUN-DIR DOCS-DIR SECONDS
# DOCS-DIR/jack-midi-clock-0.4.md and jack-midi-clock-0.4.tsv (the verdicts that CI checks).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
run=$1 docs=$2 elapsed=$3
mkdir -p "$docs"
report=$docs/jack-midi-clock-0.4.md

cp "$run/verdicts.tsv" "$docs/jack-midi-clock-0.4.tsv"

{
    echo "# jack-midi-clock 0.4 as a MIDI source"
    echo
    echo "Made by \`sources/jack-midi-clock/report.sh\` on $(date -u +%Y-%m-%d) from commit" \
         "\`$(git -C "$root" rev-parse --short HEAD)\`: jack-midi-clock $(dpkg-query -W -f '${Version}' jack-midi-clock)" \
         "(Debian 12's \`jack-midi-clock\`), \`jack_midi_clock -b 120 -B\`: MIDI beat clock at 120 beats a minute, 24 ticks" \
         "a quarter (one every 1,000 frames at 48 kHz), while the JACK transport rolls, on a JACK server of its own" \
         "(jackd $(dpkg-query -W -f '${Version}' jackd2), the dummy driver at 48 kHz). \`vexlo-kit source --clock 120\`" \
         "rolls the transport from its start and grades 10 s of ticks, each against its frame." \
         "The runs took $((elapsed / 60)) min $((elapsed % 60)) s on a 2-core machine."
    echo
    echo "| period | verdict | ticks graded | lost | left out | xruns | latency | jitter |"
    echo "|---|---|---|---|---|---|---|---|"
    for period in $(cut -f 3 "$run/verdicts.tsv"); do
        verdict=$(awk -F '\t' -v p="$period" '$3 == p { print $5 }' "$run/verdicts.tsv")
        jq -r --arg period "$period" --arg verdict "$verdict" \
            '"| " + $period + " | " + $verdict + " | " + (.graded | tostring) + " | " + (.lost | tostring) + " | " + (.left_out | tostring)
             + " | " + (.xruns | tostring) + " | " + (.latency | tostring) + " | " + (.jitter.min | tostring) + " to " + (.jitter.max | tostring) + " |"' \
            "$run/run-$period/source.json"
    done
    echo
    echo "## What the grader found"
    echo
    for period in $(cut -f 3 "$run/verdicts.tsv"); do
        echo "At a period of $period: $(jq -r '.message' "$run/run-$period/source.json")."
        jq -r '.diagnosis[] | "- `" + .kind + "`: " + .text' "$run/run-$period/source.json"
        echo
    done
    cat "$here/findings.md"
} > "$report"
echo "report: $report"
