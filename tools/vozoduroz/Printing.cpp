/*
 * Turns figures into the text and JSON that the commands show, and prints messages and tables.
 * Everything rests on isMeasured: a level at the unmeasured mark, or one that is not finite,
 * becomes "--" in text and null in JSON. Fixed decimals and JSON numbers also lose the sign of a
 * negative zero. Messages go to stderr and tables to stdout, so the output of a command can be
 * piped without them.
 */
#include "Printing.h"

#include "engine/BandGrid.h"
#include "engine/Levels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

void fail (const juce::String& message)
{
    std::fprintf (stderr, "vozoduroz: %s\n", message.toRawUTF8());
}

// Returns the exit status, so a command can end with `return refuse (...)`.
int refuse (const juce::String& message)
{
    fail (message + " (see vozoduroz --help)");
    return exitBadCommandLine;
}

// An absolute path is taken as it stands, because getChildFile returns it unchanged.
juce::File fileFromArgument (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

// The margin of 1 also catches a level that lies just above the mark after arithmetic or a trip
// through float. NaN and both infinities count as unmeasured.
bool isMeasured (double level) { return std::isfinite (level) && level > unmeasuredLevel + 1.0; }

juce::String fixed (double v, int decimals)
{
    if (! isMeasured (v))
        return "--";
    const double scale = std::pow (10.0, decimals);
    // With two decimals, -0.004 scales to -0.4 and rounds to zero, so a plain 0.0 is printed as
    // "0.00"; -0.006 rounds to -1 and prints as "-0.01".
    return juce::String (std::round (v * scale) == 0.0 ? 0.0 : v, decimals);
}

juce::String excessDb (double dB)
{
    int decimals = 2;
    // 0.0004 rounds to zero at two and at three decimals and stops at four, printing "0.0004".
    // 0.00003 is still zero there, and the next test catches it.
    while (decimals < 4 && dB > 0.0 && std::round (dB * std::pow (10.0, decimals)) == 0.0)
        ++decimals;
    if (dB > 0.0 && std::round (dB * 1.0e4) == 0.0)
        return "under 0.0001";
    return fixed (dB, decimals);
}

// JSON has no infinity: a figure that overflowed is no figure.
juce::var jsonNumber (double v) { return ! std::isfinite (v) ? juce::var() : v == 0.0 ? juce::var (0.0) : juce::var (v); }

// Multiplying by the double 10.0 widens the float first. -14.1f is about -14.1000004, which
// becomes -141 when rounded, and then -14.1 as the nearest double.
juce::var inTenths (float goal) { return jsonNumber (std::round (goal * 10.0) / 10.0); }

juce::var jsonLevel (double v) { return isMeasured (v) ? jsonNumber (v) : juce::var(); }

juce::DynamicObject::Ptr analysisToJson (const SongAnalysis& a)
{
    // Guards the figures that mean nothing without a valid analysis. The loudness goes by its own
    // measured check, the spectrum by hasSpec, and the length is given in either case.
    auto figure = [&a] (double v) { return a.valid ? jsonNumber (v) : juce::var(); };
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    o->setProperty ("valid", a.valid);
    o->setProperty ("lufs", jsonLevel (a.lufs));
    o->setProperty ("crest", figure (a.crest));
    o->setProperty ("lra", figure (a.lra));
    o->setProperty ("pump", figure (a.pump));
    o->setProperty ("width", figure (a.width));
    o->setProperty ("asym", figure (a.asym));
    o->setProperty ("loudRms", a.valid ? jsonLevel (a.loudRms) : juce::var());
    o->setProperty ("pkSpread", figure (a.pkSpread));
    o->setProperty ("secs", jsonNumber (a.secs));
    juce::Array<juce::var> spec;
    for (double s : a.spec)
        spec.add (jsonNumber (s));
    o->setProperty ("spec", a.hasSpec ? juce::var (spec) : juce::var());
    return o;
}

// Widths are counted in characters and the padding is built by hand, since a field width in printf
// counts bytes and would misalign names with non-ASCII letters.
void printRows (const Rows& rows)
{
    int width = 0;
    for (const auto& row : rows)
        width = std::max (width, row.first.length());
    for (const auto& [label, value] : rows)
        std::printf ("  %s%s  %s\n", label.toRawUTF8(), juce::String::repeatedString (" ", width - label.length()).toRawUTF8(),
                     value.toRawUTF8());
}

juce::String tonalBalanceText (const SongAnalysis& a)
{
    if (! a.hasSpec)
        return "--";
    juce::String text;
    for (int k = 0; k < SongAnalysis::numBands; ++k)
    {
        const auto level = fixed (a.spec[k], 1);
        // fixed() writes no plus sign, so it is added here to levels of zero and above. An
        // unmeasured "--" also starts with "-" and therefore gets none.
        text << juce::String ((int) bandGridCentresHz[k]) << " Hz " << (level.startsWith ("-") ? "" : "+") << level << "  ";
    }
    return text.trim();
}

Rows analysisRows (const SongAnalysis& a)
{
    return {
        { "valid", a.valid ? "yes" : "no (too short or too quiet)" },
        { "integrated", fixed (a.lufs) + " LUFS" },
        { "crest", fixed (a.crest) + " dB" },
        { "loudness range", fixed (a.lra) + " LU" },
        { "pump", fixed (a.pump) + " dB" },
        { "width", fixed (a.width, 1) + " %" },
        { "asymmetry", fixed (a.asym) + " dB" },
        { "loudest RMS", fixed (a.loudRms) + " dB" },
        { "peak spread", fixed (a.pkSpread) + " dB" },
        { "length", fixed (a.secs, 1) + " s" },
        { "tonal balance", tonalBalanceText (a) },
    };
}

const char* describe (TargetSource source)
{
    switch (source)
    {
        case TargetSource::option: return "option";
        case TargetSource::reference: return "reference";
        case TargetSource::preset: return "preset";
        case TargetSource::parameterDefault: break;
    }
    return "default";
}

juce::String ceilingVerdict (double truePeakDb, double ceilingDb)
{
    // Equality is within the ceiling, the same boundary as MasterReport::withinCeiling.
    return truePeakDb <= ceilingDb ? juce::String ("within ceiling") : "OVER CEILING by " + fixed (truePeakDb - ceilingDb) + " dB";
}
