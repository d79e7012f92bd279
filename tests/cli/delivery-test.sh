#!/usr/bin/env bash
# master's deliveries: PCM at other rates and word lengths, encodes, several files from one solve,
# and the refusals. Every file is decoded by ffmpeg and measured by zem_audio_check (libebur128 and
# a long band-limited reconstruction), never taken from the program's own report alone.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# "codec_name,sample_fmt,sample_rate" of a file's first audio stream, as ffprobe reads it (a tagged
# file gets an empty field more, which says nothing of its audio).
probe() { ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,sample_fmt -of csv=p=0 "$1" < /dev/null | head -n 1 | sed 's/,*$//'; }
# The figures master reported for a delivered file (its line of the JSON's "deliveries").
reported() { tr -d '\n' < "$1" | tr '{' '\n' | grep -F "\"file\": \"$2\"" | sed -n "s/.*\"$3\": \([-+0-9.eE]*\).*/\1/p"; }

target=-14
ceiling=-1
"$audio_check" excerpt "$music/frontiers.mp3" "$work/song48.wav" 30 10 --rate 48000 \
    && "$audio_check" excerpt "$music/frontiers.mp3" "$work/song44.wav" 30 10 --rate 44100 \
    && "$audio_check" hot "$work/hot96.wav" 96000 4
check "test material written" "[ $? -eq 0 ]"

# A PCM file must hold the ceiling by both yardsticks and reach the target within 0.03 LU.
check_pcm() {
    local name="$1" file="$2" expected="$3"
    if ! [ -s "$file" ] || ! measure "$file" "$work/m.json"; then
        check "$name: written and decoded" false
        return
    fi
    local got peak reference lufs
    got=$(probe "$file")
    peak=$(field ebur128TruePeakDb "$work/m.json")
    reference=$(field referenceTruePeakDb "$work/m.json")
    lufs=$(field integratedLufs "$work/m.json")
    printf '  %s (%s): true peak %.3f (libebur128) / %.3f (reconstruction) dBTP, %.3f LUFS\n' \
        "$name" "$got" "${peak:-nan}" "${reference:-nan}" "${lufs:-nan}"
    check "$name: ffprobe reads $expected" "[ '$got' = '$expected' ]"
    check "$name: libebur128 true peak within the ceiling" "holds '$peak <= $ceiling'"
    check "$name: reconstructed true peak within the ceiling" "holds '$reference <= $ceiling'"
    check "$name: loudness within 0.03 LU of the target" "holds '$lufs - ($target) <= 0.03 && ($target) - $lufs <= 0.03'"
}

# An encode: what ffmpeg decodes of it agrees with what master reported of it.
check_encode() {
    local name="$1" file="$2" expected="$3" report_peak="$4" report_lufs="$5"
    if ! [ -s "$file" ] || ! measure "$file" "$work/m.json"; then
        check "$name: written and decoded" false
        return
    fi
    local got peak lufs
    got=$(probe "$file")
    peak=$(field ebur128TruePeakDb "$work/m.json")
    lufs=$(field integratedLufs "$work/m.json")
    printf '  %s (%s): decoded true peak %.3f dBTP (libebur128; reported %.3f), %.3f LUFS (reported %.3f)\n' \
        "$name" "$got" "${peak:-nan}" "${report_peak:-nan}" "${lufs:-nan}" "${report_lufs:-nan}"
    check "$name: ffprobe reads $expected" "[ '$got' = '$expected' ]"
    check "$name: the reported true peak within 0.15 dB of libebur128's on ffmpeg's decode" \
        "holds '$peak - ($report_peak) <= 0.15 && ($report_peak) - $peak <= 0.15'"
    check "$name: the reported loudness within 0.05 LU of ffmpeg's decode" \
        "holds '$lufs - ($report_lufs) <= 0.05 && ($report_lufs) - $lufs <= 0.05'"
}

# PCM cases: OUT, its options, and what ffprobe must read.
while IFS='|' read -r input out options expected; do
    "$tool" master "$work/$input" "$work/$out" --target "$target" --ceiling "$ceiling" $options --json \
        > "$work/report.json" 2> "$work/err.txt" < /dev/null
    status=$?
    check "$out ($options): exit 0 (got $status: $(tail -n 1 "$work/err.txt"))" "[ $status -eq 0 ]"
    check_pcm "$out ($options)" "$work/$out" "$expected"
done << 'EOF'
song48.wav|cd.wav|--rate 44100 --bits 16|pcm_s16le,s16,44100
song48.wav|hi.flac|--rate 96000|flac,s32,96000
song44.wav|cd.flac|--bits 16|flac,s16,44100
EOF

# One solve, several files: the WAV as solved, a CD file, and every encode at its default setting.
"$tool" master "$work/song48.wav" "$work/main.wav" --target "$target" --ceiling "$ceiling" --json \
    --deliver "$work/cd2.wav,rate=44100,bits=16" --deliver "$work/s.mp3" --deliver "$work/s.ogg" \
    --deliver "$work/s.opus" --deliver "$work/s.m4a" > "$work/all.json" 2> "$work/err.txt"
status=$?
check "several deliveries: exit 0 (got $status: $(tail -n 1 "$work/err.txt"))" "[ $status -eq 0 ]"
check_pcm "main.wav of several" "$work/main.wav" "pcm_s24le,s32,48000"
check_pcm "cd2.wav of several" "$work/cd2.wav" "pcm_s16le,s16,44100"
while IFS='|' read -r out expected; do
    check_encode "$out of several" "$work/$out" "$expected" \
        "$(reported "$work/all.json" "$work/$out" truePeak)" "$(reported "$work/all.json" "$work/$out" lufs)"
done << 'EOF'
s.mp3|mp3,fltp,48000
s.ogg|vorbis,fltp,48000
s.opus|opus,fltp,48000
s.m4a|aac,fltp,48000
EOF

# An encoded OUT held to the ceiling after decoding: AAC at 128 kbit/s, and Opus from a 44.1 kHz song.
while IFS='|' read -r input out options expected; do
    "$tool" master "$work/$input" "$work/$out" --target "$target" --ceiling "$ceiling" $options --codec-safe --codec mp3 --json \
        > "$work/report.json" 2> "$work/err.txt" < /dev/null
    status=$?
    check "$out ($options --codec-safe): exit 0 (got $status: $(tail -n 1 "$work/err.txt"))" "[ $status -eq 0 ]"
    check_encode "$out ($options)" "$work/$out" "$expected" "$(field writtenTruePeak "$work/report.json")" \
        "$(field writtenLufs "$work/report.json")"
    check "$out ($options): decoded by ffmpeg within the ceiling by libebur128" "holds '$(field ebur128TruePeakDb "$work/m.json") <= $ceiling'"
done << 'EOF'
song48.wav|safe.m4a|--aac-kbps 128|aac,fltp,48000
song44.wav|safe.opus||opus,fltp,48000
EOF

# An album: each song's FLAC master, a CD file and a codec-safe AAC 128 k from its one solve; the
# album's loudness tags in every tagged file, the same album gain on each song's file of a kind.
"$tool" album "$work/album" "$work/song48.wav" "$work/song44.wav" --target "$target" --ceiling "$ceiling" --format flac \
    --deliver -cd.wav,rate=44100,bits=16 --deliver .m4a,kbps=128 --codec-safe --json > /dev/null 2> "$work/err.txt" < /dev/null
status=$?
check "album with deliveries: exit 0 (got $status: $(tail -n 1 "$work/err.txt"))" "[ $status -eq 0 ]"
tag() { ffprobe -v error -show_entries "format_tags=$2:stream_tags=$2" -of default=nw=1:nk=1 "$1" < /dev/null | head -n 1; }
for song in song48 song44; do
    rate=48000
    [ "$song" = song44 ] && rate=44100
    check_pcm "album $song.flac" "$work/album/$song.flac" "flac,s32,$rate"
    check_pcm "album $song-cd.wav" "$work/album/$song-cd.wav" "pcm_s16le,s16,44100"
    check_encode "album $song.m4a" "$work/album/$song.m4a" "aac,fltp,$rate" \
        "$(reported "$work/album/album.json" "$work/album/$song.m4a" truePeak)" "$(reported "$work/album/album.json" "$work/album/$song.m4a" lufs)"
    check "album $song.m4a: decoded by ffmpeg within the ceiling by libebur128" "holds '$(field ebur128TruePeakDb "$work/m.json") <= $ceiling'"
done
for kind in flac m4a; do
    gain48=$(tag "$work/album/song48.$kind" REPLAYGAIN_ALBUM_GAIN,replaygain_album_gain)
    gain44=$(tag "$work/album/song44.$kind" REPLAYGAIN_ALBUM_GAIN,replaygain_album_gain)
    check "album .$kind files: one album gain on both ('$gain48', '$gain44')" "[ -n '$gain48' ] && [ '$gain48' = '$gain44' ]"
done
check "album: the CD files carry no tags WAV players would not read" "[ -z '$(tag "$work/album/song48-cd.wav" REPLAYGAIN_ALBUM_GAIN)' ]"

# Refusals: exit 2, the reason named, before any work (no file written).
while IFS='|' read -r input out options reason; do
    "$tool" master "$work/$input" "$work/$out" $options > /dev/null 2> "$work/err.txt" < /dev/null
    status=$?
    check "refused: $out $options (exit $status: $(tail -n 1 "$work/err.txt"))" \
        "[ $status -eq 2 ] && grep -qF -- '$reason' '$work/err.txt' && ! [ -e '$work/$out' ]"
done << 'EOF'
song48.wav|r.opus|--bits 16|Opus has no word length to choose
song48.wav|r.opus|--rate 44100|Opus runs at 48000 Hz only
song48.wav|r.mp3|--rate 96000|MP3 holds no 96000 Hz audio
hot96.wav|r.mp3||MP3 holds no 96000 Hz audio
song48.wav|r.flac|--float|32-bit float is written to WAV files only
song48.wav|r.m4a|--float|32-bit float is written to WAV files only
song48.wav|r.wma||one of .wav/.wave, .flac, .aif/.aiff, .mp3, .ogg, .opus, .m4a
song48.wav|r.wav|--bits 20|--bits 20: not one of 16, 24
song48.wav|r.wav|--deliver r2.xyz|one of .wav/.wave, .flac, .aif/.aiff, .mp3, .ogg, .opus, .m4a
song48.wav|r.wav|--deliver r2.ogg,kbps=128|Ogg Vorbis takes a quality, not a bit rate
song48.wav|r.wav|--deliver r2.mp3,bits=16|MP3 has no word length to choose
EOF

# album's own refusals of --deliver, before any work (no folder made).
while IFS='|' read -r options reason; do
    "$tool" album "$work/refused" "$work/song48.wav" $options > /dev/null 2> "$work/err.txt" < /dev/null
    status=$?
    check "album refused: $options (exit $status: $(tail -n 1 "$work/err.txt"))" \
        "[ $status -eq 2 ] && grep -qF -- \"$reason\" '$work/err.txt' && ! [ -e '$work/refused' ]"
done << 'EOF'
--deliver .wav|'song48.wav' would be written twice
--deliver -a.mp3 --deliver -A.mp3|'song48-A.mp3' would be written twice
--deliver sub/x.mp3|names no folder
--deliver .opus,rate=44100|Opus runs at 48000 Hz only
--deliver .xyz|one of .wav/.wave, .flac
EOF

finish
