// zem_audio_check: measures audio files by references that share no code with the plug-in
// (libebur128 and a long band-limited reconstruction), and makes test material from songs or
// from scratch. Used by the command-line tests; nothing here is part of the product.
#include "plugin/AudioFileReader.h"
#include "support/SongExcerpt.h"
#include "support/TruePeakReference.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{
// Written out to double precision because M_PI is an extension that some compilers expose only on
// request.
constexpr double pi = 3.141592653589793238462643383279502884;

// Returns the exit code as well as printing, so a caller can end with "return fail (...)". The
// message goes to stderr, which keeps stdout free for the JSON of measure().
int fail (const juce::String& message)
{
    std::fprintf (stderr, "zem_audio_check: %s\n", message.toRawUTF8());
    return 1;
}

// The floor keeps the logarithm finite: an amplitude of 0 reads as 20 x log10 (1e-30) = -600 dB
// instead of minus infinity, and 0.5 reads as -6.02 dB.
double toDb (double amplitude) { return 20.0 * std::log10 (std::max (amplitude, 1e-30)); }

/** Up to `seconds` from `startSeconds` on (all of it when seconds < 0), as stereo float; a mono
    file fills the left channel and leaves the right silent, so it measures as mono. */
bool readAudio (const juce::File& file, double startSeconds, double seconds, juce::AudioBuffer<float>& audio,
                double& rate, int& channels, juce::String& error)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto reader = createAudioFileReader (formats, file);
    // The sample rate is checked before anything is derived from it, since start and length below
    // are both computed in frames at that rate.
    if (reader == nullptr || reader->sampleRate <= 0.0 || reader->numChannels < 1)
    {
        error = "cannot decode '" + file.getFullPathName() + "'";
        return false;
    }
    rate = reader->sampleRate;
    channels = (int) reader->numChannels;
    const auto start = (juce::int64) std::llround (startSeconds * rate);
    // Frames left after the start. A start past the end makes this negative, and taking the
    // minimum with the wanted length keeps it so, which the check below turns into an error.
    auto length = reader->lengthInSamples - start;
    if (seconds >= 0.0)
        length = std::min (length, (juce::int64) std::llround (seconds * rate));
    if (start < 0 || length <= 0)
    {
        error = "'" + file.getFullPathName() + "' holds no audio from " + juce::String (startSeconds) + " s on";
        return false;
    }
    audio.setSize (2, (int) length);
    audio.clear();
    reader->read (&audio, 0, (int) length, start, true, channels > 1);
    return true;
}

//==============================================================================
/** One period of a band-limited sawtooth (harmonics below `limitHz`), tabulated finely enough
    that reading it with linear interpolation stays about 100 dB clean. */
struct SawTable
{
    // A power of two, so scaling a fraction in [0, 1) by it is exact and the table index stays
    // below size.
    static constexpr int size = 1 << 16;
    // One entry more than size: a guard point, so that at() can read j + 1 without wrapping.
    std::vector<double> values = std::vector<double> (size + 1, 0.0);
    double frequency;

    SawTable (double frequencyHz, double limitHz) : frequency (frequencyHz)
    {
        std::vector<double> sine (size);
        for (int j = 0; j < size; ++j)
            sine[(size_t) j] = std::sin (2.0 * pi * j / size);
        // A sawtooth is the sum of its harmonics k at amplitude 1 / k. Stopping below the limit
        // keeps aliases out: 110.33 Hz with a 16 kHz limit gets 145 harmonics, the last at about
        // 15998 Hz. Harmonic k at step j is the base sine at step k x j modulo size, so no further
        // std::sin is needed; the product is formed in 64 bits so that it cannot overflow an int.
        for (int k = 1; k * frequency < limitHz; ++k)
            for (int j = 0; j < size; ++j)
                values[(size_t) j] += sine[(size_t) (((long long) k * j) % size)] / k;
        // Closes the period, so the last segment interpolates towards the first value.
        values[size] = values[0];
    }

    double at (double seconds) const
    {
        // The fraction of the current period, scaled to table steps. Taking it from absolute time,
        // not from a running phase, means no rounding error builds up from sample to sample.
        const double phase = (frequency * seconds - std::floor (frequency * seconds)) * size;
        const auto j = (size_t) phase;
        return values[j] + (phase - (double) j) * (values[j + 1] - values[j]);
    }
};

/** Hot material: a dense mix of band-limited saw chords (below 16 kHz), kick, snare and hats
    (1 ms attacks) driven to peaks near +8 dBFS and hard-clipped at full scale, the way an
    over-loud mix arrives. Deterministic. */
juce::AudioBuffer<float> makeHotMix (double rate, double seconds)
{
    const int n = (int) std::lround (rate * seconds);
    juce::AudioBuffer<float> mix (2, n);
    // The fixed seed is what makes the output repeatable: the same rate and length give the same
    // noise on each run.
    uint32_t seed = 987654321u;
    auto noise = [&seed] {
        // Unsigned arithmetic wraps modulo 2^32 by definition. Read as a signed number and divided
        // by 2^31, the state gives noise in [-1, 1).
        seed = seed * 1664525u + 1013904223u;
        return (double) (int32_t) seed / 2147483648.0;
    };

    // Two chords, each voice detuned apart on the two sides.
    const double limitHz = std::min (16000.0, 0.45 * rate);
    // Harmonics stay under 16 kHz, or under 0.45 of the rate where that is lower, so that they
    // remain below half the sample rate: at 8000 Hz the limit is 3600 Hz.
    const double chordRoots[2][3] = { { 110.0, 130.81, 164.81 }, { 98.0, 123.47, 146.83 } };
    std::vector<SawTable> leftVoices, rightVoices;
    for (const auto& chord : chordRoots)
        for (double f : chord)
        {
            // All six voices lie in one row, chord after chord, so chord c starts at index 3 x c;
            // the mixing loop relies on this order.
            leftVoices.emplace_back (f * 1.003, limitHz);
            rightVoices.emplace_back (f * 0.997, limitHz);
        }

    const double beat = 0.375;   // 160 bpm
    // Filter states that live across samples and beats. They are updated on each sample, even
    // while the snare is silent, so a hit starts from running noise.
    double snareLow = 0.0, hatLow = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        const double pos = std::fmod (t, beat);
        const int beatIndex = (int) (t / beat);
        // A 1 ms linear rise from 0 at the start of each beat, so that kick and snare do not begin
        // with a step.
        const double attack = std::min (1.0, pos / 0.001);

        // Kick: 125 Hz falling to 45 Hz.
        const double kick = attack * std::sin (2.0 * pi * (45.0 * pos + 2.0 * (1.0 - std::exp (-pos * 40.0)))) * std::exp (-pos * 9.0);
        // One noise value per sample feeds both drums: the snare takes its low-passed part, the
        // hat what remains after subtracting another low-pass, which leaves the highs.
        const double raw = noise();
        snareLow += (raw - snareLow) * 0.3;
        const double snare = (beatIndex % 2 == 1) ? attack * snareLow * std::exp (-pos * 18.0) * 1.6 : 0.0;
        hatLow += (raw - hatLow) * 0.6;
        // The hat restarts twice per beat, every 0.1875 s.
        const double hatPos = std::fmod (t, beat / 2.0);
        const double hat = std::min (1.0, hatPos / 0.001) * (raw - hatLow) * std::exp (-hatPos * 70.0);

        // The chord changes every 8 beats, which is 3 s.
        const int chord = (beatIndex / 8) % 2;
        double left = 0.0, right = 0.0;
        for (int v = 3 * chord; v < 3 * chord + 3; ++v)
        {
            left += leftVoices[(size_t) v].at (t);
            right += rightVoices[(size_t) v].at (t);
        }
        // An octave below the chord's root: 55 Hz for the first chord, 49 Hz for the second.
        const double bass = std::sin (2.0 * pi * chordRoots[chord][0] * 0.5 * t);
        const double common = 0.9 * kick + 0.5 * snare + 0.35 * bass;
        mix.setSample (0, i, (float) std::clamp (2.2 * (common + 0.12 * left + 0.25 * hat), -1.0, 1.0));
        mix.setSample (1, i, (float) std::clamp (2.2 * (common + 0.12 * right + 0.3 * hat), -1.0, 1.0));
    }
    return mix;
}

//==============================================================================
int measure (const juce::StringArray& args)
{
    if (args.size() != 1)
        return fail ("usage: zem_audio_check measure FILE");
    juce::AudioBuffer<float> audio;
    double rate = 0.0;
    int channels = 0;
    juce::String error;
    // The negative length asks readAudio for the whole file.
    if (! readAudio (juce::File::getCurrentWorkingDirectory().getChildFile (args[0]), 0.0, -1.0, audio, rate, channels, error))
        return fail (error);

    const float* l = audio.getReadPointer (0);
    const float* r = audio.getReadPointer (1);
    const auto n = (size_t) audio.getNumSamples();
    const double lufs = ebur128Integrated (l, r, n, rate);
    const double ebur128Peak = ebur128TruePeak (l, r, n, rate);
    const double referencePeak = referenceTruePeak (l, r, n);
    const double samplePeak = audio.getMagnitude (0, (int) n);

    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    o->setProperty ("file", args[0]);
    // Silence has no finite loudness, and JSON cannot express infinity, so an empty var is
    // written, which appears as null.
    o->setProperty ("integratedLufs", std::isfinite (lufs) ? juce::var (lufs) : juce::var());
    o->setProperty ("ebur128TruePeakDb", toDb (ebur128Peak));
    o->setProperty ("referenceTruePeakDb", toDb (referencePeak));
    o->setProperty ("samplePeakDb", toDb (samplePeak));
    o->setProperty ("sampleRate", rate);
    // The file's own channel count; the buffer has two channels in any case.
    o->setProperty ("channels", channels);
    // Printed on a single line, so a calling script can read one line and parse it.
    std::printf ("%s\n", juce::JSON::toString (juce::var (o.get()), true).toRawUTF8());
    return 0;
}

int excerpt (const juce::StringArray& args)
{
    juce::StringArray positional;
    double gainDb = 0.0;
    int outRate = 48000;
    bool clip = false, asFloat = false;
    for (int i = 0; i < args.size(); ++i)
    {
        // Options may stand anywhere among the positional arguments. The ++i consumes an option's
        // value, so "--gain -6" does not leave -6 behind as a positional. With no value after it,
        // --gain or --rate counts as positional itself and upsets the count checked below.
        if (args[i] == "--clip") clip = true;
        else if (args[i] == "--float") asFloat = true;
        else if (args[i] == "--gain" && i + 1 < args.size()) gainDb = args[++i].getDoubleValue();
        else if (args[i] == "--rate" && i + 1 < args.size()) outRate = args[++i].getIntValue();
        else positional.add (args[i]);
    }
    // Text that is not a number parses as 0, so a mistyped rate ends here too.
    if (positional.size() != 4 || outRate < 8000)
        return fail ("usage: zem_audio_check excerpt IN OUT.wav START_S SECONDS [--gain DB] [--clip] [--rate HZ (48000)] [--float]");

    // Resampled and faded in and out as the saved-project tests do: a cut mid-song is a step,
    // whose reconstruction rings before its first sample, where no limiter can reach.
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto input = cwd.getChildFile (positional[0]);
    auto audio = makeSongExcerpt (input, positional[2].getDoubleValue(), positional[3].getDoubleValue(), outRate);
    if (audio.getNumSamples() == 0)
        return fail ("cannot take " + positional[3] + " s from " + positional[2] + " s of '" + input.getFullPathName() + "'");

    // The gain comes before the clipping: a peak at 0.8 raised by 6 dB reaches about 1.6, and
    // --clip then flattens it to 1.0. In the other order nothing would be cut.
    audio.applyGain ((float) std::pow (10.0, gainDb / 20.0));
    if (clip)
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::clip (audio.getWritePointer (ch), audio.getReadPointer (ch), -1.0f, 1.0f,
                                               audio.getNumSamples());

    juce::String error;
    return writeWavFile (cwd.getChildFile (positional[1]), audio, outRate, asFloat, error) ? 0 : fail (error);
}

int hot (const juce::StringArray& args)
{
    // Text that is not a number parses as 0 and so fails both limits.
    if (args.size() != 3 || args[1].getDoubleValue() < 8000.0 || args[2].getDoubleValue() <= 0.0)
        return fail ("usage: zem_audio_check hot OUT.wav RATE SECONDS");
    const double rate = args[1].getDoubleValue();
    juce::String error;
    return writeWavFile (juce::File::getCurrentWorkingDirectory().getChildFile (args[0]),
                     makeHotMix (rate, args[2].getDoubleValue()), rate, false, error)
               ? 0
               : fail (error);
}
} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;
    // The command itself is argv[1], so its arguments start at 2.
    for (int i = 2; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // Run without arguments, the command is empty, matches none of the names and ends in the usage
    // message with exit code 1.
    const juce::String command = argc > 1 ? juce::String (argv[1]) : juce::String();
    if (command == "measure")
        return measure (args);
    if (command == "excerpt")
        return excerpt (args);
    if (command == "hot")
        return hot (args);
    return fail ("usage: zem_audio_check measure FILE | excerpt IN OUT.wav START_S SECONDS [options] | hot OUT.wav RATE SECONDS");
}
