// libFuzzer target: arbitrary bytes as a saved state. Besides the sanitizers' own checks it
// asserts that a rejected state changes nothing, that an accepted one saves to a blob that
// restores to the same bytes, and that no parameter or rendered sample becomes non-finite.
//
//     VexloFuzzState -timeout=2 -max_len=1024 corpus-dir instrument/fuzz-corpus/state instrument/fuzz-seeds

#include "PluginProcessor.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>

namespace
{
juce::MemoryBlock saveState (VexloProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return block;
}

void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void checkFiniteRendering (VexloProcessor& processor)
{
    for (const auto* id : { "gain", "polarity", "velocity" })
    {
        const auto value = processor.parameters.getRawParameterValue (id)->load();
        const auto& range = processor.parameters.getParameterRange (id);
        check (std::isfinite (value) && value >= range.start && value <= range.end, "parameter outside its range");
    }

    juce::AudioBuffer<float> buffer (2, 8);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
    processor.processBlock (buffer, midi);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 8; ++i)
            check (std::isfinite (buffer.getSample (channel, i)), "non-finite sample");
}

} // namespace

// Each processor's parameter state starts a timer, and with it the framework's timer thread.
// Nothing dispatches messages here, so that thread has nothing to do; but how far it got while an
// input ran would change what the input covers, and so the run. A run must depend on its inputs
// alone: the executable links with --wrap=pthread_create, which sends the framework's calls here
// and leaves it without the thread. libFuzzer starts its own thread inside the C++ library, which
// is not wrapped.
extern "C" int __wrap_pthread_create (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*);

extern "C" int __wrap_pthread_create (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*)
{
    return EAGAIN;
}

namespace
{
struct Environment
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Never destroyed: shutting the framework down from an exit handler would run after the
    // framework's own statics are gone.
    static const auto* environment = new Environment();
    juce::ignoreUnused (environment);

    VexloProcessor processor;
    processor.parameters.getParameter ("gain")->setValueNotifyingHost (0.5f);
    processor.parameters.getParameter ("polarity")->setValueNotifyingHost (1.0f);
    const auto before = saveState (processor);

    const auto sizeInBytes = (int) std::min (size, (size_t) std::numeric_limits<int>::max());
    processor.setStateInformation (data, sizeInBytes);
    const auto after = saveState (processor);

    // The framework's parser is the judge of what must be rejected, but it is only safe to
    // call on plain ASCII without processing instructions ("<?" anywhere but at the start,
    // where the declaration is): for other text the invariants below still hold.
    const auto* text = reinterpret_cast<const char*> (data) + std::min (size, (size_t) 8);
    const auto textEnd = std::find (text, reinterpret_cast<const char*> (data) + size, '\0');
    const auto plainAscii = std::all_of (text, textEnd, [] (char c)
                                         { return (unsigned char) c < 0x80; });
    const std::string instruction ("<?");
    const auto safeForTheParser = plainAscii && (textEnd - text < 2 || std::search (text + 1, textEnd, instruction.begin(), instruction.end()) == textEnd);

    if (safeForTheParser && juce::AudioProcessor::getXmlFromBinary (data, sizeInBytes) == nullptr)
        check (after == before, "a rejected state changed the saved state");

    checkFiniteRendering (processor);

    VexloProcessor restored;
    restored.setStateInformation (after.getData(), (int) after.getSize());
    const auto again = saveState (restored);

    if (again != after)
        std::fprintf (stderr, "saved:    %s\nrestored: %s\n", static_cast<const char*> (after.getData()) + 8, static_cast<const char*> (again.getData()) + 8);

    check (again == after, "a saved state does not restore to the same bytes");

    processor.setStateInformation (after.getData(), (int) after.getSize());
    check (saveState (processor) == after, "restoring a saved state changed it");

    return 0;
}
