#!/usr/bin/env bash
# Fresh machine to a mastered song: installs what is missing, builds, installs
# the VST3 into ~/.vst3 and masters the given song (a built-in demo mix when none).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZEM_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" --target VeVozoduroz_VST3 vozoduroz

mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/VE.VOZODUROZ.vst3"
cp -r "$build/VeVozoduroz_artefacts/Release/VST3/VE.VOZODUROZ.vst3" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/VE.VOZODUROZ.vst3"

if [ -x "$build/tools/vozoduroz" ]; then
    if [ $# -ge 1 ]; then
        in="$1"
        base="$(basename "$in")"
        out="${2:-$PWD/${base%.*}-master.wav}"
        "$build/tools/vozoduroz" master "$in" "$out" "${@:3}"
    else
        "$build/tools/vozoduroz" master --demo "$root/demo-master.wav"
    fi
fi
