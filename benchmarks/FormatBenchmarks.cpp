// Rendering through the built bundles as hosts drive them, Vexlo.vst3 through VST3 interfaces
// and Vexlo.lv2 through lilv, each beside the same floor as the in-process render benchmark: a
// bare clear of the host's two channels of the block's length.
//
//     VexloFormatBenchmarks --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "Lv2TestHost.h"
#include "Vst3TestHost.h"

#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "public.sdk/source/vst/hosting/module.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

using namespace Steinberg;

namespace
{
using Clock = std::chrono::steady_clock;
constexpr int batch = 64;

void renderArguments (benchmark::internal::Benchmark* b)
{
    for (const auto samples : { 64, 512, 4096 })
        for (const auto notes : { 0, 1, 64 })
            b->Args ({ samples, notes });
}

/** Times `render` and the floor in alternating batches, as the in-process benchmark does, so
    that both see the same machine; "render" is one block through the format, "clear" the
    floor, "ratio" the quotient of the two totals. */
template <typename Render>
void timeAgainstTheFloor (benchmark::State& state, int numSamples, Render&& render)
{
    std::vector<float> left ((size_t) numSamples, 0.5f), right ((size_t) numSamples, 0.5f);
    Clock::duration clearTime {}, renderTime {};

    for (auto _ : state)
    {
        const auto clearStart = Clock::now();

        for (int i = 0; i < batch; ++i)
        {
            std::fill (left.begin(), left.end(), 0.0f);
            std::fill (right.begin(), right.end(), 0.0f);
            benchmark::DoNotOptimize (left.data());
            benchmark::DoNotOptimize (right.data());
            benchmark::ClobberMemory();
        }

        const auto renderStart = Clock::now();

        for (int i = 0; i < batch; ++i)
            render();

        const auto renderEnd = Clock::now();
        clearTime += renderStart - clearStart;
        renderTime += renderEnd - renderStart;
        state.SetIterationTime (std::chrono::duration<double> (renderEnd - renderStart).count());
    }

    const auto blocks = (double) state.iterations() * batch;
    state.counters["render"] = std::chrono::duration<double> (renderTime).count() / blocks;
    state.counters["clear"] = std::chrono::duration<double> (clearTime).count() / blocks;
    state.counters["ratio"] = (double) renderTime.count() / (double) clearTime.count();
}

void BM_RenderVst3 (benchmark::State& state)
{
    const auto numSamples = (int32) state.range (0);
    std::string error;
    auto module = VST3::Hosting::Module::create (VEXLO_VST3_BUNDLE, error);

    if (! module)
        throw std::runtime_error (error);

    Vst::HostApplication host;
    vexlo::testhost::PluginInstance instance (*module, &host);
    Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, numSamples, 48000.0 };
    instance.processor->setupProcessing (setup);
    instance.component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
    instance.component->activateBus (Vst::kEvent, Vst::kInput, 0, true);
    instance.component->setActive (true);
    instance.processor->setProcessing (true);

    vexlo::testhost::EventList events;

    for (int i = 0; i < state.range (1); ++i)
        events.events.push_back (vexlo::testhost::noteOnEvent ((i * 61) % numSamples, (int16) (i % 16), 1.0f));

    std::array<std::vector<float>, 2> channels;
    timeAgainstTheFloor (state, numSamples, [&]
                         {
                             instance.process (channels, numSamples, events);
                             benchmark::DoNotOptimize (channels[0].data());
                             benchmark::ClobberMemory(); });

    instance.processor->setProcessing (false);
    instance.component->setActive (false);
}

void BM_RenderLv2 (benchmark::State& state)
{
    const auto numSamples = (int) state.range (0);
    vexlo::lv2host::Lv2Plugin plugin (VEXLO_LV2_BUNDLE, "urn:vexloaudio:vexlo", 48000.0, numSamples);
    plugin.activate();
    std::vector<vexlo::lv2host::AtomEvent> events;

    for (int i = 0; i < state.range (1); ++i)
        events.push_back (plugin.midi ((i * 61) % numSamples, { (uint8_t) (0x90 | (i % 16)), (uint8_t) (i % 128), 127 }));

    // Atom sequences are written as a host writes them, in time order.
    std::sort (events.begin(), events.end(), [] (const auto& a, const auto& b)
               { return a.frame < b.frame; });

    timeAgainstTheFloor (state, numSamples, [&]
                         {
                             plugin.run (numSamples, events);
                             benchmark::DoNotOptimize (plugin.output (0).data());
                             benchmark::ClobberMemory(); });
    plugin.deactivate();
}
} // namespace

BENCHMARK (BM_RenderVst3)->Apply (renderArguments)->UseManualTime();
BENCHMARK (BM_RenderLv2)->Apply (renderArguments)->UseManualTime();

BENCHMARK_MAIN();
