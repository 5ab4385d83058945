#!/usr/bin/env bash
# Applies the mends in patches/ to a JUCE 8 source tree, once each:
#     scripts/patch-juce.sh /path/to/JUCE
# A mend already in the tree is skipped, and so is one that says "Mended by the framework from
# JUCE X." for a tree of version X or later, which mends the fault in its own form. One that
# does not apply is named, and the script fails; the build then warns at configure time that
# the tree lacks it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tree=${1:?usage: scripts/patch-juce.sh JUCE-tree}
failed=0
version=$(sed -n 's/^project(JUCE VERSION \([0-9.]*\).*/\1/p' "$tree/CMakeLists.txt")

# True when version $1 is $2 or later.
at_least()
{
    [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n 1)" = "$2" ]
}

for mend in "$root"/patches/*.patch; do
    name=$(basename "$mend")
    mended_from=$(sed -n 's/^Mended by the framework from JUCE \([0-9.]*\)\.$/\1/p' "$mend")
    if [ -n "$mended_from" ] && [ -n "$version" ] && at_least "$version" "$mended_from"; then
        continue
    fi
    # Applied already: its mark is in a file it changes (a later mend may have changed the
    # lines around it, so that the patch no longer reverses cleanly).
    number=${name:0:4}
    applied=0
    for file in $(sed -n 's|^+++ b/\([^\t]*\).*|\1|p' "$mend"); do
        ! grep -qF "[vexlo $number]" "$tree/$file" 2> /dev/null || applied=1
    done
    if [ "$applied" -eq 1 ] || patch -d "$tree" -p1 -R --dry-run --silent --force < "$mend" > /dev/null 2>&1; then
        continue
    elif patch -d "$tree" -p1 --dry-run --silent --force < "$mend" > /dev/null 2>&1; then
        patch -d "$tree" -p1 --silent --force --no-backup-if-mismatch < "$mend"
        echo "patch-juce: applied $name"
    else
        echo "patch-juce: $name does not apply to $tree" >&2
        failed=1
    fi
done

exit $failed
