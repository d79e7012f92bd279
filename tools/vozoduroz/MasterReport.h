#pragma once

#include "MasterJob.h"
#include "MasterOptions.h"
#include "ReportPicture.h"

#include <algorithm>
#include <vector>

/** What master tells of one master: as rows, as JSON, and as a picture. */
struct MasterReport
{
    const MasterOptions& options;
    juce::File input, output, reference;
    double sampleRate;
    LoudnessGoals goals;
    const SongAnalysis& inputAnalysis;
    const ReferenceProfile& referenceProfile;
    const MasterOutcome& outcome;
    const MasterResult& result = outcome.result;
    const WrittenFigures& written = outcome.written;
    const std::vector<CodecOutcome>& codecs = outcome.codecs;
    const CodecSafety& safety = outcome.safety;
    bool densityApplies = outcome.densityApplies;

    bool withinCeiling() const { return written.peaks.trueDb <= goals.ceilingDb; }

    /** Why the master broke its promise, or an empty string: the written file's true peak over
        the ceiling, a --deliver file's (a PCM one, or any with --codec-safe), or with
        --codec-safe a decoded peak still over after the tries. */
    juce::String whyOverCeiling() const;

    juce::String targetOrigin() const
    {
        if (goals.targetFrom == TargetSource::reference)
            return " (the reference's loudness)";
        if (goals.targetFrom == TargetSource::preset)
            return " (preset " + juce::String (options.preset->name) + ")";
        return {};
    }

    /** dB, never negative: what the written master went through. */
    double limiterReduction() const { return outcome.limiterReductionDb(); }

    /** The report's figures with the curves behind them: `heard` is the input as the processor
        heard it, `file` the master as written and read back, whose balance is measured as `analyse`
        measures it. */
    SongPicture picture (const juce::AudioBuffer<float>& heard, double rate, const DecodedAudio& file, LimiterTrace limiter) const;

    juce::var toJson() const;
    void print() const;
};
