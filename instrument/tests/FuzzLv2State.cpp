// libFuzzer target: arbitrary bytes as the text of a saved state, restored into the built
// Vexlo.lv2 through the LV2 state interface, as a host restores a project or preset it read
// from disk. One instance serves the whole run and is given its default state back before each
// input. A state the plug-in refuses must change nothing; one it takes must save as a state it
// takes back the same; and either way it renders one impulse where a note-on falls, finite,
// and nothing past the block.
//
// CTest runs a fixed number of inputs from a fixed seed. To fuzz for a time, from the repository:
//
//     mkdir -p /tmp/lv2-state-corpus
//     build/asan/instrument/tests/VexloFuzzLv2State -max_total_time=3600 -timeout=2 -max_len=1024 \
//         /tmp/lv2-state-corpus instrument/fuzz-corpus/lv2-state

#include "Lv2TestHost.h"

#include <lv2/atom/atom.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
using vexlo::lv2host::Lv2Plugin;
using vexlo::lv2host::State;
using vexlo::lv2host::StateValue;

const std::string vexloUri = "urn:vexloaudio:vexlo";

std::string bundlePath()
{
    return vexlo::lv2host::bundleFromEnvironment ("VEXLO_LV2_BUNDLE", VEXLO_LV2_BUNDLE);
}

[[noreturn]] void disagree (const std::string& what)
{
    std::fprintf (stderr, "LV2 state: %s\n", what.c_str());
    std::abort();
}

bool sameState (const State& a, const State& b)
{
    return a.size() == b.size() && std::equal (a.begin(), a.end(), b.begin(), [] (const auto& x, const auto& y)
                                               { return x.first == y.first && x.second.type == y.second.type && x.second.bytes == y.second.bytes; });
}

/** The one instance of the run, and the state it starts each input from. */
struct Session
{
    Session()
        : plugin (bundlePath(), vexloUri, 48000.0, 256)
    {
        plugin.activate();
        defaults = plugin.saveState();

        if (defaults.size() != 1)
            disagree ("the default state is not one property");
    }

    Lv2Plugin plugin;
    State defaults;
};

void renderOneNote (Lv2Plugin& plugin)
{
    plugin.run (64, { plugin.midi (5, { 0x90, 60, 100 }) });

    if (! plugin.guardsIntact())
        disagree ("a sample was written past the block");

    for (int i = 0; i < 64; ++i)
    {
        const auto value = plugin.output (0)[(size_t) i];

        if (! std::isfinite (value) || (i == 5) != (std::abs (value) > 0.0f))
            disagree ("sample " + std::to_string (i) + " is " + std::to_string (value));
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Session session;
    auto& plugin = session.plugin;

    if (plugin.restoreState (session.defaults) != LV2_STATE_SUCCESS)
        disagree ("the default state is refused");

    // The text as a host hands it over: an atom:String with its terminating zero, unless the
    // first byte asks for none (a damaged file's).
    std::vector<uint8_t> text (data + (size > 0 ? 1 : 0), data + size);

    if (size == 0 || data[0] % 4 != 0)
        text.push_back (0);

    const auto key = session.defaults.begin()->first;
    const auto status = plugin.restoreState ({ { key, StateValue { plugin.map (LV2_ATOM__String), text, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE } } });
    const auto after = plugin.saveState();

    if (status != LV2_STATE_SUCCESS && ! sameState (after, session.defaults))
        disagree ("a refused state changed the plug-in");

    if (plugin.restoreState (after) != LV2_STATE_SUCCESS)
        disagree ("the plug-in refuses the state it saved");

    if (! sameState (plugin.saveState(), after))
        disagree ("a state restored saves otherwise");

    renderOneNote (plugin);
    return 0;
}
