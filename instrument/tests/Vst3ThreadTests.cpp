// Loads the built Vexlo.vst3 bundle and drives it from a host's threads: the host thread
// restores states while an audio thread renders with automation. The host offers no run loop,
// as with the editor closed, so the framework services its timers on a message thread of its
// own inside the plug-in, and the parameter tree's timer writes the restored tree from there.
// Built with ThreadSanitizer (scripts/test-tsan.sh), this shows whether the three threads share
// anything unguarded.

#include "Vst3TestHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Steinberg;

using namespace vexlo::testhost;

namespace
{
constexpr Vst::ParamID gainId = 3165055;
constexpr Vst::ParamID polarityId = 539953328;

std::string blob (const std::string& xmlText)
{
    std::string bytes = "VC2!";

    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char> ((xmlText.size() >> (8 * i)) & 0xff);

    return bytes + xmlText + std::string (1, '\0');
}

std::string paramsBlob (const std::string& gain, const std::string& polarity, const std::string& velocity, const std::string& extra = {})
{
    return blob ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMS" + extra + "><PARAM id=\"gain\" value=\"" + gain
                 + "\"/><PARAM id=\"polarity\" value=\"" + polarity + "\"/><PARAM id=\"velocity\" value=\"" + velocity
                 + "\"/></PARAMS>");
}

float decibelsToGain (float decibels)
{
    return std::pow (10.0f, decibels * 0.05f);
}

/** Answers every request and counts restarts; the plug-in may call it from any of its threads. */
class CountingHandler final : public HostObject<Vst::IComponentHandler>
{
public:
    tresult PLUGIN_API beginEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit (Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit (Vst::ParamID) override { return kResultOk; }

    tresult PLUGIN_API restartComponent (int32) override
    {
        ++restarts;
        return kResultOk;
    }

    std::atomic<int> restarts { 0 };
};

/** Processes stereo 32-bit blocks after setting up, activating and starting processing as a
    host does, and stops processing and deactivates when it goes. */
class ActiveProcessing
{
public:
    static constexpr int32 blockSize = 256;

    explicit ActiveProcessing (PluginInstance& instanceIn)
        : instance (instanceIn)
    {
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, blockSize, 48000.0 };
        EXPECT_EQ (instance.processor->setupProcessing (setup), kResultOk);
        instance.component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
        instance.component->activateBus (Vst::kEvent, Vst::kInput, 0, true);
        EXPECT_EQ (instance.component->setActive (true), kResultOk);
        instance.processor->setProcessing (true);

        for (size_t c = 0; c < channels.size(); ++c)
            pointers[c] = channels[c].data();
    }

    ~ActiveProcessing()
    {
        instance.processor->setProcessing (false);
        instance.component->setActive (false);
    }

    /** One block with the given events and automation; the output is left in `channels`. */
    tresult process (EventList& events, ParameterChanges& changes)
    {
        for (auto& channel : channels)
            std::fill (channel.begin(), channel.end(), 0.25f);

        ParameterChanges outputChanges;

        Vst::AudioBusBuffers output {};
        output.numChannels = 2;
        output.channelBuffers32 = pointers.data();

        Vst::ProcessData data {};
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = blockSize;
        data.numOutputs = 1;
        data.outputs = &output;
        data.inputEvents = &events;
        data.inputParameterChanges = &changes;
        data.outputParameterChanges = &outputChanges;

        return instance.processor->process (data);
    }

    std::array<std::vector<float>, 2> channels { std::vector<float> (blockSize), std::vector<float> (blockSize) };

private:
    PluginInstance& instance;
    std::array<float*, 2> pointers {};
};

//==============================================================================
class Vst3Threads : public testing::Test
{
public:
    static void SetUpTestSuite()
    {
        std::string error;
        module = VST3::Hosting::Module::create (VEXLO_VST3_BUNDLE, error);
        ASSERT_TRUE (module != nullptr) << error;
        hostApplication = std::make_unique<Vst::HostApplication>();
        module->getFactory().setHostContext (hostApplication.get());
    }

    static void TearDownTestSuite()
    {
        module = nullptr;
        hostApplication = nullptr;
    }

protected:
    static inline VST3::Hosting::Module::Ptr module;
    static inline std::unique_ptr<Vst::HostApplication> hostApplication;
};

/** A host lets go of instances on its own thread, component first, while the framework's
    message thread runs each parameter state's timer with values to flush: nothing of an
    instance may still be running there once it is gone. A fault shows as the sanitizer's
    report, a use after free (ASan) or a race with the free (TSan). */
TEST_F (Vst3Threads, TearingDownWhileTheParameterStateFlushes)
{
    churnInstances (*module, hostApplication.get(), gainId, 1500, 24);
}

/** Restores a round of different states, bare and with the framework's private trailer,
    while every block automates gain and polarity and plays a note. Automation on every
    block keeps the parameter tree's timer flushing at its fastest rate, about every 20 ms. */
TEST_F (Vst3Threads, RestoringWhileRenderingWithAutomationAndTheFrameworksOwnMessageThread)
{
    // Without a host run loop the framework runs its own message thread, whose timers are
    // what this test is about. The SDK's host application offers none.
    FUnknownPtr<Linux::IRunLoop> hostRunLoop (hostApplication.get());
    ASSERT_FALSE (hostRunLoop);

    // States as a project saves them carry the framework's private trailer.
    const auto withTrailer = [] (const std::string& bare)
    {
        PluginInstance saver (*module, hostApplication.get());
        EXPECT_EQ (saver.setState (bare), kResultTrue);
        return saver.getState();
    };

    const std::vector<std::string> states {
        paramsBlob ("-6.0", "0.0", "0.0"),
        withTrailer (paramsBlob ("-12.5", "1.0", "1.0")),
        paramsBlob ("0.0", "1.0", "0.0", " guiScale=\"2.0\""),
        withTrailer (paramsBlob ("-30.0", "0.0", "1.0")),
        paramsBlob ("-45.2", "1.0", "1.0"),
        withTrailer (paramsBlob ("-0.1", "0.0", "0.0", " guiScale=\"0.75\"")),
    };

    for (size_t i = 0; i < states.size(); ++i)
        ASSERT_EQ (states[i].find ("JUCEPrivateData") != std::string::npos, i % 2 == 1) << "state " << i;

    // Normalised automation values on the 0.1 dB grid: -6, -15 and -30 dB.
    const std::vector<double> gainAutomation { 0.9, 0.75, 0.5 };

    // Every height an impulse may take: any gain from a state or the automation, either
    // polarity, scaled by velocity 100 or not.
    std::vector<float> heights;

    for (const auto decibels : { -6.0f, -12.5f, 0.0f, -30.0f, -45.2f, -0.1f, -15.0f })
        for (const auto sign : { 1.0f, -1.0f })
            for (const auto scale : { 1.0f, 100.0f * (1.0f / 127.0f) })
                heights.push_back (sign * scale * decibelsToGain (decibels));

    const auto isExpectedHeight = [&heights] (float value)
    {
        for (const auto h : heights)
            if (std::abs (value - h) <= 1.0e-4f * std::abs (h))
                return true;

        return false;
    };

    // The handler outlives the instance, whose controller lets go of it when terminated.
    CountingHandler handler;
    PluginInstance instance (*module, hostApplication.get());
    ASSERT_EQ (instance.controller->setComponentHandler (&handler), kResultOk);

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, failedBlocks { 0 }, nonFiniteSamples { 0 }, misplacedSamples { 0 }, unexpectedHeights { 0 };
    int rounds = 0, failedRestores = 0;

    {
        ActiveProcessing processing (instance);

        std::thread audioThread ([&]
                                 {
            for (int block = 0; ! stop; ++block)
            {
                ParameterChanges changes;
                changes.add (gainId, 0, gainAutomation[static_cast<size_t> (block) % gainAutomation.size()]);
                changes.add (polarityId, 0, (block % 2) == 0 ? 1.0 : 0.0);

                const auto position = (block * 37) % ActiveProcessing::blockSize;
                EventList events;
                auto e = noteOnEvent (position, 0, 100.0f / 127.0f);
                events.addEvent (e);

                if (processing.process (events, changes) != kResultOk)
                    ++failedBlocks;

                const auto height = processing.channels[0][static_cast<size_t> (position)];

                if (! isExpectedHeight (height))
                    ++unexpectedHeights;

                for (const auto& channel : processing.channels)
                {
                    for (int i = 0; i < ActiveProcessing::blockSize; ++i)
                    {
                        const auto sample = channel[static_cast<size_t> (i)];

                        if (! std::isfinite (sample))
                            ++nonFiniteSamples;
                        else if (! std::equal_to<float>() (sample, i == position ? height : 0.0f))
                            ++misplacedSamples;
                    }
                }

                ++blocks;

                // About the pace of an audio callback, leaving the other threads room to run.
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            } });

        // At least a few seconds, so that the timer fires a hundred times or more, and
        // enough rounds; bounded in time for slow (instrumented) builds.
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();

        for (;; ++rounds)
        {
            const auto elapsed = Clock::now() - start;

            if (elapsed >= std::chrono::seconds (30)
                || (elapsed >= std::chrono::seconds (4) && rounds >= 500))
                break;

            const auto& state = states[static_cast<size_t> (rounds) % states.size()];

            if (instance.component->setState (streamOf (state)) != kResultTrue
                || instance.controller->setComponentState (streamOf (state)) != kResultOk)
                ++failedRestores;
        }

        stop = true;
        audioThread.join();
    }

    RecordProperty ("restores", rounds);
    RecordProperty ("blocks", blocks.load());
    EXPECT_GE (rounds, 100);
    EXPECT_GE (blocks.load(), 100);
    EXPECT_EQ (failedRestores, 0);

    EXPECT_EQ (failedBlocks.load(), 0);
    EXPECT_EQ (nonFiniteSamples.load(), 0);
    EXPECT_EQ (misplacedSamples.load(), 0);
    EXPECT_EQ (unexpectedHeights.load(), 0);
    EXPECT_GE (handler.restarts.load(), 1);

    // Once the threads are done, a restored state is what plays and what saves again.
    ASSERT_EQ (instance.setState (states[1]), kResultTrue);
    EXPECT_EQ (instance.getState(), states[1]);

    EventList events;
    auto e = noteOnEvent (5, 0, 100.0f / 127.0f);
    events.addEvent (e);
    const auto channels = instance.render (64, events);

    for (const auto& channel : channels)
        for (size_t i = 0; i < channel.size(); ++i)
            EXPECT_FLOAT_EQ (channel[i], i == 5 ? -decibelsToGain (-12.5f) * (100.0f / 127.0f) : 0.0f) << "sample " << i;

    const auto saved = instance.getState();
    PluginInstance restored (*module, hostApplication.get());
    ASSERT_EQ (restored.setState (saved), kResultTrue);
    EXPECT_EQ (restored.getState(), saved);
}
} // namespace
