// libFuzzer target: the built Vexlo.lv2, loaded through lilv as a Linux host loads it, driven
// through LV2 calls in whatever order each input's bytes choose: instantiating at any rate and
// maximum block size, activating and deactivating, running blocks of any length with atom
// sequences of any content, order and frames (note-ons, other MIDI, bytes that are no MIDI,
// patch:Set of any property to any value, time positions, atoms of other types), the enabled
// port, and states saved and restored intact, damaged or made up. Besides the sanitizers'
// checks, every block is checked: no sample written past the block, both outputs alike, every
// sample finite and within an impulse's greatest height, and the impulses exactly where the
// block's note-ons fall, held to the block (none while disabled); a disagreement ends the run
// with a message.
//
// CTest runs a fixed number of inputs from a fixed seed. To fuzz for a time, from the repository:
//
//     mkdir -p /tmp/lv2-corpus
//     build/asan/instrument/tests/VexloFuzzLv2HostCalls -max_total_time=3600 -timeout=10 -max_len=1024 \
//         /tmp/lv2-corpus instrument/fuzz-corpus/lv2-host-calls
//
// then merge what it found into the corpus kept here:
//
//     build/asan/instrument/tests/VexloFuzzLv2HostCalls -merge=1 -use_counters=0 -max_len=1024 \
//         instrument/fuzz-corpus/lv2-host-calls /tmp/lv2-corpus

#include "BrokenPipeReport.h"
#include "Lv2TestHost.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <lv2/atom/atom.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
using vexlo::lv2host::AtomEvent;
using vexlo::lv2host::Lv2Plugin;
using vexlo::lv2host::State;
using vexlo::lv2host::StateValue;

const std::string vexloUri = "urn:vexloaudio:vexlo";

// The greatest height of an impulse: 0 dB at the greatest velocity the byte can say, scaled.
constexpr float highest = 255.0f / 127.0f + 1.0e-4f;

std::string bundlePath()
{
    return vexlo::lv2host::bundleFromEnvironment ("VEXLO_LV2_BUNDLE", VEXLO_LV2_BUNDLE);
}

/** VEXLO_FUZZ_TRACE=1 lists the calls an input makes, e.g. those of a crash reproducer. */
void trace (const std::string& what)
{
    static const bool tracing = std::getenv ("VEXLO_FUZZ_TRACE") != nullptr;

    if (tracing)
        std::fprintf (stderr, "%s\n", what.c_str());
}

[[noreturn]] void disagree (const std::string& what)
{
    std::fprintf (stderr, "LV2 host calls: %s\n", what.c_str());
    std::abort();
}

class Lv2Session final
{
public:
    explicit Lv2Session (FuzzedDataProvider& input)
        : in (input)
    {
    }

    void perform (uint8_t call)
    {
        switch (call % 8)
        {
            case 0:
                // A new instance is the dearest call by far: a few an input.
                if (instances < 3)
                    instantiate();
                break;
            case 1:
                if (plugin != nullptr && ! active)
                {
                    trace ("activate");
                    plugin->activate();
                    active = true;
                }
                break;
            case 2:
                if (plugin != nullptr && active)
                {
                    trace ("deactivate");
                    plugin->deactivate();
                    active = false;
                }
                break;
            case 3:
            case 4:
                runBlock();
                break;
            case 5:
                enabled = in.ConsumeBool();
                trace (enabled ? "enabled" : "disabled");

                if (plugin != nullptr)
                    plugin->setEnabled (enabled);
                break;
            case 6:
                saveAndRestore();
                break;
            default:
                restoreMadeUpState();
                break;
        }
    }

private:
    void instantiate()
    {
        static constexpr double rates[] = { 8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 384000.0 };
        const auto rate = rates[in.ConsumeIntegralInRange<size_t> (0, std::size (rates) - 1)];
        maxBlock = in.ConsumeIntegralInRange<int> (1, 4096);
        plugin.reset();
        trace ("instantiate at " + std::to_string (rate) + " Hz, blocks of up to " + std::to_string (maxBlock));
        plugin = std::make_unique<Lv2Plugin> (bundlePath(), vexloUri, rate, maxBlock);
        ++instances;
        active = false;
        enabled = true;
        saved.clear();
    }

    int64_t frameFor (int numSamples)
    {
        switch (in.ConsumeIntegralInRange<int> (0, 5))
        {
            case 0:
                return -in.ConsumeIntegralInRange<int64_t> (1, 100000);
            case 1:
                return numSamples + in.ConsumeIntegralInRange<int64_t> (0, 100000);
            case 2:
                return in.ConsumeIntegral<int64_t>();
            default:
                return in.ConsumeIntegralInRange<int64_t> (0, numSamples - 1);
        }
    }

    /** An event of any kind; the frame it sounds at, held to the block, if it is a note-on. */
    AtomEvent eventFor (int numSamples, std::set<int64_t>& noteOns)
    {
        const auto frame = frameFor (numSamples);
        const auto held = std::clamp<int64_t> (frame, 0, numSamples - 1);
        const auto channel = in.ConsumeIntegralInRange<uint8_t> (0, 15);

        switch (in.ConsumeIntegralInRange<int> (0, 7))
        {
            case 0:
            case 1:
            {
                const auto velocity = in.ConsumeIntegralInRange<uint8_t> (0, 127);

                if (velocity > 0)
                    noteOns.insert (held);

                return plugin->midi (frame, { (uint8_t) (0x90 | channel), in.ConsumeIntegralInRange<uint8_t> (0, 127), velocity });
            }
            case 2:
                return plugin->midi (frame, { (uint8_t) (0x80 | channel), in.ConsumeIntegralInRange<uint8_t> (0, 127), in.ConsumeIntegral<uint8_t>() });
            case 3:
            {
                // Bytes that hold no note-on: the first is no note-on status, and what follows
                // the first message of an event is not read.
                auto bytes = in.ConsumeBytes<uint8_t> (in.ConsumeIntegralInRange<size_t> (0, 16));

                if (! bytes.empty() && (bytes[0] & 0xf0) == 0x90)
                    bytes[0] = (uint8_t) (0xa0 | (bytes[0] & 0x0f));

                return plugin->midi (frame, bytes);
            }
            case 4:
            {
                static const char* const properties[] = { ":gain", ":polarity", ":velocity", ":nothing", "" };
                const auto property = vexloUri + properties[in.ConsumeIntegralInRange<size_t> (0, std::size (properties) - 1)];
                return plugin->patchSet (frame, property, valueFor());
            }
            case 5:
                return plugin->timePosition (frame, valueFor(), in.ConsumeIntegral<int64_t>());
            default:
            {
                static const char* const types[] = { LV2_ATOM__Int, LV2_ATOM__Float, LV2_ATOM__Chunk, LV2_ATOM__Object, LV2_ATOM__String };
                const auto type = plugin->map (types[in.ConsumeIntegralInRange<size_t> (0, std::size (types) - 1)]);
                return AtomEvent { frame, type, in.ConsumeBytes<uint8_t> (in.ConsumeIntegralInRange<size_t> (0, 32)) };
            }
        }
    }

    float valueFor()
    {
        switch (in.ConsumeIntegralInRange<int> (0, 5))
        {
            case 0:
                return std::numeric_limits<float>::quiet_NaN();
            case 1:
                return std::numeric_limits<float>::infinity();
            case 2:
                return -std::numeric_limits<float>::infinity();
            default:
                return in.ConsumeFloatingPoint<float>();
        }
    }

    void runBlock()
    {
        if (plugin == nullptr || ! active)
            return;

        const auto numSamples = in.ConsumeIntegralInRange<int> (1, maxBlock);
        std::vector<AtomEvent> events;
        std::set<int64_t> noteOns;

        for (auto count = in.ConsumeIntegralInRange<int> (0, 8); count > 0; --count)
            events.push_back (eventFor (numSamples, noteOns));

        std::string list;

        for (const auto& e : events)
        {
            list += " [" + std::to_string (e.frame) + " " + plugin->unmap (e.type) + ":";

            for (const auto byte : e.body)
                list += " " + std::to_string (byte);

            list += "]";
        }

        trace ("run " + std::to_string (numSamples) + list);
        plugin->run (numSamples, events);
        check (numSamples, enabled ? noteOns : std::set<int64_t> {});
    }

    void check (int numSamples, const std::set<int64_t>& expected) const
    {
        if (! plugin->guardsIntact())
            disagree ("a sample was written past the block");

        std::set<int64_t> found;

        for (int i = 0; i < numSamples; ++i)
        {
            const auto value = plugin->output (0)[(size_t) i];

            if (! std::isfinite (value) || std::abs (value) > highest)
                disagree ("sample " + std::to_string (i) + " of " + std::to_string (numSamples) + " is " + std::to_string (value));

            for (int channel = 1; channel < plugin->numAudioOutputs(); ++channel)
                if (std::abs (plugin->output (channel)[(size_t) i] - value) > 0.0f)
                    disagree ("the outputs differ at sample " + std::to_string (i));

            if (std::abs (value) > 0.0f)
                found.insert (i);
        }

        if (found != expected)
        {
            std::string where;

            for (const auto frame : expected)
                where += " " + std::to_string (frame) + " (" + std::to_string (plugin->output (0)[(size_t) frame]) + ")";

            disagree (std::to_string (found.size()) + " impulses in a block of " + std::to_string (numSamples) + " where " + std::to_string (expected.size()) + " note-ons fall, at" + where);
        }
    }

    /** The state saved, restored, and saved again, the same; kept for damaging later. */
    void saveAndRestore()
    {
        if (plugin == nullptr)
            return;

        trace ("save and restore");
        saved = plugin->saveState();

        if (plugin->restoreState (saved) != LV2_STATE_SUCCESS)
            disagree ("the plug-in refuses its own state");

        const auto again = plugin->saveState();

        if (again.size() != saved.size() || ! std::equal (again.begin(), again.end(), saved.begin(), [] (const auto& a, const auto& b)
                                                          { return a.first == b.first && a.second.type == b.second.type && a.second.bytes == b.second.bytes; }))
            disagree ("a state restored saves otherwise");
    }

    /** A state damaged or made up: whatever the plug-in makes of it, it must go on rendering
        right, and save a state it takes back. */
    void restoreMadeUpState()
    {
        if (plugin == nullptr)
            return;

        State state;

        if (! saved.empty() && in.ConsumeBool())
        {
            state = saved;
            auto& bytes = state.begin()->second.bytes;

            for (auto edits = in.ConsumeIntegralInRange<int> (0, 4); edits > 0 && ! bytes.empty(); --edits)
                bytes[in.ConsumeIntegralInRange<size_t> (0, bytes.size() - 1)] = in.ConsumeIntegral<uint8_t>();

            if (in.ConsumeBool())
                bytes.resize (in.ConsumeIntegralInRange<size_t> (0, bytes.size()));
        }
        else
        {
            static const char* const keys[] = { ":StateString", ":Program", "" };
            static const char* const types[] = { LV2_ATOM__String, LV2_ATOM__Int, LV2_ATOM__Chunk, LV2_ATOM__Path };
            const auto key = plugin->map (vexloUri + keys[in.ConsumeIntegralInRange<size_t> (0, std::size (keys) - 1)]);
            const auto type = plugin->map (types[in.ConsumeIntegralInRange<size_t> (0, std::size (types) - 1)]);
            auto bytes = in.ConsumeBytes<uint8_t> (in.ConsumeIntegralInRange<size_t> (0, 64));
            state[key] = StateValue { type, std::move (bytes), in.ConsumeIntegral<uint32_t>() };
        }

        trace ("restore a made-up state: " + std::to_string (plugin->restoreState (state)));
        const auto after = plugin->saveState();

        if (plugin->restoreState (after) != LV2_STATE_SUCCESS)
            disagree ("the plug-in refuses the state it saved after a made-up one");

        if (active)
        {
            const auto numSamples = std::min (maxBlock, 64);
            plugin->run (numSamples, { plugin->midi (numSamples - 1, { 0x90, 60, 100 }) });
            check (numSamples, enabled ? std::set<int64_t> { numSamples - 1 } : std::set<int64_t> {});
        }
    }

    FuzzedDataProvider& in;
    std::unique_ptr<Lv2Plugin> plugin;
    int maxBlock = 0, instances = 0;
    bool active = false, enabled = true;
    State saved;
};
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

// The plug-in's binary stays loaded for the whole run, as the fuzzer's coverage tables point into
// it: each instance's world would otherwise unload it when the instance goes.
extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    vexlo::testhost::reportBrokenPipes();

    const auto binary = bundlePath() + "/libVexlo.so";

    if (dlopen (binary.c_str(), RTLD_NOW | RTLD_NODELETE) == nullptr)
        disagree (std::string ("cannot load ") + binary + ": " + dlerror());

    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzedDataProvider in (data, size);
    Lv2Session session (in);
    session.perform (0);

    while (in.remaining_bytes() > 0)
        session.perform (in.ConsumeIntegral<uint8_t>());

    return 0;
}
