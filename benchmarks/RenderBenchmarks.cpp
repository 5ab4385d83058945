// Rendering beside the bare buffer clear that it cannot avoid, and opening the editor.
//
//     VexloRenderBenchmarks --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "PluginProcessor.h"

#include <benchmark/benchmark.h>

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

    /** Puts the block's events back: rendering empties the MIDI buffer. Both benchmarks do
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

void BM_Render (benchmark::State& state)
{
    VexloProcessor processor;
    Block block ((int) state.range (0), (int) state.range (1));

    for (auto _ : state)
    {
        block.refill();
        auto buffer = block.buffer();
        processor.processBlock (buffer, block.midi);
        benchmark::DoNotOptimize (block.memory.data());
        benchmark::ClobberMemory();
    }
}

void BM_Clear (benchmark::State& state)
{
    Block block ((int) state.range (0), (int) state.range (1));

    for (auto _ : state)
    {
        block.refill();
        auto buffer = block.buffer();
        buffer.clear();
        benchmark::DoNotOptimize (block.memory.data());
        benchmark::ClobberMemory();
    }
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

BENCHMARK (BM_Clear)->Apply (renderArguments);
BENCHMARK (BM_Render)->Apply (renderArguments);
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
