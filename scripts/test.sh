#!/usr/bin/env bash
# Builds the plug-ins, the programs and every test as shipped (Release) and runs them:
#     scripts/test.sh                    against Debian's JUCE (the tree scripts/bootstrap.sh unpacks), in build/release
#     scripts/test.sh --juce ARCHIVE     against a published JUCE release archive with our mends, in build/juce-VERSION
# The archive is unpacked into .cache/juce-VERSION; a file ARCHIVE.sha256 beside it, if there is
# one, must match. The in-process tests run once more with the framework's assertions and leak
# detector on in the ThreadSanitizer tree (scripts/test-tsan.sh).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"

archive=
case ${1:-} in
    --juce) archive=${2:?usage: scripts/test.sh [--juce ARCHIVE]} ;;
    "") ;;
    *) echo "usage: scripts/test.sh [--juce ARCHIVE]" >&2; exit 2 ;;
esac

bash "$root/scripts/bootstrap.sh"

if [ -n "$archive" ]; then
    [ -f "$archive" ] || { echo "test: no archive at $archive" >&2; exit 1; }
    if [ -f "$archive.sha256" ]; then
        (cd "$(dirname "$archive")" && sha256sum --check --quiet "$(basename "$archive").sha256")
    fi

    # The archive unpacks to one folder, JUCE-VERSION/.
    top=$(tar -tzf "$archive" | awk 'NR == 1')
    top=${top%%/*}
    version=${top#JUCE-}
    juce="$root/.cache/juce-$version"
    checksum=$(sha256sum "$archive" | cut -d ' ' -f 1)
    # Mends are applied once to a pristine tree, so a change to one unpacks the tree anew.
    mends=$(cat "$root"/patches/*.patch | sha256sum | cut -c 1-16)

    if [ ! -f "$juce/.unpacked-$checksum-$mends" ]; then
        echo "test: unpacking $(basename "$archive") into $juce"
        rm -rf "$juce"
        mkdir -p "$juce"
        tar -xzf "$archive" -C "$juce" --strip-components=1
        bash "$root/scripts/patch-juce.sh" "$juce"
        touch "$juce/.unpacked-$checksum-$mends"
    fi

    tree=juce-$version
    vexlo_configure "$tree" -DCMAKE_BUILD_TYPE=Release -DVEXLO_JUCE_DIR="$juce"
else
    tree=release
    vexlo_configure "$tree" -DCMAKE_BUILD_TYPE=Release
fi

cmake --build "$root/build/$tree"
vexlo_with_display ctest --test-dir "$root/build/$tree" --output-on-failure --parallel "$vexlo_test_jobs"
