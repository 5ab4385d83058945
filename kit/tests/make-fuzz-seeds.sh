#!/usr/bin/env bash
# Writes kit/fuzz-seeds/, the fuzz target's starting points: a manifest as vexlo-kit writes it,
# with its lists of positions cut to their first entries so that it stays small, and damaged
# copies of it, each refused for a reason of its own.
#     kit/tests/make-fuzz-seeds.sh build/release/kit/vexlo-kit
set -euo pipefail

kit=${1:?usage: make-fuzz-seeds.sh path/to/vexlo-kit}
seeds=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/fuzz-seeds
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$kit" patterns "$work" --rate 44100 > /dev/null
mkdir -p "$seeds"
real="$seeds/manifest-44100.json"
jq -c '.patterns |= map(.note_on_samples |= .[:6] | .silent |= .[:6] | .expected |= .[:6] | .tempo_changes |= .[:6]
                        | if has("exact") then .exact |= .[:6] else . end)' "$work/manifest.json" > "$real"

damage()
{
    jq -c "$2" "$real" > "$seeds/$1.json"
}

head -c 900 "$real" > "$seeds/truncated.json"
damage version-2 '.version = 2'
damage rate-as-text '.sample_rate = "44100"'
damage unsorted '.patterns[0].expected |= reverse'
damage exact-short '.patterns[2].exact |= .[1:]'
damage name-outside-folder '.patterns[0].name = "../../x"'
damage name-twice '.patterns[1].name = .patterns[0].name'
damage negative-tolerance '.patterns[3].tolerance = -1'
damage no-marker '.patterns[4].marker = []'
damage tempo-without-tick '.patterns[2].midi.tempo_map[1] |= del(.tick)'
echo "fuzz seeds: $(ls "$seeds" | wc -l) files in $seeds"
