#!/usr/bin/env bash
# Installs what the build and the tests need, then fetches and unpacks JUCE 8 into
# .cache/juce. Safe to run again: it only does what is still missing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache="$root/.cache"

packages=(
    build-essential cmake ninja-build pkg-config ccache git dpkg-dev patch
    libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev
    libasound2-dev libfreetype-dev libfontconfig-dev libpng-dev libjpeg-dev zlib1g-dev
    fonts-dejavu-core libsndfile1-dev nlohmann-json3-dev libjack-jackd2-dev jackd2
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    lv2-dev sordi liblilv-dev lilv-utils jalv
    xvfb xauth
    clang-format clang-19 libclang-rt-19-dev llvm-19
    lintian
)

as_root()
{
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm run the workflow linter (scripts/lint-workflows.sh): Debian's, unless the
# machine has its own already.
command -v node > /dev/null || missing+=(nodejs)
command -v npm > /dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
    echo "bootstrap: installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# JUCE 8 from Debian's source package, fetched with a private apt configuration so that
# the system's sources stay untouched. The mirror is the one this machine already uses.
juce_version=8.0.6+ds-2
juce_suite=trixie
juce_dir="$cache/juce"
# Mends are applied once to a pristine tree: a tree mended with other versions of them is
# unpacked anew.
mends=$(cat "$root"/patches/*.patch | sha256sum | cut -c 1-16)
if [ -z "${VEXLO_JUCE_DIR:-}" ] && [ -d "$juce_dir" ] && [ ! -f "$juce_dir/.mended-$mends" ]; then
    rm -f "$juce_dir"/.unpacked-*
fi
if [ -z "${VEXLO_JUCE_DIR:-}" ] && [ ! -f "$juce_dir/.unpacked-$juce_version" ]; then
    mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null \
        | sed -e 's/#.*//' | grep -oE '(https?|file)://[^ ]+' | grep -v -- '-security' | grep -i debian | head -n 1 || true)
    if [ -z "$mirror" ]; then
        echo "bootstrap: no Debian mirror found in this machine's apt sources" >&2
        exit 1
    fi
    mirror=${mirror%/}
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    apt_root="$cache/apt"
    mkdir -p "$apt_root/lists/partial" "$apt_root/archives/partial" "$apt_root/etc" "$apt_root/src"
    echo "deb-src [signed-by=$keyring] $mirror $juce_suite main" > "$apt_root/etc/sources.list"
    apt_opts=(
        -o "Dir::Etc::SourceList=$apt_root/etc/sources.list"
        -o "Dir::Etc::SourceParts=/dev/null"
        -o "Dir::State=$apt_root"
        -o "Dir::State::Lists=$apt_root/lists"
        -o "Dir::State::status=/var/lib/dpkg/status"
        -o "Dir::Cache=$apt_root"
        -o "Dir::Cache::archives=$apt_root/archives"
        -o "APT::Sandbox::User=root"
    )
    echo "bootstrap: fetching juce $juce_version source from $juce_suite"
    apt-get "${apt_opts[@]}" -qq update
    rm -rf "$apt_root/src" && mkdir -p "$apt_root/src"
    (cd "$apt_root/src" && apt-get "${apt_opts[@]}" -qq source "juce=$juce_version")
    unpacked=$(find "$apt_root/src" -maxdepth 1 -mindepth 1 -type d -name 'juce-*' | head -n 1)
    rm -rf "$juce_dir"
    mv "$unpacked" "$juce_dir"
    touch "$juce_dir/.unpacked-$juce_version"
fi

# Our own mends of framework faults (patches/, each saying why), applied once to the tree
# unpacked here. A tree given in VEXLO_JUCE_DIR is the user's: scripts/patch-juce.sh mends it.
if [ -z "${VEXLO_JUCE_DIR:-}" ] && [ ! -f "$juce_dir/.mended-$mends" ]; then
    bash "$root/scripts/patch-juce.sh" "$juce_dir"
    rm -f "$juce_dir"/.mended-*
    touch "$juce_dir/.mended-$mends"
fi
