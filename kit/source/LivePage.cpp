// A live grade as one self-contained web page: the numbers and the diagnosis, the latency of
// every note against its number, a histogram of the jitter, and the notes that were off.

#include "Html.h"
#include "Live.h"
#include "Scan.h"

#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace vexlo::kit::live
{
namespace
{
    using html::escape;

    // Both plots share this canvas and frame. The plot area runs from x 80 to 930 and from y 40 to
    // 320, which leaves 80 pixels on the left for value labels, 40 above for the title and the
    // crosses, and 80 below for tick labels, the axis caption and the legend.
    constexpr int plotWidth = 960, plotHeight = 400;
    const juce::Rectangle<float> plotArea (80.0f, 40.0f, (float) plotWidth - 110.0f, (float) plotHeight - 120.0f);
    // The legends of both plots name these colours in words, so a colour changed here must be
    // changed in those strings too.
    const auto dotColour = juce::Colour (0xff1040c0), offColour = juce::Colour (0xffd02020), leftOutColour = juce::Colour (0xffa0a0a0),
               constantColour = juce::Colour (0xff3a9a3a), reportedColour = juce::Colour (0xffe08000);

    std::string fixed (double value, int decimals)
    {
        return scan::decimalText (value, decimals);
    }

    // Three decimals as a juce::String, the form drawText and the string joins in the captions
    // need.
    juce::String label (double value)
    {
        return juce::String (scan::decimalText (value, 3));
    }

    // Both plots call this last, so the border lies over dots and bars that touch the edge. It
    // sets its own colour but relies on the caller's font.
    void drawFrame (juce::Graphics& g, const juce::String& title, const juce::String& xAxis, const juce::String& legend)
    {
        g.setColour (juce::Colours::black);
        g.drawRect (plotArea, 1.0f);
        g.drawText (title, juce::Rectangle<float> (plotArea.getX(), 8.0f, plotArea.getWidth(), 24.0f), juce::Justification::centredLeft);
        // Below the ticks' labels, not over them.
        g.drawText (xAxis, juce::Rectangle<float> (plotArea.getX(), plotArea.getBottom() + 22.0f, plotArea.getWidth(), 16.0f), juce::Justification::centred);
        g.drawText (legend, juce::Rectangle<float> (plotArea.getX(), (float) plotHeight - 28.0f, plotArea.getWidth(), 16.0f), juce::Justification::centredLeft);
    }

    // Writes a value right-aligned, ending 6 pixels left of the plot and centred on y. It leaves
    // the colour black, so a caller must set its own colour again before drawing anything else.
    void yLabel (juce::Graphics& g, double value, float y)
    {
        g.setColour (juce::Colours::black);
        g.drawText (label (value), juce::Rectangle<float> (0.0f, y - 8.0f, plotArea.getX() - 6.0f, 16.0f), juce::Justification::centredRight);
    }

    // The Graphics used for the white fill ends with this function. The returned image refers to
    // the same pixels, and each plot opens its own Graphics on it.
    juce::Image newPlot()
    {
        juce::Image image (juce::Image::RGB, plotWidth, plotHeight, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::white);
        return image;
    }

    /** Each note's latency against its number: the constant as a line, the latency the ports
        report (with the graph's cycle) as another, lost notes as crosses above the plot. */
    juce::Image latencyPlot (const Capture& c, const LiveGrade& grade)
    {
        auto image = newPlot();
        juce::Graphics g (image);
        g.setFont (juce::FontOptions (14.0f));
        const auto P = (double) c.pattern.period;
        const auto constant = grade.latency.value_or (P);
        // Starting one sample to each side keeps the range at least two samples wide, so yOf never
        // divides by zero, even when every note has the same latency.
        auto low = constant - 1.0, high = constant + 1.0;

        // Left-out notes that came back widen the range as well, because they are drawn too, in
        // grey.
        for (const auto& n : grade.notes)
            if (n.latency)
            {
                low = std::min (low, *n.latency);
                high = std::max (high, *n.latency);
            }

        // One cycle plus what the ports report each way, where they report it (the longest).
        std::vector<double> reported;

        // Two ways that give the same sum yield one line. Both sums are computed alike, so
        // comparing them exactly is enough: with cycles of 256 and 256 as the maximum each way,
        // 512 is stored once.
        for (const auto& way : { c.reported.playback, c.reported.capture })
            if (way && std::find (reported.begin(), reported.end(), P + (double) way->max) == reported.end())
                reported.push_back (P + (double) way->max);

        for (const auto r : reported)
        {
            low = std::min (low, r);
            high = std::max (high, r);
        }

        // A tenth of the range, but at least one sample, keeps dots and lines off the border. With
        // a constant of 256 and a latest note at 300, the range 255 to 300 grows by 4.5 each way,
        // to 250.5 and 304.5.
        const auto margin = std::max (1.0, 0.1 * (high - low));
        low -= margin;
        high += margin;
        const auto count = (double) std::max<size_t> (grade.notes.size(), 1);
        // Each note gets an equal slot and sits in its middle, so the first and last stay inside
        // the frame. Of 4 notes, the first is an eighth of the way across, at x 186.25.
        const auto xOf = [&] (size_t i)
        { return plotArea.getX() + (float) (((double) i + 0.5) / count) * plotArea.getWidth(); };
        // Pixel rows count downwards, so the height is taken off the bottom edge: low lands at y
        // 320 and high at y 40.
        const auto yOf = [&] (double latency)
        { return plotArea.getBottom() - (float) ((latency - low) / (high - low)) * plotArea.getHeight(); };

        // Drawing order decides what stays visible: the orange lines come first, then the green
        // one, then the notes. Where a reported value equals the constant, green covers orange.
        for (const auto r : reported)
        {
            g.setColour (reportedColour);
            g.drawHorizontalLine ((int) std::round (yOf (r)), plotArea.getX(), plotArea.getRight());
            yLabel (g, r, yOf (r));
        }

        if (grade.latency)
        {
            g.setColour (constantColour);
            g.drawHorizontalLine ((int) std::round (yOf (constant)), plotArea.getX(), plotArea.getRight());
            yLabel (g, constant, yOf (constant));
        }

        yLabel (g, low, plotArea.getBottom());
        yLabel (g, high, plotArea.getY());

        for (size_t i = 0; i < grade.notes.size(); ++i)
        {
            const auto& n = grade.notes[i];
            const auto x = xOf (i);

            if (n.latency)
            {
                // Half a sample is the limit for being on the constant. formatLiveHtml uses the
                // same limit for its list of notes, and the two must stay equal for red dots and
                // table rows to agree.
                const auto off = grade.latency && std::abs (*n.latency - constant) >= 0.5;
                g.setColour (n.leftOut ? leftOutColour : off ? offColour
                                                             : dotColour);
                g.fillEllipse (x - 2.5f, yOf (*n.latency) - 2.5f, 5.0f, 5.0f);
            }
            else
            {
                // A note without a latency has no place on the scale, so its cross goes 8 pixels
                // above the frame, in the note's own column.
                const auto y = plotArea.getY() - 8.0f;
                g.setColour (n.leftOut ? leftOutColour : offColour);
                g.drawLine (x - 3.0f, y - 3.0f, x + 3.0f, y + 3.0f, 1.5f);
                g.drawLine (x - 3.0f, y + 3.0f, x + 3.0f, y - 3.0f, 1.5f);
            }
        }

        drawFrame (g, "latency (samples) of each note: " + juce::String (grade.notes.size()) + " notes, cycles of " + juce::String (c.pattern.period), "note number, in the order played (1 to " + juce::String (grade.notes.size()) + ")", "blue: on the constant (green)   red: off it   grey: left out   x above: none back (red: lost)   orange: a cycle + each way reported");
        return image;
    }

    /** How far each graded note lay from the constant: one bar a sample, or 64 bars over a wider
        spread. */
    juce::Image jitterHistogram (const LiveGrade& grade)
    {
        // The caller must have a common latency: without one there are no distances to count, and
        // grade.jitter is not shown anywhere else either.
        auto image = newPlot();
        juce::Graphics g (image);
        g.setFont (juce::FontOptions (14.0f));
        std::vector<double> deviations;

        for (const auto& n : grade.notes)
            if (n.latency && ! n.leftOut && grade.latency)
                deviations.push_back (*n.latency - *grade.latency);

        // Edges on half samples centre the bars on whole distances, and taking 0 into both ends
        // keeps the constant in view. Jitter from -2.3 to 1 gives edges of -3.5 and 1.5, so five
        // bars of one sample.
        const auto low = std::floor (std::min (grade.jitter.min, 0.0)) - 0.5, high = std::ceil (std::max (grade.jitter.max, 0.0)) + 0.5;
        // The span is a whole number of at least 1, so up to 64 samples each bar is exactly one
        // sample wide. Jitter from -100 to 99 spans 200 samples, which makes 64 bars of 3.125.
        const auto bins = (size_t) std::min (64.0, high - low);
        const auto width = (high - low) / (double) bins;
        std::vector<size_t> counts (bins, 0);

        // A distance on the upper edge falls into the last bar instead of past the end. The index
        // needs every distance to be at least low, so grade.jitter must cover the same notes that
        // were collected above.
        for (const auto d : deviations)
            ++counts[std::min (bins - 1, (size_t) std::floor ((d - low) / width))];

        // At least 1, so that the heights below can be divided by it when no note was counted.
        const auto most = (double) std::max<size_t> (1, *std::max_element (counts.begin(), counts.end()));
        const auto barWidth = plotArea.getWidth() / (float) bins;

        for (size_t b = 0; b < bins; ++b)
        {
            if (counts[b] == 0)
                continue;

            const auto h = (float) ((double) counts[b] / most) * plotArea.getHeight();
            const auto from = low + (double) b * width;
            // The span includes its lower edge but not its upper, so just one bar holds zero and
            // is blue. With bars of 3.125 from -100.5, that is the bar from -0.5 to 2.625.
            g.setColour (from <= 0.0 && 0.0 < from + width ? dotColour : offColour);
            g.fillRect (juce::Rectangle<float> (plotArea.getX() + (float) b * barWidth + 1.0f, plotArea.getBottom() - h, std::max (1.0f, barWidth - 2.0f), h));
        }

        yLabel (g, 0.0, plotArea.getBottom());
        yLabel (g, most, plotArea.getY());
        g.setColour (juce::Colours::black);

        // The least and the most, once where they are one.
        for (const auto value : high - low > 1.5 ? std::vector<double> { low + 0.5, high - 0.5 } : std::vector<double> { low + 0.5 })
        {
            // Taking the half sample back off gives whole distances, rounded outwards from the
            // jitter's ends. When the span is a single sample both are 0, hence the single label.
            const auto x = plotArea.getX() + (float) ((value - low) / (high - low)) * plotArea.getWidth();
            g.drawText (label (value), juce::Rectangle<float> (x - 40.0f, plotArea.getBottom() + 4.0f, 80.0f, 16.0f), juce::Justification::centred);
        }

        drawFrame (g, "jitter: notes by their distance from the constant (" + juce::String (deviations.size()) + " graded notes)", "samples from the constant" + (width > 1.0 ? juce::String (", ") + label (width) + " a bar" : juce::String (", one bar a sample")), "blue: on the constant   red: off it   height: number of notes");
        return image;
    }

    // The verdict is used as the class of its span, so the class names here must match the verdict
    // strings exactly, or the verdict appears unstyled.
    std::string style()
    {
        return std::string (html::baseStyle) + R"(
.PASS { color: #17701f; font-weight: bold; }
.FAIL, .UNGRADED { color: #b01818; font-weight: bold; }
img { display: block; margin: 1em 0; }
)";
    }

    /** At most this many notes off the constant are listed one by one. */
    constexpr size_t listedNotes = 200;
} // namespace

// Builds the page as one string from top to bottom. Verdict, message, port names and diagnosis
// texts go through escape; numbers are formatted here and need none. The latency and jitter rows,
// the histogram and the table of notes appear only when the notes share a latency.
std::string formatLiveHtml (const Capture& c, const LiveGrade& g)
{
    const auto& p = c.pattern;
    // For example, 256 samples at 48000 Hz become 5.333 ms.
    const auto ms = [&] (double samples)
    { return fixed (1000.0 * samples / p.sampleRate, 3) + " ms"; };

    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Vexlo live MIDI report</title>\n<style>" + style()
                       + "</style>\n</head>\n<body>\n<h1>Vexlo live MIDI: report</h1>\n";

    page += "<p>Verdict: <span class=\"" + escape (g.verdict) + "\">" + escape (g.verdict) + "</span>" + (g.message.empty() ? "" : " (" + escape (g.message) + ")") + "</p>\n";
    page += "<table>\n<tr><th>pattern</th><td>" + std::to_string (p.noteCount()) + " note-ons in " + std::to_string (p.groups.size()) + " groups (single notes at every offset of a cycle, chords, bursts within a cycle) at "
            + fixed (p.sampleRate, 0) + " Hz, cycles of " + std::to_string (p.period) + " samples (" + ms ((double) p.period) + ")</td></tr>\n";

    if (g.latency)
    {
        page += "<tr><th>latency</th><td>" + fixed (*g.latency, 3) + " samples (" + ms (*g.latency) + "), the latency most notes share</td></tr>\n";
        page += "<tr><th>jitter</th><td>min " + fixed (g.jitter.min, 3) + ", median " + fixed (g.jitter.median, 3) + ", p99 " + fixed (g.jitter.p99, 3) + ", max " + fixed (g.jitter.max, 3)
                + " samples from it (" + ms (g.jitter.max - g.jitter.min) + " from least to most)</td></tr>\n";
    }

    // The whole text is escaped after it is joined, because portsText puts in port names as they
    // are. Unlike the table in words, this row is written even when there is no common latency.
    page += "<tr><th>reported</th><td>"
            + escape (c.reported.playback || c.reported.capture
                          ? reportedText (c.reported)
                                + " samples between the host's input and output (playback: the playback latency of its input less its output's; capture: the capture latency of its output less its input's); a client that plays and records in one cycle hears a host after it one cycle ("
                                + std::to_string (p.period) + ") later" + (c.hostPorts.empty() ? "" : ". " + portsText (c))
                          : std::string ("not known: nothing was connected at the end of the run"))
            + "</td></tr>\n";
    page += "<tr><th>notes</th><td>" + std::to_string (g.graded) + " graded, " + std::to_string (g.lost) + " lost, " + std::to_string (g.doubled) + " doubled, " + std::to_string (g.leftOut)
            + " left out</td></tr>\n<tr><th>xruns</th><td>" + std::to_string (c.xruns) + (c.xruns == 0 ? "" : "; the notes played or due back around them are left out") + "</td></tr>\n</table>\n";

    page += "<h2>Diagnosis</h2>\n";

    if (g.diagnosis.empty())
        page += "<p>Nothing to report.</p>\n";
    else
    {
        page += "<ul>\n";

        for (const auto& f : g.diagnosis)
        {
            std::string numbers;

            for (const auto& [name, value] : f.numbers)
                numbers += (numbers.empty() ? "" : ", ") + escape (name) + " " + fixed (value, 3);

            page += "<li><b>" + escape (f.kind) + "</b>: " + escape (f.text) + (numbers.empty() ? "" : " <span class=\"mono\">(" + numbers + ")</span>") + "</li>\n";
        }

        page += "</ul>\n";
    }

    // This plot is drawn for an ungraded run too, since it still shows which notes came back and
    // when. The histogram needs the constant to measure from.
    page += "<h2>Every note</h2>\n<img alt=\"latency of each note\" src=\"" + html::pngUri (latencyPlot (c, g)) + "\">\n";

    if (g.latency)
        page += "<img alt=\"histogram of the jitter\" src=\"" + html::pngUri (jitterHistogram (g)) + "\">\n";

    // The notes off the constant or lost, by number: what a host developer looks up first.
    std::vector<size_t> off;

    // Holds positions in g.notes, not copies, so the table can give each note its number. Left-out
    // notes are skipped even when nothing came back for them.
    for (size_t i = 0; i < g.notes.size(); ++i)
    {
        const auto& n = g.notes[i];

        if (! n.leftOut && (! n.latency || (g.latency && std::abs (*n.latency - *g.latency) >= 0.5)))
            off.push_back (i);
    }

    if (! off.empty() && g.latency)
    {
        // The heading counts all such notes, even when the table stops at listedNotes.
        page += "<h2>Notes off the constant</h2>\n<p>" + std::to_string (off.size()) + (off.size() == 1 ? " note" : " notes")
                + (off.size() > listedNotes ? "; the first " + std::to_string (listedNotes) + " are listed" : std::string()) + ". Frames count from the pattern's first.</p>\n";
        page += "<table>\n<tr><th>note</th><th>played at frame</th><th>offset in its cycle</th><th>latency</th><th>from the constant</th></tr>\n";

        for (size_t k = 0; k < std::min (off.size(), listedNotes); ++k)
        {
            const auto& n = g.notes[off[k]];
            // Numbers start at 1, as on the plot's axis, so position 0 is listed as note 1.
            page += "<tr><td>" + std::to_string (off[k] + 1) + "</td><td>" + std::to_string (n.sent) + "</td><td>" + std::to_string (n.offset) + "</td><td>"
                    + (n.latency ? fixed (*n.latency, 3) : std::string ("lost")) + "</td><td>" + (n.latency ? fixed (*n.latency - *g.latency, 3) : std::string ("-")) + "</td></tr>\n";
        }

        page += "</table>\n";
    }

    return page + "</body>\n</html>\n";
}
} // namespace vexlo::kit::live
