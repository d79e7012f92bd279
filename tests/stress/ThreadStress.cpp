// The processor under ThreadSanitizer, driven as a host and the editor drive it at once:
// an audio thread with random block sizes and automation of every parameter, and the
// message thread pressing the transport, saving and restoring, loading references,
// reading the meters and sending a wish to a server that never answers. A processor
// is replaced every few seconds while its worker solves. Fails on a non-finite sample;
// TSan itself fails the run on a data race.
//
// ZEM_STRESS_SECONDS sets the duration (60 by default).

#include "plugin/ParameterIds.h"
#include "plugin/PluginProcessor.h"
#include "support/MessagePump.h"
#include "support/TestPlayHead.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace
{
constexpr double hostRates[] = { 44100.0, 48000.0, 96000.0 };
constexpr int maxBlock = 4096;

/** Accepts connections on 127.0.0.1 and never answers, so a wish stays in flight. */
class SilentServer
{
public:
    SilentServer()
    {
        listener = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address));
        ::listen (listener, 16);
        socklen_t length = sizeof (address);
        ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length);
        port = ntohs (address.sin_port);
        acceptor = std::thread ([this] { acceptForever(); });
    }

    ~SilentServer()
    {
        stopping = true;
        acceptor.join();
        for (int held : held)
            ::close (held);
        ::close (listener);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string (port) + "/wish"; }

private:
    void acceptForever()
    {
        while (! stopping)
        {
            pollfd poller { listener, POLLIN, 0 };
            if (::poll (&poller, 1, 50) > 0)
                if (const int connection = ::accept (listener, nullptr, nullptr); connection >= 0)
                    held.push_back (connection);
        }
    }

    int listener = -1, port = 0;
    std::atomic<bool> stopping { false };
    std::vector<int> held;
    std::thread acceptor;
};

/** Writes a short stereo song (tones over noise, with a level that moves) as a WAV file. */
juce::File writeReference (const juce::File& folder, const char* name, double rate, double seconds, float tone)
{
    const auto file = folder.getChildFile (name);
    const int length = (int) (rate * seconds);
    juce::AudioBuffer<float> audio (2, length);
    std::mt19937 random (7);
    std::uniform_real_distribution<float> noise (-0.1f, 0.1f);
    for (int i = 0; i < length; ++i)
    {
        const double t = i / rate;
        const float swell = 0.3f + 0.25f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 0.5 * t);
        const float note = (float) std::sin (2.0 * juce::MathConstants<double>::pi * tone * t);
        audio.setSample (0, i, swell * note + noise (random));
        audio.setSample (1, i, swell * note * 0.8f + noise (random));
    }
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), rate, 2, 24, {}, 0));
    writer->writeFromAudioSampleBuffer (audio, 0, length);
    return file;
}

struct Figures
{
    std::atomic<uint64_t> blocks { 0 }, samples { 0 }, reprepares { 0 }, automations { 0 }, nonFinite { 0 };
    uint64_t records = 0, masters = 0, mastersAccepted = 0, saves = 0, restores = 0, loads = 0, ejects = 0, meterReads = 0, wishes = 0,
             toggles = 0, instances = 0, destroyedSolving = 0,
             withLiveResult = 0, finishedSolves = 0;
};

/** The host's audio thread: random block sizes, a playing transport and automation of every parameter,
    REC and MASTER included. */
class AudioThread
{
public:
    AudioThread (ZIDevevoVodidavad& p, double rate, Figures& f, unsigned seed)
        : processor (p), sampleRate (rate), figures (f), random (seed), playHead (rate)
    {
        for (auto* id : parameterId::all)
            parameters.push_back (processor.parameters.getParameter (id));
        // REC and MASTER as a host drives them: a press from the audio thread, carried out by the worker.
        for (auto* id : parameterId::transport)
            parameters.push_back (processor.parameters.getParameter (id));
        processor.setPlayHead (&playHead);
        thread = std::thread ([this] { run(); });
    }

    /** Off lets a solve run to its end: each change would restart it. */
    void automate (bool on) noexcept { automating = on; }

    ~AudioThread()
    {
        stopping = true;
        thread.join();
        processor.setPlayHead (nullptr);
    }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, maxBlock);
        juce::MidiBuffer midi;
        std::uniform_int_distribution<int> blockSize (1, maxBlock);
        std::uniform_real_distribution<float> unit (0.0f, 1.0f);
        std::uniform_int_distribution<size_t> whichParameter (0, parameters.size() - 1);
        double phase = 0.0;

        while (! stopping)
        {
            // Automation arrives in bursts, as a host plays back a lane, with quiet stretches
            // between so that some solves run to the end.
            if (automating.load (std::memory_order_relaxed) && unit (random) < 0.05f)
                for (int n = 1 + (int) (unit (random) * 4.0f); n > 0; --n)
                {
                    parameters[whichParameter (random)]->setValueNotifyingHost (unit (random));
                    figures.automations.fetch_add (1, std::memory_order_relaxed);
                }

            const int n = blockSize (random);
            buffer.setSize (2, n, false, false, true);
            const float level = unit (random);
            for (int i = 0; i < n; ++i)
            {
                const float s = level * (float) std::sin (phase) + 0.05f * (unit (random) - 0.5f);
                phase += 2.0 * juce::MathConstants<double>::pi * 220.0 / sampleRate;
                buffer.setSample (0, i, s);
                buffer.setSample (1, i, -s);
            }
            if (phase > 1.0e6)
                phase = 0.0;

            processor.processBlock (buffer, midi);
            playHead.samplePosition += n;

            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    if (! std::isfinite (buffer.getSample (c, i)))
                        if (figures.nonFinite.fetch_add (1) == 0)
                            std::fprintf (stderr, "non-finite sample at block %llu, channel %d, sample %d\n",
                                          (unsigned long long) figures.blocks.load(), c, i);

            figures.blocks.fetch_add (1, std::memory_order_relaxed);
            figures.samples.fetch_add ((uint64_t) n, std::memory_order_relaxed);
        }
    }

    ZIDevevoVodidavad& processor;
    const double sampleRate;
    Figures& figures;
    std::mt19937 random;
    std::vector<juce::RangedAudioParameter*> parameters;
    TestPlayHead playHead;
    std::atomic<bool> stopping { false }, automating { true };
    std::thread thread;
};

/** What the editor's timer reads; the sum keeps the reads from being optimised away. */
double readMetersAsTheEditorDoes (ZIDevevoVodidavad& p)
{
    auto& m = p.meters;
    double sum = m.momentaryLufs + m.shortTermLufs + m.integratedLufs + m.truePeakDb + m.rideCutDb + m.limiterGrDb
                 + m.glueGrDb + m.autoSubCutDb + m.recordedSeconds + m.hostTimeSeconds + m.solveProgress
                 + m.resultOutLufs + m.resultOutTruePeak + m.resultInLufs + m.resultLimiterGr + m.resultAutoDrive
                 + m.analysedMaxShortTerm + m.spectrumCounter;
    for (auto& band : m.spectrumBands)
        sum += band;
    sum += m.captureFull + m.inputClipped + m.inputLouder + m.transportRunning + m.resultTooLoud;
    sum += p.mode.load() + p.worker.isSolving() + p.worker.isSolveRequested() + p.worker.hasLiveResult();
    sum += p.worker.newestResult().outLufs;
    sum += p.reference.profile().lufs + (int) p.reference.status() + p.reference.hasAudio()
           + p.reference.isListening();
    sum += (int) p.wish.status() + p.wish.failureMessage().length();
    return sum;
}

int secondsFromEnvironment()
{
    if (const char* text = std::getenv ("ZEM_STRESS_SECONDS"))
        return std::max (1, std::atoi (text));
    return 60;
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    SilentServer server;
    ::setenv ("ZEM_WISH_URL", server.url().c_str(), 1);

    const auto folder = juce::File::createTempFile ("zem-stress");
    folder.createDirectory();
    const juce::File references[] = { writeReference (folder, "a.wav", 44100.0, 6.0, 330.0f),
                                      writeReference (folder, "b.wav", 48000.0, 4.0, 520.0f) };

    const int seconds = secondsFromEnvironment();
    const double lifetimeMs = std::min (10.0, seconds / 2.0) * 1000.0;
    const double endMs = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    Figures figures;
    std::mt19937 random (20251216);
    std::uniform_int_distribution<int> action (0, 99);
    juce::MemoryBlock savedState;
    double checksum = 0.0;

    while (juce::Time::getMillisecondCounterHiRes() < endMs)
    {
        auto processor = std::make_unique<ZIDevevoVodidavad>();
        ++figures.instances;
        processor->setNonRealtime (false);
        double rate = hostRates[figures.instances % 3];
        processor->prepareToPlay (rate, maxBlock);
        if (! savedState.isEmpty())
            processor->setStateInformation (savedState.getData(), (int) savedState.getSize());
        processor->pressRecord();
        ++figures.records;

        {
            auto audio = std::make_unique<AudioThread> (*processor, rate, figures, random());
            const double bornMs = juce::Time::getMillisecondCounterHiRes();
            const double replaceAtMs = bornMs + lifetimeMs;
            while (juce::Time::getMillisecondCounterHiRes() < std::min (replaceAtMs, endMs))
            {
                // In the second half of its life REC, restores, new rates and automation, each of
                // which ends or restarts a solve, stop: solves finish, results reach the audio thread and the master plays.
                const bool settling = juce::Time::getMillisecondCounterHiRes() > bornMs + lifetimeMs / 2.0;
                audio->automate (! settling);
                const int a = action (random);
                if (a < 3)
                {
                    if (! settling || processor->mode.load() == Idle)
                    {
                        processor->pressRecord();
                        ++figures.records;
                    }
                }
                else if (a < 8) { figures.mastersAccepted += processor->pressMaster() ? 1 : 0; ++figures.masters; }
                else if (a < 13) { savedState.reset(); processor->getStateInformation (savedState); ++figures.saves; }
                else if (a < 16 && ! settling && ! savedState.isEmpty())
                {
                    processor->setStateInformation (savedState.getData(), (int) savedState.getSize());
                    ++figures.restores;
                }
                else if (a < 19) { processor->loadReference (references[a % 2]); ++figures.loads; }
                else if (a < 21) { processor->ejectReference(); ++figures.ejects; }
                else if (a < 22) { processor->sendWish ("BUG", "It crackles", "me@example.org"); ++figures.wishes; }
                else if (a < 27 && ! settling && random() % 5 == 0)
                {
                    // The host stops the audio, prepares at another rate and starts again.
                    audio.reset();
                    rate = hostRates[(size_t) a % 3];
                    processor->prepareToPlay (rate, maxBlock);
                    audio = std::make_unique<AudioThread> (*processor, rate, figures, random());
                    ++figures.reprepares;
                }
                else if (a < 30)
                {
                    // The editor's switches, each an atomic the audio thread follows.
                    processor->abOriginal = ! processor->abOriginal.load();
                    processor->originalLevelMatched = ! processor->originalLevelMatched.load();
                    processor->meters.spectrumEnabled = ! processor->meters.spectrumEnabled.load();
                    processor->reference.setListening (! processor->reference.isListening());
                    processor->meterResetRequested = true;
                    ++figures.toggles;
                }
                else { checksum += readMetersAsTheEditorDoes (*processor); ++figures.meterReads; }

                pumpMessages (5);
            }

            // Replace the instance while its worker solves, as a host closing a project would:
            // a master playing solves again after a knob turn, anything else after a new take.
            figures.withLiveResult += processor->worker.hasLiveResult() ? 1 : 0;
            figures.finishedSolves += processor->worker.finishedSolves();
            if (processor->mode.load() == Mastered && processor->worker.hasLiveResult())
            {
                auto* density = processor->parameters.getParameter (parameterId::density);
                density->setValueNotifyingHost (1.0f - density->getValue());
            }
            else if (processor->mode.load() != Solving)
            {
                processor->pressRecord();
                ++figures.records;
                for (int i = 0; i < 400 && ! processor->capture.hasEnoughToSolve(); ++i)
                    pumpMessages (5);
                figures.mastersAccepted += processor->pressMaster() ? 1 : 0;
                ++figures.masters;
            }
            for (int i = 0; i < 400 && ! processor->worker.isSolving(); ++i)
                pumpMessages (5);
            pumpMessages (std::uniform_int_distribution<int> (0, 300) (random));
            figures.destroyedSolving += processor->worker.isSolving() ? 1 : 0;
            audio.reset();
        }
        processor.reset();
    }

    folder.deleteRecursively();
    ::unsetenv ("ZEM_WISH_URL");

    using ull = unsigned long long;
    std::printf ("seconds %d, instances %llu (with a master playing before the end %llu, destroyed mid-solve %llu), solves run to "
                 "the end %llu\n",
                 seconds, (ull) figures.instances, (ull) figures.withLiveResult, (ull) figures.destroyedSolving,
                 (ull) figures.finishedSolves);
    std::printf ("audio: blocks %llu (%llu samples), prepared again at another rate %llu times, automation changes "
                 "%llu, non-finite samples %llu\n",
                 (ull) figures.blocks.load(), (ull) figures.samples.load(), (ull) figures.reprepares.load(),
                 (ull) figures.automations.load(), (ull) figures.nonFinite.load());
    std::printf ("message thread: REC %llu, MASTER %llu (%llu acted), state saves %llu, restores %llu, reference "
                 "loads %llu, ejects %llu, wishes %llu, switch rounds %llu, meter reads %llu (checksum %g)\n",
                 (ull) figures.records, (ull) figures.masters, (ull) figures.mastersAccepted, (ull) figures.saves,
                 (ull) figures.restores, (ull) figures.loads, (ull) figures.ejects, (ull) figures.wishes,
                 (ull) figures.toggles, (ull) figures.meterReads, checksum);
    return figures.nonFinite.load() == 0 ? 0 : 1;
}
