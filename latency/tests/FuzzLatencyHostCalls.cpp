// libFuzzer target: the built VexloLatency.vst3, loaded once as a host loads it, driven through
// VST3 interfaces in whatever order each input's bytes choose: starting and stopping
// processing in mono or stereo with any maximum block size, blocks of any size up to it with
// impulses and automation of the latency and the bypass, flushes, states saved and restored
// intact or damaged, and the latency set from the controller. Every output sample is compared
// with a model of the delay line, and a disagreement ends the run with a message.
//
// CTest runs a fixed number of inputs from a fixed seed, from the seeds in latency/fuzz-seeds and
// the kept regressions. To fuzz for a time:
//
//     mkdir -p /tmp/latency-corpus
//     build/asan/latency/VexloLatencyFuzzHostCalls -max_total_time=3600 -timeout=2 -max_len=1024 \
//         /tmp/latency-corpus latency/fuzz-seeds

#include "BrokenPipeReport.h"
#include "Vst3TestHost.h"

#include "pluginterfaces/vst/vstspeaker.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace Steinberg;
using namespace vexlo::testhost;

namespace
{
[[noreturn]] void fail (const char* format, ...) __attribute__ ((format (printf, 1, 2)));

void fail (const char* format, ...)
{
    std::fprintf (stderr, "delay model disagrees: ");
    va_list args;
    va_start (args, format);
    std::vfprintf (stderr, format, args);
    va_end (args);
    std::fprintf (stderr, "\n");
    std::abort();
}

constexpr int maximumLatency = 16384;

VST3::Hosting::Module::Ptr* module = nullptr;
Vst::HostApplication* hostApplication = nullptr;

std::string stateOf (int latencySamples)
{
    std::string bytes ("VXLT\x01\x00\x00\x00", 8);

    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back ((char) (((uint32) latencySamples >> shift) & 0xff));

    return bytes;
}

/** The latency a state sets, or -1 for one the effect must ignore. */
int latencyIn (const std::string& state)
{
    if (state.size() < 12 || state.compare (0, 8, std::string ("VXLT\x01\x00\x00\x00", 8)) != 0)
        return -1;

    uint32 value = 0;

    for (int i = 3; i >= 0; --i)
        value = (value << 8) | (uint8) state[(size_t) (8 + i)];

    return value <= (uint32) maximumLatency ? (int) value : -1;
}

/** The delay line as it must behave: the input since the line last started, and the latency
    it runs at; the parameter is what the host last set. */
struct DelayModel
{
    int parameter = 1024;
    int applied = 1024;
    std::vector<std::vector<float>> history;

    void start (int numChannels)
    {
        applied = parameter;
        history.assign ((size_t) numChannels, {});
    }

    std::vector<float> expected (size_t channel, const std::vector<float>& block)
    {
        auto& line = history[channel];
        const auto first = line.size();
        line.insert (line.end(), block.begin(), block.end());
        std::vector<float> output (block.size(), 0.0f);

        for (size_t i = 0; i < block.size(); ++i)
            if (first + i >= (size_t) applied)
                output[i] = line[first + i - (size_t) applied];

        return output;
    }

    /** A block's first sample: a new latency starts an empty line. */
    void beginBlock()
    {
        if (parameter != applied)
        {
            applied = parameter;

            for (auto& line : history)
                line.clear();
        }
    }
};

class Session
{
public:
    explicit Session (FuzzedDataProvider& bytes)
        : input (bytes),
          instance (**module, hostApplication)
    {
        instance.controller->setComponentHandler (&handler);

        for (int32 i = 0; i < instance.controller->getParameterCount(); ++i)
        {
            Vst::ParameterInfo info {};
            instance.controller->getParameterInfo (i, info);
            ((info.flags & Vst::ParameterInfo::kIsBypass) != 0 ? bypassId : latencyId) = info.id;
        }
    }

    ~Session()
    {
        stop();
    }

    void run()
    {
        while (input.remaining_bytes() > 0)
        {
            switch (input.ConsumeIntegralInRange (0, 6))
            {
                case 0:
                    start();
                    break;
                case 1:
                    stop();
                    break;
                case 2:
                    processBlock();
                    break;
                case 3:
                    flush();
                    break;
                case 4:
                    restore();
                    break;
                case 5:
                    save();
                    break;
                case 6:
                    setFromController();
                    break;
                default:
                    break;
            }
        }
    }

private:
    int latencyChoice()
    {
        const int favourites[] = { 0, 1, 63, 1000, 1024, 4097, maximumLatency - 1, maximumLatency };
        return input.ConsumeBool() ? favourites[input.ConsumeIntegralInRange (0, 7)]
                                   : input.ConsumeIntegralInRange (0, maximumLatency);
    }

    void start()
    {
        if (started)
            return;

        numChannels = input.ConsumeIntegralInRange (1, 2);
        maximumBlock = input.ConsumeBool() ? input.ConsumeIntegralInRange (1, 64) : input.ConsumeIntegralInRange (1, 8192);
        instance.startEffect (input.ConsumeBool() ? 44100.0 : 48000.0, maximumBlock, numChannels);
        model.start (numChannels);
        started = true;

        if (instance.processor->getLatencySamples() != (uint32) model.parameter)
            fail ("started at latency %d, reports %u", model.parameter, instance.processor->getLatencySamples());
    }

    void stop()
    {
        if (! started)
            return;

        instance.processor->setProcessing (false);
        instance.component->setActive (false);
        started = false;
    }

    /** Automation of this block: the latency, the bypass, or both, at any offsets. */
    void automate (ParameterChanges& changes, int32 numSamples)
    {
        for (auto points = input.ConsumeIntegralInRange (0, 3); --points >= 0;)
        {
            const auto offset = input.ConsumeIntegralInRange (0, std::max (0, numSamples - 1));

            if (input.ConsumeBool())
            {
                const auto latencySamples = latencyChoice();
                changes.add (latencyId, offset, latencySamples / (double) maximumLatency);
                // The framework applies a queue's last point before the block.
                lastLatencyPoint = latencySamples;
            }
            else
            {
                changes.add (bypassId, offset, input.ConsumeBool() ? 1.0 : 0.0);
            }
        }
    }

    void processBlock()
    {
        if (! started)
            return;

        const auto numSamples = input.ConsumeIntegralInRange (0, maximumBlock);
        std::vector<std::vector<float>> channels ((size_t) numChannels, std::vector<float> ((size_t) numSamples, 0.0f));

        for (auto impulses = input.ConsumeIntegralInRange (0, 4); numSamples > 0 && --impulses >= 0;)
        {
            const auto position = (size_t) input.ConsumeIntegralInRange (0, numSamples - 1);
            const auto value = input.ConsumeFloatingPointInRange (-1.0f, 1.0f);

            for (auto& channel : channels)
                channel[position] = value;
        }

        ParameterChanges changes;
        lastLatencyPoint = -1;
        automate (changes, numSamples);

        if (lastLatencyPoint >= 0)
            model.parameter = lastLatencyPoint;

        model.beginBlock();
        std::vector<std::vector<float>> expected;

        for (size_t c = 0; c < channels.size(); ++c)
            expected.push_back (model.expected (c, channels[c]));

        if (instance.processEffect (channels, numSamples, &changes) != kResultOk)
            fail ("a block of %d samples was refused", numSamples);

        for (size_t c = 0; c < channels.size(); ++c)
            for (size_t i = 0; i < channels[c].size(); ++i)
                if (std::memcmp (&channels[c][i], &expected[c][i], sizeof (float)) != 0)
                    fail ("channel %zu, sample %zu of %d: %g where %g was due (latency %d)",
                          c,
                          i,
                          numSamples,
                          (double) channels[c][i],
                          (double) expected[c][i],
                          model.applied);
    }

    /** No samples and no buffers: only the automation is delivered. */
    void flush()
    {
        if (! started)
            return;

        ParameterChanges changes;
        lastLatencyPoint = -1;
        automate (changes, 0);

        if (lastLatencyPoint >= 0)
            model.parameter = lastLatencyPoint;

        Vst::ProcessData data {};
        data.symbolicSampleSize = Vst::kSample32;
        data.inputParameterChanges = &changes;

        if (instance.processor->process (data) != kResultOk)
            fail ("a flush was refused");
    }

    void restore()
    {
        std::string bytes;

        switch (input.ConsumeIntegralInRange (0, 2))
        {
            case 0:
                bytes = stateOf (latencyChoice());
                break;
            case 1:
                bytes = stateOf (input.ConsumeIntegral<int>());
                break;
            default:
                bytes = input.ConsumeRandomLengthString (64);
                break;
        }

        // The framework keeps a private block of its own at the end of a state it writes.
        if (bytes.find ("JUCEPrivateData") != std::string::npos)
            return;

        instance.setState (bytes);

        // A restore reports its latency at once: a host that reads it next must find it.
        if (const auto restored = latencyIn (bytes); restored >= 0)
        {
            model.parameter = restored;

            if (instance.processor->getLatencySamples() != (uint32) restored)
                fail ("restored latency %d, reports %u", restored, instance.processor->getLatencySamples());
        }
    }

    void save()
    {
        const auto saved = instance.getState().substr (0, 12);

        if (saved != stateOf (model.parameter))
            fail ("saved a state of latency %d where %d was set", latencyIn (saved), model.parameter);
    }

    /** An edit on the controller, which a host passes on to the processor as a change in the
        next process call: here at once, in a flush. The controller alone does not set what the
        processor delays by (the framework takes a shortcut only while the controller's own copy
        of the value differs, which automation and restores leave behind). */
    void setFromController()
    {
        const auto latencySamples = latencyChoice();
        const auto normalised = latencySamples / (double) maximumLatency;
        instance.controller->setParamNormalized (latencyId, normalised);

        ParameterChanges changes;
        changes.add (latencyId, 0, normalised);
        Vst::ProcessData data {};
        data.symbolicSampleSize = Vst::kSample32;
        data.inputParameterChanges = &changes;

        if (instance.processor->process (data) != kResultOk)
            fail ("the flush of a controller edit was refused");

        model.parameter = latencySamples;
    }

    FuzzedDataProvider& input;
    ComponentHandler handler;
    PluginInstance instance;
    Vst::ParamID latencyId = 0, bypassId = 0;
    DelayModel model;
    bool started = false;
    int numChannels = 2, maximumBlock = 512, lastLatencyPoint = -1;
};
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    reportBrokenPipes();

    // Never destroyed: unloading the framework from an exit handler would run after the
    // framework's own statics are gone.
    hostApplication = new Vst::HostApplication();
    module = new VST3::Hosting::Module::Ptr();

    std::string error;
    *module = VST3::Hosting::Module::create (VEXLO_LATENCY_VST3_BUNDLE, error);

    if (*module == nullptr)
    {
        std::fprintf (stderr, "cannot load %s: %s\n", VEXLO_LATENCY_VST3_BUNDLE, error.c_str());
        std::abort();
    }

    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzedDataProvider input (data, size);
    Session session (input);
    session.run();
    return 0;
}
