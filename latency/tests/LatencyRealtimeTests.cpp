// Built with RealtimeSanitizer (see tests/RealtimeTests.cpp): processing, bypassed or not, at
// either sample size and across changes of latency, neither allocates nor locks.

#include "LatencyProcessor.h"

#include <gtest/gtest.h>

#include <string>

// Runs the processor's normal and bypassed block calls between the sanitizer's enter and exit
// marks, for float and double samples, so that it watches only the processing itself. One
// processor, prepared once, goes through all the combinations.
extern "C" void __rtsan_realtime_enter();
extern "C" void __rtsan_realtime_exit();

namespace
{
template <typename Sample>
void processUnderRealtimeSanitizer (VexloLatencyProcessor& processor, bool bypassed)
{
    // The repeated 63 sets a latency that is already in force.
    const int latencies[] = { 1024, 0, 16384, 63, 63, 1 };
    // Size 0 comes first, so each new latency first meets a block without samples.
    const int blockSizes[] = { 0, 1, 64, 512, 4096, 16384 };
    auto* latency = processor.parameters.getParameter ("latency");
    juce::MidiBuffer midi;

    for (const auto latencySamples : latencies)
    {
        for (const auto numSamples : blockSizes)
        {
            SCOPED_TRACE (std::to_string (latencySamples) + " samples late, blocks of " + std::to_string (numSamples));
            latency->setValueNotifyingHost (latency->convertTo0to1 ((float) latencySamples));
            juce::AudioBuffer<Sample> buffer (2, numSamples);
            buffer.clear();

            // Setting the parameter and allocating the buffer stay ahead of this mark, as they may
            // allocate or lock.
            __rtsan_realtime_enter();
            if (bypassed)
                processor.processBlockBypassed (buffer, midi);
            else
                processor.processBlock (buffer, midi);
            __rtsan_realtime_exit();
        }
    }
}

TEST (LatencyRealtime, ProcessingNeitherAllocatesNorLocks)
{
    VexloLatencyProcessor processor;
    processor.prepareToPlay (48000.0, 16384);

    for (const auto bypassed : { false, true })
    {
        processUnderRealtimeSanitizer<float> (processor, bypassed);
        processUnderRealtimeSanitizer<double> (processor, bypassed);
    }
}
} // namespace
