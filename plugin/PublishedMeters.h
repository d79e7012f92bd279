#pragma once

#include "analysis/MasterResult.h"
#include "engine/BandGrid.h"

#include <atomic>

/** What the audio thread and the worker publish for the editor, the command line and the tests.

    Every member is an atomic read without locks; writers are named beside each group. Levels
    read -200 until measured. */
struct PublishedMeters
{
    // Written by the audio thread, once per block.
    std::atomic<float> momentaryLufs { -200.0f }, shortTermLufs { -200.0f }, integratedLufs { -200.0f },
        truePeakDb { -200.0f }, rideCutDb { 0.0f }, limiterGrDb { 0.0f }, glueGrDb { 0.0f },
        autoSubCutDb { 0.0f }, recordedSeconds { 0.0f }, hostTimeSeconds { 0.0f };
    std::atomic<bool> captureFull { false }, inputClipped { false }, inputLouder { false }, transportRunning { false };

    // The live spectrum: the editor switches it on, the audio thread fills it.
    std::atomic<bool> spectrumEnabled { false };
    std::atomic<float> spectrumBands[bandGridCount] {};
    std::atomic<int> spectrumCounter { 0 };

    // Written by the worker as it solves and when a result is stored.
    std::atomic<float> solveProgress { 0.0f };
    std::atomic<float> resultOutLufs { -200.0f }, resultOutTruePeak { -200.0f }, resultInLufs { -200.0f },
        resultLimiterGr { 0.0f }, resultAutoDrive { -1.0f };
    std::atomic<bool> resultTooLoud { false };
    /** The result's figures are a prediction: its settings were never rendered (MasterResult::predicted). */
    std::atomic<bool> resultPredicted { false };
    /** The recording's loudest short-term power, which the input-louder detector compares against. */
    std::atomic<float> analysedMaxShortTerm { -200.0f };

    /** Publishes the figures of a result that was stored for hand-over. */
    void publishResult (const MasterResult& r) noexcept
    {
        resultOutLufs.store ((float) r.outLufs);
        resultOutTruePeak.store ((float) r.outTp);
        resultInLufs.store ((float) r.inLufs);
        resultLimiterGr.store ((float) r.limGr);
        analysedMaxShortTerm.store ((float) r.inMaxSt);
        resultTooLoud.store (r.tooLoud);
        resultPredicted.store (r.predicted);
        resultAutoDrive.store (r.autoDrive ? (float) r.mD : -1.0f);
        solveProgress.store (1.0f);
    }
};
