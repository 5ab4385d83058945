#!/usr/bin/env bash
# Grades Hydrogen 1.2 (Debian 12's `hydrogen`) as a MIDI source: a song of the sweep pattern,
# written in Hydrogen's own format from the notes `vexlo-kit source --write` gives, played by
# Hydrogen headless on a JACK server of its own (the dummy driver, 48 kHz) while
# `vexlo-kit source` rolls the JACK transport, which Hydrogen follows, and records its MIDI
# output; at periods of 256 and 1024.
#
#   sources/hydrogen/report.sh [--tree BUILD] [--out DIR] [--docs DIR]
#       writes DIR/hydrogen-1.2.md and the verdicts hydrogen-1.2.tsv (DIR: docs/sources).
#   sources/hydrogen/report.sh --ci [--tree BUILD] [--out DIR]
#       the same runs, and fails when a verdict differs from the committed report.
#
# vexlo-kit comes from a Release build tree (default build/release). Installs Debian's hydrogen,
# jackd2 and jq when they are missing. Hydrogen runs with a home folder of the run's own: nothing
# in the user's is read or written.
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
        *) echo "usage: sources/hydrogen/report.sh [--ci] [--tree BUILD] [--out DIR] [--docs DIR]" >&2; exit 2 ;;
    esac
done

as_root()
{
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
command -v hydrogen > /dev/null || missing+=(hydrogen)
command -v jackd > /dev/null || missing+=(jackd2)
command -v jq > /dev/null || missing+=(jq)
if [ ${#missing[@]} -gt 0 ]; then
    echo "report: installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
fi

kit_tool=$tree/kit/vexlo-kit
[ -x "$kit_tool" ] || { echo "report: no $kit_tool: build the Release tree first" >&2; exit 2; }

# A run folder of our own is removed after a CI check that passes; one that fails is kept.
own_out=0
[ -n "$out" ] || { out=$(mktemp -d /tmp/vexlo-hydrogen-report.XXXXXX); own_out=1; }
mkdir -p "$out" && out=$(cd "$out" && pwd)
verdicts=$out/verdicts.tsv
: > "$verdicts"
started=$(date +%s)
# Nothing here may start a server of its own (libjack would, for jack_lsp, on a name not yet up).
export JACK_NO_START_SERVER=1

# Hydrogen keeps 48 ticks a quarter: the sweep on its grid (13 ticks, 6,500 frames apart).
notes=60
"$kit_tool" source --write "$out/sweep.mid" --rate 48000 --resolution 48 --notes "$notes" --format json > "$out/sweep.json"
bash "$here/song.sh" "$out/sweep.json" > "$out/sweep.h2song"

jackd_pid= hydrogen_pid=
stop()
{
    for pid in $hydrogen_pid $jackd_pid; do
        kill "$pid" 2> /dev/null || true
        for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    hydrogen_pid= jackd_pid=
}
trap stop EXIT

for period in 256 1024; do
    dir=$out/run-$period
    home=$dir/home
    mkdir -p "$home/.hydrogen"
    server=vexlo-hydrogen-$$-$period

    # Hydrogen's defaults, with JACK for audio and MIDI, the JACK transport followed, and
    # nothing connected or restored on its own.
    sed -e 's|<audio_driver>Auto</audio_driver>|<audio_driver>JACK</audio_driver>|' \
        -e 's|<driverName>ALSA</driverName>|<driverName>JACK-MIDI</driverName>|' \
        -e 's|<jack_connect_defaults>true</jack_connect_defaults>|<jack_connect_defaults>false</jack_connect_defaults>|' \
        -e 's|<restoreLastSong>true</restoreLastSong>|<restoreLastSong>false</restoreLastSong>|' \
        -e 's|<showDevelWarning>true</showDevelWarning>|<showDevelWarning>false</showDevelWarning>|' \
        /usr/share/hydrogen/data/hydrogen.default.conf > "$home/.hydrogen/hydrogen.conf"
    grep -q '<jack_transport_mode>USE_JACK_TRANSPORT</jack_transport_mode>' "$home/.hydrogen/hydrogen.conf" \
        || { echo "report: Hydrogen's defaults no longer follow the JACK transport" >&2; exit 1; }

    JACK_NO_AUDIO_RESERVATION=1 jackd -n "$server" -r -d dummy -r 48000 -p "$period" > "$dir/jackd.log" 2>&1 &
    jackd_pid=$!
    for _ in $(seq 200); do jack_lsp -s "$server" > /dev/null 2>&1 && break; sleep 0.1; done

    mkdir -m 700 "$dir/runtime"
    HOME=$home XDG_RUNTIME_DIR=$dir/runtime QT_QPA_PLATFORM=offscreen JACK_DEFAULT_SERVER=$server \
        setsid hydrogen -n -d jack -s "$out/sweep.h2song" < /dev/null > "$dir/hydrogen.log" 2>&1 &
    hydrogen_pid=$!
    started_up=0
    for _ in $(seq 600); do
        if jack_lsp -s "$server" 2> /dev/null | grep -qxF "Hydrogen-midi:TX"; then started_up=1; break; fi
        sleep 0.1
    done
    [ "$started_up" -eq 1 ] || echo "report: Hydrogen did not start at a period of $period; see $dir/hydrogen.log" >&2
    # Its song loads after its ports appear.
    sleep 3

    "$kit_tool" source --server "$server" --rate 48000 --resolution 48 --notes "$notes" \
        --connect-midi Hydrogen-midi:TX --format json > "$dir/source.json" 2> "$dir/source-kit.log" || true
    stop

    verdict=$(live_verdict "$dir/source.json")
    printf 'source\t48000\t%s\thydrogen\t%s\n' "$period" "${verdict:-NO RUN}" >> "$verdicts"
    echo "source at $period: ${verdict:-NO RUN}"
done

elapsed=$(($(date +%s) - started))
echo "report: Hydrogen runs took ${elapsed} s; verdicts in $verdicts"

if [ "$ci" -eq 1 ]; then
    compare_verdicts "$docs/hydrogen-1.2.tsv" "$verdicts"
    [ "$own_out" -eq 0 ] || rm -rf "$out"
    exit 0
fi

bash "$here/write-report.sh" "$out" "$docs" "$elapsed"
