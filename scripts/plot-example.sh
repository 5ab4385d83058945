#!/usr/bin/env bash
# Makes the README's example of vexlo-scan from a real render: the built bundle plays a MIDI
# file's note-ons in the VST3 test host (the end-to-end test keeps that render), sox takes it
# through a sample-rate converter to 44.1 kHz, 110 samples of delay and back to 48 kHz, and
# vexlo-scan measures the render and that chain. Needs the Release tree that scripts/test.sh builds, and sox.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
release="$root/build/release"
command -v sox > /dev/null || { echo "plot-example.sh needs sox (apt-get install sox)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

VEXLO_KEEP_RENDER_IN="$work" "$release/scan/VexloScanTests" --gtest_filter='ScanEndToEnd.*' > /dev/null

# 110 samples at 44.1 kHz are 110 * 48000 / 44100 = 119.728 samples at 48 kHz.
sox -V1 "$work/render.wav" -r 44100 "$work/render-44k.wav"
sox -V1 "$work/render-44k.wav" "$work/chain.wav" pad 110s rate 48000

cd "$work"
scan="$release/scan/vexlo-scan"

# The three uses the README shows: a host's sample accuracy (the render against its MIDI file),
# a chain's latency (the chain against the MIDI file, with the plot), and delay compensation
# (the chain against the render).
"$scan" render.wav --midi notes.mid > "$root/docs/scan-render.txt" || true
"$scan" chain.wav --midi notes.mid --latency auto --tolerance 0.1 --threshold -60 --channel 1 \
    --plot "$root/docs/plot-example.png" > "$root/docs/plot-example.txt" || true
"$scan" chain.wav --reference render.wav --latency auto --tolerance 0.1 --threshold -60 > "$root/docs/scan-reference.txt" || true
tail -n 3 "$root/docs/scan-render.txt" "$root/docs/plot-example.txt" "$root/docs/scan-reference.txt"
