#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (root, bookworm).
set -euo pipefail

packages=(
    cmake g++ make pkg-config ccache
    juce-modules-source
    libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev
    libxcomposite-dev libxext-dev libasound2-dev libcurl4-openssl-dev libgtk-3-dev
    libflac-dev libvorbis-dev libogg-dev libmp3lame-dev
    libgtest-dev libgmock-dev libbenchmark-dev libebur128-dev
    xvfb xauth
    sox lame valgrind ffmpeg   # ffmpeg: test material in other formats, and songs decoded for the DSP tests
    asc-music    # songs that the ceiling test masters
    clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
