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
name=sources/hydrogen/report.sh report=hydrogen-1.2
source "$here/../common.sh"
need_commands hydrogen:hydrogen jackd:jackd2 jq:jq
start_runs

# Hydrogen keeps 48 ticks a quarter: the sweep on its grid (13 ticks, 6,500 frames apart).
notes=60
"$kit_tool" source --write "$out/sweep.mid" --rate 48000 --resolution 48 --notes "$notes" --format json > "$out/sweep.json"
bash "$here/song.sh" "$out/sweep.json" > "$out/sweep.h2song"

for period in 256 1024; do
    dir=$out/run-$period
    home=$dir/home
    mkdir -p "$home/.hydrogen"
    mkdir -m 700 "$dir/runtime"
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

    start_server "$server" "$period" "$dir/jackd.log"
    HOME=$home XDG_RUNTIME_DIR=$dir/runtime QT_QPA_PLATFORM=offscreen JACK_DEFAULT_SERVER=$server \
        setsid hydrogen -n -d jack -s "$out/sweep.h2song" < /dev/null > "$dir/hydrogen.log" 2>&1 &
    # Its process group: setsid makes it the leader of one of its own.
    run_pids=("-$!" "${run_pids[@]}")
    await_port "$server" Hydrogen-midi:TX 60 || echo "report: Hydrogen did not start at a period of $period; see $dir/hydrogen.log" >&2
    # Its song loads after its ports appear.
    sleep 3

    "$kit_tool" source --server "$server" --rate 48000 --resolution 48 --notes "$notes" \
        --connect-midi Hydrogen-midi:TX --format json > "$dir/source.json" 2> "$dir/source-kit.log" || true
    stop
    note_verdict "$period" hydrogen "$dir/source.json"
done

finish_runs
