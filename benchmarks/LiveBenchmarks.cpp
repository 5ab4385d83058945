// The live grade of 2,000 notes, as vexlo-kit live makes it after a run at a period of 256: a
// right host's capture and one that puts every note at the start of its cycle (the diagnosis
// runs), then the JSON with every note and the page with its two plots. And a MIDI source's
// grade of 10,000 notes, as vexlo-kit source makes it: an exact source and one bound to its
// cycles.

#include "Live.h"
#include "Source.h"

#include <benchmark/benchmark.h>

namespace
{
using namespace vexlo::kit::live;

Capture captureOf (bool blockStart)
{
    Capture c;
    c.pattern = livePattern (48000.0, 256, 2000, 600.0);
    c.reported.playback = LatencyRange { 0, 0 };
    c.reported.capture = LatencyRange { 0, 0 };

    for (int64_t start = 0; start < c.pattern.end(); start += 256)
        c.cycleStarts.push_back (start);

    for (const auto& g : c.pattern.groups)
        for (const auto f : g.notes)
            if (c.found.empty() || c.found.back() != (double) (blockStart ? f / 256 * 256 : f) + 256.0)
                c.found.push_back ((double) (blockStart ? f / 256 * 256 : f) + 256.0);

    return c;
}

void GradeLive (benchmark::State& state)
{
    const auto capture = captureOf (state.range (0) == 1);

    for (auto _ : state)
        benchmark::DoNotOptimize (gradeLive (capture));

    state.SetLabel (std::to_string (capture.pattern.noteCount()) + " notes");
}

void GradeLiveAndWrite (benchmark::State& state)
{
    const auto capture = captureOf (false);

    for (auto _ : state)
    {
        const auto grade = gradeLive (capture);
        benchmark::DoNotOptimize (formatLiveJson (capture, grade));
        benchmark::DoNotOptimize (formatLiveHtml (capture, grade));
    }
}
void GradeSource (benchmark::State& state)
{
    namespace source = vexlo::kit::source;
    source::Recording r;
    r.pattern = "source-sweep";
    r.sampleRate = 48000.0;
    r.period = 256;
    r.expected = source::noteOnFrames (source::sweepPattern (48000, 10000), 48000);

    for (const auto e : r.expected)
    {
        const auto at = (int64_t) e - (state.range (0) == 1 ? (int64_t) e % 256 : 0);
        r.noteOns.push_back ({ at, at % 256, at, 60, 127 });
    }

    for (auto _ : state)
        benchmark::DoNotOptimize (source::gradeSource (r));

    state.SetLabel (std::to_string (r.expected.size()) + " notes");
}
} // namespace

BENCHMARK (GradeSource)->Unit (benchmark::kMillisecond)->UseRealTime()->Arg (0)->Arg (1);
BENCHMARK (GradeLive)->Unit (benchmark::kMillisecond)->UseRealTime()->Arg (0)->Arg (1);
BENCHMARK (GradeLiveAndWrite)->Unit (benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
