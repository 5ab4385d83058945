#!/usr/bin/env bash
# Builds the plug-in, vexlo-scan and every test (Release) against a published JUCE release
# archive with our mends applied, and runs them, so that the framework version the project
# names is tested as well as Debian's:
#     scripts/test-juce-release.sh [ARCHIVE]
# ARCHIVE defaults to juce-8.0.8.tar.gz in ../shared beside the checkout; a file ARCHIVE.sha256
# beside it, if there is one, must match. The tree is unpacked into .cache/juce-VERSION and
# built in build/juce-VERSION; the compiler cache is the one every other tree uses.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"

archive=${1:-$root/../shared/juce-8.0.8.tar.gz}
if [ ! -f "$archive" ]; then
    echo "test-juce-release: no archive at $archive" >&2
    exit 1
fi
if [ -f "$archive.sha256" ]; then
    (cd "$(dirname "$archive")" && sha256sum --check --quiet "$(basename "$archive").sha256")
fi

bash "$root/scripts/bootstrap.sh"

# The archive unpacks to one folder, JUCE-VERSION/.
top=$(tar -tzf "$archive" | awk 'NR == 1')
top=${top%%/*}
version=${top#JUCE-}
tree="$root/.cache/juce-$version"
checksum=$(sha256sum "$archive" | cut -d ' ' -f 1)
# Mends are applied once to a pristine tree, so a change to one unpacks the tree anew.
mends=$(cat "$root"/patches/*.patch | sha256sum | cut -c 1-16)

if [ ! -f "$tree/.unpacked-$checksum-$mends" ]; then
    echo "test-juce-release: unpacking $(basename "$archive") into $tree"
    rm -rf "$tree"
    mkdir -p "$tree"
    tar -xzf "$archive" -C "$tree" --strip-components=1
    bash "$root/scripts/patch-juce.sh" "$tree"
    touch "$tree/.unpacked-$checksum-$mends"
fi

vexlo_configure "juce-$version" -DCMAKE_BUILD_TYPE=Release -DVEXLO_JUCE_DIR="$tree"
cmake --build "$root/build/juce-$version"
vexlo_with_display ctest --test-dir "$root/build/juce-$version" --output-on-failure --parallel "$vexlo_test_jobs"
