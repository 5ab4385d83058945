// The reference for the bundle benchmarks: an instrument built from the same framework tree
// with the same settings, which renders silence and has no parameters and no editor.

#include <juce_audio_processors/juce_audio_processors.h>

// Gives a host the least it can load and run as a stereo instrument. createPluginFilter makes the
// processor, and each processBlock call then empties the audio and the MIDI it is handed. Nothing
// is carried from one block to the next, so preparing, releasing, and saving or restoring state
// have nothing to do.
class MinimalInstrument final : public juce::AudioProcessor
{
public:
    MinimalInstrument()
        : AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override { return "MinimalInstrument"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}

    using AudioProcessor::processBlock;

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        // The buffer can arrive with old samples in it, so silence has to be written.
        buffer.clear();
        midi.clear();
    }

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MinimalInstrument)
};

// The caller takes ownership of the new processor and deletes it.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new MinimalInstrument();
}
