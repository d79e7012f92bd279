#include "Batch.h"

#include <gtest/gtest.h>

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
        error.clear();
        EXPECT_FALSE (parseManifest (c.text, c.jsonLines, rows, error)) << c.what;
        EXPECT_TRUE (error.contains (c.fault)) << c.what << ": " << error;
    }
}

TEST (BatchRules, TakesTheShardFromTheOptionBeforeAnyEngineAndRefusesWhatCannotBeOne)
{
    struct Case
    {
        const char* what;
        const char* shard;
        const char* shards;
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
            return found == c.environment.end() ? juce::String() : found->second;
        }, error);
        if (c.index < 0)
        {
            EXPECT_FALSE (shard.has_value()) << c.what;
            EXPECT_TRUE (error.isNotEmpty()) << c.what;
            continue;
        }
        ASSERT_TRUE (shard.has_value()) << c.what << ": " << error;
        EXPECT_EQ (shard->index, c.index) << c.what;
        EXPECT_EQ (shard->count, c.count) << c.what;
    }
}

TEST (BatchRules, ShardsTogetherTakeEveryRowOnce)
{
    for (int count : { 1, 3, 4, 7 })
        for (int position = 0; position < 20; ++position)
        {
            BatchRow row;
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
    const char* twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ (sha256Of (twoBlocks, 56), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const juce::String million = juce::String::repeatedString ("a", 1000000);
    EXPECT_EQ (sha256Of (million.toRawUTF8(), 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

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
