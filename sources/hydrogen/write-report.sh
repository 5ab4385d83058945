#!/usr/bin/env bash
# Writes the Hydrogen report from a run of report.sh:
#     write-report.sh RUN-DIR DOCS-DIR SECONDS
# DOCS-DIR/hydrogen-1.2.md and hydrogen-1.2.tsv (the verdicts that CI checks).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
run=$1 docs=$2 elapsed=$3
mkdir -p "$docs"
report=$docs/hydrogen-1.2.md

cp "$run/verdicts.tsv" "$docs/hydrogen-1.2.tsv"

{
    echo "# Hydrogen 1.2 as a MIDI source"
    echo
    echo "Made by \`sources/hydrogen/report.sh\` on $(date -u +%Y-%m-%d) from commit" \
         "\`$(git -C "$root" rev-parse --short HEAD)\`: Hydrogen $(dpkg-query -W -f '${Version}' hydrogen) (Debian 12's" \
         "\`hydrogen\`) headless, with its JACK audio and JACK-MIDI drivers, following the JACK transport, on a JACK" \
         "server of its own (jackd $(dpkg-query -W -f '${Version}' jackd2), the dummy driver at 48 kHz)." \
         "It plays a song of the sweep pattern on its own grid, $(jq '.notes | length' "$run/sweep.json") note-ons" \
         "$(jq '.notes[1].tick' "$run/sweep.json") ticks ($(jq '.notes[1].frame' "$run/sweep.json") frames) apart" \
         "at 120 beats a minute, one instrument sending each as MIDI; \`vexlo-kit source\` rolls the transport from" \
         "its start and records Hydrogen's MIDI output. The runs took $((elapsed / 60)) min $((elapsed % 60)) s on a 2-core machine."
    echo
    echo "| period | verdict | graded | lost | doubled | left out | xruns |"
    echo "|---|---|---|---|---|---|---|"
    for period in $(cut -f 3 "$run/verdicts.tsv"); do
        verdict=$(awk -F '\t' -v p="$period" '$3 == p { print $5 }' "$run/verdicts.tsv")
        jq -r --arg period "$period" --arg verdict "$verdict" \
            '"| " + $period + " | " + $verdict + " | " + (.graded | tostring) + " | " + (.lost | tostring) + " | " + (.doubled | tostring)
             + " | " + (.left_out | tostring) + " | " + (.xruns | tostring) + " |"' "$run/run-$period/source.json"
    done
    echo
    echo "## What the grader found"
    echo
    for period in $(cut -f 3 "$run/verdicts.tsv"); do
        echo "At a period of $period:"
        echo
        jq -r '.diagnosis[] | "- `" + .kind + "`: " + .text' "$run/run-$period/source.json"
        echo
    done
    cat "$here/findings.md"
} > "$report"
echo "report: $report"
