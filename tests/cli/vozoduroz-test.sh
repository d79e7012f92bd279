#!/usr/bin/env bash
# The command-line program end to end: a demo master, its own analysis of the
# written file, and clear failures for bad input (non-zero exit, no output file).
set -u
tool="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi; }

"$tool" master --demo "$work/demo.wav" --json > "$work/report.json" 2> "$work/err.txt"
check "demo master exits 0" "[ $? -eq 0 ]"
check "demo master writes a file" "[ -s '$work/demo.wav' ]"
check "report carries the written loudness" "grep -q '\"writtenLufs\": -14' '$work/report.json'"

"$tool" analyse "$work/demo.wav" --json > "$work/analysis.json"
check "analyse exits 0" "[ $? -eq 0 ]"
check "analysis measures the master at the target" "grep -q '\"lufs\": -14' '$work/analysis.json'"

"$tool" analyse "$work/missing.wav" "$work/demo.wav" > "$work/mixed.txt" 2> "$work/mixed.err"
check "a missing file fails the command" "[ $? -ne 0 ]"
check "the other file is still analysed" "grep -q 'integrated' '$work/mixed.txt'"
check "the error is one line" "[ \$(wc -l < '$work/mixed.err') -eq 1 ]"

printf 'not audio' > "$work/text.wav"
"$tool" master "$work/text.wav" "$work/out.wav" 2> "$work/bad.err"
check "a text file named .wav fails" "[ $? -ne 0 ]"
check "no output file for bad input" "[ ! -e '$work/out.wav' ]"

"$tool" master --demo "$work/x.wav" --target -40 2> /dev/null
check "an out-of-range goal is refused" "[ $? -eq 2 ]"

echo "$((11 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
