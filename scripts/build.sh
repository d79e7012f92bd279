#!/usr/bin/env bash
# Configures and builds everything in Release into ./build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZEM_BUILD_DIR:-$root/build}"
jobs="${ZEM_JOBS:-$(nproc)}"

if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$root"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" "$@"
