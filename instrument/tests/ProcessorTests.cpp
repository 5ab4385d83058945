/*
 * Checks the plug-in processor from the outside: its parameter table, bus layouts, answers to host
 * queries, audio output and saved state. The tests build their own processor and drive it through
 * public calls, so no test depends on another. Rendering is table driven: a case lists raw MIDI
 * events and the impulses they must leave, and all other samples must be zero. State tests compare
 * whole blobs byte for byte with text assembled here, which pins attribute order, spacing and
 * number format as well as values. Audio and state comparisons are mostly exact, so a change in
 * rounding or formatting shows up as a failure.
 */
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace
{
//==============================================================================
juce::RangedAudioParameter& parameter (VexloProcessor& processor, const juce::String& id)
{
    auto* p = processor.parameters.getParameter (id);
    EXPECT_NE (p, nullptr) << id;
    return *p;
}

// Takes the value in the parameter's own units and converts it, because the host-facing setter
// works on 0 to 1. For gain, -6 dB becomes 0.9; for the switches, 1.0 stays 1.0.
void setParameter (VexloProcessor& processor, const juce::String& id, float realValue)
{
    auto& p = parameter (processor, id);
    p.setValueNotifyingHost (p.convertTo0to1 (realValue));
}

// Returns the blob as a string so that tests can compare, cut and search it. The size is passed
// explicitly because the blob holds zero bytes, both in its length field and at its end. A save
// that wrote nothing gives an empty string.
std::string save (VexloProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return block.isEmpty() ? std::string() : std::string (static_cast<const char*> (block.getData()), block.getSize());
}

// Passes the exact byte count, so a shortened string really reaches the processor as shortened
// data. An empty string still gives a non-null pointer; null pointers are tested separately.
void restore (VexloProcessor& processor, const std::string& bytes)
{
    processor.setStateInformation (bytes.data(), static_cast<int> (bytes.size()));
}

// Emits the lowest byte first by shifting, so the result does not depend on the machine's byte
// order. 154 gives 9a 00 00 00.
std::string littleEndian32 (uint32_t value)
{
    std::string bytes;

    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char> ((value >> (8 * i)) & 0xff);

    return bytes;
}

/** A blob in the framework's binary XML container, built by hand so that the tests do not
    depend on the code that writes it. */
std::string blobWithLength (const std::string& xmlText, uint32_t lengthField)
{
    // The length field counts the text alone, without the zero byte that ends it, so an honest
    // blob is 9 bytes longer than its text. The terminator is a counted string because appending
    // the literal "\0" would add nothing.
    return std::string ("VC2!") + littleEndian32 (lengthField) + xmlText + std::string (1, '\0');
}

// The well-formed case, with a length field that matches the text. Tests that need a wrong length
// call blobWithLength themselves.
std::string blob (const std::string& xmlText)
{
    return blobWithLength (xmlText, static_cast<uint32_t> (xmlText.size()));
}

// Reads two digits per byte and stops at the first incomplete pair, so an odd last digit is
// dropped. "9a" becomes the byte 0x9a; std::stoi throws if a pair does not start with a hex digit.
std::string fromHex (const char* hex)
{
    std::string bytes;

    for (; hex[0] != 0 && hex[1] != 0; hex += 2)
        bytes += static_cast<char> (std::stoi (std::string (hex, 2), nullptr, 16));

    return bytes;
}

/** A state found by fuzzing on which the framework's XML parser never returns. */
const char* const hangingParserBlob = "56433221a08601003c3f786d3ddbaa54462d38223f3e203c50415244414d533e"
                                      "3c2e50273c3f786d3ddbaa54462d38223f3e3a29";

// The space after the declaration is part of what a save writes. Dropping it would break the exact
// blob comparisons and the expected sizes.
const std::string xmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";

// Puts id before value and closes the element without a space, just as a save does. Nothing is
// escaped, so the arguments must not contain quotes or markup characters.
std::string paramElement (const std::string& id, const std::string& value)
{
    return "<PARAM id=\"" + id + "\" value=\"" + value + "\"/>";
}

// The three parameters at their defaults, in layout order, which is the order a fresh instance
// saves them in. NonFiniteValuesRestoreTheDefault cuts this string before the velocity element, so
// velocity has to stay last.
const std::string defaultChildren = paramElement ("gain", "0.0")
                                    + paramElement ("polarity", "0.0")
                                    + paramElement ("velocity", "0.0");

//==============================================================================
TEST (Parameters, LayoutMatchesTheTable)
{
    VexloProcessor processor;
    const auto& params = processor.getParameters();
    ASSERT_EQ (params.size(), 3);

    struct Expected
    {
        const char* id;
        const char* name;
        // The default is given twice, in real units and normalised, because the two differ for
        // gain: 0 dB is the top of the range from -60 to 0, so it is 1.0 when normalised.
        float start, end, interval, defaultReal, defaultNormalised;
    };

    const Expected expected[] = {
        { "gain", "Gain (dB)", -60.0f, 0.0f, 0.1f, 0.0f, 1.0f },
        { "polarity", "Invert Polarity", 0.0f, 1.0f, 1.0f, 0.0f, 0.0f },
        { "velocity", "Use Velocity", 0.0f, 1.0f, 1.0f, 0.0f, 0.0f },
    };

    // The table's order matters too: row i must be the parameter with index i, the number by which
    // a host may address it.
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (expected[i].id);
        // The list holds pointers to a base class that knows no range or ID, so the cast both
        // checks the type and gives access to them.
        auto* p = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (p, nullptr);

        EXPECT_EQ (p->getParameterID(), expected[i].id);
        EXPECT_EQ (p->getParameterIndex(), i);
        EXPECT_EQ (p->getName (100), expected[i].name);
        EXPECT_EQ (p->getLabel(), "");
        EXPECT_EQ (p->getVersionHint(), 0);
        EXPECT_TRUE (p->isAutomatable());
        EXPECT_FALSE (p->isMetaParameter());
        EXPECT_FALSE (p->isOrientationInverted());
        EXPECT_EQ (p->getCategory(), juce::AudioProcessorParameter::genericParameter);

        const auto& range = p->getNormalisableRange();
        EXPECT_EQ (range.start, expected[i].start);
        EXPECT_EQ (range.end, expected[i].end);
        EXPECT_EQ (range.interval, expected[i].interval);
        EXPECT_EQ (range.skew, 1.0f);
        EXPECT_FALSE (range.symmetricSkew);

        EXPECT_EQ (p->getDefaultValue(), expected[i].defaultNormalised);
        EXPECT_EQ (p->getValue(), expected[i].defaultNormalised);
        // The raw value is in real units while getValue is normalised, so both views of a fresh
        // parameter are checked.
        EXPECT_EQ (processor.parameters.getRawParameterValue (expected[i].id)->load(), expected[i].defaultReal);
    }

    EXPECT_NE (dynamic_cast<juce::AudioParameterFloat*> (params[0]), nullptr);
    EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (params[1]), nullptr);
    EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (params[2]), nullptr);
    // With no bypass parameter, a host bypasses through processBlockBypassed, which
    // BypassedProcessingIsSilentAndLeavesMidi covers.
    EXPECT_EQ (processor.getBypassParameter(), nullptr);
}

// The range is linear in decibels, so the normalised value is (dB + 60) / 60: -6 dB gives 54 / 60
// = 0.9 and -12.3 dB gives 47.7 / 60. Each case is checked from decibels to normalised, to text,
// and from text back to decibels.
TEST (Parameters, GainIsLinearInDecibelsAndShowsOneDecimal)
{
    VexloProcessor processor;
    auto& gain = parameter (processor, "gain");

    const struct
    {
        float decibels;
        float normalised;
        const char* text;
    } cases[] = {
        { 0.0f, 1.0f, "0.0" },
        { -6.0f, 0.9f, "-6.0" },
        { -60.0f, 0.0f, "-60.0" },
        { -12.3f, 47.7f / 60.0f, "-12.3" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_NEAR (gain.convertTo0to1 (c.decibels), c.normalised, 1.0e-6f);
        EXPECT_EQ (gain.getText (gain.convertTo0to1 (c.decibels), 0), c.text);
        EXPECT_NEAR (gain.convertFrom0to1 (gain.getValueForText (c.text)), c.decibels, 1.0e-5f);
    }

    // The second argument limits the text's length, so "-60.0" is cut to its first three
    // characters. The two lines after it show that typed values outside the range clamp to its
    // ends: -100 becomes -60 and +3 becomes 0.
    EXPECT_EQ (gain.getText (gain.convertTo0to1 (-60.0f), 3), "-60");
    EXPECT_EQ (gain.convertFrom0to1 (gain.getValueForText ("-100")), -60.0f);
    EXPECT_EQ (gain.convertFrom0to1 (gain.getValueForText ("+3")), 0.0f);
}

// Parsing is tried with "off" in lower case as well as "On", so it must not depend on the case the
// display text uses.
TEST (Parameters, SwitchesUseTheFrameworksOnOffText)
{
    VexloProcessor processor;

    for (const auto* id : { "polarity", "velocity" })
    {
        SCOPED_TRACE (id);
        auto& p = parameter (processor, id);
        EXPECT_EQ (p.getText (0.0f, 0), "Off");
        EXPECT_EQ (p.getText (1.0f, 0), "On");
        EXPECT_EQ (p.getValueForText ("On"), 1.0f);
        EXPECT_EQ (p.getValueForText ("off"), 0.0f);
        EXPECT_EQ (p.getNumSteps(), 2);
    }
}

//==============================================================================
TEST (Buses, OneStereoOutputNamedOutputAndNoInput)
{
    VexloProcessor processor;
    EXPECT_EQ (processor.getBusCount (true), 0);
    ASSERT_EQ (processor.getBusCount (false), 1);

    auto* output = processor.getBus (false, 0);
    EXPECT_EQ (output->getName(), "Output");
    EXPECT_EQ (output->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (output->isEnabledByDefault());
    EXPECT_FALSE (processor.canAddBus (false));
    EXPECT_FALSE (processor.canRemoveBus (false));
}

// Acceptance depends on the channel set, not on the channel count: two discrete channels are
// refused although stereo also has two. A disabled output is refused as well.
TEST (Buses, OnlyMonoAndStereoOutputsAreSupported)
{
    VexloProcessor processor;

    const struct
    {
        const char* name;
        juce::AudioChannelSet set;
        bool supported;
    } cases[] = {
        { "mono", juce::AudioChannelSet::mono(), true },
        { "stereo", juce::AudioChannelSet::stereo(), true },
        { "disabled", juce::AudioChannelSet::disabled(), false },
        { "two discrete channels", juce::AudioChannelSet::discreteChannels (2), false },
        { "LCR", juce::AudioChannelSet::createLCR(), false },
        { "quadraphonic", juce::AudioChannelSet::quadraphonic(), false },
        { "5.1", juce::AudioChannelSet::create5point1(), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::AudioProcessor::BusesLayout layout;
        layout.outputBuses.add (c.set);
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.supported);

        // The input side is not looked at.
        layout.inputBuses.add (juce::AudioChannelSet::create5point1());
        // This asks isBusesLayoutSupported directly, because checkBusesLayoutSupported first
        // compares the number of buses with the processor's own and would refuse the added input
        // bus before the layout rule was reached.
        EXPECT_EQ (processor.isBusesLayoutSupported (layout), c.supported);
    }

    // A layout without any output bus must be refused too, which means the rule has to cope with
    // an empty bus list.
    EXPECT_FALSE (processor.isBusesLayoutSupported (juce::AudioProcessor::BusesLayout {}));

    EXPECT_TRUE (processor.setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::mono()));
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 1);
    // A refused layout must leave the previous one in force, so the output still has the single
    // channel set just before.
    EXPECT_FALSE (processor.setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::createLCR()));
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 1);
}

//==============================================================================
TEST (Queries, ProgramsAndHostQueriesAreConstant)
{
    VexloProcessor processor;

    EXPECT_EQ (processor.getName(), "Vexlo");
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    // Selecting a program that does not exist is ignored, and asking for the name of program 5
    // gives an empty name. Renaming has no effect either, so hosts see one fixed, unnamed program.
    processor.setCurrentProgram (3);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "");
    EXPECT_EQ (processor.getProgramName (5), "");
    processor.changeProgramName (0, "Renamed");
    EXPECT_EQ (processor.getProgramName (0), "");

    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (processor.getLatencySamples(), 0);
    EXPECT_TRUE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_FALSE (processor.supportsDoublePrecisionProcessing());
    EXPECT_FALSE (processor.supportsMPE());
}

TEST (Queries, CreatePluginFilterBuildsAVexloProcessor)
{
    // The factory hands over a raw pointer that the caller owns, so the unique_ptr deletes the
    // processor even if an assertion ends the test early.
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    ASSERT_NE (dynamic_cast<VexloProcessor*> (processor.get()), nullptr);
    EXPECT_EQ (processor->getName(), "Vexlo");
}

//==============================================================================
struct Event
{
    // In samples from the start of the block. It may lie outside the block, as 600 and -3 do in
    // the clamping cases.
    int position;
    // Raw message bytes, status byte first, so that incomplete messages such as a note-on without
    // a velocity can be described too.
    std::vector<uint8_t> bytes;
};

// A sample expected to be non-zero. Its position indexes the expected output directly, so unlike
// an event's position it must lie inside the block.
struct Impulse
{
    int position;
    float value;
};

// One row of the rendering table. Rows are filled by position, so the order of the fields must
// match renderCases. The name also becomes the test's name.
struct RenderCase
{
    const char* name;
    float gainDb;
    bool invert;
    bool useVelocity;
    int numChannels;
    int numSamples;
    std::vector<Event> events;
    std::vector<Impulse> expected;
};

// Decibels to linear amplitude, 10 to the power of dB / 20: -6 dB gives about 0.501 and -60 dB
// gives 0.001. The rendering tests compare floats exactly, so rewriting this with a division by 20
// could change the last bit and fail them.
float amplitudeOf (float decibels)
{
    return std::pow (10.0f, decibels * 0.05f);
}

// Maps velocity 1 to 127 onto 1/127 to 1, so velocity 100 gives about 0.787. Written as a
// multiplication by the reciprocal; for 127 it must still come out as exactly 1, which a later
// test checks.
float velocityScale (int velocity)
{
    return static_cast<float> (velocity) * (1.0f / 127.0f);
}

// The channel counts from 1, as musicians number it, while the status byte counts from 0: channel
// 16 gives 0x9f. Velocity 0 is allowed and makes the message a note-off. No argument is range
// checked.
Event noteOn (int position, int velocity, int channel = 1, int note = 60)
{
    return { position, { static_cast<uint8_t> (0x90 + channel - 1), static_cast<uint8_t> (note), static_cast<uint8_t> (velocity) } };
}

// Frames the payload with the start byte f0 and the end byte f7, so sysex (3) is 5 bytes long. The
// filler is below 0x80, as data bytes must be.
std::vector<uint8_t> sysex (size_t payloadSize)
{
    std::vector<uint8_t> bytes (payloadSize + 2, 0x11);
    bytes.front() = 0xf0;
    bytes.back() = 0xf7;
    return bytes;
}

// The whole rendering contract as data. With velocity on, note velocity 100 at -6 dB gives 0.501 *
// 0.787, about 0.395. Events on the same sample replace each other instead of adding up, so
// velocity 127 followed by 1 leaves 1/127. In the one-sample block the notes at 0 and 7 both land
// on sample 0. Names must stay distinct after punctuation is turned into underscores.
std::vector<RenderCase> renderCases()
{
    const auto minus6 = amplitudeOf (-6.0f);

    return {
        { "no events", 0.0f, false, false, 2, 512, {}, {} },
        { "velocity 100 at 37, -6 dB", -6.0f, false, true, 2, 512, { noteOn (37, 100) }, { { 37, minus6 * velocityScale (100) } } },
        { "velocity off ignores the velocity", -6.0f, false, false, 2, 512, { noteOn (37, 100) }, { { 37, minus6 } } },
        { "0 dB inverted is exactly -1", 0.0f, true, false, 2, 512, { noteOn (5, 64) }, { { 5, -1.0f } } },
        { "-60 dB is 0.001, not silence", -60.0f, false, false, 2, 64, { noteOn (0, 1) }, { { 0, amplitudeOf (-60.0f) } } },
        { "-60 dB inverted", -60.0f, true, false, 1, 64, { noteOn (63, 1) }, { { 63, -amplitudeOf (-60.0f) } } },
        { "velocity 127 gives the amplitude", -6.0f, false, true, 2, 64, { noteOn (3, 127) }, { { 3, minus6 } } },
        { "velocity 1 gives 1/127", 0.0f, false, true, 2, 64, { noteOn (3, 1) }, { { 3, 1.0f / 127.0f } } },
        { "velocity 0 is a note-off", 0.0f, false, false, 2, 64, { noteOn (3, 0) }, {} },
        { "note-off", 0.0f, false, false, 2, 64, { { 3, { 0x80, 60, 100 } } }, {} },
        { "controller", 0.0f, false, false, 2, 64, { { 3, { 0xb0, 7, 100 } } }, {} },
        { "program change and pitch bend", 0.0f, false, false, 2, 64, { { 3, { 0xc0, 5 } }, { 4, { 0xe0, 0, 64 } } }, {} },
        { "aftertouch", 0.0f, false, false, 2, 64, { { 3, { 0xa0, 60, 100 } }, { 4, { 0xd0, 100 } } }, {} },
        { "short system-exclusive", 0.0f, true, true, 2, 64, { { 3, sysex (3) } }, {} },
        { "long system-exclusive", 0.0f, false, false, 2, 64, { { 3, sysex (1000) } }, {} },
        { "truncated note-on has no velocity", 0.0f, false, false, 2, 64, { { 3, { 0x90, 60 } } }, {} },
        { "channel 16 triggers like channel 1", 0.0f, false, false, 2, 64, { noteOn (10, 100, 16) }, { { 10, 1.0f } } },
        { "two notes, two impulses", 0.0f, false, true, 2, 64, { noteOn (10, 127, 1, 60), noteOn (20, 64, 3, 72) }, { { 10, 1.0f }, { 20, velocityScale (64) } } },
        { "same sample: the later replaces", 0.0f, false, true, 2, 64, { noteOn (10, 127), noteOn (10, 1) }, { { 10, 1.0f / 127.0f } } },
        { "past the end clamps to the last sample", 0.0f, false, false, 2, 512, { noteOn (600, 100) }, { { 511, 1.0f } } },
        { "before the start clamps to the first sample", 0.0f, false, false, 2, 512, { noteOn (-3, 100) }, { { 0, 1.0f } } },
        { "last sample of the block", 0.0f, false, false, 2, 512, { noteOn (511, 100) }, { { 511, 1.0f } } },
        { "mono", -6.0f, false, false, 1, 128, { noteOn (37, 100) }, { { 37, minus6 } } },
        { "one-sample block", 0.0f, true, false, 2, 1, { noteOn (0, 100), noteOn (7, 100) }, { { 0, -1.0f } } },
        { "no channels", 0.0f, false, false, 0, 64, { noteOn (3, 100) }, {} },
        { "zero-sample block", 0.0f, false, false, 2, 0, { noteOn (0, 100), noteOn (5, 100) }, {} },
        { "note-on among other messages", 0.0f, false, false, 2, 64, { { 1, { 0xb0, 7, 1 } }, { 2, sysex (20) }, noteOn (2, 9), { 2, { 0x80, 60, 0 } } }, { { 2, 1.0f } } },
    };
}

// GoogleTest finds this by argument type, so it must stay in the same namespace as RenderCase. A
// failure then prints the case's name instead of a dump of its bytes.
void PrintTo (const RenderCase& c, std::ostream* os)
{
    *os << c.name;
}

class Rendering : public testing::TestWithParam<RenderCase>
{
};

// Plays one table row through a new processor without calling prepareToPlay, so rendering must not
// depend on it. The expected block starts as zeros with the listed impulses set, and every channel
// must equal it.
TEST_P (Rendering, WritesExactlyTheExpectedImpulses)
{
    const auto& c = GetParam();

    VexloProcessor processor;
    setParameter (processor, "gain", c.gainDb);
    setParameter (processor, "polarity", c.invert ? 1.0f : 0.0f);
    setParameter (processor, "velocity", c.useVelocity ? 1.0f : 0.0f);

    // Guard samples around each channel catch writes outside the block.
    constexpr int guard = 16;
    // Each channel is filled with 7.0, guards and block alike. A 512-sample channel takes 544
    // floats. Since the block does not start silent, the processor has to write the zeros itself
    // for the test to pass.
    std::vector<std::vector<float>> storage (static_cast<size_t> (c.numChannels),
                                             std::vector<float> (static_cast<size_t> (c.numSamples + 2 * guard), 7.0f));
    // These point past the leading guard into storage, so storage must not be resized while they
    // are in use.
    std::vector<float*> channels;

    for (auto& channel : storage)
        channels.push_back (channel.data() + guard);

    // Built from pointers, the buffer refers to storage and does not copy it, so the output can be
    // read there together with the guards. With no channels there are no pointers to give, and the
    // buffer is made by size alone.
    auto buffer = c.numChannels > 0 ? juce::AudioBuffer<float> (channels.data(), c.numChannels, c.numSamples)
                                    : juce::AudioBuffer<float> (0, c.numSamples);

    juce::MidiBuffer midi;

    for (const auto& event : c.events)
        midi.addEvent (event.bytes.data(), static_cast<int> (event.bytes.size()), event.position);

    processor.processBlock (buffer, midi);

    // Processing consumes the MIDI: the buffer comes back empty even when nothing in it was a
    // note-on.
    EXPECT_TRUE (midi.isEmpty());

    std::vector<float> expected (static_cast<size_t> (c.numSamples), 0.0f);

    for (const auto& impulse : c.expected)
        expected[static_cast<size_t> (impulse.position)] = impulse.value;

    for (int ch = 0; ch < c.numChannels; ++ch)
    {
        const auto& channel = storage[static_cast<size_t> (ch)];

        for (int i = 0; i < guard; ++i)
        {
            EXPECT_EQ (channel[static_cast<size_t> (i)], 7.0f) << "channel " << ch << " before the block";
            EXPECT_EQ (channel[static_cast<size_t> (guard + c.numSamples + i)], 7.0f) << "channel " << ch << " after the block";
        }

        // Equality is exact, not approximate. ASSERT stops at the first wrong sample, so a shifted
        // impulse does not produce a failure for every sample after it.
        for (int i = 0; i < c.numSamples; ++i)
            ASSERT_EQ (channel[static_cast<size_t> (guard + i)], expected[static_cast<size_t> (i)]) << "channel " << ch << ", sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (Cases,
                          Rendering,
                          testing::ValuesIn (renderCases()),
                          [] (const testing::TestParamInfo<RenderCase>& paramInfo)
                          {
                              // GoogleTest accepts only letters, digits and underscores in these
                              // names and needs them to be unique. "velocity 100 at 37, -6 dB"
                              // becomes "velocity_100_at_37___6_dB"; two cases that differ only in
                              // punctuation would collide.
                              std::string name;

                              // The cast to unsigned char keeps std::isalnum defined for
                              // characters with a negative value.
                              for (auto ch : std::string (paramInfo.param.name))
                                  name += std::isalnum (static_cast<unsigned char> (ch)) ? ch : '_';

                              return name;
                          });

// The rendering cases take their expected values from amplitudeOf and velocityScale, so those
// helpers are checked here against plain numbers. The last two lines need exact results, as the
// cases that expect exactly 1 rely on them.
TEST (RenderingValues, TypicalImpulseMatchesTheWorkedExample)
{
    EXPECT_NEAR (amplitudeOf (-6.0f), 0.5011872f, 1.0e-7f);
    EXPECT_NEAR (amplitudeOf (-6.0f) * velocityScale (100), 0.394636f, 1.0e-6f);
    EXPECT_EQ (amplitudeOf (0.0f), 1.0f);
    EXPECT_EQ (velocityScale (127), 1.0f);
}

TEST (RenderingValues, NothingCarriesIntoTheNextBlock)
{
    VexloProcessor processor;
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;

    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 63);
    processor.processBlock (buffer, midi);
    EXPECT_EQ (buffer.getSample (0, 63), 1.0f);
    EXPECT_EQ (buffer.getSample (1, 63), 1.0f);

    // The first call emptied midi, so this note is its only event. The buffer still holds the 1.0
    // from the previous block at sample 63, which the second call has to clear.
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
    processor.processBlock (buffer, midi);
    EXPECT_EQ (buffer.getSample (0, 0), 1.0f);
    EXPECT_EQ (buffer.getSample (0, 63), 0.0f);
    EXPECT_EQ (buffer.getSample (1, 63), 0.0f);

    // No events are left, so a block without notes must be fully silent, including sample 0, which
    // was 1.0 a moment ago.
    processor.processBlock (buffer, midi);
    EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);
}

// Covers release before prepare, prepare twice with different rates and sizes, and release twice.
// The block is then rendered in the released state with 512 samples, a size that was never
// announced.
TEST (RenderingValues, PrepareAndReleaseChangeNothing)
{
    VexloProcessor processor;
    processor.releaseResources();
    processor.prepareToPlay (44100.0, 16);
    processor.prepareToPlay (96000.0, 4096);
    processor.releaseResources();
    processor.releaseResources();

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 100);
    processor.processBlock (buffer, midi);
    EXPECT_EQ (buffer.getSample (0, 100), 1.0f);
}

TEST (RenderingValues, BypassedProcessingIsSilentAndLeavesMidi)
{
    VexloProcessor processor;
    juce::AudioBuffer<float> buffer (2, 64);
    // A new buffer's content is undefined, so it is zeroed before one sample is set in each
    // channel. Silence afterwards then shows that both channels were cleared.
    buffer.applyGain (0.0f);
    buffer.setSample (0, 3, 0.5f);
    buffer.setSample (1, 9, 0.5f);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 3);

    processor.processBlockBypassed (buffer, midi);

    EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);
    // Unlike processBlock, the bypassed call does not consume the events.
    EXPECT_EQ (midi.getNumEvents(), 1);
}

//==============================================================================
TEST (State, FreshInstanceSavesThe163ByteBlob)
{
    VexloProcessor processor;
    const auto saved = save (processor);

    const auto expectedText = xmlHeader + "<PARAMS>" + defaultChildren + "</PARAMS>";
    // 39 characters of declaration, 17 of root tags and 98 of parameters make 154. The 4-byte
    // magic, the 4-byte length and the final zero bring the blob to 163.
    ASSERT_EQ (expectedText.size(), 154u);
    EXPECT_EQ (saved.size(), 163u);
    EXPECT_EQ (saved, blob (expectedText));
    // The literal needs its explicit size of 8, because it would otherwise end at the first zero
    // byte. 0x9a is 154, the length of the text.
    EXPECT_EQ (saved.substr (0, 8), std::string ("\x56\x43\x32\x21\x9a\x00\x00\x00", 8));
}

TEST (State, GuiScaleAndChangedValuesAreSavedAsText)
{
    VexloProcessor processor;
    // The division is done in float and widened afterwards, so 1.05 is stored as the nearest float
    // and saved as 1.049999952316284. The attribute adds 29 characters: 154 becomes 183, or b7 in
    // the length field, and the blob grows to 192 bytes.
    processor.parameters.state.setProperty ("guiScale", static_cast<double> (420.0f / 400.0f), nullptr);

    const auto withScale = save (processor);
    EXPECT_EQ (withScale.size(), 192u);
    EXPECT_EQ (withScale, blob (xmlHeader + "<PARAMS guiScale=\"1.049999952316284\">" + defaultChildren + "</PARAMS>"));
    EXPECT_EQ (withScale.substr (4, 4), std::string ("\xb7\x00\x00\x00", 4));

    setParameter (processor, "gain", -6.0f);
    setParameter (processor, "polarity", 1.0f);
    processor.parameters.state.setProperty ("guiScale", static_cast<double> (600.0f / 400.0f), nullptr);

    EXPECT_EQ (save (processor),
               blob (xmlHeader + "<PARAMS guiScale=\"1.5\">"
                     + paramElement ("gain", "-6.0") + paramElement ("polarity", "1.0") + paramElement ("velocity", "0.0")
                     + "</PARAMS>"));

    // -12.3 dB snaps to the step -60 + 477 * 0.1f, whose float value is written to 14 places.
    setParameter (processor, "gain", -12.3f);
    EXPECT_NE (save (processor).find (paramElement ("gain", "-12.29999923706055")), std::string::npos);
}

TEST (State, SavingReplacesTheDestinationAndIsRepeatable)
{
    VexloProcessor processor;
    setParameter (processor, "velocity", 1.0f);

    juce::MemoryBlock block;
    // The block starts out larger than any blob here and full of 0xee, so a save that appended to
    // it or kept its old size would differ from a save into an empty block.
    block.setSize (4096, false);
    block.fillWith (0xee);
    processor.getStateInformation (block);

    const std::string first (static_cast<const char*> (block.getData()), block.getSize());
    EXPECT_EQ (first, save (processor));
    EXPECT_EQ (save (processor), save (processor));

    uint32_t lengthField = 0;
    std::memcpy (&lengthField, first.data() + 4, 4);
    // The field is read back in the machine's byte order and swapped where needed. It must equal
    // the blob's size minus the 8 bytes before the text and the zero after it.
    EXPECT_EQ (juce::ByteOrder::swapIfBigEndian (lengthField), first.size() - 9);
    EXPECT_EQ (first.back(), '\0');
}

TEST (State, RestoreThenSaveReproducesTheBytes)
{
    VexloProcessor source;
    setParameter (source, "gain", -12.3f);
    setParameter (source, "velocity", 1.0f);
    source.parameters.state.setProperty ("guiScale", static_cast<double> (840.0f / 400.0f), nullptr);
    const auto saved = save (source);

    VexloProcessor target;
    restore (target, saved);

    EXPECT_EQ (save (target), saved);
    EXPECT_NEAR (target.parameters.getRawParameterValue ("gain")->load(), -12.3f, 1.0e-5f);
    EXPECT_EQ (target.parameters.getRawParameterValue ("polarity")->load(), 0.0f);
    EXPECT_EQ (target.parameters.getRawParameterValue ("velocity")->load(), 1.0f);
    // The saved decimal text carries enough digits that narrowing the restored double to float
    // gives back exactly the float that was stored.
    EXPECT_EQ (static_cast<float> (static_cast<double> (target.parameters.state.getProperty ("guiScale"))), 2.1f);
}

TEST (State, MalformedBlobsLeaveTheStateUnchanged)
{
    // Gain is -30 here while the instance under test holds -6, so a bad blob that was applied even
    // in part would be noticed.
    const auto goodText = xmlHeader + "<PARAMS>" + paramElement ("gain", "-30.0") + "</PARAMS>";

    const struct
    {
        const char* name;
        // A std::string and not a C string, because several inputs contain zero bytes that must
        // reach the processor.
        std::string bytes;
    } cases[] = {
        { "empty", std::string() },
        { "eight bytes", blob (goodText).substr (0, 8) },
        { "wrong magic", "VC2?" + blob (goodText).substr (4) },
        { "length 0", blobWithLength (goodText, 0) },
        { "length -1", blobWithLength (goodText, 0xffffffffu) },
        { "text starts with a zero byte", blob (std::string (1, '\0') + goodText) },
        { "not well-formed", blob (xmlHeader + "<PARAMS><PARAM id=\"gain\" value=\"-30.0\"></PARAMS>") },
        { "no element", blob (xmlHeader) },
        { "plain text", blob ("gain=-30") },
        { "truncated", blob (goodText).substr (0, 60) },
        { "ends inside a multi-byte character", blob (xmlHeader + "<PARAMS><PARAM id=\"gain\" value=\"-3.0\xff\xff\xff\xff\"/></PARAMS>") },
        { "continuation byte without a lead", blob (xmlHeader + "<PARAMS><PARAM id=\"gain\" value=\"-30.0\"/>\x82</PARAMS>") },
        { "repeated attribute", blob (xmlHeader + "<PARAMS><PARAM id=\"gain\" value=\"-30.0\" value=\"-20.0\"/></PARAMS>") },
        { "lead byte followed by a zero", blob (xmlHeader + "<PARAMS><PARAM id=\"gain\" value=\"-30.0\"/>\xe1") + std::string (3, '\0') },
        { "processing instruction followed by text", blob ("<a><?p?>x</a>") },
        { "processing instruction inside the root", blob (xmlHeader + "<PARAMS>" + paramElement ("gain", "-30.0") + "<?p?>x</PARAMS>") },
        { "processing instruction before the root", blob (xmlHeader + "<?p?><PARAMS>" + paramElement ("gain", "-30.0") + "</PARAMS>") },
        { "found by fuzzing: the parser never returns", fromHex (hangingParserBlob) },
    };

    // All three settings differ from their defaults, so a rejected blob that reset the state would
    // be caught as surely as one that was applied. One processor serves every case, and each must
    // leave the same saved bytes.
    VexloProcessor processor;
    setParameter (processor, "gain", -6.0f);
    setParameter (processor, "polarity", 1.0f);
    processor.parameters.state.setProperty ("guiScale", 1.5, nullptr);
    const auto before = save (processor);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        restore (processor, c.bytes);
        EXPECT_EQ (save (processor), before);
        EXPECT_EQ (processor.parameters.getRawParameterValue ("gain")->load(), -6.0f);
    }

    // Null data with a zero and a negative size must also be ignored.
    processor.setStateInformation (nullptr, 0);
    processor.setStateInformation (nullptr, -5);
    EXPECT_EQ (save (processor), before);
}

TEST (State, TextInOtherScriptsRestores)
{
    // The note holds UTF-8 characters of two, three and four bytes, so the check that rejects
    // broken sequences is shown to accept each of these lengths.
    const auto text = xmlHeader + "<PARAMS note=\"Gr\xc3\xbc\xc3\x9f \xe2\x86\x92 \xf0\x9f\x8e\xb9\">" + paramElement ("gain", "-30.0")
                      + paramElement ("polarity", "1.0") + paramElement ("velocity", "0.0") + "</PARAMS>";

    VexloProcessor processor;
    restore (processor, blob (text));
    EXPECT_EQ (processor.parameters.getRawParameterValue ("gain")->load(), -30.0f);

    // The framework writes characters beyond ASCII as character references.
    const auto saved = save (processor);
    // The references carry code points, not bytes: the two bytes c3 bc become &#252; and the
    // four-byte character becomes &#127929;. Restoring that form must save the same text again.
    EXPECT_NE (saved.find ("note=\"Gr&#252;&#223; &#8594; &#127929;\""), std::string::npos);

    VexloProcessor again;
    restore (again, saved);
    EXPECT_EQ (save (again), saved);
}

// A field that promises 100000 bytes is accepted and the text is read from what is there, whereas
// lengths of 0 and -1 are refused. The next save writes the true length.
TEST (State, LengthFieldLargerThanTheDataStillRestores)
{
    const auto text = xmlHeader + "<PARAMS>" + paramElement ("gain", "-30.0") + paramElement ("polarity", "1.0") + paramElement ("velocity", "1.0") + "</PARAMS>";

    VexloProcessor processor;
    restore (processor, blobWithLength (text, 100000));

    EXPECT_EQ (processor.parameters.getRawParameterValue ("gain")->load(), -30.0f);
    EXPECT_EQ (processor.parameters.getRawParameterValue ("polarity")->load(), 1.0f);
    EXPECT_EQ (save (processor), blob (text));
}

TEST (State, ForeignRootNameIsAcceptedAndWrittenBack)
{
    const auto text = xmlHeader + "<OTHER>" + paramElement ("gain", "-3.0") + paramElement ("polarity", "0.0") + paramElement ("velocity", "1.0") + "</OTHER>";

    VexloProcessor processor;
    restore (processor, blob (text));

    EXPECT_EQ (processor.parameters.getRawParameterValue ("gain")->load(), -3.0f);
    EXPECT_EQ (processor.parameters.getRawParameterValue ("velocity")->load(), 1.0f);
    EXPECT_EQ (save (processor), blob (text));
}

// "mix" is no parameter, yet its element stays between gain and polarity, and the unknown
// attribute on the root stays as well. All values are already in the form a save writes, so the
// whole blob can be compared.
TEST (State, UnknownChildIsKeptInPlace)
{
    const auto text = xmlHeader + "<PARAMS guiScale=\"2.0\" other=\"x\">" + paramElement ("gain", "-3.0") + paramElement ("mix", "0.25")
                      + paramElement ("polarity", "1.0") + paramElement ("velocity", "0.0") + "</PARAMS>";

    VexloProcessor processor;
    restore (processor, blob (text));

    EXPECT_EQ (processor.parameters.getRawParameterValue ("polarity")->load(), 1.0f);
    EXPECT_EQ (save (processor), blob (text));
}

// Replacing non-finite values applies only to real parameters; the "nan" of an unknown element is
// kept as text.
TEST (State, UnknownChildKeepsEvenANonFiniteValue)
{
    const auto text = xmlHeader + "<PARAMS>" + paramElement ("gain", "-3.0") + paramElement ("mix", "nan")
                      + paramElement ("polarity", "1.0") + paramElement ("velocity", "0.0") + "</PARAMS>";

    VexloProcessor processor;
    restore (processor, blob (text));

    EXPECT_EQ (processor.parameters.getRawParameterValue ("gain")->load(), -3.0f);
    EXPECT_EQ (save (processor), blob (text));
}

TEST (State, MissingChildGetsItsDefaultAndIsAppendedLast)
{
    VexloProcessor processor;
    // Both switches are turned on first. Velocity is missing from the document, so it must fall
    // back to 0 and not keep the 1 it had. The document's own order, polarity before gain,
    // survives, and the missing element is added after them.
    setParameter (processor, "velocity", 1.0f);
    setParameter (processor, "polarity", 1.0f);

    const auto text = xmlHeader + "<PARAMS>" + paramElement ("polarity", "0.0") + paramElement ("gain", "-3.0") + "</PARAMS>";
    restore (processor, blob (text));

    EXPECT_EQ (processor.parameters.getRawParameterValue ("gain")->load(), -3.0f);
    EXPECT_EQ (processor.parameters.getRawParameterValue ("polarity")->load(), 0.0f);
    EXPECT_EQ (processor.parameters.getRawParameterValue ("velocity")->load(), 0.0f);
    EXPECT_EQ (save (processor),
               blob (xmlHeader + "<PARAMS>" + paramElement ("polarity", "0.0") + paramElement ("gain", "-3.0")
                     + paramElement ("velocity", "0.0") + "</PARAMS>"));
}

TEST (State, NonFiniteValuesRestoreTheDefault)
{
    // The last two texts are ordinary numbers to look at, but they overflow to infinity when read,
    // so checking for the words alone would miss them.
    for (const auto* text : { "nan", "NaN", "-nan", "inf", "-inf", "1e999", "-1e999" })
    {
        SCOPED_TRACE (text);
        VexloProcessor processor;
        setParameter (processor, "gain", -20.0f);
        setParameter (processor, "polarity", 1.0f);

        restore (processor, blob (xmlHeader + "<PARAMS>" + paramElement ("gain", text) + paramElement ("polarity", text) + paramElement ("velocity", "1.0") + "</PARAMS>"));

        EXPECT_EQ (processor.parameters.getRawParameterValue ("gain")->load(), 0.0f);
        EXPECT_EQ (processor.parameters.getRawParameterValue ("polarity")->load(), 0.0f);
        EXPECT_EQ (processor.parameters.getRawParameterValue ("velocity")->load(), 1.0f);

        // Renders a note to show that the default also reached the audio: 0 dB, not inverted, at
        // velocity 127 gives exactly 1.0, where a NaN gain would spoil the sample.
        juce::AudioBuffer<float> buffer (2, 16);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 127), 4);
        processor.processBlock (buffer, midi);
        EXPECT_EQ (buffer.getSample (0, 4), 1.0f);

        // Takes the default gain and polarity elements by cutting defaultChildren just before
        // velocity, then adds velocity with the value the document gave.
        EXPECT_EQ (save (processor), blob (xmlHeader + "<PARAMS>" + defaultChildren.substr (0, defaultChildren.find ("<PARAM id=\"velocity\"")) + paramElement ("velocity", "1.0") + "</PARAMS>"));
    }
}

TEST (State, NaNParameterValuesSaveAsTheDefault)
{
#if JUCE_DEBUG
    GTEST_SKIP() << "the framework's ranges assert on NaN where its assertions are on; the Release and ASan runs cover this";
#else
    VexloProcessor processor;
    // A normal value beside the two NaN ones, to show that only the affected parameters are saved
    // as defaults.
    setParameter (processor, "velocity", 1.0f);

    // A host's NaN reaches the parameters as the normalised value itself. (Infinity does not
    // need this: the ranges clamp it.)
    parameter (processor, "gain").setValueNotifyingHost (std::numeric_limits<float>::quiet_NaN());
    parameter (processor, "polarity").setValueNotifyingHost (std::numeric_limits<float>::quiet_NaN());

    const auto saved = save (processor);
    EXPECT_EQ (saved, blob (xmlHeader + "<PARAMS>" + paramElement ("gain", "0.0") + paramElement ("polarity", "0.0") + paramElement ("velocity", "1.0") + "</PARAMS>"))
        << saved.substr (8);

    VexloProcessor restored;
    restore (restored, saved);
    EXPECT_EQ (save (restored), saved);
#endif
}

TEST (State, ADocumentSavesTheSameWhateverTheInstanceHeldBefore)
{
    // The values are valid but not in the form a save writes: "-6" must come out as "-6.0", while
    // 0.7 and 0.2 snap to 1.0 and 0.0.
    const auto document = blob (xmlHeader + "<PARAMS>" + paramElement ("gain", "-6") + paramElement ("polarity", "0.7")
                                + paramElement ("velocity", "0.2") + "</PARAMS>");
    const auto expected = blob (xmlHeader + "<PARAMS>" + paramElement ("gain", "-6.0") + paramElement ("polarity", "1.0")
                                + paramElement ("velocity", "0.0") + "</PARAMS>");

    VexloProcessor fresh;
    restore (fresh, document);
    EXPECT_EQ (save (fresh), expected);

    // This instance already holds the values the document leads to, so restoring changes no
    // parameter. If only changed values were written back, "-6" and "0.7" would remain in its save
    // and differ from the fresh instance's.
    VexloProcessor alreadyThere;
    setParameter (alreadyThere, "gain", -6.0f);
    setParameter (alreadyThere, "polarity", 1.0f);
    restore (alreadyThere, document);
    EXPECT_EQ (save (alreadyThere), expected);
}

TEST (State, RestoredValuesAreClampedAndSnappedToTheRange)
{
    VexloProcessor processor;
    restore (processor, blob (xmlHeader + "<PARAMS>" + paramElement ("gain", "-75.0") + paramElement ("polarity", "0.7") + paramElement ("velocity", "0.2") + "</PARAMS>"));

    EXPECT_EQ (processor.parameters.getRawParameterValue ("gain")->load(), -60.0f);
    EXPECT_EQ (processor.parameters.getRawParameterValue ("polarity")->load(), 1.0f);
    EXPECT_EQ (processor.parameters.getRawParameterValue ("velocity")->load(), 0.0f);
}
} // namespace
