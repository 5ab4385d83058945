// For a fault tied to blocks, each expected impulse's place in its block, matched or missing,
// and a plot of it: "the first N of every block arrive" or "every note at its block's start"
// shows at a glance, where the offset-against-time plot shows a row of dots and a bar of marks.

#include "Kit.h"

#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace vexlo::kit
{
namespace
{
    // Gives the first number stored under this name, or nothing if the finding has none, so each
    // caller picks its own fallback with value_or.
    std::optional<double> numberOf (const scan::Finding& f, const std::string& name)
    {
        for (const auto& [n, v] : f.numbers)
            if (n == name)
                return v;

        return std::nullopt;
    }

    juce::String label (double value)
    {
        return juce::String (scan::decimalText (value, 3));
    }
} // namespace

// Works from the first finding in the diagnosis whose kind is tied to blocks; later ones are
// ignored. The block and phase come from that finding's numbers, and the rows are then folded into
// one block, either by order or by offset.
std::optional<BlockPlacement> blockPlacement (const scan::Report& report)
{
    const auto tied = std::find_if (report.diagnosis.begin(), report.diagnosis.end(), [] (const scan::Finding& f)
                                    { return f.kind == "capacity" || f.kind == "block-start" || f.kind == "block-end-dropped" || f.kind == "block-late"; });

    if (tied == report.diagnosis.end())
        return std::nullopt;

    // A finding without a block size becomes 0 here and is turned away just below, which also
    // keeps the divisions by `block` away from zero.
    const auto block = numberOf (*tied, "block").value_or (0.0);

    if (block < 1.0)
        return std::nullopt;

    BlockPlacement p;
    p.kind = tied->kind;
    p.block = (int64_t) std::llround (block);
    p.phase = numberOf (*tied, "phase").value_or (0.0);
    // Decides which fields get filled: `ranks` alone for a capacity finding, otherwise `expected`,
    // `found` and `missing`. blockPlotUri branches on the same flag.
    p.byRank = tied->kind == "capacity";

    // The first channel's expected impulses, where each should have landed in the render.
    const auto reference = report.summary.reference;
    // Floor rather than a plain cast, so that positions before the phase get a block of their own.
    // With block 256 and phase 10, position 5 is in block -1 at offset 251; truncation would put
    // it in block 0 and upset the ranks there.
    const auto blockOf = [&] (double at)
    { return (int64_t) std::floor ((at - p.phase) / block); };
    const auto offsetIn = [&] (double at)
    { return at - p.phase - block * std::floor ((at - p.phase) / block); };
    // Points into `report.rows`, which stays unchanged while these are in use.
    std::vector<const scan::Row*> rows;

    for (const auto& row : report.rows)
    {
        if (row.channel != 1)
            continue;

        if (row.expected)
            rows.push_back (&row);

        // A found position is already on the render's time line, so no reference is added, unlike
        // the expected ones below. A row without an expectation counts here too.
        if (row.found && ! p.byRank)
            p.found.push_back (offsetIn (*row.found));
    }

    // Ranks are counted in passing, so the rows must be in time order first. Only rows with an
    // expected position were collected, so both dereferences hold.
    std::sort (rows.begin(), rows.end(), [] (const scan::Row* a, const scan::Row* b)
               { return *a->expected < *b->expected; });

    std::map<int64_t, size_t> seenInBlock;

    for (const auto* row : rows)
    {
        const auto at = *row->expected + reference;
        // A block seen for the first time starts at 0, so its first impulse gets rank 0, the next
        // rank 1, and so on.
        const auto rank = seenInBlock[blockOf (at)]++;

        if (p.byRank)
        {
            // New entries start at zero matched and zero missing. If two blocks expect three
            // impulses each and both lose the third, ranks 0 and 1 end as (2, 0) and rank 2 as (0,
            // 2).
            if (p.ranks.size() <= rank)
                p.ranks.resize (rank + 1);

            (row->found ? p.ranks[rank].first : p.ranks[rank].second)++;
        }
        else
        {
            p.expected.push_back (offsetIn (at));

            if (! row->found)
                p.missing.push_back (offsetIn (at));
        }
    }

    return p;
}

// Draws in memory and returns the PNG as a base64 data URI, so no image file is written. Expects
// `p.block` to be at least 1, as blockPlacement ensures: the offset plot needs at least one
// bucket.
std::string blockPlotUri (const BlockPlacement& p)
{
    constexpr int width = 960, height = 400;
    // Leaves a plot of 850 by 290 pixels, from x 80 to 930 and y 40 to 330; the margins hold the
    // title, axis labels and legend.
    const juce::Rectangle<float> area (80.0f, 40.0f, (float) width - 110.0f, (float) height - 110.0f);
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.fillAll (juce::Colours::white);
    g.setFont (juce::FontOptions (14.0f));
    const auto matched = juce::Colour (0xff1040c0), missing = juce::Colour (0xffd02020);
    juce::String title, xAxis, legend;

    if (p.byRank)
    {
        // A bar for each place in the block's order: matched below, missing above.
        const auto most = (double) std::max<size_t> (1, std::accumulate (p.ranks.begin(), p.ranks.end(), (size_t) 0, [] (size_t m, const auto& r)
                                                                         { return std::max (m, r.first + r.second); }));
        // At least one, so that the bar width is never divided by zero when there are no ranks.
        const auto bars = std::max<size_t> (1, p.ranks.size());
        const auto barWidth = area.getWidth() / (float) bars;

        for (size_t k = 0; k < p.ranks.size(); ++k)
        {
            const auto x = area.getX() + (float) k * barWidth;
            const auto hMatched = (float) ((double) p.ranks[k].first / most) * area.getHeight();
            const auto hMissing = (float) ((double) p.ranks[k].second / most) * area.getHeight();
            g.setColour (matched);
            g.fillRect (juce::Rectangle<float> (x + 0.5f, area.getBottom() - hMatched, std::max (1.0f, barWidth - 1.0f), hMatched));
            g.setColour (missing);
            // Stacked on the matched bar; y grows downwards, so both heights are subtracted. With
            // `most` at 10, 7 matched and 3 missing give 203 and 87 pixels, the full height.
            g.fillRect (juce::Rectangle<float> (x + 0.5f, area.getBottom() - hMatched - hMissing, std::max (1.0f, barWidth - 1.0f), hMissing));
        }

        g.setColour (juce::Colours::black);
        g.drawText ("1", juce::Rectangle<float> (area.getX() - 20.0f, area.getBottom() + 4.0f, 40.0f, 16.0f), juce::Justification::centred);
        g.drawText (juce::String (bars), juce::Rectangle<float> (area.getRight() - 20.0f, area.getBottom() + 4.0f, 40.0f, 16.0f), juce::Justification::centred);
        g.drawText (label (most), juce::Rectangle<float> (0.0f, area.getY() - 8.0f, area.getX() - 6.0f, 16.0f), juce::Justification::centredRight);
        g.drawText ("0", juce::Rectangle<float> (0.0f, area.getBottom() - 8.0f, area.getX() - 6.0f, 16.0f), juce::Justification::centredRight);
        title = juce::String (p.kind) + ": the impulses of each block of " + juce::String (p.block) + " samples by their order in it (first channel)";
        xAxis = "place in the block's order: 1st, 2nd, ...";
        legend = "blue: matched   red: missing   height: number of blocks";
    }
    else
    {
        // Across the block: how many impulses should have landed at each place (grey), how
        // many did (blue), and how many of those due there nothing matched (red, from the top).
        const auto buckets = (size_t) std::min<int64_t> (p.block, 128);
        const auto bucketWidth = (double) p.block / (double) buckets;
        std::vector<size_t> due (buckets, 0), landed (buckets, 0), lost (buckets, 0);
        // Clamped at both ends. Offsets were folded with the unrounded block size, so for a block
        // of 100.4, rounded to 100, an offset of 100.2 would otherwise index past the last bucket.
        const auto bucketOf = [&] (double place)
        { return std::min (buckets - 1, (size_t) std::max (0.0, std::floor (place / bucketWidth))); };

        for (const auto x : p.expected)
            ++due[bucketOf (x)];

        for (const auto x : p.found)
            ++landed[bucketOf (x)];

        for (const auto x : p.missing)
            ++lost[bucketOf (x)];

        // `lost` needs no part in the scale: every missing place is also in `expected`, so it
        // can't exceed `due` in the same bucket.
        const auto most = (double) std::max ({ (size_t) 1, *std::max_element (due.begin(), due.end()), *std::max_element (landed.begin(), landed.end()) });
        const auto barWidth = area.getWidth() / (float) buckets;
        const auto heightOf = [&] (size_t n)
        { return (float) ((double) n / most) * area.getHeight(); };

        for (size_t k = 0; k < buckets; ++k)
        {
            const auto x = area.getX() + (float) k * barWidth;
            const auto w = std::max (1.0f, barWidth - 1.0f);
            g.setColour (juce::Colour (0xffc8c8c8));
            g.fillRect (juce::Rectangle<float> (x + 0.5f, area.getBottom() - heightOf (due[k]), w, heightOf (due[k])));
            g.setColour (matched);
            // Half as wide as the grey bar and centred on it, so the number due still shows at
            // both sides when the two are equally high.
            g.fillRect (juce::Rectangle<float> (x + 0.5f + w / 4.0f, area.getBottom() - heightOf (landed[k]), std::max (1.0f, w / 2.0f), heightOf (landed[k])));
            g.setColour (missing);
            // Hangs from the top on the same scale, drawn last and so over the other two where
            // they meet.
            g.fillRect (juce::Rectangle<float> (x + 0.5f, area.getY(), w, heightOf (lost[k])));
        }

        g.setColour (juce::Colours::black);
        g.drawText ("0", juce::Rectangle<float> (area.getX() - 20.0f, area.getBottom() + 4.0f, 40.0f, 16.0f), juce::Justification::centred);
        // Offsets count from 0, so the last whole sample of the block is one less than its size.
        g.drawText (juce::String (p.block - 1), juce::Rectangle<float> (area.getRight() - 30.0f, area.getBottom() + 4.0f, 60.0f, 16.0f), juce::Justification::centred);
        g.drawText ("0", juce::Rectangle<float> (0.0f, area.getBottom() - 8.0f, area.getX() - 6.0f, 16.0f), juce::Justification::centredRight);
        g.drawText (label (most), juce::Rectangle<float> (0.0f, area.getY() - 8.0f, area.getX() - 6.0f, 16.0f), juce::Justification::centredRight);
        title = juce::String (p.kind) + ": places in the block of " + juce::String (p.block) + " samples (first channel" + (bucketWidth > 1.0 ? ", " + label (bucketWidth) + " samples a bar)" : ")");
        xAxis = "place in the block (samples from its start)";
        legend = "grey: impulses due there   blue: impulses found there   red, from the top: due there and not matched";
    }

    g.setColour (juce::Colours::black);
    g.drawRect (area, 1.0f);
    g.drawText (title, juce::Rectangle<float> (area.getX(), 8.0f, area.getWidth(), 24.0f), juce::Justification::centredLeft);
    g.drawText (xAxis, juce::Rectangle<float> (area.getX(), area.getBottom() + 22.0f, area.getWidth(), 16.0f), juce::Justification::centred);
    g.drawText (legend, juce::Rectangle<float> (area.getX(), (float) height - 28.0f, area.getWidth(), 16.0f), juce::Justification::centredLeft);

    juce::MemoryOutputStream png;
    juce::PNGImageFormat().writeImageToStream (image, png);
    return "data:image/png;base64," + juce::Base64::toBase64 (png.getData(), png.getDataSize()).toStdString();
}
} // namespace vexlo::kit
