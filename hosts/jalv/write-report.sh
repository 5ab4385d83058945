#!/usr/bin/env bash
# Writes the jalv report from a run of report.sh:
#     write-report.sh RUN-DIR DOCS-DIR SECONDS
# DOCS-DIR/jalv-1.6.md, jalv-1.6-live-PERIOD.html (the grader's pages) and jalv-1.6.tsv (the
# verdicts that CI checks).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
run=$1 docs=$2 elapsed=$3
mkdir -p "$docs"
report=$docs/jalv-1.6.md

cp "$run/verdicts.tsv" "$docs/jalv-1.6.tsv"

{
    echo "# Vexlo in jalv 1.6"
    echo
    echo "Made by \`hosts/jalv/report.sh\` on $(date -u +%Y-%m-%d) from commit" \
         "\`$(git -C "$root" rev-parse --short HEAD)\`: jalv $(dpkg-query -W -f '${Version}' jalv) (Debian 12's" \
         "\`jalv\`, the reference LV2 host, a JACK client) running \`Vexlo.lv2\` on a JACK server of its" \
         "own (jackd $(dpkg-query -W -f '${Version}' jackd2), the dummy driver at 48 kHz), with" \
         "\`vexlo-kit live\` playing notes into jalv's MIDI input and recording its first output." \
         "The runs took $((elapsed / 60)) min $((elapsed % 60)) s on a 2-core machine."
    echo
    echo "| period | verdict | latency | jitter | graded | lost | doubled | left out | xruns | the ports report (playback, capture) |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
    for period in $(cut -f 3 "$run/verdicts.tsv"); do
        json=$run/live-$period/live.json
        verdict=$(awk -F '\t' -v p="$period" '$3 == p { print $5 }' "$run/verdicts.tsv")
        jq -r --arg period "$period" --arg verdict "$verdict" \
            '"| " + $period + " | " + $verdict + " | " + (.latency | tostring) + " | " + (.jitter.min | tostring) + " to " + (.jitter.max | tostring)
             + " | " + (.graded | tostring) + " | " + (.lost | tostring) + " | " + (.doubled | tostring) + " | " + (.left_out | tostring)
             + " | " + (.xruns | tostring) + " | " + (.reported.playback.min | tostring) + ", " + (.reported.capture.min | tostring) + " |"' "$json"
        cp "$run/live-$period/live.html" "$docs/jalv-1.6-live-$period.html"
    done
    echo
    echo "## What the grader found"
    echo
    for period in $(cut -f 3 "$run/verdicts.tsv"); do
        echo "At a period of $period ([the grader's page](jalv-1.6-live-$period.html)):"
        echo
        jq -r '.diagnosis[] | "- `" + .kind + "`: " + .text' "$run/live-$period/live.json"
        echo
    done
    cat "$here/findings.md"
} > "$report"
echo "report: $report"
