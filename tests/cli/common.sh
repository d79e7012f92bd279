# Sourced by the command-line tests that measure written files: the tool and zem_audio_check
# from the arguments, a scratch directory removed on exit, the case counters and the readers of
# zem_audio_check's one-line JSON.
tool="$1"
audio_check="$2"
music=/usr/share/games/asc/music
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0
failures=0
# check "what it shows" "a command": counts and prints the case.
check() {
    if eval "$2"; then echo "ok: $1"; passed=$((passed + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
# The first number a JSON file gives for the key $1.
field() { sed -n "s/.*\"$1\": *\([-+0-9.eE]*\).*/\1/p" "$2" | head -n 1; }
# True when awk finds the comparison true, e.g. holds "$a <= $b + 0.1"; false when a figure is missing.
holds() { awk "BEGIN { exit !($1) }" 2> /dev/null; }
# The file as ffmpeg decodes it (a player's gapless decode), measured by zem_audio_check; the JSON goes to $2.
measure() { ffmpeg -nostdin -v error -y -i "$1" -c:a pcm_f32le "$work/decoded.wav" && "$audio_check" measure "$work/decoded.wav" > "$2"; }
# The summary line, and the exit status of the whole test.
finish() {
    echo "$passed passed, $failures failed"
    [ "$failures" -eq 0 ]
}
