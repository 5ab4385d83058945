// The offset of every impulse against its time, drawn into a PNG for a person to read at a
// glance: the tolerance band, matched impulses as dots, missing and extra ones marked apart.

#include "Scan.h"

#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <cmath>

namespace vexlo::scan
{
namespace
{
    // A value within 1e-9 of a whole number prints without decimals, so a rounding error does not
    // show: 12.0000000001 reads "12", while 3.456 reads "3.46".
    juce::String label (double value)
    {
        return std::abs (value - std::round (value)) < 1.0e-9 ? juce::String ((juce::int64) std::llround (value)) : juce::String (value, 2);
    }
} // namespace

// Goes over the rows twice, first to find the ranges of both axes and then to draw the marks,
// because no mark can be placed before the scale is known. The reference and tolerance come from
// the summary, which must therefore have been made from these same rows.
void writePlot (const Report& report, const std::string& pngPath)
{
    constexpr int width = 960, height = 480;
    const juce::Rectangle<float> area (70.0f, 50.0f, (float) width - 100.0f, (float) height - 130.0f);
    const auto& s = report.summary;
    // Every time below is divided by the rate, so a report without a positive one falls back to 1
    // and its times count samples.
    const auto rate = report.sampleRate > 0.0 ? report.sampleRate : 1.0;

    // Time is where the impulse landed, or for a missing one where it should have.
    double lastTime = 0.0, low = s.reference - s.tolerance, high = s.reference + s.tolerance;

    // The offset range starts as the tolerance band and only widens, so the band stays in view
    // even when nothing matched.
    for (const auto& r : report.rows)
    {
        // Each row needs a found or an expected position, as match() and listing() build them, or
        // this would read an empty optional. One missing at 48000 with a reference of 100 is
        // placed at 48100 / 48000, about 1.002 s.
        const auto t = (r.found ? *r.found : *r.expected + s.reference) / rate;
        lastTime = std::max (lastTime, t);

        if (const auto o = r.offset())
        {
            low = std::min (low, *o);
            high = std::max (high, *o);
        }
    }

    // At least one sample on either side keeps high above low, so that yOf does not divide by zero
    // when the tolerance is 0 and every offset equals the reference. A range of -2 to 2 becomes -3
    // to 3; one of -10 to 10 becomes -13 to 13.
    const auto margin = std::max (1.0, 0.15 * (high - low));
    low -= margin;
    high += margin;
    // Room to the right of the last impulse: one at 10 s ends the axis at 10.5 s. With nothing
    // after zero the axis spans one second, which keeps xOf from dividing by zero.
    lastTime = lastTime > 0.0 ? lastTime * 1.05 : 1.0;

    const auto xOf = [&] (double seconds)
    { return area.getX() + (float) (seconds / lastTime) * area.getWidth(); };
    // Image rows count downwards, so the offset is taken off the bottom edge. With a range of -3
    // to 3, offset 0 lies at 400 - 0.5 * 350 = 225.
    const auto yOf = [&] (double offset)
    { return area.getBottom() - (float) ((offset - low) / (high - low)) * area.getHeight(); };

    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.fillAll (juce::Colours::white);
    g.setFont (juce::FontOptions (14.0f));

    // The tolerance band around the latency it is measured from.
    const auto bandTop = yOf (s.reference + s.tolerance), bandBottom = yOf (s.reference - s.tolerance);
    g.setColour (juce::Colour (0xffd8f0d8));
    // Filled before the frame and the dots so that they lie over it; a tolerance of 0 still shows
    // as a strip one pixel high.
    g.fillRect (juce::Rectangle<float> (area.getX(), bandTop, area.getWidth(), std::max (1.0f, bandBottom - bandTop)));
    g.setColour (juce::Colour (0xff3a9a3a));
    g.drawHorizontalLine ((int) std::round (yOf (s.reference)), area.getX(), area.getRight());

    // Axes, with the offset range and time range written at their ends.
    g.setColour (juce::Colours::black);
    g.drawRect (area, 1.0f);

    for (const auto value : { low, s.reference, high })
        g.drawText (label (value), juce::Rectangle<float> (0.0f, yOf (value) - 8.0f, area.getX() - 6.0f, 16.0f), juce::Justification::centredRight);

    g.drawText ("0 s", juce::Rectangle<float> (area.getX() - 20.0f, area.getBottom() + 4.0f, 40.0f, 16.0f), juce::Justification::centred);
    g.drawText (juce::String (lastTime, 2) + " s", juce::Rectangle<float> (area.getRight() - 60.0f, area.getBottom() + 4.0f, 80.0f, 16.0f), juce::Justification::centred);
    g.drawText ("offset (samples) against time", juce::Rectangle<float> (area.getX(), area.getBottom() + 4.0f, area.getWidth(), 16.0f), juce::Justification::centred);

    const auto title = juce::String::fromUTF8 (report.file.c_str()) + ": matched " + juce::String (s.matched) + ", missing "
                       + juce::String (s.missing) + ", extra " + juce::String (s.extra) + ", tolerance " + label (s.tolerance)
                       + " around " + label (s.reference) + (s.withinTolerance ? "  PASS" : "  FAIL");

    if (report.diagnosis.empty())
    {
        g.drawText (title, juce::Rectangle<float> (area.getX(), 10.0f, area.getWidth(), 30.0f), juce::Justification::centredLeft);
    }
    else
    {
        // The finding named under the title: the kinds, and the most specific in words.
        juce::StringArray kinds;

        // A kind found twice is listed once, in the order of first appearance.
        for (const auto& f : report.diagnosis)
            kinds.addIfNotAlreadyThere (juce::String::fromUTF8 (f.kind.c_str()));

        const auto finding = "diagnosis: " + kinds.joinIntoString (", ") + " - " + juce::String::fromUTF8 (report.diagnosis.front().text.c_str());
        g.drawText (title, juce::Rectangle<float> (area.getX(), 4.0f, area.getWidth(), 20.0f), juce::Justification::centredLeft);
        g.drawText (finding, juce::Rectangle<float> (area.getX(), 22.0f, area.getWidth(), 18.0f), juce::Justification::centredLeft);
    }

    // Missing impulses above the plot, extra ones below it: they have no offset.
    const auto missingRow = area.getY() - 8.0f, extraRow = area.getBottom() + 36.0f;

    for (const auto& r : report.rows)
    {
        const auto x = xOf ((r.found ? *r.found : *r.expected + s.reference) / rate);

        if (const auto o = r.offset())
        {
            // The same slack as in summarise(), so that a dot is red exactly when its offset fails
            // the verdict.
            const auto outside = std::abs (*o - s.reference) > s.tolerance + 1.0e-9;
            g.setColour (outside ? juce::Colour (0xffd02020) : juce::Colour (0xff1040c0));
            g.fillEllipse (x - 3.0f, yOf (*o) - 3.0f, 6.0f, 6.0f);
        }
        else if (r.expected)
        {
            g.setColour (juce::Colour (0xffd02020));
            g.drawLine (x - 4.0f, missingRow - 4.0f, x + 4.0f, missingRow + 4.0f, 2.0f);
            g.drawLine (x - 4.0f, missingRow + 4.0f, x + 4.0f, missingRow - 4.0f, 2.0f);
        }
        else if (r.found)
        {
            juce::Path triangle;
            triangle.addTriangle (x, extraRow - 5.0f, x - 5.0f, extraRow + 4.0f, x + 5.0f, extraRow + 4.0f);
            g.setColour (juce::Colour (0xffe08000));
            g.fillPath (triangle);
        }
    }

    g.setColour (juce::Colours::black);
    g.drawText ("missing: x above the plot    extra: triangles below    dots: offset of each matched impulse, red outside the band",
                juce::Rectangle<float> (area.getX(), (float) height - 26.0f, area.getWidth(), 16.0f),
                juce::Justification::centredLeft);

    const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (pngPath.c_str())));
    // An output stream opened on an existing file writes from its end, so an old plot left in
    // place would stay in front of the new one.
    file.deleteFile();
    juce::FileOutputStream stream (file);
    juce::PNGImageFormat png;

    if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
        throw Error (pngPath + ": cannot write the plot there");
}
} // namespace vexlo::scan
