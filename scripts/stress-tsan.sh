#!/usr/bin/env bash
# Builds the thread stress test (clang, ThreadSanitizer) in its own build directory
# and runs it, 60 s by default; fails on any report not in the suppressions file.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZEM_TSAN_BUILD_DIR:-$root/build-tsan}"
export ZEM_STRESS_SECONDS="${ZEM_STRESS_SECONDS:-60}"

# shellcheck source=scripts/clang.sh
source "$root/scripts/clang.sh" tsan

flags="-fsanitize=thread -fno-omit-frame-pointer -g"
CC="$cc" CXX="$cxx" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEM_STRESS=ON -DZEM_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
export CCACHE_BASEDIR="$root"
# Debug info would otherwise tie cached objects to this checkout's folder.
export CCACHE_NOHASHDIR=1
cmake --build "$build" --target "${ZEM_TSAN_TARGET:-zem_thread_stress}" -j "${ZEM_JOBS:-2}"
[ -n "${ZEM_TSAN_BUILD_ONLY:-}" ] && exit 0

# A report stops the run with exit code 66; second_deadlock_stack names both lock orders.
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$root/tests/stress/tsan-suppressions.txt" \
    "$build/tests/zem_thread_stress"
