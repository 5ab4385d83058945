#!/usr/bin/env bash
# Runs a libFuzzer target for CTest from a fresh scratch corpus, so that a run depends on nothing
# but the committed inputs, the seed and the number of runs, whatever an earlier run found:
#     run-fuzzer.sh SCRATCH FUZZER [OPTION | CORPUS-DIR]...
# New inputs, and the input of a failure, go to SCRATCH, which is emptied first. The fuzzer runs
# in SCRATCH, so the files a target writes by relative path have the same names everywhere.
set -euo pipefail

scratch=$1
fuzzer=$2
shift 2

options=()
corpora=()
for argument in "$@"; do
    case $argument in
        -*) options+=("$argument") ;;
        *) corpora+=("$argument") ;;
    esac
done

rm -rf "$scratch"
mkdir -p "$scratch/corpus"
# The same inputs on every run and machine: addresses must not steer the fuzzer, neither through
# the values it sees compared (-use_cmp) nor through the paths a randomised layout takes (setarch
# -R turns that off for this process); nor may the clock, through rereading the corpus (-reload).
fixed_layout=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
    fixed_layout=(setarch "$(uname -m)" -R)
else
    echo "run-fuzzer.sh: cannot turn off address randomisation here; this run may differ from others" >&2
fi

cd "$scratch"
exec "${fixed_layout[@]}" "$fuzzer" -use_cmp=0 -reload=0 "${options[@]}" -artifact_prefix="$scratch/" "$scratch/corpus" "${corpora[@]}"
