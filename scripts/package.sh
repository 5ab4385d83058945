#!/usr/bin/env bash
# Makes the Linux release packages of the Release bundles, vexlo-scan and vexlo-kit, in dist/:
#     Vexlo-<version>-linux-x86_64.tar.gz   Vexlo.vst3, VexloLatency.vst3, Vexlo.lv2,
#                                            VexloLatency.lv2, vexlo-scan, vexlo-kit, README.md and
#                                            LICENSE
#     vexlo_<version>_amd64.deb              installs /usr/lib/vst3/Vexlo.vst3 and VexloLatency.vst3,
#                                            /usr/lib/lv2/Vexlo.lv2 and VexloLatency.lv2,
#                                            /usr/bin/vexlo-scan and /usr/bin/vexlo-kit with their
#                                            manual pages
# The version is the one in CMakeLists.txt's project(). Builds them first (build/release); with
# --tree DIR it packages that tree's build as it is, and --out DIR writes elsewhere: the
# package tests use both, so that testing builds nothing twice.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"

tree=""
out="$root/dist"
while [ $# -gt 0 ]; do
    case "$1" in
        --tree) tree=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        *) echo "usage: scripts/package.sh [--tree BUILD-TREE] [--out DIR]" >&2; exit 2 ;;
    esac
done

if [ -z "$tree" ]; then
    bash "$root/scripts/bootstrap.sh"
    vexlo_configure release -DCMAKE_BUILD_TYPE=Release
    cmake --build "$root/build/release" --target Vexlo_VST3 VexloLatency_VST3 Vexlo_LV2 VexloLatency_LV2 vexlo-scan vexlo-kit
    tree="$root/build/release"
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
bundle="$tree/instrument/Vexlo_artefacts/Release/VST3/Vexlo.vst3"
latency="$tree/latency/VexloLatency_artefacts/Release/VST3/VexloLatency.vst3"
lv2="$tree/instrument/Vexlo_artefacts/Release/LV2/Vexlo.lv2"
latency_lv2="$tree/latency/VexloLatency_artefacts/Release/LV2/VexloLatency.lv2"
scan="$tree/scan/vexlo-scan"
kit="$tree/kit/vexlo-kit"
if [ -z "$version" ] || [ ! -f "$bundle/Contents/x86_64-linux/Vexlo.so" ] || [ ! -f "$latency/Contents/x86_64-linux/VexloLatency.so" ] \
    || [ ! -f "$lv2/libVexlo.so" ] || [ ! -f "$latency_lv2/libVexloLatency.so" ] || [ ! -x "$scan" ] || [ ! -x "$kit" ]; then
    echo "package: no Release build of Vexlo.vst3, VexloLatency.vst3, Vexlo.lv2, VexloLatency.lv2, vexlo-scan and vexlo-kit in $tree" >&2
    exit 1
fi

# Timestamps from the last commit, so that the same sources give the same packages.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2> /dev/null || date +%s)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# The bundles as shipped: what only a debugger reads is stripped, as Debian's tools do.
for built in "$bundle" "$latency" "$lv2" "$latency_lv2"; do
    staged="$work/$(basename "$built")"
    cp -R "$built" "$staged"
    find "$staged" -name '*.so' -exec strip --strip-unneeded --remove-section=.comment --remove-section=.note {} +
    find "$staged" -type d -exec chmod 0755 {} +
    find "$staged" -type f -exec chmod 0644 {} +
done
for program in "$scan" "$kit"; do
    strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$work/$(basename "$program")" "$program"
    chmod 0755 "$work/$(basename "$program")"
done

# The archive: one folder named like the archive.
name="Vexlo-$version-linux-x86_64"
mkdir "$work/$name"
cp -R "$work/Vexlo.vst3" "$work/VexloLatency.vst3" "$work/Vexlo.lv2" "$work/VexloLatency.lv2" "$work/$name/"
install -m 0755 "$work/vexlo-scan" "$work/vexlo-kit" "$work/$name/"
install -m 0644 "$root/README.md" "$root/LICENSE" "$work/$name/"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    -C "$work" -czf "$out/$name.tar.gz" "$name"
echo "package: $out/$name.tar.gz"

# The Debian package, put together the way Debian's own tools do it: dpkg-shlibdeps computes
# the Depends line from the libraries the binaries link, dpkg-gencontrol writes the control file.
source_dir="$work/source"
package="$source_dir/debian/vexlo"
mkdir -p "$package/usr/lib/vst3" "$package/usr/lib/lv2" "$package/usr/bin" "$package/usr/share/doc/vexlo" "$package/usr/share/man/man1"
cp -R "$work/Vexlo.vst3" "$work/VexloLatency.vst3" "$package/usr/lib/vst3/"
cp -R "$work/Vexlo.lv2" "$work/VexloLatency.lv2" "$package/usr/lib/lv2/"
install -m 0755 "$work/vexlo-scan" "$work/vexlo-kit" "$package/usr/bin/"
for page in vexlo-scan vexlo-kit; do
    gzip -9n < "$root/packaging/$page.1" > "$package/usr/share/man/man1/$page.1.gz"
    chmod 0644 "$package/usr/share/man/man1/$page.1.gz"
done
install -m 0644 "$root/packaging/debian/copyright" "$package/usr/share/doc/vexlo/copyright"

cp "$root/packaging/debian/control" "$source_dir/debian/control"
maintainer=$(sed -n 's/^Maintainer: //p' "$source_dir/debian/control")
cat > "$source_dir/debian/changelog" << EOF
vexlo ($version) unstable; urgency=medium

  * Vexlo $version.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF
gzip -9n < "$source_dir/debian/changelog" > "$package/usr/share/doc/vexlo/changelog.gz"
chmod 0644 "$package/usr/share/doc/vexlo/changelog.gz"

(
    cd "$source_dir"
    mkdir -p debian/vexlo/DEBIAN
    dpkg-shlibdeps -Tdebian/substvars debian/vexlo/usr/lib/vst3/Vexlo.vst3/Contents/x86_64-linux/Vexlo.so \
        debian/vexlo/usr/lib/vst3/VexloLatency.vst3/Contents/x86_64-linux/VexloLatency.so \
        debian/vexlo/usr/lib/lv2/Vexlo.lv2/libVexlo.so debian/vexlo/usr/lib/lv2/VexloLatency.lv2/libVexloLatency.so \
        debian/vexlo/usr/bin/vexlo-scan debian/vexlo/usr/bin/vexlo-kit
    dpkg-gencontrol -pvexlo -Pdebian/vexlo -Tdebian/substvars -fdebian/files
)
(cd "$package" && find usr -type f -print0 | sort -z | xargs -0 md5sum > DEBIAN/md5sums)
chmod 0644 "$package/DEBIAN/control" "$package/DEBIAN/md5sums"

dpkg-deb --root-owner-group --build "$package" "$out/vexlo_${version}_amd64.deb" > /dev/null
echo "package: $out/vexlo_${version}_amd64.deb"
