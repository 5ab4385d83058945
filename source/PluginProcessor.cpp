/*
 * Turns MIDI note-ons into single-sample impulses in an otherwise silent output. Three parameters
 * live in a value tree state, which processBlock reads near the start of a block and the state
 * methods save and restore as XML packed into binary. Nothing else is carried from one block to
 * the next, so there is nothing to prepare, to release or to let ring out.
 */
#include "PluginProcessor.h"

namespace
{
// processBlock looks the parameters up by these IDs and dereferences the result at once, and saved
// states hold them too, so renaming one here alone breaks both. The 0 dB upper limit keeps an
// impulse within full scale.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "gain", 0 },
                                                             "Gain (dB)",
                                                             juce::NormalisableRange<float> (-60.0f, 0.0f, 0.1f, 1.0f),
                                                             0.0f));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "polarity", 0 },
                                                            "Invert Polarity",
                                                            false));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "velocity", 0 },
                                                            "Use Velocity",
                                                            false));
    return layout;
}
} // namespace

//==============================================================================
VexloProcessor::VexloProcessor()
    : AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, juce::Identifier ("PARAMS"), createParameterLayout())
{
}

VexloProcessor::~VexloProcessor() = default;

//==============================================================================
const juce::String VexloProcessor::getName() const
{
    return "Vexlo";
}

void VexloProcessor::prepareToPlay (double, int)
{
}

void VexloProcessor::releaseResources()
{
}

void VexloProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    // There is no input bus and the buffer may arrive with old data in it, so samples without a
    // note have to be silenced here.
    buffer.clear();

    // The values are atomics read once per block, without a lock; a change made meanwhile is heard
    // from the next block.
    const auto gainDb = parameters.getRawParameterValue ("gain")->load();
    const auto invert = parameters.getRawParameterValue ("polarity")->load() > 0.5f;
    const auto useVelocity = parameters.getRawParameterValue ("velocity")->load() > 0.5f;

    auto amplitude = juce::Decibels::decibelsToGain (gainDb);

    if (invert)
        amplitude = -amplitude;

    const auto numChannels = buffer.getNumChannels();
    const auto numSamples = buffer.getNumSamples();

    if (numChannels > 0 && numSamples > 0)
    {
        // Events are read where they lie in the buffer: a message object per event would
        // copy, and for long system-exclusive data allocate, on the audio thread.
        for (const auto event : midiMessages)
        {
            // A note-on is three bytes; a truncated one has no velocity to read.
            if (event.numBytes < 3 || (event.data[0] & 0xf0) != 0x90 || event.data[2] == 0)
                continue;

            // With velocity in use, -20 dB, inverted polarity and velocity 64 give -0.1 * 64 /
            // 127, about -0.05. Otherwise every note gets the full amplitude.
            const auto value = useVelocity ? amplitude * (event.data[2] * (1.0f / 127.0f))
                                           : amplitude;
            // setSample does no range check in release builds, so a position past the end is
            // pulled in: 512 in a block of 512 becomes 511. It also replaces rather than adds, so
            // of two note-ons on one sample the later in the MIDI buffer wins.
            const auto position = juce::jlimit (0, numSamples - 1, event.samplePosition);

            for (int channel = 0; channel < numChannels; ++channel)
                buffer.setSample (channel, position, value);
        }
    }

    // Emptied so that the incoming notes are not passed on as output, in keeping with
    // producesMidi.
    midiMessages.clear();
}

//==============================================================================
double VexloProcessor::getTailLengthSeconds() const
{
    return 0.0;
}

bool VexloProcessor::acceptsMidi() const
{
    return true;
}

bool VexloProcessor::producesMidi() const
{
    return false;
}

bool VexloProcessor::isMidiEffect() const
{
    return false;
}

//==============================================================================
juce::AudioProcessorEditor* VexloProcessor::createEditor()
{
    return nullptr;
}

bool VexloProcessor::hasEditor() const
{
    return false;
}

//==============================================================================
int VexloProcessor::getNumPrograms()
{
    return 1;
}

int VexloProcessor::getCurrentProgram()
{
    return 0;
}

void VexloProcessor::setCurrentProgram (int)
{
}

const juce::String VexloProcessor::getProgramName (int)
{
    return {};
}

void VexloProcessor::changeProgramName (int, const juce::String&)
{
}

//==============================================================================
void VexloProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // copyState hands back a separate copy of the tree, so the XML is built from a snapshot while
    // parameters may go on changing.
    if (auto xml = parameters.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void VexloProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Data that is not in the form copyXmlToBinary writes gives a null pointer, and the current
    // parameters stay as they are.
    if (auto xml = getXmlFromBinary (data, sizeInBytes))
        parameters.replaceState (juce::ValueTree::fromXml (*xml));
}

//==============================================================================
bool VexloProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    return output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo();
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VexloProcessor();
}
