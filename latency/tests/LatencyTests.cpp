// The effect's processor in-process: the delay against a model of it, sample for sample, at
// every latency and block size that matters; changes of latency; bypass; the saved state,
// whole and damaged; and the latency the host is told.

#include "LatencyProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
/** A signal in which every sample differs and none is 0: a sample out of place shows. */
template <typename Sample>
std::vector<Sample> signal (int length, int channel)
{
    std::vector<Sample> samples ((size_t) length);
    // The fixed seed repeats the same samples on every run, so a failure can be reproduced; adding
    // the channel gives each its own sequence, so swapped channels show too.
    juce::Random random (0x5eed + channel);

    for (auto& sample : samples)
        sample = (Sample) (random.nextDouble() * 2.0 - 1.0) + (Sample) 1.0e-3;

    return samples;
}

/** One latency from one sample on: input n comes out at n + latency, silence before it. */
struct Span
{
    // Counted from the start of the whole signal, not of a block. Lists of spans must ascend,
    // since each span ends where the next one starts.
    juce::int64 from;
    int latency;
};

/** What the delay must output: for each sample, the input `latency` samples earlier, or
    silence where that lies before the latency's start (a change drops what was in flight). */
template <typename Sample>
std::vector<Sample> expectedOutput (const std::vector<Sample>& input, const std::vector<Span>& spans)
{
    std::vector<Sample> output (input.size(), Sample {});
    // The earliest input sample that may still come out. It moves forward only when the latency
    // really changes.
    juce::int64 lineStart = 0;

    for (size_t s = 0; s < spans.size(); ++s)
    {
        // The last span has no successor and runs to the end of the input.
        const auto end = s + 1 < spans.size() ? spans[s + 1].from : (juce::int64) input.size();

        // Setting the latency it already has changes nothing.
        if (s == 0 || spans[s].latency != spans[s - 1].latency)
            lineStart = spans[s].from;

        // With 1000 from 0 and 4097 from 10240, samples 10240 to 14336 stay silent, because n -
        // 4097 lies before 10240; sample 14337 is the first to carry input again, namely input
        // 10240. With 63 set twice, the line start stays 0 and sample 4096 is simply input 4033.
        for (auto n = spans[s].from; n < end; ++n)
            if (n - spans[s].latency >= lineStart)
                output[(size_t) n] = input[(size_t) (n - spans[s].latency)];
    }

    return output;
}

/** Runs the input through the processor in blocks of the given sizes, in turn; the latency
    parameter is set to `changes[i].latency` before the block that starts at `changes[i].from`. */
template <typename Sample>
std::vector<std::vector<Sample>> process (VexloLatencyProcessor& processor,
                                          const std::vector<std::vector<Sample>>& input,
                                          const std::vector<int>& blockSizes,
                                          const std::vector<Span>& changes = {},
                                          bool bypassed = false)
{
    // The first channel sets the length for all, so there must be at least one channel and the
    // others must be as long.
    const auto length = (int) input.front().size();
    const auto numChannels = (int) input.size();
    std::vector<std::vector<Sample>> output (input.size(), std::vector<Sample> ((size_t) length));
    auto* latency = processor.parameters.getParameter ("latency");
    juce::MidiBuffer midi;
    size_t nextChange = 0, nextSize = 0;

    // The step is the size of the block just processed, which may be 0. At least one size in the
    // list must therefore be above 0, or the loop would not end.
    for (int start = 0; start < length;)
    {
        // A change is applied only when a block starts exactly on its sample. If a block passed
        // over it, this change and those after it would stay unapplied, so each case must put its
        // changes on block boundaries, such as 10240 with blocks of 512.
        if (nextChange < changes.size() && changes[nextChange].from == start)
            latency->setValueNotifyingHost (latency->convertTo0to1 ((float) changes[nextChange++].latency));

        // The sizes repeat from the front when used up: { 441, 0, 7 } gives 441, 0, 7, 441 and so
        // on. The last block is cut to what is left of the input.
        const auto numSamples = std::min (blockSizes[nextSize++ % blockSizes.size()], length - start);
        // The processor overwrites this buffer in place. Working on a copy keeps the input whole
        // for expectedOutput, which is computed from it afterwards.
        juce::AudioBuffer<Sample> buffer (numChannels, numSamples);

        for (int c = 0; c < numChannels; ++c)
            buffer.copyFrom (c, 0, input[(size_t) c].data() + start, numSamples);

        if (bypassed)
            processor.processBlockBypassed (buffer, midi);
        else
            processor.processBlock (buffer, midi);

        for (int c = 0; c < numChannels; ++c)
            std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + numSamples, output[(size_t) c].data() + start);

        start += numSamples;
    }

    return output;
}

void setLatency (VexloLatencyProcessor& processor, int samples)
{
    // The parameter takes a value from 0 to 1, so the samples are converted first. Tests that then
    // read getLatencySamples call prepareToPlay in between, which brings the reported latency up
    // to date.
    auto* latency = processor.parameters.getParameter ("latency");
    latency->setValueNotifyingHost (latency->convertTo0to1 ((float) samples));
}

/** The first sample where two signals differ, or -1. */
template <typename Sample>
juce::int64 firstDifference (const std::vector<Sample>& a, const std::vector<Sample>& b)
{
    // Compares bytes, not values, so even 0.0 against -0.0 counts as a difference. The length
    // comes from the first signal; the second must be at least as long.
    for (size_t n = 0; n < a.size(); ++n)
        if (std::memcmp (&a[n], &b[n], sizeof (Sample)) != 0)
            return (juce::int64) n;

    return -1;
}

//==============================================================================
struct DelayCase
{
    int latency;
    std::vector<int> blockSizes;
};

class LatencyDelay : public testing::TestWithParam<DelayCase>
{
};

// Both channels, both sample sizes, bit for bit; a block size of 0 is a flush between blocks.
TEST_P (LatencyDelay, OutputIsTheInputExactlyLatencyLater)
{
    const auto& [latencySamples, blockSizes] = GetParam();
    // Leaves 5000 input samples that come out within the run, whatever the latency: 21384 samples
    // in all for 16384.
    const auto length = latencySamples + 5000;

    VexloLatencyProcessor processor;
    setLatency (processor, latencySamples);
    // Stays at 4096 for the cases with blocks of 8192 and 16384 too, so these also cover blocks
    // longer than the size announced here.
    processor.prepareToPlay (48000.0, 4096);
    EXPECT_EQ (processor.getLatencySamples(), latencySamples);

    const std::vector<std::vector<float>> input { signal<float> (length, 0), signal<float> (length, 1) };
    const auto output = process (processor, input, blockSizes);

    for (size_t c = 0; c < 2; ++c)
        EXPECT_EQ (firstDifference (output[c], expectedOutput (input[c], { { 0, latencySamples } })), -1) << "channel " << c;

    // Empties the line between the passes; otherwise the end of the float signal would come out at
    // the start of the 64-bit one.
    processor.prepareToPlay (48000.0, 4096);
    const std::vector<std::vector<double>> input64 { signal<double> (length, 2), signal<double> (length, 3) };
    const auto output64 = process (processor, input64, blockSizes);

    for (size_t c = 0; c < 2; ++c)
        EXPECT_EQ (firstDifference (output64[c], expectedOutput (input64[c], { { 0, latencySamples } })), -1) << "channel " << c << ", 64-bit";
}

// Blocks are shorter than, as long as and longer than the latency. In the last case 4095, 1 and 0
// add up to 4096, so four rounds end at 16384 and the first delayed sample falls on the first
// sample of the fifth round.
INSTANTIATE_TEST_SUITE_P (LatenciesAndBlocks,
                          LatencyDelay,
                          testing::Values (DelayCase { 0, { 256 } },
                                           DelayCase { 1, { 1 } },
                                           DelayCase { 1, { 64 } },
                                           DelayCase { 63, { 441, 0, 7 } },
                                           DelayCase { 1000, { 1000 } },
                                           DelayCase { 1024, { 100, 1, 4096, 0, 333 } },
                                           DelayCase { 4097, { 4096 } },
                                           DelayCase { 16383, { 8192, 3 } },
                                           DelayCase { 16384, { 16384 } },
                                           DelayCase { 16384, { 4095, 1, 0 } }));

//==============================================================================
struct ChangeCase
{
    // Becomes part of the test's name, so it must differ from case to case and hold only letters,
    // digits and spaces.
    const char* name;
    // The first entry starts at 0 and also gives the latency that the processor is prepared with.
    std::vector<Span> changes;
    std::vector<int> blockSizes;
};

class LatencyChange : public testing::TestWithParam<ChangeCase>
{
};

// From the first sample of the block that carries a new latency, the output is the input
// delayed by it; what was in flight is dropped, so nothing comes out twice.
TEST_P (LatencyChange, TakesEffectOnTheBlocksFirstSampleAndDropsWhatWasInFlight)
{
    const auto& testCase = GetParam();
    // Long enough for the slowest case: 16384 set at sample 2000 gives its first delayed sample at
    // 18384.
    const auto length = 40000;

    VexloLatencyProcessor processor;
    // Set before preparing; process sets the same value again ahead of the first block, which must
    // change nothing.
    setLatency (processor, testCase.changes.front().latency);
    processor.prepareToPlay (44100.0, 4096);

    const std::vector<std::vector<float>> input { signal<float> (length, 4) };
    const auto output = process (processor, input, testCase.blockSizes, testCase.changes);

    EXPECT_EQ (firstDifference (output[0], expectedOutput (input[0], testCase.changes)), -1);
}

// Each change lies on a block boundary, as process needs. In the case with blocks of one sample,
// outputs 5 and 6 carry inputs 0 and 1; the change at 7 would bring sound from 10 on, but the one
// at 9 empties the line again, so output 18 is the next to carry anything, input 9.
INSTANTIATE_TEST_SUITE_P (Changes,
                          LatencyChange,
                          testing::Values (ChangeCase { "longer", { { 0, 1000 }, { 10240, 4097 } }, { 512 } },
                                           ChangeCase { "shorter", { { 0, 4097 }, { 10240, 63 } }, { 512 } },
                                           ChangeCase { "to none and back", { { 0, 1 }, { 1000, 0 }, { 2000, 16384 } }, { 100 } },
                                           ChangeCase { "before the line is full", { { 0, 16384 }, { 3000, 1 } }, { 1000 } },
                                           ChangeCase { "in blocks of one sample", { { 0, 5 }, { 7, 3 }, { 9, 9 } }, { 1 } },
                                           ChangeCase { "to the same value", { { 0, 63 }, { 4096, 63 } }, { 4096 } }),
                          [] (const auto& testInfo)
                          {
                              // GoogleTest does not take spaces in these names, so "to none and
                              // back" becomes "to_none_and_back".
                              auto name = std::string (testInfo.param.name);
                              std::replace (name.begin(), name.end(), ' ', '_');
                              return name;
                          });

//==============================================================================
TEST (LatencyBypass, StillDelaysByTheLatency)
{
    VexloLatencyProcessor processor;
    setLatency (processor, 63);
    processor.prepareToPlay (48000.0, 512);

    const std::vector<std::vector<float>> input { signal<float> (5000, 5), signal<float> (5000, 6) };
    // Every block goes through the bypassed call, so that path must both fill the line and read
    // from it.
    const auto output = process (processor, input, { 512 }, {}, true);

    for (size_t c = 0; c < 2; ++c)
        EXPECT_EQ (firstDifference (output[c], expectedOutput (input[c], { { 0, 63 } })), -1);
}

TEST (LatencyDelayLine, ResetAndPrepareEmptyIt)
{
    VexloLatencyProcessor processor;
    setLatency (processor, 100);
    processor.prepareToPlay (48000.0, 512);

    // Fewer samples than the latency of 100, so all 50 are still in the line at the first restart.
    // Left there, they would come out as samples 50 to 99 of the silence that follows.
    const std::vector<std::vector<float>> input { signal<float> (50, 7) };
    process (processor, input, { 50 });

    // The plus turns each lambda into a plain function pointer; without it the two would have
    // different types and could not share one list.
    for (const auto restart : { +[] (VexloLatencyProcessor& p)
                                { p.reset(); },
                                +[] (VexloLatencyProcessor& p)
                                { p.prepareToPlay (48000.0, 512); } })
    {
        restart (processor);
        const std::vector<std::vector<float>> silence { std::vector<float> (200, 0.0f) };
        const auto output = process (processor, silence, { 200 });
        EXPECT_EQ (firstDifference (output[0], silence[0]), -1);
    }
}

TEST (LatencyLayouts, MonoAndStereoWithTheSameChannelsInAndOut)
{
    VexloLatencyProcessor processor;
    const auto mono = juce::AudioChannelSet::mono(), stereo = juce::AudioChannelSet::stereo();

    EXPECT_TRUE (processor.setBusesLayout ({ { mono }, { mono } }));
    EXPECT_TRUE (processor.setBusesLayout ({ { stereo }, { stereo } }));
    EXPECT_FALSE (processor.setBusesLayout ({ { mono }, { stereo } }));
    // Three channels in and out match each other, so this is refused for the layout itself and not
    // for a mismatch.
    EXPECT_FALSE (processor.setBusesLayout ({ { juce::AudioChannelSet::createLCR() }, { juce::AudioChannelSet::createLCR() } }));
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.hasEditor());

    // The last layout accepted was stereo, so mono is set again before a buffer of one channel is
    // processed.
    EXPECT_TRUE (processor.setBusesLayout ({ { mono }, { mono } }));
    setLatency (processor, 1);
    processor.prepareToPlay (48000.0, 64);
    const std::vector<std::vector<float>> input { signal<float> (300, 8) };
    EXPECT_EQ (firstDifference (process (processor, input, { 64 })[0], expectedOutput (input[0], { { 0, 1 } })), -1);
}

//==============================================================================
// The host hears of a latency at once on prepare and restore, on the thread that asked for
// them, and from the timer on the message thread for a change made with the audio; never from
// the thread that made that change.
TEST (LatencyReport, AtOnceOnPrepareAndRestoreAndFromTheTimerForAChangeWithTheAudio)
{
    struct ChangeCounter final : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}

        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            // The listener also hears of changes other than latency; these must not be counted.
            if (! details.latencyChanged)
                return;

            EXPECT_NE (std::this_thread::get_id(), audioThreadId);
            ++latencyChanges;
        }

        // Written by the audio thread before it makes its change, and compared in the callback
        // with the thread that reports. An empty id matches no running thread, so the check then
        // lets any thread through.
        std::thread::id audioThreadId;
        // Atomic because reports arrive on more than one thread: the test's own and, for the last
        // restore, the host thread.
        std::atomic<int> latencyChanges { 0 };
    };

    VexloLatencyProcessor processor;
    ChangeCounter counter;
    processor.addListener (&counter);
    EXPECT_EQ (processor.getLatencySamples(), VexloLatencyProcessor::defaultLatency);

    // A change made with the audio waits for the timer.
    std::thread audioThread ([&]
                             {
                                 counter.audioThreadId = std::this_thread::get_id();
                                 setLatency (processor, 4097); });
    // Joined before the checks, so the change is complete and what they see does not depend on
    // timing.
    audioThread.join();
    // A later thread may be given the same id.
    counter.audioThreadId = {};
    EXPECT_EQ (processor.getLatencySamples(), VexloLatencyProcessor::defaultLatency);
    EXPECT_EQ (counter.latencyChanges, 0);

    // Picks up the 4097 that was still waiting and reports it once, before the call returns.
    processor.prepareToPlay (48000.0, 512);
    EXPECT_EQ (processor.getLatencySamples(), 4097);
    EXPECT_EQ (counter.latencyChanges, 1);

    // A restore reports at once, on the message thread or on another host thread.
    const auto stateWith = [] (int latencySamples)
    {
        // A processor of its own writes the state, so the one being listened to is not touched and
        // its count stays as it was.
        VexloLatencyProcessor source;
        setLatency (source, latencySamples);
        juce::MemoryBlock state;
        source.getStateInformation (state);
        return state;
    };

    const auto state63 = stateWith (63);
    processor.setStateInformation (state63.getData(), (int) state63.getSize());
    EXPECT_EQ (processor.getLatencySamples(), 63);
    EXPECT_EQ (counter.latencyChanges, 2);

    const auto state1000 = stateWith (1000);
    std::thread hostThread ([&]
                            { processor.setStateInformation (state1000.getData(), (int) state1000.getSize()); });
    hostThread.join();
    EXPECT_EQ (processor.getLatencySamples(), 1000);
    EXPECT_EQ (counter.latencyChanges, 3);

    // The counter is declared after the processor and so destroyed before it; still registered, it
    // would leave the processor with a dangling pointer.
    processor.removeListener (&counter);
}

//==============================================================================
std::string stateOf (int latencySamples, juce::uint32 version = 1, const char* magic = "VXLT")
{
    // Builds the twelve bytes by hand, apart from the processor's own writer: four of magic, then
    // version and latency, each with its lowest byte first. 4097 is 0x1001 and becomes 01 10 00
    // 00; -1 becomes four bytes of ff. The magic must have at least four characters.
    std::string bytes (magic, 4);

    for (const auto word : { (juce::uint32) version, (juce::uint32) latencySamples })
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back ((char) ((word >> shift) & 0xff));

    return bytes;
}

TEST (LatencyState, SavesAndRestoresTheLatency)
{
    for (const auto latencySamples : { 0, 1, 1024, 16384 })
    {
        VexloLatencyProcessor source, restored;
        setLatency (source, latencySamples);
        juce::MemoryBlock state;
        source.getStateInformation (state);

        // Compares the raw bytes, so a format changed alike in saving and restoring would still
        // fail here.
        EXPECT_EQ (std::string ((const char*) state.getData(), state.getSize()), stateOf (latencySamples));

        restored.setStateInformation (state.getData(), (int) state.getSize());
        EXPECT_EQ (restored.parameters.getParameter ("latency")->getCurrentValueAsText(), juce::String (latencySamples));
        EXPECT_EQ (restored.getLatencySamples(), latencySamples);
    }

    // A later version of the format may append to the twelve bytes.
    VexloLatencyProcessor processor;
    const auto longer = stateOf (4097) + "more";
    processor.setStateInformation (longer.data(), (int) longer.size());
    EXPECT_EQ (processor.getLatencySamples(), 4097);
}

TEST (LatencyState, ADamagedStateLeavesTheLatencyAsItWas)
{
    // Each entry breaks one rule. The state cut to 11 bytes loses just the top byte of 63, which
    // is 0, so only its length gives it away; "VXLO" differs from the right magic in its last
    // letter; 16385 is one above the range.
    const std::pair<const char*, std::string> damaged[] = {
        { "empty", "" },
        { "cut short", stateOf (63).substr (0, 11) },
        { "another format", stateOf (63, 1, "VXLO") },
        { "another version", stateOf (63, 2) },
        { "below the range", stateOf (-1) },
        { "above the range", stateOf (16385) },
        { "far above the range", stateOf ((int) 0x7fffffff) },
        { "text", "<?xml version=\"1.0\"?><PARAMS/>" },
    };

    for (const auto& [name, bytes] : damaged)
    {
        SCOPED_TRACE (name);
        VexloLatencyProcessor processor;
        // Not the default, so a damaged state that put the default back would be noticed as well.
        setLatency (processor, 4097);
        processor.setStateInformation (bytes.data(), (int) bytes.size());
        EXPECT_EQ (processor.parameters.getParameter ("latency")->getCurrentValueAsText(), "4097");
    }

    VexloLatencyProcessor processor;
    // The size is that of a whole state, so a check of the length alone would let the null pointer
    // through.
    processor.setStateInformation (nullptr, 12);
    EXPECT_EQ (processor.getLatencySamples(), VexloLatencyProcessor::defaultLatency);
}
} // namespace
