/*
 * Exercises replaceFileWhole and removeStaleTemporaries on real files, in a folder that the
 * fixture creates before a test body and deletes after it. The sorted list of names left in that
 * folder shows whether a temporary stayed behind. A lowered file size limit plays the full disk;
 * it holds for the whole process, so it lives only around the one call that must fail.
 */
#include "SafeFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <utime.h>

namespace
{
struct ReportFile : ::testing::Test
{
    juce::File folder = juce::File::createTempFile ("");
    // A fatal failure here makes GoogleTest skip the test body, so no test writes into a folder
    // that could not be created.
    void SetUp() override { ASSERT_TRUE (folder.createDirectory()); }
    void TearDown() override { folder.deleteRecursively(); }

    /** The names in the folder, hidden ones too. */
    juce::StringArray names() const
    {
        juce::StringArray result;
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
            result.add (entry.getFile().getFileName());
        // Directory order is unspecified, so the names are sorted, with case respected; an
        // expected list must be sorted the same way before it is compared.
        result.sort (false);
        return result;
    }
};

/** The process may write files of at most `bytes` while it lives, as a full disk would stop it:
    writes past it fail with EFBIG instead of the signal. */
struct FileSizeLimit
{
    explicit FileSizeLimit (rlim_t bytes)
    {
        std::signal (SIGXFSZ, SIG_IGN);
        getrlimit (RLIMIT_FSIZE, &before);
        rlimit limited = before;
        // Only the soft limit drops. The hard limit stays as it was, which lets the destructor
        // raise the soft one again without privileges.
        limited.rlim_cur = bytes;
        setrlimit (RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        // The limit goes back up before the signal regains its default action, which would end the
        // process on an oversized write.
        setrlimit (RLIMIT_FSIZE, &before);
        std::signal (SIGXFSZ, SIG_DFL);
    }
    rlimit before {};
};
} // namespace

TEST_F (ReportFile, AReportIsReplacedWholeAndNoTemporaryStays)
{
    const auto report = folder.getChildFile ("album.json");
    ASSERT_TRUE (report.replaceWithText ("old"));
    EXPECT_EQ (replaceFileWhole (report, juce::String ("{ \"new\": 1 }\n")), "");
    EXPECT_EQ (report.loadFileAsString(), "{ \"new\": 1 }\n");
    EXPECT_EQ (names(), juce::StringArray ("album.json"));
}

TEST_F (ReportFile, AFullDiskKeepsTheOldFileAndSaysWhyNamingIt)
{
    const auto report = folder.getChildFile ("album.json");
    ASSERT_TRUE (report.replaceWithText ("the good album"));
    // 65536 bytes against a limit of 4096, so the write cannot complete.
    const std::string big (1 << 16, 'x');
    juce::String why;
    {
        // The inner scope lifts the limit before the expectations run, as their output may itself
        // go to a file.
        const FileSizeLimit limit (4096);
        why = replaceFileWhole (report, big.data(), big.size());
    }
    EXPECT_TRUE (why.startsWith ("cannot write '" + report.getFullPathName() + "': the write failed")) << why;
    EXPECT_TRUE (why.contains ("File too large")) << why;
    EXPECT_FALSE (why.contains ("_temp")) << why;
    EXPECT_EQ (report.loadFileAsString(), "the good album");
    EXPECT_EQ (names(), juce::StringArray ("album.json"));
}

TEST_F (ReportFile, AFolderThatIsGoneOrADirectoryInTheWayIsNamed)
{
    EXPECT_TRUE (replaceFileWhole (folder.getChildFile ("missing/a.json"), juce::String ("x")).contains ("there is no directory"));
    ASSERT_TRUE (folder.getChildFile ("a.png").createDirectory());
    EXPECT_TRUE (replaceFileWhole (folder.getChildFile ("a.png"), "x", 1, "the picture ")
                     .startsWith ("cannot write the picture '" + folder.getChildFile ("a.png").getFullPathName() + "': it is a directory"));
}

TEST_F (ReportFile, OnlyStaleTemporariesOfTheFileItselfAreRemoved)
{
    const juce::StringArray stale { ".song_temp1a2b.wav", ".song_tempffffffff.wav", ".song_temp0.wav" };
    // Each name breaks one part of the pattern: zz is not hexadecimal, 123456789 has nine digits
    // where eight still match, 1A2B is upper case, and others lack the digits or the leading dot
    // or differ in stem, extension or ending.
    const juce::StringArray kept { ".song_tempzz.wav",     ".song_temp123456789.wav", ".song_temp1a2b.wav.part",
                                   ".song_temp1A2B.wav",   ".song_temp.wav",          "song_temp1a2b.wav",
                                   ".other_temp1a2b.wav",  ".song_temp1a2b.flac",     ".song.wav_temp1a2b" };
    const auto hourAgo = juce::Time::getCurrentTime() - juce::RelativeTime::hours (1);
    auto all = stale;
    all.addArray (kept);
    for (const auto& name : all)
    {
        ASSERT_TRUE (folder.getChildFile (name).create());
        folder.getChildFile (name).setLastModificationTime (hourAgo);
    }
    // One that another run writes now is no leftover.
    ASSERT_TRUE (folder.getChildFile (".song_temp99.wav").create());
    // Five seconds ahead, so the file still counts as new however slowly the test runs.
    folder.getChildFile (".song_temp99.wav").setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (5));

    EXPECT_EQ (removeStaleTemporaries (folder.getChildFile ("song.wav")), stale.size());
    auto expected = kept;
    expected.add (".song_temp99.wav");
    expected.sort (false);
    EXPECT_EQ (names(), expected);
}
