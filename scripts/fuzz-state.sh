#!/usr/bin/env bash
# Builds the saved-state fuzzer (clang, libFuzzer, address and undefined-behaviour
# sanitizers) in its own build directory and runs it, 60 s by default.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZEM_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${ZEM_FUZZ_SECONDS:-60}"
# ZEM_FUZZ_SEED: 0 picks a random seed; the test command fixes it so CI is repeatable.

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends clang-14 libclang-rt-14-dev
fi
cxx="$(command -v clang++ || command -v clang++-14)"
cc="$(command -v clang || command -v clang-14)"

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
CC="$cc" CXX="$cxx" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEM_FUZZ=ON -DZEM_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
export CCACHE_BASEDIR="$root"
# Debug info would otherwise tie cached objects to this checkout's folder.
export CCACHE_NOHASHDIR=1
cmake --build "$build" --target zem_state_fuzzer -j "${ZEM_JOBS:-2}"

# New inputs go to a scratch directory, so the seed corpus stays as committed;
# a failing input is kept in the build directory.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$build/tests/zem_state_fuzzer" -max_total_time="$seconds" -seed="${ZEM_FUZZ_SEED:-0}" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$build/" "$scratch" "$root/tests/fuzz/corpus"
