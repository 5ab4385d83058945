#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <vector>

//==============================================================================
/** Delays its input by exactly the latency it reports, a whole number of samples set by its one
    parameter, so that a host's delay compensation can be measured to the sample.

    A change of the latency takes effect at the first sample of the block that carries it: from
    there on, the output is the input delayed by the new latency, and what was still inside the
    delay line is dropped, so the output holds silence until the first sample of input since the
    change comes out. Nothing is played twice and nothing is repeated across the change.

    The host is told of every change (the VST3 latency restart) from the message thread: by a
    timer that follows the parameter, whichever thread set it, since telling the host locks and
    posts; and at once on a restore or when processing is set up. Bypassed, the effect still
    delays. */
class VexloLatencyProcessor final : public juce::AudioProcessor,
                                    private juce::Timer
{
public:
    VexloLatencyProcessor();
    ~VexloLatencyProcessor() override;

    static constexpr int maximumLatency = 16384;
    static constexpr int defaultLatency = 1024;

    //==============================================================================
    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void reset() override;

    using AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<double>&, juce::MidiBuffer&) override;
    bool supportsDoublePrecisionProcessing() const override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    /** Twelve bytes: "VXLT", the format's version (1) and the latency, both as 32-bit
        little-endian integers. A later version may append to them. */
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    juce::AudioProcessorValueTreeState parameters;

private:
    //==============================================================================
    void timerCallback() override;

    template <typename Sample>
    void delay (juce::AudioBuffer<Sample>& buffer);

    void clearDelayLine();

    /** The delay line holds the input as doubles, so that both sample sizes pass through it
        unchanged. A power of two above the longest latency, so that reading back the longest
        latency never meets the sample being written. */
    static constexpr int delayLineLength = 32768;
    static_assert (delayLineLength > maximumLatency && juce::isPowerOfTwo (delayLineLength));

    juce::AudioParameterInt& latency;
    std::array<std::vector<double>, 2> delayLines;
    int writePosition = 0;
    /** The latency the delay line runs at; the audio thread's own. */
    int appliedLatency = defaultLatency;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VexloLatencyProcessor)
};
