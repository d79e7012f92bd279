#!/usr/bin/env bash
# Fresh machine to green: installs what is missing, builds, runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZEM_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

# The signal-processing suite again under the address and undefined-behaviour sanitizers.
bash "$root/scripts/sanitize-dsp.sh"

# The saved-state restore and the audio-file readers under libFuzzer with address and
# undefined-behaviour sanitizers (their own clang build), 60 s each side by side from the
# committed seed corpora.
ZEM_FUZZ_SEED="${ZEM_FUZZ_SEED:-1}" bash "$root/scripts/fuzz.sh"

# The processor from an audio thread and a message thread at once under ThreadSanitizer
# (its own clang build), 60 s; any race report fails the run.
bash "$root/scripts/stress-tsan.sh"

cd "$build"
# GUI tests need a display; everything runs under one virtual X server.
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j "${ZEM_JOBS:-$(nproc)}" --timeout 600
