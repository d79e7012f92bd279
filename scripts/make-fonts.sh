#!/usr/bin/env bash
# Regenerates the three embedded fonts in resources/fonts/ with their licence texts.
# JetBrains Mono comes from Debian's fonts-jetbrains-mono; Roboto Mono Thin from the
# npm package @expo-google-fonts/roboto-mono, cut down with Debian's fonttools to the
# characters the editor draws (U+2212 is the minus sign of every number).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/resources/fonts"
jetbrains=/usr/share/fonts/truetype/jetbrains-mono
robotoPackage="@expo-google-fonts/roboto-mono@0.4.2"

need=()
[ -f "$jetbrains/JetBrainsMono-Regular.ttf" ] || need+=(fonts-jetbrains-mono)
# Debian's interpreter: another python3 on the PATH may not see python3-fonttools.
/usr/bin/python3 -c 'import fontTools' 2>/dev/null || need+=(python3-fonttools)
if [ ${#need[@]} -gt 0 ]; then
    apt-get install -y --no-install-recommends "${need[@]}"
fi

mkdir -p "$out"
cp "$jetbrains/JetBrainsMono-Regular.ttf" "$jetbrains/JetBrainsMono-ExtraLight.ttf" "$out/"
{
    cat /usr/share/doc/fonts-jetbrains-mono/copyright
    echo
    echo "------------------------------------------------------------------------"
    echo
    cat /usr/share/common-licenses/Apache-2.0
} > "$out/JetBrainsMono-LICENSE.txt"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$robotoPackage" >/dev/null && tar xzf ./*.tgz)

# Basic Latin, Latin-1, typographic quotes and dashes, ellipsis, bullet, euro,
# trade mark, minus sign.
unicodes="U+0020-007E,U+00A0-00FF,U+2013-2014,U+2018-201E,U+2022,U+2026,U+20AC,U+2122,U+2212"
/usr/bin/python3 -m fontTools.subset "$work/package/100Thin/RobotoMono_100Thin.ttf" \
    --unicodes="$unicodes" --no-hinting --desubroutinize \
    --output-file="$out/RobotoMono-Thin.ttf"
cp "$work/package/LICENSE_FONT" "$out/RobotoMono-LICENSE.txt"

ls -l "$out"
