// The built LV2 bundle, loaded through lilv as a Linux host loads it, driven with atom sequences
// as hosts write them. VEXLO_LV2_BUNDLE in the environment points the tests at another copy.

#include "Lv2TestHost.h"

#include <gtest/gtest.h>

#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace
{
using vexlo::lv2host::AtomEvent;
using vexlo::lv2host::Lv2Plugin;

const std::string vexloUri = "urn:vexloaudio:vexlo";

std::string bundlePath()
{
    return vexlo::lv2host::bundleFromEnvironment ("VEXLO_LV2_BUNDLE", VEXLO_LV2_BUNDLE);
}

std::vector<uint8_t> noteOn (uint8_t velocity = 100)
{
    return { 0x90, 60, velocity };
}

/** The samples of each output that are not 0, as (position, value); the outputs must agree. */
std::vector<std::pair<int, float>> impulsesOf (const Lv2Plugin& plugin, int numSamples)
{
    std::vector<std::pair<int, float>> found;

    for (int i = 0; i < numSamples; ++i)
        if (std::fpclassify (plugin.output (0)[(size_t) i]) != FP_ZERO)
            found.emplace_back (i, plugin.output (0)[(size_t) i]);

    for (int channel = 1; channel < plugin.numAudioOutputs(); ++channel)
        for (int i = 0; i < numSamples; ++i)
            EXPECT_EQ (plugin.output (channel)[(size_t) i], plugin.output (0)[(size_t) i]) << "channel " << channel << ", sample " << i;

    return found;
}

class Lv2Vexlo : public ::testing::Test
{
protected:
    Lv2Vexlo()
        : plugin (bundlePath(), vexloUri, 48000.0, maxBlock)
    {
        plugin.activate();
    }

    static constexpr int maxBlock = 1024;
    Lv2Plugin plugin;
};

TEST_F (Lv2Vexlo, AnInstrumentWithTwoOutputsAndNoLatency)
{
    EXPECT_EQ (plugin.numAudioInputs(), 0);
    EXPECT_EQ (plugin.numAudioOutputs(), 2);

    EXPECT_TRUE (plugin.isA ("http://lv2plug.in/ns/lv2core#InstrumentPlugin"));

    auto* name = lilv_plugin_get_name (plugin.lilvPlugin());
    EXPECT_STREQ (lilv_node_as_string (name), "Vexlo");
    lilv_node_free (name);

    plugin.run (64);
    EXPECT_EQ (plugin.reportedLatency(), 0.0f);
}

TEST_F (Lv2Vexlo, AnImpulseAtEveryPositionOfBlocksOfSeveralSizes)
{
    for (const auto blockSize : { 1, 2, 7, 64, 100, 256, 1024 })
    {
        for (int position = 0; position < blockSize; ++position)
        {
            plugin.run (blockSize, { plugin.midi (position, noteOn()) });
            const auto impulses = impulsesOf (plugin, blockSize);
            ASSERT_EQ (impulses.size(), 1u) << "block " << blockSize << ", position " << position;
            EXPECT_EQ (impulses[0].first, position);
            EXPECT_EQ (impulses[0].second, 1.0f);
            ASSERT_TRUE (plugin.guardsIntact()) << "block " << blockSize << ", position " << position;
        }

        // And silence in the block after.
        plugin.run (blockSize);
        EXPECT_TRUE (impulsesOf (plugin, blockSize).empty());
    }
}

// A block may carry more events than any host's buffer holds: every note-on of 2,048 events in
// a block of 1,024 sounds (Ardour's LV2 path hands over about 340 a cycle).
TEST_F (Lv2Vexlo, EveryEventOfAFullBlockSounds)
{
    std::vector<AtomEvent> events;

    for (int position = 0; position < maxBlock; ++position)
    {
        events.push_back (plugin.midi (position, noteOn()));
        events.push_back (plugin.midi (position, { 0x80, 60, 0 }));
    }

    plugin.run (maxBlock, events);
    const auto impulses = impulsesOf (plugin, maxBlock);
    ASSERT_EQ (impulses.size(), (size_t) maxBlock);

    for (int position = 0; position < maxBlock; ++position)
        EXPECT_EQ (impulses[(size_t) position].first, position);

    EXPECT_TRUE (plugin.guardsIntact());
}

// Hosts hand over what they hand over: events out of order, at frames the block does not have,
// of other types, or messages that are not note-ons. Events are taken in time order; one
// outside the block lands on the block's nearest sample, as in the VST3 bundle; nothing else
// sounds, and nothing is written outside the block.
TEST_F (Lv2Vexlo, EventsAsHostsHandThemOver)
{
    constexpr int block = 64;
    const auto intType = plugin.map (LV2_ATOM__Int);

    struct Case
    {
        const char* what;
        std::vector<AtomEvent> events;
        std::vector<int> expected;
    };

    const std::vector<Case> cases {
        { "out of order", { plugin.midi (50, noteOn()), plugin.midi (10, noteOn()), plugin.midi (30, noteOn()) }, { 10, 30, 50 } },
        { "the same frame twice", { plugin.midi (20, noteOn()), plugin.midi (20, noteOn()) }, { 20 } },
        { "one frame past the block", { plugin.midi (block, noteOn()) }, { block - 1 } },
        { "far past the block", { plugin.midi (int64_t { 1 } << 32, noteOn()), plugin.midi ((int64_t { 1 } << 32) + 10, noteOn()) }, { block - 1 } },
        { "before the block", { plugin.midi (-5, noteOn()) }, { 0 } },
        { "a time position before a note", { plugin.timePosition (3, 120.0f, 2), plugin.midi (9, noteOn()) }, { 9 } },
        { "a parameter change at the note's frame", { plugin.patchSet (9, vexloUri + ":polarity", 0.0f), plugin.midi (9, noteOn()) }, { 9 } },
        { "velocity 0, a note-off, a controller", { plugin.midi (1, noteOn (0)), plugin.midi (2, { 0x80, 60, 64 }), plugin.midi (3, { 0xb0, 7, 100 }) }, {} },
        { "a truncated note-on and an empty event", { plugin.midi (4, { 0x90, 60 }), plugin.midi (5, {}) }, {} },
        { "system exclusive", { plugin.midi (6, { 0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7 }) }, {} },
        { "an event that is no MIDI", { AtomEvent { 7, intType, { 1, 0, 0, 0 } } }, {} },
    };

    for (const auto& testCase : cases)
    {
        plugin.run (block, testCase.events);
        std::vector<int> positions;

        for (const auto& [position, value] : impulsesOf (plugin, block))
        {
            positions.push_back (position);
            EXPECT_EQ (value, 1.0f) << testCase.what;
        }

        EXPECT_EQ (positions, testCase.expected) << testCase.what;
        EXPECT_TRUE (plugin.guardsIntact()) << testCase.what;
    }
}

TEST_F (Lv2Vexlo, ParametersSetAsHostsSetThem)
{
    struct Case
    {
        const char* parameter;
        float value;
        uint8_t velocity;
        float expected;
    };

    // Values in the parameters' own units, as the plug-in's data gives their ranges; those
    // beyond them are held to them, and a value that is no number changes nothing.
    const auto noNumber = std::numeric_limits<float>::quiet_NaN();
    const auto infinity = std::numeric_limits<float>::infinity();
    const Case cases[] {
        { "gain", -6.0f, 100, std::pow (10.0f, -6.0f / 20.0f) },
        { "polarity", 1.0f, 100, -std::pow (10.0f, -6.0f / 20.0f) },
        { "velocity", 1.0f, 127, -std::pow (10.0f, -6.0f / 20.0f) },
        { "velocity", 1.0f, 64, -std::pow (10.0f, -6.0f / 20.0f) * 64.0f / 127.0f },
        { "gain", 0.0f, 127, -1.0f },
        { "gain", noNumber, 127, -1.0f },
        { "gain", -infinity, 127, -0.001f },
        { "gain", noNumber, 127, -0.001f },
        { "gain", 1000.0f, 127, -1.0f },
        { "polarity", noNumber, 127, -1.0f },
    };

    for (const auto& testCase : cases)
    {
        plugin.run (32, { plugin.patchSet (0, vexloUri + ":" + testCase.parameter, testCase.value), plugin.midi (16, noteOn (testCase.velocity)) });
        const auto impulses = impulsesOf (plugin, 32);
        ASSERT_EQ (impulses.size(), 1u) << testCase.parameter;
        EXPECT_NEAR (impulses[0].second, testCase.expected, 1.0e-5f) << testCase.parameter << " " << testCase.value;
    }
}

TEST_F (Lv2Vexlo, DisabledByTheHostItIsSilent)
{
    plugin.setEnabled (false);
    plugin.run (64, { plugin.midi (10, noteOn()) });
    EXPECT_TRUE (impulsesOf (plugin, 64).empty());

    plugin.setEnabled (true);
    plugin.run (64, { plugin.midi (10, noteOn()) });
    EXPECT_EQ (impulsesOf (plugin, 64).size(), 1u);
}

//==============================================================================
float amplitudeOf (Lv2Plugin& plugin)
{
    plugin.run (16, { plugin.midi (8, noteOn (64)) });
    const auto impulses = impulsesOf (plugin, 16);
    return impulses.size() == 1 ? impulses[0].second : 0.0f;
}

TEST_F (Lv2Vexlo, StateTravelsBetweenInstancesDirectlyAndThroughAFile)
{
    plugin.run (16, { plugin.patchSet (0, vexloUri + ":gain", -12.0f), plugin.patchSet (0, vexloUri + ":polarity", 1.0f), plugin.patchSet (0, vexloUri + ":velocity", 1.0f) });
    const auto expected = amplitudeOf (plugin);
    ASSERT_NEAR (expected, -std::pow (10.0f, -12.0f / 20.0f) * 64.0f / 127.0f, 1.0e-5f);

    const auto state = plugin.saveState();
    const auto turtle = plugin.saveStateAsTurtle();
    ASSERT_FALSE (turtle.empty());

    Lv2Plugin direct (bundlePath(), vexloUri, 44100.0, 256);
    direct.activate();
    EXPECT_EQ (direct.restoreState (state), LV2_STATE_SUCCESS);
    EXPECT_NEAR (amplitudeOf (direct), expected, 1.0e-6f);

    Lv2Plugin fromFile (bundlePath(), vexloUri, 96000.0, 512);
    fromFile.activate();
    ASSERT_TRUE (fromFile.restoreStateFromTurtle (turtle));
    EXPECT_NEAR (amplitudeOf (fromFile), expected, 1.0e-6f);
}

// A damaged state restores nothing and harms nothing: the instance keeps its values and renders
// as before.
TEST_F (Lv2Vexlo, DamagedStateChangesNothing)
{
    plugin.run (16, { plugin.patchSet (0, vexloUri + ":gain", -20.0f) });
    const auto before = amplitudeOf (plugin);
    const auto saved = plugin.saveState();
    ASSERT_EQ (saved.size(), 1u);
    const auto key = saved.begin()->first;
    const auto stringType = plugin.map (LV2_ATOM__String);

    const auto text = [&] (const std::string& value)
    {
        vexlo::lv2host::StateValue result { stringType, std::vector<uint8_t> (value.begin(), value.end()), LV2_STATE_IS_POD };
        result.bytes.push_back (0);
        return result;
    };

    auto truncated = saved.begin()->second;
    truncated.bytes.resize (truncated.bytes.size() / 2);
    truncated.bytes.push_back (0);
    auto unterminated = saved.begin()->second;
    unterminated.bytes.pop_back();
    unterminated.bytes.resize (unterminated.bytes.size() - 3);

    const std::vector<std::pair<const char*, vexlo::lv2host::State>> damaged {
        { "no property", {} },
        { "half the text", { { key, truncated } } },
        { "no terminating zero, three characters short", { { key, unterminated } } },
        { "empty text", { { key, text ("") } } },
        { "not base 64", { { key, text ("<<<not a state>>>") } } },
        { "a count with no characters", { { key, text ("12.") } } },
        { "a negative count", { { key, text ("-5.ABCD") } } },
        { "a count beyond memory", { { key, text ("99999999999999999999.ABCD") } } },
        { "a count of two gigabytes", { { key, text ("2000000000.ABCD") } } },
        { "another type", { { key, { plugin.map (LV2_ATOM__Int), { 1, 2, 3, 4 }, LV2_STATE_IS_POD } } } },
        { "a program that does not exist", { { plugin.map (vexloUri + ":Program"), { plugin.map (LV2_ATOM__Int), { 9, 0, 0, 0 }, LV2_STATE_IS_POD } } } },
    };

    for (const auto& [what, state] : damaged)
    {
        plugin.restoreState (state);
        EXPECT_NEAR (amplitudeOf (plugin), before, 1.0e-6f) << what;
        EXPECT_TRUE (plugin.guardsIntact()) << what;
    }

    EXPECT_EQ (plugin.restoreState (saved), LV2_STATE_SUCCESS);
    EXPECT_NEAR (amplitudeOf (plugin), before, 1.0e-6f);
}

TEST_F (Lv2Vexlo, BlockSizesChangeBetweenRunsAndReactivation)
{
    for (const auto blockSize : { 1024, 1, 333, 64, 1024 })
    {
        plugin.deactivate();
        plugin.activate();

        for (int run = 0; run < 3; ++run)
        {
            const auto position = (run * 37) % blockSize;
            plugin.run (blockSize, { plugin.midi (position, noteOn()) });
            const auto impulses = impulsesOf (plugin, blockSize);
            ASSERT_EQ (impulses.size(), 1u);
            EXPECT_EQ (impulses[0].first, position);
        }
    }

    EXPECT_TRUE (plugin.guardsIntact());
}
// A host lets go of instances on its own thread while their parameter states' timers, on the
// plug-in's message thread, have values to flush: nothing of an instance may run after it is gone
// (the sanitizer trees report it if it does).
TEST (Lv2VexloTeardown, LetGoWhileItsTimersRun)
{
    for (int instance = 0; instance < 60; ++instance)
    {
        Lv2Plugin plugin (bundlePath(), vexloUri, 48000.0, 64);
        plugin.activate();

        // Each lives for 0 to 120 ms, changing its gain every block, so that it goes at every
        // moment of its parameter state's timer (whose period changes with the changes it finds).
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds ((instance * 17) % 121);

        for (int block = 0; std::chrono::steady_clock::now() < end; ++block)
        {
            plugin.run (64, { plugin.patchSet (0, vexloUri + ":gain", -1.0f - (float) (block % 50)) });
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    }
}
} // namespace
