// The built LV2 bundle of Vexlo Latency, loaded through lilv as a Linux host loads it.
// VEXLO_LATENCY_LV2_BUNDLE in the environment points the tests at another copy.

#include "Lv2TestHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
using vexlo::lv2host::Lv2Plugin;

const std::string latencyUri = "urn:vexloaudio:vexlo-latency";

std::string bundlePath()
{
    return vexlo::lv2host::bundleFromEnvironment ("VEXLO_LATENCY_LV2_BUNDLE", VEXLO_LATENCY_LV2_BUNDLE);
}

/** Runs blocks of blockSize with one impulse at input sample impulseAt (counted from the first
    block) until impulseAt + latency + a block have passed; returns where the impulse came out
    on each output, -1 where it did not, and -2 where anything else than silence and the one
    impulse came out. */
std::vector<int64_t> whereTheImpulseComesOut (Lv2Plugin& plugin, int blockSize, int64_t impulseAt, int64_t latency)
{
    std::vector<int64_t> found ((size_t) plugin.numAudioOutputs(), -1);

    for (int64_t start = 0; start < impulseAt + latency + blockSize; start += blockSize)
    {
        for (int channel = 0; channel < plugin.numAudioInputs(); ++channel)
        {
            auto& input = plugin.input (channel);
            std::fill (input.begin(), input.begin() + blockSize, 0.0f);

            if (impulseAt >= start && impulseAt < start + blockSize)
                input[(size_t) (impulseAt - start)] = 1.0f;
        }

        plugin.run (blockSize);

        for (int channel = 0; channel < plugin.numAudioOutputs(); ++channel)
        {
            for (int i = 0; i < blockSize; ++i)
            {
                const auto sample = plugin.output (channel)[(size_t) i];

                if (std::fpclassify (sample) == FP_ZERO)
                    continue;

                auto& where = found[(size_t) channel];
                where = (where == -1 && std::fabs (sample - 1.0f) < 1.0e-7f) ? start + i : -2;
            }
        }
    }

    return found;
}

TEST (Lv2VexloLatency, ADelayWithTwoChannelsThatReportsItsLatency)
{
    Lv2Plugin plugin (bundlePath(), latencyUri, 48000.0, 512);
    EXPECT_TRUE (plugin.isA ("http://lv2plug.in/ns/lv2core#DelayPlugin"));
    EXPECT_EQ (plugin.numAudioInputs(), 2);
    EXPECT_EQ (plugin.numAudioOutputs(), 2);

    auto* name = lilv_plugin_get_name (plugin.lilvPlugin());
    EXPECT_STREQ (lilv_node_as_string (name), "Vexlo Latency");
    lilv_node_free (name);

    EXPECT_TRUE (lilv_plugin_has_latency (plugin.lilvPlugin()));
}

// The latency port reports, from the first run after a change, exactly the delay the audio has:
// set as a host sets a parameter, a patch:Set in samples.
TEST (Lv2VexloLatency, ReportsTheLatencyAndDelaysByExactlyThat)
{
    for (const auto blockSize : { 64, 100, 512 })
    {
        for (const auto latency : { 0, 1, 63, 1000, 4097, 16384 })
        {
            Lv2Plugin plugin (bundlePath(), latencyUri, 48000.0, blockSize);
            plugin.activate();
            plugin.run (blockSize, { plugin.patchSet (0, latencyUri + ":latency", (float) latency) });
            EXPECT_EQ (plugin.reportedLatency(), (float) latency) << "block " << blockSize;

            const auto found = whereTheImpulseComesOut (plugin, blockSize, 3 * blockSize + 5, latency);
            EXPECT_EQ (found, (std::vector<int64_t> { 3 * blockSize + 5 + latency, 3 * blockSize + 5 + latency }))
                << "latency " << latency << ", block " << blockSize;
            EXPECT_TRUE (plugin.guardsIntact());
        }
    }
}

TEST (Lv2VexloLatency, DisabledByTheHostItStillDelays)
{
    Lv2Plugin plugin (bundlePath(), latencyUri, 48000.0, 256);
    plugin.activate();
    plugin.run (256, { plugin.patchSet (0, latencyUri + ":latency", 300.0f) });
    plugin.setEnabled (false);
    EXPECT_EQ (whereTheImpulseComesOut (plugin, 256, 1000, 300), (std::vector<int64_t> { 1300, 1300 }));
    EXPECT_EQ (plugin.reportedLatency(), 300.0f);
}

TEST (Lv2VexloLatency, StateTravelsBetweenInstancesAndDamagedStateChangesNothing)
{
    Lv2Plugin plugin (bundlePath(), latencyUri, 48000.0, 256);
    plugin.activate();
    plugin.run (256, { plugin.patchSet (0, latencyUri + ":latency", 777.0f) });
    const auto state = plugin.saveState();
    const auto turtle = plugin.saveStateAsTurtle();

    Lv2Plugin direct (bundlePath(), latencyUri, 44100.0, 128);
    direct.activate();
    EXPECT_EQ (direct.restoreState (state), LV2_STATE_SUCCESS);
    direct.run (128);
    EXPECT_EQ (direct.reportedLatency(), 777.0f);
    EXPECT_EQ (whereTheImpulseComesOut (direct, 128, 10, 777), (std::vector<int64_t> { 787, 787 }));

    Lv2Plugin fromFile (bundlePath(), latencyUri, 48000.0, 256);
    fromFile.activate();
    ASSERT_TRUE (fromFile.restoreStateFromTurtle (turtle));
    fromFile.run (256);
    EXPECT_EQ (fromFile.reportedLatency(), 777.0f);

    // Damaged: the text cut in half, then one that is not base 64 at all.
    auto damaged = state;
    auto& text = damaged.begin()->second.bytes;
    text.resize (text.size() / 2);
    text.push_back (0);
    direct.restoreState (damaged);
    direct.run (128);
    EXPECT_EQ (direct.reportedLatency(), 777.0f);

    const std::string garbage = "@@@@";
    damaged.begin()->second.bytes.assign (garbage.begin(), garbage.end());
    direct.restoreState (damaged);
    direct.run (128);
    EXPECT_EQ (direct.reportedLatency(), 777.0f);
    EXPECT_EQ (whereTheImpulseComesOut (direct, 128, 10, 777), (std::vector<int64_t> { 787, 787 }));
}
} // namespace
