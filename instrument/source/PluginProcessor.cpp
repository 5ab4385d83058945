#include "PluginProcessor.h"

#include <cmath>

namespace
{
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
    // The values are read before the clear: the block uses the values of the moment it
    // starts, and the look-ups' loads do not queue behind the clear's stores.
    const auto gainDb = parameters.getRawParameterValue ("gain")->load();
    const auto invert = parameters.getRawParameterValue ("polarity")->load() > 0.5f;
    const auto useVelocity = parameters.getRawParameterValue ("velocity")->load() > 0.5f;

    // A host that changes the layout while inactive can leave a channel without memory: such
    // a channel is skipped, not written through.
    auto* const* channels = buffer.getArrayOfWritePointers();
    const auto numChannels = buffer.getNumChannels();
    const auto numSamples = buffer.getNumSamples();

    for (int channel = 0; channel < numChannels; ++channel)
        if (channels[channel] != nullptr)
            juce::FloatVectorOperations::clear (channels[channel], numSamples);

    auto amplitude = juce::Decibels::decibelsToGain (gainDb);

    if (invert)
        amplitude = -amplitude;

    if (numChannels > 0 && numSamples > 0)
    {
        // Events are read where they lie in the buffer: a message object per event would
        // copy, and for long system-exclusive data allocate, on the audio thread.
        for (const auto event : midiMessages)
        {
            // A note-on is three bytes; a truncated one has no velocity to read.
            if (event.numBytes < 3 || (event.data[0] & 0xf0) != 0x90 || event.data[2] == 0)
                continue;

            const auto value = useVelocity ? amplitude * (event.data[2] * (1.0f / 127.0f))
                                           : amplitude;
            const auto position = juce::jlimit (0, numSamples - 1, event.samplePosition);

            for (int channel = 0; channel < numChannels; ++channel)
                if (channels[channel] != nullptr)
                    channels[channel][position] = value;
        }
    }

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
    return new VexloEditor (*this);
}

bool VexloProcessor::hasEditor() const
{
    return true;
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
    auto state = [this]
    {
        const juce::ScopedLock lock (stateLock);
        return parameters.copyState();
    }();

    // A host can set a parameter to NaN (the ranges clamp infinity), which has no text in a
    // document. Such a value is saved as the parameter's default, the value a restore gives it.
    for (auto element : state)
    {
        if (auto* parameter = parameters.getParameter (element.getProperty ("id").toString()))
        {
            if (element.hasProperty ("value") && ! std::isfinite ((double) element.getProperty ("value")))
                element.setProperty ("value", (double) parameter->convertFrom0to1 (parameter->getDefaultValue()), nullptr);
        }
    }

    if (auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

namespace
{
/** The text goes on to the framework's XML parser only when that parser is safe with it:
    - every character up to the first zero byte is complete UTF-8, since the parser decodes a
      multi-byte character without looking for the end of the text, and its own validity
      check lets a truncated character through;
    - no processing instruction follows the XML declaration, since inside an element one that
      is followed by text makes the parser loop for ever.
    Every blob this program writes passes. */
bool textIsSafeToParse (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8)
        return true;

    const auto* bytes = static_cast<const juce::uint8*> (data);
    const auto textLength = juce::jmin ((int) juce::ByteOrder::littleEndianInt (bytes + 4), sizeInBytes - 8);
    const auto* text = bytes + 8;

    auto startsAt = [&] (int i, const char* prefix)
    {
        for (int k = 0; prefix[k] != 0; ++k)
            if (i + k >= textLength || text[i + k] != (juce::uint8) prefix[k])
                return false;

        return true;
    };

    // The declaration, if any, is the text's first markup; it ends at the first "?>".
    auto declarationEnd = 0;

    while (declarationEnd < textLength && juce::CharacterFunctions::isWhitespace ((char) text[declarationEnd]))
        ++declarationEnd;

    if (startsAt (declarationEnd, "<?xml"))
        while (declarationEnd < textLength && text[declarationEnd] != 0 && ! startsAt (declarationEnd, "?>"))
            ++declarationEnd;

    for (int i = 0; i < textLength && text[i] != 0;)
    {
        if (i >= declarationEnd && startsAt (i, "<?"))
            return false;

        const auto lead = text[i];
        const auto continuationBytes = lead < 0x80                    ? 0
                                       : lead >= 0xc2 && lead <= 0xdf ? 1
                                       : lead >= 0xe0 && lead <= 0xef ? 2
                                       : lead >= 0xf0 && lead <= 0xf4 ? 3
                                                                      : -1;

        if (continuationBytes < 0 || i + continuationBytes >= textLength)
            return false;

        for (int k = 1; k <= continuationBytes; ++k)
            if ((text[i + k] & 0xc0) != 0x80)
                return false;

        i += continuationBytes + 1;
    }

    return true;
}

/** XML allows an attribute name once per element; the framework's parser takes a repeat,
    and the tree built from it would save differently from how it restores. */
bool hasRepeatedAttribute (const juce::XmlElement& element)
{
    for (int i = 1; i < element.getNumAttributes(); ++i)
        for (int j = 0; j < i; ++j)
            if (element.getAttributeName (i) == element.getAttributeName (j))
                return true;

    for (const auto* child : element.getChildIterator())
        if (hasRepeatedAttribute (*child))
            return true;

    return false;
}
} // namespace

void VexloProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (! textIsSafeToParse (data, sizeInBytes))
        return;

    auto xml = getXmlFromBinary (data, sizeInBytes);

    if (xml == nullptr || hasRepeatedAttribute (*xml))
        return;

    auto state = juce::ValueTree::fromXml (*xml);

    // A value that reads as NaN or infinity would reach the audio thread unchanged: such a
    // parameter's child restores like one without a value, to the default. Children of no
    // parameter are kept as they are.
    for (auto child : state)
        if (parameters.getParameter (child.getProperty ("id").toString()) != nullptr
            && child.hasProperty ("value") && ! std::isfinite ((double) child.getProperty ("value")))
            child.removeProperty ("value", nullptr);

    // The document is settled before it goes live: each parameter takes the value its child
    // gives it, and the child is given back the value the parameter then holds, as a save
    // writes it. So a document always saves the same whatever the instance held before, and
    // nothing writes into the live tree afterwards, where the framework's timer flushes values
    // under a lock of its own.
    for (const auto* id : { "gain", "polarity", "velocity" })
    {
        auto* parameter = parameters.getParameter (id);

        // The parameter follows the last child that carries its ID; without one, the framework
        // would append one for it after the others, in the same order.
        auto parameterChild = [&]
        {
            for (auto i = state.getNumChildren(); --i >= 0;)
                if (state.getChild (i).getProperty ("id").toString() == id)
                    return state.getChild (i);

            juce::ValueTree appended ("PARAM");
            appended.setProperty ("id", id, nullptr);
            state.appendChild (appended, nullptr);
            return appended;
        }();

        const auto realValue = parameterChild.hasProperty ("value") ? (float) parameterChild.getProperty ("value")
                                                                    : parameter->convertFrom0to1 (parameter->getDefaultValue());

        parameter->setValueNotifyingHost (parameter->convertTo0to1 (realValue));

        const juce::var settled ((double) parameters.getRawParameterValue (id)->load());

        if (parameterChild.getProperty ("value") != settled)
            parameterChild.setProperty ("value", settled, nullptr);
    }

    const juce::ScopedLock lock (stateLock);
    parameters.replaceState (state);
}

//==============================================================================
bool VexloProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    return output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo();
}

//==============================================================================
juce::Font vexlo::monoFont (float height)
{
    return juce::Font (juce::FontOptions (juce::Font::getDefaultMonospacedFontName(), "Regular", height));
}

//==============================================================================
VexloLookAndFeel::VexloLookAndFeel()
{
    setColour (juce::ResizableWindow::backgroundColourId, vexlo::background);
    setColour (juce::Slider::trackColourId, vexlo::text);
    setColour (juce::Slider::backgroundColourId, vexlo::inactive);
    setColour (juce::Slider::thumbColourId, vexlo::text);
    setColour (juce::Slider::textBoxTextColourId, vexlo::text);
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    setColour (juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack);
    setColour (juce::Slider::textBoxHighlightColourId, vexlo::text.withAlpha ((juce::uint8) 0x4c));
    setColour (juce::Label::textColourId, vexlo::text);
    setColour (juce::ToggleButton::textColourId, vexlo::text);
    setColour (juce::TextEditor::textColourId, vexlo::text);
    setColour (juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
}

VexloLookAndFeel::~VexloLookAndFeel() = default;

void VexloLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool, bool)
{
    const auto s = scale;
    const auto height = (float) button.getHeight();
    const juce::Rectangle<float> box (2.0f * s, (height - 16.0f * s) * 0.5f, 16.0f * s, 16.0f * s);

    g.setColour (button.getToggleState() ? vexlo::text : vexlo::inactive);
    g.fillRect (box);

    g.setColour (vexlo::text.withAlpha ((juce::uint8) 0x80));
    g.drawRect (box, juce::jmax (1.0f, s));

    g.setColour (vexlo::text);
    g.setFont (vexlo::monoFont (14.0f * s));

    // Truncated, not rounded, so the text never moves left into the box.
    const auto textX = (int) (16.0f * s + 10.0f * s);
    g.drawText (button.getButtonText(),
                juce::Rectangle<int> (textX, 0, juce::jmax (0, button.getWidth() - textX), button.getHeight()),
                juce::Justification::centredLeft,
                true);
}

juce::Font VexloLookAndFeel::getLabelFont (juce::Label&)
{
    return vexlo::monoFont (14.0f * scale);
}

void VexloLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos, float, float, juce::Slider::SliderStyle, juce::Slider&)
{
    const auto thickness = 3.0f * scale;
    const auto centreY = (float) y + (float) height * 0.5f;
    const auto top = centreY - thickness / 2.0f;

    g.setColour (vexlo::inactive);
    g.fillRoundedRectangle ((float) x, top, (float) width, thickness, thickness / 2.0f);

    g.setColour (vexlo::text);
    g.fillRoundedRectangle ((float) x, top, sliderPos - (float) x, thickness, thickness / 2.0f);

    const auto radius = 6.5f * scale;
    g.fillEllipse (sliderPos - radius, centreY - radius, 2.0f * radius, 2.0f * radius);
}

juce::Label* VexloLookAndFeel::createSliderTextBox (juce::Slider& slider)
{
    auto* label = LookAndFeel_V4::createSliderTextBox (slider);
    label->setJustificationType (juce::Justification::centredRight);
    return label;
}

//==============================================================================
namespace
{
const juce::Identifier guiScaleId { "guiScale" };
constexpr double defaultGuiScale = 1.05;
constexpr double minimumGuiScale = 0.5;
constexpr double maximumGuiScale = 5.0;

/** The stored scale, or the default when it is missing or not a positive number; values
    beyond the size limits are brought inside them. */
float readStoredGuiScale (const juce::ValueTree& state)
{
    const auto stored = (double) state.getProperty (guiScaleId, defaultGuiScale);

    if (! std::isfinite (stored) || stored <= 0.0)
        return (float) defaultGuiScale;

    return (float) juce::jlimit (minimumGuiScale, maximumGuiScale, stored);
}
} // namespace

VexloEditor::VexloEditor (VexloProcessor& p)
    : AudioProcessorEditor (p),
      processorRef (p)
{
    setLookAndFeel (&lookAndFeel);

    gainLabel.setText ("Gain", juce::dontSendNotification);
    gainLabel.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (gainLabel);

    gainSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    gainSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 76, 22);
    gainSlider.setTextValueSuffix (" dB");
    addAndMakeVisible (gainSlider);

    polarityToggle.setButtonText ("Invert polarity");
    velocityToggle.setButtonText ("Use velocity");
    addAndMakeVisible (polarityToggle);
    addAndMakeVisible (velocityToggle);

    auto& parameters = processorRef.parameters;
    gainAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (parameters, "gain", gainSlider);
    polarityAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (parameters, "polarity", polarityToggle);
    velocityAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (parameters, "velocity", velocityToggle);

    // Read before the limits are set: applying them lays the editor out at its minimum
    // size, which overwrites the stored scale.
    const auto storedScale = [&]
    {
        const juce::ScopedLock lock (processorRef.stateLock);
        return readStoredGuiScale (parameters.state);
    }();

    setResizable (true, true);
    getConstrainer()->setFixedAspectRatio (400.0 / 106.0);
    setResizeLimits (200, 53, 2000, 530);
    setSize (juce::roundToInt (400.0f * storedScale), juce::roundToInt (106.0f * storedScale));
}

VexloEditor::~VexloEditor()
{
    setLookAndFeel (nullptr);
}

void VexloEditor::paint (juce::Graphics& g)
{
    g.fillAll (vexlo::background);
}

void VexloEditor::resized()
{
    const auto s = (float) getWidth() / 400.0f;

    lookAndFeel.scale = s;

    {
        const juce::ScopedLock lock (processorRef.stateLock);
        processorRef.parameters.state.setProperty (guiScaleId, (double) s, nullptr);
    }

    gainLabel.setFont (vexlo::monoFont (14.0f * s));
    gainSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, juce::roundToInt (76.0f * s), juce::roundToInt (22.0f * s));

    const auto rowHeight = juce::roundToInt (26.0f * s);
    const auto gap = juce::roundToInt (12.0f * s);
    const auto margin = juce::roundToInt (18.0f * s);
    const auto blockHeight = gap + 2 * rowHeight;

    juce::Rectangle<int> block (margin, (getHeight() - blockHeight) / 2, getWidth() - 2 * margin, blockHeight);

    auto firstRow = block.removeFromTop (rowHeight);
    gainLabel.setBounds (firstRow.removeFromLeft (juce::roundToInt (48.0f * s)));
    firstRow.removeFromLeft (juce::roundToInt (34.0f * s));
    gainSlider.setBounds (firstRow);

    block.removeFromTop (gap);
    auto secondRow = block.removeFromTop (rowHeight);

    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (vexlo::monoFont (14.0f * s), velocityToggle.getButtonText(), 0.0f, 0.0f);
    const auto textWidth = juce::roundToInt (glyphs.getBoundingBox (0, -1, true).getWidth());

    // The toggle's text starts one row height in, at 26 base pixels; the rest is slack.
    velocityToggle.setBounds (secondRow.removeFromRight (rowHeight + textWidth + 5));
    polarityToggle.setBounds (secondRow);

    repaint();
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VexloProcessor();
}
