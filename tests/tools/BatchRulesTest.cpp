/*
 * Checks the rules that let a batch of songs be split over tasks and resumed: reading the
 * manifest, choosing a task's shard, hashing inputs, and deciding whether a record from an earlier
 * run still holds. Rows come out of parseManifest and go on to rowsOfAlbum and checkAlbums, while
 * sidecars and analyses are matched by input hash, settings and version. Functions that can refuse
 * their input report why through an error string, and the tests look for the telling part of it.
 */
#include "Batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

TEST (BatchRules, ReadsCsvAndJsonLinesAlikeAndNamesTheLineOfAFault)
{
    std::vector<BatchRow> rows;
    juce::String error;
    ASSERT_TRUE (parseManifest ("id,input,target\n\na,\"one, two.wav\",-16\nb,b.wav,\n", false, rows, error)) << error;
    ASSERT_EQ (rows.size(), 2u);
    EXPECT_EQ (rows[0].input, "one, two.wav");
    EXPECT_EQ (rows[0].line, 3);
    EXPECT_EQ (rows[1].position, 1);
    EXPECT_EQ (rows[1].target, "");

    // The same vector is passed again and holds two rows, not four: a parse replaces what was
    // there. Numbers arrive as text, -1.5 as "-1.5" and the id 7 as "7", so both formats yield the
    // same kind of row.
    ASSERT_TRUE (parseManifest ("{\"id\": \"a\", \"input\": \"a.wav\", \"ceiling\": -1.5}\n\n{\"id\": 7, \"input\": \"b.wav\"}", true, rows, error)) << error;
    ASSERT_EQ (rows.size(), 2u);
    EXPECT_EQ (rows[0].ceiling, "-1.5");
    EXPECT_EQ (rows[1].id, "7");
    EXPECT_EQ (rows[1].line, 3);

    struct Case
    {
        const char* what;
        const char* text;
        bool jsonLines;
        const char* fault;
    };
    const Case faults[] = {
        { "an unknown column", "id,input,gain\n", false, "line 1: unknown column 'gain'" },
        { "a header without input", "id,name\n", false, "line 1: the header needs" },
        { "a row with too few fields", "id,input,target\na,a.wav\n", false, "line 2: 2 fields" },
        { "an open quote", "id,input\na,\"a.wav\n", false, "line 2: a quote is left open" },
        { "an id given twice", "id,input\na,a.wav\nb,b.wav\na,c.wav\n", false, "line 4: the id a is given twice" },
        { "a row without input", "id,input\na,\n", false, "line 2: no input" },
        { "not JSON", "{\"id\": \"a\", \"input\": \"a.wav\"}\n[1]\n", true, "line 2: not a JSON object" },
        { "an unknown key", "{\"id\": \"a\", \"input\": \"a.wav\", \"gain\": 1}\n", true, "line 1: unknown column gain" },
        { "a nested value", "{\"id\": \"a\", \"input\": [\"a.wav\"]}\n", true, "line 1: input is neither" },
    };
    for (const auto& c : faults)
    {
        // Cleared so that the message of the case before cannot satisfy this one.
        error.clear();
        EXPECT_FALSE (parseManifest (c.text, c.jsonLines, rows, error)) << c.what;
        EXPECT_TRUE (error.contains (c.fault)) << c.what << ": " << error;
    }
}

// An index is valid from 0 to count - 1, so 4/4 is refused. The option comes first; without it,
// the index comes from the scheduler's variables and the count from them or from --shards. An
// index without a count, or a count without an index, is an error rather than a single task:
// otherwise each task of an array would take the whole manifest.
TEST (BatchRules, TakesTheShardFromTheOptionBeforeAnyEngineAndRefusesWhatCannotBeOne)
{
    struct Case
    {
        const char* what;
        const char* shard;
        const char* shards;
        // The variables the resolver sees, handed over through a lookup function so the outcome
        // does not depend on the machine running the test.
        std::map<juce::String, juce::String> environment;
        int index, count;   // -1: refused
    };
    const Case cases[] = {
        { "nothing: one task", "", "", {}, 0, 1 },
        { "--shard", "2/4", "", {}, 2, 4 },
        { "--shard wins over Slurm", "1/3", "", { { "SLURM_ARRAY_TASK_ID", "0" }, { "SLURM_ARRAY_TASK_COUNT", "4" } }, 1, 3 },
        { "Slurm", "", "", { { "SLURM_ARRAY_TASK_ID", "3" }, { "SLURM_ARRAY_TASK_COUNT", "4" } }, 3, 4 },
        { "Kubernetes with --shards", "", "5", { { "JOB_COMPLETION_INDEX", "4" } }, 4, 5 },
        { "AWS Batch with --shards", "", "2", { { "AWS_BATCH_JOB_ARRAY_INDEX", "1" } }, 1, 2 },
        { "Kubernetes without a count", "", "", { { "JOB_COMPLETION_INDEX", "0" } }, -1, -1 },
        { "an index at the count", "4/4", "", {}, -1, -1 },
        { "a negative index", "-1/4", "", {}, -1, -1 },
        { "no slash", "3", "", {}, -1, -1 },
        { "zero tasks", "0/0", "", {}, -1, -1 },
        { "--shards with no index", "", "4", {}, -1, -1 },
        { "an index that is no number", "", "", { { "SLURM_ARRAY_TASK_ID", "x" }, { "SLURM_ARRAY_TASK_COUNT", "4" } }, -1, -1 },
    };
    for (const auto& c : cases)
    {
        juce::String error;
        const auto shard = resolveShard (c.shard, c.shards, [&c] (const char* name)
        {
            const auto found = c.environment.find (name);
            // An unset variable reads as an empty string.
            return found == c.environment.end() ? juce::String() : found->second;
        }, error);
        if (c.index < 0)
        {
            EXPECT_FALSE (shard.has_value()) << c.what;
            EXPECT_TRUE (error.isNotEmpty()) << c.what;
            // A refused shard holds no value, so the checks below must not dereference it.
            continue;
        }
        ASSERT_TRUE (shard.has_value()) << c.what << ": " << error;
        EXPECT_EQ (shard->index, c.index) << c.what;
        EXPECT_EQ (shard->count, c.count) << c.what;
    }
}

// Tasks choose their rows without talking to each other, so the shares must neither overlap nor
// leave gaps. Counts 3 and 7 do not divide the 20 rows, which covers shares of unequal size.
TEST (BatchRules, ShardsTogetherTakeEveryRowOnce)
{
    for (int count : { 1, 3, 4, 7 })
        for (int position = 0; position < 20; ++position)
        {
            BatchRow row;
            // The position is the one field set here: a shard must be able to decide from it
            // alone.
            row.position = position;
            int takers = 0;
            for (int index = 0; index < count; ++index)
                takers += Shard { index, count }.takes (row) ? 1 : 0;
            EXPECT_EQ (takers, 1) << position << " of " << count;
        }
}

TEST (BatchRules, HashesAsFips180Does)
{
    // FIPS 180-4's examples, and a message that fills a padding block of its own.
    EXPECT_EQ (sha256Of ("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ (sha256Of ("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes, the marker byte and the 8-byte length make 65, one more than a 64-byte
    // block, so the padding runs into a second block.
    const char* twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ (sha256Of (twoBlocks, 56), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks of 64, so the padding forms a block by itself.
    const juce::String million = juce::String::repeatedString ("a", 1000000);
    EXPECT_EQ (sha256Of (million.toRawUTF8(), 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Each refusal changes one thing and leaves the rest equal, so every part must be able to refuse
// alone. The settings are parsed separately from the sidecar, so they have to be compared by
// content, down into the nested goals.
TEST (BatchRules, ASidecarMatchesOnlyTheSameInputSettingsAndVersion)
{
    auto settings = juce::JSON::parse (R"({"output": "a.wav", "goals": {"target": -14.0}})");
    const auto sidecar = juce::JSON::parse (R"({"version": "1.2.0", "inputSha256": "ab12",
                                               "settings": {"output": "a.wav", "goals": {"target": -14.0}}})");
    EXPECT_TRUE (sidecarMatches (sidecar, "ab12", settings, "1.2.0"));
    EXPECT_FALSE (sidecarMatches (sidecar, "ab13", settings, "1.2.0"));
    EXPECT_FALSE (sidecarMatches (sidecar, "ab12", settings, "1.2.1"));
    EXPECT_FALSE (sidecarMatches (sidecar, "ab12", juce::JSON::parse (R"({"output": "a.wav", "goals": {"target": -15.0}})"), "1.2.0"));
    EXPECT_FALSE (sidecarMatches (juce::var(), "ab12", settings, "1.2.0")) << "no sidecar, or one that does not parse";
}

TEST (BatchRules, AnAlbumsRowsAreFoundInTheirOrderAndMustAgreeOnWhatTheAlbumShares)
{
    std::vector<BatchRow> rows;
    juce::String error;
    ASSERT_TRUE (parseManifest ("id,input,album,target,ceiling,name\n"
                                "a,a.wav,one,-16,,\nb,b.wav,,-9,-2,\nc,c.wav,two,,,\nd,d.wav,one,-16,,dee\ne,e.wav,two,,,\n",
                                false, rows, error)) << error;
    // The results are indices into `rows`, counted from 0 without the header: a and d are rows 0
    // and 3.
    EXPECT_EQ (rowsOfAlbum (rows, "one"), (std::vector<int> { 0, 3 }));
    EXPECT_EQ (rowsOfAlbum (rows, "two"), (std::vector<int> { 2, 4 }));
    EXPECT_TRUE (rowsOfAlbum (rows, "").empty()) << "rows without an album are no album";
    // Row b has its own target and ceiling but no album, and d differs from a in its name alone,
    // so nothing here conflicts.
    EXPECT_TRUE (checkAlbums (rows, error)) << "names and rows without an album may differ: " << error;

    struct Case
    {
        const char* what;
        const char* manifest;
        const char* fault;   // nullptr: accepted
    };
    const Case cases[] = {
        { "one target", "id,input,album,target\na,a.wav,x,-14\nb,b.wav,x,-14\n", nullptr },
        { "another target", "id,input,album,target\na,a.wav,x,-14\nb,b.wav,y,-9\nc,c.wav,x,-12\n",
          "line 4: the album x is mastered to one target, but this row gives '-12' and line 2 '-14'" },
        { "a ceiling left out", "id,input,album,ceiling\na,a.wav,x,-1\nb,b.wav,x,\n", "line 3: the album x is mastered to one ceiling, but this row gives none" },
        { "another reference", "id,input,album,reference\na,a.wav,x,r.wav\nb,b.wav,x,s.wav\n", "one reference" },
        { "another preset", "id,input,album,preset\na,a.wav,x,streaming\nb,b.wav,x,broadcast-ebu\n", "one preset" },
        { "another codec", "id,input,album,codec\na,a.wav,x,mp3\nb,b.wav,x,\n", "one codec" },
    };
    for (const auto& c : cases)
    {
        // Parsing accepts albums that disagree; the conflict shows up in checkAlbums, so a caller
        // has to run both.
        ASSERT_TRUE (parseManifest (c.manifest, false, rows, error)) << c.what;
        error.clear();
        EXPECT_EQ (checkAlbums (rows, error), c.fault == nullptr) << c.what;
        if (c.fault != nullptr)
            EXPECT_TRUE (error.contains (c.fault)) << c.what << ": " << error;
    }
}

TEST (BatchRules, AnAlbumNotAnalysedWholeNamesEachIdItLacks)
{
    // The first list holds the ids without an analysis, the second those whose analysis is stale.
    // An empty list drops its part of the message altogether, as the second call shows.
    const auto both = incompleteAlbumMessage ("Blue", { "s3", "s7" }, { "s5" });
    EXPECT_TRUE (both.contains ("the album Blue")) << both;
    EXPECT_TRUE (both.contains ("no analysis of s3, s7")) << both;
    EXPECT_TRUE (both.contains ("a stale analysis (another input, settings or version) of s5")) << both;
    const auto missing = incompleteAlbumMessage ("Blue", { "s3" }, {});
    EXPECT_TRUE (missing.contains ("no analysis of s3")) << missing;
    EXPECT_FALSE (missing.contains ("stale")) << missing;
}

TEST (BatchRules, AnAnalysisReadsBackAsTheVeryNumbersItWasMadeOf)
{
    // JUCE writes a JSON number of 1e-5 or less (or 1e6 or more) with 15 digits: a balance read back from that
    // would tone an album slightly otherwise than the album command does.
    const double values[] = { -66.82906076743464, 1.0 / 3.0, 2.2250738585072014e-308, -1.234567890123456789e-7, 0.1, -0.0, 123456789.12345678 };
    for (double value : values)
    {
        juce::Array<juce::var> written { exactNumber (value) };
        // Goes through real JSON text, as an analysis saved and loaded again would.
        const auto readBack = juce::JSON::parse (juce::JSON::toString (written));
        const auto number = readExactNumber (readBack[0]);
        ASSERT_TRUE (number.has_value()) << value;
        // Compares the bytes because == would take 0.0 for -0.0 and let a lost sign pass.
        EXPECT_EQ (std::memcmp (&*number, &value, sizeof (double)), 0) << exactNumber (value) << " read back as " << *number;
    }
    // The whole text must be a finite number, so a trailing unit is refused. A plain JSON number
    // is refused as well, since it may already have lost digits when it was written.
    for (const auto& text : { juce::var ("x"), juce::var (""), juce::var ("1.5dB"), juce::var ("inf"), juce::var (1.5), juce::var() })
        EXPECT_FALSE (readExactNumber (text).has_value()) << text.toString();
}

TEST (BatchRules, AnAnalysisMatchesOnlyTheSameInputSettingsAndVersionAndMustBeWhole)
{
    const auto settings = juce::JSON::parse (R"({"codecs": [], "goals": {"albumTarget": -14.0}})");
    auto analysis = [] (const char* text) { return juce::JSON::parse (text); };
    // The loudness is text, the form readExactNumber takes. A null balance still counts as
    // measured: a song can have a loudness without a balance.
    const auto measured = analysis (R"({"version": "1.3.0", "inputSha256": "ab", "settings": {"codecs": [], "goals": {"albumTarget": -14.0}},
                                        "inputLufs": "-18.5", "frontBalance": null})");
    EXPECT_TRUE (analysisMatches (measured, "ab", settings, "1.3.0"));
    EXPECT_FALSE (analysisMatches (measured, "ac", settings, "1.3.0")) << "another input";
    EXPECT_FALSE (analysisMatches (measured, "ab", settings, "1.3.1")) << "another version";
    EXPECT_FALSE (analysisMatches (measured, "ab", juce::JSON::parse (R"({"codecs": [], "goals": {"albumTarget": -9.0}})"), "1.3.0"))
        << "measured at another target";
    // Hash, settings and version all agree here, so the refusal comes from the missing result
    // alone.
    EXPECT_FALSE (analysisMatches (analysis (R"({"version": "1.3.0", "inputSha256": "ab", "settings": {"codecs": [], "goals": {"albumTarget": -14.0}}})"),
                                   "ab", settings, "1.3.0")) << "neither figures nor a failure";
    // A recorded failure counts as a whole result in place of the figures. It holds while the
    // input's hash is the one recorded with it, and a different hash means the song has to be
    // analysed again.
    const auto unreadable = analysis (R"({"version": "1.3.0", "inputSha256": "", "settings": {"codecs": [], "goals": {"albumTarget": -14.0}},
                                          "failure": "cannot read 'a.wav'"})");
    EXPECT_TRUE (analysisMatches (unreadable, "", settings, "1.3.0")) << "still unreadable";
    EXPECT_FALSE (analysisMatches (unreadable, "ab", settings, "1.3.0")) << "readable now";
    EXPECT_FALSE (analysisMatches (juce::var(), "ab", settings, "1.3.0"));
}
