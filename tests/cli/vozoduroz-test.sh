#!/usr/bin/env bash
# The command-line program end to end, as one table of cases run in order in a scratch directory
# (later cases read files that earlier ones wrote). Each case gives what it shows, a command line
# (run by eval there, stdout to out.txt and stderr to err.txt unless it redirects them itself),
# the exit status it must end with, and a check of what it left. Written files are measured by
# zem_audio_check (libebur128) and sox, never by the program's own report.
set -u
tool="$1"
audio_check="$2"
work="$(mktemp -d)"
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
cd "$work" || exit 1

vz() { "$tool" "$@"; }
# The program with no display to reach: no DISPLAY, no X authority.
headless() { env -u DISPLAY -u XAUTHORITY "$tool" "$@"; }
says() { grep -q -- "$1" err.txt; }
prints() { grep -q -- "$1" out.txt; }
# The progress bar shows on stderr once the solve starts.
not_solved() { ! grep -q 'solving' err.txt; }
# Nothing at the path, and no temporary file left beside it.
no_file() { [ ! -e "$1" ] && ! ls -A "$(dirname "$1")" 2> /dev/null | grep -q '_temp'; }
# BS.1770 integrated loudness by libebur128.
lufs() { "$audio_check" measure "$1" | sed -n 's/.*"integratedLufs": \([-+0-9.eE]*\).*/\1/p'; }
near() { awk -v a="$1" -v b="$2" -v tolerance="$3" 'BEGIN { exit !(a != "" && b != "" && a - b <= tolerance && b - a <= tolerance) }'; }
# The file exists and measures $2 LUFS within 0.1 LU.
loud_at() { [ -s "$1" ] && near "$(lufs "$1")" "$2" 0.1; }
# True peak by libebur128 and by the long band-limited reconstruction, each at or under $2 dBTP.
peaks_within() { local m; m="$("$audio_check" measure "$1")" && [ -n "$m" ] && /usr/bin/python3 -c "import json, sys; m = json.loads (sys.argv[1]); sys.exit (0 if max (m['ebur128TruePeakDb'], m['referenceTruePeakDb']) <= $2 else 1)" "$m"; }
# Bits per sample and encoding as sox reads the file.
holds_samples() { [ "$(soxi -b "$1" 2> /dev/null)" = "$2" ] && soxi -e "$1" 2> /dev/null | grep -q "$3"; }
# A Python expression on a JSON report, parsed as JSON and bound to r.
json_holds() { /usr/bin/python3 -c "import json, sys; r = json.load (open ('$1')); sys.exit (0 if ($2) else 1)" 2> /dev/null; }
json_value() { /usr/bin/python3 -c "import json; r = json.load (open ('$1')); print ($2)" 2> /dev/null; }
# A PNG file of $2 x $3 pixels, read from its header.
png_is() { /usr/bin/python3 -c "import struct, sys; d = open (sys.argv[1], 'rb').read (24); sys.exit (0 if d[:8] == b'\\x89PNG\\r\\n\\x1a\\n' and struct.unpack ('>II', d[16:24]) == ($2, $3) else 1)" "$1" 2> /dev/null; }
# Each of the files measures $1 LUFS within 0.03 LU and holds a -1 dBTP ceiling.
on_target() { local target="$1" f; shift; for f in "$@"; do near "$(lufs "$f")" "$target" 0.03 && peaks_within "$f" -1.0 || return 1; done; }
# --keep-relative: the louder input's master lands on $1 LUFS, the quieter's half its input distance below.
keeps_half() { local loud_in quiet_in loud_out quiet_out; loud_in="$(lufs "$2")" quiet_in="$(lufs "$3")" loud_out="$(lufs "$4")" quiet_out="$(lufs "$5")"
    near "$loud_out" "$1" 0.03 && near "$(awk -v a="$quiet_out" -v b="$loud_out" 'BEGIN { print a - b }')" "$(awk -v a="$quiet_in" -v b="$loud_in" 'BEGIN { print 0.5 * (a - b) }')" 0.1; }
# Tonal spread (mean absolute band difference from the songs' mean balance) as analyse measures the files.
tonal_spread() { "$tool" analyse "$@" --json | /usr/bin/python3 -c "import json, sys; s = [a['spec'] for a in json.load (sys.stdin)]; m = [sum (b) / len (s) for b in zip (*s)]; print (sum (abs (x - y) for a in s for x, y in zip (a, m)) / (len (s) * len (m)))"; }
less_than() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && b != "" && a < b) }'; }
# Valid JSON without a key in another style or a negative zero.
clean_json() { json_holds "$1" True && ! grep -Eq '"[A-Za-z0-9]*_[A-Za-z0-9_]*":' "$1" && ! grep -Eq -- '-0\.0([^0-9]|$)' "$1"; }

# Material: a 12-s song of pink noise in a 2-Hz swell, quiet enough (about -35 LUFS) that a
# -24 LUFS master never needs the limiter, 44.1 kHz so that the 48-kHz reference is resampled;
# a hot, clipped 12-s mix whose -7 LUFS master decodes from MP3 over its ceiling; surround files;
# a text file dressed as audio; places no file can go.
sox -n -r 44100 -c 2 song.wav synth 12 pinknoise synth 12 sine amod 2 gain -20 \
    && "$audio_check" hot hot.wav 48000 12 \
    && sox -n -r 48000 -c 6 surround.wav synth 4 sine 1000 vol 0.1 \
    && sox -n -r 48000 -c 4 quad.wav synth 4 sine 1000 vol 0.1 \
    || { echo "FAILED: test material"; exit 1; }
printf 'not audio' > text.wav
# An album: a bright and a dark 6-s song of repeatable noise, at -37.6 and -31.6 LUFS (6.0 LU
# apart, so that half of it falls near a 0.1-LU step of the target), a 2-s one, and songs of one
# name.
sox -R -n -r 44100 -c 2 bright.wav synth 6 pinknoise synth 6 sine amod 2 treble +6 bass -6 gain -20 \
    && sox -R -n -r 44100 -c 2 dark.wav synth 6 pinknoise synth 6 sine amod 2 treble -6 bass +6 gain -9.3 \
    && sox -n -r 44100 -c 2 short.wav synth 2 pinknoise gain -20 \
    && mkdir -p other && cp dark.wav other/BRIGHT.wav && cp dark.wav "bright (2).wav" \
    || { echo "FAILED: album material"; exit 1; }
# 6 s of float samples at +-FLT_MAX: finite, and far beyond anything measurable.
/usr/bin/python3 -c "import struct, sys; n = 6 * 44100; d = struct.pack ('<%df' % (2 * n), *([3.4028234663852886e38, -3.4028234663852886e38] * n)); sys.stdout.buffer.write (b'RIFF' + struct.pack ('<I', 36 + len (d)) + b'WAVEfmt ' + struct.pack ('<IHHIIHH', 16, 3, 2, 44100, 352800, 8, 32) + b'data' + struct.pack ('<I', len (d)) + d)" > absurd.wav \
    || { echo "FAILED: absurd material"; exit 1; }
mkdir folder.wav read-only plain-decoded safe-decoded
chmod 555 read-only

cases=(
    # description
    # command                                                                exit  check
    "no arguments: the usage, on stderr"
    "vz"                                                                     2     "says 'usage: vozoduroz analyse' && [ ! -s out.txt ]"
    "--help: the whole usage on stdout"
    "vz --help"                                                              0     "prints 'usage: vozoduroz analyse' && prints '--ref-loud' && prints 'exit status'"
    "master --help: the master's own usage"
    "vz master --help"                                                       0     "prints 'usage: vozoduroz master IN OUT' && prints '--target .*-24..-6 LUFS' && prints 'exit status' && ! prints 'vozoduroz analyse FILE' && ! prints 'OUTDIR'"
    "analyse --help: the analyse's own usage"
    "vz analyse --help"                                                      0     "prints 'usage: vozoduroz analyse FILE' && ! prints 'vozoduroz master IN OUT'"
    "presets --help: its own usage, not the presets"
    "vz presets --help"                                                      0     "prints 'usage: vozoduroz presets' && ! prints 'streaming'"
    "--version: the program and its version"
    "vz --version"                                                           0     "grep -Eq '^vozoduroz [0-9]+[.][0-9]+' out.txt && [ \$(wc -l < out.txt) -eq 1 ]"
    "an unknown command is named"
    "vz mix song.wav"                                                        2     "says 'unknown command mix'"
    "an unknown option is named"
    "vz master song.wav x.wav --loudness -9"                                 2     "says 'unknown option --loudness' && no_file x.wav"
    "an unknown option of analyse is named"
    "vz analyse song.wav --csv"                                              2     "says 'unknown option --csv'"
    "a value out of range names the range"
    "vz master song.wav x.wav --target -40"                                  2     "says '--target -40: out of range, -24..-6 LUFS' && no_file x.wav"
    "the ends of a range are inside it"
    "vz master song.wav edges.wav --target -6 --ceiling -0.1 --json > edges.json" 0  "json_holds edges.json \"r['target'] == -6 and r['ceiling'] == -0.1\""
    "a value that is no number is named, with the range"
    "vz master song.wav x.wav --ceiling loud"                                2     "says '--ceiling loud: not a number, -3..-0.1 dBTP'"
    "a number with more after it is no number"
    "vz master song.wav x.wav --tone 50x"                                    2     "says '--tone 50x: not a number, 0..150 %'"
    "a switch takes on or off"
    "vz master song.wav x.wav --sag maybe"                                   2     "says '--sag maybe: neither on nor off'"
    "a choice names its values"
    "vz master song.wav x.wav --charmode tube"                               2     "says '--charmode tube: not one of OFF, TAPE, CASSETTE, SAMPLER, VINYL'"
    "an option without its value"
    "vz master song.wav x.wav --width"                                       2     "says '--width needs a value, 0..200 %'"
    "master without an output file"
    "vz master song.wav"                                                     2     "says 'an input and an output file'"
    "an unknown extension is refused before any work, naming the formats"
    "vz master song.wav x.wma"                                               2     "says '.wav/.wave, .flac, .aif/.aiff, .mp3, .ogg, .opus, .m4a' && not_solved && no_file x.wma"
    "no extension is refused too"
    "vz master song.wav master"                                              2     "says 'extension chooses the format' && no_file master"
    "--float is refused for FLAC"
    "vz master song.wav x.flac --float"                                      2     "says 'WAV files only, not FLAC' && no_file x.flac"
    "--float is refused for AIFF"
    "vz master song.wav x.AIF --float"                                       2     "says 'WAV files only, not AIFF' && no_file x.AIF"
    "--ref-loud on needs a reference"
    "vz master song.wav x.wav --ref-loud on"                                 2     "says '--reference FILE' && no_file x.wav"
    "--target and --ref-loud on exclude each other"
    "vz master song.wav x.wav --reference song.wav --ref-loud on --target -12" 2   "says 'give one of them' && no_file x.wav"
    "--preset names the presets when it knows the name not"
    "vz master song.wav x.wav --preset loud"                                 2     "says '--preset loud: not one of streaming, ebu-r128, atsc-a85, podcast' && no_file x.wav"
    "--codec names the codecs"
    "vz master song.wav x.wav --codec wma"                                   2     "says '--codec wma: not one of mp3, ogg, aac, opus' && no_file x.wav"
    "--codec-safe needs a codec to be safe for"
    "vz master song.wav x.wav --codec-safe"                                  2     "says 'give at least one' && no_file x.wav"
    "a missing directory is found before the solve"
    "vz master song.wav missing/x.wav"                                       1     "says 'there is no directory' && not_solved && no_file missing/x.wav"
    "a directory that takes no file is found before the solve"
    "vz master song.wav /proc/x.wav"                                         1     "says 'no file can be created in' && not_solved"
    "an output that is a directory is refused"
    "vz master song.wav folder.wav"                                          1     "says 'is a directory' && not_solved && [ -d folder.wav ]"
    "a text file named .wav fails, leaving no file"
    "vz master text.wav x.wav"                                               1     "no_file x.wav"

    # Formats by extension; each file is read back by libebur128 and sox.
    "upper-case .WAV: a 24-bit WAV at its target"
    "vz master song.wav Quiet.WAV --target -24 --json > quiet.json"          0     "loud_at Quiet.WAV -24 && holds_samples Quiet.WAV 24 'Signed Integer'"
    "JSON: one key style, and no -0.0"
    "true"                                                                   0     "clean_json quiet.json"
    "JSON: autoDrive is a boolean; density has its own key"
    "true"                                                                   0     "json_holds quiet.json \"r['autoDrive'] in (True, False) and 'density' in r\""
    "JSON: null only for what does not exist here (no reference, density set by the output stage, no preset, no --codec-safe)"
    "true"                                                                   0     "json_holds quiet.json \"{k for k, v in r.items() if v is None} <= {'reference', 'density', 'preset', 'codecSafe'} and r['codecs'] == []\""
    "JSON: inputAnalysis is the input itself (libebur128), frontAnalysis is reported beside it"
    "true"                                                                   0     "near \"\$(json_value quiet.json \"r['inputAnalysis']['lufs']\")\" \"\$(lufs song.wav)\" 0.1 && json_holds quiet.json \"r['frontAnalysis']['valid'] and r['masterAnalysis']['valid']\""
    "a mono song: its input is measured as the mono file it is (libebur128), its master is stereo"
    "sox song.wav mono.wav remix 1 && vz master mono.wav mono-master.wav --target -24 --json > mono.json" 0 "near \"\$(json_value mono.json \"r['inputAnalysis']['lufs']\")\" \"\$(lufs mono.wav)\" 0.1 && [ \"\$(soxi -c mono-master.wav)\" = 2 ] && loud_at mono-master.wav -24"
    "JSON: a limiter that never acted reduced by 0"
    "true"                                                                   0     "json_holds quiet.json \"r['limiterReduction'] == 0 and r['targetFrom'] == 'option'\""
    "text: the limiter's 0 prints without a sign"
    "vz master song.wav quiet.aiff --target -24"                             0     "prints 'limiter reduction  0.00 dB' && ! grep -q -- '-0\.00*[^0-9]' out.txt && loud_at quiet.aiff -24 && holds_samples quiet.aiff 24 'Signed Integer'"
    ".flac: 24-bit FLAC, and the report's figures are the file's"
    "vz master song.wav master.flac --json > flac.json"                      0     "loud_at master.flac -14 && holds_samples master.flac 24 FLAC && near \"\$(json_value flac.json \"r['writtenLufs']\")\" \"\$(lufs master.flac)\" 0.02"
    ".wave with --float: 32-bit float WAV"
    "vz master song.wav master.wave --float"                                 0     "loud_at master.wave -14 && holds_samples master.wave 32 'Floating Point'"
    "analyse reads a .wave file"
    "vz analyse master.wave --json"                                          0     "json_holds out.txt \"abs (r[0]['lufs'] + 14) < 0.1\""
    "analyse: EBU mode's loudest momentary and short-term windows, and with --series both every 100 ms as CSV (the maxima are taken at every sample, so no reading exceeds them)"
    "vz analyse master.wave --json --series series.csv"                      0     "json_holds out.txt \"r[0]['maxMomentaryLufs'] >= r[0]['maxShortTermLufs'] > r[0]['lufs'] - 1\" && [ \"\$(head -1 series.csv)\" = seconds,momentary_lufs,short_term_lufs ] && [ \"\$(tail -1 series.csv | cut -d, -f1)\" = 12.000 ] && /usr/bin/python3 -c \"import csv, json; r = json.load (open ('out.txt'))[0]; rows = list (csv.DictReader (open ('series.csv'))); m = max (float (x['momentary_lufs']) for x in rows); s = max (float (x['short_term_lufs']) for x in rows); exit (0 if len (rows) == 120 and -0.5 < m - r['maxMomentaryLufs'] <= 0.01 and -0.1 < s - r['maxShortTermLufs'] <= 0.01 else 1)\""
    "analyse's table names both maxima"
    "vz analyse master.wave"                                                 0     "prints 'max momentary .* LUFS' && prints 'max short-term .* LUFS'"
    "--series takes one file"
    "vz analyse master.wave song.wav --series two.csv"                       2     "says '--series takes one FILE' && [ ! -e two.csv ]"

    # The picture of a master: drawn with the embedded fonts on the software renderer, so it needs
    # no display; written only beside a master that was made.
    "--report: a 1600x1000 PNG of the master, drawn with no display at all"
    "headless master song.wav pictured.wav --report pictured.png"            0     "png_is pictured.png 1600 1000 && loud_at pictured.wav -14"
    "--report with a display too, beside a JSON report"
    "vz master song.wav pictured.flac --report Pictured.PNG --json > pictured.json" 0 "png_is Pictured.PNG 1600 1000 && clean_json pictured.json"
    "--report takes a .png name only"
    "vz master song.wav x.wav --report x.jpg"                                2     "says 'name it FILE.png' && no_file x.wav && no_file x.jpg"
    "--report without its file"
    "vz master song.wav x.wav --report"                                      2     "says '--report needs a file'"
    "a picture that cannot be written is found before the solve"
    "vz master song.wav x.wav --report missing/x.png"                        1     "says 'there is no directory' && not_solved && no_file x.wav"
    "no picture of a master that could not be made"
    "headless master text.wav x.wav --report failed.png"                     1     "no_file failed.png && no_file x.wav"

    # A reference at -10 LUFS (the demo master), then masters that take its loudness.
    "the demo master at -10 LUFS as a reference"
    "vz master --demo reference.flac --target -10"                           0     "loud_at reference.flac -10"
    "--ref-loud on lands the master at the reference's loudness"
    "vz master song.wav like-reference.wav --reference reference.flac --ref-loud on --json > like.json" \
                                                                             0     "loud_at like-reference.wav \"\$(lufs reference.flac)\" && json_holds like.json \"r['targetFrom'] == 'reference'\""
    "JSON: the reference's figures under reference"
    "true"                                                                   0     "json_holds like.json \"all (r['reference'][k] is not None for k in ('file', 'lufs', 'lra', 'crest', 'width', 'spec'))\" && clean_json like.json"
    "text: the reference's figures"
    "vz master song.wav like-reference.aif --reference reference.flac --ref-loud on" \
                                                                             0     "prints \"reference's loudness\" && prints 'loudness range' && prints 'density (crest)' && prints 'tonal balance *60 Hz'"

    "--ref-loud on takes the target before a preset, whose ceiling stays"
    "vz master song.wav like-atsc.wav --reference reference.flac --ref-loud on --preset atsc-a85 --json > like-atsc.json" \
                                                                             0     "json_holds like-atsc.json \"r['targetFrom'] == 'reference' and r['ceiling'] == -2\""

    # Delivery presets.
    "presets: a table of name, target, ceiling and source"
    "vz presets"                                                             0     "prints 'streaming *-14.0 LUFS *-1.0 dBTP *.*TD1004' && prints 'ebu-r128 *-23.0 LUFS *-1.0 dBTP *EBU R 128' && prints 'atsc-a85 *-24.0 LUFS *-2.0 dBTP *ATSC A/85' && prints 'podcast *-16.0 LUFS *-1.0 dBTP'"
    "a preset sets the target and the ceiling"
    "vz master song.wav atsc.wav --preset atsc-a85 --json > atsc.json"      0     "loud_at atsc.wav -24 && json_holds atsc.json \"r['targetFrom'] == 'preset' and r['preset'] == 'atsc-a85' and r['ceiling'] == -2\""
    "text: the target names its preset"
    "vz master song.wav podcast.wav --preset podcast"                        0     "loud_at podcast.wav -16 && prints 'target  *-16.0 LUFS (preset podcast)'"
    "an explicit --target overrides the preset's, its ceiling stays"
    "vz master song.wav atsc-louder.wav --preset atsc-a85 --target -20 --json > atsc-louder.json" \
                                                                             0     "loud_at atsc-louder.wav -20 && json_holds atsc-louder.json \"r['targetFrom'] == 'option' and r['ceiling'] == -2\""

    # Codecs: the hot mix mastered to -7 LUFS holds its ceiling as written, but not through MP3;
    # --write-decoded leaves what the decoder gave, measured here by libebur128 and the
    # reconstruction. LAME primes 576 samples and the decoder adds 529.
    "--codec mp3: the decoded hot master is over the ceiling, and the report says so"
    "vz master hot.wav hot-plain.wav --target -7 --codec mp3 --write-decoded plain-decoded --json > hot-plain.json" \
                                                                             0     "peaks_within hot-plain.wav -1.0 && ! peaks_within plain-decoded/mp3-128k.wav -0.9 && json_holds hot-plain.json \"[c['withinCeiling'] for c in r['codecs']] == [False, False] and r['codecSafe'] is None\""
    "JSON: each decoded master's delay is LAME's and the decoder's, and its loudness is the file's"
    "true"                                                                   0     "json_holds hot-plain.json \"[(c['setting'], c['encoderDelaySamples']) for c in r['codecs']] == [('320 kbit/s', 1105), ('128 kbit/s', 1105)]\" && near \"\$(json_value hot-plain.json \"r['codecs'][1]['lufs']\")\" \"\$(lufs plain-decoded/mp3-128k.wav)\" 0.02 && clean_json hot-plain.json"
    "--codec-safe: every decoded master holds the ceiling, at the same loudness"
    "vz master hot.wav hot-safe.wav --target -7 --codec mp3 --codec-safe --write-decoded safe-decoded --json > hot-safe.json" \
                                                                             0     "loud_at hot-safe.wav -7 && peaks_within safe-decoded/mp3-320k.wav -1.0 && peaks_within safe-decoded/mp3-128k.wav -1.0 && json_holds hot-safe.json \"1 <= r['codecSafe']['tries'] <= 6 and r['codecSafe']['limiterLoweredDb'] > 0 and all (c['withinCeiling'] for c in r['codecs'])\""
    "text: each codec setting, and --codec-safe with nothing to do far below the ceiling"
    "vz master song.wav ogg-checked.wav --target -20 --codec ogg --codec-safe" 0     "prints 'ogg quality 5 .*dBTP.*LUFS decoded (delay 0 samples): within ceiling' && prints 'ogg quality 9' && prints 'codec-safe  *no change needed'"

    "analyse measures a master at its target"
    "vz analyse reference.flac --json"                                       0     "json_holds out.txt \"abs (r[0]['lufs'] + 10) < 0.1\""
    "a missing file fails analyse, the other file is still analysed, the error is one line"
    "vz analyse missing.wav reference.flac"                                  1     "prints 'integrated' && [ \$(wc -l < err.txt) -eq 1 ]"

    # Surround: analyse measures 5.1, master refuses it rather than take two of its channels;
    # other layouts are refused by both.
    "analyse measures a 5.1 file, saying where the stereo figures come from"
    "vz analyse surround.wav"                                                0     "prints 'channels .*5.1 (L R C LFE Ls Rs)' && prints 'stereo fold-down'"
    "master refuses a 5.1 file, naming its channels"
    "vz master surround.wav surround-master.wav"                             1     "says '6 channels (5.1); mastering takes mono and stereo files only' && no_file surround-master.wav"
    "analyse refuses 4 channels"
    "vz analyse quad.wav"                                                    1     "says '4 channels; measuring takes mono, stereo, 5.0 and 5.1 files only'"
    # Albums: the two songs 6 LU apart, masters measured by libebur128 and analyse.
    "album: every master on the target under the ceiling; the table and album.json"
    "vz album target bright.wav dark.wav --target -16"                      0     "on_target -16 target/bright.wav target/dark.wav && prints 'loudness spread' && clean_json target/album.json && json_holds target/album.json \"[s['target'] for s in r['songs']] == [-16, -16] and r['loudnessSpread']['after'] < 0.1 < r['loudnessSpread']['before']\""
    "album --keep-relative: the loudest on the target, the other half its distance below"
    "vz album relative bright.wav dark.wav --target -16 --keep-relative --format flac" 0 "keeps_half -16 dark.wav bright.wav relative/dark.flac relative/bright.flac && holds_samples relative/dark.flac 24 FLAC"
    "album with --refon off: each song's own auto EQ only"
    "vz album own-eq bright.wav dark.wav --refon off --json > own-eq.json"   0     "[ -s own-eq/bright.wav ]"
    "album: one tonal target brings the masters' balances (as analyse measures them) closer than the inputs' and than each song's own auto EQ"
    "vz album shared-eq bright.wav dark.wav --json > shared-eq.json"         0     "less_than \"\$(tonal_spread shared-eq/*.wav)\" \"\$(tonal_spread own-eq/*.wav)\" && less_than \"\$(tonal_spread shared-eq/*.wav)\" \"\$(tonal_spread bright.wav dark.wav)\" && near \"\$(json_value shared-eq.json \"r['tonalSpread']['after']\")\" \"\$(tonal_spread shared-eq/*.wav)\" 0.01"
    "album --json prints album.json"
    "true"                                                                   0     "cmp -s shared-eq.json shared-eq/album.json"
    "album: a song that fails is named with its reason, the others are mastered, exit 1"
    "vz album mixed bright.wav text.wav short.wav dark.wav"                  1     "says 'text.wav: cannot read' && says 'short.wav: the song is shorter than 3 seconds' && prints 'text.wav  *FAILED' && on_target -14 mixed/bright.wav mixed/dark.wav && no_file mixed/text.wav && no_file mixed/short.wav && json_holds mixed/album.json \"[s['failure'] is None for s in r['songs']] == [True, False, False, True]\""
    "album: songs of one name, in the order given and ignoring case, with the format's extension"
    "vz album names bright.wav other/BRIGHT.wav 'bright (2).wav' --format aiff --target -20" 0 "on_target -20 names/bright.aiff 'names/BRIGHT (2).aiff' 'names/bright (2) (2).aiff' && [ \$(ls names | wc -l) -eq 4 ]"
    "album: a master that would replace a song is refused, the song kept"
    "mkdir mine && cp bright.wav mine/own.wav && vz album mine mine/own.wav dark.wav --target -20" \
                                                                             1     "says 'own.wav: its master would replace the song' && cmp -s mine/own.wav bright.wav && loud_at mine/dark.wav -20"
    "album --report: the album page with a row per mastered song, each master's own page beside it"
    "vz album pictured bright.wav text.wav dark.wav --report pictured.png"   1     "png_is pictured.png 1600 570 && png_is pictured/bright-report.png 1600 1000 && png_is pictured/dark-report.png 1600 1000 && [ ! -e pictured/text-report.png ]"
    "album: each song through a codec"
    "vz album coded dark.wav --codec ogg --json > coded.json"                0     "json_holds coded.json \"[c['setting'] for c in r['songs'][0]['codecs']] == ['quality 5', 'quality 9']\""
    "album --reference: the reference's balance (as analyse measures it) is the tonal target, its loudness the target with --ref-loud on"
    "vz album referenced bright.wav --reference reference.flac --ref-loud on --json > referenced.json" \
                                                                             0     "loud_at referenced/bright.wav \"\$(lufs reference.flac)\" && vz analyse reference.flac --json > reference-analysis.json && json_holds referenced.json \"r['tonalTarget'].endswith ('/reference.flac') and r['targetFrom'] == 'reference' and max (abs (a - b) for a, b in zip (r['tonalTargetBalance'], json.load (open ('reference-analysis.json'))[0]['spec'])) < 0.1\""
    "album --help: the album's own usage, with its rule for loudness"
    "vz album --help"                                                        0     "prints 'usage: vozoduroz album OUTDIR SONG' && prints 'target + 0.5 x (song - loudest)' && ! prints 'vozoduroz master IN OUT'"
    "album needs a song"
    "vz album target"                                                        2     "says 'an output directory and at least one song'"
    "album --format names the formats"
    "vz album x bright.wav --format mp3"                                     2     "says '--format mp3: not one of wav, flac, aiff' && [ ! -e x ]"
    "album: matching more than tone needs a reference"
    "vz album x bright.wav --ref-wid on"                                     2     "says 'needs a reference' && [ ! -e x ]"
    "album: an OUTDIR that is a file"
    "vz album text.wav bright.wav"                                           1     "says 'cannot create the output directory' && [ -f text.wav ]"

    # An output that is the input is refused before any work, however it is spelled or linked;
    # the song stays as it was.
    "an output that is the input"
    "cp song.wav own.wav && vz master own.wav own.wav"                       2     "says 'is the input' && not_solved && cmp -s own.wav song.wav"
    "an output that is the input by another spelling"
    "mkdir -p sub && vz master own.wav sub/../own.wav"                       2     "says 'is the input' && not_solved && cmp -s own.wav song.wav"
    "an output that is a symbolic link to the input"
    "ln -sf own.wav own-link.wav && vz master own.wav own-link.wav"          2     "says 'is the input' && not_solved && cmp -s own.wav song.wav && [ -L own-link.wav ]"
    "an output that is a hard link of the input"
    "ln -f own.wav own-hard.wav && vz master own-hard.wav own.wav"           2     "says 'is the input' && not_solved && cmp -s own.wav song.wav"
    "an input reached through a symbolic link to its directory"
    "ln -sfn . here && vz master here/own.wav own.wav"                       2     "says 'is the input' && not_solved && cmp -s own.wav song.wav"
    "a --report picture that is the input"
    "ln -f own.wav own.png && vz master own.wav x.wav --report own.png"      2     "says '--report .* is the input' && not_solved && no_file x.wav && cmp -s own.wav song.wav"
    "a --write-decoded file that is the input"
    "mkdir -p dec && cp song.wav dec/ogg-q9.wav && vz master dec/ogg-q9.wav x.wav --codec ogg --write-decoded dec" \
                                                                             2     "says '--write-decoded .* is the input' && not_solved && no_file x.wav && cmp -s dec/ogg-q9.wav song.wav"
    "a file beside the input is no input"
    "vz master own.wav own-master.wav --target -24"                          0     "loud_at own-master.wav -24 && cmp -s own.wav song.wav"

    # Every JSON report names the version that wrote it; a log gets no carriage-return frames.
    "JSON reports carry the program's version"
    "vz --version > version.txt && vz analyse song.wav --json > analysed.json" 0   "v=\"\$(cut -d' ' -f2 version.txt)\" && json_holds quiet.json \"r['version'] == '\$v'\" && json_holds analysed.json \"r[0]['version'] == '\$v'\" && json_holds target/album.json \"r['version'] == '\$v'\""
    "progress into a log: one plain line, no carriage returns"
    "vz master song.wav logged.wav --target -24"                            0     "! grep -q \$'\\r' err.txt && [ \$(grep -c solving err.txt) -eq 1 ] && loud_at logged.wav -24"

    "a 5.1 reference is refused"
    "vz master song.wav with-surround-reference.wav --reference surround.wav" 1    "says 'more than two channels' && no_file with-surround-reference.wav"

    "analyse refuses samples at +-FLT_MAX by name, and prints no infinite figure"
    "vz analyse absurd.wav song.wav --json"                                  1     "says \"absurd.wav' holds samples at +771 dBFS\" && ! grep -qiw 'inf' out.txt && json_holds out.txt \"len (r) == 1\""
    "master refuses them too, before the solve"
    "vz master absurd.wav x.wav"                                             1     "says 'the song holds samples at +771 dBFS' && not_solved && no_file x.wav"
    "and so does --reference"
    "vz master song.wav x.wav --reference absurd.wav"                        1     "says \"absurd.wav' as a reference: it holds samples at +771 dBFS\" && not_solved && no_file x.wav"
    "a full disk (a file-size limit) names the output and the system's reason; the older master stays whole"
    "cp edges.wav kept.wav && (trap '' XFSZ; ulimit -f 256; vz master song.wav kept.wav)" \
                                                                             1     "says \"kept.wav': the write failed (File too large)\" && ! says _temp && cmp -s edges.wav kept.wav && ! ls -A | grep -q '^\.kept_temp'"
    "a run into a folder removes the temporaries a killed run left of its outputs, and nothing else"
    "touch -d '1 hour ago' .edges_temp1f2e.wav .edges_tempzz.wav .edges_temp1f2e.wav.part .other_temp12.wav edges_temp12.wav .edges_temp123456789.wav && vz master song.wav edges.wav --target -6 --ceiling -0.1" \
                                                                             0     "[ ! -e .edges_temp1f2e.wav ] && [ -e .edges_tempzz.wav ] && [ -e .edges_temp1f2e.wav.part ] && [ -e .other_temp12.wav ] && [ -e edges_temp12.wav ] && [ -e .edges_temp123456789.wav ]"
)
# Permission bits stop everyone but root.
if [ "$(id -u)" -ne 0 ]; then
    cases+=("a read-only directory is found before the solve"
            "vz master song.wav read-only/x.wav"                             1     "says 'no file can be created in' && not_solved && no_file read-only/x.wav")
fi

passed=0
failures=0
for ((i = 0; i < ${#cases[@]}; i += 4)); do
    description="${cases[i]}" command="${cases[i + 1]}" expected="${cases[i + 2]}" check="${cases[i + 3]}"
    eval "$command" > out.txt 2> err.txt
    status=$?
    if [ "$status" -eq "$expected" ] && eval "$check"; then
        echo "ok: $description"
        passed=$((passed + 1))
    else
        echo "FAILED: $description (exit $status, expected $expected): $command"
        tr '\r' '\n' < err.txt | tail -n 3 | sed 's/^/    /'
        failures=$((failures + 1))
    fi
done

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
