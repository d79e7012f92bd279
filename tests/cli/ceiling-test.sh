#!/usr/bin/env bash
# Masters of two songs, of hot generated material and of the demo mix hold their true-peak ceiling and reach their
# loudness target. Every figure is measured on the written file by zem_audio_check (libebur128 and
# a long band-limited reconstruction), never taken from the mastering program's own report.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# Input material: 12-s excerpts (the songs are 22.05 kHz MP3s, resampled to common rates), one of
# them raised and hard-clipped, and a generated hot mix at 96 kHz, where the estimator runs 4x.
"$audio_check" excerpt "$music/frontiers.mp3" "$work/frontiers.wav" 30 12 --rate 44100 \
    && "$audio_check" excerpt "$music/machine_wars.mp3" "$work/machine_wars.wav" 20 12 --rate 48000 --gain 4 --clip \
    && "$audio_check" hot "$work/hot.wav" 96000 12
check "test material written" "[ $? -eq 0 ]"

# The program's own true-peak reading of the inputs, against the two yardsticks: never more than
# 0.02 dB below libebur128, within 0.15 dB of the reconstruction.
for input in frontiers machine_wars hot; do
    "$tool" analyse "$work/$input.wav" --json > "$work/analysed.json" \
        && "$audio_check" measure "$work/$input.wav" > "$work/measured.json"
    own=$(field truePeakDb "$work/analysed.json")
    ebur128_peak=$(field ebur128TruePeakDb "$work/measured.json")
    reference_peak=$(field referenceTruePeakDb "$work/measured.json")
    printf '  %s: true peak %.3f (vozoduroz) / %.3f (libebur128) / %.3f (reconstruction) dBTP\n' \
        "$input" "${own:-nan}" "${ebur128_peak:-nan}" "${reference_peak:-nan}"
    check "$input: own true peak not below libebur128's by more than 0.02 dB" "holds '$own >= $ebur128_peak - 0.02'"
    check "$input: own true peak within 0.15 dB of the reconstruction" \
        "holds '$own - ($reference_peak) <= 0.15 && ($reference_peak) - $own <= 0.15'"
done

# The built-in demo mix too: its white-noise snare is the kind of broadband transient libebur128's
# short interpolator reads high, which the receipt must answer to as well.
for input in frontiers machine_wars hot demo; do
    source="$work/$input.wav"
    [ "$input" = demo ] && source=--demo
    for goals in "-14 -1" "-9 -1"; do
        read -r target ceiling <<< "$goals"
        name="$input at $target LUFS / $ceiling dBTP"
        out="$work/$input$target.wav"
        "$tool" master "$source" "$out" --target "$target" --ceiling "$ceiling" --json \
            > "$work/report.json" 2> "$work/err.txt"
        status=$?
        if ! [ -s "$out" ] || ! "$audio_check" measure "$out" > "$work/measured.json"; then
            check "$name: a master is written (exit $status: $(tail -n 1 "$work/err.txt"))" false
            continue
        fi
        ebur128_peak=$(field ebur128TruePeakDb "$work/measured.json")
        reference_peak=$(field referenceTruePeakDb "$work/measured.json")
        lufs=$(field integratedLufs "$work/measured.json")
        too_loud=$(grep -q '"tooLoud": true' "$work/report.json" && echo yes || echo no)
        limited=$(field limiterReduction "$work/report.json")
        printf '  %s: true peak %.3f (libebur128) / %.3f (reconstruction) dBTP, loudness %.3f LUFS, too loud: %s, exit %s\n' \
            "$name" "${ebur128_peak:-nan}" "${reference_peak:-nan}" "${lufs:-nan}" "$too_loud" "$status"

        check "$name: libebur128 true peak within the ceiling" "holds '$ebur128_peak <= $ceiling'"
        check "$name: reconstructed true peak within the ceiling" "holds '$reference_peak <= $ceiling'"
        # Limiting bought is used: the master's true peak, as the higher yardstick reads it, ends
        # within 0.05 dB of the ceiling.
        if holds "${limited:-0} > 0.5" && [ "$too_loud" = no ]; then
            check "$name: limited, and its true peak within 0.05 dB under the ceiling" \
                "holds '$ebur128_peak >= $ceiling - 0.05 || $reference_peak >= $ceiling - 0.05'"
        fi
        if [ "$too_loud" = no ]; then
            check "$name: loudness within 0.03 LU of the target" "holds '$lufs - ($target) <= 0.03 && ($target) - $lufs <= 0.03'"
        else
            check "$name: out of reach, and not louder than the target" "holds '$lufs <= $target + 0.03'"
        fi
        # The receipt: exit 3 exactly when the report says the file is over its ceiling, and the
        # program's own estimate must find it within too.
        verdict=$(grep -q '"withinCeiling": false' "$work/report.json" && echo 3 || echo 0)
        check "$name: the exit status ($status) agrees with the receipt" "[ $status -eq $verdict ]"
        check "$name: the receipt finds the file within the ceiling" "[ $status -eq 0 ]"
    done
done

# The text receipt names the ceiling and its verdict next to the file's true peak.
"$tool" master "$work/frontiers.wav" "$work/receipt.wav" --target -14 --ceiling -1.5 > "$work/receipt.txt" 2> /dev/null
status=$?
check "text receipt shows the ceiling and a verdict" \
    "grep -Eq 'file true peak +-?[0-9.]+ dBTP \\(ceiling -1\\.5 dBTP: (within ceiling|OVER CEILING by [0-9]+\\.[0-9]{2} dB)\\)' '$work/receipt.txt'"
check "text receipt's verdict agrees with the exit status ($status)" \
    "{ [ $status -eq 0 ] && grep -q 'within ceiling' '$work/receipt.txt'; } || { [ $status -eq 3 ] && grep -q 'OVER CEILING' '$work/receipt.txt'; }"

finish
