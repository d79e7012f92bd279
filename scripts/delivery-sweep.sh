#!/usr/bin/env bash
# The deliveries measured from outside on real songs: each song mastered at -14/-1 and -9/-1
# into a 48 kHz / 24-bit WAV with a 44.1 kHz / 16-bit WAV, MP3 320/128, AAC 256/128, Opus 160/96
# and Ogg Vorbis q8 from the same solve, once plainly and once with --codec-safe. Every file is
# decoded by ffmpeg and measured by zem_audio_check (libebur128 and the long band-limited
# reconstruction). Prints a Markdown table (also written to OUTDIR/sweep.md) and exits non-zero
# when a PCM file is over its ceiling or off its target by more than 0.03 LU, or a codec-safe
# encode decodes over its ceiling.
#
#   scripts/delivery-sweep.sh build/tools/vozoduroz build/tests/zem_audio_check [OUTDIR] [SECONDS]
#
# Run by hand (not a ctest): on two cores 45-s excerpts of six songs take about half an hour.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/../tests/cli/common.sh"
out="${3:-$work}"
seconds="${4:-45}"
mkdir -p "$out"

# Songs of different styles from Debian's music packages, each with where its excerpt starts.
songs=(
    "/usr/share/games/asc/music/frontiers.mp3|60"
    "/usr/share/games/asc/music/machine_wars.mp3|60"
    "/usr/share/games/singularity/music/A New Journey.ogg|60"
    "/usr/share/games/singularity/music/Enemy Unknown.ogg|60"
    "/usr/share/hyperrogue/music/hr3-hell.ogg|30"
    "/usr/share/hyperrogue/music/hr-savino-palace.ogg|10"
)
# name|--deliver words (the 48/24 WAV is OUT itself)
deliveries=(
    "cd.wav|rate=44100,bits=16"
    "mp3-320.mp3|kbps=320"
    "mp3-128.mp3|kbps=128"
    "aac-256.m4a|kbps=256"
    "aac-128.m4a|kbps=128"
    "opus-160.opus|kbps=160"
    "opus-96.opus|kbps=96"
    "ogg-q8.ogg|quality=8"
)

table="$out/sweep.md"
{
    echo "| song | goal | file | plain dBTP | safe dBTP (libebur128 / reconstruction) | LUFS | cost LU | limiter lowered dB | tries |"
    echo "|---|---|---|---|---|---|---|---|---|"
} > "$table"

# The figure of a delivered file from master's JSON: its entry in "deliveries" (or OUT's own).
from_report() {
    /usr/bin/python3 -c '
import json, sys
r = json.load (open (sys.argv[1]))
name, key = sys.argv[2], sys.argv[3]
for d in r["deliveries"]:
    if d["file"].endswith ("/" + name):
        print (d[key]); sys.exit (0)
safe = r.get ("codecSafe") or {}
print ({"tries": safe.get ("tries", 0), "limiterLoweredDb": safe.get ("limiterLoweredDb", 0)}[key])' "$@"
}

for entry in "${songs[@]}"; do
    IFS='|' read -r path start <<< "$entry"
    song="$(basename "$path")"
    song="${song%.*}"
    "$audio_check" excerpt "$path" "$work/song.wav" "$start" "$seconds" --rate 48000 > /dev/null \
        || { check "$song: excerpt written" false; continue; }
    for goals in "-14 -1" "-9 -1"; do
        read -r target ceiling <<< "$goals"
        for run in plain safe; do
            dir="$out/$song$target/$run"
            mkdir -p "$dir"
            words=()
            for d in "${deliveries[@]}"; do
                IFS='|' read -r name settings <<< "$d"
                words+=(--deliver "$dir/$name,$settings")
            done
            extra=()
            [ "$run" = safe ] && extra=(--codec-safe)
            started=$(date +%s)
            "$tool" master "$work/song.wav" "$dir/master.wav" --target "$target" --ceiling "$ceiling" --json \
                "${words[@]}" "${extra[@]}" > "$dir/report.json" 2> "$dir/err.txt" < /dev/null
            status=$?
            echo "  $song $target/$ceiling $run: exit $status in $(( $(date +%s) - started )) s" >&2
            check "$song $target/$ceiling $run: exit 0 ($(tail -n 1 "$dir/err.txt"))" "[ $status -eq 0 ]"
            for f in master.wav cd.wav; do
                [ "$run" = safe ] || continue
                measure "$dir/$f" "$dir/$f.json" || { check "$song $target $f: decoded" false; continue; }
                lufs=$(field integratedLufs "$dir/$f.json")
                check "$song $target $f: within the ceiling by libebur128" "holds '$(field ebur128TruePeakDb "$dir/$f.json") <= $ceiling'"
                check "$song $target $f: within the ceiling by the reconstruction" "holds '$(field referenceTruePeakDb "$dir/$f.json") <= $ceiling'"
                if grep -q '"tooLoud": true' "$dir/report.json"; then
                    check "$song $target $f: out of reach, not louder than the target" "holds '$lufs <= $target + 0.03'"
                else
                    check "$song $target $f: within 0.03 LU of the target" "holds '$lufs - ($target) <= 0.03 && ($target) - $lufs <= 0.03'"
                fi
            done
            [ "$run" = plain ] && for d in "${deliveries[@]}"; do
                IFS='|' read -r name settings <<< "$d"
                measure "$dir/$name" "$dir/$name.json"
            done
        done
        plain="$out/$song$target/plain"
        safe="$out/$song$target/safe"
        for f in master.wav "${deliveries[@]}"; do
            name="${f%%|*}"
            [ -s "$safe/$name.json" ] || measure "$safe/$name" "$safe/$name.json" || continue
            [ -s "$plain/$name.json" ] || measure "$plain/$name" "$plain/$name.json"
            tp=$(field ebur128TruePeakDb "$safe/$name.json")
            recon=$(field referenceTruePeakDb "$safe/$name.json")
            lufs=$(field integratedLufs "$safe/$name.json")
            plain_tp=$(field ebur128TruePeakDb "$plain/$name.json")
            plain_lufs=$(field integratedLufs "$plain/$name.json")
            case "$name" in
                *.wav) tries=-; lowered=- ;;
                *) tries=$(from_report "$safe/report.json" "$name" tries)
                   lowered=$(printf '%.2f' "$(from_report "$safe/report.json" "$name" limiterLoweredDb)")
                   check "$song $target $name: decoded within the ceiling by libebur128 with --codec-safe" "holds '$tp <= $ceiling'" ;;
            esac
            printf '| %s | %s/%s | %s | %.2f | %.2f / %.2f | %.2f | %.2f | %s | %s |\n' "$song" "$target" "$ceiling" "$name" \
                "${plain_tp:-nan}" "${tp:-nan}" "${recon:-nan}" "${lufs:-nan}" "$(awk "BEGIN { print ${plain_lufs:-0} - ${lufs:-0} }")" \
                "$lowered" "$tries" >> "$table"
        done
    done
done

cat "$table"
finish
