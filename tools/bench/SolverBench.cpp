/*
 * Times the solver and the steps around it on a generated song held in a CaptureStore: full solves
 * with and without a reference, the gain response, the quick preview and the reaction to an abort.
 * The song, and the reference where one is used, are made before the timed loop, so their cost
 * stays out of the result. Figures other than time are reported as counters, which hold the values
 * of the last iteration.
 */
#include "analysis/Solver.h"
#include "analysis/SongAnalyzer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr double twoPi = 6.283185307179586;

/** Kick, hi-hat, bass and a stereo pad with quieter and louder sections; fixed seed. */
void generateMix (uint64_t firstFrame, int count, float* left, float* right, std::mt19937& random)
{
    std::uniform_real_distribution<double> noise (-1.0, 1.0);
    for (int i = 0; i < count; ++i)
    {
        // Time counts from the start of the song, not of the block, so tones and beats run on
        // unbroken from one call to the next. The caller's generator does the same for the noise.
        const double t = (double) (firstFrame + (uint64_t) i) / rate;
        // The level swings between 0.4 and 1.0 over 45 s.
        const double section = 0.7 + 0.3 * std::sin (twoPi * t / 45.0);
        const double beat = std::fmod (t, 0.5);
        // A kick every 0.5 s. The second phase term adds 2.1 / 0.03 = 70 Hz at the onset and dies
        // away, so the pitch falls from 120 Hz to 50 Hz.
        const double kick = 0.8 * std::exp (-beat / 0.12) * std::sin (twoPi * (50.0 * beat + 2.1 * (1.0 - std::exp (-beat / 0.03))));
        const double hat = 0.2 * std::exp (-std::fmod (t, 0.25) / 0.02) * noise (random);
        const double bass = 0.22 * std::sin (twoPi * 55.0 * t);
        const double pad = 0.07 * (std::sin (twoPi * 220.0 * t) + std::sin (twoPi * 329.6 * t));
        // Detuned from the left pad by 0.7 and 0.8 Hz, so the phase between the channels keeps
        // drifting and the mix has a side signal.
        const double padOther = 0.07 * (std::sin (twoPi * 220.7 * t) + std::sin (twoPi * 330.4 * t));
        left[i] = (float) (0.5 * section * (kick + bass + pad + 0.8 * hat));
        right[i] = (float) (0.5 * section * (kick + bass + padOther + hat));
    }
}

std::unique_ptr<CaptureStore> recordMix (double seconds)
{
    auto store = std::make_unique<CaptureStore>();
    store->reset (rate);
    std::mt19937 random (42);
    constexpr int block = 4096;
    std::vector<float> left (block), right (block);
    const auto frames = (uint64_t) (seconds * rate);
    for (uint64_t start = 0; start < frames; start += block)
    {
        // The last block is shorter when the length is not a multiple of 4096.
        const int count = (int) std::min<uint64_t> (block, frames - start);
        generateMix (start, count, left.data(), right.data(), random);
        store->write (left.data(), right.data(), count);
        store->topUp (CaptureStore::chunksAheadOnTopUp);
    }
    return store;
}

// recordMix uses the same seed each time, so the reference is the song's own first 30 s with its
// width and level changed.
SongAnalysis makeReference()
{
    auto store = recordMix (30.0);
    const auto frames = (int) store->getFramesWritten();
    std::vector<float> left ((size_t) frames), right ((size_t) frames);
    store->read (0, frames, left.data(), right.data());
    for (int i = 0; i < frames; ++i) // wider and quieter than the song
    {
        // Splitting into mid and side lets the width change without touching the mid's balance.
        // For left 0.5 and right 0.3, mid is 0.4 and side 0.1, which gives 0.7 * 0.7 = 0.49 and
        // 0.7 * 0.1 = 0.07.
        const float mid = 0.5f * (left[(size_t) i] + right[(size_t) i]), side = 0.5f * (left[(size_t) i] - right[(size_t) i]);
        left[(size_t) i] = 0.7f * (mid + 3.0f * side);
        right[(size_t) i] = 0.7f * (mid - 3.0f * side);
    }
    SongAnalyzer analyzer;
    analyzer.init (rate, true);
    analyzer.add (left.data(), right.data(), frames);
    return analyzer.finish();
}

/** Resident memory in MB: current, or the peak since the last resetPeakResident. */
double residentMegabytes (const char* field)
{
    // Looks for the line that starts with the field name and reads the number after it, which the
    // kernel gives in kB: "VmRSS: 204800 kB" becomes 200. Without such a line the result is 0.
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind (field, 0) == 0)
            return std::stod (line.substr (std::strlen (field))) / 1024.0;
    return 0.0;
}

// On Linux, writing 5 here sets the peak (VmHWM) back to the current resident size. If the write
// fails nothing is reported, and the peak then still includes earlier work.
void resetPeakResident()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

/** With ZEM_SOLVE_PHASES set, prints the time since the solve began at each progress step
    (0.7 repeats once per output pass), to see where a solve spends its time. */
SolveProgress progressTimes()
{
    if (std::getenv ("ZEM_SOLVE_PHASES") == nullptr)
        return {};
    const auto began = std::chrono::steady_clock::now();
    // The start time is captured by value, because the callback outlives this function.
    return [began] (double progress)
    {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - began;
        std::fprintf (stderr, "progress %.2f at %.3f s\n", progress, elapsed.count());
    };
}

void runSolveBenchmark (benchmark::State& state, bool withReference)
{
    const double minutes = (double) state.range (0);
    const auto store = recordMix (minutes * 60.0);
    SolveGoals goals;
    if (withReference)
    {
        goals.refOn = true;
        goals.match = 0.7;
        goals.reference = makeReference();
    }

    std::atomic<bool> abort { false };
    MasterResult result;
    double peakMegabytes = 0.0;
    for (auto _ : state)
    {
        // The order matters: note the current size, reset the peak, solve, then read the peak. The
        // difference is what the solve added on top of the recording and reference already in
        // memory.
        const double before = residentMegabytes ("VmRSS:");
        resetPeakResident();
        solve (result, *store, goals, abort, progressTimes());
        peakMegabytes = residentMegabytes ("VmHWM:") - before;
    }

    // Four bytes per recorded frame plus a fixed 60 MB: ten minutes are 28.8 million frames, so
    // 109.9 + 60 = 169.9 MB. It is shown beside solvePeakMB for comparison; nothing fails when the
    // peak is higher.
    const double renderMegabytes = 4.0 * (double) store->getFramesWritten() / (1024.0 * 1024.0);
    state.counters["valid"] = result.valid ? 1.0 : 0.0;
    state.counters["outLufs"] = result.outLufs;
    state.counters["solvePeakMB"] = peakMegabytes;
    state.counters["budgetMB"] = renderMegabytes + 60.0;
}
} // namespace

/** Full solve of a 48 kHz stereo mix of range(0) minutes, no reference. */
static void BM_Solve (benchmark::State& state)
{
    runSolveBenchmark (state, false);
}
BENCHMARK (BM_Solve)->Arg (1)->Arg (4)->Arg (10)->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();

/** Full solve with reference matching (balance, density, pump, width). */
static void BM_SolveWithReference (benchmark::State& state)
{
    runSolveBenchmark (state, true);
}
BENCHMARK (BM_SolveWithReference)->Arg (4)->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();

/** The gain response the worker measures after a solve of a range(0)-minute mix (target -14 LUFS),
    beside the solve itself: points, and seconds of wall and processor time. */
static void BM_GainResponseAfterSolve (benchmark::State& state)
{
    const auto store = recordMix ((double) state.range (0) * 60.0);
    SolveGoals goals;
    std::atomic<bool> abort { false };
    SolveMemo memo;
    MasterResult solved;
    // Processor time of the whole process, all threads together, so it can exceed the wall time
    // when work runs in parallel.
    const auto cpuSeconds = [] { return (double) std::clock() / CLOCKS_PER_SEC; };
    const auto solveBegan = std::chrono::steady_clock::now();
    const double solveCpuBegan = cpuSeconds();
    // The measurement below takes both the memo and the result of this solve, so the solve has to
    // come first. It is timed by hand because it runs outside the benchmark loop.
    solve (solved, *store, goals, abort, {}, {}, memo);
    const std::chrono::duration<double> solveSeconds = std::chrono::steady_clock::now() - solveBegan;
    const double solveCpu = cpuSeconds() - solveCpuBegan;

    GainResponse response;
    double cpu = 0.0;
    for (auto _ : state)
    {
        const double began = cpuSeconds();
        measureGainResponse (response, memo, solved, abort);
        cpu = cpuSeconds() - began;
    }
    state.counters["points"] = response.count;
    state.counters["cpuSeconds"] = cpu;
    state.counters["solveSeconds"] = solveSeconds.count();
    state.counters["solveCpuSeconds"] = solveCpu;
}
BENCHMARK (BM_GainResponseAfterSolve)->Arg (4)->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();

/** The preview the worker publishes before a full solve. */
static void BM_QuickUpdate (benchmark::State& state)
{
    const auto store = recordMix (20.0);
    SolveGoals goals;
    std::atomic<bool> abort { false };
    MasterResult previous;
    solve (previous, *store, goals, abort, {});

    SolveGoals changed = goals;
    changed.target = -11.0;
    changed.tone = 0.6;
    // The inputs stay the same throughout: a result solved for the old goals, those goals, and the
    // changed ones.
    for (auto _ : state)
        benchmark::DoNotOptimize (quickUpdate (previous, goals, changed, rate));
}
BENCHMARK (BM_QuickUpdate)->Unit (benchmark::kMicrosecond);

/** Time from raising the abort flag to the solve's return, with the flag raised 150 ms into
    the phase that begins at progress value range(0) / 100 (0: input measurement; 30: the
    reference matching, whose evaluations run before progress 0.4). 3-minute song. */
static void BM_AbortReaction (benchmark::State& state)
{
    // Compared for exact equality with the progress values the solver reports, so each Arg must be
    // a hundredfold of one of them. Otherwise the wait below has nothing to end it.
    const double phaseStart = (double) state.range (0) / 100.0;
    const auto store = recordMix (180.0);
    SolveGoals goals;
    goals.refOn = true;
    goals.reference = makeReference();

    double reactionMs = 0.0;
    for (auto _ : state)
    {
        // Made anew for each iteration, since the abort flag ends up raised. Phase 0 counts as
        // begun from the start and needs no progress report.
        std::atomic<bool> abort { false }, phaseBegan { phaseStart == 0.0 };
        MasterResult result;
        std::thread solver ([&]
        {
            solve (result, *store, goals, abort, [&] (double p) { if (p == phaseStart) phaseBegan.store (true); });
        });

        while (! phaseBegan.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        std::this_thread::sleep_for (std::chrono::milliseconds (150));

        // Taken just before the flag goes up, and compared after join, so the figure also includes
        // the end of the thread. The benchmark's own time covers the run-up to the phase as well;
        // reactionMs is the one to read.
        const auto raised = std::chrono::steady_clock::now();
        abort.store (true);
        solver.join();
        reactionMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - raised).count();
    }
    state.counters["reactionMs"] = reactionMs;
}
BENCHMARK (BM_AbortReaction)->Arg (0)->Arg (10)->Arg (30)->Arg (40)->Arg (50)->Arg (70)
    ->Iterations (1)->Unit (benchmark::kMillisecond)->UseRealTime();
