// Built with RealtimeSanitizer: between __rtsan_realtime_enter() and __rtsan_realtime_exit()
// any call to malloc, free, a mutex or another blocking function, in our code or the
// framework's, ends the process with a report.

#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The sanitizer's runtime supplies this pair. Only what runs between the two calls is checked, so
// a test builds its buffers before entering and evaluates its expectations after leaving, since
// both may allocate.
extern "C" void __rtsan_realtime_enter();
extern "C" void __rtsan_realtime_exit();

namespace
{
struct MidiInput
{
    const char* name;
    std::vector<std::vector<juce::uint8>> messages;
};

// The payload size leaves out the two framing bytes: sysex (4) gives six bytes, 0xf0, four times
// 0x42 and 0xf7. The filler stays below 0x80, as MIDI data bytes must.
std::vector<juce::uint8> sysex (size_t payloadSize)
{
    std::vector<juce::uint8> bytes (payloadSize + 2, 0x42);
    bytes.front() = 0xf0;
    bytes.back() = 0xf7;
    return bytes;
}

std::vector<MidiInput> midiInputs()
{
    std::vector<std::vector<juce::uint8>> manyNotes;

    // The velocity cycles through 1 to 127 and skips 0, because a note-on with velocity 0 means
    // note-off. For i = 199 the message is 0x97, 71, 73.
    for (int i = 0; i < 200; ++i)
        manyNotes.push_back ({ (juce::uint8) (0x90 + i % 16), (juce::uint8) (i % 128), (juce::uint8) (1 + i % 127) });

    // The list ends with a note-on that lacks its velocity byte, so an incomplete message is tried
    // as well.
    std::vector<std::vector<juce::uint8>> everyKind {
        { 0x80, 60, 64 },
        { 0x90, 60, 0 },
        { 0xa0, 60, 10 },
        { 0xb0, 7, 100 },
        { 0xc0, 3 },
        { 0xd0, 40 },
        { 0xe0, 0, 64 },
        { 0xf1, 0x10 },
        { 0xf2, 1, 2 },
        { 0xf3, 4 },
        { 0xf6 },
        { 0xf8 },
        { 0xfa },
        { 0xfc },
        { 0xfe },
        { 0xff },
        { 0x90, 60 },
    };

    return {
        { "empty", {} },
        { "one note-on", { { 0x90, 60, 100 } } },
        { "many note-ons", manyNotes },
        { "every other kind of message", everyKind },
        { "short system-exclusive", { sysex (4) } },
        { "long system-exclusive", { sysex (4000), { 0x9f, 1, 127 }, sysex (60000) } },
    };
}

struct Settings
{
    float gainNormalised, polarity, velocity;
};

TEST (Realtime, ProcessBlockNeitherAllocatesNorLocks)
{
    const Settings settings[] = { { 1.0f, 0.0f, 0.0f }, { 0.0f, 1.0f, 1.0f }, { 0.9f, 0.0f, 1.0f } };
    const int blockSizes[] = { 0, 1, 64, 512, 4096 };

    VexloProcessor processor;

    for (const auto& input : midiInputs())
    {
        for (const auto& setting : settings)
        {
            for (const auto numSamples : blockSizes)
            {
                SCOPED_TRACE (std::string (input.name) + ", " + std::to_string (numSamples) + " samples");

                processor.parameters.getParameter ("gain")->setValueNotifyingHost (setting.gainNormalised);
                processor.parameters.getParameter ("polarity")->setValueNotifyingHost (setting.polarity);
                processor.parameters.getParameter ("velocity")->setValueNotifyingHost (setting.velocity);

                juce::AudioBuffer<float> buffer (2, numSamples);
                juce::MidiBuffer midi;
                midi.ensureSize (70000);

                // Positions run -3, 4, 11 and so on, so the first event lies before the block, and
                // with 200 notes the last one, at 1390, lies past the end of every block size but
                // 4096.
                for (size_t i = 0; i < input.messages.size(); ++i)
                    midi.addEvent (input.messages[i].data(), (int) input.messages[i].size(), (int) i * 7 - 3);

                __rtsan_realtime_enter();
                processor.processBlock (buffer, midi);
                __rtsan_realtime_exit();

                EXPECT_TRUE (midi.isEmpty());
            }
        }
    }
}

TEST (Realtime, AnAllocationInTheRealtimeContextIsCaught)
{
    // Shows the check has teeth: the same harness ends a process that allocates.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // The statement runs in a child process, so the report ends the child and the test run goes
    // on. Constructing the vector is the allocation to be caught, and the text is matched against
    // the child's error output.
    EXPECT_DEATH (
        {
            __rtsan_realtime_enter();
            std::vector<float> scratch (512);
            scratch[0] = 1.0f;
            __rtsan_realtime_exit();
        },
        "Real-time violation");
}
} // namespace
