#!/usr/bin/env bash
# The checks of the Linux release packages and of what the bundle asks of the system, run by
# CTest in the Release tree:
#     check-packages.sh archive  PACKAGE-DIR VexloVst3Tests VexloLatencyBundleTests VexloLv2Tests VexloLatencyLv2Tests
#     check-packages.sh deb      PACKAGE-DIR VexloVst3Tests VexloLatencyBundleTests VexloLv2Tests VexloLatencyLv2Tests
#     check-packages.sh control  PACKAGE-DIR
#     check-packages.sh glibc    BINARY README
# archive, deb: unpacks the package (dpkg-deb -x: nothing is installed), loads the four bundles
# found inside (the instrument and the latency effect, each as VST3 and as LV2) through VST3
# interfaces and through lilv, checks the LV2 data with lv2_validate, and runs the vexlo-scan and
# vexlo-kit inside, so that a package that lost or damaged a file fails.
# control: the Depends line names the package of every library the bundles, vexlo-scan and
# vexlo-kit link, and libc6 at least as new as the newest glibc symbol version they reference;
# lintian finds no error.
# glibc: the newest glibc symbol version the binary references is no newer than the oldest
# glibc that the README promises.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
what=${1:?usage: check-packages.sh archive|deb|control|glibc ...}

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

# The one file in the package folder that matches the pattern.
only()
{
    local matches=("$1"/$2)
    [ ${#matches[@]} -eq 1 ] && [ -f "${matches[0]}" ] || fail "expected one $2 in $1, found: ${matches[*]}"
    echo "${matches[0]}"
}

# The newest GLIBC_ version among the binary's versioned symbol references.
newest_glibc()
{
    objdump -T "$1" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/^GLIBC_//' | sort -u -V | tail -n 1
}

# Runs the named tests of a bundle's test executable against the bundle at the path, which
# the tests take from the environment variable.
run_bundle_tests()
{
    local variable=$1 bundle=$2 tests=$3 suite=$4
    shift 4
    local filter output name
    filter=$(printf "$suite.%s:" "$@")
    output=$(env "$variable=$bundle" "$tests" --gtest_filter="$filter") || { echo "$output"; fail "the bundle $bundle in the package fails"; }
    echo "$output"

    # A renamed test would otherwise drop out of the filter unnoticed.
    for name in "$@"; do
        grep -Fq "[       OK ] $suite.$name " <<< "$output" || fail "$suite.$name did not run"
    done
}

# The bundles of one format in the package: exactly the instrument's and the effect's, in the folder.
bundles_of()
{
    local unpacked=$1 folder=$2 extension=$3 found
    found=$(find "$unpacked" -type d -name "*.$extension" -prune | sort | tr '\n' ' ')
    [ "$found" = "$unpacked/$folder/Vexlo.$extension $unpacked/$folder/VexloLatency.$extension " ] \
        || fail "expected Vexlo.$extension and VexloLatency.$extension in $folder, found: ${found:-none}"
    echo "$found"
}

# Loads the bundles of the instrument and the latency effect with the bundle tests that need no
# window. VST3, in the first folder: the factory and class records, the module info beside the
# binary, the exports, one rendered block, and the effect's delay. LV2, in the second, through
# lilv: the ports, impulses at every position of a block, and the effect's delay and latency
# port; and their data is valid.
load_bundles()
{
    local unpacked=$1 folder=$2 lv2_folder=$3
    local bundles lv2_bundles
    read -r -a bundles <<< "$(bundles_of "$unpacked" "$folder" vst3)"
    read -r -a lv2_bundles <<< "$(bundles_of "$unpacked" "$lv2_folder" lv2)"

    run_bundle_tests VEXLO_VST3_BUNDLE "${bundles[0]}" "$tests" Vst3Bundle \
        ExportsOnlyTheThreeEntryPoints FactoryInfo ThreeClassRecordsInEveryForm \
        ModuleInfoIsGeneratedIntoTheBundle RendersAnImpulseAtTheNoteOnsSampleOffset
    run_bundle_tests VEXLO_LATENCY_VST3_BUNDLE "${bundles[1]}" "$latency_tests" LatencyBundle \
        AnEffectOfItsOwnFromTheSameVendor ExportsOnlyTheThreeEntryPoints OneLatencyParameterAndTheBypass \
        AutomatedLatencyChangeTakesEffectAndTellsTheHost
    run_bundle_tests VEXLO_LV2_BUNDLE "${lv2_bundles[0]}" "$lv2_tests" Lv2Vexlo \
        AnInstrumentWithTwoOutputsAndNoLatency AnImpulseAtEveryPositionOfBlocksOfSeveralSizes
    run_bundle_tests VEXLO_LATENCY_LV2_BUNDLE "${lv2_bundles[1]}" "$latency_lv2_tests" Lv2VexloLatency \
        ADelayWithTwoChannelsThatReportsItsLatency ReportsTheLatencyAndDelaysByExactlyThat

    local bundle report
    for bundle in "${lv2_bundles[@]}"; do
        report=$(lv2_validate "$bundle"/*.ttl 2>&1) || true
        grep -q 'Found 0 errors' <<< "$report" && ! grep -Eq 'error:|warning:' <<< "$report" \
            || { echo "$report"; fail "lv2_validate finds fault with the data of $bundle"; }
    done
    echo "lv2_validate: the data of both LV2 bundles is valid"
}

# The packaged vexlo-scan starts (every library it links is found), prints its usage, and names
# a file that is no audio as such, through libsndfile.
run_scan()
{
    local scan=$1 output
    [ -x "$scan" ] || fail "no executable vexlo-scan at $scan"
    output=$("$scan" --help) || fail "vexlo-scan --help fails"
    grep -q '^usage: vexlo-scan ' <<< "$output" || fail "vexlo-scan --help prints no usage"

    local status=0
    output=$("$scan" "$root/LICENSE" 2>&1) || status=$?
    [ "$status" -eq 2 ] && grep -q "LICENSE: cannot read it as audio" <<< "$output" || fail "vexlo-scan on a text file: status $status, $output"
    echo "vexlo-scan runs: $scan"
}

# The packaged vexlo-kit starts, writes a kit into the given folder, and grades it: without
# renders every pattern is missing (status 1), and a file that is no audio, named as a render,
# is unreadable through libsndfile.
run_kit()
{
    local kit=$1 folder=$2 output
    [ -x "$kit" ] || fail "no executable vexlo-kit at $kit"
    output=$("$kit" --help) || fail "vexlo-kit --help fails"
    grep -q '^usage: vexlo-kit ' <<< "$output" || fail "vexlo-kit --help prints no usage"

    "$kit" patterns "$folder" > /dev/null || fail "vexlo-kit patterns fails"
    local midi=("$folder"/*.mid)
    [ -f "$folder/manifest.json" ] && [ -f "${midi[0]}" ] || fail "vexlo-kit patterns wrote no manifest.json and MIDI files"

    local status=0
    cp "$root/LICENSE" "$folder/phase-sweep.wav"
    output=$("$kit" grade "$folder" 2>&1) || status=$?
    [ "$status" -eq 1 ] && grep -q "phase-sweep.wav: cannot read it as audio" <<< "$output" && grep -q " MISSING " <<< "$output" \
        || fail "vexlo-kit grade on a kit without renders: status $status, $output"
    echo "vexlo-kit runs: $kit"
}

case "$what" in
    archive)
        dir=$2 tests=$3 latency_tests=$4 lv2_tests=$5 latency_lv2_tests=$6
        archive=$(only "$dir" 'Vexlo-*-linux-x86_64.tar.gz')
        name=$(basename "$archive" .tar.gz)
        unpacked=$(mktemp -d)
        trap 'rm -rf "$unpacked"' EXIT
        tar -xzf "$archive" -C "$unpacked"

        for file in README.md LICENSE; do
            cmp -s "$unpacked/$name/$file" "$root/$file" || fail "$file in the archive is missing or not the source's"
        done
        load_bundles "$unpacked" "$name" "$name"
        run_scan "$unpacked/$name/vexlo-scan"
        run_kit "$unpacked/$name/vexlo-kit" "$unpacked/kit"
        ;;

    deb)
        dir=$2 tests=$3 latency_tests=$4 lv2_tests=$5 latency_lv2_tests=$6
        deb=$(only "$dir" 'vexlo_*_amd64.deb')
        unpacked=$(mktemp -d)
        trap 'rm -rf "$unpacked"' EXIT
        dpkg-deb -x "$deb" "$unpacked"
        load_bundles "$unpacked" usr/lib/vst3 usr/lib/lv2
        run_scan "$unpacked/usr/bin/vexlo-scan"
        run_kit "$unpacked/usr/bin/vexlo-kit" "$unpacked/kit"
        for page in vexlo-scan vexlo-kit; do
            [ -f "$unpacked/usr/share/man/man1/$page.1.gz" ] || fail "the package has no manual page for $page"
        done
        ;;

    control)
        dir=$2
        deb=$(only "$dir" 'vexlo_*_amd64.deb')
        version=$(sed -n 's/^project(VEXLO VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
        [ "$(dpkg-deb -f "$deb" Package)" = vexlo ] || fail "the package is not named vexlo"
        [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not project()'s $version"
        [ "$(basename "$deb")" = "vexlo_${version}_amd64.deb" ] || fail "$(basename "$deb") does not carry version $version"

        unpacked=$(mktemp -d)
        trap 'rm -rf "$unpacked"' EXIT
        dpkg-deb -x "$deb" "$unpacked"
        binaries=("$unpacked/usr/lib/vst3/Vexlo.vst3/Contents/x86_64-linux/Vexlo.so"
                  "$unpacked/usr/lib/vst3/VexloLatency.vst3/Contents/x86_64-linux/VexloLatency.so"
                  "$unpacked/usr/lib/lv2/Vexlo.lv2/libVexlo.so" "$unpacked/usr/lib/lv2/VexloLatency.lv2/libVexloLatency.so"
                  "$unpacked/usr/bin/vexlo-scan" "$unpacked/usr/bin/vexlo-kit")
        depends=$(dpkg-deb -f "$deb" Depends)
        echo "Depends: $depends"
        depended_on=$(sed -e 's/ *([^)]*)//g' -e 's/ *[,|] */\n/g' <<< "$depends")

        # The installed package that ships each library the binaries link, found where the
        # dynamic linker finds the library (by the name it has in dpkg's records, or its target).
        for library in $(for binary in "${binaries[@]}"; do readelf -d "$binary"; done | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u); do
            path=$(ldconfig -p | awk -v name="$library" '$1 == name && /x86-64/ && path == "" { path = $NF } END { print path }')
            [ -n "$path" ] || fail "the dynamic linker does not find $library"
            owner=$( (dpkg -S "$path" || dpkg -S "$(readlink -f "$path")") 2> /dev/null | sed -n '1s/:.*//p')
            [ -n "$owner" ] || fail "no installed package ships $library ($path)"
            grep -Fxq "$owner" <<< "$depended_on" || fail "Depends lacks $owner, which ships $library"
        done

        glibc=$(for binary in "${binaries[@]}"; do newest_glibc "$binary"; done | sort -V | tail -n 1)
        libc=$(grep -Eo 'libc6 \(>= [^)]+\)' <<< "$depends" | sed 's/libc6 (>= \(.*\))/\1/')
        [ -n "$libc" ] || fail "Depends names no minimum libc6"
        dpkg --compare-versions "$libc" ge "$glibc" || fail "Depends asks for libc6 $libc, the binaries need glibc $glibc"

        report=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
        echo "$report"
        ! grep -q '^E: ' <<< "$report" || fail "lintian reports errors"
        ;;

    glibc)
        binary=$2 readme=$3
        stated=$(grep -m 1 -Eo 'glibc [0-9]+\.[0-9]+ or later' "$readme" | cut -d ' ' -f 2)
        [ -n "$stated" ] || fail "$readme states no oldest glibc ('glibc X.Y or later')"
        needed=$(newest_glibc "$binary")
        echo "$(basename "$binary") references glibc $needed; the README promises glibc $stated or later"
        dpkg --compare-versions "$needed" le "$stated" || fail "$(basename "$binary") needs glibc $needed, newer than the README's $stated"
        ;;

    *)
        fail "unknown check $what"
        ;;
esac

echo "$what: ok"
