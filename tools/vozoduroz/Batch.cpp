/*
 * Reads a batch manifest into rows, checks them, works out which shard of them a task takes, and
 * decides whether a saved JSON record still matches its row. Text goes line by line through a CSV
 * splitter or the JSON parser, each value lands in the BatchRow field its column names, and a row
 * is checked before it joins the list. The album functions then work on that finished list,
 * relying on the line and position numbers given while parsing. The hashes and exact number texts
 * made here are what the two match functions later compare or read back.
 */
#include "Batch.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// The names stand in the same order as the field pointers in columnOf, which pairs the two lists
// by index: a column added to one needs its place in the other.
constexpr const char* columns[] = { "id", "input", "album", "target", "ceiling", "preset", "reference", "codec", "name", "deliver" };

// Gives a pointer into `row` itself, so it is valid only as long as that row is, or nullptr for a
// name that is no column. The comparison minds case: `ID` is unknown.
juce::String* columnOf (BatchRow& row, const juce::String& column)
{
    juce::String* fields[] = { &row.id, &row.input, &row.album, &row.target, &row.ceiling,
                               &row.preset, &row.reference, &row.codec, &row.name, &row.deliver };
    for (size_t i = 0; i < std::size (columns); ++i)
        if (column == columns[i])
            return fields[i];
    return nullptr;
}

/** The fields of one CSV line: commas split, double quotes enclose a field ("" is a quote in it).
    False when a quote is left open. */
bool splitCsvLine (const juce::String& line, juce::StringArray& fields)
{
    juce::String field;
    bool quoted = false;
    // For example, the line a,"b ""c"", d" gives two fields: a and then b "c", d. A quote as the
    // last character is followed by the string's terminator, not by another quote, so it closes
    // the field.
    for (auto p = line.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (quoted)
        {
            if (c == '"' && *(p + 1) == '"') { field += '"'; ++p; }
            else if (c == '"') quoted = false;
            else field += c;
        }
        else if (c == '"') quoted = true;
        else if (c == ',') { fields.add (field.trim()); field.clear(); }
        else field += c;
    }
    // The last field has no comma after it to add it. So "a," gives two fields, the second one
    // empty, and even an empty line would give one. Blanks at either end are trimmed, also those
    // that stood inside quotes.
    fields.add (field.trim());
    return ! quoted;
}

juce::String lineFault (int line, const juce::String& what) { return "manifest line " + juce::String (line) + ": " + what; }

// `ids` gathers the ids accepted so far over the whole manifest. An id joins it only once its row
// has passed, and ids that differ in case count as different.
bool checkRow (const BatchRow& row, juce::StringArray& ids, juce::String& error)
{
    if (row.id.isEmpty() || row.input.isEmpty())
    {
        error = lineFault (row.line, row.id.isEmpty() ? "no id" : "no input");
        return false;
    }
    if (ids.contains (row.id))
    {
        error = lineFault (row.line, "the id " + row.id + " is given twice");
        return false;
    }
    ids.add (row.id);
    return true;
}
} // namespace

// `rows` is cleared first and filled as the lines pass, so after a false result it still holds the
// rows before the faulty line and must not be used as a whole manifest.
bool parseManifest (const juce::String& text, bool asJsonLines, std::vector<BatchRow>& rows, juce::String& error)
{
    rows.clear();
    juce::StringArray lines;
    lines.addLines (text);
    juce::StringArray header, ids;
    for (int i = 0; i < lines.size(); ++i)
    {
        // Blank lines are counted although they are skipped, so a message names the line an editor
        // shows. As the text is cut into lines before quotes are looked at, a quoted CSV field
        // cannot run over a line end.
        const int lineNumber = i + 1;
        const auto line = lines[i].trim();
        if (line.isEmpty())
            continue;

        BatchRow row;
        row.line = lineNumber;
        if (asJsonLines)
        {
            juce::var parsed;
            const auto result = juce::JSON::parse (line, parsed);
            auto* object = parsed.getDynamicObject();
            // Text can be valid JSON and still not be an object, such as a bare number or an
            // array. Then the parser reports no error and only the null pointer tells.
            if (result.failed() || object == nullptr)
            {
                error = lineFault (lineNumber, "not a JSON object" + (result.failed() ? " (" + result.getErrorMessage() + ")" : juce::String()));
                return false;
            }
            for (const auto& property : object->getProperties())
            {
                auto* field = columnOf (row, property.name.toString());
                if (field == nullptr)
                {
                    error = lineFault (lineNumber, "unknown column " + property.name.toString());
                    return false;
                }
                // Numbers are taken as their text, so an id of 7 and an id of "7" are the same.
                // Booleans, null, arrays and nested objects are refused rather than turned into
                // some text.
                if (! (property.value.isString() || property.value.isDouble() || property.value.isInt() || property.value.isInt64()))
                {
                    error = lineFault (lineNumber, property.name.toString() + " is neither a text nor a number");
                    return false;
                }
                *field = property.value.toString().trim();
            }
        }
        else
        {
            juce::StringArray fields;
            if (! splitCsvLine (line, fields))
            {
                error = lineFault (lineNumber, "a quote is left open");
                return false;
            }
            // An empty `header` means it has not been read yet: the first line that is not blank
            // becomes the header. It cannot stay empty afterwards, since splitCsvLine gives at
            // least one field.
            if (header.isEmpty())
            {
                for (const auto& column : fields)
                    if (columnOf (row, column) == nullptr || header.contains (column))
                    {
                        error = lineFault (lineNumber, (header.contains (column) ? "the column " + column + " is given twice"
                                                                                   : "unknown column '" + column + "'"));
                        return false;
                    }
                header = fields;
                // A column left out of the header would make each row fail in checkRow; testing it
                // here gives one message about the header instead. JSON Lines has no header, so
                // there checkRow alone finds it.
                if (! header.contains ("id") || ! header.contains ("input"))
                {
                    error = lineFault (lineNumber, "the header needs the columns id and input");
                    return false;
                }
                continue;
            }
            // The count must be exact, so a row may leave a value empty but not leave out its
            // comma.
            if (fields.size() != header.size())
            {
                error = lineFault (lineNumber, juce::String (fields.size()) + " fields, the header has " + juce::String (header.size()));
                return false;
            }
            // The pointer needs no test here: a name columnOf does not know was refused when the
            // header was read.
            for (int c = 0; c < header.size(); ++c)
                *columnOf (row, header[c]) = fields[c];
        }
        if (! checkRow (row, ids, error))
            return false;
        row.position = (int) rows.size();
        rows.push_back (row);
    }
    return true;
}

bool readManifest (const juce::File& manifest, std::vector<BatchRow>& rows, juce::String& error)
{
    // One call tests for both extensions, since the semicolon separates alternatives, and it
    // ignores case.
    const bool jsonLines = manifest.hasFileExtension (".jsonl;.ndjson");
    if (! jsonLines && ! manifest.hasFileExtension (".csv"))
    {
        error = "the manifest '" + manifest.getFullPathName() + "' is read by its extension: .csv, or .jsonl / .ndjson for JSON Lines";
        return false;
    }
    // A missing file would load as an empty text, which parseManifest accepts as a manifest
    // without rows. The test keeps that from passing as a batch with nothing to do.
    if (! manifest.existsAsFile())
    {
        error = "cannot read the manifest '" + manifest.getFullPathName() + "'";
        return false;
    }
    return parseManifest (manifest.loadFileAsString(), jsonLines, rows, error);
}

std::vector<int> rowsOfAlbum (const std::vector<BatchRow>& rows, const juce::String& album)
{
    std::vector<int> positions;
    // An empty `album` matches nothing, so the rows that belong to no album are never gathered as
    // if they were one.
    for (const auto& row : rows)
        if (album.isNotEmpty() && row.album == album)
            positions.push_back (row.position);
    return positions;
}

bool checkAlbums (const std::vector<BatchRow>& rows, juce::String& error)
{
    // The pointers lead into `rows`, which does not change during this call.
    std::map<juce::String, const BatchRow*> firstOf;
    for (const auto& row : rows)
    {
        if (row.album.isEmpty())
            continue;
        // When the album is already in the map, emplace leaves the entry alone, so `first` stays
        // the album's earliest row and each later row is compared with that one.
        const auto [first, isNew] = firstOf.emplace (row.album, &row);
        if (isNew)
            continue;
        struct Shared { const char* column; const juce::String BatchRow::*field; };
        constexpr Shared shared[] = { { "target", &BatchRow::target }, { "ceiling", &BatchRow::ceiling }, { "preset", &BatchRow::preset },
                                      { "reference", &BatchRow::reference }, { "codec", &BatchRow::codec } };
        // The values are compared as text, not as numbers: "-14" and "-14.0" count as different,
        // and so do a value and an empty column.
        for (const auto& [column, field] : shared)
            if (row.*field != first->second->*field)
            {
                auto shown = [] (const juce::String& value) { return value.isEmpty() ? juce::String ("none") : "'" + value + "'"; };
                error = lineFault (row.line, "the album " + row.album + " is mastered to one " + column + ", but this row gives "
                                                 + shown (row.*field) + " and line " + juce::String (first->second->line) + " "
                                                 + shown (first->second->*field));
                return false;
            }
    }
    return true;
}

juce::String incompleteAlbumMessage (const juce::String& album, const juce::StringArray& missing, const juce::StringArray& stale)
{
    // With both lists filled the two parts are joined by a semicolon, as in "no analysis of a, b;
    // a stale analysis (...) of c". At least one list should hold an id, or the reason is left
    // blank.
    juce::StringArray parts;
    if (! missing.isEmpty())
        parts.add ("no analysis of " + missing.joinIntoString (", "));
    if (! stale.isEmpty())
        parts.add ("a stale analysis (another input, settings or version) of " + stale.joinIntoString (", "));
    return "the album " + album + " is not analysed whole: " + parts.joinIntoString ("; ")
         + " (run batch --phase analyse over the manifest first; a retry may pass once it has ended)";
}

juce::String exactNumber (double value)
{
    // The longest text a finite double gives in this format is 24 characters, such as
    // -1.7976931348623157e+308, so 40 bytes leave room for the terminator. 0.1 becomes
    // 0.10000000000000001.
    char text[40];
    std::snprintf (text, sizeof (text), "%.17g", value);
    return text;
}

std::optional<double> readExactNumber (const juce::var& text)
{
    if (! text.isString())
        return std::nullopt;
    const auto utf8 = text.toString().toStdString();
    char* end = nullptr;
    const double value = std::strtod (utf8.c_str(), &end);
    // strtod stops at the first character it cannot use, so "1.5x" is caught by `end` lying before
    // the end. For an empty text `end` is both start and end, which is why emptiness has its own
    // test. Infinities and NaN are refused as well.
    if (utf8.empty() || end != utf8.c_str() + utf8.size() || ! std::isfinite (value))
        return std::nullopt;
    return value;
}

namespace
{
/** A whole number of digits only, or nullopt. */
std::optional<int> wholeNumber (const juce::String& text)
{
    const auto t = text.trim();
    // Nine digits at most keep the value below the int limit of 2147483647. A sign is no digit, so
    // a negative number is refused too.
    if (t.isEmpty() || t.length() > 9 || ! t.containsOnly ("0123456789"))
        return std::nullopt;
    return t.getIntValue();
}
} // namespace

// An explicit --shard settles both numbers, and then neither `givenCount` nor the environment is
// looked at.
std::optional<Shard> resolveShard (const juce::String& given, const juce::String& givenCount,
                                   const std::function<juce::String (const char*)>& variable, juce::String& error)
{
    std::optional<int> index, count;
    juce::String from;
    if (given.isNotEmpty())
    {
        from = "--shard " + given;
        // "2/8" gives index 2 and count 8. In "2/8/3" the second part is "8/3", which wholeNumber
        // refuses.
        index = wholeNumber (given.upToFirstOccurrenceOf ("/", false, false));
        count = wholeNumber (given.fromFirstOccurrenceOf ("/", false, false));
        if (! given.contains ("/") || ! index || ! count)
        {
            error = from + ": not I/N (the task's index from 0, and the number of tasks)";
            return std::nullopt;
        }
    }
    else
    {
        struct Engine { const char* index; const char* count; };
        constexpr Engine engines[] = { { "SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT" },
                                       { "JOB_COMPLETION_INDEX", nullptr },
                                       { "AWS_BATCH_JOB_ARRAY_INDEX", nullptr } };
        // The first engine whose index variable is set decides. If its value is unusable the call
        // fails, rather than going on to the next engine.
        for (const auto& engine : engines)
        {
            const auto indexText = variable (engine.index);
            if (indexText.isEmpty())
                continue;
            from = juce::String (engine.index) + "=" + indexText;
            index = wholeNumber (indexText);
            if (! index)
            {
                error = from + ": not a task index";
                return std::nullopt;
            }
            // A --shards count goes before the engine's own. Only the first engine in the table
            // names a variable for the count; the others depend on --shards.
            const auto countText = givenCount.isNotEmpty() ? givenCount : engine.count != nullptr ? variable (engine.count) : juce::String();
            if (countText.isEmpty())
            {
                error = from + " gives the task's index but not the number of tasks: give it with --shards N";
                return std::nullopt;
            }
            count = wholeNumber (countText);
            if (! count)
            {
                error = "the number of tasks " + countText + " is not a number";
                return std::nullopt;
            }
            break;
        }
        if (! index)
        {
            // Without an index, a count above 1 cannot be met: treating it as the default 0/1
            // would have each of the N tasks take all the rows. --shards 1 means the same as the
            // default and passes.
            if (givenCount.isNotEmpty() && givenCount != "1")
            {
                error = "--shards " + givenCount + " needs a task index: --shard I/N, or an array engine's variable";
                return std::nullopt;
            }
            return Shard {};
        }
    }
    // The count must be at least 1 because Shard::takes divides by it. An index at or above the
    // count would match no position, and the task would end well without any work. With 4 tasks
    // the indexes run from 0 to 3.
    if (*count < 1 || *index >= *count)
    {
        error = from + ": the index must lie below the number of tasks, " + juce::String (*count);
        return std::nullopt;
    }
    return Shard { *index, *count };
}

namespace
{
/** SHA-256 (FIPS 180-4), fed in pieces. */
class Sha256
{
public:
    void add (const uint8_t* data, size_t size)
    {
        length += size;
        while (size > 0)
        {
            // No more is taken than the block has room for. With 60 bytes waiting and 10 coming
            // in, 4 complete the block, it is compressed, and the other 6 start the next one.
            const size_t take = std::min (size, (size_t) 64 - filled);
            std::memcpy (block.data() + filled, data, take);
            filled += take;
            data += take;
            size -= take;
            if (filled == 64)
            {
                compress();
                filled = 0;
            }
        }
    }

    juce::String finish()
    {
        // Taken before the padding, because the padding goes through add as well and raises
        // `length`. The padding also changes the state, so an object gives one digest and is then
        // used up.
        const uint64_t bits = length * 8;
        const uint8_t one = 0x80, zero = 0;
        add (&one, 1);
        // The zeros run until 8 bytes are left for the length. A 3-byte message takes 52 of them;
        // after 60 bytes the marker is the 61st, so the zeros fill that block and go on to byte 56
        // of the next.
        while (filled != 56)
            add (&zero, 1);
        uint8_t tail[8];
        for (int i = 0; i < 8; ++i)
            tail[i] = (uint8_t) (bits >> (56 - 8 * i));
        add (tail, 8);
        juce::String hex;
        // The hex text of a word has no leading zeros, so 0xab12 must be padded to 0000ab12 or the
        // digest would come out shorter than 64 digits.
        for (auto word : state)
            hex << juce::String::toHexString ((int) word).paddedLeft ('0', 8);
        return hex;
    }

private:
    // `n` must lie between 1 and 31, as a shift by 32 is undefined. The calls here use 2 to 25.
    static uint32_t rotate (uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress()
    {
        static constexpr uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
        };
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (uint32_t) block[(size_t) i * 4] << 24 | (uint32_t) block[(size_t) i * 4 + 1] << 16
                 | (uint32_t) block[(size_t) i * 4 + 2] << 8 | (uint32_t) block[(size_t) i * 4 + 3];
        for (int i = 16; i < 64; ++i)
        {
            const auto s0 = rotate (w[i - 15], 7) ^ rotate (w[i - 15], 18) ^ (w[i - 15] >> 3);
            const auto s1 = rotate (w[i - 2], 17) ^ rotate (w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        auto s = state;
        for (int i = 0; i < 64; ++i)
        {
            const auto t1 = s[7] + (rotate (s[4], 6) ^ rotate (s[4], 11) ^ rotate (s[4], 25)) + ((s[4] & s[5]) ^ (~s[4] & s[6])) + k[i] + w[i];
            const auto t2 = (rotate (s[0], 2) ^ rotate (s[0], 13) ^ rotate (s[0], 22)) + ((s[0] & s[1]) ^ (s[0] & s[2]) ^ (s[1] & s[2]));
            // The working words move up by one place, so s[4] then holds the old s[3] and only
            // needs t1 added. Both t1 and t2 have to be computed before, from the words as they
            // stood.
            for (int j = 7; j > 0; --j)
                s[(size_t) j] = s[(size_t) j - 1];
            s[4] += t1;
            s[0] = t1 + t2;
        }
        for (size_t j = 0; j < 8; ++j)
            state[j] += s[j];
    }

    std::array<uint32_t, 8> state { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
    std::array<uint8_t, 64> block {};
    size_t filled = 0;
    uint64_t length = 0;
};
} // namespace

juce::String sha256Of (const void* bytes, size_t size)
{
    Sha256 hash;
    hash.add (static_cast<const uint8_t*> (bytes), size);
    return hash.finish();
}

juce::String sha256OfFile (const juce::File& file)
{
    juce::FileInputStream stream (file);
    if (! stream.openedOk())
        return {};
    Sha256 hash;
    juce::HeapBlock<uint8_t> buffer (1 << 20);
    for (;;)
    {
        const int got = stream.read (buffer.get(), 1 << 20);
        if (got < 0)
            return {};
        if (got == 0)
            break;
        hash.add (buffer.get(), (size_t) got);
    }
    // A read that gives 0 bytes before the end of the file would otherwise yield the digest of a
    // part. Such a file counts as unreadable, like one that fails to open.
    return stream.isExhausted() ? hash.finish() : juce::String();
}

bool sidecarMatches (const juce::var& sidecar, const juce::String& inputHash, const juce::var& settings,
                     const juce::String& version)
{
    // Settings are compared as one-line JSON text, so the order of their properties counts as well
    // as their values. An unreadable input has an empty hash and must not match a record with an
    // empty one, hence the extra test.
    return sidecar.isObject() && sidecar["version"].toString() == version && sidecar["inputSha256"].toString() == inputHash
        && inputHash.isNotEmpty() && juce::JSON::toString (sidecar["settings"], true) == juce::JSON::toString (settings, true);
}

bool analysisMatches (const juce::var& analysis, const juce::String& inputHash, const juce::var& settings,
                      const juce::String& version)
{
    // Complete means that the record holds either a reason for failure or a loudness that can be
    // read back. planAlbum dereferences that number without a test of its own, so this condition
    // must not be loosened alone.
    const bool whole = analysis.hasProperty ("failure") || (inputHash.isNotEmpty() && readExactNumber (analysis["inputLufs"]));
    return analysis.isObject() && whole && analysis["version"].toString() == version && analysis["inputSha256"].toString() == inputHash
        && juce::JSON::toString (analysis["settings"], true) == juce::JSON::toString (settings, true);
}
