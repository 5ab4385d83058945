#include "LatencyProcessor.h"

namespace
{
/** Whole samples: discrete, so that hosts offer every value from 0 to 16384 and no other. */
class WholeSamplesParameter final : public juce::AudioParameterInt
{
public:
    using AudioParameterInt::AudioParameterInt;

    bool isDiscrete() const override { return true; }

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WholeSamplesParameter)
};

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<WholeSamplesParameter> (juce::ParameterID { "latency", 1 },
                                                         "Latency (samples)",
                                                         0,
                                                         VexloLatencyProcessor::maximumLatency,
                                                         VexloLatencyProcessor::defaultLatency));
    return layout;
}

constexpr char stateMagic[4] = { 'V', 'X', 'L', 'T' };
constexpr juce::uint32 stateVersion = 1;
constexpr int stateSize = 12;

/** How soon the host hears of a latency that changed with the audio or from its controller
    while no host call reported it. */
constexpr int reportPeriodMilliseconds = 20;
} // namespace

//==============================================================================
VexloLatencyProcessor::VexloLatencyProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, juce::Identifier ("PARAMS"), createParameterLayout()),
      latency (*dynamic_cast<juce::AudioParameterInt*> (parameters.getParameter ("latency")))
{
    for (auto& line : delayLines)
        line.assign ((size_t) delayLineLength, 0.0);

    reportLatency();
    startTimer (reportPeriodMilliseconds);
}

VexloLatencyProcessor::~VexloLatencyProcessor()
{
    stopTimer();
}

//==============================================================================
const juce::String VexloLatencyProcessor::getName() const
{
    return "Vexlo Latency";
}

void VexloLatencyProcessor::prepareToPlay (double, int)
{
    clearDelayLine();
    appliedLatency = reportLatency();
}

void VexloLatencyProcessor::releaseResources()
{
}

void VexloLatencyProcessor::reset()
{
    clearDelayLine();
}

void VexloLatencyProcessor::clearDelayLine()
{
    for (auto& line : delayLines)
        std::fill (line.begin(), line.end(), 0.0);

    writePosition = 0;
}

//==============================================================================
template <typename Sample>
void VexloLatencyProcessor::delay (juce::AudioBuffer<Sample>& buffer)
{
    const auto requested = latency.get();

    // The new latency starts on this block's first sample, with nothing of the old delay line
    // left to come out.
    if (requested != appliedLatency)
    {
        clearDelayLine();
        appliedLatency = requested;
    }

    // An LV2 host reads the latency from a port written after each block, with no call of its
    // own to wait for: the port says the delay this block has, from this block on.
    if (wrapperType == wrapperType_LV2 && getLatencySamples() != appliedLatency)
        setLatencySamples (appliedLatency);

    auto* const* channels = buffer.getArrayOfWritePointers();
    const auto numSamples = buffer.getNumSamples();
    constexpr auto mask = delayLineLength - 1;

    // A host that changes the layout while inactive can leave a channel without memory: such
    // a channel is skipped, not written through.
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
    {
        auto* samples = channels[channel];

        if (samples == nullptr)
            continue;

        if (channel >= (int) delayLines.size())
        {
            juce::FloatVectorOperations::clear (samples, numSamples);
            continue;
        }

        auto* line = delayLines[(size_t) channel].data();
        auto position = writePosition;

        for (int i = 0; i < numSamples; ++i)
        {
            line[position] = (double) samples[i];
            samples[i] = (Sample) line[(position - appliedLatency) & mask];
            position = (position + 1) & mask;
        }
    }

    writePosition = (writePosition + numSamples) & mask;
}

void VexloLatencyProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    delay (buffer);
}

void VexloLatencyProcessor::processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer&)
{
    delay (buffer);
}

// Bypassed, the output keeps its place in time: it is the input, delayed by the latency the
// host compensates for.
void VexloLatencyProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    delay (buffer);
}

void VexloLatencyProcessor::processBlockBypassed (juce::AudioBuffer<double>& buffer, juce::MidiBuffer&)
{
    delay (buffer);
}

bool VexloLatencyProcessor::supportsDoublePrecisionProcessing() const
{
    return true;
}

//==============================================================================
void VexloLatencyProcessor::timerCallback()
{
    reportLatency();
}

int VexloLatencyProcessor::reportLatency()
{
    const std::scoped_lock lock (reportLock);
    const auto reported = latency.get();
    setLatencySamples (reported);
    return reported;
}

//==============================================================================
double VexloLatencyProcessor::getTailLengthSeconds() const
{
    const auto sampleRate = getSampleRate();
    return sampleRate > 0.0 ? latency.get() / sampleRate : 0.0;
}

bool VexloLatencyProcessor::acceptsMidi() const
{
    return false;
}

bool VexloLatencyProcessor::producesMidi() const
{
    return false;
}

juce::AudioProcessorEditor* VexloLatencyProcessor::createEditor()
{
    return nullptr;
}

bool VexloLatencyProcessor::hasEditor() const
{
    return false;
}

//==============================================================================
int VexloLatencyProcessor::getNumPrograms()
{
    return 1;
}

int VexloLatencyProcessor::getCurrentProgram()
{
    return 0;
}

void VexloLatencyProcessor::setCurrentProgram (int)
{
}

const juce::String VexloLatencyProcessor::getProgramName (int)
{
    return "Default";
}

void VexloLatencyProcessor::changeProgramName (int, const juce::String&)
{
}

//==============================================================================
void VexloLatencyProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::MemoryOutputStream stream (destData, false);
    stream.write (stateMagic, sizeof (stateMagic));
    stream.writeInt ((int) stateVersion);
    stream.writeInt (latency.get());
}

void VexloLatencyProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Anything but a state of this format, or a latency out of range, leaves the effect as it
    // was: a damaged project must not silently move audio by some other amount.
    if (data == nullptr || sizeInBytes < stateSize)
        return;

    const auto* bytes = static_cast<const char*> (data);

    if (std::memcmp (bytes, stateMagic, sizeof (stateMagic)) != 0
        || juce::ByteOrder::littleEndianInt (bytes + 4) != stateVersion)
        return;

    const auto restored = (int) juce::ByteOrder::littleEndianInt (bytes + 8);

    if (restored < 0 || restored > maximumLatency)
        return;

    latency.setValueNotifyingHost (latency.convertTo0to1 ((float) restored));
    reportLatency();
}

//==============================================================================
bool VexloLatencyProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    return (output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo())
           && layouts.getMainInputChannelSet() == output;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VexloLatencyProcessor();
}
