#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
namespace vexlo
{
inline const juce::Colour background { 0xff0a0b0e };
inline const juce::Colour text { 0xffe2e8f0 };
inline const juce::Colour inactive { 0xff0e1014 };

/** The one font of the interface: the platform's default monospaced typeface. */
juce::Font monoFont (float height);
} // namespace vexlo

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

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    juce::AudioProcessorValueTreeState parameters;

    /** Held wherever the program itself touches the parameter tree's state: saving, restoring
        and the editor's "guiScale". Hosts normally do all of these on the message thread; the
        lock keeps a host that saves or restores from another thread from meeting a tree that
        the editor is changing. The audio thread never takes it. */
    juce::CriticalSection stateLock;

private:
    //==============================================================================
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VexloProcessor)
};

//==============================================================================
/** Flat, dark drawing for the editor's toggles, slider and labels, sized by the gui scale. */
class VexloLookAndFeel final : public juce::LookAndFeel_V4
{
public:
    VexloLookAndFeel();
    ~VexloLookAndFeel() override;

    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getLabelFont (juce::Label&) override;
    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle, juce::Slider&) override;
    juce::Label* createSliderTextBox (juce::Slider&) override;

    /** The editor's width divided by 400. */
    float scale = 1.0f;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VexloLookAndFeel)
};

//==============================================================================
/** The gain slider and the two switches, resizable in a fixed aspect ratio. */
class VexloEditor final : public juce::AudioProcessorEditor
{
public:
    explicit VexloEditor (VexloProcessor&);
    ~VexloEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    VexloProcessor& processorRef;
    VexloLookAndFeel lookAndFeel;

    juce::Label gainLabel;
    juce::Slider gainSlider;
    juce::ToggleButton polarityToggle;
    juce::ToggleButton velocityToggle;

    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> gainAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> polarityAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> velocityAttachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VexloEditor)
};
