/*
 * Checks the plugin editor by opening it on a processor, finding its controls, and comparing
 * bounds, values and pixels with worked-out numbers. What ties the editor tests together is the
 * "guiScale" property: opening an editor reads it to choose a size, and each layout writes the
 * width divided by 400 back, so a test sets it before opening and reads it afterwards. The drawing
 * tests need no editor: they set the scale on a look-and-feel by hand, paint into a blank image
 * and probe single pixels. Layout and drawing are repeated over several scales, because rounding
 * to whole pixels differs between them.
 */
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace
{
//==============================================================================
/** The editor's children, found by type and text as a user would find them. */
struct Controls
{
    // The pointers are borrowed from the editor, so a Controls must not be used once its editor
    // has been deleted. The checks at the end are EXPECTs because ASSERT returns from its
    // function, which GoogleTest does not allow in a constructor.
    explicit Controls (juce::Component& editor)
    {
        // Only direct children are visited. The slider's text box is itself a Label, but it sits
        // inside the slider and so cannot be taken for the gain label.
        for (auto* child : editor.getChildren())
        {
            // The two toggles share a type, so the button text tells them apart: any toggle not
            // reading "Use velocity" counts as the polarity switch. If two children matched the
            // same pointer, the later one would win.
            if (auto* l = dynamic_cast<juce::Label*> (child))
                label = l;
            else if (auto* s = dynamic_cast<juce::Slider*> (child))
                slider = s;
            else if (auto* t = dynamic_cast<juce::ToggleButton*> (child))
                (t->getButtonText() == "Use velocity" ? velocity : polarity) = t;
        }

        EXPECT_NE (label, nullptr);
        EXPECT_NE (slider, nullptr);
        EXPECT_NE (polarity, nullptr);
        EXPECT_NE (velocity, nullptr);
    }

    juce::Label* label = nullptr;
    juce::Slider* slider = nullptr;
    juce::ToggleButton* polarity = nullptr;
    juce::ToggleButton* velocity = nullptr;
};

// The cast doubles as a check that the editor has installed its own look-and-feel, since a
// component without one falls back to its parent's or the default.
VexloLookAndFeel& lookAndFeelOf (juce::Component& editor)
{
    auto* lookAndFeel = dynamic_cast<VexloLookAndFeel*> (&editor.getLookAndFeel());
    EXPECT_NE (lookAndFeel, nullptr);
    return *lookAndFeel;
}

// createEditor hands its result to the caller, so the unique_ptr deletes it. The editor keeps a
// reference to the processor; the tests therefore declare the processor first, so that the editor
// is destroyed before it.
std::unique_ptr<juce::AudioProcessorEditor> openEditor (VexloProcessor& processor)
{
    return std::unique_ptr<juce::AudioProcessorEditor> (processor.createEditor());
}

// Gives a void var while the property has never been set. The property holds a double made from a
// float, so an opening at 420 pixels leaves 1.0499999523162842, not 1.05.
juce::var storedScale (VexloProcessor& processor)
{
    return processor.parameters.state.getProperty ("guiScale");
}

// Measures with the interface's own font, so expected toggle widths follow whichever monospaced
// face the platform has. In getBoundingBox, -1 takes in all glyphs from the first on and true
// counts the space between the words.
int measuredTextWidth (const juce::String& text, float scale)
{
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (vexlo::monoFont (14.0f * scale), text, 0.0f, 0.0f);
    return juce::roundToInt (glyphs.getBoundingBox (0, -1, true).getWidth());
}

//==============================================================================
TEST (Editor, ProcessorHasOne)
{
    VexloProcessor processor;
    EXPECT_TRUE (processor.hasEditor());

    auto editor = openEditor (processor);
    ASSERT_NE (dynamic_cast<VexloEditor*> (editor.get()), nullptr);
    EXPECT_TRUE (editor->isResizable());
}

// One editor size with the layout expected from it. The last four numbers are shared by both
// toggles, whose exact widths depend on the typeface and are worked out in the test.
struct LayoutCase
{
    int width, height;
    float scale;
    juce::Rectangle<int> label, slider;
    int textBoxWidth, textBoxHeight;
    int margin, rowHeight, contentWidth, secondRowY;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LayoutCase. Without it a failing case would be printed as raw bytes.
void PrintTo (const LayoutCase& c, std::ostream* os)
{
    *os << c.width << " x " << c.height;
}

class Layout : public testing::TestWithParam<LayoutCase>
{
};

TEST_P (Layout, FollowsTheGuiScale)
{
    const auto& c = GetParam();

    VexloProcessor processor;
    auto editor = openEditor (processor);
    // setSize lays the editor out at once, so everything below can be read straight away without
    // running a message loop.
    editor->setSize (c.width, c.height);

    ASSERT_EQ (editor->getWidth(), c.width);
    ASSERT_EQ (editor->getHeight(), c.height);

    // The scale is compared exactly, as a float; the stored property is compared after widening
    // the same float to double, since a double literal such as 1.05 would not match it.
    EXPECT_EQ (lookAndFeelOf (*editor).scale, c.scale);
    EXPECT_EQ (static_cast<double> (storedScale (processor)), static_cast<double> (c.scale));

    Controls controls (*editor);
    EXPECT_EQ (controls.label->getBounds(), c.label);
    EXPECT_EQ (controls.label->getFont().getHeight(), 14.0f * c.scale);
    EXPECT_EQ (controls.slider->getBounds(), c.slider);
    EXPECT_EQ (controls.slider->getTextBoxWidth(), c.textBoxWidth);
    EXPECT_EQ (controls.slider->getTextBoxHeight(), c.textBoxHeight);
    EXPECT_EQ (controls.slider->getTextBoxPosition(), juce::Slider::TextBoxRight);

    // The toggle is as wide as a square of the row height, the text and 5 pixels, but no wider
    // than the content. It sits flush right and the polarity toggle takes the rest of the row. At
    // 420 wide with text of 91: 27 + 91 + 5 = 123, so it starts at 19 + 382 - 123 = 278.
    const auto velocityWidth = std::min (c.rowHeight + measuredTextWidth ("Use velocity", c.scale) + 5, c.contentWidth);
    EXPECT_EQ (controls.velocity->getBounds(),
               juce::Rectangle<int> (c.margin + c.contentWidth - velocityWidth, c.secondRowY, velocityWidth, c.rowHeight));
    EXPECT_EQ (controls.polarity->getBounds(),
               juce::Rectangle<int> (c.margin, c.secondRowY, c.contentWidth - velocityWidth, c.rowHeight));
}

// In the first case the margins leave 420 - 2 * 19 = 382 for content, and the slider ends at 105 +
// 296 = 401, the same right edge. The two rows and the gap span 62 + 27 - 22 = 67 pixels, centred
// in 111: (111 - 67) / 2 = 22. The scale comes from the width alone; 840 by 222 still gives 2.1,
// although the exact ratio would be 222.6 high, and the height only moves the rows.
INSTANTIATE_TEST_SUITE_P (Sizes,
                          Layout,
                          testing::Values (LayoutCase { 420, 111, 1.05f, { 19, 22, 50, 27 }, { 105, 22, 296, 27 }, 80, 23, 19, 27, 382, 62 },
                                           LayoutCase { 200, 53, 0.5f, { 9, 10, 24, 13 }, { 50, 10, 141, 13 }, 38, 11, 9, 13, 182, 29 },
                                           LayoutCase { 2000, 530, 5.0f, { 90, 105, 240, 130 }, { 500, 105, 1410, 130 }, 380, 110, 90, 130, 1820, 295 },
                                           LayoutCase { 300, 80, 0.75f, { 14, 15, 36, 20 }, { 76, 15, 210, 20 }, 57, 16, 14, 20, 272, 44 },
                                           LayoutCase { 840, 222, 2.1f, { 38, 43, 101, 55 }, { 210, 43, 592, 55 }, 160, 46, 38, 55, 764, 123 }),
                          [] (const testing::TestParamInfo<LayoutCase>& paramInfo)
                          {
                              // Test names may hold only letters, digits and underscores and must
                              // be unique within the suite, so the size is written as "420x111".
                              return std::to_string (paramInfo.param.width) + "x" + std::to_string (paramInfo.param.height);
                          });

TEST (Editor, ToggleWidthsForTheInstalledTypeface)
{
    // Pinned for DejaVu Sans Mono, the monospaced face the set-up installs: a change of
    // typeface moves these and shows up here.
#if JUCE_LINUX
    VexloProcessor processor;
    auto editor = openEditor (processor);
    Controls controls (*editor);

    // The general layout test measures the text itself, so it would pass with any face; these
    // fixed numbers are what notices a different one.
    EXPECT_EQ (measuredTextWidth ("Use velocity", 1.05f), 91);
    EXPECT_EQ (controls.velocity->getBounds(), juce::Rectangle<int> (278, 62, 123, 27));
    EXPECT_EQ (controls.polarity->getBounds(), juce::Rectangle<int> (19, 62, 259, 27));
#else
    GTEST_SKIP() << "pinned for DejaVu Sans Mono, the Linux set-up's face; this platform has a monospaced face of its own";
#endif
}

TEST (Editor, RowTooNarrowForTheTextGivesItAll)
{
    // Far narrower than the limits allow, which only a direct setSize can reach.
    VexloProcessor processor;
    auto editor = openEditor (processor);
    // At this width the margins round away and the content is 4 pixels wide. The velocity toggle
    // would want at least the 5 pixels of padding, so it is cut to 4 and the polarity toggle is
    // left with 0, not a negative width.
    editor->setSize (4, 53);

    Controls controls (*editor);
    EXPECT_EQ (controls.velocity->getWidth(), 4);
    EXPECT_EQ (controls.polarity->getWidth(), 0);
}

TEST (Editor, ExtraPixelGoesBelowTheBlock)
{
    VexloProcessor processor;
    auto editor = openEditor (processor);
    editor->setSize (200, 53);

    Controls controls (*editor);
    // Rows of 13 with a gap of 6 make a block of 32, leaving 21 pixels of the 53. Half of that
    // rounds down to 10 above, and the remaining 11 fall below.
    EXPECT_EQ (controls.label->getY(), 10);
    EXPECT_EQ (53 - controls.velocity->getBottom(), 11);
}

//==============================================================================
/** Records every value written to "guiScale" while it is attached. */
struct GuiScaleWrites final : private juce::ValueTree::Listener
{
    // A ValueTree is a handle to shared data, so this copy sees writes made through the
    // processor's own handle. Listeners belong to the handle they were added to, which is why the
    // copy is kept as a member and the same one is used to remove the listener.
    explicit GuiScaleWrites (juce::ValueTree treeIn)
        : tree (treeIn)
    {
        tree.addListener (this);
    }

    ~GuiScaleWrites() override
    {
        tree.removeListener (this);
    }

    // ValueTree calls this only when a property really changes; writing the value already stored
    // leaves no entry. The tests below rely on that.
    void valueTreePropertyChanged (juce::ValueTree& changed, const juce::Identifier& property) override
    {
        if (property == juce::Identifier ("guiScale"))
            values.push_back (static_cast<double> (changed.getProperty (property)));
    }

    juce::ValueTree tree;
    std::vector<double> values;
};

TEST (EditorConstruction, FreshInstanceOpensAtTheDefaultSize)
{
    VexloProcessor processor;
    GuiScaleWrites writes (processor.parameters.state);

    auto editor = openEditor (processor);

    EXPECT_EQ (editor->getBounds(), juce::Rectangle<int> (0, 0, 420, 111));
    EXPECT_EQ (storedScale (processor), juce::var (1.0499999523162842));
    // Opening lays the editor out twice: first at the minimum width, 200 / 400 = 0.5, then at 420.
    // The first pass overwrites the property, so the editor must have read the stored scale before
    // it.
    EXPECT_EQ (writes.values, (std::vector<double> { 0.5, 1.0499999523162842 }));

    auto* constrainer = editor->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getFixedAspectRatio(), 400.0 / 106.0);
    EXPECT_EQ (constrainer->getMinimumWidth(), 200);
    EXPECT_EQ (constrainer->getMinimumHeight(), 53);
    EXPECT_EQ (constrainer->getMaximumWidth(), 2000);
    EXPECT_EQ (constrainer->getMaximumHeight(), 530);
}

TEST (EditorConstruction, StoredScaleSetsTheOpeningSize)
{
    {
        VexloProcessor processor;
        processor.parameters.state.setProperty ("guiScale", 0.5, nullptr);
        GuiScaleWrites writes (processor.parameters.state);

        auto editor = openEditor (processor);
        EXPECT_EQ (editor->getBounds(), juce::Rectangle<int> (0, 0, 200, 53));
        EXPECT_TRUE (writes.values.empty()) << "the one layout pass writes the value already stored";
    }

    {
        // The passing 0.5 from the minimum size is recorded here too, yet the editor opens at 2.0
        // * 400 = 800 by 2.0 * 106 = 212. Reading the property after that first layout would open
        // it at 200 instead.
        VexloProcessor processor;
        processor.parameters.state.setProperty ("guiScale", 2.0, nullptr);
        GuiScaleWrites writes (processor.parameters.state);

        auto editor = openEditor (processor);
        EXPECT_EQ (editor->getBounds(), juce::Rectangle<int> (0, 0, 800, 212));
        EXPECT_EQ (writes.values, (std::vector<double> { 0.5, 2.0 }));
    }
}

// Values that are not positive finite numbers fall back to the default width of 420, while finite
// positive ones are clamped to 200 to 2000. Infinity therefore gives 420 but 1.0e300 gives 2000;
// the latter is finite only as a double, so narrowing it to float before clamping would lose the
// difference. Numeric text is accepted as a number.
TEST (EditorConstruction, StoredScaleOutsideTheLimits)
{
    const struct
    {
        const char* name;
        juce::var stored;
        int width, height;
    } cases[] = {
        { "missing", juce::var(), 420, 111 },
        { "zero", 0.0, 420, 111 },
        { "negative", -2.0, 420, 111 },
        { "NaN", std::numeric_limits<double>::quiet_NaN(), 420, 111 },
        { "infinite", std::numeric_limits<double>::infinity(), 420, 111 },
        { "minus infinite", -std::numeric_limits<double>::infinity(), 420, 111 },
        { "text that is no number", "wide", 420, 111 },
        { "text NaN", "nan", 420, 111 },
        { "text too large for a double", "1e999", 420, 111 },
        { "below the minimum", 0.1, 200, 53 },
        { "above the maximum", 7.0, 2000, 530 },
        { "huge", 1.0e300, 2000, 530 },
        { "a number as text", "2.0", 800, 212 },
        { "one", 1, 400, 106 },
        { "five", 5.0, 2000, 530 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        VexloProcessor processor;

        // A void entry means the property is left out altogether, as in a new instance.
        if (! c.stored.isVoid())
            processor.parameters.state.setProperty ("guiScale", c.stored, nullptr);

        auto editor = openEditor (processor);
        EXPECT_EQ (editor->getWidth(), c.width);
        EXPECT_EQ (editor->getHeight(), c.height);
        // After opening, the property holds the scale really in use, so an unusable or clamped
        // value has been replaced: 7.0 becomes 2000 / 400 = 5.0.
        EXPECT_EQ (static_cast<double> (storedScale (processor)), static_cast<double> (static_cast<float> (c.width) / 400.0f));
    }
}

TEST (EditorConstruction, ControlsAreBoundToTheParameters)
{
    VexloProcessor processor;
    auto editor = openEditor (processor);
    Controls controls (*editor);

    EXPECT_EQ (controls.label->getText(), "Gain");
    EXPECT_EQ (controls.polarity->getButtonText(), "Invert polarity");
    EXPECT_EQ (controls.slider->getSliderStyle(), juce::Slider::LinearHorizontal);
    EXPECT_TRUE (controls.slider->isTextBoxEditable());
    EXPECT_EQ (controls.slider->getMinimum(), -60.0);
    EXPECT_EQ (controls.slider->getMaximum(), 0.0);
    EXPECT_EQ (controls.slider->getValue(), 0.0);

    auto* gain = processor.parameters.getParameter ("gain");
    // setValueNotifyingHost takes the normalised 0 to 1 value, so the decibels are converted
    // first. The slider is read on the next line, so the attachment has to pass the change on
    // within the call.
    gain->setValueNotifyingHost (gain->convertTo0to1 (-6.0f));
    EXPECT_EQ (controls.slider->getValue(), -6.0);
    EXPECT_EQ (controls.slider->getTextFromValue (controls.slider->getValue()), "-6.0 dB");

    // The notification must be synchronous: an asynchronous one would wait for the message loop,
    // which does not run before the parameter is read.
    controls.slider->setValue (-12.0, juce::sendNotificationSync);
    EXPECT_EQ (processor.parameters.getRawParameterValue ("gain")->load(), -12.0f);

    controls.polarity->setToggleState (true, juce::sendNotificationSync);
    EXPECT_EQ (processor.parameters.getRawParameterValue ("polarity")->load(), 1.0f);

    auto* velocity = processor.parameters.getParameter ("velocity");
    velocity->setValueNotifyingHost (1.0f);
    EXPECT_TRUE (controls.velocity->getToggleState());
}

//==============================================================================
TEST (EditorLifetime, OpeningAndClosingRepeatedly)
{
    VexloProcessor processor;

    for (int i = 0; i < 20; ++i)
    {
        auto editor = openEditor (processor);
        // The widths run from 200 to 200 + 90 * 19 = 1910, inside the limits, so clamping plays no
        // part and the last width must come back exactly from the stored scale.
        editor->setSize (200 + 90 * i, juce::roundToInt ((200.0f + 90.0f * (float) i) * 106.0f / 400.0f));
        EXPECT_EQ (&editor->getLookAndFeel(), &lookAndFeelOf (*editor));
    }

    auto editor = openEditor (processor);
    EXPECT_EQ (editor->getWidth(), 200 + 90 * 19);
}

TEST (EditorLifetime, RestoreWhileOpenMovesControlsButNotTheSize)
{
    VexloProcessor source;
    // The value is normalised, so 0.5 is halfway along -60 to 0 dB, the -30.0 expected of the
    // slider further down.
    source.parameters.getParameter ("gain")->setValueNotifyingHost (0.5f);
    source.parameters.getParameter ("velocity")->setValueNotifyingHost (1.0f);
    source.parameters.state.setProperty ("guiScale", 3.0, nullptr);
    juce::MemoryBlock saved;
    source.getStateInformation (saved);

    VexloProcessor processor;
    auto editor = openEditor (processor);
    Controls controls (*editor);

    processor.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));

    EXPECT_EQ (editor->getBounds(), juce::Rectangle<int> (0, 0, 420, 111));
    EXPECT_EQ (controls.slider->getValue(), -30.0);
    EXPECT_TRUE (controls.velocity->getToggleState());
    EXPECT_FALSE (controls.polarity->getToggleState());

    // The restored scale stays until the next layout, and takes effect at the next opening.
    EXPECT_EQ (static_cast<double> (storedScale (processor)), 3.0);
    // Laying out at 400 overwrites the restored 3.0 with 1.0, which is why the state is restored
    // once more before the editor is reopened.
    editor->setSize (400, 106);
    EXPECT_EQ (static_cast<double> (storedScale (processor)), 1.0);

    processor.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    // From here on the pointers in controls are dangling and must not be used.
    editor.reset();
    editor = openEditor (processor);
    EXPECT_EQ (editor->getBounds(), juce::Rectangle<int> (0, 0, 1200, 318));
}

//==============================================================================
juce::Colour pixel (const juce::Image& image, float x, float y)
{
    return image.getPixelAt (static_cast<int> (x), static_cast<int> (y));
}

// The tolerance, in steps of 255, absorbs the rounding of blending and anti-aliasing. Each channel
// is checked on its own, so the failing one is named in the output.
void expectColour (juce::Colour actual, juce::Colour expected, int tolerance = 2)
{
    EXPECT_NEAR (actual.getAlpha(), expected.getAlpha(), tolerance) << actual.toDisplayString (true).toStdString();
    EXPECT_NEAR (actual.getRed(), expected.getRed(), tolerance) << actual.toDisplayString (true).toStdString();
    EXPECT_NEAR (actual.getGreen(), expected.getGreen(), tolerance) << actual.toDisplayString (true).toStdString();
    EXPECT_NEAR (actual.getBlue(), expected.getBlue(), tolerance) << actual.toDisplayString (true).toStdString();
}

// Works only on images that started out fully transparent, where any alpha at all means something
// was drawn.
bool columnHasInk (const juce::Image& image, int x)
{
    for (int y = 0; y < image.getHeight(); ++y)
        if (image.getPixelAt (x, y).getAlpha() != 0)
            return true;

    return false;
}

class Drawing : public testing::TestWithParam<float>
{
};

TEST_P (Drawing, ToggleBoxOutlineAndText)
{
    const auto s = GetParam();
    VexloLookAndFeel lookAndFeel;
    lookAndFeel.scale = s;

    const auto height = juce::roundToInt (26.0f * s);
    const auto width = juce::roundToInt (300.0f * s);
    // The expected box is a square of 16 units, from 2 to 18 across and centred vertically; the
    // text begins at 26, cut down to a whole pixel. The outline scales too but never gets thinner
    // than one pixel.
    const auto boxTop = ((float) height - 16.0f * s) * 0.5f;
    const auto boxCentreY = boxTop + 8.0f * s;
    const auto outline = std::max (1.0f, s);
    const auto textX = (int) (26.0f * s);

    juce::ToggleButton button ("Use velocity");
    button.setSize (width, height);

    for (const auto on : { false, true })
    {
        SCOPED_TRACE (on ? "on" : "off");
        button.setToggleState (on, juce::dontSendNotification);

        juce::Image image (juce::Image::ARGB, width, height, true);
        {
            juce::Graphics g (image);
            // Both flags, highlighted and down, are passed as true while the expected colours make
            // no allowance for them: hovering and pressing must not change the drawing.
            lookAndFeel.drawToggleButton (g, button, true, true);
        }

        const auto fill = on ? vexlo::text : vexlo::inactive;
        expectColour (pixel (image, 10.0f * s, boxCentreY), fill);

        // Where the outline covers whole pixels it is exactly the half-transparent text colour over the fill.
        const auto outlined = fill.overlaidWith (vexlo::text.withAlpha ((juce::uint8) 0x80));
        // At scale 0.5 the box starts at pixel 1 with an outline of 1, and at 5 at pixel 10 with
        // an outline of 5, so edge pixels are fully covered. At 1.05 it starts at 2.1, and the
        // edge pixel is a blend whose exact colour is not checked.
        const auto wholePixels = juce::exactlyEqual (std::floor (2.0f * s), 2.0f * s) && juce::exactlyEqual (std::floor (outline), outline);

        if (wholePixels)
        {
            expectColour (pixel (image, 2.0f * s, boxCentreY), outlined, 3);
            expectColour (pixel (image, 18.0f * s - 1.0f, boxCentreY), outlined, 3);
        }

        // When the switch is on, fill and outline are the same colour, so the outline can only be
        // told apart when it is off.
        if (! on)
        {
            EXPECT_NE (pixel (image, 2.0f * s, boxCentreY), fill) << "outline on the left edge";
        }
        EXPECT_EQ (pixel (image, 2.0f * s - 1.0f, boxCentreY).getAlpha(), 0) << "left of the box";
        EXPECT_EQ (pixel (image, 18.0f * s + 1.0f, boxCentreY).getAlpha(), 0) << "right of the box";
        EXPECT_EQ (pixel (image, 10.0f * s, boxTop - 1.0f).getAlpha(), 0) << "above the box";
        EXPECT_EQ (pixel (image, 10.0f * s, boxTop + 16.0f * s + 0.5f).getAlpha(), 0) << "below the box";

        for (int x = juce::roundToInt (18.0f * s) + 1; x < textX; ++x)
            EXPECT_FALSE (columnHasInk (image, x)) << "column " << x << " lies between box and text";

        auto firstInk = textX;

        while (firstInk < width && ! columnHasInk (image, firstInk))
            ++firstInk;

        // A glyph seldom inks its very first column, so a small gap that grows with the scale is
        // allowed: 2 pixels at 0.5 and 11 at 5.
        EXPECT_LE (firstInk - textX, juce::roundToInt (2.0f * s) + 1) << "the text starts at " << textX;
    }
}

TEST_P (Drawing, SliderTrackValueBarAndThumb)
{
    const auto s = GetParam();
    VexloLookAndFeel lookAndFeel;
    lookAndFeel.scale = s;
    juce::Slider slider;

    // The offsets leave a blank border around the slider, so drawing that strays outside its
    // rectangle shows up, and code that ignores x and y fails.
    const int x = 10, y = 4, width = juce::roundToInt (300.0f * s), height = juce::roundToInt (30.0f * s);
    const auto centreY = (float) y + (float) height * 0.5f;
    const auto radius = 6.5f * s;
    const auto sliderPos = (float) x + (float) width * 0.5f;

    juce::Image image (juce::Image::ARGB, width + 2 * x, height + 2 * y, true);
    {
        juce::Graphics g (image);
        lookAndFeel.drawLinearSlider (g, x, y, width, height, sliderPos, 0.0f, 0.0f, juce::Slider::LinearHorizontal, slider);
    }

    // With the thumb in the middle, a quarter of the way along lies in the value bar and three
    // quarters lies in the bare track, both well clear of the thumb. The thumb is probed 1.5
    // pixels inside and outside its radius to stay off its anti-aliased edge.
    expectColour (pixel (image, (float) x + (float) width * 0.25f, centreY), vexlo::text);
    expectColour (pixel (image, (float) x + (float) width * 0.75f, centreY), vexlo::inactive);
    expectColour (pixel (image, sliderPos, centreY - radius + 1.5f), vexlo::text);
    expectColour (pixel (image, sliderPos, centreY + radius - 1.5f), vexlo::text);
    EXPECT_EQ (pixel (image, sliderPos, centreY - radius - 1.5f).getAlpha(), 0) << "above the thumb";
    EXPECT_EQ (pixel (image, (float) x + (float) width * 0.25f, centreY - 1.5f * s - 1.5f).getAlpha(), 0) << "above the track";
    EXPECT_EQ (pixel (image, (float) x - 2.0f, centreY).getAlpha(), 0) << "left of the track";
    EXPECT_EQ (pixel (image, (float) (x + width) + 1.0f, centreY).getAlpha(), 0) << "right of the track";

    // At the minimum the value bar has no width: right of the thumb lies only track.
    juce::Image atMinimum (juce::Image::ARGB, width + 2 * x, height + 2 * y, true);
    {
        juce::Graphics g (atMinimum);
        lookAndFeel.drawLinearSlider (g, x, y, width, height, (float) x, 0.0f, 0.0f, juce::Slider::LinearHorizontal, slider);
    }

    expectColour (pixel (atMinimum, (float) x + radius + 3.0f, centreY), vexlo::inactive);
    expectColour (pixel (atMinimum, (float) x, centreY), vexlo::text);
}

TEST_P (Drawing, LabelsAlwaysUseTheMonoFont)
{
    const auto s = GetParam();
    VexloLookAndFeel lookAndFeel;
    lookAndFeel.scale = s;

    juce::Label label ({}, "Gain");
    label.setSize (juce::roundToInt (60.0f * s), juce::roundToInt (26.0f * s));
    label.setLookAndFeel (&lookAndFeel);

    const auto draw = [&]
    {
        juce::Image image (juce::Image::ARGB, label.getWidth(), label.getHeight(), true);
        juce::Graphics g (image);
        lookAndFeel.drawLabel (g, label);
        return image;
    };

    // The first picture uses the right font; the second gives the label a large bold serif.
    // Identical pixels show that drawing takes its font from the look-and-feel and ignores the
    // label's own.
    label.setFont (vexlo::monoFont (14.0f * s));
    const auto inMonoFont = draw();

    label.setFont (juce::Font (juce::FontOptions ("Serif", 40.0f, juce::Font::bold)));
    const auto font = lookAndFeel.getLabelFont (label);
    EXPECT_EQ (font.getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
    EXPECT_EQ (font.getHeight(), 14.0f * s);

    const auto inOtherFont = draw();

    // ASSERT stops at the first differing pixel, where EXPECT could report thousands.
    for (int py = 0; py < inMonoFont.getHeight(); ++py)
        for (int px = 0; px < inMonoFont.getWidth(); ++px)
            ASSERT_EQ (inMonoFont.getPixelAt (px, py), inOtherFont.getPixelAt (px, py)) << px << ", " << py;

    // A component only borrows its look-and-feel, so it is detached before that object is
    // destroyed.
    label.setLookAndFeel (nullptr);
}

INSTANTIATE_TEST_SUITE_P (Scales,
                          Drawing,
                          testing::Values (0.5f, 1.05f, 5.0f),
                          [] (const testing::TestParamInfo<float>& paramInfo)
                          {
                              // A dot is not allowed in a test name, so the scale is given in
                              // hundredths: 1.05 becomes "scale105".
                              return "scale" + std::to_string (juce::roundToInt (paramInfo.param * 100.0f));
                          });

TEST (Theme, ColoursAndTextBox)
{
    EXPECT_EQ (vexlo::background.getARGB(), 0xff0a0b0eu);
    EXPECT_EQ (vexlo::text.getARGB(), 0xffe2e8f0u);
    EXPECT_EQ (vexlo::inactive.getARGB(), 0xff0e1014u);

    VexloLookAndFeel lookAndFeel;
    EXPECT_EQ (lookAndFeel.scale, 1.0f);
    EXPECT_EQ (lookAndFeel.findColour (juce::ResizableWindow::backgroundColourId), vexlo::background);
    EXPECT_EQ (lookAndFeel.findColour (juce::Slider::textBoxOutlineColourId), juce::Colours::transparentBlack);
    // This is the text colour with its alpha lowered to 0x4c, 76 of 255 or about 30 percent, so
    // selected text stays readable.
    EXPECT_EQ (lookAndFeel.findColour (juce::Slider::textBoxHighlightColourId).getARGB(), 0x4ce2e8f0u);
    EXPECT_EQ (lookAndFeel.findColour (juce::TextEditor::backgroundColourId), juce::Colours::transparentBlack);

    juce::Slider slider;
    // Colours looked up through the slider come from its look-and-feel, so the one under test is
    // installed before the text box is made. The caller owns the returned label.
    slider.setLookAndFeel (&lookAndFeel);
    std::unique_ptr<juce::Label> textBox (lookAndFeel.createSliderTextBox (slider));
    EXPECT_EQ (textBox->getJustificationType(), juce::Justification::centredRight);
    EXPECT_EQ (textBox->findColour (juce::Label::textColourId), vexlo::text);
    EXPECT_EQ (textBox->findColour (juce::Label::backgroundColourId), juce::Colours::transparentBlack);
    textBox.reset();
    slider.setLookAndFeel (nullptr);

    // 14.7 is 14 * 1.05, the text height at the default opening size; it must come back without
    // being rounded to a whole number.
    const auto font = vexlo::monoFont (14.7f);
    EXPECT_EQ (font.getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
    EXPECT_EQ (font.getTypefaceStyle(), "Regular");
    EXPECT_EQ (font.getHeight(), 14.7f);
}
} // namespace
