#!/usr/bin/env bash
# Writes the Ardour report from a run of report.sh:
#     write-report.sh RUN-DIR DOCS-DIR SECONDS VEXLO-KIT
# DOCS-DIR/ardour-7.3.md, ardour-7.3-RATE.html (the grader's pages, plots inside) and
# ardour-7.3.tsv (the verdicts that CI checks).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
run=$1 docs=$2 elapsed=$3 kit_tool=$4 parts=${5:-render,latency,loop,live,lv2,lv2-live}
mkdir -p "$docs"
report=$docs/ardour-7.3.md
rates=$(cut -f 2 "$run/verdicts.tsv" | sort -u -r | tr '\n' ' ')

cp "$run/verdicts.tsv" "$docs/ardour-7.3.tsv"

# How long the run took; a run of some parts says which, the others being an earlier run's.
took()
{
    local time="$((elapsed / 60)) min $((elapsed % 60)) s on a 2-core machine"
    if [ "$parts" = render,latency,loop,live,lv2,lv2-live ]; then
        echo "The whole run took $time."
    else
        echo "The parts run last ($parts) took $time; the others are an earlier run's of the same script, whose verdicts CI checks on every change."
    fi
}

# The grader's table of one rate's renders (patterns by buffer size), and what it found in those
# that fail or pass with remarks; its page written beside the report:
#     render_section KIT-DIR TITLE PAGE
render_section()
{
    local kit=$1 title=$2 page=$3 grade=$1/grade.json blocks pattern b
    [ -f "$grade" ] || return 0
    echo "## $title"
    echo
    blocks=$(jq -r '[.renders[].block_size] | unique | map(tostring) | join(" ")' "$grade")
    printf '| pattern |'; for b in $blocks; do printf ' %s |' "$b"; done; echo
    printf '|---|'; for _ in $blocks; do printf -- '---|'; done; echo
    for pattern in $(jq -r '.kit.patterns[]' "$grade"); do
        printf '| `%s` |' "$pattern"
        for b in $blocks; do
            jq -r --arg p "$pattern" --argjson b "$b" \
                '[.renders[] | select(.pattern == $p and .block_size == $b)][0]
                 | " " + .verdict + (if .verdict == "PASS" then "" else ": " + ([.diagnosis[].kind] | unique | join(", ")) end) + " |"' \
                "$grade" | tr -d '\n'
        done
        echo
    done
    echo
    echo "Renders that fail or pass with remarks, as the grader describes them, each finding a fault, a"
    echo "limit or a convention of the host (plots: [$page]($page)):"
    echo
    jq -r '.renders[] | select(.verdict != "PASS")
           | "- `" + .render + "`, " + .verdict + ": " + (if .summary then "impulses matched \(.summary.matched), missing \(.summary.missing), extra \(.summary.extra)" + (if (.channels // 1) > 1 then " (\(.channels) channels counted together; the diagnosis reads the first)" else "" end) else (.message // "") end)
             + ([.diagnosis[] | "\n  - " + .kind + (if .class == "measurement" then "" else " (" + .class + ")" end) + ": " + .text] | join(""))' "$grade"
    echo
    "$kit_tool" grade "$kit" --html "$docs/$page" > /dev/null || true
}

# The table of live runs, one row a run's live.json: live_table JSON...
live_table()
{
    local json quality
    echo "| period | port-resampler-quality | latency | beyond one period | the ports report: playback; capture | jitter: min, median, p99, max | notes graded (lost, doubled, left out; xruns) | verdict |"
    echo "|---|---|---|---|---|---|---|---|"
    for json in "$@"; do
        quality=$(basename "$(dirname "$json")" | sed 's/^live-\(lv2-\)\{0,1\}[0-9]*-//')
        [ "$quality" != - ] || quality="17 (Ardour's own)"
        jq -r --arg q "$quality" 'def range: if . == null then "not known" elif .min == .max then "\(.min)" else "\(.min) to \(.max)" end;
            "| \(.period) | \($q) | \(.latency // "-") samples (\(if .latency then (.latency / .sample_rate * 100000 | round / 100 | tostring) + " ms" else "-" end)) | \(if .latency then .latency - .period else "-" end) | \(.reported.playback | range)\(if .reported.playback.one_number then " (longest paths)" else "" end); \(.reported.capture | range) | \(if .jitter then "\(.jitter.min), \(.jitter.median), \(.jitter.p99), \(.jitter.max)" else "-" end) | \(.graded) (\(.lost), \(.doubled), \(.left_out); \(.xruns)) | \(.verdict) |"' "$json"
    done
    echo
}


{
    echo "# Vexlo in Ardour 7.3"
    echo
    echo "Made by \`hosts/ardour/report.sh\` on $(date -u +%Y-%m-%d) from commit" \
         "\`$(git -C "$root" rev-parse --short HEAD)\`: Ardour $(dpkg-query -W -f '${Version}' ardour) (Debian 12's" \
         "\`ardour\`), headless through \`ardour7-lua\`, audio backend \"None (Dummy)\", the kit's" \
         "patterns rendered by offline export of the master bus to 32-bit float WAV (no dither," \
         "no normalising) and graded by \`vexlo-kit grade\`. $(took) How it is driven:" \
         "[hosts/ardour](../../hosts/ardour/README.md)."
    echo
    echo "## In short"
    echo
    # One line per pattern: where it passes and where not, over every rate and buffer size. A pass
    # with remarks (PASS*) is a pass whose notes only a limit or a convention of the host moved.
    awk -F '\t' '$1 == "render" { key = $4; if (!(key in all)) name[++n] = key
                                   all[key]++
                                   if ($5 == "PASS" || $5 == "PASS*") pass[key]++; else fails[key] = fails[key] " " $2 "/" $3
                                   if ($5 == "PASS*") remarks[key]++ }
                 END { for (i = 1; i <= n; i++) { k = name[i]
                         with = remarks[k] == all[k] ? ", all with remarks: PASS*" : remarks[k] ? sprintf (", %d with remarks (PASS*)", remarks[k]) : ""
                         if (pass[k] == all[k]) printf "- `%s`: passes at every buffer size and rate (%d renders%s).\n", k, all[k], with
                         else if (!pass[k]) printf "- `%s`: fails at every buffer size and rate (%d renders).\n", k, all[k]
                         else printf "- `%s`: passes %d of %d renders%s; fails at (rate/buffer)%s.\n", k, pass[k], all[k], with, fails[k] } }' \
        "$run/verdicts.tsv"
    awk -F '\t' '$1 == "latency" { n++; if ($5 == "PASS") p++ }
                 $1 == "latency-change" { c++; if ($5 == "PASS") cp++ }
                 $1 == "loop" { l++; if ($5 == "PASS") lp++ }
                 $1 == "live" { v++; if ($5 == "PASS") vp++ }
                 $1 == "render-lv2" { r2++; if ($5 == "PASS" || $5 == "PASS*") rp2++ }
                 $1 == "live-lv2" { v2++; if ($5 == "PASS") vp2++ }
                 END { printf "- Delay compensation with Vexlo Latency: %d of %d latencies compensated to the sample; %d of %d changes of latency in an open session.\n", p, n, cp, c
                       printf "- The loop recorded in real time: %d of %d buffer sizes right.\n", lp, l
                       if (v) printf "- Live MIDI input through JACK: %d of %d runs pass (see Live MIDI input).\n", vp, v
                       if (r2 || v2) printf "- Vexlo.lv2 on Ardour'"'"'s LV2 path: %d of %d renders pass; live, %d of %d runs (see What differs between the two paths).\n", rp2, r2, vp2, v2 }' "$run/verdicts.tsv"
    echo

    for rate in $rates; do
        render_section "$run/render/kit-$rate" "The kit at $rate Hz, offline export" "ardour-7.3-$rate.html"
    done

    echo "## Delay compensation"
    echo
    echo "The \`start\` pattern at 48 kHz, buffer size 256: a MIDI track with Vexlo and then Vexlo"
    echo "Latency, beside an audio track that plays the render of Vexlo alone. The instrument track's"
    echo "stem (the reference muted) must be the reference, sample for sample. Then, in the same"
    echo "session opened again, the latency is changed and the stem exported once more."
    echo
    echo "| latency (samples) | compensated | changed in the open session | after the change |"
    echo "|---|---|---|---|"
    awk -F '\t' '$1 == "latency" { v[$4] = $5; order[++n] = $4 }
                 $1 == "latency-change" { split($4, c, " to "); to[c[1]] = c[2]; cv[c[1]] = $5 }
                 END { for (i = 1; i <= n; i++) { k = order[i]; printf "| %s | %s | to %s | %s |\n", k, v[k], to[k], cv[k] } }' "$run/verdicts.tsv"
    echo
    if [ -f "$run/latency-1000.txt" ]; then
        echo "What Ardour reported at 1000 samples (each session opened again per export), then after"
        echo "the change to 63:"
        echo
        echo '```'
        grep -E "signal latency|^changed|^compare" "$run/latency-1000.txt" | sed "s|$run/||g" | awk '! seen[$0]++'
        echo '```'
    fi
    echo

    echo "## The loop, recorded in real time"
    echo
    echo "A loop of an odd number of samples, with notes on its first sample, just after it and on its"
    echo "last sample, recorded for several passes onto an audio track fed by the instrument track."
    echo "Each note must come out once a pass, on its sample: the note on the last sample and the next"
    echo "pass's first are two impulses on adjacent samples."
    echo
    for log in "$run"/loop-*.txt; do
        [ -f "$log" ] || continue
        printf -- '- buffer size %s: ' "$(basename "$log" .txt | cut -d - -f 2)"
        sed -n 's/^loop: //p' "$log" | head -n 1
        grep -q '^loop: ' "$log" || echo "no recording was made"
    done
    echo

    # The live runs by period, Ardour's own resampler first.
    live_runs=$(ls "$run"/live-[0-9]*/live.json 2> /dev/null | awk -F / '{ split ($(NF - 1), p, "-"); print p[2] "\t" ($(NF - 1) ~ /--$/ ? 0 : 1) "\t" $0 }' | sort -n -k 1,1 -k 2,2 | cut -f 3)
    if [ -n "$live_runs" ]; then
        echo "## Live MIDI input"
        echo
        echo "Ardour on the JACK backend, on a JACK server of the run's own (\`jackd -d dummy\`, 48 kHz, the"
        echo "period below), with Vexlo on a MIDI track whose input is monitored. \`vexlo-kit live\` plays"
        echo "note-ons at known frames into the track's MIDI input (single notes at every offset of the"
        echo "cycle, chords, bursts within a cycle) and records the master bus's first output. A client that"
        echo "plays and records in one process callback hears a host after it one cycle of the graph later,"
        echo "so a host that adds nothing measures one period; what a host adds beyond it, its ports should"
        echo "report both ways: in playback terms, the playback latency of its input less that of its output;"
        echo "in capture terms, the capture latency of its output less that of its input. \`vexlo-kit live\`"
        echo "is a terminal client (its own ports' figures fixed at 0), so no loop forms through it. Notes"
        echo "around an xrun of the dummy driver are left out."
        echo
        live_table $live_runs
        echo "The latencies each of Ardour's ports reported, playback then capture, with \`vexlo-kit live\`"
        echo "connected (the dummy driver's physical outputs report two periods), once the figures held"
        echo "after a recomputation, and again after one more:"
        echo
        for json in $live_runs; do
            quality=$(basename "$(dirname "$json")" | sed 's/^live-[0-9]*-//')
            [ "$quality" != - ] || quality=17
            jq -r --arg q "$quality" 'def figure (a; b): "\(a)" + (if a == b then "" else " to \(b)" end);
                def ports: [.[] | "`\(.name)` playback \(figure (.playback_min; .playback_max)), capture \(figure (.capture_min; .capture_max))"] | join ("; ");
                "- period \(.period), port-resampler-quality \($q): " + (.host_ports | ports)
                + (if (.host_ports_again // []) == [] then "" elif .host_ports_again == .host_ports then "; the same once more" else "; once more: " + (.host_ports_again | ports) end)' "$json"
        done
        echo
        cat "$here/findings-live-7.3.md"
        echo
    fi

    # Vexlo.lv2 on Ardour's LV2 path, and what differs from the VST3 path.
    lv2_live=$(ls "$run"/live-lv2-[0-9]*/live.json 2> /dev/null | awk -F / '{ split ($(NF - 1), p, "-"); print p[3] "\t" $0 }' | sort -n | cut -f 2 || true)
    if [ -d "$run/render-lv2" ] || [ -n "$lv2_live" ]; then
        echo "## Vexlo.lv2 on Ardour's LV2 path"
        echo
        echo "The same kit and the same live runs, with Vexlo loaded as LV2 (\`Vexlo.lv2\`, alone on"
        echo "\`LV2_PATH\`, as the log of each render says: \`instrument Vexlo, LV2: urn:vexloaudio:vexlo\`)."
        echo "Ardour hands an LV2 plug-in its MIDI in an atom sequence of its own, not through the event"
        echo "list it gives a VST3 plug-in."
        echo
        for rate in $rates; do
            render_section "$run/render-lv2/kit-$rate" "Vexlo.lv2: the kit at $rate Hz, offline export" "ardour-7.3-lv2-$rate.html"
        done
        if [ -n "$lv2_live" ]; then
            echo "## Vexlo.lv2: live MIDI input"
            echo
            # shellcheck disable=SC2086
            live_table $lv2_live
        fi
        echo "## What differs between the two paths"
        echo
        differences=0
        for rate in $rates; do
            vst3_grade=$run/render/kit-$rate/grade.json lv2_grade=$run/render-lv2/kit-$rate/grade.json
            [ -f "$vst3_grade" ] && [ -f "$lv2_grade" ] || continue
            # Fields apart by a unit separator: a tab is white space to read, and empty fields would merge.
            while IFS=$'\x1f' read -r pattern block vst3 lv2 vst3_text lv2_text; do
                differences=$((differences + 1))
                echo "- \`$pattern\` at $rate Hz, buffer size $block: $vst3 as VST3, $lv2 as LV2."
                [ -z "$vst3_text" ] || echo "  - VST3: $vst3_text"
                [ -z "$lv2_text" ] || echo "  - LV2: $lv2_text"
            done < <(jq -r -s '[.[0].renders, .[1].renders] as [$v, $l]
                     | $v[] as $a | $l[] | select(.pattern == $a.pattern and .block_size == $a.block_size)
                     | select(.verdict != $a.verdict or ([.diagnosis[].text] != [$a.diagnosis[].text]))
                     | [.pattern, (.block_size | tostring), $a.verdict, .verdict,
                        ([$a.diagnosis[] | .kind + ": " + .text] | join("; ")), ([.diagnosis[] | .kind + ": " + .text] | join("; "))] | join("\u001f")' \
                "$vst3_grade" "$lv2_grade")
        done
        [ "$differences" -gt 0 ] || echo "- Every render that both paths made has the same verdict and the same findings."
        echo
        cat "$here/findings-lv2-7.3.md"
        echo
    fi

    cat "$here/findings-7.3.md"
    echo
    echo "## Grading another host by hand"
    echo
    echo "Render each pattern of \`vexlo-kit patterns DIR --rate R\` through Vexlo in the host, save each"
    echo "render beside the manifest as \`PATTERN@BLOCK.wav\` (the host's buffer size after the \`@\`),"
    echo "and run \`vexlo-kit grade DIR --html report.html\`: [docs/vexlo-kit.md](../vexlo-kit.md)."
} > "$report"

echo "write-report: $report"
