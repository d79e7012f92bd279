// The editor polls the processor every 33 ms: it smooths the meters, turns the reels,
// sets the buttons, keeps "ref_loud" honest and prepares the reference view's curve.
// Song files become the reference by drag and drop or through LOAD REFERENCE.

#include "editor/PluginEditor.h"
#include "editor/ViewHelpers.h"

#include <algorithm>
#include <cmath>

namespace
{
/** Ticks the reels keep turning after the tape stops. */
constexpr int activityTicks = 10;
/** Ticks after the last spectrum update during which the live data still counts as fresh. */
constexpr int liveFreshTicks = 14;
/** Ticks between copies of the result and the reference profile. */
constexpr int recordCopyInterval = 10;

/** Master needs this much recording before it can solve, and blinks after the longer time. */
constexpr float minimumRecordingSeconds = 3.0f, inviteMasterSeconds = 30.0f;

// Judges by the extension alone. The file is neither opened nor looked up, so a path accepted here
// can still fail to load.
bool isDroppableSong (const juce::String& path)
{
    return juce::File::createFileWithoutCheckingPath (path).hasFileExtension (views::droppableExtensions);
}

/** Loads `file` as the reference and opens the reference view with its live spectrum. */
void useAsReference (ZEDediruEditor& e, const juce::File& file)
{
    e.processor.loadReference (file);
    // One flag is set and the other cleared, so the reference and wish views are not both
    // requested. Both change before updateLayout() runs.
    e.processor.editorState.refView = true;
    e.processor.editorState.wishView = false;
    e.processor.meters.spectrumEnabled.store (true);
    juce::Component::unfocusAllComponents();
    e.updateLayout();
    e.content.repaint();
}
} // namespace

// The order matters: copyResultAndReference() refreshes display.reference and display.result,
// which the buttons, the loudness check and the tonal curve read after it. Mode and recorded time
// are loaded once, so reels, meters and buttons agree within a tick.
void ZEDediruEditor::timerCallback()
{
    ++display.tick;
    if (display.densityNoticeTicks > 0)
        --display.densityNoticeTicks;
    const int currentMode = processor.mode.load();
    const float seconds = processor.meters.recordedSeconds.load();

    turnReels (currentMode, seconds);
    smoothMeters (currentMode);
    copyResultAndReference();
    updateButtons (currentMode, seconds);
    keepLoudnessLikeReferenceHonest();
    if (currentView() == referenceView)
        followTonalBalance();

    for (auto* button : { &recButton, &masterButton, &abOriginalButton, &loadReferenceButton, &matchButton,
                          &abReferenceButton, &backButton, &sendWishButton })
        button->repaint();
    content.repaint();
}

// While recording, the tape counts as moving if the recorded time grew by more than 1 ms since the
// last tick. When mastered, both loudness readings must be measured and the transport running.
// Angles are in degrees per tick, and the left reel turns 1.25 times as fast as the right.
void ZEDediruEditor::turnReels (int currentMode, float seconds)
{
    auto& p = processor;
    auto& d = display;

    const bool recording = currentMode == Recording;
    const float stepLeft = recording ? 8.0f : 5.0f, stepRight = recording ? 6.4f : 4.0f;
    const bool tapeMoving = recording ? seconds > d.lastSeconds + 0.001f
                          : currentMode == Mastered && p.meters.shortTermLufs.load() > -199.0f
                                && p.meters.momentaryLufs.load() > -199.0f && p.meters.transportRunning.load();
    bool turn = false;
    if (tapeMoving)
    {
        // Refilled on every moving tick. Once the tape stops, the count goes 9, 8 and so on down
        // to 1 with the reels still turning, then 0 without, so short gaps in the recorded time do
        // not make them stutter. The header and the tape deck read this count too.
        d.activity = activityTicks;
        turn = true;
    }
    else if (d.activity > 0)
    {
        --d.activity;
        turn = d.activity > 0;
    }
    // Stored in every mode, so the comparison above is with the previous tick. If the time falls
    // from 40 s to 0, that tick counts as still and the next one compares with 0.
    d.lastSeconds = seconds;
    if (turn)
    {
        d.reelAngle[0] += stepLeft;
        d.reelAngle[1] += stepRight;
    }
}

// Each tick closes a fixed share of the gap to the target: 0.35 leaves about 12 % after five
// ticks, 0.25 about 10 % after eight. With no usable level the needle sinks to -30, the left end
// of the scale.
void ZEDediruEditor::smoothMeters (int currentMode)
{
    const auto& m = processor.meters;
    auto& d = display;

    float levelTarget = -30.0f;
    if (currentMode != Idle && currentMode != Solving)
    {
        const float shortTerm = m.shortTermLufs.load();
        levelTarget = shortTerm < -199.0f ? -30.0f : juce::jlimit (-30.0f, -6.0f, shortTerm);
    }
    d.level += (levelTarget - d.level) * 0.35f;

    // paintMeters() reads these by index: 0 as LEVEL GR, 1 as LIMITER GR, 2 as GLUE GR. Keep the
    // order in step with it.
    const float reductions[4] = { m.rideCutDb.load(), m.limiterGrDb.load(), m.glueGrDb.load(), m.autoSubCutDb.load() };
    for (int i = 0; i < 4; ++i)
        d.reduction[i] += (reductions[i] - d.reduction[i]) * 0.25f;
}

void ZEDediruEditor::copyResultAndReference()
{
    auto& d = display;
    // Copies on ticks 1, 11, 21 and so on. In between, readers of the copies see values up to
    // about a third of a second old.
    if (d.tick % recordCopyInterval != 1)
        return;

    d.result = processor.worker.newestResult();
    d.resultExists = processor.worker.hasLiveResult();
    d.reference = processor.reference.profile();
}

void ZEDediruEditor::updateButtons (int currentMode, float seconds)
{
    auto& p = processor;
    auto& d = display;
    const bool recording = currentMode == Recording;

    recButton.on = recording;

    masterButton.on = currentMode == Solving || currentMode == Mastered;
    // Recording needs its minimum length and Idle needs a live result; in Solving and Mastered the
    // button stays enabled.
    masterButton.enabled = recording ? seconds >= minimumRecordingSeconds
                         : currentMode == Idle ? p.worker.hasLiveResult()
                                               : true;
    // Tick / 15 changes about every half second, so the highlight is on for 15 ticks and off for
    // 15.
    masterButton.highlight = recording && seconds >= inviteMasterSeconds && (d.tick / 15) % 2 == 0;

    abOriginalButton.enabled = currentMode == Mastered;
    // Outside Mastered the button shows off even if the processor's flag is still set.
    abOriginalButton.on = abOriginalButton.enabled && p.abOriginal.load();

    // A failed load leaves the previous profile in force, and the solver still matches it,
    // so MATCH follows the stored profile rather than the outcome of the last load.
    matchButton.enabled = d.reference.valid;
    matchButton.on = matchButton.enabled && isParameterOn (parameterId::refOn);

    abReferenceButton.on = p.reference.isListening();
    abReferenceButton.enabled = p.reference.hasAudio();

    loadReferenceButton.on = p.reference.status() == ReferencePlayer::loading;

    updateSendWishButton();
}

// With "like reference" on there are three ways out: no valid profile switches it off, a changed
// reference loudness moves the target along, and a target that has left the reference's value is
// taken as the user's own and ends the following.
void ZEDediruEditor::keepLoudnessLikeReferenceHonest()
{
    auto& d = display;
    const auto& reference = d.reference;
    const bool newReference = reference.valid && d.referenceSeen && reference.lufs != d.seenReferenceLufs;
    if (reference.valid)
    {
        // Recorded even while the switch is off; otherwise a reference loaded in that time would
        // pass for a new one once the switch is on.
        d.referenceSeen = true;
        d.seenReferenceLufs = reference.lufs;
    }

    if (! isParameterOn (parameterId::refLoud))
        return;

    auto& p = processor;
    if (! reference.valid)
    {
        setLoudnessLikeReference (false);
        return;
    }

    // Another reference arrived while following one: follow the new one. The user's own
    // target, kept from before "like reference", stays as it is.
    if (newReference)
    {
        followReferenceLoudness (reference);
        return;
    }

    const float target = p.parameters.getRawParameterValue (parameterId::target)->load();
    // The tolerance absorbs rounding of the parameter: 0.05 away still follows, 0.1 away does not.
    if (std::abs (target - referenceTarget (reference)) > 0.06f)
    {
        auto* refLoud = p.parameters.getParameter (parameterId::refLoud);
        // Hosts expect a change made by the editor to be wrapped in a gesture, so that automation
        // can record it as one edit.
        refLoud->beginChangeGesture();
        refLoud->setValueNotifyingHost (0.0f);
        refLoud->endChangeGesture();
        p.editorState.ownTarget = target;
    }
}

// Prefers the live spectrum and falls back to the balance predicted from the result. With neither,
// the last curve stays as it was.
void ZEDediruEditor::followTonalBalance()
{
    const auto& m = processor.meters;
    auto& d = display;

    bool fresh;
    const int counter = m.spectrumCounter.load();
    if (counter != d.liveCounter)
    {
        d.liveCounter = counter;
        d.liveHold = 0;
        fresh = true;
    }
    else
    {
        // Stops counting at 1000, far past the 14 ticks that matter, so a long silence cannot
        // overflow the counter.
        if (d.liveHold <= 999)
            ++d.liveHold;
        fresh = d.liveHold <= liveFreshTicks;
    }

    // Filled only on the paths that set haveCurve, so it must not be read while that is false.
    double v[views::numBands];
    bool haveCurve = false;
    if (fresh)
    {
        float bands[views::numBands];
        for (int k = 0; k < views::numBands; ++k)
            bands[k] = m.spectrumBands[k].load();
        haveCurve = views::liveTonalBalance (bands, v);
    }
    if (! haveCurve && d.resultExists && d.result.hasSpec)
    {
        views::predictedMasterBalance (d.result, v);
        haveCurve = true;
    }
    if (haveCurve)
    {
        // The first curve is taken whole instead of gliding in from the initial values. Later ones
        // close 12 % of the gap per tick, about 90 % in 18 ticks.
        if (! d.tonalValid)
        {
            std::copy (std::begin (v), std::end (v), d.tonal);
            d.tonalValid = true;
        }
        for (int k = 0; k < views::numBands; ++k)
            d.tonal[k] += (v[k] - d.tonal[k]) * 0.12;
    }
}

bool ZEDediruEditor::isInterestedInFileDrag (const juce::StringArray& files)
{
    // One song among the dragged files is enough; filesDropped() then takes the first and ignores
    // the rest.
    return std::any_of (files.begin(), files.end(), isDroppableSong);
}

void ZEDediruEditor::fileDragEnter (const juce::StringArray&, int, int)
{
    dragHover = true;
    content.repaint();
}

void ZEDediruEditor::fileDragExit (const juce::StringArray&)
{
    dragHover = false;
    content.repaint();
}

void ZEDediruEditor::filesDropped (const juce::StringArray& files, int, int)
{
    dragHover = false;
    for (const auto& path : files)
    {
        if (isDroppableSong (path))
        {
            useAsReference (*this, juce::File (path));
            break;
        }
    }
    content.repaint();
}

void ZEDediruEditor::chooseReference()
{
    // Destroys an earlier dialog before the next is built. The chooser is a member because
    // launchAsync() returns at once and the object must outlive the call.
    chooser.reset();
    chooser = std::make_unique<juce::FileChooser> ("Reference song", juce::File(), views::chooserPatterns, true);
    // The editor can be closed while the dialog is open; the safe pointer then turns null and the
    // callback does nothing.
    juce::Component::SafePointer<ZEDediruEditor> safeThis (this);
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [safeThis] (const juce::FileChooser& fc)
                          {
                              // Cancelling yields an empty file, which the path check below
                              // filters out.
                              const auto file = fc.getResult();
                              if (safeThis != nullptr && file.getFullPathName().isNotEmpty() && file.existsAsFile())
                                  useAsReference (*safeThis, file);
                          });
}
