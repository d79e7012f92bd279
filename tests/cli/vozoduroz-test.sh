#!/usr/bin/env bash
# The command-line program end to end: a demo master, its own analysis of the
# written file, and clear failures for bad input (non-zero exit, no output file).
set -u
tool="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0
failures=0
check() { if eval "$2"; then echo "ok: $1"; passed=$((passed + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi; }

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

# Surround files: analyse measures 5.1, master refuses it rather than take two of its channels;
# other layouts are refused by both.
sox -n -r 48000 -c 6 "$work/surround.wav" synth 4 sine 1000 vol 0.1 && sox -n -r 48000 -c 4 "$work/quad.wav" synth 4 sine 1000 vol 0.1
"$tool" analyse "$work/surround.wav" > "$work/surround.txt"
check "analyse measures a 5.1 file" "[ $? -eq 0 ] && grep -q 'channels .*5.1 (L R C LFE Ls Rs)' '$work/surround.txt'"
check "analyse says where the stereo figures come from" "grep -q 'stereo fold-down' '$work/surround.txt'"
"$tool" master "$work/surround.wav" "$work/surround-master.wav" 2> "$work/surround.err"
check "master refuses a 5.1 file" "[ $? -eq 1 ] && [ ! -e '$work/surround-master.wav' ]"
check "the refusal names the channels" "grep -q '6 channels (5.1); mastering takes mono and stereo files only' '$work/surround.err'"
"$tool" analyse "$work/quad.wav" 2> "$work/quad.err"
check "analyse refuses 4 channels" "[ $? -eq 1 ] && grep -q '4 channels; measuring takes mono, stereo, 5.0 and 5.1 files only' '$work/quad.err'"
"$tool" master --demo "$work/with-surround-reference.wav" --reference "$work/surround.wav" 2> "$work/reference.err"
check "a 5.1 reference is refused" "[ $? -eq 1 ] && grep -q 'more than two channels' '$work/reference.err'"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
