// Paint and timer timings of the editor: each view painted into a 680 x 434 image at
// scale 1, and the timer's own work per tick. Run under a virtual display (xvfb-run).

#include "editor/PluginEditor.h"
#include "editor/ViewHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace
{
/** CPU time of this thread, ms: the machine is shared, and wall time would count other processes. */
double threadCpuMs()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec * 1e3 + (double) t.tv_nsec * 1e-6;
}

struct Figures
{
    double medianMs, meanMs, maxMs;
};

template <typename Work>
Figures measure (int runs, Work&& work)
{
    for (int i = 0; i < 20; ++i)
        work();
    std::vector<double> ms;
    ms.reserve ((size_t) runs);
    for (int i = 0; i < runs; ++i)
    {
        const double start = threadCpuMs();
        work();
        ms.push_back (threadCpuMs() - start);
    }
    std::sort (ms.begin(), ms.end());
    double sum = 0.0;
    for (double m : ms)
        sum += m;
    return { ms[ms.size() / 2], sum / (double) ms.size(), ms.back() };
}

void print (const char* name, const Figures& f, double budgetMs)
{
    std::printf ("%-34s CPU time: median %7.3f ms  mean %7.3f ms  max %7.3f ms  (budget %.1f ms, %s)\n", name, f.medianMs, f.meanMs,
                 f.maxMs, budgetMs, f.medianMs < budgetMs ? "ok" : "OVER");
}

/** A finished master with a reference: every element of both views has something to draw. */
void fillWithAMaster (ZIDevevoVodidavad& p)
{
    MasterResult r;
    r.valid = true;
    r.hasSpec = true;
    r.OUTM.valid = true;
    for (int k = 0; k < views::numBands; ++k)
    {
        r.spectrum[k] = views::graphOffsetDb[k] + 2.0 * std::sin (k);
        r.controls.autoEq[k] = k % 2 == 0 ? 2.0 : -1.5;
    }
    r.controls.glue = 0.4;
    ReferenceProfile reference;
    reference.valid = true;
    reference.hasSpec = true;
    reference.lufs = -9.0;
    reference.secs = 200.0;
    for (int k = 0; k < views::numBands; ++k)
        reference.spec[k] = views::graphOffsetDb[k] - 2.0 * std::cos (k);
    p.reference.setProfile (reference, "Reference Song Of Some Length.wav");
    p.reference.setStatus (ReferencePlayer::loaded);
    p.worker.showResultForDisplay (r);
    p.mode = Mastered;
    p.meters.integratedLufs = -10.1f;
    p.meters.shortTermLufs = -9.7f;
    p.meters.momentaryLufs = -9.2f;
    p.meters.truePeakDb = -1.1f;
    p.meters.transportRunning = true;
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    ZIDevevoVodidavad processor;
    fillWithAMaster (processor);
    ZEDediruEditor editor (processor);
    editor.stopTimer();
    for (int i = 0; i < 21; ++i)
        editor.timerCallback();

    juce::Image image (juce::Image::ARGB, ZEDediruEditor::canvasWidth, ZEDediruEditor::canvasHeight, true);
    auto paint = [&] {
        juce::Graphics g (image);
        editor.paintContent (g);
    };

    constexpr int runs = 400;
    processor.editorState.refView = false;
    print ("main view paint (scale 1)", measure (runs, paint), 4.0);
    processor.editorState.refView = true;
    for (int i = 0; i < 21; ++i)
        editor.timerCallback();
    print ("reference view paint (scale 1)", measure (runs, paint), 6.0);

    // The timer with the reference view open and no fresh live data: the predicted master
    // curve is designed on every tick, and every tenth tick copies the records.
    print ("timer tick, reference view", measure (3000, [&] { editor.timerCallback(); }), 0.5);
    processor.editorState.refView = false;
    print ("timer tick, main view", measure (3000, [&] { editor.timerCallback(); }), 0.5);
    return 0;
}
