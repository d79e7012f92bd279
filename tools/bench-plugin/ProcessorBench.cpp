// processBlock per mode at 48 kHz stereo in blocks of 512, and the whole
// record-solve-render workflow on a generated song.
#include "plugin/OfflineMastering.h"
#include "plugin/PluginProcessor.h"

#include "support/TestSongs.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512;

// One iteration is 512 / 48000 s, about 10.7 ms of audio. kIsRate divides the total by the
// measured time: 1000 iterations in 0.1 s give a factor of about 107.
void setRealTimeFactor (benchmark::State& state)
{
    state.counters["x_realtime"] = benchmark::Counter ((double) block / rate * (double) state.iterations(),
                                                       benchmark::Counter::kIsRate);
}

void runMode (benchmark::State& state, ProcessorMode mode)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ZIDevevoVodidavad p;
    const auto song = makeTestMix (rate, 10.0, TestMix::dynamic);
    p.setRateAndBufferSizeDetails (rate, block);
    p.prepareToPlay (rate, block);

    // Preparation happens before the timed loop, so a Mastered run measures playback with a solved
    // master in place and not the solve itself.
    if (mode == Mastered)
    {
        OfflineMastering::record (p, song, rate);
        OfflineMastering::solve (p);
    }
    else if (mode == Recording)
    {
        p.pressRecord();
    }
    // Set last, so that the measured mode is the requested one whatever the preparation left
    // behind.
    p.mode = mode;

    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    int position = 0;
    for (auto _ : state)
    {
        // processBlock overwrites its buffer, so each iteration copies new input; the copy is part
        // of the measured time.
        buffer.copyFrom (0, 0, song, 0, position, block);
        buffer.copyFrom (1, 0, song, 1, position, block);
        p.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        // The modulus keeps position + block inside the song. With 480000 samples the modulus is
        // 479488: after 479232 comes 479744, which wraps to 256.
        position = (position + block) % (song.getNumSamples() - block);
        // Past 30 s, or 1440000 frames, record is pressed again and one block processed with the
        // timer paused, so this handling stays out of the block times.
        if (mode == Recording && p.capture.getFramesWritten() > (uint64_t) (30.0 * rate))
        {
            state.PauseTiming();
            p.pressRecord();
            p.processBlock (buffer, midi);
            state.ResumeTiming();
        }
    }
    setRealTimeFactor (state);
}

void BM_ProcessBlockIdle (benchmark::State& state) { runMode (state, Idle); }
void BM_ProcessBlockRecording (benchmark::State& state) { runMode (state, Recording); }
void BM_ProcessBlockMastered (benchmark::State& state) { runMode (state, Mastered); }

void BM_MasterWorkflow (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const double seconds = (double) state.range (0);
    const auto song = makeTestMix (rate, seconds, TestMix::dynamic);
    for (auto _ : state)
    {
        // A new processor per iteration, so no earlier recording or solve shortens this one; its
        // construction is timed too.
        ZIDevevoVodidavad p;
        OfflineMastering::record (p, song, rate);
        const auto result = OfflineMastering::solve (p);
        auto master = OfflineMastering::render (p, song);
        benchmark::DoNotOptimize (master.getReadPointer (0));
        if (! result.valid)
            state.SkipWithError ("no result");
    }
    state.counters["song_seconds"] = seconds;
}
/** How long a change waits for its preview while a full solve of a long recording runs. */
void BM_PreviewDelayDuringSolve (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const double seconds = (double) state.range (0);
    ZIDevevoVodidavad p;
    OfflineMastering::record (p, makeTestMix (rate, seconds, TestMix::dynamic), rate);
    OfflineMastering::solve (p);
    juce::AudioBuffer<float> silence (2, 64);
    juce::MidiBuffer midi;
    // Plays the audio thread's part: a short silent block lets the processor take up a result that
    // the worker has finished.
    auto handOver = [&] { silence.clear(); p.processBlock (silence, midi); };
    handOver();

    auto* target = p.parameters.getParameter ("target");
    float value = -14.0f;
    for (auto _ : state)
    {
        state.PauseTiming();
        p.requestSolve (0);
        // Waits until the full solve is at least 30 % done, so the parameter change arrives in the
        // middle of it.
        while (! (p.worker.isSolving() && p.meters.solveProgress.load() >= 0.3f))
            juce::Thread::sleep (1);
        // Takes up any result already waiting; otherwise the timed wait below could end at once on
        // an old one.
        handOver();
        // Alternates between -11 and -14, starting with -11, so every iteration makes a real
        // change.
        value = value < -12.0f ? -11.0f : -14.0f;
        state.ResumeTiming();

        target->setValueNotifyingHost (target->convertTo0to1 (value));
        // Yields instead of sleeping, as a 1 ms sleep would coarsen the measured delay.
        while (! p.worker.hasPendingResult())
            std::this_thread::yield();

        state.PauseTiming();
        handOver();
        state.ResumeTiming();
    }
    state.counters["song_seconds"] = seconds;
}
} // namespace

// The work runs on another thread, so real time is what counts here. The argument is the song
// length in seconds, ten minutes.
BENCHMARK (BM_PreviewDelayDuringSolve)->Arg (600)->Unit (benchmark::kMillisecond)->Iterations (5)->UseRealTime();
BENCHMARK (BM_ProcessBlockIdle)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ProcessBlockRecording)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ProcessBlockMastered)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_MasterWorkflow)->Arg (60)->Arg (240)->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime();

BENCHMARK_MAIN();
