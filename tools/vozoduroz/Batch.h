#pragma once
// The rules of `vozoduroz batch`: its manifest, its shards and its sidecars, apart from any audio.

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <optional>

/** One song of a manifest, as its row gives it; empty strings where a column is left out. */
struct BatchRow
{
    int line = 0;   // in the manifest, from 1, for messages
    int position = 0;   // among the rows, from 0: what the shards divide
    juce::String id, input, album, target, ceiling, preset, reference, codec, name, deliver;
};

/** Reads a manifest: CSV with a header line (.csv) or one JSON object per line (.jsonl,
    .ndjson). Blank lines are skipped. False with `error` naming the line and what is wrong:
    an unknown column, a row without id or input, an id given twice. */
bool readManifest (const juce::File& manifest, std::vector<BatchRow>& rows, juce::String& error);

/** The same from text, whose format `asJsonLines` names. */
bool parseManifest (const juce::String& text, bool asJsonLines, std::vector<BatchRow>& rows, juce::String& error);

/** The positions of the rows of `album`, in the manifest's order. */
std::vector<int> rowsOfAlbum (const std::vector<BatchRow>& rows, const juce::String& album);

/** Checks that the rows of each album agree on what the album shares (target, ceiling, preset,
    reference, codec): an album is mastered to one target and one tone. False with `error`
    naming the line that differs from the album's first row. */
bool checkAlbums (const std::vector<BatchRow>& rows, juce::String& error);

/** Why the rows of `album` cannot be mastered yet: the ids whose analysis is `missing` and those
    whose analysis is `stale` (made of another input, other settings or another version). */
juce::String incompleteAlbumMessage (const juce::String& album, const juce::StringArray& missing, const juce::StringArray& stale);

/** `value` as text that reads back as the very same double (17 significant digits). */
juce::String exactNumber (double value);

/** The double `text` (written by exactNumber) holds, or nullopt when it holds none. */
std::optional<double> readExactNumber (const juce::var& text);

/** Which rows a task masters: those whose position mod `count` is `index`. */
struct Shard
{
    int index = 0, count = 1;

    bool takes (const BatchRow& row) const { return row.position % count == index; }
    /** "I-of-N", as the shard's summary and failure files are named. */
    juce::String label() const { return juce::String (index) + "-of-" + juce::String (count); }
};

/** The shard from --shard I/N (`given`, may be empty), else from the engines' variables read by
    `variable` (SLURM_ARRAY_TASK_ID with SLURM_ARRAY_TASK_COUNT, JOB_COMPLETION_INDEX,
    AWS_BATCH_JOB_ARRAY_INDEX), whose count --shards N (`givenCount`, may be empty) gives where
    the engine does not; 0/1 when nothing gives one. Nullopt with `error` when a value is not a
    number, the index is not below the count, or an index comes without any count. */
std::optional<Shard> resolveShard (const juce::String& given, const juce::String& givenCount,
                                   const std::function<juce::String (const char*)>& variable, juce::String& error);

/** SHA-256 of `file`'s bytes, as 64 lowercase hex digits; empty when it cannot be read. */
juce::String sha256OfFile (const juce::File& file);

/** SHA-256 of `bytes`, as 64 lowercase hex digits. */
juce::String sha256Of (const void* bytes, size_t size);

/** Whether a sidecar read back (`sidecar`, parsed JSON) shows the row finished with the same
    input (`inputHash`), settings and program version. */
bool sidecarMatches (const juce::var& sidecar, const juce::String& inputHash, const juce::var& settings,
                     const juce::String& version);

/** Whether an album song's analysis read back (`analysis`, parsed JSON) was made of the same
    input (`inputHash`), settings and program version, and holds its figures or why the song
    cannot be mastered. One that records an input that could not be read (no hash) matches while
    the input still cannot be read. */
bool analysisMatches (const juce::var& analysis, const juce::String& inputHash, const juce::var& settings,
                      const juce::String& version);
