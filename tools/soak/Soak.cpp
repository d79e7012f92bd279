// zem_soak: a long session through the processor, unpaced, in blocks of 64 at 48 kHz. A 60 s
// recording, its master, then every 10 s of audio a goal changed as a user would, with host
// automation and A/B listening in between. Reports memory, block times against the real-time
// budget and solves, and fails when a sample is not finite or a playing master crosses its
// ceiling.
#include "DemoMix.h"

#include "plugin/AudioFileReader.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

namespace
{
constexpr double hostRate = 48000.0;
constexpr int blockSize = 64;
constexpr int blocksPerSecond = 750;                                   // 48000 / 64
constexpr double budgetMicroseconds = 1.0e6 * blockSize / hostRate;    // 1333.3 us

// The session, in blocks of audio.
constexpr int recordBlocks = 60 * blocksPerSecond;
// Within a cycle the goal changes at 0 s, automation runs from 2 to 4 s, the original plays from 5
// to 6.5 s and the reference from 7.5 to 9 s. The main loop takes one branch per block, so these
// spans must not overlap and must end before the cycle's 7500 blocks do.
constexpr int cycleBlocks = 10 * blocksPerSecond;          // one goal change per cycle
constexpr int automationFrom = 2 * blocksPerSecond, automationTo = 4 * blocksPerSecond;
constexpr int originalOn = 5 * blocksPerSecond, originalOff = 6 * blocksPerSecond + blocksPerSecond / 2;
constexpr int referenceOn = 7 * blocksPerSecond + blocksPerSecond / 2, referenceOff = 9 * blocksPerSecond;
// 25 * 64 / 48000 is 33.3 ms.
constexpr int meterReadBlocks = 25;                         // the editor's 33 ms timer
constexpr int progressBlocks = 600 * blocksPerSecond;

// The output's rounding to float, allowed on top of the ceiling.
constexpr double ceilingRounding = 1.0e-6;

// The defaults carry meaning: no inputs selects the built-in demo mix, and an empty reference file
// makes main write a demo reference of its own.
struct Options
{
    double minutes = 60.0;
    juce::Array<juce::File> inputs;
    juce::File reference;
};

void printUsage()
{
    std::fprintf (stderr,
                  "usage: zem_soak [--minutes N] [--reference FILE] [FILE|FOLDER]...\n"
                  "  Plays N minutes (default 60) of the files, looped, through the processor as fast\n"
                  "  as it runs: a 60 s recording, its master, then a goal change every 10 s with\n"
                  "  automation and A/B listening. Without files it plays the built-in demo mix.\n"
                  "  Exits with 1 when a sample is not finite or a playing master crosses its ceiling,\n"
                  "  with 2 on bad arguments or when no master was made.\n");
}

// Stops at the first bad argument, which may leave options partly filled, so the caller must not
// use them after false. Relative paths are taken from the working directory.
bool parseOptions (int argc, char** argv, Options& options)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg = juce::String::fromUTF8 (argv[i]);
        // Both options need a value after them. Refusing one in last place keeps argv[++i] below
        // within the arguments.
        if ((arg == "--minutes" || arg == "--reference") && i + 1 == argc)
            return false;
        if (arg == "--minutes")
        {
            options.minutes = juce::String (argv[++i]).getDoubleValue();
            // Text that is not a number reads as 0 and is refused here too. The upper limit is a
            // day, 1440 minutes.
            if (! (options.minutes > 0.0 && options.minutes <= 24.0 * 60.0))
                return false;
        }
        else if (arg == "--reference")
        {
            options.reference = cwd.getChildFile (juce::String::fromUTF8 (argv[++i]));
        }
        else if (arg.startsWith ("-"))
        {
            return false;
        }
        else
        {
            const auto path = cwd.getChildFile (arg);
            if (path.isDirectory())
            {
                // Takes only the files directly in the folder, not those in its subfolders.
                auto files = path.findChildFiles (juce::File::findFiles, false, "*.wav;*.flac;*.ogg;*.mp3;*.aif;*.aiff");
                if (files.isEmpty())
                {
                    std::fprintf (stderr, "zem_soak: no audio files in %s\n", path.getFullPathName().toRawUTF8());
                    return false;
                }
                // A folder listing comes in no fixed order; sorting makes the playing order, and
                // so the session, repeatable.
                files.sort();
                options.inputs.addArray (files);
            }
            else
            {
                options.inputs.add (path);
            }
        }
    }
    return true;
}

double residentMegabytes()
{
    // The second number in statm is the resident size in pages: 51200 pages of 4096 bytes are 200
    // MB. If the file can't be opened or read, the result is 0.
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen ("/proc/self/statm", "r"))
    {
        if (std::fscanf (f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose (f);
    }
    return (double) resident * (double) sysconf (_SC_PAGESIZE) / (1024.0 * 1024.0);
}

/** Times the kernel took this thread off its core for another: a block that spans one waited
    for a core (the worker's solve, anything else the machine runs) for part of its time. */
long involuntarySwitches()
{
    // Counts for the calling thread since it began, so a single value says little: the caller
    // compares readings from before and after a block, taken on the thread that processes it.
    rusage usage {};
    getrusage (RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

double peakResidentMegabytes()
{
    // The highest value over the life of the process, so it includes decoding and setup and never
    // falls.
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    return (double) usage.ru_maxrss / 1024.0;   // Linux counts kilobytes
}

//==============================================================================
/** The songs, played one after another in a loop and resampled to the host rate as they play,
    so only their decoded audio at its own rate stays in memory. */
class Playlist
{
public:
    // Decodes one file and appends it as stereo. On failure it sets error and leaves the list as
    // it was.
    bool add (const juce::File& file, juce::String& error)
    {
        DecodedAudio decoded;
        if (! decodeAudioFile (file, AcceptedLayouts::monoOrStereo, decoded, error))
            return false;
        if (decoded.audio.getNumChannels() == 1)
        {
            // A mono song gets a second channel holding the same samples, since fill reads two.
            // The `true` keeps the first channel's content while the buffer grows.
            decoded.audio.setSize (2, decoded.audio.getNumSamples(), true);
            decoded.audio.copyFrom (1, 0, decoded.audio, 0, 0, decoded.audio.getNumSamples());
        }
        // fill relies on this minimum: after moving to a new song it needs enough frames from
        // position 0. A 44.1 kHz song needs ceil(58.8) + 4 = 63 frames for a block of 64, far
        // fewer than a second holds. A list of songs shorter than that would keep its loop turning
        // for good.
        if (decoded.audio.getNumSamples() < (int) decoded.sampleRate)
        {
            error = "shorter than a second";
            return false;
        }
        songs.push_back ({ std::move (decoded.audio), decoded.sampleRate });
        return true;
    }

    void addDemoMix()
    {
        songs.push_back ({ makeDemoMix (hostRate, 90.0), hostRate });
    }

    double totalSeconds() const
    {
        double seconds = 0.0;
        // Each song is counted at its own rate, as the list can mix rates.
        for (const auto& song : songs)
            seconds += song.audio.getNumSamples() / song.rate;
        return seconds;
    }

    double decodedMegabytes() const
    {
        double bytes = 0.0;
        // Two floats, or 8 bytes, per frame: the 90 s demo mix at 48 kHz comes to about 33 MB.
        for (const auto& song : songs)
            bytes += 2.0 * sizeof (float) * song.audio.getNumSamples();
        return bytes / (1024.0 * 1024.0);
    }

    /** The next `n` frames at the host rate; the end of the last song wraps to the first. */
    void fill (float* left, float* right, int n) noexcept
    {
        // Moves on until the current song has enough frames left for the whole block. The few
        // frames left at a song's end are dropped, so no block spans two songs. The list must not
        // be empty; main adds the demo mix when no files are given.
        for (;;)
        {
            const auto& song = songs[current];
            // The interpolator reads a few frames beyond the ones it steps over.
            const int needed = (int) std::ceil (n * song.rate / hostRate) + 4;
            if (position + needed <= song.audio.getNumSamples())
                break;
            // With a single song this gives 0 again, so it restarts. The interpolators remember
            // past input, and resetting them keeps the end of one song out of the start of the
            // next.
            current = (current + 1) % songs.size();
            position = 0;
            for (auto& interpolator : interpolators)
                interpolator.reset();
        }
        const auto& song = songs[current];
        const double ratio = song.rate / hostRate;
        // Both interpolators get the same ratio and length and are reset together, so they use up
        // the same number of frames, and the first one's count moves the position for both.
        const int used = interpolators[0].process (ratio, song.audio.getReadPointer (0, position), left, n);
        interpolators[1].process (ratio, song.audio.getReadPointer (1, position), right, n);
        position += used;
    }

private:
    struct Song
    {
        juce::AudioBuffer<float> audio;
        double rate;
    };
    std::vector<Song> songs;
    size_t current = 0;
    // In frames at the song's own rate, not the host's.
    int position = 0;
    juce::WindowedSincInterpolator interpolators[2];
};

//==============================================================================
/** Block times in 0.1 us steps up to 20 ms (longer ones land in the last step, the longest is
    kept exactly); sized once, so the soak's own memory never grows while it runs. */
struct BlockTimes
{
    static constexpr double stepMicroseconds = 0.1;
    std::vector<uint32_t> counts = std::vector<uint32_t> (200000, 0u);
    uint64_t blocks = 0, overBudget = 0, overBudgetPreempted = 0;
    double longest = 0.0, longestAtSeconds = 0.0, longestNotPreempted = 0.0;

    void add (double microseconds, double atSeconds, bool preempted) noexcept
    {
        // Has to come before longest is updated below, or the comparison would never find a new
        // maximum. On a tie the earlier moment is kept.
        if (microseconds > longest)
            longestAtSeconds = atSeconds;
        // The division rounds down, so step k holds times from k * 0.1 us up to the next step. The
        // min puts anything past 20 ms into the last step instead of beyond the array.
        const auto step = std::min (counts.size() - 1, (size_t) (microseconds / stepMicroseconds));
        ++counts[step];
        ++blocks;
        if (microseconds > budgetMicroseconds)
        {
            // Preempted blocks are counted here as well, so overBudgetPreempted is a part of
            // overBudget and not an addition to it.
            ++overBudget;
            if (preempted)
                ++overBudgetPreempted;
        }
        longest = std::max (longest, microseconds);
        if (! preempted)
            longestNotPreempted = std::max (longestNotPreempted, microseconds);
    }

    /** The time `fraction` of the blocks stayed within, to the step above. */
    double percentile (double fraction) const noexcept
    {
        // The rank of the block being looked for. With 1000 blocks and a fraction of 0.5 it is
        // 500; the steps are added up until they hold that many, and if the 500th block lies in
        // step 1234 the answer is that step's upper edge, 123.5 us.
        const auto wanted = (uint64_t) std::ceil (fraction * (double) blocks);
        uint64_t seen = 0;
        for (size_t step = 0; step < counts.size(); ++step)
        {
            seen += counts[step];
            // The upper edge can lie above the slowest block in the step, so the result is capped
            // at the longest time seen. With no blocks recorded, seen stays 0 and the function
            // returns longest, which is then 0 too.
            if (seen >= wanted && seen > 0)
                return std::min (longest, (double) (step + 1) * stepMicroseconds);
        }
        return longest;
    }

    juce::String summary() const
    {
        return "median " + juce::String (percentile (0.5) / 1000.0, 4) + " ms, 99th " + juce::String (percentile (0.99) / 1000.0, 4)
               + " ms, 99.9th " + juce::String (percentile (0.999) / 1000.0, 4) + " ms, max "
               + juce::String (longest / 1000.0, 3) + " ms (at " + juce::String (longestAtSeconds, 1) + " s); " + juce::String ((juce::int64) overBudget) + " of "
               + juce::String ((juce::int64) blocks) + " blocks over the " + juce::String (budgetMicroseconds / 1000.0, 3)
               + " ms budget (" + juce::String ((juce::int64) overBudgetPreempted) + " of them preempted); longest block "
               + "never preempted " + juce::String (longestNotPreempted / 1000.0, 3) + " ms";
    }
};

/** What the output may never hold: non-finite samples anywhere, and samples beyond the ceiling
    of the live result while its master plays alone (not under A/B ORIGINAL or the reference,
    nor while either fades). */
struct OutputChecks
{
    uint64_t nonFinite = 0, overCeiling = 0, masterBlocks = 0;
    double closestToCeilingDb = -200.0;   // highest sample of a playing master against its ceiling
    double firstFaultSeconds = -1.0;

    void check (const juce::AudioBuffer<float>& block, bool masterAlone, double ceilingDb, double seconds)
    {
        // Kept so that the end of the function can tell whether this block added a fault, without
        // a flag in each branch.
        const uint64_t faultsBefore = nonFinite + overCeiling;
        float peak = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block.getNumSamples(); ++i)
            {
                const float v = block.getSample (ch, i);
                // Non-finite samples are counted but kept out of the peak, so the peak used in the
                // ceiling check is always a finite number.
                if (! std::isfinite (v))
                    ++nonFinite;
                else
                    peak = std::max (peak, std::abs (v));
            }

        if (masterAlone)
        {
            ++masterBlocks;
            const double ceiling = std::pow (10.0, ceilingDb / 20.0);
            // For a ceiling of -1 dB this is 0.891251 * 1.000001, or about 0.891252.
            const double allowed = ceiling * (1.0 + ceilingRounding);
            // The samples are only gone through a second time when the peak shows that at least
            // one is over, so an ordinary block needs one pass.
            if (peak > allowed)
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < block.getNumSamples(); ++i)
                        if (std::abs (block.getSample (ch, i)) > allowed)
                            ++overCeiling;
            // A peak of -1.2 dB under a ceiling of -1 dB gives -0.2; a positive value means the
            // ceiling was exceeded. The floor of 1e-30 keeps the logarithm finite for a silent
            // block.
            closestToCeilingDb = std::max (closestToCeilingDb, 20.0 * std::log10 (std::max ((double) peak, 1e-30)) - ceilingDb);
        }

        // Set once, by the first faulty block, with -1 meaning none so far. The time is that
        // block's start, not the exact sample's.
        if (firstFaultSeconds < 0.0 && nonFinite + overCeiling > faultsBefore)
            firstFaultSeconds = seconds;
    }
};

/** One user change of a goal per cycle, in turn: values a session might try. */
struct GoalChange
{
    const char* id;
    float value;
};

// Used in order, one entry per cycle, starting again after the last: 27 entries last 270 s of
// audio. Each entry changes one parameter and leaves the others as they are, so the settings build
// up. For example, the entries between refOn 1 and refOn 0 all take effect with the reference
// switched on.
constexpr GoalChange goalChanges[] = {
    { parameterId::target, -11.0f },  { parameterId::ceiling, -0.3f }, { parameterId::charMode, 2.0f },
    { parameterId::glue, 1.0f },      { parameterId::target, -16.0f }, { parameterId::density, 9.5f },
    { parameterId::refOn, 1.0f },     { parameterId::charMode, 4.0f }, { parameterId::ceiling, -2.0f },
    { parameterId::sag, 1.0f },       { parameterId::noise, 1.0f },    { parameterId::target, -9.0f },
    { parameterId::charMode, 1.0f },  { parameterId::autoEq, 20.0f },  { parameterId::refOn, 0.0f },
    { parameterId::charMode, 3.0f },  { parameterId::ceiling, -1.0f }, { parameterId::glue, 0.0f },
    { parameterId::character, 0.0f }, { parameterId::target, -13.0f }, { parameterId::sag, 0.0f },
    { parameterId::noise, 0.0f },     { parameterId::charMode, 0.0f }, { parameterId::character, 1.0f },
    { parameterId::density, 7.0f },   { parameterId::autoEq, 60.0f },  { parameterId::target, -14.0f },
};

/** Sets a parameter from its plain value as the host does, normalised and notifying. */
void setPlain (ZIDevevoVodidavad& processor, const char* id, float value)
{
    // JUCE's setValueNotifyingHost expects a value from 0 to 1, hence the conversion from plain
    // units. The id must belong to an existing parameter, as getParameter returns null for an
    // unknown one.
    auto* parameter = processor.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

/** The editor's timer reads the meters; the values only have to be fetched. */
float readMetersAsTheEditorDoes (const PublishedMeters& m)
{
    // Adding the values up gives each load a use; main stores the sum in a volatile so that the
    // reads can't be dropped.
    float sum = m.momentaryLufs.load() + m.shortTermLufs.load() + m.integratedLufs.load() + m.truePeakDb.load()
                + m.limiterGrDb.load() + m.glueGrDb.load() + m.rideCutDb.load() + m.solveProgress.load();
    for (const auto& band : m.spectrumBands)
        sum += band.load();
    return sum;
}
} // namespace

// Goal changes, audio processing, checks and reports all run on this one thread, block by block,
// so the steps below have a fixed order within each block. Setup errors end the run with 2 before
// any audio is played.
int main (int argc, char** argv)
{
    // Has to be set up before any JUCE object that needs the message system. Declared first, it is
    // also destroyed last, after the processor.
    juce::ScopedJuceInitialiser_GUI juceInit;

    Options options;
    if (! parseOptions (argc, argv, options))
    {
        printUsage();
        return 2;
    }

    Playlist playlist;
    for (const auto& file : options.inputs)
    {
        juce::String error;
        if (! playlist.add (file, error))
        {
            std::fprintf (stderr, "zem_soak: cannot play %s: %s\n", file.getFullPathName().toRawUTF8(), error.toRawUTF8());
            return 2;
        }
    }
    if (options.inputs.isEmpty())
        playlist.addDemoMix();

    ZIDevevoVodidavad processor;
    // The worker's clock follows the audio, so its 250 ms wait after a change and its 2 s limit
    // under automation count in audio time, however fast the soak runs.
    std::atomic<uint32_t> audioMilliseconds { 0 };
    processor.worker.clock = [&audioMilliseconds] { return audioMilliseconds.load(); };
    processor.setRateAndBufferSizeDetails (hostRate, blockSize);
    processor.prepareToPlay (hostRate, blockSize);

    // A/B REFERENCE needs a reference: the one given, or another demo mix.
    juce::TemporaryFile demoReference (".wav");
    auto referenceFile = options.reference;
    if (referenceFile == juce::File())
    {
        juce::String error;
        // The TemporaryFile deletes its file when it is destroyed, so it is declared in main's own
        // scope and not in this block: the file has to be there for the load below.
        referenceFile = demoReference.getFile();
        if (! writeWavFile (referenceFile, makeDemoMix (hostRate, 30.0, 2), hostRate, true, error))
        {
            std::fprintf (stderr, "zem_soak: cannot write the demo reference: %s\n", error.toRawUTF8());
            return 2;
        }
    }
    if (! processor.loadReferenceAndWait (referenceFile))
    {
        std::fprintf (stderr, "zem_soak: cannot load the reference %s\n", referenceFile.getFullPathName().toRawUTF8());
        return 2;
    }
    // The editor's reference view is open: the live spectrum runs throughout.
    processor.meters.spectrumEnabled.store (true);

    // 60 minutes give 2,700,000 blocks, of which the recording takes the first 45,000.
    const auto totalBlocks = (int64_t) std::llround (options.minutes * 60.0 * blocksPerSecond);
    std::printf ("zem_soak: %.1f min at 48 kHz in blocks of %d (budget %.3f ms), unpaced; input %s (%.1f min, looped, "
                 "%.0f MB decoded)\n",
                 options.minutes, blockSize, budgetMicroseconds / 1000.0,
                 options.inputs.isEmpty() ? "the demo mix" : (juce::String (options.inputs.size()) + " file(s)").toRawUTF8(),
                 playlist.totalSeconds() / 60.0, playlist.decodedMegabytes());
    std::fflush (stdout);

    BlockTimes times;
    OutputChecks checks;
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    // Read after the songs are decoded and the reference is loaded, so those are part of the
    // starting figure and later growth comes from the session.
    const double rssAtStart = residentMegabytes();
    double rssAtFirstMaster = 0.0;
    // The block from which the cycles are counted; -1 until a master plays, which also tells the
    // end of the run that none was made.
    int64_t masteredAt = -1;
    uint64_t goalChangesMade = 0, automationSteps = 0, originalToggles = 0, referenceToggles = 0;
    double recordedSeconds = 0.0;
    volatile float meterSink = 0.0f;
    const auto wallStart = std::chrono::steady_clock::now();
    auto wallSeconds = [&wallStart] {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - wallStart).count();
    };

    processor.pressRecord();

    for (int64_t index = 0; index < totalBlocks; ++index)
    {
        // Multiplies before dividing, in 64 bits, so rounding does not add up: block 3 gives 4 ms
        // and block 750 exactly 1000 ms. The clock stands still while a block is processed.
        audioMilliseconds.store ((uint32_t) (index * 1000 / blocksPerSecond));

        // At this point blocks 0 to 44999, the full 60 s, have been processed. A run of one minute
        // or less never gets here and ends without a master.
        if (index == recordBlocks)
        {
            recordedSeconds = processor.capture.getRecordedSeconds();
            if (! processor.pressMaster())
            {
                std::fprintf (stderr, "zem_soak: MASTER refused after %.1f s recorded\n", recordedSeconds);
                return 2;
            }
        }

        if (masteredAt >= 0)
        {
            // With masteredAt at 50000, block 59000 is 9000 blocks in: cycle 1, block 1500 of it,
            // where automation begins. The first cycle starts at once, so the first goal change
            // comes on the block after the master is ready.
            const int64_t cycle = (index - masteredAt) / cycleBlocks;
            const int64_t at = (index - masteredAt) % cycleBlocks;
            if (at == 0)
            {
                const auto& change = goalChanges[(size_t) cycle % std::size (goalChanges)];
                setPlain (processor, change.id, change.value);
                ++goalChangesMade;
            }
            else if (at >= automationFrom && at < automationTo)
            {
                // A host's automation lane, one value per block: width and tone in turn.
                const double phase = 2.0 * juce::MathConstants<double>::pi * (double) (at - automationFrom) / (automationTo - automationFrom);
                const bool width = cycle % 2 == 0;
                setPlain (processor, width ? parameterId::width : parameterId::tone, (float) (100.0 + 40.0 * std::sin (phase)));
                ++automationSteps;
            }
            else if (at == originalOn || at == originalOff)
            {
                // The comparison serves both ends of the span: true at originalOn, false at
                // originalOff. The reference below is switched in the same way, but only comes on
                // if it has audio.
                processor.abOriginal.store (at == originalOn);
                ++originalToggles;
            }
            else if (at == referenceOn || at == referenceOff)
            {
                processor.reference.setListening (at == referenceOn && processor.reference.hasAudio());
                ++referenceToggles;
            }
        }

        playlist.fill (block.getWritePointer (0), block.getWritePointer (1), blockSize);
        // The mix levels can move while a block is processed, so they are read before it and again
        // after. Only a block that has the master alone at both ends is held to the ceiling.
        const float masterShareBefore = processor.masterMixLevel();
        const bool aloneBefore = ! processor.abOriginal.load() && ! processor.reference.isListening()
                                 && processor.reference.mixLevel() == 0.0f;

        // Read outside the two clock readings, so a switch just before or after the timed span
        // also marks the block as preempted. Filling the input and checking the output lie outside
        // the timing.
        const long switchesBefore = involuntarySwitches();
        const auto start = std::chrono::steady_clock::now();
        processor.processBlock (block, midi);
        const auto end = std::chrono::steady_clock::now();
        const double seconds = (double) index / blocksPerSecond;
        times.add (std::chrono::duration<double, std::micro> (end - start).count(), seconds,
                   involuntarySwitches() != switchesBefore);

        // Needs both: the mode alone does not show that the worker has a result to play.
        const bool playing = processor.mode.load() == Mastered && processor.worker.hasLiveResult();
        if (playing && masteredAt < 0)
        {
            // The next block, so that it becomes block 0 of the first cycle. Set only once; later
            // solves do not move the cycles.
            masteredAt = index + 1;
            rssAtFirstMaster = residentMegabytes();
            std::printf ("  master ready %.1f s of audio after MASTER (%.1f s wall)\n",
                         (double) (index + 1 - recordBlocks) / blocksPerSecond, wallSeconds());
            std::fflush (stdout);
        }
        // A/B ORIGINAL's fade back ends exactly on the master; before that the original is in the mix.
        const bool masterAlone = playing && aloneBefore && masterShareBefore == 1.0f && processor.masterMixLevel() == 1.0f
                                 && processor.reference.mixLevel() == 0.0f;
        // Read anew for each block, because the goal changes move the ceiling during the session.
        // The 0.0 is a filler that check ignores when masterAlone is false.
        const double ceilingDb = masterAlone ? processor.worker.liveControls().ceil : 0.0;
        checks.check (block, masterAlone, ceilingDb, seconds);

        if (index % meterReadBlocks == 0)
            meterSink = meterSink + readMetersAsTheEditorDoes (processor.meters);

        // Every ten minutes of audio. The percentile covers the whole run so far, not just the
        // last ten minutes.
        if ((index + 1) % progressBlocks == 0)
        {
            const double minutes = (double) (index + 1) / blocksPerSecond / 60.0;
            std::printf ("  [%5.1f min] wall %.1f s (%.1fx real time), RSS %.1f MB, solves %u, p99 %.4f ms, max %.3f ms, "
                         "over budget %llu, non-finite %llu, over ceiling %llu\n",
                         minutes, wallSeconds(), minutes * 60.0 / wallSeconds(), residentMegabytes(),
                         processor.worker.finishedSolves(), times.percentile (0.99) / 1000.0, times.longest / 1000.0,
                         (unsigned long long) times.overBudget, (unsigned long long) checks.nonFinite,
                         (unsigned long long) checks.overCeiling);
            std::fflush (stdout);
        }
    }

    // Taken before the report is put together, so that working out the percentiles does not count
    // towards the speed.
    const double wall = wallSeconds();
    const double rssAtEnd = residentMegabytes();
    std::printf ("\nwall time %.1f s for %.1f min of audio (%.1fx real time)\n", wall, options.minutes,
                 options.minutes * 60.0 / wall);
    std::printf ("memory: RSS %.1f MB at start, %.1f MB at the first master, %.1f MB at the end (%+.1f MB since the "
                 "first master); peak %.1f MB (ru_maxrss)\n",
                 rssAtStart, rssAtFirstMaster, rssAtEnd, rssAtEnd - rssAtFirstMaster, peakResidentMegabytes());
    std::printf ("block time: %s\n", times.summary().toRawUTF8());
    std::printf ("session: %.1f s recorded of 60; %u solves completed; %llu goal changes, %llu automation steps, "
                 "%llu A/B ORIGINAL and %llu A/B REFERENCE toggles\n",
                 recordedSeconds, processor.worker.finishedSolves(), (unsigned long long) goalChangesMade,
                 (unsigned long long) automationSteps, (unsigned long long) originalToggles,
                 (unsigned long long) referenceToggles);
    std::printf ("output: %llu non-finite samples; %llu samples over the ceiling in %llu blocks of a playing master "
                 "(highest sample %.3f dB from the ceiling)\n",
                 (unsigned long long) checks.nonFinite, (unsigned long long) checks.overCeiling,
                 (unsigned long long) checks.masterBlocks, checks.closestToCeilingDb);

    // Tested before the faults, so a run without a master returns 2 even if it also produced
    // non-finite samples. The memory growth printed above has no first master to start from in
    // that case, as rssAtFirstMaster is still 0.
    if (masteredAt < 0)
    {
        std::printf ("FAIL: no master played (a run needs more than the 60 s recording and its solve)\n");
        return 2;
    }
    // The ceiling count can only rise while a master plays alone, whereas non-finite samples count
    // from the first block on, recording included.
    if (checks.nonFinite + checks.overCeiling > 0)
    {
        std::printf ("FAIL: first fault at %.3f s of audio\n", checks.firstFaultSeconds);
        return 1;
    }
    std::printf ("PASS\n");
    return 0;
}
