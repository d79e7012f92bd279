/*
 * Turns the finished songs of an album into a JSON tree and into printed tables. Both forms read
 * the same songs and goals and take their before and after figures from one calculation, so they
 * cannot disagree about the spread. Nothing here changes a song: the results must be complete
 * before either form is asked for. A failed song stays in both lists with its reason, but is left
 * out of the spreads.
 */
#include "AlbumReport.h"

#include "Printing.h"
#include "Version.h"

#include <algorithm>
#include <cstdio>

// The leading space lets print() append the result straight after "LUFS"; a target from another
// source adds nothing. The preset branch dereferences the preset, so a targetFrom of preset
// requires one to be set.
juce::String AlbumReport::targetOrigin() const
{
    if (goals.targetFrom == TargetSource::reference)
        return " (the reference's loudness)";
    if (goals.targetFrom == TargetSource::preset)
        return " (preset " + juce::String (album.master.preset->name) + ")";
    return {};
}

// Before and after cover the same songs, the mastered ones. Counting a failed song on the before
// side alone would make the spread seem to change through its absence.
AlbumReport::Spreads AlbumReport::spreads() const
{
    // The before figures come from the input analysis and the after figures from the files as
    // written, not from the targets.
    std::vector<double> before, after;
    std::vector<TonalBalance> balancesBefore, balancesAfter;
    for (const auto& song : songs)
        if (song.mastered())
        {
            before.push_back (song.inputAnalysis.lufs);
            after.push_back (song.outcome.written.lufs);
            balancesBefore.push_back (tonalBalanceOf (song.inputAnalysis));
            balancesAfter.push_back (tonalBalanceOf (song.masterAnalysis));
        }
    return { loudnessSpread (before), loudnessSpread (after), tonalSpread (balancesBefore), tonalSpread (balancesAfter) };
}

// Figures that do not apply become null rather than a made-up number. In the album's own
// properties and in a song's first ones the key is still present, so a reader can rely on finding
// it.
juce::var AlbumReport::toJson() const
{
    const auto& options = album.master;
    // Ptr counts references and the juce::var made from it takes a share, so the tree stays alive
    // after the local pointers are gone.
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    o->setProperty ("version", programVersion());
    o->setProperty ("outputFolder", folder.getFullPathName());
    o->setProperty ("format", formatName (options.format));
    o->setProperty ("bitsPerSample", options.delivery.wordBits());
    o->setProperty ("target", inTenths (goals.targetLufs));
    o->setProperty ("targetFrom", describe (goals.targetFrom));
    o->setProperty ("ceiling", inTenths (goals.ceilingDb));
    // A default juce::var is written as null, which here means that no preset was chosen.
    o->setProperty ("preset", options.preset != nullptr ? juce::var (options.preset->name) : juce::var());
    o->setProperty ("keepRelative", album.keepRelative);
    o->setProperty ("keptLoudnessShare", album.keepRelative ? juce::var (keptLoudnessShare) : juce::var());
    o->setProperty ("tonalTarget", toneSource);
    juce::Array<juce::var> target;
    for (double band : tonalTarget)
        target.add (jsonNumber (band));
    o->setProperty ("tonalTargetBalance", target);

    juce::Array<juce::var> list;
    for (const auto& song : songs)
    {
        juce::DynamicObject::Ptr s = new juce::DynamicObject();
        s->setProperty ("input", song.input.getFullPathName());
        // A failed song gets null for output, so its planned path is not mistaken for a file that
        // exists. Its failure holds the reason, and for a mastered song the two are the other way
        // round.
        s->setProperty ("output", song.mastered() ? juce::var (song.output.getFullPathName()) : juce::var());
        s->setProperty ("failure", song.mastered() ? juce::var() : juce::var (song.whyNotMastered()));
        s->setProperty ("inLufs", jsonLevel (song.inputAnalysis.lufs));
        s->setProperty ("inLra", song.inputAnalysis.valid ? jsonNumber (song.inputAnalysis.lra) : juce::var());
        // The properties in this block are absent from a failed song, not null, so a reader should
        // look at failure first.
        if (song.mastered())
        {
            const auto& written = song.outcome.written;
            // The song's own target, which with --keep-relative can differ from the album's target
            // at the top level.
            s->setProperty ("target", inTenths ((float) song.targetLufs));
            s->setProperty ("writtenLufs", jsonLevel (written.lufs));
            s->setProperty ("writtenTruePeak", jsonLevel (written.peaks.trueDb));
            // Uses <= where the exit code uses >, so a peak exactly on the ceiling passes in both.
            s->setProperty ("withinCeiling", written.peaks.trueDb <= goals.ceilingDb);
            s->setProperty ("lra", song.masterAnalysis.valid ? jsonNumber (song.masterAnalysis.lra) : juce::var());
            s->setProperty ("limiterReduction", jsonNumber (song.outcome.limiterReductionDb()));
            juce::Array<juce::var> decoded;
            for (const auto& c : song.outcome.codecs)
            {
                juce::DynamicObject::Ptr d = new juce::DynamicObject();
                d->setProperty ("codec", codecName (c.codec));
                d->setProperty ("setting", c.setting);
                d->setProperty ("truePeakDb", jsonLevel (c.truePeakDb));
                d->setProperty ("lufs", jsonLevel (c.lufs));
                d->setProperty ("withinCeiling", c.truePeakDb <= goals.ceilingDb);
                decoded.add (juce::var (d.get()));
            }
            s->setProperty ("codecs", decoded);
            juce::Array<juce::var> deliveries;
            for (const auto& d : song.outcome.deliveries)
            {
                juce::DynamicObject::Ptr j = new juce::DynamicObject();
                j->setProperty ("file", d.file.getFullPathName());
                j->setProperty ("format", deliveryFormatName (d.delivery.format));
                // The rate is read from the delivered audio, whose samples were released after
                // mastering while sampleRate was kept.
                j->setProperty ("setting", d.delivery.setting (d.written.audio.sampleRate, options.encoders, d.written.kbitUsed));
                j->setProperty ("lufs", jsonLevel (d.written.lufs));
                j->setProperty ("truePeak", jsonLevel (d.written.peaks.trueDb));
                j->setProperty ("withinCeiling", d.written.peaks.trueDb <= goals.ceilingDb);
                j->setProperty ("tries", d.safety.tries);
                // Adds what the master's solve and this delivery each took off the limiter: 0.3 dB
                // for the master and 0.2 dB more for the file gives 0.5.
                j->setProperty ("limiterLoweredDb", jsonNumber (song.outcome.safety.limiterLoweredDb + d.safety.limiterLoweredDb));
                deliveries.add (juce::var (j.get()));
            }
            s->setProperty ("deliveries", deliveries);
            // Null without --codec-safe, so a count of tries is not read as a check that was asked
            // for.
            s->setProperty ("codecSafeTries", options.codecSafe ? juce::var (song.outcome.safety.tries) : juce::var());
        }
        list.add (juce::var (s.get()));
    }
    o->setProperty ("songs", list);

    const auto figures = spreads();
    // Gives both spreads the same shape, an object with before and after.
    auto pair = [] (double before, double after)
    {
        juce::DynamicObject::Ptr d = new juce::DynamicObject();
        d->setProperty ("before", jsonNumber (before));
        d->setProperty ("after", jsonNumber (after));
        return juce::var (d.get());
    };
    o->setProperty ("loudnessSpread", pair (figures.loudnessBefore, figures.loudnessAfter));
    o->setProperty ("tonalSpread", pair (figures.tonalBefore, figures.tonalAfter));
    return juce::var (o.get());
}

// Prints three blocks: the settings, a table of songs with their files, and the spreads. They go
// to stdout, apart from the progress lines that runAlbum sends to stderr.
void AlbumReport::print() const
{
    const auto& options = album.master;
    std::printf ("album of %d songs -> %s\n", (int) songs.size(), folder.getFullPathName().toRawUTF8());
    // A rate of 0 or less means none was set for the whole album, so it is left out here. For
    // 44100 Hz at 16 bits the row reads "wav, 44100 Hz, 16-bit, TPDF dither".
    Rows rows {
        { "format", juce::String (formatName (options.format)) + ", "
                        + (options.delivery.rate > 0.0 ? juce::String ((int) options.delivery.rate) + " Hz, " : juce::String())
                        + juce::String (options.delivery.wordBits()) + (options.asFloat ? "-bit float" : "-bit")
                        + (options.delivery.wordBits() == 16 ? ", TPDF dither" : "") },
        { "target", fixed (goals.targetLufs, 1) + " LUFS" + targetOrigin()
                        + (album.keepRelative ? ", for the loudest song; the others keep half their distance to it" : "") },
        { "ceiling", fixed (goals.ceilingDb, 1) + " dBTP" },
        { "tonal target", toneSource == "album" ? juce::String ("the songs' mean balance") : "the reference " + toneSource },
    };
    printRows (rows);

    std::printf ("\n");
    // The headings are one string in a two-column table, so the spacing is done by hand. A change
    // to a width in the song rows below needs the same change here.
    Rows table { { "song", "in LUFS  target  master LUFS  true peak       LRA    limiter  file" } };
    for (const auto& song : songs)
    {
        const auto name = song.input.getFileName();
        // A failed song has no written figures, so it gets a single row with its reason and no
        // rows for files or codecs.
        if (! song.mastered())
        {
            table.push_back ({ name, "FAILED: " + song.whyNotMastered() });
            continue;
        }
        const auto& written = song.outcome.written;
        // The numbers are padded on the left to 7, 6 and 11 characters, the lengths of "in LUFS",
        // "target" and "master LUFS". " ok  " and " OVER" are both five long, so the verdict does
        // not shift what follows.
        table.push_back ({ name, fixed (song.inputAnalysis.lufs).paddedLeft (' ', 7) + "  " + fixed (song.targetLufs, 1).paddedLeft (' ', 6)
                                     + "  " + fixed (written.lufs).paddedLeft (' ', 11) + "  " + fixed (written.peaks.trueDb).paddedLeft (' ', 6)
                                     + (written.peaks.trueDb <= goals.ceilingDb ? " ok  " : " OVER") + "  "
                                     + (song.masterAnalysis.valid ? fixed (song.masterAnalysis.lra, 1) : juce::String ("--")).paddedLeft (' ', 5) + " LU"
                                     + "  " + fixed (song.outcome.limiterReductionDb()).paddedLeft (' ', 5) + " dB  "
                                     + song.output.getFileName() });
        // The two spaces before the name place these rows under their song. For a format that is
        // not PCM the figures are marked "decoded", since they describe the file after decoding.
        for (const auto& d : song.outcome.deliveries)
            table.push_back ({ "  " + d.file.getFileName(),
                               juce::String (deliveryFormatName (d.delivery.format)) + ", "
                                   + d.delivery.setting (d.written.audio.sampleRate, options.encoders, d.written.kbitUsed) + ": "
                                   + fixed (d.written.peaks.trueDb) + " dBTP, " + fixed (d.written.lufs) + " LUFS"
                                   + (isPcm (d.delivery.format) ? juce::String() : " decoded") + ": "
                                   + ceilingVerdict (d.written.peaks.trueDb, goals.ceilingDb) });
        // These rows are the codec checks held in the outcome, named by codec and setting rather
        // than by a file.
        for (const auto& c : song.outcome.codecs)
            table.push_back ({ "  " + juce::String (codecName (c.codec)) + " " + c.setting,
                               fixed (c.truePeakDb) + " dBTP, " + fixed (c.lufs) + " LUFS decoded: " + ceilingVerdict (c.truePeakDb, goals.ceilingDb) });
    }
    printRows (table);

    const auto figures = spreads();
    std::printf ("\n");
    printRows ({
        { "loudness spread", fixed (figures.loudnessBefore) + " LU before, " + fixed (figures.loudnessAfter) + " LU after (loudest minus quietest)" },
        { "tonal spread", fixed (figures.tonalBefore) + " dB before, " + fixed (figures.tonalAfter) + " dB after (mean distance from the album's balance)" },
    });
}
