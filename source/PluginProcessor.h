/*
 * Declares a plug-in with MIDI in, audio out on one mono or stereo bus, a single program and no
 * editor. The host drives it through processBlock, and parameters is the state that links its
 * parts: the audio callback reads it, while the state methods copy it out or replace it.
 */
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

//==============================================================================
/** Writes a one-sample impulse into every output channel for each MIDI note-on. */
class VexloProcessor final : public juce::AudioProcessor
{
public:
    VexloProcessor();
    ~VexloProcessor() override;

    //==============================================================================
    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;

    using AudioProcessor::processBlock;
    // The using-declaration above keeps the base class's double-precision overload visible, which
    // this override would otherwise hide.
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    // These two have to stay a matching pair, since what one writes is what the other parses when
    // a session is reopened.
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    juce::AudioProcessorValueTreeState parameters;

private:
    //==============================================================================
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VexloProcessor)
};
