// Rendering beside the bare buffer clear that it cannot avoid, and opening the editor.
//
//     VexloRenderBenchmarks --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace
{
constexpr int numChannels = 2;

/** A host's output memory and a block's MIDI. Each iteration wraps the memory in a new
    buffer, as the framework's VST3 client does per block, so that clear() does its work. */
struct Block
{
    Block (int numSamplesIn, int numNoteOns)
        : numSamples (numSamplesIn),
          memory ((size_t) (numChannels * numSamplesIn), 0.5f)
    {
        for (int c = 0; c < numChannels; ++c)
            channels[c] = memory.data() + c * numSamples;

        for (int i = 0; i < numNoteOns; ++i)
            events.addEvent (juce::MidiMessage::noteOn (1 + i % 16, i % 128, (juce::uint8) (1 + i % 127)), (i * 61) % numSamples);

        midi.ensureSize ((size_t) events.data.size() + 16);
    }

    juce::AudioBuffer<float> buffer() { return { channels, numChannels, numSamples }; }

    /** Puts the block's events back: rendering empties the MIDI buffer. Both batches do
        it, so it cancels out of their difference. */
    void refill()
    {
        midi.data.clearQuick();
        midi.data.addArray (events.data);
    }

    int numSamples;
    std::vector<float> memory;
    float* channels[numChannels];
    juce::MidiBuffer events, midi;
};

void renderArguments (benchmark::internal::Benchmark* b)
{
    for (const auto samples : { 64, 512, 4096 })
        for (const auto notes : { 0, 1, 64 })
            b->Args ({ samples, notes });
}

/** Renders and clears the same block in alternating batches, so that both see the same
    machine: on a shared virtual machine the speed of a core drifts by a factor of two
    between runs, which separate benchmarks would read as a difference between them.
    The reported time is that of a batch; "render" is one processBlock call, "clear" one
    bare clear() and "ratio" the quotient of the two totals. */
void BM_Render (benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    constexpr int batch = 64;

    // On the heap, where a host's factory puts it.
    auto processor = std::make_unique<VexloProcessor>();
    Block block ((int) state.range (0), (int) state.range (1));
    Clock::duration clearTime {}, renderTime {};

    for (auto _ : state)
    {
        const auto clearStart = Clock::now();

        for (int i = 0; i < batch; ++i)
        {
            block.refill();
            auto buffer = block.buffer();
            buffer.clear();
            benchmark::DoNotOptimize (block.memory.data());
            benchmark::ClobberMemory();
        }

        const auto renderStart = Clock::now();

        for (int i = 0; i < batch; ++i)
        {
            block.refill();
            auto buffer = block.buffer();
            processor->processBlock (buffer, block.midi);
            benchmark::DoNotOptimize (block.memory.data());
            benchmark::ClobberMemory();
        }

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

void BM_EditorOpenClose (benchmark::State& state)
{
    VexloProcessor processor;

    for (auto _ : state)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
        benchmark::DoNotOptimize (editor.get());
    }
}

BENCHMARK (BM_Render)->Apply (renderArguments)->UseManualTime();
BENCHMARK (BM_EditorOpenClose)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
