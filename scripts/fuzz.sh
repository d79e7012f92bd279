#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address and undefined-behaviour sanitizers) in their own
# build directory and runs them side by side, 60 s each by default; fails if either fails.
#   bash scripts/fuzz.sh [state] [audio]    (both when none is named)
# state: the saved plug-in state restored; audio: audio files read as the product reads them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZEM_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${ZEM_FUZZ_SECONDS:-60}"
# ZEM_FUZZ_SEED: 0 picks a random seed; the test command fixes it so CI is repeatable.
fuzzers=("$@")
[ ${#fuzzers[@]} -eq 0 ] && fuzzers=(state audio)
for f in "${fuzzers[@]}"; do
    case "$f" in state|audio) ;; *) echo "unknown fuzzer '$f' (state, audio)" >&2; exit 2 ;; esac
done

# shellcheck source=scripts/clang.sh
source "$root/scripts/clang.sh" fuzzer

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
# The code left out of coverage, under a name that changes with its content: neither CMake nor
# ccache looks into the list, so a changed list must change the flags.
mkdir -p "$build"
ignore="$build/coverage-ignore-$(md5sum < "$root/tests/fuzz/coverage-ignore.txt" | cut -c1-12).txt"
cp "$root/tests/fuzz/coverage-ignore.txt" "$ignore"
flags="$flags -fsanitize-coverage-ignorelist=$ignore"
CC="$cc" CXX="$cxx" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEM_FUZZ=ON -DZEM_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
export CCACHE_BASEDIR="$root"
# Debug info would otherwise tie cached objects to this checkout's folder.
export CCACHE_NOHASHDIR=1
targets=()
for f in "${fuzzers[@]}"; do targets+=(--target "zem_${f}_fuzzer"); done
cmake --build "$build" "${targets[@]}" -j "${ZEM_JOBS:-2}"

# Per fuzzer: seed corpus, largest input, and limits. Audio inputs may be a whole (small) file;
# a decoder must give up on a bad one within 5 s and never ask for more than 1 GB at once.
options() {
    case "$1" in
        state) echo "$root/tests/fuzz/corpus -max_len=65536 -timeout=10 -rss_limit_mb=4096" ;;
        audio) echo "$root/tests/fuzz/audio-corpus -max_len=1048576 -timeout=5 -malloc_limit_mb=1024 -rss_limit_mb=2048" ;;
    esac
}

# New inputs go to scratch directories, so the seed corpora stay as committed; a failing input
# is kept in the build directory as <fuzzer>-crash-... (or leak-, timeout-, oom-).
scratch="$(mktemp -d)"
# Known faults of the framework's decoders that stay inside their own objects (see the file).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}suppressions=$root/tests/fuzz/asan-suppressions.txt"
trap 'rm -rf "$scratch"' EXIT
pids=()
for f in "${fuzzers[@]}"; do
    read -r corpus limits <<< "$(options "$f")"
    mkdir -p "$scratch/$f"
    # shellcheck disable=SC2086 # the limits are separate options
    "$build/tests/zem_${f}_fuzzer" -max_total_time="$seconds" -seed="${ZEM_FUZZ_SEED:-0}" $limits \
        -print_final_stats=1 -artifact_prefix="$build/$f-" "$scratch/$f" "$corpus" > "$build/$f-fuzz.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!fuzzers[@]}"; do
    f="${fuzzers[$i]}"
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$f-fuzz.log")
        echo "fuzz $f: ${runs:-?} inputs in $seconds s, no failure"
    else
        status=1
        echo "fuzz $f FAILED; the end of $build/$f-fuzz.log:"
        tail -n 60 "$build/$f-fuzz.log"
    fi
done
exit $status
