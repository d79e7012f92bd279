/*
 * Saves a plug-in instance to its binary state blob, restores that blob into other instances and
 * compares what comes back, for whole, edited and damaged documents. StateFixture fills a source
 * processor with a result, goals, a reference and a view state; savedMaster() serialises it, and
 * edited() unpacks that blob to XML, changes it and packs it again. The tests feed the blob to
 * restore() and then read the target's worker, reference, editor state, meters and parameters. A
 * restored result starts as pending and turns live when an audio block has run, so the hand-over
 * tests call runOneBlock() while others read newestResult().
 */
#include "plugin/PluginProcessor.h"

#include "engine/Levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace
{
constexpr double rate = 48000.0;

// `base` shifts some of the figures so that analyses stay apart: the result uses 0 for INM and 1
// for OUTM, and the saved reference uses 2. Their lufs are then -9.5, -10.5 and -11.5, so a
// restore that swapped two of them would fail the comparison.
SongAnalysis makeAnalysis (double base)
{
    SongAnalysis a;
    a.valid = true;
    a.lufs = -9.5 - base;
    a.crest = 8.25 + base;
    a.lra = 4.5;
    a.pump = 1.75;
    a.width = 31.0 + base;
    a.asym = 0.5;
    a.loudRms = -11.0;
    a.pkSpread = 3.125;
    a.peak = -0.75 - base;
    a.secs = 187.5;
    // Steps of 0.5 starting at base - 2. With base 2 this gives 0.0, 0.5 up to 4.5, which is the
    // REF text that the attribute order test expects.
    for (int k = 0; k < SongAnalysis::numBands; ++k)
        a.spec[k] = 0.5 * k - 2.0 + base; // three decimals suffice
    a.hasSpec = true;
    return a;
}

/** A result with a distinct value in every saved field. */
MasterResult makeResult (double outLufs)
{
    MasterResult r;
    r.valid = true;
    auto& c = r.controls;
    c.inGain = 1.5;
    c.tone = 0.75;
    // Runs from -0.4936 at k = 0 through 0 at k = 4 to 0.6170 at k = 9, so both signs and an exact
    // zero pass through the text form.
    for (int k = 0; k < 10; ++k)
        c.autoEq[k] = 0.1234 * (k - 4); // four decimals suffice
    c.width = 1.2;
    c.ai = false;
    c.thr = -3.25;
    c.outGain = 2.75;
    c.ceil = -0.8;
    c.sag = true;
    c.cm = 2;
    c.noise = true;
    c.glue = 0.4;
    c.prot = true;
    c.asub = false;
    c.clip = false;
    // Two bands are in use, so the document holds subHz0, subThr0, subHz1 and subThr1 and nothing
    // for the third.
    c.subN = 2;
    c.subHz[0] = 45.0;
    c.subThr[0] = -6.5;
    c.subHz[1] = 80.0;
    c.subThr[1] = -3.0;
    // Lies beyond subN and is not written. 60 Hz is also what the rule cases expect in a band that
    // the restore does not read.
    c.subHz[2] = 60.0;
    c.lvl = -12.5;
    r.inLufs = -18.25;
    r.outLufs = outLufs;
    r.outTp = -1.05;
    r.inPeak = 0.875;
    r.inMaxSt = -15.5;
    r.limGr = 2.25;
    r.secs = 201.0;
    r.aLufs = -13.75;
    r.pkRef = -0.5;
    for (int k = 0; k < SongAnalysis::numBands; ++k)
        r.spectrum[k] = 1.25 - 0.25 * k;
    r.hasSpec = true;
    r.tooLoud = true;
    r.autoDrive = true;
    r.INM = makeAnalysis (0.0);
    r.OUTM = makeAnalysis (1.0);
    r.mD = 6.5;
    // mG and mP have to equal glue and prot here: a restore takes them from those two controls, so
    // a different value would not survive the round trip.
    r.mG = c.glue;
    r.mW = 1.1;
    r.mT = -10.0;
    r.mP = c.prot;
    return r;
}

// The goals saved along with the result. Target -10.0 and density 6.5 equal mT and mD in
// makeResult(), and they are the values a restore falls back to when those two attributes are
// absent.
SolveGoals makeGoals()
{
    SolveGoals g;
    g.target = -10.0;
    g.ceiling = -0.8;
    g.density = 6.5;
    g.ai = false;
    g.tone = 0.75;
    g.autoEq = 0.45;
    g.width = 1.2;
    g.sag = true;
    g.autoSub = true;
    return g;
}

// The tolerance is absolute at 1e-12 up to a magnitude of 1 and relative above it: -18.25 may be
// off by 1.825e-11. This is for numbers saved at full precision; the lists saved as rounded text
// have their own, wider limits.
void expectNear (double expected, double actual, const char* what)
{
    EXPECT_NEAR (expected, actual, 1e-12 * std::max (1.0, std::abs (expected))) << what;
}

// `a` is the expected analysis and `b` the restored one. `which` goes into the failure trace,
// because one result holds two analyses whose field names are the same.
void expectSameAnalysis (const SongAnalysis& a, const SongAnalysis& b, const char* which)
{
    SCOPED_TRACE (which);
    EXPECT_EQ (a.valid, b.valid);
    // Naming std::tuple in the first entry fixes the element type of the list, so the later
    // entries can be plain braces.
    for (auto [x, y, name] : { std::tuple { a.lufs, b.lufs, "lufs" }, { a.crest, b.crest, "crest" }, { a.lra, b.lra, "lra" },
                               { a.pump, b.pump, "pump" }, { a.width, b.width, "width" }, { a.asym, b.asym, "asym" },
                               { a.loudRms, b.loudRms, "loudRms" }, { a.pkSpread, b.pkSpread, "pkSpread" },
                               { a.peak, b.peak, "peak" }, { a.secs, b.secs, "secs" } })
        expectNear (x, y, name);
    // The spectrum is written with three decimals, so a restored value may differ by half a unit
    // of the last one, 0.0005.
    for (int k = 0; k < SongAnalysis::numBands; ++k)
        EXPECT_NEAR (a.spec[k], b.spec[k], 0.0005) << "spec " << k;
    EXPECT_EQ (a.hasSpec, b.hasSpec);
}

// `a` is the expected result and `b` the restored one. Scalars go through expectNear(), flags and
// counts must be equal, and the lists may differ by the rounding of their text.
void expectSameResult (const MasterResult& a, const MasterResult& b)
{
    EXPECT_TRUE (b.valid);
    const auto& c = a.controls;
    const auto& d = b.controls;
    for (auto [x, y, name] : { std::tuple { c.inGain, d.inGain, "inGain" }, { c.tone, d.tone, "tone" },
                               { c.width, d.width, "width" }, { c.thr, d.thr, "thr" }, { c.outGain, d.outGain, "outGain" },
                               { c.ceil, d.ceil, "ceil" }, { c.glue, d.glue, "glue" }, { c.lvl, d.lvl, "lvl" },
                               { a.inLufs, b.inLufs, "inLufs" }, { a.outLufs, b.outLufs, "outLufs" },
                               { a.outTp, b.outTp, "outTp" }, { a.inPeak, b.inPeak, "inPeak" },
                               { a.inMaxSt, b.inMaxSt, "inMaxSt" }, { a.limGr, b.limGr, "limGr" },
                               { a.secs, b.secs, "secs" }, { a.aLufs, b.aLufs, "aLufs" }, { a.pkRef, b.pkRef, "pkRef" },
                               { a.mD, b.mD, "mD" }, { a.mG, b.mG, "mG" }, { a.mW, b.mW, "mW" }, { a.mT, b.mT, "mT" } })
        expectNear (x, y, name);
    EXPECT_EQ (c.ai, d.ai);
    EXPECT_EQ (c.sag, d.sag);
    EXPECT_EQ (c.cm, d.cm);
    EXPECT_EQ (c.noise, d.noise);
    EXPECT_EQ (c.prot, d.prot);
    EXPECT_EQ (c.asub, d.asub);
    EXPECT_EQ (c.clip, d.clip);
    EXPECT_EQ (c.subN, d.subN);
    // Stops at the expected subN, since bands beyond it are not in the document and come back with
    // defaults.
    for (int j = 0; j < c.subN; ++j)
    {
        expectNear (c.subHz[j], d.subHz[j], "subHz");
        expectNear (c.subThr[j], d.subThr[j], "subThr");
    }
    // autoEq is saved with four decimals and the spectrum below with three, hence half a unit of
    // the last place: 0.00005 here and 0.0005 there.
    for (int k = 0; k < 10; ++k)
        EXPECT_NEAR (c.autoEq[k], d.autoEq[k], 0.00005) << "autoEq " << k;
    for (int k = 0; k < SongAnalysis::numBands; ++k)
        EXPECT_NEAR (a.spectrum[k], b.spectrum[k], 0.0005) << "spectrum " << k;
    EXPECT_EQ (a.hasSpec, b.hasSpec);
    EXPECT_EQ (a.tooLoud, b.tooLoud);
    EXPECT_EQ (a.autoDrive, b.autoDrive);
    EXPECT_EQ (a.mP, b.mP);
    expectSameAnalysis (a.INM, b.INM, "INM");
    expectSameAnalysis (a.OUTM, b.OUTM, "OUTM");
}

void expectSameGoals (const SolveGoals& a, const SolveGoals& b)
{
    for (auto [x, y, name] : { std::tuple { a.target, b.target, "target" }, { a.ceiling, b.ceiling, "ceiling" },
                               { a.density, b.density, "density" }, { a.tone, b.tone, "tone" },
                               { a.autoEq, b.autoEq, "autoEq" }, { a.width, b.width, "width" } })
        expectNear (x, y, name);
    EXPECT_EQ (a.ai, b.ai);
    EXPECT_EQ (a.sag, b.sag);
    EXPECT_EQ (a.autoSub, b.autoSub);
}

juce::MemoryBlock save (ZIDevevoVodidavad& p)
{
    juce::MemoryBlock blob;
    p.getStateInformation (blob);
    return blob;
}

void restore (ZIDevevoVodidavad& p, const juce::MemoryBlock& blob)
{
    p.setStateInformation (blob.getData(), (int) blob.getSize());
}

// JUCE returns null when the header does not fit, so callers either assert on the pointer or pass
// a blob they have just saved.
std::unique_ptr<juce::XmlElement> documentOf (const juce::MemoryBlock& blob)
{
    return juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
}

// Packs the document in JUCE's layout: a magic number, the text length as a 32-bit word, the XML
// text and a closing zero byte. The tests of damaged blobs rely on the length being the second
// word.
juce::MemoryBlock blobOf (const juce::XmlElement& xml)
{
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (xml, blob);
    return blob;
}

// Counts direct children only, so INM and OUTM, which sit inside RESULT, are not found from the
// root.
int countChildren (const juce::XmlElement& xml, const char* tag)
{
    int n = 0;
    for (auto* child : xml.getChildWithTagNameIterator (tag))
        n += child != nullptr ? 1 : 0;
    return n;
}

/** Stores `r` as a solve would: pending, not yet taken by the audio thread. */
void installPending (ZIDevevoVodidavad& p, const MasterResult& r, const SolveGoals& g)
{
    p.worker.offerResult (r, g);
}

// Gives `p` a reference that counts as loaded but has figures and a name without any samples.
void installReference (ZIDevevoVodidavad& p, const SongAnalysis& profile, const juce::String& name)
{
    p.reference.setProfile (profile, name);
    p.reference.setStatus (ReferencePlayer::loaded);
}

// Prepares the processor and runs one silent block. That block is where a pending result is taken
// over and becomes live, so call this after restore() or installPending().
void runOneBlock (ZIDevevoVodidavad& p)
{
    // Sets what getSampleRate() and getBlockSize() return, which prepareToPlay() alone does not
    // do; a host does both in this order.
    p.setRateAndBufferSizeDetails (rate, 512);
    p.prepareToPlay (rate, 512);
    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    juce::MidiBuffer midi;
    p.processBlock (block, midi);
}

// GoogleTest builds a new fixture for each test, so changes to `source`, `result` or `goals` stay
// within one test. Changes made to `result` before savedMaster() runs end up in the blob.
struct StateFixture : ::testing::Test
{
    ZIDevevoVodidavad source;
    MasterResult result = makeResult (-10.02);
    SolveGoals goals = makeGoals();

    /** The source with a master waiting for hand-over, a reference and a view state. */
    juce::MemoryBlock savedMaster()
    {
        // Offered again on each call, so a test can call savedMaster() or edited() repeatedly and
        // get the same master each time.
        installPending (source, result, goals);
        source.mode.store (Mastered);
        installReference (source, makeAnalysis (2.0), "ref song.flac");
        source.editorState.dark = true;
        source.editorState.scale = 1.25f;
        source.editorState.refView = true;
        source.editorState.wishView = true;
        source.editorState.ownTarget = -11.5f;
        return save (source);
    }

    /** The saved master's document with `edit` applied. */
    juce::MemoryBlock edited (const std::function<void (juce::XmlElement& root)>& edit)
    {
        auto xml = documentOf (savedMaster());
        edit (*xml);
        return blobOf (*xml);
    }
};

//==============================================================================
TEST_F (StateFixture, SavedMasterRestoresWithSameFiguresAndNoSolve)
{
    // The target is a separate processor with nothing in common with `source` but the blob, so
    // what matches below has come through the document.
    ZIDevevoVodidavad restored;
    restore (restored, savedMaster());

    EXPECT_EQ (restored.mode.load(), Mastered);
    EXPECT_TRUE (restored.worker.hasPendingResult());
    EXPECT_FALSE (restored.worker.isSolveRequested());
    {
        MasterResult kept;
        SolveGoals keptGoals;
        ASSERT_TRUE (restored.worker.resultToKeep (kept, keptGoals));
        expectSameResult (result, kept);
        expectSameGoals (goals, keptGoals);
        // Puts the live controls into a copy of the expected result, so the figures match by
        // construction and the comparison tests the controls alone. They are already the restored
        // ones here, before an audio block has run.
        auto live = result;
        live.controls = restored.worker.liveControls();
        expectSameResult (result, live);
    }
    // The meters are filled by the restore itself: no block has been processed yet. A progress of
    // 1 belongs to a finished solve.
    EXPECT_FLOAT_EQ (restored.meters.resultOutLufs.load(), -10.02f);
    EXPECT_FLOAT_EQ (restored.meters.resultInLufs.load(), -18.25f);
    EXPECT_FLOAT_EQ (restored.meters.resultOutTruePeak.load(), -1.05f);
    EXPECT_FLOAT_EQ (restored.meters.resultLimiterGr.load(), 2.25f);
    EXPECT_FLOAT_EQ (restored.meters.analysedMaxShortTerm.load(), -15.5f);
    EXPECT_FLOAT_EQ (restored.meters.solveProgress.load(), 1.0f);
    EXPECT_TRUE (restored.editorState.dark);
    EXPECT_FLOAT_EQ (restored.editorState.scale, 1.25f);
    EXPECT_TRUE (restored.editorState.refView);
    // Saved as true, and the document holds "1" for it, but a restore leaves this view closed.
    EXPECT_FALSE (restored.editorState.wishView);
    EXPECT_FLOAT_EQ (restored.editorState.ownTarget, -11.5f);

    // The worker must not pick anything up: give it more than a solve's 250 ms delay.
    juce::Thread::sleep (400);
    EXPECT_FALSE (restored.worker.isSolveRequested());
    EXPECT_FALSE (restored.worker.isSolving());
    EXPECT_EQ (restored.mode.load(), Mastered);

    // The audio thread's hand-over puts the restored controls into the engine.
    runOneBlock (restored);
    EXPECT_TRUE (restored.worker.hasLiveResult());
    EXPECT_FALSE (restored.worker.hasPendingResult());
}

// Chains two round trips without audio in between. The second save happens while the result is
// still pending, so a save that wrote only the live result would lose the master here.
TEST_F (StateFixture, MasterSavedBeforeTheFirstAudioBlockSurvives)
{
    ZIDevevoVodidavad restored, reopened;
    restore (restored, savedMaster());
    ASSERT_FALSE (restored.worker.hasLiveResult()); // no audio block yet: inactive track, auto-save

    restore (reopened, save (restored));
    EXPECT_EQ (reopened.mode.load(), Mastered);
    expectSameResult (result, reopened.worker.newestResult());
}

// Checks that a save describes the present state alone: records of an earlier restore must not be
// carried along next to the new ones.
TEST_F (StateFixture, ReMasterAndEjectAfterRestoreLeaveOneRecordEach)
{
    ZIDevevoVodidavad restored;
    restore (restored, savedMaster());
    // Makes the restored result live first, so the new master has to replace a live result and not
    // merely a pending one.
    runOneBlock (restored);

    // Re-mastered and ejected in the restored instance: neither the old result nor the old reference may return.
    installPending (restored, makeResult (-8.0), goals);
    runOneBlock (restored);
    restored.ejectReference();

    const auto blob = save (restored);
    const auto xml = documentOf (blob);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (countChildren (*xml, "RESULT"), 1);
    EXPECT_EQ (countChildren (*xml, "REF"), 0);
    EXPECT_DOUBLE_EQ (xml->getChildByName ("RESULT")->getDoubleAttribute ("outLufs"), -8.0);
    // With the reference ejected, parameters and the single result are what remains at the top
    // level.
    for (auto* child : xml->getChildIterator())
        EXPECT_TRUE (child->hasTagName ("PARAM") || child->hasTagName ("RESULT")) << child->getTagName();

    ZIDevevoVodidavad reopened;
    restore (reopened, blob);
    EXPECT_EQ (reopened.reference.status(), ReferencePlayer::none);
    EXPECT_DOUBLE_EQ (reopened.worker.newestResult().outLufs, -8.0);

    // Save and restore in a loop: the blob must not grow.
    for (int i = 0; i < 3; ++i)
        restore (reopened, save (reopened));
    // The three rounds also show that rounding settles: numbers read back from their rounded text
    // are written as the same text again.
    EXPECT_EQ (save (reopened).getSize(), blob.getSize());
}

// Pins the document format: names, order and number formatting. Saved projects are read by these
// names, so renaming an attribute would make its old value count as absent.
TEST_F (StateFixture, DocumentHasTheAttributesInTheirOrder)
{
    const auto xml = documentOf (savedMaster());
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("ZEDEDIRU"));

    // Joins the names in document order, so one string comparison covers a name that is lost,
    // added or moved.
    auto attributeNames = [] (const juce::XmlElement& e) {
        juce::StringArray names;
        for (int i = 0; i < e.getNumAttributes(); ++i)
            names.add (e.getAttributeName (i));
        return names.joinIntoString (" ");
    };

    EXPECT_EQ (attributeNames (*xml), "version mode dark scale refView wishView ownTarget abMatch");
    EXPECT_EQ (xml->getStringAttribute ("version"), "1");
    EXPECT_EQ (xml->getStringAttribute ("mode"), "master");
    EXPECT_EQ (xml->getStringAttribute ("wishView"), "1");

    const auto* r = xml->getChildByName ("RESULT");
    ASSERT_NE (r, nullptr);
    // The list depends on the content: two subHz and subThr pairs because subN is 2, and no gResp
    // because this result has no gain response points.
    EXPECT_EQ (attributeNames (*r),
               "inGain tone width ai thr outGain ceil sag cm noise glue prot lvl limTrim subStop toneLow tonePresence toneAir asub clip subN "
               "subHz0 subThr0 subHz1 subThr1 mD mG mW mT mP autoEq spectrum hasSpec inLufs inPeak outLufs outTp "
               "limGr aLufs pkRef secs tooLoud autoDrive inMaxSt pred uT uC uD uA uTo uE uW uS uSub");
    // The text form of 0.1234 * (k - 4), with trailing zeros kept: k = 4 gives 0.0000 and k = 9
    // gives 0.6170.
    EXPECT_EQ (r->getStringAttribute ("autoEq"),
               "-0.4936 -0.3702 -0.2468 -0.1234 0.0000 0.1234 0.2468 0.3702 0.4936 0.6170");
    EXPECT_EQ (r->getStringAttribute ("cm"), "2");
    EXPECT_EQ (r->getStringAttribute ("ai"), "0");
    ASSERT_NE (r->getChildByName ("INM"), nullptr);
    ASSERT_NE (r->getChildByName ("OUTM"), nullptr);

    const auto* ref = xml->getChildByName ("REF");
    ASSERT_NE (ref, nullptr);
    EXPECT_EQ (attributeNames (*ref), "name valid lufs crest lra pump width asym secs loudRms pkSpread peak spec hasSpec");
    EXPECT_EQ (ref->getStringAttribute ("name"), "ref song.flac");
    // Three decimals, single spaces, nothing trailing: one half is 0.500.
    EXPECT_EQ (ref->getStringAttribute ("spec"), "0.000 0.500 1.000 1.500 2.000 2.500 3.000 3.500 4.000 4.500");
}

//==============================================================================
struct ResultRuleCase
{
    // Goes into the failure trace to tell which case of the table failed.
    const char* name;
    // Receives the RESULT element, not the root of the document.
    std::function<void (juce::XmlElement& result)> edit;
    // Receives the newest result of the instance that was restored from the edited document.
    std::function<void (const MasterResult&)> check;
};

// Runs a table of edits to RESULT, each on a newly saved document and a new instance. The common
// rule is that a bad attribute costs its own value and not the master: it takes a default or a
// fallback and the rest still restores.
TEST_F (StateFixture, ResultAttributesRestoreByTheirRules)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    juce::String thirty, huge;
    // Gives "1 2 3 4 5 1 2 ...", so the value expected at index k is k % 5 + 1 and a shift in
    // reading would show.
    for (int i = 0; i < 30; ++i)
        thirty << (i % 5 + 1) << ' ';
    // Builds a text of 80000 characters, 20000 times "7.5 ", of which the reader may use ten
    // numbers.
    for (int i = 0; i < 20000; ++i)
        huge << "7.5 ";

    // A value that counts as missing takes the default of its field, which is often not zero: tone
    // 1.0, ceil -1.0, thr 100.0, inMaxSt -200.0. For limTrim, -0.12 is kept while -0.5 and 25 are
    // read as 0.0.
    const ResultRuleCase cases[] = {
        { "asub is written but comes back off", [] (auto& e) { e.setAttribute ("asub", 1); },
          [] (auto& r) { EXPECT_FALSE (r.controls.asub); } },
        { "subN 5 is limited to 3",
          [] (auto& e) {
              e.setAttribute ("subN", 5);
              // The saved document has no third band, so the edit adds one to show that band 2 is
              // read once the count allows it.
              e.setAttribute ("subHz2", 33.0);
              e.setAttribute ("subThr2", -9.0);
          },
          [] (auto& r) {
              EXPECT_EQ (r.controls.subN, 3);
              EXPECT_DOUBLE_EQ (r.controls.subHz[1], 80.0);
              EXPECT_DOUBLE_EQ (r.controls.subHz[2], 33.0);
              EXPECT_DOUBLE_EQ (r.controls.subThr[2], -9.0);
          } },
        { "a limiter the solve raised into its margin comes back as saved", [] (auto& e) { e.setAttribute ("limTrim", -0.12); },
          [] (auto& r) { EXPECT_DOUBLE_EQ (r.controls.limTrim, -0.12); } },
        { "a limiter above the ceiling counts as missing", [] (auto& e) { e.setAttribute ("limTrim", -0.5); },
          [] (auto& r) { EXPECT_DOUBLE_EQ (r.controls.limTrim, 0.0); } },
        { "subN -1 leaves none", [] (auto& e) { e.setAttribute ("subN", -1); },
          [] (auto& r) { EXPECT_EQ (r.controls.subN, 0); } },
        { "subN absent leaves none", [] (auto& e) { e.removeAttribute ("subN"); },
          [] (auto& r) { EXPECT_EQ (r.controls.subN, 0); } },
        { "subN 1 reads only band 0", [] (auto& e) { e.setAttribute ("subN", 1); },
          [] (auto& r) {
              EXPECT_EQ (r.controls.subN, 1);
              EXPECT_DOUBLE_EQ (r.controls.subHz[0], 45.0);
              // Band 1 is still in the document with 80.0 and -3.0. That it reads 60.0 and 0.0
              // shows that subN decides what is read, not the attributes present.
              EXPECT_DOUBLE_EQ (r.controls.subHz[1], 60.0);
              EXPECT_DOUBLE_EQ (r.controls.subThr[1], 0.0);
          } },
        { "subN out of the int range saturates", [] (auto& e) { e.setAttribute ("subN", "-2147483648999"); },
          [] (auto& r) { EXPECT_EQ (r.controls.subN, 0); } },
        { "cm out of the int range counts as missing", [] (auto& e) { e.setAttribute ("cm", "99999999999999999999"); },
          [] (auto& r) { EXPECT_EQ (r.controls.cm, 0); } },
        { "absurd but finite numbers count as missing",
          [] (auto& e) {
              e.setAttribute ("tone", "1e6");
              e.setAttribute ("inGain", "10000");
              e.setAttribute ("outGain", "-61");
              e.setAttribute ("ceil", "-30");
              e.setAttribute ("limTrim", "25");
              // Out-of-range numbers are dropped one by one: 7 and -6.5 become 0 in their places,
              // while -2 and the edge value 6 stay.
              e.setAttribute ("autoEq", "7 -2 -6.5 6");
              e.setAttribute ("cm", 5);
              e.setAttribute ("uTo", "2");
          },
          [] (auto& r) {
              EXPECT_DOUBLE_EQ (r.controls.tone, 1.0);
              EXPECT_DOUBLE_EQ (r.controls.inGain, 0.0);
              EXPECT_DOUBLE_EQ (r.controls.outGain, 0.0);
              EXPECT_DOUBLE_EQ (r.controls.ceil, -1.0);
              EXPECT_DOUBLE_EQ (r.controls.limTrim, 0.0);
              const double autoEq[4] = { 0.0, -2.0, 0.0, 6.0 };
              for (int k = 0; k < 4; ++k)
                  EXPECT_DOUBLE_EQ (r.controls.autoEq[k], autoEq[k]) << k;
              EXPECT_EQ (r.controls.cm, 0);
          } },
        { "a ceiling of 50 dB or more is off and stays", [] (auto& e) { e.setAttribute ("ceil", 60.0); },
          [] (auto& r) { EXPECT_DOUBLE_EQ (r.controls.ceil, 60.0); } },
        { "autoEq with 3 numbers pads with 0", [] (auto& e) { e.setAttribute ("autoEq", "1.5 -2 3"); },
          [] (auto& r) {
              // The initialiser sets three elements and the language fills the other seven with 0,
              // which is the padding expected from the restore.
              const double expected[10] = { 1.5, -2, 3 };
              for (int k = 0; k < 10; ++k)
                  EXPECT_DOUBLE_EQ (r.controls.autoEq[k], expected[k]) << k;
          } },
        { "autoEq with 30 numbers keeps the first ten", [thirty] (auto& e) { e.setAttribute ("autoEq", thirty); },
          [] (auto& r) {
              for (int k = 0; k < 10; ++k)
                  EXPECT_DOUBLE_EQ (r.controls.autoEq[k], k % 5 + 1.0) << k;
          } },
        { "a huge spectrum text keeps the first ten", [huge] (auto& e) { e.setAttribute ("spectrum", huge); },
          [] (auto& r) {
              for (int k = 0; k < SongAnalysis::numBands; ++k)
                  EXPECT_DOUBLE_EQ (r.spectrum[k], 7.5) << k;
          } },
        { "non-finite numbers count as missing",
          [nan] (auto& e) {
              // A number that is not finite still uses up its place in the list, so the 2 stays at
              // index 2 and does not move to the front.
              e.setAttribute ("autoEq", "nan inf 2 -inf");
              e.setAttribute ("outLufs", "inf");
              e.setAttribute ("inMaxSt", nan);
              e.setAttribute ("thr", "-inf");
              e.setAttribute ("mW", "nan");
              // Too large for a double, so it reads as infinity. This takes away the fallback for
              // mT, which then ends at -14.0 and not at the saved target of -10.0.
              e.setAttribute ("uT", "1e999");
              e.setAttribute ("mT", "nan");
          },
          [] (auto& r) {
              EXPECT_DOUBLE_EQ (r.controls.autoEq[0], 0.0);
              EXPECT_DOUBLE_EQ (r.controls.autoEq[1], 0.0);
              EXPECT_DOUBLE_EQ (r.controls.autoEq[2], 2.0);
              EXPECT_DOUBLE_EQ (r.outLufs, 0.0);
              EXPECT_DOUBLE_EQ (r.inMaxSt, -200.0);
              EXPECT_DOUBLE_EQ (r.controls.thr, 100.0);
              EXPECT_DOUBLE_EQ (r.mW, 1.2);  // the restored width
              EXPECT_DOUBLE_EQ (r.mT, -14.0); // uT unusable too
          } },
        { "mD, mW and mT fall back to uD, width and uT",
          [] (auto& e) {
              e.removeAttribute ("mD");
              e.removeAttribute ("mW");
              e.removeAttribute ("mT");
          },
          [] (auto& r) {
              // 6.5 and -10.0 are the density and target of makeGoals(). The saved mW was 1.1, so
              // 1.2 can only have come from the width.
              EXPECT_DOUBLE_EQ (r.mD, 6.5);
              EXPECT_DOUBLE_EQ (r.mW, 1.2);
              EXPECT_DOUBLE_EQ (r.mT, -10.0);
          } },
        { "mG and mP are taken from glue and prot",
          [] (auto& e) {
              // The edited values contradict glue 0.4 and prot on. The restore ignores them, so
              // the pairs cannot drift apart through the document.
              e.setAttribute ("mG", 0.9);
              e.setAttribute ("mP", 0);
          },
          [] (auto& r) {
              EXPECT_DOUBLE_EQ (r.mG, 0.4);
              EXPECT_TRUE (r.mP);
          } },
        { "missing INM and figures keep their defaults",
          [] (auto& e) {
              e.deleteAllChildElementsWithTagName ("INM");
              e.removeAttribute ("inLufs");
              e.removeAttribute ("ai");
          },
          [] (auto& r) {
              // Without its element the analysis stays invalid at -200.0, while OUTM beside it is
              // still read. `ai` was saved as off, so true here is the default.
              EXPECT_FALSE (r.INM.valid);
              EXPECT_DOUBLE_EQ (r.INM.lufs, -200.0);
              EXPECT_TRUE (r.OUTM.valid);
              EXPECT_DOUBLE_EQ (r.inLufs, 0.0);
              EXPECT_TRUE (r.controls.ai);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ZIDevevoVodidavad restored;
        // The check of the mode below belongs to the rule as well: no edit in this table may turn
        // the instance back to Idle.
        restore (restored, edited ([&c] (juce::XmlElement& root) { c.edit (*root.getChildByName ("RESULT")); }));
        ASSERT_EQ (restored.mode.load(), Mastered);
        c.check (restored.worker.newestResult());
    }
}

// The gain response a re-target lands by comes back as saved; a damaged one comes back empty, so
// the re-target asks for a new recording instead of trusting it.
TEST_F (StateFixture, GainResponseComesBackOrNotAtAll)
{
    result.response.baseOutGainDb = 4.25;
    result.response.baseRideLufs = -12.0;
    result.response.linearBelow = true;
    // Each point holds offset, loudness, true peak and limiter reduction. Offsets and loudness
    // rise from point to point and reductions are not negative; the damaged texts below break
    // these rules one at a time.
    const GainResponse::Point points[] = { { -1.5, -15.5, -2.25, 0.0 }, { 0.0, -14.0, -1.15, 0.93 },
                                           { 1.5, -12.6, -1.14, 2.43 } };
    for (const auto& p : points)
        result.response.points[result.response.count++] = p;

    {
        const auto blob = savedMaster();
        ZIDevevoVodidavad restored;
        restore (restored, blob);
        // Written back exactly as read.
        EXPECT_EQ (documentOf (save (restored))->getChildByName ("RESULT")->getStringAttribute ("gResp"),
                   documentOf (blob)->getChildByName ("RESULT")->getStringAttribute ("gResp"));
        // Equal texts alone would not show that the numbers reached the right fields, so the
        // restored response is compared member by member too.
        const auto back = restored.worker.newestResult().response;
        ASSERT_EQ (back.count, 3);
        EXPECT_DOUBLE_EQ (back.baseOutGainDb, 4.25);
        EXPECT_DOUBLE_EQ (back.baseRideLufs, -12.0);
        EXPECT_TRUE (back.linearBelow);
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_DOUBLE_EQ (back.points[i].offsetDb, points[i].offsetDb) << i;
            EXPECT_DOUBLE_EQ (back.points[i].lufs, points[i].lufs) << i;
            EXPECT_DOUBLE_EQ (back.points[i].truePeakDb, points[i].truePeakDb) << i;
            EXPECT_DOUBLE_EQ (back.points[i].limiterReductionDb, points[i].limiterReductionDb) << i;
        }
    }

    // Three leading numbers followed by maxPoints + 1 complete points. Offsets and loudness rise
    // as they should; the list is one point longer than the array can hold.
    juce::String tooMany = "0 -12 1";
    for (int i = 0; i < GainResponse::maxPoints + 1; ++i)
        tooMany << " " << i << " " << (-30 + i) << " -1 0";
    // The text starts with the base gain, the base loudness and a flag of 0 or 1, followed by four
    // numbers per point. "4 -12 1 0 -14 -1 0" is therefore base 4, ride -12, flag on and the
    // single point (0, -14, -1, 0), which is one point too few.
    const char* damaged[] = {
        "",                                              // older projects
        "4 -12 1 0 -14 -1 0",                            // one point
        "4 -12 1 0 -14 -1 0 1.5 -12.6 -1",               // a field short
        "4 -12 1 0 -14 -1 0 1.5 -14.5 -1 2",             // loudness falls
        "4 -12 1 0 -14 -1 0 0 -12.6 -1 2",               // offsets repeat
        "4 -12 2 0 -14 -1 0 1.5 -12.6 -1 2",             // not a flag
        "4 -12 1 0 -14 nan 0 1.5 -12.6 -1 2",            // not a number
        "4 -12 1 0 -14 -1 -3 1.5 -12.6 -1 2",            // negative reduction
        "4 -12 1 0 -14 -1 0 58 -12.6 -1 2",              // gain beyond its range
        "1e300 -12 1 0 -14 -1 0 1.5 -12.6 -1 2",         // absurd base
    };
    std::vector<juce::String> texts (std::begin (damaged), std::end (damaged));
    texts.push_back (tooMany);
    for (const auto& text : texts)
    {
        SCOPED_TRACE (text);
        ZIDevevoVodidavad restored;
        restore (restored, edited ([&text] (juce::XmlElement& root) {
            root.getChildByName ("RESULT")->setAttribute ("gResp", text);
        }));
        // A damaged response is dropped as a whole, with a count of 0, and leaves the master
        // itself in place.
        ASSERT_EQ (restored.mode.load(), Mastered);
        EXPECT_EQ (restored.worker.newestResult().response.count, 0);
    }
}

// A document of version 2 or above loses its result, as its meaning may have changed, and the
// instance goes to Idle. View state and parameters are read regardless of the version; an absent
// version or "0" is treated like "1".
TEST_F (StateFixture, AProjectOfALaterFormatKeepsItsSettingsButNotItsMaster)
{
    const struct
    {
        // Null stands for a document without the attribute, which is removed rather than set to an
        // empty text.
        const char* version;
        bool masterKept;
    } cases[] = { { nullptr, true }, { "1", true }, { "0", true }, { "2", false }, { "17", false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.version == nullptr ? "absent" : c.version);
        ZIDevevoVodidavad restored;
        restore (restored, edited ([&c] (juce::XmlElement& root) {
                     if (c.version == nullptr)
                         root.removeAttribute ("version");
                     else
                         root.setAttribute ("version", c.version);
                 }));
        EXPECT_EQ (restored.mode.load(), c.masterKept ? Mastered : Idle);
        EXPECT_EQ (restored.worker.hasPendingResult(), c.masterKept);
        EXPECT_TRUE (restored.editorState.dark);
        EXPECT_FLOAT_EQ (restored.editorState.ownTarget, -11.5f);
        EXPECT_FLOAT_EQ (restored.parameters.getRawParameterValue ("target")->load(),
                         source.parameters.getRawParameterValue ("target")->load());
    }
}

TEST_F (StateFixture, TheOriginalsLevelMatchIsKeptAndOnForOlderProjects)
{
    // Hides the fixture's `source` within this test. The edited() call further down still saves
    // the fixture's own processor.
    ZIDevevoVodidavad source;
    source.originalLevelMatched = false;
    juce::MemoryBlock blob;
    source.getStateInformation (blob);

    ZIDevevoVodidavad restored;
    restore (restored, blob);
    EXPECT_FALSE (restored.originalLevelMatched.load());
    // Restores into the instance that has just been switched off, so true shows that an absent
    // attribute sets the flag and does not merely leave it as it was.
    restore (restored, edited ([] (juce::XmlElement& root) { root.removeAttribute ("abMatch"); }));
    EXPECT_TRUE (restored.originalLevelMatched.load());
}

// Follows the damaged numbers through to the sound: whatever the restore lets through, the output
// must stay finite, below the ceiling and not stuck against it.
TEST_F (StateFixture, AbsurdRestoredNumbersStillGiveABoundedMaster)
{
    ZIDevevoVodidavad restored;
    restore (restored, edited ([] (juce::XmlElement& root) {
        auto& e = *root.getChildByName ("RESULT");
        e.setAttribute ("tone", "1e6");
        e.setAttribute ("inGain", "10000");
        e.setAttribute ("width", "1e300");
        e.setAttribute ("autoEq", "1e6 -1e6 1e6 -1e6 1e6 -1e6 1e6 -1e6 1e6 -1e6");
        e.setAttribute ("subN", 3);
        e.setAttribute ("subHz0", "1e9");
        e.setAttribute ("subThr0", "-1e9");
    }));
    ASSERT_EQ (restored.mode.load(), Mastered);
    // Taken from the restored result, as the limit the engine itself works to. The saved -0.8 dB
    // is a linear gain of about 0.912.
    const double ceilingGain = dbToGain (restored.worker.newestResult().controls.ceil);

    restored.prepareToPlay (48000.0, 512);
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    juce::Random random (7);
    juce::MidiBuffer midi;
    // Counts samples within 0.01 % of the ceiling. Of 40 * 512 * 2 = 40960 samples fewer than 409
    // may lie there, so ordinary limited peaks pass and a pinned output does not.
    int atTheClamp = 0;
    for (int block = 0; block < 40; ++block)
    {
        juce::AudioBuffer<float> audio (2, 512);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                audio.setSample (ch, i, 0.5f * (random.nextFloat() * 2.0f - 1.0f));
        restored.processBlock (audio, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
            {
                const float x = audio.getSample (ch, i);
                ASSERT_TRUE (std::isfinite (x)) << block << " " << i;
                // The small factor leaves room for rounding to float at the ceiling.
                ASSERT_LE (std::abs (x), ceilingGain * (1.0 + 1e-6)) << block << " " << i;
                if (std::abs (x) >= ceilingGain * 0.9999)
                    ++atTheClamp;
            }
    }
    // A design gone to inf or NaN leaves the output pinned at the final clamp.
    EXPECT_LT (atTheClamp, 40 * 512 * 2 / 100);
}

// Plays the untouched original at matched loudness with figures that would ask for far too much
// gain. The gain must be held at 0 dB where the figures are incomplete or contradict each other,
// and at OriginalMatch::mostGainDb where they agree.
TEST_F (StateFixture, AbsurdRestoredFiguresNeverRaiseABOriginalOverFullScaleNorByMoreThanFortyDecibels)
{
    // The saved master holds inLufs -18.25, inPeak 0.875 (-1.2 dBFS), outLufs -10.02, outTp -1.05.
    const struct
    {
        const char* name;
        std::function<void (juce::XmlElement& result)> edit;
        // The largest gain the original may get in this case, in dB; 0.0 means it plays no louder
        // than it came in.
        double mostGainDb;
    } cases[] = {
        { "peak absent, loudnesses 178 dB apart", [] (juce::XmlElement& e) {
              e.removeAttribute ("inPeak");
              e.setAttribute ("inLufs", -149.0);
              e.setAttribute ("outLufs", 29.0);
              e.setAttribute ("outTp", 29.0);
          }, 0.0 },
        { "peak far below the loudness it came with", [] (juce::XmlElement& e) { e.setAttribute ("inPeak", 1e-6); }, 0.0 },
        { "master louder than its true peak allows", [] (juce::XmlElement& e) { e.setAttribute ("outLufs", 25.0); }, 0.0 },
        { "consistent figures 140 dB apart", [] (juce::XmlElement& e) {
              // A peak of 1e-7 is -140 dBFS, so up to the master's peak of 0 there is room for 140
              // dB and the peak does not hold the gain back. The fixed upper limit has to do it.
              e.setAttribute ("inLufs", -149.0);
              e.setAttribute ("inPeak", 1e-7);
              e.setAttribute ("outLufs", 0.0);
              e.setAttribute ("outTp", 0.0);
          }, OriginalMatch::mostGainDb },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ZIDevevoVodidavad restored;
        restore (restored, edited ([&c] (juce::XmlElement& root) { c.edit (*root.getChildByName ("RESULT")); }));
        ASSERT_EQ (restored.mode.load(), Mastered);
        // Has to come after restore(), which sets this flag from the document.
        restored.originalLevelMatched = true;
        restored.abOriginal = true;
        restored.prepareToPlay (rate, 512);

        // Noise peaking at 0.5 (-6 dBFS), the last of 60 blocks after every glide has settled.
        juce::Random random (7);
        juce::MidiBuffer midi;
        float outputPeak = 0.0f;
        for (int block = 0; block < 60; ++block)
        {
            juce::AudioBuffer<float> audio (2, 512);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                    audio.setSample (ch, i, 0.5f * (random.nextFloat() * 2.0f - 1.0f));
            restored.processBlock (audio, midi);
            // Measures blocks 50 to 59, after about 0.53 s of audio at 48 kHz, so the glides at
            // the start do not count.
            if (block >= 50)
                outputPeak = std::max (outputPeak, audio.getMagnitude (0, 512));
        }
        // At 0 dB the limit is 0.5 * 1.001 = 0.5005, just above the highest sample the noise can
        // have.
        EXPECT_LE (outputPeak, 0.5 * dbToGain (c.mostGainDb) * 1.001);
        // A silent output would pass the upper limit, so where no gain is allowed the noise must
        // also come through at nearly its full level.
        if (c.mostGainDb <= 0.0)
            EXPECT_GT (outputPeak, 0.4f) << "the original still plays";
    }
}

TEST_F (StateFixture, RootNumbersThatAreNotFiniteTakeTheirDefaults)
{
    ZIDevevoVodidavad restored;
    // Differs from both the saved 1.25 and the default 1.0, so the check below can tell a default
    // that was set from an old value left in place.
    restored.editorState.scale = 1.5f;
    restore (restored, edited ([] (juce::XmlElement& root) {
                 root.setAttribute ("scale", "nan");
                 root.setAttribute ("ownTarget", "-inf");
                 // Parameters are PARAM children of the root, with their name in `id` and their
                 // number in `value`.
                 for (auto* param : root.getChildWithTagNameIterator ("PARAM"))
                     if (param->getStringAttribute ("id") == "target")
                         param->setAttribute ("value", "nan");
             }));

    EXPECT_FLOAT_EQ (restored.editorState.scale, 1.0f);
    EXPECT_FLOAT_EQ (restored.editorState.ownTarget, -14.0f);
    EXPECT_TRUE (std::isfinite (restored.parameters.getRawParameterValue ("target")->load()));
    EXPECT_TRUE (restored.editorState.dark); // the rest still restores
}

// A save holds the reference's figures and name but no samples. After a restore the status is
// `loaded` while getAudio() is null, so code that needs the samples has to ask for them and not go
// by the status.
TEST_F (StateFixture, ReferenceNumbersComeBackWithoutAudio)
{
    ZIDevevoVodidavad restored;
    restore (restored, savedMaster());
    EXPECT_EQ (restored.reference.status(), ReferencePlayer::loaded);
    EXPECT_FALSE (restored.reference.hasAudio());
    EXPECT_EQ (restored.reference.getAudio(), nullptr);
    const auto identity = restored.reference.identity();
    expectSameAnalysis (makeAnalysis (2.0), identity.profile, "REF");
    EXPECT_EQ (identity.name, "ref song.flac");
}

// The name decides whether samples already in memory still belong to the restored figures. The
// same name keeps them; another name drops them, as they would otherwise play under the wrong
// profile.
TEST_F (StateFixture, RestoringAnotherSongsReferenceDropsTheAudioOfTheLoadedOne)
{
    const std::pair<const char*, bool> cases[] = { { "ref song.flac", true }, { "other song.wav", false } };
    for (const auto& [loadedName, audioKept] : cases)
    {
        ZIDevevoVodidavad restored;
        auto audio = std::make_shared<ReferencePlayer::Audio>();
        // Ten frames with two samples each.
        audio->frames = 10;
        audio->samples.assign (20, 1);
        restored.reference.setAudio (audio);
        restored.reference.setProfile (ReferenceProfile(), loadedName);
        restored.reference.setStatus (ReferencePlayer::loaded);
        // Gives up the test's own share of the audio, so what getAudio() returns below comes from
        // the player.
        audio.reset();

        restore (restored, savedMaster());   // its REF is "ref song.flac"
        EXPECT_EQ (restored.reference.getAudio() != nullptr, audioKept) << loadedName;
        EXPECT_EQ (restored.reference.hasAudio(), audioKept) << loadedName;
    }
}

// Rules for REF are stricter than for RESULT: a loudness that is not finite discards the whole
// reference, name included, whereas a short spectrum costs only the spectrum.
TEST_F (StateFixture, ReferenceRulesForDamagedOrBusyProfiles)
{
    {
        SCOPED_TRACE ("a NaN loudness makes the profile unusable");
        ZIDevevoVodidavad restored;
        restore (restored, edited ([] (auto& root) { root.getChildByName ("REF")->setAttribute ("lufs", "nan"); }));
        EXPECT_EQ (restored.reference.status(), ReferencePlayer::none);
        const auto identity = restored.reference.identity();
        EXPECT_FALSE (identity.profile.valid);
        EXPECT_TRUE (identity.name.isEmpty());
    }
    {
        SCOPED_TRACE ("a spec with fewer than ten numbers has no spectrum");
        ZIDevevoVodidavad restored;
        restore (restored, edited ([] (auto& root) { root.getChildByName ("REF")->setAttribute ("spec", "1 2 3"); }));
        const auto profile = restored.reference.profile();
        EXPECT_TRUE (profile.valid);
        EXPECT_FALSE (profile.hasSpec);
        // The numbers that were read stay in their places and the rest are 0; hasSpec is what
        // tells that they do not form a spectrum, even though the document says they do.
        EXPECT_DOUBLE_EQ (profile.spec[2], 3.0);
        EXPECT_DOUBLE_EQ (profile.spec[3], 0.0);
    }
    {
        SCOPED_TRACE ("a running load keeps its status");
        ZIDevevoVodidavad restored;
        // Set before the restore, as if a file were being loaded at that moment. The restore must
        // not report `loaded` or `none` while that load is still going on.
        restored.reference.setStatus (ReferencePlayer::loading);
        restore (restored, savedMaster());
        EXPECT_EQ (restored.reference.status(), ReferencePlayer::loading);
    }
}

// An instance comes back as Mastered when the saved mode is "master" and a usable RESULT is there.
// These cases take away one of the two in turn, and the mode becomes Idle.
TEST_F (StateFixture, ModeFollowsTheSavedModeAndResult)
{
    {
        SCOPED_TRACE ("saving while solving without a result restores idle");
        ZIDevevoVodidavad solvingSource, restored;
        solvingSource.mode.store (Solving);
        const auto blob = save (solvingSource);
        const auto xml = documentOf (blob);
        // Solving is written like a finished master, so it is the absence of RESULT that brings
        // the instance back as Idle.
        EXPECT_EQ (xml->getStringAttribute ("mode"), "master");
        EXPECT_EQ (xml->getChildByName ("RESULT"), nullptr);
        restore (restored, blob);
        EXPECT_EQ (restored.mode.load(), Idle);
    }
    {
        SCOPED_TRACE ("a state without RESULT leaves the result in memory alone");
        ZIDevevoVodidavad restored;
        installPending (restored, makeResult (-7.0), goals);
        restored.mode.store (Mastered);
        restore (restored, edited ([] (auto& root) { root.deleteAllChildElementsWithTagName ("RESULT"); }));
        // The mode follows the document although a result is still held in memory; that result is
        // neither replaced nor cleared.
        EXPECT_EQ (restored.mode.load(), Idle);
        EXPECT_DOUBLE_EQ (restored.worker.newestResult().outLufs, -7.0);
    }
    {
        SCOPED_TRACE ("a result saved in idle restores idle");
        ZIDevevoVodidavad restored;
        restore (restored, edited ([] (auto& root) { root.setAttribute ("mode", "idle"); }));
        EXPECT_EQ (restored.mode.load(), Idle);
        // The result is still installed and waits for the audio thread, although the mode is Idle.
        EXPECT_TRUE (restored.worker.hasPendingResult());
    }
}

// An absent "autosub" entry does not mean the parameter's default, which is on, but off, so that
// older projects keep their sound.
TEST_F (StateFixture, AutoSubMigration)
{
    auto autoSubAfterRestore = [this] (bool keepEntry, bool storedOn) {
        // The parameter takes a normalised value, where 1 is on and 0 is off.
        source.parameters.getParameter ("autosub")->setValueNotifyingHost (storedOn ? 1.0f : 0.0f);
        const auto blob = edited ([keepEntry] (auto& root) {
            if (! keepEntry)
                for (auto* param : root.getChildWithTagNameIterator ("PARAM"))
                    if (param->getStringAttribute ("id") == "autosub")
                    {
                        // The element is deleted by this call, so the loop has to end here: the
                        // iterator would otherwise step on from freed memory.
                        root.removeChildElement (param, true);
                        break;
                    }
        });
        ZIDevevoVodidavad restored; // autosub defaults to on
        restore (restored, blob);
        return restored.parameters.getRawParameterValue ("autosub")->load();
    };

    EXPECT_EQ (autoSubAfterRestore (false, true), 0.0f) << "projects from before the parameter keep it off";
    EXPECT_EQ (autoSubAfterRestore (true, true), 1.0f);
    EXPECT_EQ (autoSubAfterRestore (true, false), 0.0f);
}

// Restores into an instance that is in use. The worker must give up what it was about to do, while
// the captured audio, which is not part of the document, stays.
TEST_F (StateFixture, RestoreIntoARunningInstanceStopsItsSolveButKeepsTheRecording)
{
    ZIDevevoVodidavad running;
    running.setRateAndBufferSizeDetails (rate, 512);
    running.prepareToPlay (rate, 512);
    running.pressRecord();
    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi;
    // Records 400 * 512 = 204800 frames, a little over four seconds at 48 kHz. Using i * 512 + n
    // keeps the sine continuous from block to block.
    for (int i = 0; i < 400; ++i)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int n = 0; n < 512; ++n)
                block.setSample (ch, n, 0.25f * (float) std::sin (0.05 * (i * 512 + n)));
        running.processBlock (block, midi);
    }
    const auto recorded = running.capture.getFramesWritten();
    ASSERT_GT (recorded, 0u);

    // A solve waiting to run: the restore must cancel it rather than let it overwrite the master.
    running.mode.store (Solving);
    running.requestSolve (5000);
    restore (running, savedMaster());

    EXPECT_TRUE (running.worker.isAbortRequested());
    EXPECT_FALSE (running.worker.isSolveRequested());
    EXPECT_EQ (running.mode.load(), Mastered);
    // The same frame count as before shows that the restore neither cleared the recording nor
    // added to it.
    EXPECT_EQ (running.capture.getFramesWritten(), recorded);
}

//==============================================================================
TEST_F (StateFixture, UnreadableBlobsChangeNothing)
{
    // The damaged blobs below are cut from this one, so it has to outlive the pointer taken from
    // its data.
    const auto good = savedMaster();
    const auto* bytes = static_cast<const char*> (good.getData());

    // Overwrites the second 32-bit word, the text length, in a copy of the good blob; the magic
    // number before it and the text after it stay intact.
    auto withLength = [&good] (uint32_t length) {
        auto blob = good;
        static_cast<uint32_t*> (blob.getData())[1] = length;
        return blob;
    };
    // Builds a blob by hand with magic number, byte length, text and closing zero byte. The
    // default magic lets the text get as far as the parser; another value makes the header itself
    // foreign.
    auto fromText = [] (const char* text, uint32_t magic = 0x21324356) {
        juce::MemoryBlock blob;
        juce::MemoryOutputStream out (blob, false);
        out.writeInt ((int) magic);
        out.writeInt ((int) std::strlen (text));
        out.write (text, std::strlen (text));
        out.writeByte (0);
        // Trims the block to the bytes written, which has to happen before it is returned, as the
        // stream may have reserved more.
        out.flush();
        return blob;
    };

    // Several texts set dark to 0 while the target has it on, and none has a RESULT, so a document
    // applied even in part would show in the saved state or the mode. The backslash in the inner
    // instruction keeps its question marks from forming a trigraph.
    const std::pair<const char*, juce::MemoryBlock> blobs[] = {
        { "empty", juce::MemoryBlock() },
        { "eight bytes", juce::MemoryBlock (bytes, 8) },
        { "truncated", juce::MemoryBlock (bytes, good.getSize() / 2) },
        { "length zero", withLength (0) },
        { "negative length", withLength (0x80000000u) },
        { "foreign magic", fromText ("<ZEDEDIRU dark=\"0\"/>", 0x12345678) },
        { "invalid XML", fromText ("<ZEDEDIRU dark=\"0\"><PARAM id=\"target\"") },
        { "another plug-in's document", fromText ("<OTHER dark=\"0\"/>") },
        { "not XML at all", fromText ("\x01\x02\x03 garbage \xff\xfe") },
        { "UTF-8 cut short", fromText ("<ZEDEDIRU dark=\"1\" scale=\"\xe2\x82") },
        // JUCE's parser would loop for good on the text after the inner instruction.
        { "an instruction inside the document", fromText ("<?xml version=\"1.0\"?><ZEDEDIRU dark=\"1\"><?\?>x</ZEDEDIRU>") },
        { "an instruction never closed", fromText ("<?xml version=\"1.0\"<ZEDEDIRU dark=\"1\"/>") },
    };

    ZIDevevoVodidavad target;
    restore (target, good);
    // Moves the target away from the good blob, so that reading the truncated copy and applying
    // part of it would change something.
    target.parameters.getParameter ("density")->setValueNotifyingHost (0.9f);
    const auto before = save (target);

    for (const auto& [name, blob] : blobs)
    {
        target.setStateInformation (blob.getData(), (int) blob.getSize());
        // Compares whole saves byte for byte, which covers parameters, view state, result and
        // reference at once.
        EXPECT_TRUE (save (target) == before) << name;
        EXPECT_EQ (target.mode.load(), Mastered) << name;
    }
    // A null pointer with a size above zero must be turned away before anything is read.
    target.setStateInformation (nullptr, 100);
    EXPECT_TRUE (save (target) == before);
}

// Unlike a length of zero or a negative one, a length that is too large is not a reason to refuse
// the blob: it is cut down to the bytes at hand, and the complete text restores as usual.
TEST_F (StateFixture, LengthFieldLargerThanTheDataReadsOnlyTheData)
{
    // The stored length may exceed the data: the reader must stop at the data's end.
    auto blob = savedMaster();
    // Close to the largest positive 32-bit integer, so it passes a check of the sign and has to be
    // limited by the size of the data.
    static_cast<uint32_t*> (blob.getData())[1] = 0x7ffffff0u;
    ZIDevevoVodidavad restored;
    restore (restored, blob);
    EXPECT_EQ (restored.mode.load(), Mastered);
}
} // namespace
