#!/usr/bin/env bash
# Runs a libFuzzer target for CTest from a fresh scratch corpus, so that a run depends on nothing
# but the committed inputs, the seed and the number of runs, whatever an earlier run found:
#     run-fuzzer.sh SCRATCH FUZZER [OPTION | CORPUS-DIR]...
# New inputs, and the input of a failure, go to SCRATCH, which is emptied first.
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
exec "$fuzzer" "${options[@]}" -artifact_prefix="$scratch/" "$scratch/corpus" "${corpora[@]}"
