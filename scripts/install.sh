#!/usr/bin/env bash
# Builds Vexlo.vst3 (Release) and installs it into ~/.vst3, installing what is missing first.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"

bash "$root/scripts/bootstrap.sh"
vexlo_configure release -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build/release" --target Vexlo_VST3

bundle="$root/build/release/Vexlo_artefacts/Release/VST3/Vexlo.vst3"
destination="${VST3_INSTALL_DIR:-$HOME/.vst3}"
mkdir -p "$destination"
rm -rf "$destination/Vexlo.vst3"
cp -R "$bundle" "$destination/"
echo "Installed $destination/Vexlo.vst3"
