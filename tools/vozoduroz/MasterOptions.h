#pragma once

#include "CodecCheck.h"
#include "Delivery.h"
#include "OutputFile.h"

#include "analysis/MasterResult.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <map>

/** A delivery's loudness target and true-peak ceiling, as a published recommendation sets them. */
struct DeliveryPreset
{
    const char* name;
    float targetLufs, ceilingDb;
    const char* source;   // the recommendation each figure follows
};

extern const std::array<DeliveryPreset, 4> deliveryPresets;

/** The preset called `name` (exactly, as listed), or null. */
const DeliveryPreset* findDeliveryPreset (const juce::String& name);

/** What `vozoduroz master` is asked to do, read from its command line. */
struct MasterOptions
{
    juce::String input, output, reference;   // as given; output defaults to demo-master.wav with --demo
    bool demo = false, json = false, asFloat = false;
    OutputFormat format = OutputFormat::wav;
    const DeliveryPreset* preset = nullptr;
    std::vector<Codec> codecs;               // each once, in the order first given
    bool codecSafe = false;                  // lower the limiter until every codec's decoded peak holds
    juce::String decodedFolder;              // developer: where each codec's decoded master is written
    juce::String picture;                    // --report: where the PNG picture of the master goes
    std::map<juce::String, float> goals;     // parameter id -> plain value given on the command line
    Delivery delivery;                       // OUT: its format, --rate, --bits, --float
    std::vector<Delivery> deliveries;        // --deliver: more files of the same solve
    EncoderSettings encoders;

    bool gives (const char* id) const { return goals.count (id) > 0; }
    bool switchesOn (const char* id) const { return gives (id) && goals.at (id) > 0.5f; }
};

/** Reads the words after "master", checking each goal against the range or the choices of its
    parameter in `parameters`. False with `error` naming what is wrong: an unknown option, a
    missing, non-numeric or out-of-range value (with the valid ones), the files missing, an
    output extension that chooses no format, a picture not named .png, or options that contradict each other. */
bool parseMasterOptions (const juce::StringArray& args, const juce::AudioProcessorValueTreeState& parameters,
                         MasterOptions& options, juce::String& error);

/** What `vozoduroz album` is asked to do: the options it shares with master (whose input and
    output stay empty), and its own. */
struct AlbumOptions
{
    MasterOptions master;
    juce::String outputFolder;
    juce::StringArray songs;
    bool keepRelative = false;   // each song keeps part of its distance to the loudest
};

/** Why OUT or a --deliver file cannot be made as asked of a song at `songRate` (0: not read yet,
    only what the options alone decide), or an empty string. */
juce::String whyDeliveriesRefused (const MasterOptions& options, double songRate);

/** Reads the words after "album": OUTDIR, the songs, master's options (but --demo), --format
    wav|flac|aiff (WAV by default) and --keep-relative. A --deliver's file is a suffix each
    master's name without its extension takes (".mp3", "-cd.wav"), with no folder. Without --reference the album's own
    tonal balance is the only thing matched, so the other --ref-* aspects are refused. False with
    `error` naming what is wrong. */
bool parseAlbumOptions (const juce::StringArray& args, const juce::AudioProcessorValueTreeState& parameters,
                        AlbumOptions& options, juce::String& error);

/** One line per option of master, with the values, default and name its parameter has in
    `parameters`. */
juce::String describeMasterOptions (const juce::AudioProcessorValueTreeState& parameters);

/** Where a master's loudness target came from. */
enum class TargetSource
{
    option,
    reference,
    preset,
    parameterDefault
};

struct LoudnessGoals
{
    float targetLufs = -14.0f, ceilingDb = -1.0f;
    TargetSource targetFrom = TargetSource::parameterDefault;
};

/** The target and the ceiling of a master, each from the first that gives one: its own option;
    the reference's loudness (the target only, with --ref-loud on, as the editor's LOUDNESS -
    LIKE REF sets it); the preset; the parameter's default. */
LoudnessGoals resolveLoudnessGoals (const MasterOptions& options, const ReferenceProfile& reference,
                                    const juce::AudioProcessorValueTreeState& parameters);
