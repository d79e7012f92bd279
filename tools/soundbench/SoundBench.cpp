// zem_soundbench: how the master sounds, measured from outside on real music.
//
// Each case takes a 30-s segment A of a song, corrupts it with a seeded gain, low and high
// shelves, a peak and a side gain, and gives the result to each system: the input untouched,
// a plain baseline (1/3-octave mid/side magnitude match and a loudness gain), and the plug-in's
// processor through the command line's offline path, with a reference at MATCH 70 and 100 and
// without one. With the clean segment itself as the reference (the control) a perfect matcher
// restores A; with another segment B of the same song as the reference it should end near B.
// Scores are closed-form features (see SoundFeatures.h). A second part masters an excerpt of
// every song with the defaults and reports the spectral change it makes and the limiter's work.
//
//   zem_soundbench [--cases N] [--json FILE] [--jobs N] [--no-songs] [--songs-only] [--detail]
//                  [--conditions control,other,none]

#include "SoundFeatures.h"

#include "plugin/AudioFileReader.h"
#include "plugin/OfflineMastering.h"
#include "plugin/ParameterIds.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <tuple>

using namespace soundbench;

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;
// A segment's length also sets the shortest song accepted, since loadSongs asks for three of them.
constexpr double segmentSeconds = 30.0;
// One target serves our processor, the baseline and the loudness score, so the systems are
// compared at the same level. With the ceiling below it leaves -1 - (-14) = 13 dB between peak and
// loudness, the limit used for the reachable crest error.
constexpr double targetLufs = -14.0;
constexpr double ceilingDb = -1.0;
constexpr double songExcerptSeconds = 120.0;

// After loadSongs the audio has at least two channels and lasts at least 90 s. slice and
// Corruption::apply read channels 0 and 1 without checking, and runCase needs the length to place
// its two segments.
struct Song
{
    juce::String name, style;   // style: the package it comes from
    juce::AudioBuffer<float> audio;
    double rate = 0.0;
};

/** The songs of Debian's music packages that are installed, named with their package. */
std::vector<Song> loadSongs()
{
    struct Candidate { const char* file; const char* package; };
    const Candidate candidates[] = {
        { "/usr/share/games/asc/music/frontiers.mp3", "asc-music" },
        { "/usr/share/games/asc/music/machine_wars.mp3", "asc-music" },
        { "/usr/share/games/asc/music/time_to_strike.mp3", "asc-music" },
        { "/usr/share/games/singularity/music/A New Journey.ogg", "singularity-music" },
        { "/usr/share/games/singularity/music/Enemy Unknown.ogg", "singularity-music" },
        { "/usr/share/games/singularity/music/Through Space.ogg", "singularity-music" },
        { "/usr/share/hyperrogue/music/hr-savino-palace.ogg", "hyperrogue-music" },
        { "/usr/share/hyperrogue/music/hr3-hell.ogg", "hyperrogue-music" },
    };
    std::vector<Song> songs;
    for (const auto& c : candidates)
    {
        DecodedAudio decoded;
        juce::String error;
        // A file that is missing or does not decode is passed over without a message, so the song
        // list, and with it the spread of cases, depends on what is installed.
        if (! decodeAudioFile (juce::File (c.file), AcceptedLayouts::monoOrStereo, decoded, error))
            continue;
        // At 44.1 kHz the limit is 3 * 30 * 44100 = 3,969,000 samples. Three lengths leave at
        // least two lengths of start positions, which the fallback for segment B in runCase counts
        // on.
        if (decoded.audio.getNumSamples() < (int) (3.0 * segmentSeconds * decoded.sampleRate))
            continue;   // room for two segments apart
        // Mono becomes two equal channels. The resize must keep the existing content (the true
        // argument), because the new channel is then filled from channel 0.
        if (decoded.audio.getNumChannels() == 1)
        {
            decoded.audio.setSize (2, decoded.audio.getNumSamples(), true);
            decoded.audio.copyFrom (1, 0, decoded.audio, 0, 0, decoded.audio.getNumSamples());
        }
        songs.push_back ({ juce::File (c.file).getFileNameWithoutExtension(), c.package, std::move (decoded.audio),
                           decoded.sampleRate });
    }
    return songs;
}

// Copies a stretch of the first two channels into a new buffer. The caller must keep start +
// length within the audio, as nothing is clamped here.
juce::AudioBuffer<float> slice (const juce::AudioBuffer<float>& audio, int start, int length)
{
    juce::AudioBuffer<float> out (2, length);
    for (int ch = 0; ch < 2; ++ch)
        out.copyFrom (ch, 0, audio, ch, start, length);
    return out;
}

//==============================================================================
// The corruption: RBJ cookbook sections, run in double.
struct Section
{
    // The coefficients are already divided by a0, and the defaults pass the signal through
    // unchanged.
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;

    // One set of formulas gives both shelves: sign flips the terms that differ between the low and
    // the high one. At 0 dB, a is 1, numerator and denominator become equal and the section
    // changes nothing.
    static Section shelf (bool high, double rate, double hz, double gainDb, double q)
    {
        // Dividing by 40 rather than 20 makes a the square root of the amplitude gain, because the
        // shelf's full gain is a squared. For +6 dB, a is about 1.413 and the plateau about 1.995.
        const double a = std::pow (10.0, gainDb / 40.0), w = 2.0 * pi * hz / rate;
        const double cw = std::cos (w), alpha = std::sin (w) / (2.0 * q), s = 2.0 * std::sqrt (a) * alpha;
        const double sign = high ? -1.0 : 1.0;
        const double b0 = a * ((a + 1) - sign * (a - 1) * cw + s);
        const double b1 = sign * 2 * a * ((a - 1) - sign * (a + 1) * cw);
        const double b2 = a * ((a + 1) - sign * (a - 1) * cw - s);
        const double a0 = (a + 1) + sign * (a - 1) * cw + s;
        const double a1 = -sign * 2 * ((a - 1) + sign * (a + 1) * cw);
        const double a2 = (a + 1) + sign * (a - 1) * cw - s;
        return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };
    }

    // At hz the response is (alpha * a) / (alpha / a) = a squared, the full gainDb, and it returns
    // to 0 dB at both ends of the spectrum. A larger q makes the peak narrower.
    static Section peak (double rate, double hz, double gainDb, double q)
    {
        const double a = std::pow (10.0, gainDb / 40.0), w = 2.0 * pi * hz / rate;
        const double cw = std::cos (w), alpha = std::sin (w) / (2.0 * q);
        const double a0 = 1 + alpha / a;
        return { (1 + alpha * a) / a0, -2 * cw / a0, (1 - alpha * a) / a0, -2 * cw / a0, (1 - alpha / a) / a0 };
    }

    // Filters in place. The state starts at zero on each call, so a channel has to go through in
    // one call; splitting it into blocks would restart the filter at each boundary.
    void run (float* x, int n) const
    {
        double z1 = 0, z2 = 0;
        for (int i = 0; i < n; ++i)
        {
            const double in = x[i], out = b0 * in + z1;
            // z1 takes the old z2, so it must be updated before z2 is overwritten on the next
            // line. Input and output are held in locals because x[i] is replaced afterwards.
            z1 = b1 * in - a1 * out + z2;
            z2 = b2 * in - a2 * out;
            x[i] = (float) out;
        }
    }
};

struct Corruption
{
    // The defaults are all 0 dB, which leaves the sound as it is. peakHz only matters once peakDb
    // is not 0.
    double gainDb = 0, lowShelfDb = 0, peakHz = 1000, peakDb = 0, highShelfDb = 0, sideDb = 0;

    // The order of the draws decides which random number reaches which field. Moving, adding or
    // removing one changes the corruption of every case after that point, even with the same seed,
    // and makes older results incomparable.
    static Corruption draw (std::mt19937& random)
    {
        auto uniform = [&random] (double lo, double hi) { return std::uniform_real_distribution<double> (lo, hi) (random); };
        Corruption c;
        c.gainDb = uniform (-12.0, 3.0);
        c.lowShelfDb = uniform (-6.0, 6.0);
        // Drawing the logarithm evenly spreads the peak evenly over octaves. From 250 to 4000 Hz
        // are four octaves, so half the draws fall below 1000 Hz; an even draw in Hz would put
        // only a fifth there.
        c.peakHz = std::exp (uniform (std::log (250.0), std::log (4000.0)));
        c.peakDb = uniform (-6.0, 6.0);
        c.highShelfDb = uniform (-6.0, 6.0);
        c.sideDb = uniform (-6.0, 3.0);
        return c;
    }

    // Works on a copy, so the clean segment stays available as goal and reference. Samples are not
    // clipped here, so a boosted input may go beyond full scale.
    juce::AudioBuffer<float> apply (const juce::AudioBuffer<float>& clean, double rate) const
    {
        juce::AudioBuffer<float> out (clean);
        const Section sections[] = { Section::shelf (false, rate, 120.0, lowShelfDb, 0.7),
                                     Section::peak (rate, peakHz, peakDb, 1.0),
                                     Section::shelf (true, rate, 5000.0, highShelfDb, 0.7) };
        // Both channels go through the same sections, so the filters colour mid and side alike and
        // leave only the side gain to change the width.
        for (int ch = 0; ch < 2; ++ch)
            for (const auto& s : sections)
                s.run (out.getWritePointer (ch), out.getNumSamples());
        const double side = std::pow (10.0, sideDb / 20.0), gain = std::pow (10.0, gainDb / 20.0);
        float* l = out.getWritePointer (0);
        float* r = out.getWritePointer (1);
        for (int i = 0; i < out.getNumSamples(); ++i)
        {
            // Both l[i] and r[i] must be read before either is written. With l = 0.5, r = 0.1 and
            // the side halved, m = 0.3 and s = 0.1, which gives 0.4 and 0.2 before the overall
            // gain.
            const double m = 0.5 * (l[i] + r[i]), s = 0.5 * (l[i] - r[i]) * side;
            l[i] = (float) (gain * (m + s));
            r[i] = (float) (gain * (m - s));
        }
        return out;
    }

    juce::var toJson() const
    {
        // The returned var holds a counted reference to the object and frees it, so there is no
        // delete here or in the other JSON helpers.
        auto* o = new juce::DynamicObject();
        o->setProperty ("gainDb", gainDb);
        o->setProperty ("lowShelf120HzDb", lowShelfDb);
        o->setProperty ("peakHz", peakHz);
        o->setProperty ("peakDb", peakDb);
        o->setProperty ("highShelf5kHzDb", highShelfDb);
        o->setProperty ("sideDb", sideDb);
        return juce::var (o);
    }
};

//==============================================================================
// Our processor, driven as the command line drives it.
struct OursRun
{
    // Stays false when the reference does not load or the solver gives no valid result. The master
    // is then empty and must not be scored.
    bool ok = false;
    juce::AudioBuffer<float> master;
    double limiterMaxGrDb = 0.0;    // the solver's figure: the largest reduction
    double limiterMeanGrDb = 0.0;   // mean over the render's blocks of each block's largest
};

// Takes the value in the parameter's own units, such as dB or percent, and converts it to the 0 to
// 1 range that hosts use. The id must name a parameter of the processor, since the pointer is used
// at once.
void setPlain (ZIDevevoVodidavad& processor, const char* id, float value)
{
    auto* parameter = processor.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

// Each call builds its own processor, so no setting or measurement carries over between runs and
// parallel cases share none. An empty reference file means mastering without one, and matchPercent
// is then ignored.
OursRun runOurs (const juce::AudioBuffer<float>& song, double rate, const juce::File& reference, float matchPercent)
{
    OursRun run;
    ZIDevevoVodidavad processor;
    if (reference != juce::File())
    {
        // The rate and block size are set and the processor prepared before the reference is
        // loaded.
        processor.setRateAndBufferSizeDetails (rate, OfflineMastering::blockSize);
        processor.prepareToPlay (rate, OfflineMastering::blockSize);
        if (! processor.loadReferenceAndWait (reference))
            return run;
        setPlain (processor, parameterId::refOn, 1.0f);
        setPlain (processor, parameterId::match, matchPercent);
        // These are set to 1 at either MATCH value, so the rows for 70 and 100 differ in
        // matchPercent alone.
        for (auto id : { parameterId::refBal, parameterId::refDen, parameterId::refPump, parameterId::refWid })
            setPlain (processor, id, 1.0f);
    }
    // Target and ceiling are set with or without a reference. Every other parameter not set here
    // keeps the processor's default.
    setPlain (processor, parameterId::target, (float) targetLufs);
    setPlain (processor, parameterId::ceiling, (float) ceilingDb);

    OfflineMastering::record (processor, song, rate);
    // The solve works on what record has just taken in, and rendering follows only when its result
    // is valid. The three steps must stay in this order.
    const auto result = OfflineMastering::solve (processor);
    if (! result.valid)
        return run;

    double grSum = 0.0;
    int blocks = 0;
    // The callback reads the limiter meter as the render goes on. Blocks reported with a negative
    // firstFrame are left out of both the sum and the count, so they do not pull the mean.
    run.master = OfflineMastering::render (processor, song, [&] (int firstFrame, int) {
        if (firstFrame >= 0)
        {
            grSum += processor.meters.limiterGrDb.load();
            ++blocks;
        }
    });
    run.limiterMaxGrDb = result.limGr;
    run.limiterMeanGrDb = blocks > 0 ? grSum / blocks : 0.0;
    run.ok = true;
    return run;
}

//==============================================================================
// Scores.
enum Metric { barkMid, barkSide, widthError, crestError, reachableCrestError, loudnessError, truePeak, subLift,
              correlationDrop, metricCount };
// The Metric value is the index into Score and into both name tables, so a new metric needs an
// entry at the same place in all three, before metricCount. Larger must mean worse, because
// summarise takes the maximum as the worst case.
const char* metricNames[metricCount] = { "barkMidDb", "barkSideDb", "widthErrorDb", "crestErrorDb", "reachableCrestErrorDb",
                                         "loudnessErrorLu", "truePeakDbtp", "liftBelow30HzDb", "correlationDrop" };
const char* metricHeads[metricCount] = { "Bark mid", "Bark side", "width err", "crest err", "crest err*", "loud err", "true peak",
                                         "<30 Hz lift", "corr drop" };

// This and conditionsRun are written only while main reads its arguments, before any worker thread
// starts. The workers then read them without a lock.
bool printDetail = false;   // --detail: each system's figures and Bark differences per case, on stderr
juce::StringArray conditionsRun { "control", "other", "none" };   // --conditions: which of ours to run

// Limits only the runs of our processor. The input and baseline rows are scored whatever was
// chosen.
bool runsCondition (const char* condition) { return conditionsRun.contains (condition); }

using Score = std::array<double, metricCount>;

/** Largest rise of the mid spectrum below 30 Hz (1/3 octaves at 20 and 25 Hz) from `before` to
    `after`, at equal loudness. */
double liftBelow30Hz (const Features& before, const Features& after)
{
    // Taking off the loudness change keeps a plain gain from counting as lift: a band up 3 dB in a
    // master 2 LU louder gives 1 dB. The loop ends at the first centre of 30 Hz or more, so it
    // relies on centres in rising order.
    double lift = -100.0;
    for (int b = 0; b < thirdOctaveBands && thirdOctaveCentreHz (b) < 30.0; ++b)
        lift = std::max (lift, (after.spectra.midThird[(size_t) b] - before.spectra.midThird[(size_t) b]) - (after.lufs - before.lufs));
    return lift;
}

// Three things are compared: the output with the goal for spectrum, width and crest, with the
// fixed target for loudness, and with the corrupted input for sub lift and correlation.
// matchingGoal says whether the goal was really given as a reference.
Score score (const Features& out, const Features& goal, const Features& input, bool matchingGoal)
{
    Score s {};
    s[barkMid] = shapeDistance (out.spectra.midBark.data(), goal.spectra.midBark.data(), barkBands);
    s[barkSide] = shapeDistance (out.spectra.sideBark.data(), goal.spectra.sideBark.data(), barkBands);
    s[widthError] = std::abs (out.widthDb - goal.widthDb);
    // This counts the full difference, even the part no master at this level could avoid. For a
    // goal PLR of 16 dB and an output of 12.5 dB it gives 3.5, while the reachable error below
    // compares with 13 and gives 0.5.
    s[crestError] = std::abs (out.plrDb() - goal.plrDb());
    // A master at the target under the ceiling cannot keep a crest above ceiling - target.
    s[reachableCrestError] = std::abs (out.plrDb() - std::min (goal.plrDb(), ceilingDb - targetLufs));
    s[loudnessError] = std::abs (out.lufs - targetLufs);
    s[truePeak] = out.truePeakDb;
    // The correlation drop that follows is negative when the output is above its bar. With input
    // 0.9, goal 0.7 and output 0.75 it is -0.05 when matching the goal, but 0.15 when there is no
    // reference to justify the widening.
    s[subLift] = liftBelow30Hz (input, out);
    // Matching a wider reference may lower the correlation as far as the reference's own.
    s[correlationDrop] = std::min (input.correlation, matchingGoal ? goal.correlation : 1.0) - out.correlation;
    return s;
}

/** One line per system for --detail: its crest, width and correlation against the goal's, and
    the Bark mid and side differences from the goal (mean removed), dB. */
void printDetailLine (int index, const juce::String& row, const Features& out, const Features& goal)
{
    // The whole report is gathered in one string and written with one call, so that reports from
    // cases running in parallel do not get mixed up.
    juce::String line;
    line << "case " << index << " " << row << ": PLR " << juce::String (out.plrDb(), 2) << " / "
         << juce::String (goal.plrDb(), 2) << " width " << juce::String (out.widthDb, 2) << " / "
         << juce::String (goal.widthDb, 2) << " corr " << juce::String (out.correlation, 3) << " / "
         << juce::String (goal.correlation, 3);
    for (const auto& [name, a, b] : { std::make_tuple ("mid", out.spectra.midBark.data(), goal.spectra.midBark.data()),
                                      std::make_tuple ("side", out.spectra.sideBark.data(), goal.spectra.sideBark.data()) })
    {
        // Removing the mean leaves only the difference in shape. Differences of 3, 1 and 2 dB have
        // a mean of 2 and print as 1, -1 and 0.
        double mean = 0.0;
        for (int i = 0; i < barkBands; ++i)
            mean += a[i] - b[i];
        mean /= barkBands;
        line << "\n   " << name << ":";
        for (int i = 0; i < barkBands; ++i)
            line << " " << juce::String (a[i] - b[i] - mean, 1);
    }
    std::fprintf (stderr, "%s\n", line.toRawUTF8());
}

/** The tables' rows: a system in a condition, in print order. */
const char* const rowNames[] = {
    "control/input", "control/baseline", "control/ours MATCH 70", "control/ours MATCH 100",
    "other/input", "other/baseline", "other/ours MATCH 70", "other/ours MATCH 100",
    "none/input", "none/ours",
};

struct CaseResult
{
    juce::String song, style;
    double startA = 0, startB = 0;
    Corruption corruption;
    // Keyed by the strings in rowNames. A row is absent when its condition was not chosen or our
    // processor gave no master, so readers must look it up rather than assume it is there.
    std::map<juce::String, Score> scores;
    double seconds = 0;
};

// A failed write is only reported on stderr, and the path is returned all the same.
juce::File writeTemporaryWav (const juce::File& folder, const juce::String& name, const juce::AudioBuffer<float>& audio,
                              double rate)
{
    const auto file = folder.getChildFile (name);
    juce::String error;
    if (! writeWavFile (file, audio, rate, true, error))
        std::fprintf (stderr, "zem_soundbench: %s\n", error.toRawUTF8());
    return file;
}

// index is the number over all cases and sets the seed and the file names; ofSong is the number
// within this song and sets the position of A. The result depends on these and not on which thread
// runs the case.
CaseResult runCase (const Song& song, int index, int ofSong, int casesOfSong, const juce::File& folder)
{
    const auto started = std::chrono::steady_clock::now();
    CaseResult result;
    result.song = song.name;
    result.style = song.style;
    const double rate = song.rate;
    const int length = (int) (segmentSeconds * rate);
    const int total = song.audio.getNumSamples();

    // A walks through the song over its cases; B is the segment half a song away.
    const int room = total - length;
    // The starts lie between 10 and 90 percent of the room, each in the middle of its share. For a
    // 200-s song with three cases the room is 170 s and A starts at about 39.7, 85 and 130.3 s.
    const int startA = (int) ((double) room * (0.1 + 0.8 * (ofSong + 0.5) / std::max (1, casesOfSong)));
    // The remainder wraps B round so that it still fits before the song's end. With A at 85 s in a
    // 200-s song, 185 wraps to 15 s.
    int startB = (startA + total / 2) % room;
    // In short songs the wrapped B can overlap A, and B then goes to the end of the song farther
    // from it. For 100 s, A starts at 35 s and B at 85 mod 70 = 15 s, too near, so B moves to 0.
    // Songs of three lengths or more always have room for this.
    if (std::abs (startB - startA) < length)
        startB = startA >= room / 2 ? 0 : room;
    result.startA = startA / rate;
    result.startB = startB / rate;

    // Seeding from the index gives a case the same corruption for any number of jobs and in any
    // finishing order.
    std::mt19937 random (1000u + (unsigned) index);
    result.corruption = Corruption::draw (random);
    const auto clean = slice (song.audio, startA, length);
    const auto other = slice (song.audio, startB, length);
    const auto input = result.corruption.apply (clean, rate);

    // The input's features are measured once here, as every row's score needs them for sub lift
    // and correlation.
    const auto cleanFeatures = measure (clean, rate), otherFeatures = measure (other, rate);
    const auto inputFeatures = measure (input, rate);
    const auto prefix = "case" + juce::String (index);
    // Our processor takes its reference as a file, while the baseline takes the buffer. The index
    // in the name keeps parallel cases apart in the shared folder.
    const auto cleanFile = writeTemporaryWav (folder, prefix + "-A.wav", clean, rate);
    const auto otherFile = writeTemporaryWav (folder, prefix + "-B.wav", other, rate);

    // Rows under "none/" had no reference, so the goal's correlation may not excuse a drop there.
    // The row name must match one in rowNames exactly, or its score stays out of the tables.
    auto scoreInto = [&] (const juce::String& row, const juce::AudioBuffer<float>& out, const Features& goal)
    {
        const auto features = measure (out, rate);
        result.scores[row] = score (features, goal, inputFeatures, ! row.startsWith ("none/"));
        if (printDetail)
            printDetailLine (index, row, features, goal);
    };

    // The input is scored against itself as the starting point. Passing false makes its
    // correlation drop 0; with true, a goal of lower correlation would turn it negative.
    result.scores["control/input"] = score (inputFeatures, cleanFeatures, inputFeatures, false);
    result.scores["other/input"] = score (inputFeatures, otherFeatures, inputFeatures, false);
    // Without a reference the goal is still the clean segment, so the untouched input has the same
    // score as in the control.
    result.scores["none/input"] = result.scores["control/input"];
    if (printDetail)
        printDetailLine (index, "control/input", inputFeatures, cleanFeatures);
    scoreInto ("control/baseline", baselineMatch (input, clean, rate, targetLufs), cleanFeatures);
    scoreInto ("other/baseline", baselineMatch (input, other, rate, targetLufs), otherFeatures);

    const std::pair<const char*, float> matches[] = { { "ours MATCH 70", 70.0f }, { "ours MATCH 100", 100.0f } };
    for (const auto& [name, match] : matches)
    {
        // A run that fails adds no row, so it lowers the count in the summary instead of entering
        // a false score.
        if (runsCondition ("control"))
            if (const auto control = runOurs (input, rate, cleanFile, match); control.ok)
                scoreInto (juce::String ("control/") + name, control.master, cleanFeatures);
        if (runsCondition ("other"))
            if (const auto towardsOther = runOurs (input, rate, otherFile, match); towardsOther.ok)
                scoreInto (juce::String ("other/") + name, towardsOther.master, otherFeatures);
    }
    if (runsCondition ("none"))
        if (const auto plain = runOurs (input, rate, {}, 0.0f); plain.ok)
            scoreInto ("none/ours", plain.master, cleanFeatures);

    // Deleting the files here, after the last run that reads them, keeps the temporary folder down
    // to the cases in progress.
    cleanFile.deleteFile();
    otherFile.deleteFile();
    result.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    return result;
}

//==============================================================================
double median (std::vector<double> v)
{
    // The vector is taken by value, so sorting leaves the caller's order alone. An empty one gives
    // NaN, and an even count the mean of the middle two: 1, 2, 4 and 10 give 3.
    if (v.empty())
        return std::nan ("");
    std::sort (v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

struct Summary
{
    Score medians {}, worst {};
    int count = 0;
};

std::map<juce::String, Summary> summarise (const std::vector<CaseResult>& cases)
{
    std::map<juce::String, Summary> summaries;
    // Every row gets an entry, even with no scores, because printTables looks rows up with at(),
    // which throws on a missing key. Such a row has count 0 and NaN figures.
    for (const char* row : rowNames)
    {
        Summary s;
        for (int m = 0; m < metricCount; ++m)
        {
            std::vector<double> values;
            for (const auto& c : cases)
                if (auto it = c.scores.find (row); it != c.scores.end())
                    values.push_back (it->second[(size_t) m]);
            s.count = (int) values.size();
            s.medians[(size_t) m] = median (values);
            s.worst[(size_t) m] = values.empty() ? std::nan ("") : *std::max_element (values.begin(), values.end());
        }
        summaries[row] = s;
    }
    return summaries;
}

void printTables (const std::map<juce::String, Summary>& summaries)
{
    const std::pair<const char*, const char*> conditions[] = {
        { "control", "the clean segment itself as the reference: distance to it" },
        { "other", "another segment of the same song as the reference: distance to that reference" },
        { "none", "no reference: distance to the clean segment" },
    };
    for (const auto& [condition, title] : conditions)
    {
        std::printf ("\n%s (%s), median / worst\n", condition, title);
        std::printf ("%-16s", "system");
        for (int m = 0; m < metricCount; ++m)
            std::printf (" %13s", metricHeads[m]);
        std::printf ("\n");
        for (const char* name : rowNames)
        {
            const juce::String row (name);
            // The slash belongs to the comparison, so that a condition matches as a whole name and
            // not as the start of a longer one.
            if (! row.startsWith (juce::String (condition) + "/"))
                continue;
            const auto& s = summaries.at (row);
            // The shortened name is a temporary String, and its text pointer holds only until this
            // call ends. It must not be kept in a variable for later.
            std::printf ("%-16s", row.fromFirstOccurrenceOf ("/", false, false).toRawUTF8());
            // Two numbers of width 6 and the slash fill 13 characters, the width of the heads
            // above. Change both formats together or the columns drift apart.
            for (int m = 0; m < metricCount; ++m)
                std::printf (" %6.2f/%6.2f", s.medians[(size_t) m], s.worst[(size_t) m]);
            std::printf ("\n");
        }
    }
}

//==============================================================================
// Part two: each song's excerpt mastered with the defaults.
struct SongChange
{
    juce::String song, style;
    double riseDb = 0, riseHz = 0, cutDb = 0, cutHz = 0, liftBelow30HzDb = 0;
    double limiterMaxGrDb = 0, limiterMeanGrDb = 0, lufs = 0, truePeakDb = 0;
    bool ok = false;
};

// Masters without a reference, so only target and ceiling are set and the rest stays at the
// defaults. If there is no valid master, ok stays false and the figures stay 0.
SongChange masterSong (const Song& song)
{
    SongChange change;
    change.song = song.name;
    change.style = song.style;
    const int total = song.audio.getNumSamples();
    const int length = std::min (total, (int) (songExcerptSeconds * song.rate));
    // Takes the middle of the song: with 300 s the excerpt starts at 90 s. A song shorter than the
    // excerpt is used whole, from 0.
    const auto excerpt = slice (song.audio, (total - length) / 2, length);
    const auto run = runOurs (excerpt, song.rate, {}, 0.0f);
    if (! run.ok)
        return change;
    const auto before = measure (excerpt, song.rate), after = measure (run.master, song.rate);
    // The start values lie outside any likely change, so the first band that counts replaces both.
    change.riseDb = -100.0;
    change.cutDb = 100.0;
    for (int b = 0; b < thirdOctaveBands; ++b)
    {
        const double a = after.spectra.midThird[(size_t) b], i = before.spectra.midThird[(size_t) b];
        // Bands with next to no energy before or after would give meaningless differences, and so
        // would those close to half the sample rate. At 44.1 kHz the limit is 19845 Hz, which
        // leaves out the 20 kHz band.
        if (a < -150.0 || i < -150.0 || thirdOctaveCentreHz (b) > 0.45 * song.rate)
            continue;
        // The change is taken at equal loudness: a band up 5 dB in a master 4 LU louder counts as
        // a 1 dB rise.
        const double d = (a - i) - (after.lufs - before.lufs);
        if (d > change.riseDb)
        {
            change.riseDb = d;
            change.riseHz = thirdOctaveCentreHz (b);
        }
        if (d < change.cutDb)
        {
            change.cutDb = d;
            change.cutHz = thirdOctaveCentreHz (b);
        }
    }
    change.liftBelow30HzDb = liftBelow30Hz (before, after);
    change.limiterMaxGrDb = run.limiterMaxGrDb;
    change.limiterMeanGrDb = run.limiterMeanGrDb;
    change.lufs = after.lufs;
    change.truePeakDb = after.truePeakDb;
    change.ok = true;
    return change;
}

//==============================================================================
template <typename Job>
auto runParallel (int count, int jobs, Job job)
{
    using Result = decltype (job (0));
    // The results are made at full size first, so each worker writes its own element without a
    // lock and the vector never moves. The job's result type therefore needs a default
    // constructor.
    std::vector<Result> results ((size_t) count);
    // Each next++ hands out an index once, so a thread that finishes early takes the next job and
    // long cases do not hold up the others.
    std::atomic<int> next { 0 };
    std::vector<std::thread> threads;
    // At least one thread runs, so --jobs 0, or a value that is not a number and reads as 0, still
    // does the work.
    for (int t = 0; t < std::max (1, jobs); ++t)
        threads.emplace_back ([&] {
            for (int i = next++; i < count; i = next++)
                results[(size_t) i] = job (i);
        });
    // The threads use next, results and job by reference, so all must be joined before this
    // function returns.
    for (auto& thread : threads)
        thread.join();
    return results;
}

juce::var scoreToJson (const Score& s)
{
    auto* o = new juce::DynamicObject();
    for (int m = 0; m < metricCount; ++m)
        o->setProperty (metricNames[m], s[(size_t) m]);
    return juce::var (o);
}

int usage()
{
    std::fprintf (stderr, "usage: zem_soundbench [--cases N] [--json FILE] [--jobs N] [--no-songs] [--songs-only] [--detail]\n"
                         "                      [--conditions control,other,none]\n");
    return 2;
}
} // namespace

int main (int argc, char** argv)
{
    // Lives until main returns, so JUCE is set up before the first processor is created and shut
    // down after the last is gone.
    juce::ScopedJuceInitialiser_GUI juceInit;
    int caseCount = 24, jobs = 2;
    juce::File jsonFile = juce::File::getCurrentWorkingDirectory().getChildFile ("soundbench.json");
    bool cases = true, songsPart = true;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        // An option that needs a value but comes last fails this test, matches nothing further
        // down and ends in the usage text with exit code 2.
        if (arg == "--cases" && i + 1 < argc)
            caseCount = juce::String (argv[++i]).getIntValue();
        else if (arg == "--jobs" && i + 1 < argc)
            jobs = juce::String (argv[++i]).getIntValue();
        else if (arg == "--json" && i + 1 < argc)
            jsonFile = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
        else if (arg == "--no-songs")
            songsPart = false;
        else if (arg == "--songs-only")
            cases = false;
        else if (arg == "--detail")
            printDetail = true;
        else if (arg == "--conditions" && i + 1 < argc)
            conditionsRun = juce::StringArray::fromTokens (argv[++i], ",", "");
        else
            return usage();
    }

    // Loaded once and then only read, so the workers share the songs without copies or locks.
    const auto songs = loadSongs();
    if (songs.empty())
    {
        std::fprintf (stderr, "zem_soundbench: no songs found (install asc-music)\n");
        return 1;
    }
    std::printf ("%d songs:", (int) songs.size());
    for (const auto& s : songs)
        std::printf (" %s (%s)", s.name.toRawUTF8(), s.style.toRawUTF8());
    std::printf ("\n");

    auto* root = new juce::DynamicObject();
    // The var owns the object from here on. The plain pointer above is only a handy way to set
    // properties and is valid as long as rootVar lives.
    juce::var rootVar (root);
    root->setProperty ("targetLufs", targetLufs);
    root->setProperty ("ceilingDbtp", ceilingDb);

    // The time in milliseconds keeps the temporary files of separate runs apart.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("zem-soundbench-" + juce::String (juce::Time::currentTimeMillis()));
    folder.createDirectory();

    if (cases)
    {
        const auto started = std::chrono::steady_clock::now();
        const int songCount = (int) songs.size();
        const auto results = runParallel (caseCount, jobs, [&] (int i)
        {
            // The remainder goes to the first songs, one case each. With 24 cases and 5 songs,
            // songs 0 to 3 get 5 and song 4 gets 4. Case 7 is then song 7 % 5 = 2, its case number
            // 7 / 5 = 1 counted from 0.
            const int casesOfSong = caseCount / songCount + (i % songCount < caseCount % songCount ? 1 : 0);
            auto r = runCase (songs[(size_t) (i % songCount)], i, i / songCount, casesOfSong, folder);
            std::fprintf (stderr, "case %d (%s) %.1f s\n", i, r.song.toRawUTF8(), r.seconds);
            return r;
        });
        // This is the time for the whole part. With several jobs it is less than the sum of the
        // cases' own times.
        const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        const auto summaries = summarise (results);
        std::printf ("%d cases, %.0f s", caseCount, seconds);
        printTables (summaries);

        juce::Array<juce::var> caseArray;
        // The results are in order of case index, whatever order the threads finished in.
        for (const auto& c : results)
        {
            auto* o = new juce::DynamicObject();
            o->setProperty ("song", c.song);
            o->setProperty ("style", c.style);
            o->setProperty ("segmentASeconds", c.startA);
            o->setProperty ("segmentBSeconds", c.startB);
            o->setProperty ("corruption", c.corruption.toJson());
            auto* scores = new juce::DynamicObject();
            for (const auto& [row, s] : c.scores)
                scores->setProperty (row, scoreToJson (s));
            o->setProperty ("scores", juce::var (scores));
            caseArray.add (juce::var (o));
        }
        root->setProperty ("cases", caseArray);
        auto* table = new juce::DynamicObject();
        for (const auto& [row, s] : summaries)
        {
            auto* o = new juce::DynamicObject();
            o->setProperty ("count", s.count);
            o->setProperty ("median", scoreToJson (s.medians));
            o->setProperty ("worst", scoreToJson (s.worst));
            table->setProperty (row, juce::var (o));
        }
        root->setProperty ("summary", juce::var (table));
        root->setProperty ("seconds", seconds);
    }

    if (songsPart)
    {
        const auto changes = runParallel ((int) songs.size(), jobs, [&] (int i) { return masterSong (songs[(size_t) i]); });
        std::printf ("\nthe default master of each song's middle %.0f s at %.0f LUFS, %.0f dBTP: mid 1/3-octave change "
                     "at equal loudness, the output limiter's reduction\n",
                     songExcerptSeconds, targetLufs, ceilingDb);
        std::printf ("%-24s %-18s %16s %16s %11s %9s %9s %8s %8s\n", "song", "style", "largest rise", "largest cut",
                     "<30 Hz lift", "GR max", "GR mean", "LUFS", "dBTP");
        juce::Array<juce::var> songArray;
        for (const auto& c : changes)
        {
            // A song without a master is shown in the table but gets no entry in the JSON file.
            if (! c.ok)
            {
                std::printf ("%-24s no master\n", c.song.toRawUTF8());
                continue;
            }
            std::printf ("%-24s %-18s %+6.2f @ %5.0f Hz %+6.2f @ %5.0f Hz %+11.2f %9.2f %9.3f %8.2f %8.2f\n",
                         c.song.toRawUTF8(), c.style.toRawUTF8(), c.riseDb, c.riseHz, c.cutDb, c.cutHz, c.liftBelow30HzDb,
                         c.limiterMaxGrDb, c.limiterMeanGrDb, c.lufs, c.truePeakDb);
            auto* o = new juce::DynamicObject();
            o->setProperty ("song", c.song);
            o->setProperty ("style", c.style);
            o->setProperty ("largestRiseDb", c.riseDb);
            o->setProperty ("largestRiseHz", c.riseHz);
            o->setProperty ("largestCutDb", c.cutDb);
            o->setProperty ("largestCutHz", c.cutHz);
            o->setProperty ("liftBelow30HzDb", c.liftBelow30HzDb);
            o->setProperty ("limiterMaxGrDb", c.limiterMaxGrDb);
            o->setProperty ("limiterMeanGrDb", c.limiterMeanGrDb);
            o->setProperty ("lufs", c.lufs);
            o->setProperty ("truePeakDbtp", c.truePeakDb);
            songArray.add (juce::var (o));
        }
        root->setProperty ("songs", songArray);
    }

    // Comes after both parts have joined their threads, so no case can still be using the folder.
    folder.deleteRecursively();
    // A part that was switched off leaves its keys out of the file. The exit code is 1 when the
    // file cannot be written, as it is when no songs are found.
    if (! jsonFile.replaceWithText (juce::JSON::toString (rootVar)))
    {
        std::fprintf (stderr, "zem_soundbench: cannot write %s\n", jsonFile.getFullPathName().toRawUTF8());
        return 1;
    }
    std::printf ("\nwritten: %s\n", jsonFile.getFullPathName().toRawUTF8());
    return 0;
}
