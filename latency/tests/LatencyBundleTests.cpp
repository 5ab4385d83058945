// The built VexloLatency.vst3 loaded as a host loads it, through VST3 interfaces and the
// shared test host: what it says of itself, the delay against the latency it reports, changes
// of latency from automation, bypass, the saved state, mono and flushes.

#include "Vst3BundleFixture.h"

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivstunits.h"

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace
{
using namespace vexlo::testhost;
using namespace Steinberg;

struct VexloLatencyBundle
{
    static constexpr const char* environmentVariable = "VEXLO_LATENCY_VST3_BUNDLE";
    static constexpr const char* built = VEXLO_LATENCY_VST3_BUNDLE;
};

using LatencyBundle = LoadedBundle<VexloLatencyBundle>;

constexpr int maximumLatency = 16384;

std::string stateOf (int latencySamples)
{
    std::string bytes ("VXLT\x01\x00\x00\x00", 8);

    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back ((char) (((uint32) latencySamples >> shift) & 0xff));

    return bytes;
}

Vst::ParamID parameterWith (Vst::IEditController& controller, int32 flags, const std::string& title = {})
{
    for (int32 i = 0; i < controller.getParameterCount(); ++i)
    {
        Vst::ParameterInfo info {};
        controller.getParameterInfo (i, info);

        if ((info.flags & flags) == flags && (title.empty() || toAscii (info.title) == title))
            return info.id;
    }

    ADD_FAILURE() << "no parameter " << title;
    return 0;
}

Vst::ParamID latencyParameter (Vst::IEditController& controller)
{
    return parameterWith (controller, Vst::ParameterInfo::kCanAutomate, "Latency (samples)");
}

/** Impulses of different values, one on a block's first and one on its last sample among them. */
std::vector<std::pair<int, float>> impulses()
{
    return { { 0, 1.0f }, { 1, -0.5f }, { 255, 0.25f }, { 256, 1.0f }, { 1000, 0.75f }, { 4097, -1.0f } };
}

/** Processes `length` samples of the impulses in blocks of `blockSize` through a started
    instance, and returns the first channel's output; the other must be the same. */
std::vector<float> processImpulses (PluginInstance& instance, int numChannels, int length, int blockSize, ParameterChanges* firstChanges = nullptr)
{
    std::vector<float> input ((size_t) length, 0.0f), output;

    for (const auto& [position, value] : impulses())
        input[(size_t) position] = value;

    for (int start = 0; start < length; start += blockSize)
    {
        const auto numSamples = std::min (blockSize, length - start);
        std::vector<std::vector<float>> channels ((size_t) numChannels, std::vector<float> (input.begin() + start, input.begin() + start + numSamples));
        EXPECT_EQ (instance.processEffect (channels, numSamples, start == 0 ? firstChanges : nullptr), kResultOk);

        for (const auto& channel : channels)
            EXPECT_EQ (channel, channels.front());

        output.insert (output.end(), channels.front().begin(), channels.front().end());
    }

    return output;
}

std::vector<float> delayed (int length, int latencySamples)
{
    std::vector<float> expected ((size_t) length, 0.0f);

    for (const auto& [position, value] : impulses())
        if (position + latencySamples < length)
            expected[(size_t) (position + latencySamples)] = value;

    return expected;
}

#if SMTG_OS_LINUX
/** Waits for the plug-in's restarts, which it asks for from its message thread. */
std::vector<int32> restartsWithin (ComponentHandler& handler, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;

    while (std::chrono::steady_clock::now() < end)
    {
        auto flags = handler.takeRestartFlags();

        if (! flags.empty())
            return flags;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    return {};
}
#endif

//==============================================================================
TEST_F (LatencyBundle, AnEffectOfItsOwnFromTheSameVendor)
{
    auto factory = module->getFactory().get();
    PFactoryInfo factoryInfo {};
    ASSERT_EQ (factory->getFactoryInfo (&factoryInfo), kResultOk);
    EXPECT_STREQ (factoryInfo.vendor, "Vexlo Audio");

    FUnknownPtr<IPluginFactory2> factory2 (factory);
    ASSERT_TRUE (factory2);
    ASSERT_GE (factory->countClasses(), 2);

    PClassInfo2 component {};
    ASSERT_EQ (factory2->getClassInfo2 (0, &component), kResultOk);
    EXPECT_STREQ (component.category, kVstAudioEffectClass);
    EXPECT_STREQ (component.name, "Vexlo Latency");
    EXPECT_STREQ (component.subCategories, "Fx|Delay");
    EXPECT_STREQ (component.vendor, "Vexlo Audio");

    // None of the instrument's class IDs: both can be loaded side by side.
    const std::set<std::string> instrumentClasses { "ABCDEF019182FAEB5678617556786C6F",
                                                    "ABCDEF011234ABCD5678617556786C6F",
                                                    "ABCDEF01C0DEF00D5678617556786C6F" };

    for (int32 i = 0; i < factory->countClasses(); ++i)
    {
        PClassInfo info {};
        ASSERT_EQ (factory->getClassInfo (i, &info), kResultOk);
        EXPECT_EQ (instrumentClasses.count (VST3::UID::fromTUID (info.cid).toString()), 0u) << i;
    }

    std::ifstream moduleInfo (bundlePath + "/Contents/Resources/moduleinfo.json");
    std::stringstream text;
    text << moduleInfo.rdbuf();
    EXPECT_NE (text.str().find ("\"Vexlo Latency\""), std::string::npos);
}

#if SMTG_OS_LINUX
TEST_F (LatencyBundle, ExportsOnlyTheThreeEntryPoints)
{
    const auto binary = bundlePath + "/Contents/x86_64-linux/VexloLatency.so";
    auto* pipe = popen (("nm -D --defined-only \"" + binary + "\"").c_str(), "r");
    ASSERT_NE (pipe, nullptr);

    std::set<std::string> names;
    char line[512];

    while (fgets (line, sizeof (line), pipe) != nullptr)
    {
        std::istringstream fields (line);
        std::string address, type, name;

        if (fields >> address >> type >> name)
            names.insert (name);
    }

    EXPECT_EQ (pclose (pipe), 0);
    EXPECT_EQ (names, (std::set<std::string> { "GetPluginFactory", "ModuleEntry", "ModuleExit" }));
}
#endif

TEST_F (LatencyBundle, OneLatencyParameterAndTheBypass)
{
    Instance instance;
    auto& controller = *instance.controller;
    ASSERT_EQ (controller.getParameterCount(), 2);

    Vst::ParameterInfo info {};
    ASSERT_EQ (controller.getParameterInfo (0, info), kResultOk);
    EXPECT_EQ (toAscii (info.title), "Latency (samples)");
    EXPECT_EQ (info.stepCount, maximumLatency);
    EXPECT_DOUBLE_EQ (info.defaultNormalizedValue, 1024.0 / maximumLatency);
    EXPECT_EQ (info.flags, Vst::ParameterInfo::kCanAutomate);

    Vst::String128 text {};
    ASSERT_EQ (controller.getParamStringByValue (info.id, 4097.0 / maximumLatency, text), kResultOk);
    EXPECT_EQ (toAscii (text), "4097");

    ASSERT_EQ (controller.getParameterInfo (1, info), kResultOk);
    EXPECT_EQ (info.flags, Vst::ParameterInfo::kCanAutomate | Vst::ParameterInfo::kIsBypass);
}

// A host that reads the latency right after a restore, or after an edit that it passed on
// while the effect was inactive and then activating it, finds the latency the effect delays by,
// without waiting for any other thread.
TEST_F (LatencyBundle, ReportsTheLatencyAtOnceAfterRestoreEditAndActivation)
{
    Instance instance;
    const auto latencyId = latencyParameter (*instance.controller);

    ASSERT_EQ (instance.setState (stateOf (15533)), kResultOk);
    EXPECT_EQ (instance.processor->getLatencySamples(), 15533u);

    // An edit on the controller reaches the processor as a change in a flush.
    instance.controller->setParamNormalized (latencyId, 142.0 / maximumLatency);
    ParameterChanges changes;
    changes.add (latencyId, 0, 142.0 / maximumLatency);
    Vst::ProcessData flush {};
    flush.symbolicSampleSize = Vst::kSample32;
    flush.inputParameterChanges = &changes;
    ASSERT_EQ (instance.processor->process (flush), kResultOk);

    instance.startEffect (48000.0, 256, 2);
    EXPECT_EQ (instance.processor->getLatencySamples(), 142u);
    const auto length = 4098 + maximumLatency;
    EXPECT_EQ (processImpulses (instance, 2, length, 256), delayed (length, 142));

    // Restored while processing: reported at once, delayed by from the next block.
    ASSERT_EQ (instance.setState (stateOf (63)), kResultOk);
    EXPECT_EQ (instance.processor->getLatencySamples(), 63u);
    EXPECT_EQ (processImpulses (instance, 2, length, 256), delayed (length, 63));
}

// Its one program has a name, as hosts and validators expect of every program in a list.
TEST_F (LatencyBundle, ItsOneProgramHasAName)
{
    Instance instance;
    FUnknownPtr<Vst::IUnitInfo> units (instance.controller);
    ASSERT_TRUE (units);
    ASSERT_EQ (units->getProgramListCount(), 1);

    Vst::ProgramListInfo list {};
    ASSERT_EQ (units->getProgramListInfo (0, list), kResultOk);
    ASSERT_EQ (list.programCount, 1);

    Vst::String128 name {};
    ASSERT_EQ (units->getProgramName (list.id, 0, name), kResultOk);
    EXPECT_EQ (toAscii (name), "Default");
}

//==============================================================================
class LatencyBundleDelay : public LatencyBundle,
                           public testing::WithParamInterface<std::tuple<int, int, int>>
{
};

// Restored from a project, the effect reports the latency and delays every impulse by exactly
// that, value unchanged, in mono and in stereo.
TEST_P (LatencyBundleDelay, ReportsTheLatencyAndDelaysByExactlyThat)
{
    const auto [latencySamples, blockSize, numChannels] = GetParam();
    const auto length = 4098 + latencySamples + blockSize;

    Instance instance;
    ASSERT_EQ (instance.setState (stateOf (latencySamples)), kResultOk);
    instance.startEffect (48000.0, blockSize, numChannels);
    EXPECT_EQ (instance.processor->getLatencySamples(), (uint32) latencySamples);

    EXPECT_EQ (processImpulses (instance, numChannels, length, blockSize), delayed (length, latencySamples));
}

INSTANTIATE_TEST_SUITE_P (LatenciesBlocksAndChannels,
                          LatencyBundleDelay,
                          testing::Values (std::make_tuple (0, 256, 2),
                                           std::make_tuple (1, 64, 2),
                                           std::make_tuple (63, 441, 1),
                                           std::make_tuple (1000, 1024, 2),
                                           std::make_tuple (1024, 1, 1),
                                           std::make_tuple (4097, 8192, 2),
                                           std::make_tuple (16384, 4096, 2)));

// Automation of the latency: the new delay from the first sample of the block that carries
// it, and the host is told, with the latency restart, from the plug-in's message thread.
TEST_F (LatencyBundle, AutomatedLatencyChangeTakesEffectAndTellsTheHost)
{
    ComponentHandler handler;
    Instance instance;
    ASSERT_EQ (instance.controller->setComponentHandler (&handler), kResultOk);
    instance.startEffect (48000.0, 512, 2);
    handler.takeRestartFlags();

    ParameterChanges changes;
    changes.add (latencyParameter (*instance.controller), 0, 63.0 / maximumLatency);
    EXPECT_EQ (processImpulses (instance, 2, 5120, 512, &changes), delayed (5120, 63));

#if SMTG_OS_LINUX
    // The report comes from the timer on the framework's own message thread, which on Linux
    // runs beside a host without a run loop; elsewhere the host's main thread would run it.
    const auto restarts = restartsWithin (handler, std::chrono::seconds (5));
    ASSERT_EQ (restarts.size(), 1u);
    EXPECT_EQ (restarts.front() & Vst::kLatencyChanged, Vst::kLatencyChanged);
    EXPECT_EQ (instance.processor->getLatencySamples(), 63u);
#endif

    // A host restarts processing to compensate anew; the latency stays and the line starts empty.
    instance.processor->setProcessing (false);
    instance.component->setActive (false);
    instance.startEffect (48000.0, 512, 2);
    EXPECT_EQ (instance.processor->getLatencySamples(), 63u);
    EXPECT_EQ (processImpulses (instance, 2, 5120, 512), delayed (5120, 63));
}

TEST_F (LatencyBundle, BypassedItStillDelays)
{
    Instance instance;
    ASSERT_EQ (instance.setState (stateOf (1000)), kResultOk);
    instance.startEffect (44100.0, 256, 2);

    ParameterChanges changes;
    changes.add (parameterWith (*instance.controller, Vst::ParameterInfo::kIsBypass), 0, 1.0);
    EXPECT_EQ (processImpulses (instance, 2, 6000, 256, &changes), delayed (6000, 1000));
}

TEST_F (LatencyBundle, StateTravelsBetweenInstancesAndDamagedStateChangesNothing)
{
    Instance source, restored;
    ASSERT_EQ (source.setState (stateOf (4097)), kResultOk);
    // The plug-in's own twelve bytes, then what the framework keeps of its own (the bypass).
    const auto saved = source.getState();
    EXPECT_EQ (saved.substr (0, 12), stateOf (4097));

    ASSERT_EQ (restored.setState (saved), kResultOk);
    EXPECT_DOUBLE_EQ (restored.controller->getParamNormalized (latencyParameter (*restored.controller)), 4097.0 / maximumLatency);

    for (const auto& damaged : { std::string(), std::string ("VXLT"), stateOf (maximumLatency + 1), std::string (4096, '\xff') })
    {
        restored.setState (damaged);
        EXPECT_EQ (restored.getState(), saved);
    }
}

// A flush (no samples, no buffers) between blocks moves nothing.
TEST_F (LatencyBundle, FlushesBetweenBlocksMoveNothing)
{
    Instance instance;
    ASSERT_EQ (instance.setState (stateOf (63)), kResultOk);
    instance.startEffect (48000.0, 128, 1);

    std::vector<float> output;
    const auto length = 4098 + 63 + 128;
    std::vector<float> input ((size_t) length, 0.0f);

    for (const auto& [position, value] : impulses())
        input[(size_t) position] = value;

    for (int start = 0; start < length; start += 128)
    {
        Vst::ProcessData flush {};
        flush.symbolicSampleSize = Vst::kSample32;
        EXPECT_EQ (instance.processor->process (flush), kResultOk);

        const auto numSamples = std::min (128, length - start);
        std::vector<std::vector<float>> channels { std::vector<float> (input.begin() + start, input.begin() + start + numSamples) };
        EXPECT_EQ (instance.processEffect (channels, numSamples), kResultOk);
        output.insert (output.end(), channels[0].begin(), channels[0].end());
    }

    EXPECT_EQ (output, delayed (length, 63));
}
#if SMTG_OS_LINUX
/** Holds the plug-in's message thread inside the latency report it makes from its timer, for a
    tenth of a second, and says when it is there. */
class HoldingHandler final : public HostObject<Vst::IComponentHandler>
{
public:
    tresult PLUGIN_API beginEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit (Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit (Vst::ParamID) override { return kResultOk; }

    tresult PLUGIN_API restartComponent (int32 flags) override
    {
        if ((flags & Vst::kLatencyChanged) != 0 && armed.exchange (false))
        {
            {
                const std::scoped_lock hold (lock);
                inside = true;
            }

            entered.notify_one();
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }

        return kResultOk;
    }

    bool waitUntilInside (std::chrono::milliseconds limit)
    {
        std::unique_lock hold (lock);
        return entered.wait_for (hold, limit, [this]
                                 { return inside; });
    }

    std::atomic<bool> armed { false };

private:
    std::mutex lock;
    std::condition_variable entered;
    bool inside = false;
};

// A host lets go of the effect on its own thread, component first, while the framework's
// message thread is inside the effect's timer, which is telling the host of a new latency:
// the controller, whose reference to the processor is the last, lets go of it only once the
// timer's callback is over. Before, the processor was destroyed under the running callback,
// which the sanitizer build reports as a use after free.
TEST_F (LatencyBundle, LetGoWhileItsTimerTellsTheHostOfANewLatency)
{
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        SCOPED_TRACE (attempt);
        HoldingHandler handler;
        Instance instance;
        ASSERT_EQ (instance.controller->setComponentHandler (&handler), kResultOk);
        const auto latency = latencyParameter (*instance.controller);

        instance.letGoOfComponent();

        // The new latency is told from the timer on the message thread.
        handler.armed = true;
        instance.controller->setParamNormalized (latency, (double) (100 + attempt) / maximumLatency);
        ASSERT_TRUE (handler.waitUntilInside (std::chrono::seconds (5)));

        instance.controllerConnection = nullptr;
        instance.controller->terminate();
        instance.controller = nullptr;
    }
}
#endif
} // namespace
