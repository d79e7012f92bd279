/*
 * Turns the words of a command line into MasterOptions or AlbumOptions, and later those options
 * into a target and a ceiling. The words pass through a chain of readers: the delivery settings
 * are picked out first, then the shared options, and what is left over are file names.
 * Combinations are checked after that, because they depend on the files and the output format.
 * Goal values are checked against the plug-in's own parameters and kept as plain values under the
 * parameter id. A reader that refuses returns false with `error` set, and the options may then be
 * half filled.
 */
#include "MasterOptions.h"

#include "plugin/ParameterIds.h"
#include "plugin/ReferencePlayer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace
{
// One row joins a command-line word to a plug-in parameter. Both the parser and the help text walk
// the same table, so a goal added there is read and described without further code.
struct GoalOption
{
    const char* option;
    // Also the key of MasterOptions::goals. It has to name a parameter that exists in the
    // `parameters` passed in: describeMasterOptions dereferences the lookup without a test.
    const char* parameterId;
};

/** An option for every goal of the plug-in but the host-only auto sub. */
constexpr GoalOption goalOptions[] = {
    { "--target", parameterId::target },       { "--ceiling", parameterId::ceiling },
    { "--density", parameterId::density },     { "--character", parameterId::character },
    { "--charmode", parameterId::charMode },   { "--sag", parameterId::sag },
    { "--noise", parameterId::noise },         { "--glue", parameterId::glue },
    { "--tone", parameterId::tone },           { "--autoeq", parameterId::autoEq },
    { "--width", parameterId::width },         { "--refon", parameterId::refOn },
    { "--match", parameterId::match },         { "--ref-bal", parameterId::refBal },
    { "--ref-den", parameterId::refDen },      { "--ref-pump", parameterId::refPump },
    { "--ref-wid", parameterId::refWid },      { "--ref-phase", parameterId::refPhase },
    { "--ref-loud", parameterId::refLoud },
};

const GoalOption* findGoalOption (const juce::String& option)
{
    // The comparison is exact, so "--Target" finds nothing. The pointer returned is into the
    // constant table and stays valid for the whole run.
    for (const auto& goal : goalOptions)
        if (option == goal.option)
            return &goal;
    return nullptr;
}

float defaultValueOf (const juce::RangedAudioParameter& parameter)
{
    // JUCE stores a default normalised to 0..1, while the goals are kept as plain values. On a
    // linear range of -24..-6, a stored 0.5 becomes -15.
    return parameter.convertFrom0to1 (parameter.getDefaultValue());
}

/** "-24..-6 LUFS", "on|off" or "OFF|TAPE|...": what the parameter takes, in the words a user types. */
juce::String acceptedValues (const juce::RangedAudioParameter& parameter)
{
    // Switches and choices are asked for before the range is used: they are ranged parameters too,
    // and would otherwise be shown as bare numbers such as 0..1.
    if (dynamic_cast<const juce::AudioParameterBool*> (&parameter) != nullptr)
        return "on|off";
    if (auto* choice = dynamic_cast<const juce::AudioParameterChoice*> (&parameter))
        return choice->choices.joinIntoString ("|");

    const auto range = parameter.getNormalisableRange();
    // The unit is what the parameter's own text puts after its number.
    const auto unit = parameter.getText (0.0f, 64).fromFirstOccurrenceOf (" ", true, false);
    // `unit` keeps its leading space, so "-24 LUFS" yields " LUFS" and the result reads "-24..-6
    // LUFS". A text without a space yields an empty unit, and the range stands alone.
    return juce::String (range.start) + ".." + juce::String (range.end) + unit;
}

juce::String valueText (const juce::RangedAudioParameter& parameter, float plain)
{
    if (dynamic_cast<const juce::AudioParameterBool*> (&parameter) != nullptr)
        return plain > 0.5f ? "on" : "off";
    // A choice's plain value is the index into its list, so 1 picks the second name. StringArray
    // gives an empty string for an index outside the list.
    if (auto* choice = dynamic_cast<const juce::AudioParameterChoice*> (&parameter))
        return choice->choices[(int) plain];
    return juce::String (plain);
}

/** The plain value of `text` for `parameter`; an empty optional with `error` set when the text
    is not one of its values. */
std::optional<float> readValue (const juce::String& option, const juce::String& text,
                                const juce::RangedAudioParameter& parameter, juce::String& error)
{
    // Spaces around the value are ignored when it is read, but the error message quotes the text
    // as it was typed.
    const auto given = text.trim();
    const auto fault = option + " " + text + ": ";

    if (dynamic_cast<const juce::AudioParameterBool*> (&parameter) != nullptr)
    {
        const auto lower = given.toLowerCase();
        if (lower == "on" || lower == "1" || lower == "true")
            return 1.0f;
        if (lower == "off" || lower == "0" || lower == "false")
            return 0.0f;
        error = fault + "neither on nor off";
        return std::nullopt;
    }

    if (auto* choice = dynamic_cast<const juce::AudioParameterChoice*> (&parameter))
    {
        // indexOf is case-sensitive, so raising the text lets "tape" match "TAPE". This relies on
        // the parameter's names being in capitals: one with a small letter in it could not be
        // chosen from the command line.
        const int index = choice->choices.indexOf (given.toUpperCase());
        if (index < 0)
        {
            error = fault + "not one of " + choice->choices.joinIntoString (", ");
            return std::nullopt;
        }
        return (float) index;
    }

    // strtod alone would take "12abc" as 12, "nan" and "inf", or an empty string as 0.
    const auto utf8 = given.toStdString();
    char* end = nullptr;
    // `end` is left at the first character that is not part of the number. In "12abc" that is two
    // characters in, short of the full five, so the test below refuses it. A number too large for
    // a double, such as 1e999, comes back infinite and fails isfinite.
    const double value = std::strtod (utf8.c_str(), &end);
    if (utf8.empty() || end != utf8.c_str() + utf8.size() || ! std::isfinite (value))
    {
        error = fault + "not a number, " + acceptedValues (parameter);
        return std::nullopt;
    }
    // Compared as the parameter holds it: -0.1 as a double lies just above -0.1f, the range's end.
    const auto range = parameter.getNormalisableRange();
    // Both ends of the range are themselves accepted.
    if ((float) value < range.start || (float) value > range.end)
    {
        error = fault + "out of range, " + acceptedValues (parameter);
        return std::nullopt;
    }
    // On the parameter's steps, as the plug-in would hold it.
    return parameter.convertFrom0to1 (parameter.convertTo0to1 ((float) value));
}

bool readFiles (const juce::StringArray& files, MasterOptions& options, juce::String& error)
{
    // Needs options.demo already settled, so it runs after all the words are read: --demo may
    // stand before or after the file name. With it the single file is the output, since there is
    // no input to name.
    if (options.demo)
    {
        if (files.size() > 1)
        {
            error = "master --demo takes one output file, not " + files.joinIntoString (" ");
            return false;
        }
        options.output = files.isEmpty() ? juce::String ("demo-master.wav") : files[0];
        return true;
    }
    if (files.size() != 2)
    {
        error = files.isEmpty() ? juce::String ("master needs an input and an output file")
                                : "master takes an input and an output file, not " + files.joinIntoString (" ");
        return false;
    }
    // The input comes first and the output second; album has it the other way round, with its
    // output folder first.
    options.input = files[0];
    options.output = files[1];
    return true;
}
} // namespace

// MasterOptions::preset points into this table, so it must outlive the options. The size is
// repeated in the header's declaration and has to follow the number of rows: a larger one would
// leave an entry with a null name, which the name comparisons would then read.
const std::array<DeliveryPreset, 4> deliveryPresets { {
    { "streaming", -14.0f, -1.0f, "the level music streaming platforms play at; peak as AES TD1004" },
    { "ebu-r128", -23.0f, -1.0f, "EBU R 128 (broadcast)" },
    { "atsc-a85", -24.0f, -2.0f, "ATSC A/85 (US television)" },
    { "podcast", -16.0f, -1.0f, "podcast platforms; top of AES TD1004's range" },
} };

const DeliveryPreset* findDeliveryPreset (const juce::String& name)
{
    for (const auto& preset : deliveryPresets)
        if (name == preset.name)
            return &preset;
    return nullptr;
}

namespace
{
/** The options master and album share; every other word goes to `files`. */
bool readSharedOptions (const juce::StringArray& args, const juce::AudioProcessorValueTreeState& parameters,
                        MasterOptions& options, juce::StringArray& files, juce::String& error)
{
    // An option that takes a value moves `i` on itself with args[++i], so its value is not read
    // again as an option or a file. The next word is taken whatever it begins with, which is what
    // lets "--target -14" work.
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        if (arg == "--demo") options.demo = true;
        else if (arg == "--json") options.json = true;
        else if (arg == "--float") options.asFloat = true;
        else if (arg == "--codec-safe") options.codecSafe = true;
        else if (arg == "--codec" || arg == "--write-decoded" || arg == "--report")
        {
            if (i + 1 >= args.size())
            {
                error = arg + (arg == "--codec" ? " needs a codec, mp3, ogg, aac or opus" : arg == "--report" ? " needs a file, FILE.png" : " needs a directory");
                return false;
            }
            const auto& text = args[++i];
            if (arg == "--write-decoded")
            {
                options.decodedFolder = text;
                continue;
            }
            if (arg == "--report")
            {
                // The ending is compared without regard to case, so FILE.PNG passes too.
                if (! text.endsWithIgnoreCase (".png"))
                {
                    error = "--report " + text + ": the picture is written as PNG, name it FILE.png";
                    return false;
                }
                options.picture = text;
                continue;
            }
            const auto codec = codecNamed (text);
            if (! codec)
            {
                error = "--codec " + text + ": not one of mp3, ogg, aac, opus";
                return false;
            }
            // A codec named twice is kept once, at its first place: "mp3, opus, mp3" gives mp3,
            // opus.
            if (std::find (options.codecs.begin(), options.codecs.end(), *codec) == options.codecs.end())
                options.codecs.push_back (*codec);
        }
        else if (arg == "--preset")
        {
            // Collected before the value is looked at, since both the missing name and the unknown
            // name are answered with the full list.
            juce::StringArray names;
            for (const auto& preset : deliveryPresets)
                names.add (preset.name);
            if (i + 1 >= args.size())
            {
                error = "--preset needs a name, one of " + names.joinIntoString (", ");
                return false;
            }
            const auto& name = args[++i];
            options.preset = findDeliveryPreset (name);
            if (options.preset == nullptr)
            {
                error = "--preset " + name + ": not one of " + names.joinIntoString (", ");
                return false;
            }
        }
        else if (arg.startsWith ("--"))
        {
            // --reference is no goal but takes a value in the same way, so it shares this branch.
            // The words readDeliveryOptions knows are gone by now; reaching here with them would
            // make them unknown options.
            const auto* goal = findGoalOption (arg);
            if (goal == nullptr && arg != "--reference")
            {
                error = "unknown option " + arg;
                return false;
            }
            // From here on a null `parameter` stands for --reference. A goal whose id is absent
            // from `parameters` would be taken for a file name as well, so the ids in goalOptions
            // must all exist.
            auto* parameter = goal != nullptr ? parameters.getParameter (goal->parameterId) : nullptr;
            if (i + 1 >= args.size())
            {
                error = arg + " needs a value" + (parameter != nullptr ? ", " + acceptedValues (*parameter) : juce::String (": a file"));
                return false;
            }
            const auto& text = args[++i];
            if (parameter == nullptr)
            {
                options.reference = text;
                continue;
            }
            // readValue has already filled `error` when it returns nothing, so the caller only
            // passes the failure on.
            const auto value = readValue (arg, text, *parameter, error);
            if (! value)
                return false;
            // A goal given twice keeps the last value: "--target -14 --target -12" leaves -12.
            options.goals[goal->parameterId] = *value;
        }
        else files.add (arg);
    }
    return true;
}

/** master's own delivery options (--rate, --bits, --deliver and the encoders' settings); every
    other word goes to `rest`. */
bool readDeliveryOptions (const juce::StringArray& args, MasterOptions& options, juce::StringArray& rest, juce::String& error)
{
    // A whole-number encoder setting. Adding a row is enough to have it read, range-checked and
    // named in the error.
    struct Setting
    {
        const char* option;
        // A pointer to a member, so that one assignment below can write whichever field the
        // matching row names.
        int EncoderSettings::*field;
        // Both limits are allowed values.
        int lowest, highest;
    };
    static constexpr Setting settings[] = {
        { "--mp3-kbps", &EncoderSettings::mp3Kbps, 32, 320 },   { "--opus-kbps", &EncoderSettings::opusKbps, 6, 512 },
        { "--aac-kbps", &EncoderSettings::aacKbps, 32, 512 },   { "--vorbis-quality", &EncoderSettings::vorbisQuality, 0, 10 },
    };
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        const auto* setting = std::find_if (std::begin (settings), std::end (settings), [&] (auto& s) { return arg == s.option; });
        if (arg != "--rate" && arg != "--bits" && arg != "--deliver" && setting == std::end (settings))
        {
            // Words are passed on in their order, so an option meant for the next reader is still
            // followed directly by its value.
            rest.add (arg);
            continue;
        }
        if (i + 1 >= args.size())
        {
            error = arg + (arg == "--deliver" ? " needs a file, FILE[,rate=R][,bits=B][,kbps=K][,quality=Q]" : " needs a number");
            return false;
        }
        const auto& text = args[++i];
        if (arg == "--deliver")
        {
            Delivery delivery;
            if (! readDelivery (text, delivery, error))
                return false;
            // Repeating --deliver adds another file, whereas a repeated --rate, --bits or encoder
            // setting replaces the earlier one.
            options.deliveries.push_back (delivery);
            continue;
        }
        const int value = text.getIntValue();
        // getIntValue stops quietly at the first non-digit and would read "44100Hz" as 44100, so
        // the text must be digits throughout; this refuses signs and decimals too. The empty test
        // is separate because containsOnly holds for an empty string.
        const bool number = text.isNotEmpty() && text.containsOnly ("0123456789");
        if (arg == "--rate" && number && value >= 8000 && value <= 384000)
            options.delivery.rate = value;
        else if (arg == "--bits" && number && (value == 16 || value == 24))
            options.delivery.bits = value;
        else if (setting != std::end (settings) && number && value >= setting->lowest && value <= setting->highest)
            options.encoders.*(setting->field) = value;
        else
        {
            // Reached by a wrong value of any option left here. `setting` is dereferenced only
            // when the word is neither --rate nor --bits; --deliver has already continued, so it
            // then points to a real row.
            error = arg + " " + text + ": not one of "
                  + (arg == "--rate" ? juce::String ("8000..384000 Hz")
                     : arg == "--bits" ? juce::String ("16, 24")
                                       : juce::String (setting->lowest) + ".." + juce::String (setting->highest));
            return false;
        }
    }
    return true;
}

/** Options that contradict each other, once the files and the format are known. */
bool checkCombinations (const MasterOptions& options, juce::String& error)
{
    // The delivery's format is asked because options.format is set for PCM outputs only: an
    // encoded output leaves it at its WAV default, which would seem to accept float.
    if (options.asFloat && options.delivery.format != DeliveryFormat::wav)
    {
        error = juce::String ("--float: 32-bit float is written to WAV files only, not ") + deliveryFormatName (options.delivery.format);
        return false;
    }
    if (options.asFloat && ! takesFloat (options.format))
    {
        error = juce::String ("--float: 32-bit float is written to WAV files only, not ") + formatName (options.format);
        return false;
    }

    // An encoded OUT or --deliver file gives --codec-safe something to hold the ceiling through,
    // so either will do in place of --codec.
    const bool anEncode = ! isPcm (options.delivery.format)
                          || std::any_of (options.deliveries.begin(), options.deliveries.end(), [] (auto& d) { return ! isPcm (d.format); });
    if (options.codecSafe && options.codecs.empty() && ! anEncode)
    {
        error = "--codec-safe keeps the ceiling through the codecs given with --codec mp3|ogg|aac|opus or the encoded files written: give at least one";
        return false;
    }
    if (options.decodedFolder.isNotEmpty() && options.codecs.empty())
    {
        error = "--write-decoded writes what the codecs given with --codec decode: give at least one";
        return false;
    }

    // switchesOn is false for "--ref-loud off", so that form is accepted without a reference and
    // beside --target.
    if (options.switchesOn (parameterId::refLoud))
    {
        if (options.reference.isEmpty())
        {
            error = "--ref-loud on takes the target from a reference: give one with --reference FILE";
            return false;
        }
        // Refused here because resolveLoudnessGoals puts --target first and would drop the
        // reference's loudness without a word. A preset may stand beside --ref-loud: it still
        // gives the ceiling.
        if (options.gives (parameterId::target))
        {
            error = "--target and --ref-loud on both set the target: give one of them";
            return false;
        }
    }
    return true;
}
} // namespace

juce::String whyDeliveriesRefused (const MasterOptions& options, double songRate)
{
    // The first refusal is returned, OUT before the --deliver files. The prefix on the latter
    // tells the user which of the two is meant.
    if (const auto why = whyDeliveryRefused (options.delivery, songRate); why.isNotEmpty())
        return why;
    for (const auto& delivery : options.deliveries)
        if (const auto why = whyDeliveryRefused (delivery, songRate); why.isNotEmpty())
            return "--deliver " + why;
    return {};
}

bool parseMasterOptions (const juce::StringArray& args, const juce::AudioProcessorValueTreeState& parameters,
                         MasterOptions& options, juce::String& error)
{
    // `shared` carries what the delivery reader did not know to the shared reader, and `files`
    // what that one did not know to readFiles. The order matters: the shared reader would refuse
    // --rate as unknown, and readFiles needs to know about --demo.
    juce::StringArray files, shared;
    if (! readDeliveryOptions (args, options, shared, error) || ! readSharedOptions (shared, parameters, options, files, error)
        || ! readFiles (files, options, error))
        return false;

    // A relative output is resolved against the working directory, as juce::File expects a full
    // path; an absolute one is left as it is.
    const auto format = deliveryFormatFor (juce::File::getCurrentWorkingDirectory().getChildFile (options.output));
    if (! format)
    {
        error = "cannot write '" + options.output + "': the output's extension chooses the format, one of " + deliveryExtensions;
        return false;
    }
    // Only these fields are filled in, so the rate and bits that readDeliveryOptions put in the
    // same Delivery are kept. The format must be set before checkCombinations reads it.
    options.delivery.path = options.output;
    options.delivery.format = *format;
    options.delivery.asFloat = options.asFloat;
    if (isPcm (*format))
        options.format = pcmFormat (*format);
    if (! checkCombinations (options, error))
        return false;
    // No song has been read yet, so a rate of 0 limits this to what the options alone decide.
    // Refusals that depend on the song's rate need another call once it is known.
    error = whyDeliveriesRefused (options, 0.0);
    return error.isEmpty();
}

bool parseAlbumOptions (const juce::StringArray& args, const juce::AudioProcessorValueTreeState& parameters,
                        AlbumOptions& options, juce::String& error)
{
    // Album's own words first; the rest are master's.
    juce::StringArray shared;
    // These two words must be taken out before the shared reader sees them, as it would call them
    // unknown. All others keep their order, and so stay next to their values.
    for (int i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--keep-relative")
        {
            options.keepRelative = true;
        }
        else if (args[i] == "--format")
        {
            if (i + 1 >= args.size())
            {
                error = "--format needs a format, wav, flac or aiff";
                return false;
            }
            const auto& text = args[++i];
            // The name of a format is the extension that chooses it for master.
            const auto format = outputFormatFor (juce::File ("/album." + text));
            if (! format)
            {
                error = "--format " + text + ": not one of wav, flac, aiff";
                return false;
            }
            options.master.format = *format;
        }
        else
        {
            shared.add (args[i]);
        }
    }

    juce::StringArray files, rest;
    if (! readDeliveryOptions (shared, options.master, rest, error) || ! readSharedOptions (rest, parameters, options.master, files, error))
        return false;
    // Each --deliver names what is appended to every master's name, not a file of its own.
    for (const auto& delivery : options.master.deliveries)
        if (delivery.path.containsAnyOf ("/\\") || delivery.path.isEmpty())
        {
            // Either slash is refused whatever the platform, and so is an empty path, which would
            // add nothing to the master's name.
            error = "--deliver " + delivery.path + ": album appends it to each master's name (NAME" + delivery.path
                    + "), so it names no folder: every delivered file lands in OUTDIR";
            return false;
        }
    // The shared reader accepts --demo for master's sake, so album has to turn it down afterwards.
    if (options.master.demo)
    {
        error = "album masters the songs given, not --demo";
        return false;
    }
    if (files.size() < 2)
    {
        error = "album needs an output directory and at least one song";
        return false;
    }
    // The first file word is the folder and the rest are songs: "out a.wav b.wav" gives the folder
    // out and two songs. The folder must be removed before the list is copied.
    options.outputFolder = files[0];
    files.removeRange (0, 1);
    options.songs = files;

    // Tonal balance is not in the list since an album can match its own. --ref-loud is not either,
    // because checkCombinations below refuses it without a reference. A value of 0.5 or less does
    // not count as switched on and passes.
    if (options.master.reference.isEmpty())
        for (const auto* id : { parameterId::refDen, parameterId::refPump, parameterId::refWid, parameterId::refPhase })
            if (options.master.switchesOn (id))
            {
                error = "without --reference an album matches its own tonal balance only: matching density, pump, "
                        "width or phase needs a reference";
                return false;
            }
    // Every song is delivered as one file, in the album's format.
    options.master.delivery.format = options.master.format == OutputFormat::flac   ? DeliveryFormat::flac
                                     : options.master.format == OutputFormat::aiff ? DeliveryFormat::aiff
                                                                                   : DeliveryFormat::wav;
    // Must be in place before whyDeliveriesRefused looks at this Delivery. Its path stays empty,
    // as the options name a folder for the songs and not one output.
    options.master.delivery.asFloat = options.master.asFloat;
    if (! checkCombinations (options.master, error))
        return false;
    error = whyDeliveriesRefused (options.master, 0.0);
    return error.isEmpty();
}

juce::String describeMasterOptions (const juce::AudioProcessorValueTreeState& parameters)
{
    juce::String lines;
    for (const auto& goal : goalOptions)
    {
        // The lookup is dereferenced directly, so an id in goalOptions that `parameters` lacks
        // would crash here.
        const auto& parameter = *parameters.getParameter (goal.parameterId);
        const auto defaultValue = valueText (parameter, defaultValueOf (parameter));
        // The column is 12 wide because the longest options, such as --character, have 11
        // characters; a longer one would run into the parameter's name.
        lines << "  " << juce::String (goal.option).paddedRight (' ', 12) << parameter.getName (64) << ": "
              << acceptedValues (parameter) << " (" << defaultValue << ")\n";
    }
    return lines;
}

LoudnessGoals resolveLoudnessGoals (const MasterOptions& options, const ReferenceProfile& reference,
                                    const juce::AudioProcessorValueTreeState& parameters)
{
    // Whether the user gave a goal is asked of the map, not of the value, so a goal given at
    // exactly its default still counts as given and beats a preset.
    auto givenOrDefault = [&] (const char* id)
    {
        const auto& parameter = *parameters.getParameter (id);
        return options.gives (id) ? options.goals.at (id) : defaultValueOf (parameter);
    };

    LoudnessGoals goals;
    goals.ceilingDb = givenOrDefault (parameterId::ceiling);
    goals.targetLufs = givenOrDefault (parameterId::target);
    // The ceiling is settled apart from the target, so a preset can supply one and not the other:
    // "--preset atsc-a85 --target -16" gives a target of -16 and a ceiling of -2.
    if (options.preset != nullptr && ! options.gives (parameterId::ceiling))
        goals.ceilingDb = options.preset->ceilingDb;

    // The first match wins, and `targetFrom` records which it was. A reference that is not valid
    // falls through to the preset; with no preset either, the default set above stays and
    // `targetFrom` keeps its initial parameterDefault.
    if (options.gives (parameterId::target))
    {
        goals.targetFrom = TargetSource::option;
    }
    else if (options.switchesOn (parameterId::refLoud) && reference.valid)
    {
        // Replaces the target only. With "--preset podcast --ref-loud on" the reference sets the
        // target, while the ceiling is still the preset's -1.
        goals.targetLufs = referenceTarget (reference);
        goals.targetFrom = TargetSource::reference;
    }
    else if (options.preset != nullptr)
    {
        goals.targetLufs = options.preset->targetLufs;
        goals.targetFrom = TargetSource::preset;
    }
    return goals;
}
