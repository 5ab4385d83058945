#!/usr/bin/env bash
# Builds Vexlo and Vexlo Latency (VST3 and LV2 bundles), vexlo-scan and vexlo-kit (Release) and
# installs them into ~/.vst3, ~/.lv2 and ~/.local/bin (VST3_INSTALL_DIR, LV2_INSTALL_DIR and
# BIN_INSTALL_DIR override), installing what is missing first.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"

bash "$root/scripts/bootstrap.sh"
vexlo_configure release -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build/release" --target Vexlo_VST3 VexloLatency_VST3 Vexlo_LV2 VexloLatency_LV2 vexlo-scan vexlo-kit

# DESTINATION BUNDLE...: each bundle of the Release tree, replacing the one installed before.
install_bundles()
{
    local destination=$1
    shift
    mkdir -p "$destination"
    for bundle in "$@"; do
        rm -rf "$destination/$(basename "$bundle")"
        cp -R "$root/build/release/$bundle" "$destination/"
        echo "Installed $destination/$(basename "$bundle")"
    done
}

install_bundles "${VST3_INSTALL_DIR:-$HOME/.vst3}" \
    instrument/Vexlo_artefacts/Release/VST3/Vexlo.vst3 latency/VexloLatency_artefacts/Release/VST3/VexloLatency.vst3
install_bundles "${LV2_INSTALL_DIR:-$HOME/.lv2}" \
    instrument/Vexlo_artefacts/Release/LV2/Vexlo.lv2 latency/VexloLatency_artefacts/Release/LV2/VexloLatency.lv2

bin="${BIN_INSTALL_DIR:-$HOME/.local/bin}"
mkdir -p "$bin"
for program in scan/vexlo-scan kit/vexlo-kit; do
    install -m 0755 "$root/build/release/$program" "$bin/$(basename "$program")"
    echo "Installed $bin/$(basename "$program")"
done
