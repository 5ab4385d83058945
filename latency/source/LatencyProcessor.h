#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <mutex>
#include <vector>

//==============================================================================
/** Delays its input by exactly the latency it reports, a whole number of samples set by its one
    parameter, so that a host's delay compensation can be measured to the sample.

    A change of the latency takes effect at the first sample of the block that carries it: from
    there on, the output is the input delayed by the new latency, and what was still inside the
    delay line is dropped, so the output holds silence until the first sample of input since the
    change comes out. Nothing is played twice and nothing is repeated across the change.

    The latency reported is the one the effect delays by: it is set at once when processing is
    set up and on a restore, on the host's thread that asks for them, so that a host reading it
    next finds it; a change from automation, made on the audio thread, is reported by a timer on
    the message thread, since telling the host locks and posts. Reports are made under one lock,
    one at a time. Bypassed, the effect still delays. */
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

    /** Sets the latency the host reads to the parameter's value, and returns it; from any
        thread but the audio thread, one at a time, reading the value under the same lock so
        that a later report is never overwritten by an older one. Recursive: a host may restart
        the effect from inside the report (kLatencyChanged), which prepares it and reports again. */
    int reportLatency();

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
    std::recursive_mutex reportLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VexloLatencyProcessor)
};
