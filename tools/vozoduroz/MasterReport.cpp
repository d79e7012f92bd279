/*
 * Presents one finished master in several forms: as a SongPicture for drawing, as a JSON object,
 * as a table on stdout, and as a sentence on the first breach of the ceiling. All of them read the
 * same options, goals and outcome through const references, so the report must not outlive what it
 * was built from. The methods change nothing in it and may be called in any order. Figures taken
 * from `result` stand beside those of `written`, which were measured on the file, and the two sets
 * are kept apart under separate labels.
 */
#include "MasterReport.h"

#include "Printing.h"
#include "Version.h"

#include <cstdio>

// Most figures are copied; the two loudness curves and the master's analysis are computed during
// the call, so it walks both pieces of audio from start to end. Each is measured at its own rate,
// because a delivery may be written at another rate than the one worked at. Both need at least one
// channel.
SongPicture MasterReport::picture (const juce::AudioBuffer<float>& heard, double rate, const DecodedAudio& file, LimiterTrace limiter) const
{
    SongPicture p;
    p.name = options.demo ? juce::String ("demo mix") : input.getFileName();
    p.targetLufs = goals.targetLufs;
    p.ceilingDb = goals.ceilingDb;
    p.inputLufs = result.inLufs;
    // Loudness and true peak come from the written file, not from result.outLufs and result.outTp,
    // so the picture agrees with what a listener receives.
    p.masterLufs = written.lufs;
    p.truePeakDb = written.peaks.trueDb;
    p.limiterReductionDb = limiterReduction();
    p.tooLoud = result.tooLoud;
    p.input = measureShortTermLoudness (heard, rate);
    p.master = measureShortTermLoudness (file.audio, file.sampleRate);
    // Taken by value and moved on, so a caller that moves its trace in pays for no copy of the
    // block list.
    p.limiter = std::move (limiter);
    p.inputAnalysis = inputAnalysis;
    p.masterAnalysis = analyseSong (file);
    // referenceProfile is bound even when no reference was given, so the option decides. The
    // drawing code tests the optional to leave out both the curve and its legend entry.
    if (options.reference.isNotEmpty())
        p.reference = referenceProfile;
    return p;
}

// The checks run from the main file through the deliveries to the decoded codecs, and the first
// breach is returned, so a second one goes unmentioned. An empty string means that the promise was
// kept.
juce::String MasterReport::whyOverCeiling() const
{
    const double ceilingDb = goals.ceilingDb;
    // A peak equal to the ceiling passes. A peak of -0.996 against a ceiling of -1.0 does not: it
    // prints as "-1.00", and excessDb then adds the digits that show why, "0.004".
    if (! withinCeiling())
        return "the written file's true peak " + fixed (written.peaks.trueDb) + " dBTP is over the ceiling " + fixed (ceilingDb, 1)
             + " dBTP by " + excessDb (written.peaks.trueDb - ceilingDb) + " dB";
    // A delivery that is not PCM is held to the ceiling only with codecSafe. Without it, print()
    // and toJson() still give its verdict, but it is no reason to report a broken promise.
    for (const auto& d : outcome.deliveries)
        if ((isPcm (d.delivery.format) || options.codecSafe) && d.written.peaks.trueDb > ceilingDb)
            return "'" + d.delivery.path + "': its true peak " + fixed (d.written.peaks.trueDb) + " dBTP is over the ceiling "
                 + fixed (ceilingDb, 1) + " dBTP";
    // The tries and the lowering quoted here belong to the main master; each delivery keeps its
    // own counts in d.safety.
    if (options.codecSafe && worstOvershoot (codecs, ceilingDb) > 0.0)
        return "after " + juce::String (outcome.safety.tries) + " tries (the limiter lowered by " + fixed (outcome.safety.limiterLoweredDb)
             + " dB) a decoded true peak is still over the ceiling by " + excessDb (worstOvershoot (codecs, ceilingDb)) + " dB";
    return {};
}

// Keys that do not apply are set to null rather than dropped, so a reader finds them in each
// report. The exceptions depend on the format: bitsPerSample appears for PCM, encoderDelaySamples
// for the rest.
juce::var MasterReport::toJson() const
{
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    o->setProperty ("version", programVersion());
    o->setProperty ("input", options.demo ? juce::var() : juce::var (input.getFullPathName()));
    o->setProperty ("demo", options.demo);
    o->setProperty ("output", output.getFullPathName());
    const bool pcm = isPcm (options.delivery.format);
    o->setProperty ("format", deliveryFormatName (options.delivery.format));
    if (pcm)
        o->setProperty ("bitsPerSample", options.delivery.wordBits());
    o->setProperty ("floatSamples", options.asFloat);
    o->setProperty ("sampleRate", sampleRate);
    // sampleRate is the rate before delivery; rateFor gives the one the chosen format is written
    // at, which may differ.
    o->setProperty ("writtenSampleRate", options.delivery.rateFor (sampleRate));
    // The bitrate comes from the outcome and not from the options, so the text names the one that
    // was used.
    o->setProperty ("setting", options.delivery.setting (sampleRate, options.encoders, outcome.kbitUsed));
    if (! pcm)
        o->setProperty ("encoderDelaySamples", outcome.encoderDelaySamples);
    o->setProperty ("target", inTenths (goals.targetLufs));
    o->setProperty ("targetFrom", describe (goals.targetFrom));
    o->setProperty ("ceiling", inTenths (goals.ceilingDb));
    o->setProperty ("preset", options.preset != nullptr ? juce::var (options.preset->name) : juce::var());
    o->setProperty ("inLufs", jsonLevel (result.inLufs));
    o->setProperty ("outLufs", jsonLevel (result.outLufs));
    o->setProperty ("outTruePeak", jsonLevel (result.outTp));
    o->setProperty ("limiterReduction", jsonNumber (limiterReduction()));
    o->setProperty ("autoDrive", result.autoDrive);
    // Null when the density does not apply, for print() explains that the output stage then sets
    // it; a number here would read as a setting that took effect.
    o->setProperty ("density", densityApplies ? jsonNumber (result.mD) : juce::var());
    o->setProperty ("tooLoud", result.tooLoud);
    if (options.reference.isNotEmpty())
    {
        // analysisToJson makes a new object on each call, so adding "file" to this one leaves the
        // other analyses in the report untouched.
        auto profile = analysisToJson (referenceProfile);
        profile->setProperty ("file", reference.getFullPathName());
        o->setProperty ("reference", juce::var (profile.get()));
    }
    else
    {
        o->setProperty ("reference", juce::var());
    }
    // These three were measured on the file. They can part from outLufs and outTruePeak above,
    // since changing the rate, rounding to integers or encoding all alter the samples.
    o->setProperty ("writtenLufs", jsonLevel (written.lufs));
    o->setProperty ("writtenTruePeak", jsonLevel (written.peaks.trueDb));
    o->setProperty ("writtenSamplePeak", jsonLevel (written.peaks.sampleDb));
    o->setProperty ("withinCeiling", withinCeiling());
    juce::Array<juce::var> decoded;
    for (const auto& c : codecs)
    {
        juce::DynamicObject::Ptr d = new juce::DynamicObject();
        d->setProperty ("codec", codecName (c.codec));
        d->setProperty ("setting", c.setting);
        d->setProperty ("truePeakDb", jsonLevel (c.truePeakDb));
        d->setProperty ("lufs", jsonLevel (c.lufs));
        d->setProperty ("encoderDelaySamples", c.encoderDelaySamples);
        // Judged for each codec whether or not codecSafe is on; the option decides what
        // whyOverCeiling() makes of a breach, not what is shown here.
        d->setProperty ("withinCeiling", c.truePeakDb <= goals.ceilingDb);
        decoded.add (juce::var (d.get()));
    }
    o->setProperty ("codecs", decoded);
    juce::Array<juce::var> deliveries;
    for (const auto& d : outcome.deliveries)
    {
        juce::DynamicObject::Ptr j = new juce::DynamicObject();
        j->setProperty ("file", d.file.getFullPathName());
        j->setProperty ("format", deliveryFormatName (d.delivery.format));
        // Each delivery has its own kbitUsed, which can differ from the main file's.
        j->setProperty ("setting", d.delivery.setting (sampleRate, options.encoders, d.written.kbitUsed));
        j->setProperty ("sampleRate", d.delivery.rateFor (sampleRate));
        j->setProperty ("lufs", jsonLevel (d.written.lufs));
        j->setProperty ("truePeak", jsonLevel (d.written.peaks.trueDb));
        j->setProperty ("samplePeak", jsonLevel (d.written.peaks.sampleDb));
        if (! isPcm (d.delivery.format))
            j->setProperty ("encoderDelaySamples", d.written.encoderDelaySamples);
        j->setProperty ("withinCeiling", d.written.peaks.trueDb <= goals.ceilingDb);
        j->setProperty ("tries", d.safety.tries);
        // A delivery starts from the master as already lowered, so both amounts add up: 0.3 dB for
        // the master and 0.2 dB for this file give 0.5. "tries" above counts this file's own tries
        // alone.
        j->setProperty ("limiterLoweredDb", jsonNumber (safety.limiterLoweredDb + d.safety.limiterLoweredDb));
        deliveries.add (juce::var (j.get()));
    }
    o->setProperty ("deliveries", deliveries);
    if (options.codecSafe)
    {
        juce::DynamicObject::Ptr d = new juce::DynamicObject();
        d->setProperty ("tries", safety.tries);
        d->setProperty ("limiterLoweredDb", jsonNumber (safety.limiterLoweredDb));
        o->setProperty ("codecSafe", juce::var (d.get()));
    }
    else
    {
        o->setProperty ("codecSafe", juce::var());
    }
    // The input's analysis was passed in, while the next two come from `result`. picture() differs
    // here: it analyses the file as read back.
    o->setProperty ("inputAnalysis", juce::var (analysisToJson (inputAnalysis).get()));
    o->setProperty ("frontAnalysis", juce::var (analysisToJson (result.INM).get()));
    o->setProperty ("masterAnalysis", juce::var (analysisToJson (result.OUTM).get()));
    // The var holds its own count on the reference-counted object, which therefore survives when
    // `o` goes.
    return juce::var (o.get());
}

// All rows are gathered before printing, because the label column is as wide as the longest label,
// and a delivery's file name may well be that one.
void MasterReport::print() const
{
    // The strings behind toRawUTF8() are temporaries that live until the end of this statement, so
    // the pointers hold for the whole printf call.
    std::printf ("mastered %s -> %s\n", options.demo ? "demo mix" : input.getFullPathName().toRawUTF8(),
                 output.getFullPathName().toRawUTF8());
    Rows rows {
        { "format", juce::String (deliveryFormatName (options.delivery.format)) + ", " + options.delivery.setting (sampleRate, options.encoders, outcome.kbitUsed) },
        { "target", fixed (goals.targetLufs, 1) + " LUFS" + targetOrigin() },
        { "reference", options.reference.isNotEmpty() ? reference.getFullPathName() : juce::String ("none") },
    };
    if (options.reference.isNotEmpty())
    {
        const auto& r = referenceProfile;
        // The two leading spaces in the labels set these rows under "reference". Range, crest and
        // width need a valid analysis; loudness and tonal balance do their own checks, so they can
        // show a figure when the others print "--".
        rows.insert (rows.end(), {
            { "  loudness", fixed (r.lufs) + " LUFS" },
            { "  loudness range", r.valid ? fixed (r.lra) + " LU" : "--" },
            { "  density (crest)", r.valid ? fixed (r.crest) + " dB" : "--" },
            { "  width", r.valid ? fixed (r.width, 1) + " %" : "--" },
            { "  tonal balance", tonalBalanceText (r) },
        });
    }
    rows.insert (rows.end(), {
        { "input loudness", fixed (result.inLufs) + " LUFS" },
        { "master loudness", fixed (result.outLufs) + " LUFS" },
        { "master true peak", fixed (result.outTp) + " dBTP" },
        { "limiter reduction", fixed (limiterReduction()) + " dB" },
        { "auto drive", result.autoDrive ? "yes" : "no" },
        { "density", densityApplies ? fixed (result.mD, 1) + " dB" : juce::String ("-- (the output stage sets it from the target and the ceiling)") },
        { "too loud", result.tooLoud ? juce::String ("yes: the target is out of reach under the ceiling") : juce::String ("no") },
        { "file loudness", fixed (written.lufs) + " LUFS (measured from the written file" + (isPcm (options.delivery.format) ? juce::String (")") : ", decoded)") },
        { "file true peak", fixed (written.peaks.trueDb) + " dBTP (ceiling " + fixed (goals.ceilingDb, 1) + " dBTP: "
                                 + ceilingVerdict (written.peaks.trueDb, goals.ceilingDb) + ")" },
        { "file sample peak", fixed (written.peaks.sampleDb) + " dBFS" },
    });
    // The limiter note appears only if this file needed tries of its own. With 0.3 dB from the
    // master and 0.2 dB from one further try it reads "(limiter lowered by 0.50 dB in 1 more
    // try)".
    for (const auto& d : outcome.deliveries)
        rows.push_back ({ d.file.getFileName(), juce::String (deliveryFormatName (d.delivery.format)) + ", " + d.delivery.setting (sampleRate, options.encoders, d.written.kbitUsed) + ": "
                              + fixed (d.written.peaks.trueDb) + " dBTP, " + fixed (d.written.lufs) + " LUFS"
                              + (isPcm (d.delivery.format) ? juce::String() : " decoded") + ": " + ceilingVerdict (d.written.peaks.trueDb, goals.ceilingDb)
                              + (d.safety.tries == 0 ? juce::String()
                                                     : " (limiter lowered by " + fixed (safety.limiterLoweredDb + d.safety.limiterLoweredDb)
                                                           + " dB in " + juce::String (d.safety.tries) + " more " + (d.safety.tries == 1 ? "try)" : "tries)")) });
    for (const auto& c : codecs)
        rows.push_back ({ juce::String (codecName (c.codec)) + " " + c.setting,
                          fixed (c.truePeakDb) + " dBTP, " + fixed (c.lufs) + " LUFS decoded (delay "
                              + juce::String (c.encoderDelaySamples) + " samples): " + ceilingVerdict (c.truePeakDb, goals.ceilingDb) });
    // Zero tries means that the first master already passed, so the row says so instead of
    // reporting a lowering of 0.00 dB.
    if (options.codecSafe)
        rows.push_back ({ "codec-safe", safety.tries == 0 ? juce::String ("no change needed")
                                                          : "limiter lowered by " + fixed (safety.limiterLoweredDb) + " dB in "
                                                                + juce::String (safety.tries) + (safety.tries == 1 ? " try" : " tries") });
    printRows (rows);
}
