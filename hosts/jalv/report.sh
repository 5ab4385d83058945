#!/usr/bin/env bash
# Grades Vexlo in jalv 1.6, the reference LV2 host (Debian 12's `jalv`, a JACK client), live:
# Vexlo.lv2 in jalv on a JACK server of its own (the dummy driver, 48 kHz) at periods of 64, 256
# and 1024, with vexlo-kit live between jalv's MIDI input and its first output.
#
#   hosts/jalv/report.sh [--tree BUILD] [--out DIR] [--docs DIR]
#       writes DIR/jalv-1.6.md, the grader's pages jalv-1.6-live-PERIOD.html and the verdicts
#       jalv-1.6.tsv (DIR: docs/hosts).
#   hosts/jalv/report.sh --ci [--tree BUILD] [--out DIR]
#       shorter runs, and fails when a verdict differs from the committed report.
#
# The bundle and vexlo-kit come from a Release build tree (default build/release). Installs
# Debian's jalv, jackd2 and jq when they are missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/../live-verdicts.sh"
tree=$root/build/release
out=
docs=$root/docs/hosts
ci=0

while [ $# -gt 0 ]; do
    case $1 in
        --ci) ci=1; shift ;;
        --tree) tree=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --docs) docs=$2; shift 2 ;;
        *) echo "usage: hosts/jalv/report.sh [--ci] [--tree BUILD] [--out DIR] [--docs DIR]" >&2; exit 2 ;;
    esac
done

as_root()
{
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
command -v jalv > /dev/null || missing+=(jalv)
command -v jackd > /dev/null || missing+=(jackd2)
command -v jq > /dev/null || missing+=(jq)
if [ ${#missing[@]} -gt 0 ]; then
    echo "report: installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
fi

bundle=$tree/instrument/Vexlo_artefacts/Release/LV2/Vexlo.lv2
kit_tool=$tree/kit/vexlo-kit
for built in "$bundle" "$kit_tool"; do
    [ -e "$built" ] || { echo "report: no $built: build the Release tree first" >&2; exit 2; }
done
# lilv takes LV2_PATH's folders as URIs: a relative one is none (jalv 1.6.6 then crashes).
bundle=$(cd "$bundle" && pwd)
uri=urn:vexloaudio:vexlo
client=vexlo-jalv

# A run folder of our own is removed after a CI check that passes; one that fails is kept.
own_out=0
[ -n "$out" ] || { out=$(mktemp -d /tmp/vexlo-jalv-report.XXXXXX); own_out=1; }
mkdir -p "$out" && out=$(cd "$out" && pwd)
verdicts=$out/verdicts.tsv
: > "$verdicts"
started=$(date +%s)

# PERIOD:SECONDS, each long enough for well over the 100 notes that a grade needs.
if [ "$ci" -eq 1 ]; then
    runs="64:12 256:12 1024:24"
else
    runs="64:40 256:50 1024:60"
fi

jackd_pid= jalv_pid= hold=
stop()
{
    # jalv leaves when its standard input ends: closing it is how it is asked to go.
    [ -z "$hold" ] || exec {hold}>&-
    hold=
    if [ -n "$jalv_pid" ]; then
        for _ in $(seq 50); do kill -0 "$jalv_pid" 2> /dev/null || break; sleep 0.1; done
        kill "$jalv_pid" 2> /dev/null || true
        wait "$jalv_pid" 2> /dev/null || true
    fi
    if [ -n "$jackd_pid" ]; then
        kill "$jackd_pid" 2> /dev/null || true
        wait "$jackd_pid" 2> /dev/null || true
    fi
    jalv_pid= jackd_pid=
}
trap stop EXIT

for run in $runs; do
    IFS=: read -r period seconds <<< "$run"
    dir=$out/live-$period
    mkdir -p "$dir"
    server=vexlo-jalv-$$-$period

    JACK_NO_AUDIO_RESERVATION=1 jackd -n "$server" -r -d dummy -r 48000 -p "$period" > "$dir/jackd.log" 2>&1 &
    jackd_pid=$!
    for _ in $(seq 100); do jack_lsp -s "$server" > /dev/null 2>&1 && break; sleep 0.1; done

    # Its standard input held open for as long as the run lasts.
    mkfifo "$dir/jalv.stdin"
    JACK_DEFAULT_SERVER=$server LV2_PATH=$(dirname "$bundle") jalv -x -n "$client" "$uri" < "$dir/jalv.stdin" > "$dir/jalv.log" 2>&1 &
    jalv_pid=$!
    exec {hold}> "$dir/jalv.stdin"
    for _ in $(seq 200); do jack_lsp -s "$server" 2> /dev/null | grep -qxF "$client:in" && break; sleep 0.1; done
    jack_lsp -s "$server" 2> /dev/null | grep -qxF "$client:in" || echo "report: jalv did not start at a period of $period; see $dir/jalv.log" >&2

    "$kit_tool" live --server "$server" --rate 48000 --seconds "$seconds" --notes 100000 \
        --connect-midi "$client:in" --connect-audio "$client:audio_out_1" \
        --format json --html "$dir/live.html" > "$dir/live.json" 2> "$dir/live-kit.log" || true
    stop

    verdict=$(live_verdict "$dir/live.json")
    printf 'live\t48000\t%s\tjalv\t%s\n' "$period" "${verdict:-NO RUN}" >> "$verdicts"
    echo "live at $period: ${verdict:-NO RUN}"
done

elapsed=$(($(date +%s) - started))
echo "report: jalv runs took ${elapsed} s; verdicts in $verdicts"

if [ "$ci" -eq 1 ]; then
    compare_verdicts "$docs/jalv-1.6.tsv" "$verdicts"
    [ "$own_out" -eq 0 ] || rm -rf "$out"
    exit 0
fi

bash "$here/write-report.sh" "$out" "$docs" "$elapsed"
