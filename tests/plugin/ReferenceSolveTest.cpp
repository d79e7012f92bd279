// Solves of real music against the controls today's solver chose for them, committed in
// tests/data/reference-renders/solve-*.txt: work meant to leave the sound alone (faster renders,
// parallel passes) must land on every control within 1e-4 (dB or the control's own unit) after
// the same sequence of progress reports, which spells out the output-gain passes.
// ZEM_WRITE_REFERENCE_RENDERS=1 writes the files instead (support/ReferenceData.h).
//
// The solve runs as the worker runs it, on a recording written the way the audio thread writes
// it, with the developer overrides left at their defaults.
#include "analysis/Solver.h"
#include "analysis/SongAnalyzer.h"
#include "engine/Character.h"

#include "support/ReferenceData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
constexpr double controlTolerance = 1.0e-4;
constexpr double progressTolerance = 1.0e-9;    // the reports are fixed steps, 0.7 + 0.04 k
constexpr int rate = 48000;

// Machine Wars from 2:46, its loudest 20 s: quieter bars building into the densest stretch.
constexpr const char* songFile = "machine_wars.mp3";
constexpr double songStartSeconds = 166.0;
constexpr double songSeconds = 20.0;

// Time to Strike from 1:40, its loudest part: sparser, more dynamic and about 4 LU quieter, so
// matching it moves the balance, density, glue and width.
constexpr const char* referenceFile = "time_to_strike.mp3";
constexpr double referenceStartSeconds = 100.0;
constexpr double referenceSeconds = 20.0;

struct SolveCase
{
    const char* name;       // solve-<name>.txt
    double targetLufs;
    bool colour;            // TAPE, sag and glue, which the solve sets from the song
    bool matchReference;    // at the default strength, every aspect the plug-in matches by default
};

void PrintTo (const SolveCase& c, std::ostream* os) { *os << c.name; }

const SolveCase solveCases[] = {
    { "default-goals", -14.0, false, false },
    { "matched", -14.0, false, true },
    { "loud-tape-glue", -8.0, true, false },    // hard against the ceiling: the most output passes
};

using Figures = std::map<std::string, std::vector<double>>;

// A new control must be added below, or the references would stop covering every one.
static_assert (sizeof (EngineControls) == 264, "EngineControls changed: list its new field in figuresOf");

/** Every control of the result, by name, and the progress reports. */
Figures figuresOf (const MasterResult& r, const std::vector<double>& progress)
{
    const auto& c = r.controls;
    return {
        { "inGain", { c.inGain } },
        { "tone", { c.tone } },
        { "autoEq", std::vector<double> (std::begin (c.autoEq), std::end (c.autoEq)) },
        { "width", { c.width } },
        { "ai", { (double) c.ai } },
        { "thr", { c.thr } },
        { "outGain", { c.outGain } },
        { "ceil", { c.ceil } },
        { "sag", { (double) c.sag } },
        { "cm", { (double) c.cm } },
        { "noise", { (double) c.noise } },
        { "glue", { c.glue } },
        { "prot", { (double) c.prot } },
        { "asub", { (double) c.asub } },
        { "clip", { (double) c.clip } },
        { "subN", { (double) c.subN } },
        { "subHz", std::vector<double> (std::begin (c.subHz), std::end (c.subHz)) },
        { "subThr", std::vector<double> (std::begin (c.subThr), std::end (c.subThr)) },
        { "lvl", { c.lvl } },
        { "limTrim", { c.limTrim } },
        { "subStop", { (double) c.subStop } },
        { "toneShares", { c.toneLow, c.tonePresence, c.toneAir } },
        { "progress", progress },
    };
}

juce::File figuresFile (const SolveCase& c)
{
    return reference_data::folder().getChildFile (juce::String ("solve-") + c.name + ".txt");
}

/** One figure a line, its name and its values, every value to full precision. */
void writeFigures (const juce::File& file, const Figures& figures, const char* caseName)
{
    ASSERT_TRUE (file.getParentDirectory().createDirectory()) << file.getParentDirectory().getFullPathName();
    std::ofstream out (file.getFullPathName().toStdString());
    out << "# Reference solve \"" << caseName << "\": the controls and the progress reports, written by\n"
           "# ReferenceSolveTest with ZEM_WRITE_REFERENCE_RENDERS=1 (source audio: see ATTRIBUTION).\n";
    for (const auto& [name, values] : figures)
    {
        out << name;
        for (double v : values)
        {
            char text[32];
            std::snprintf (text, sizeof (text), " %.17g", v);
            out << text;
        }
        out << '\n';
    }
    ASSERT_TRUE (out.good()) << file.getFullPathName();
}

Figures readFigures (const juce::File& file)
{
    Figures figures;
    std::ifstream in (file.getFullPathName().toStdString());
    std::string line;
    while (std::getline (in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields (line);
        std::string name;
        fields >> name;
        auto& values = figures[name];
        for (double v; fields >> v;)
            values.push_back (v);
    }
    return figures;
}

std::unique_ptr<CaptureStore> record (const juce::AudioBuffer<float>& song)
{
    auto store = std::make_unique<CaptureStore>();
    store->reset (rate);
    constexpr int block = 512;
    for (int start = 0; start < song.getNumSamples(); start += block)
    {
        const int count = std::min (block, song.getNumSamples() - start);
        store->write (song.getReadPointer (0, start), song.getReadPointer (1, start), count);
        store->topUp (CaptureStore::chunksAheadOnTopUp);
    }
    return store;
}

SongAnalysis analyse (const juce::AudioBuffer<float>& song)
{
    SongAnalyzer analyzer;
    analyzer.init (rate, true);
    analyzer.add (song.getReadPointer (0), song.getReadPointer (1), song.getNumSamples());
    return analyzer.finish();
}

std::string listed (const std::vector<double>& values)
{
    std::ostringstream text;
    text.precision (10);
    for (double v : values)
        text << ' ' << v;
    return text.str();
}

class ReferenceSolve : public ::testing::TestWithParam<SolveCase> {};

TEST_P (ReferenceSolve, SolverChoosesTheCommittedControlsInTheSamePasses)
{
    const auto& c = GetParam();
    const auto song = reference_data::excerpt (songFile, songStartSeconds, songSeconds, rate);
    ASSERT_FALSE (HasFailure());
    const auto store = record (song);

    // A fresh plug-in's goals: SolveGoals' own defaults except AUTO EQ, whose parameter starts at
    // 60 % where SolveGoals holds 20 %.
    SolveGoals goals;
    goals.autoEq = 0.6;
    goals.target = c.targetLufs;
    if (c.colour)
    {
        goals.charMode = characterTape;
        goals.sag = true;
        goals.glue = true;
    }
    if (c.matchReference)
    {
        goals.refOn = true;
        goals.reference = analyse (reference_data::excerpt (referenceFile, referenceStartSeconds, referenceSeconds, rate));
        ASSERT_FALSE (HasFailure());
        ASSERT_TRUE (goals.referenceActive());
    }

    MasterResult result;
    std::vector<double> progress;
    std::atomic<bool> stop { false };
    const auto started = std::chrono::steady_clock::now();
    solve (result, *store, goals, stop, [&progress] (double p) { progress.push_back (p); });
    const double solveSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE (result.valid);
    std::printf ("%s: solved in %.2f s, progress%s, out %.3f LUFS\n", c.name, solveSeconds, listed (progress).c_str(),
                 result.outLufs);

    const auto actual = figuresOf (result, progress);
    const auto file = figuresFile (c);
    if (reference_data::rewriting())
    {
        writeFigures (file, actual, c.name);
        ASSERT_FALSE (HasFailure());
        std::printf ("wrote %s\n", file.getFullPathName().toRawUTF8());
    }
    ASSERT_TRUE (file.existsAsFile()) << file.getFullPathName()
                                      << " is missing: run this test with ZEM_WRITE_REFERENCE_RENDERS=1 to write it";

    const auto expected = readFigures (file);
    for (const auto& [name, values] : actual)
    {
        SCOPED_TRACE (name);
        const auto found = expected.find (name);
        ASSERT_NE (found, expected.end()) << file.getFullPathName() << " has no " << name;
        const auto& reference = found->second;
        ASSERT_EQ (values.size(), reference.size()) << "now" << listed (values) << ", committed" << listed (reference);
        const double tolerance = name == "progress" ? progressTolerance : controlTolerance;
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_NEAR (values[i], reference[i], tolerance) << "value " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (ReferenceSolves, ReferenceSolve, ::testing::ValuesIn (solveCases),
                          [] (const auto& info) {
                              return juce::String (info.param.name).replaceCharacter ('-', '_').toStdString();
                          });
} // namespace
