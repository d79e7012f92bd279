#!/usr/bin/env bash
# Hostile files through the command line: truncations, bit flips, header lies and absurd samples
# of a real song's WAV, FLAC, Ogg, MP3 and AIFF (made by corrupt.py), each through `analyse`,
# `master`, `master --reference` and `album`, each run under a 60-s timeout. Counts crashes
# (a signal), hangs, failures without a one-line reason on stderr, non-finite figures in what
# is printed or written, and temporary files left behind; exits 1 when any count is not 0.
#
# The full sweep (about 140 files, half an hour to an hour on two cores) is run by hand:
#     bash tests/hostile/sweep.sh build/tools/vozoduroz
# The test command runs a few dozen files (--small): analyse and master on each, the reference
# and album on some. KEEP=DIR keeps the files and every run's output there.
set -u
mode="${2:-}"
here="$(cd "$(dirname "$0")" && pwd)"
music=/usr/share/games/asc/music
if [ -n "${KEEP:-}" ]; then work="$KEEP"; mkdir -p "$work"; else work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT; fi
# A copy of its own: a rebuild during a long sweep does not pull the program away under it.
cp "$1" "$work/vozoduroz" || exit 1
cd "$work" || exit 1
tool="$work/vozoduroz"

# A 10-s excerpt of a real song, and a short clean song to master beside each hostile one.
ffmpeg -v error -y -ss 60 -t 10 -i "$music/machine_wars.mp3" -c:a pcm_s16le -ar 44100 -ac 2 song.wav \
    && ffmpeg -v error -y -ss 30 -t 4 -i "$music/frontiers.mp3" -c:a pcm_s16le -ar 22050 -ac 2 good.wav \
    && /usr/bin/python3 "$here/corrupt.py" song.wav files $([ "$mode" = --small ] && echo --small) > /dev/null \
    || { echo "FAILED: the hostile files cannot be made"; exit 1; }

runs=0 albums=0 lost=0 crashes=0 hangs=0 unexplained=0 nonfinite=0 leftovers=0
problem() { echo "  $1: $2"; }

# Runs `$@` (stdout to out.txt, stderr to err.txt) and checks what it did. $1 names the case.
check() {
    local name="$1" status; shift
    rm -f out.txt err.txt
    mkdir -p out
    timeout -k 5 60 "$@" > out.txt 2> err.txt
    status=$?
    runs=$((runs + 1))
    [ -n "${KEEP:-}" ] && printf '%s: exit %s: %s\n' "$name" "$status" "$(tr '\r' '\n' < err.txt | grep -v '^ *$' | tail -n 1)" >> runs.log
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        hangs=$((hangs + 1)); problem "$name" "hangs"
    elif [ "$status" -gt 128 ]; then
        crashes=$((crashes + 1)); problem "$name" "signal $((status - 128))"
    elif [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
        # Progress bars redraw with \r; the reason is the last line.
        local last; last="$(tr '\r' '\n' < err.txt | grep -v '^ *$' | grep -v 'solving\|rendering' | tail -n 1)"
        if [ -z "$last" ]; then unexplained=$((unexplained + 1)); problem "$name" "exit $status without a reason"; fi
    fi
    # inf or nan as a printed or written figure (the file's name, which may hold such words, aside).
    local said; said="$(cat out.txt err.txt out/album.json 2> /dev/null | sed -E "s#'[^']*'##g" | sed "s#${current%.*}##g")"
    # Lower case as printf and JSON writers spell them; "NaN" in a sentence is a reason.
    if grep -Eq '(^|[^A-Za-z])-?(inf|nan)([^A-Za-z]|$)' <<< "$said"; then
        nonfinite=$((nonfinite + 1)); problem "$name" "prints $(grep -Eo '.{0,30}(^|[^A-Za-z])-?(inf|nan)([^A-Za-z]|$).{0,10}' <<< "$said" | head -n 1)"
    fi
    if ls -A . out 2> /dev/null | grep -q '_temp'; then
        leftovers=$((leftovers + 1)); problem "$name" "leaves $(ls -A . out | grep '_temp' | head -n 1)"
        find . -name '.*_temp*' -delete
    fi
    # A master that was written holds finite samples within reason (libsndfile reads it as float).
    for written in out/*.wav; do
        [ -e "$written" ] || continue
        if ! sox "$written" -n stats 2>&1 | awk '/Pk lev dB/ { exit !($4 != "" && $4 !~ /nan|inf/) }'; then
            nonfinite=$((nonfinite + 1)); problem "$name" "writes $(basename "$written") with no finite peak"
        fi
    done
    # An album masters its other songs whatever one of them holds.
    if [ "$2" = album ] && [ "$status" -lt 128 ] && [ ! -s out/good.wav ]; then
        lost=$((lost + 1)); problem "$name" "does not master the clean song"
    fi
    rm -rf out
    return 0
}

i=0
while read -r f; do
    i=$((i + 1))
    current="$f"
    check "analyse $f" "$tool" analyse "files/$f" --json
    check "master $f" "$tool" master "files/$f" out/master.wav --json
    # The reference and the album run a clean master each: every file in the full sweep, every
    # fourth in the small one.
    if [ "$mode" != --small ] || [ $((i % 4)) -eq 1 ]; then
        check "reference $f" "$tool" master good.wav out/master.wav --reference "files/$f" --json
        albums=$((albums + 1))
        check "album $f" "$tool" album out good.wav "files/$f" --json
    fi
done < files/list.txt

echo "$runs runs of $i files: $crashes crashes, $hangs hangs, $unexplained without a reason, $nonfinite non-finite figures, $leftovers leftover temporary files, $lost of $albums albums without their clean song"
[ $((crashes + hangs + unexplained + nonfinite + leftovers + lost)) -eq 0 ]
