// The findings, in words and numbers: one line for people and the numbers for JSON, apart from
// the fits so that the wording can change without touching a model.

#include "DiagnoseModels.h"

#include <algorithm>
#include <cstdio>

namespace vexlo::scan::diagnosis
{
namespace
{
    // Three decimals at most, with trailing zeros cut by decimalText: 12.500 reads "12.5" and
    // 12.000 reads "12".
    std::string samplesText (double value)
    {
        return numberText (value, 3);
    }

    // For offsets, where the direction matters: a negative value already brings its minus from the
    // number text, so just the plus is added here.
    std::string signedText (double value)
    {
        return (value > 0.0 ? "+" : "") + samplesText (value);
    }

    /** " (1.333 ms)" for a rate that can say it. */
    std::string duration (double samples, double sampleRate, bool seconds = false)
    {
        // Without a positive sample rate a duration can't be worked out, so the callers, which
        // append this text directly, get nothing rather than a division by zero.
        if (! (sampleRate > 0.0))
            return "";

        // 64 samples at 48000 Hz give 1000 * 64 / 48000 = 1.333 ms. Positions in a file are asked
        // for in seconds, distances between events in milliseconds.
        return " (" + numberText (seconds ? samples / sampleRate : 1000.0 * samples / sampleRate, 3) + (seconds ? " s)" : " ms)");
    }

    // The place of a kind in the report, lowest first: describe sorts by it. A kind added to the
    // findings needs an entry in the table as well, or it sorts behind all the listed ones.
    int rank (const std::string& kind)
    {
        const char* const order[] = { "block-start", "block-end-dropped", "capacity", "resolution", "block-late", "drift", "step", "duplicates", "rounding", "latency", "unexplained" };
        constexpr int kinds = (int) (sizeof (order) / sizeof (order[0]));

        for (int k = 0; k < kinds; ++k)
            if (kind == order[k])
                return k;

        return kinds;
    }

    /** The latency of a model as what it is: whole blocks late where the block is known. */
    Finding latencyFinding (const Data& d, double latency, std::optional<int64_t> evidentBlock)
    {
        // A block size given with the data wins over the one a model inferred from the notes.
        const auto block = d.blockSize ? d.blockSize : evidentBlock;

        if (block && *block > 0)
        {
            // With blocks of 512, a latency of 1024 gives 2 and leaves nothing over, so it is told
            // as two blocks late. A latency of 1030 also rounds to 2 but lies 6 samples off, and
            // counts as whole blocks only if the tolerance is that wide.
            const auto blocks = std::round (latency / (double) *block);

            // The lower bound turns away negative latencies and those under half a block, which
            // would round to zero blocks; past 64 blocks a multiple is reported as a plain latency
            // too.
            if (blocks >= 1.0 && blocks <= 64.0 && std::abs (latency - blocks * (double) *block) <= d.tolerance)
            {
                const auto k = (size_t) blocks;
                return { "block-late",
                         "every note " + plural (k, "block", "blocks") + " of " + std::to_string (*block) + " samples late"
                             + duration (latency, d.sampleRate) + ": at the same place in " + (k == 1 ? "the next block" : "a later block"),
                         { { "block", (double) *block }, { "blocks", blocks } } };
            }
        }

        return { "latency", "a constant latency of " + samplesText (latency) + " samples" + duration (latency, d.sampleRate), { { "samples", latency } } };
    }

    /** Below a sample for a render; for a recording, within the tenth of a sample its refined
    positions come to. */
    bool noLatency (const Data& d, double latency)
    {
        return std::abs (latency) < (d.exactRender ? 0.5 : 0.1);
    }

    /** A grid of so many points a quarter: how far apart its points lie at each tempo of the notes. */
    Finding resolutionFinding (const Data& d, const Model& m)
    {
        // Needs a tempo map with at least one entry, which fitResolution ensures by returning no
        // model without one. The quotients below also rely on a resolution of 1 or more, where its
        // search starts.
        const auto q = (double) m.resolution;
        std::vector<double> quarters;

        for (const auto& p : d.tempoMap)
        {
            // An entry holds from its own sample up to the next entry's, exclusive; the last one
            // has no successor, so it runs to the farthest position. Stepping the address of p
            // works because p is a reference into the vector, not a copy.
            const auto from = p.sample, to = &p == &d.tempoMap.back() ? farthest : (&p + 1)->sample;
            const auto holds = std::any_of (d.expected().begin(), d.expected().end(), [&] (double e)
                                            { return e >= from && e < to; });

            // The first tempo goes in even when no note lies under it, so that the list is never
            // empty when its front is read below. A tempo that comes back later in the file is
            // listed once.
            if ((holds || &p == &d.tempoMap.front()) && std::find (quarters.begin(), quarters.end(), p.samplesPerQuarter) == quarters.end())
                quarters.push_back (p.samplesPerQuarter);
        }

        // The first tempo stands for the rest where the notes all lie later.
        if (quarters.size() > 1 && ! std::any_of (d.expected().begin(), d.expected().end(), [&] (double e)
                                                  { return e < (d.tempoMap.size() > 1 ? d.tempoMap[1].sample : farthest); }))
            quarters.erase (quarters.begin());

        std::string spacing;

        // Three tempos are spelled out and the rest become an ellipsis, which keeps the finding to
        // one readable line.
        for (size_t k = 0; k < quarters.size() && k < 3; ++k)
        {
            // At 48000 Hz a quarter of 24000 samples is 60 * 48000 / 24000 = 120 bpm; without a
            // rate just the spacing in samples is given.
            const auto bpm = d.sampleRate > 0.0 ? " at " + numberText (60.0 * d.sampleRate / quarters[k], 3) + " bpm" : "";
            spacing += (k > 0 ? ", " : "") + samplesText (quarters[k] / q) + " samples" + bpm;
        }

        if (quarters.size() > 3)
            spacing += ", ...";

        // The numbers for JSON and the largest move are worked out for the first tempo listed,
        // while the text gives the spacing for up to three.
        const auto points = quarters.front() / q;
        const auto file = d.ticksPerQuarter > 0 ? "; the file has " + std::to_string (d.ticksPerQuarter) + " ticks a quarter" : std::string();
        // Moving to the nearest point shifts a note by half the spacing at most: with 96 points in
        // a quarter of 24000 samples the points lie 250 apart, so by up to 125.
        auto moved = "notes moved by up to " + samplesText (points / 2.0) + " samples";
        auto grid = 0.0;

        // Moving one way only can take a note across nearly the whole spacing, so the bound
        // doubles. The number "grid" tells the directions apart: -1 before, 1 after, 0 nearest.
        if (m.toGrid != Basis::nearest)
        {
            const auto down = m.toGrid == Basis::down;
            moved = std::string ("each note moved to the point at or ") + (down ? "before" : "after") + " it, by up to " + samplesText (points) + " samples";
            grid = down ? -1.0 : 1.0;
        }

        Finding f { "resolution",
                    "positions kept at 1/" + std::to_string (m.resolution) + " of a quarter (" + spacing + "): " + moved
                        + (m.merged > 0 ? ", adjacent notes merged (" + plural (m.merged, "note", "notes") + ")" : "") + file,
                    { { "ticks_per_quarter", q }, { "samples", points }, { "grid", grid } } };

        if (d.sampleRate > 0.0)
            f.numbers.emplace_back ("bpm", 60.0 * d.sampleRate / quarters.front());

        f.numbers.emplace_back ("merged", (double) m.merged);
        return f;
    }

    /** Each stretch that drifts, or whose offsets jump where it begins, and where it begins. */
    void describePieces (const Data& d, const Model& m, std::vector<Finding>& findings)
    {
        // A piece that neither drifts nor steps yields no finding. One flagged as both is told as
        // a drift alone.
        for (const auto& p : m.pieces)
        {
            // A piece that does not begin at a tempo change is worded as the stretch before the
            // first one, so its position is left out of the text, though the numbers still carry
            // it.
            const auto from = p.atTempoChange ? "from the tempo change at sample " + samplesText (p.from) + duration (p.from, d.sampleRate, true) + ", "
                                              : std::string ("up to the first tempo change, ");

            if (p.drifts)
            {
                // The ratio as a deviation from 1: 1.0005 becomes 0.05 %. The plus sign is put in
                // by hand below, as a negative percentage has its own.
                const auto percent = numberText (100.0 * (p.ratio - 1.0), 4);
                findings.push_back ({ "drift",
                                      from + "offsets grow in proportion to time, ratio " + numberText (p.ratio, 6) + " (" + (p.ratio > 1.0 ? "+" : "") + percent
                                          + " %): a tempo the host did not follow",
                                      { { "ratio", p.ratio }, { "from", p.from } } });
            }
            else if (p.steps)
            {
                findings.push_back ({ "step", from + "offsets jump by " + signedText (p.by) + " samples", { { "at", p.from }, { "by", p.by } } });
            }
        }
    }
} // namespace

} // namespace vexlo::scan::diagnosis

namespace vexlo::scan
{
// Fixed-point text without needless digits: with three decimals, 1.5 is printed as "1.500" and cut
// to "1.5", and 2 goes from "2.000" to "2".
std::string decimalText (double value, int decimals)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.*f", decimals, value);
    std::string s (text);

    // Zeros are cut only behind a decimal point; with no decimals asked for, "100" would otherwise
    // shrink to "1". The point itself also stops the loop, so the string can't run empty.
    if (s.find ('.') != std::string::npos)
    {
        while (s.back() == '0')
            s.pop_back();

        if (s.back() == '.')
            s.pop_back();
    }

    // A small negative value such as -0.0001 prints as "-0.000" at three decimals and is trimmed
    // to "-0", which would read as a direction where there is none.
    return s == "-0" ? "0" : s;
}

// Sorts a kind into one of four classes. Whatever is not named here is a fault, including
// "unexplained", "block-late" and any kind added later, so a harmless new kind has to be listed.
std::string findingClass (const std::string& kind)
{
    if (kind == "latency")
        return "measurement";

    if (kind == "resolution")
        return "limit";

    return kind == "rounding" ? "convention" : "fault";
}
} // namespace vexlo::scan

namespace vexlo::scan::diagnosis
{
std::string numberText (double value, int decimals)
{
    return decimalText (value, decimals);
}

// Both forms come from the caller and may be whole phrases, so the verb can agree as well: "1
// other was", "3 others were". Zero takes the plural.
std::string plural (size_t count, const std::string& one, const std::string& many)
{
    return std::to_string (count) + " " + (count == 1 ? one : many);
}

/** No model fits: the offsets as the matching pairs them (each note with the nearest unused
    impulse within the window around the delay), what share is not 0 and their range. */
Finding unexplained (const Data& d, double delay)
{
    // The window is half the smallest gap between expected notes, which keeps a note from reaching
    // past the midpoint to its closest neighbour.
    const auto window = halfSmallestGap (d.expected());
    std::vector<char> used (d.found.size(), 0);
    std::vector<double> offsets;
    size_t j = 0;

    for (const auto e : d.expected())
    {
        const auto target = e + delay;

        // The start of the search only moves forward. That holds because the expected positions
        // and the found impulses both ascend: an impulse too early for this note is too early for
        // the next ones.
        while (j < d.found.size() && d.found[j] < target - window)
            ++j;

        // The size of the list stands for "none chosen", as no index can equal it.
        auto chosen = d.found.size();

        // Each impulse serves one note at most. The comparison is strict, so of two equally near
        // impulses the earlier is taken and the later stays free for the next note.
        for (auto k = j; k < d.found.size() && d.found[k] <= target + window; ++k)
            if (used[k] == 0 && (chosen == d.found.size() || std::abs (d.found[k] - target) < std::abs (d.found[chosen] - target)))
                chosen = k;

        if (chosen != d.found.size())
        {
            used[chosen] = 1;
            // Measured from the expected position, not from the target: the delay only guides the
            // matching and remains part of the offsets reported.
            offsets.push_back (d.found[chosen] - e);
        }
    }

    // Every offset stands for one note and one impulse, so neither unsigned difference can wrap.
    // With 8 notes, 7 impulses and 6 pairs, 2 are missing and 1 is extra.
    const auto missing = d.expected().size() - offsets.size(), extra = d.found.size() - offsets.size();
    const auto counts = "; " + std::to_string (missing) + " missing, " + std::to_string (extra) + " extra";

    // Returning here also guards what follows: the share divides by the number of offsets, and the
    // range dereferences the lowest and highest of them.
    if (offsets.empty())
    {
        return { "unexplained",
                 "none of the " + std::to_string (d.expected().size()) + " expected impulses was found" + counts,
                 { { "share_nonzero", 0.0 } } };
    }

    // In an exact render any offset other than 0 counts as non-zero; in a recording, only one
    // beyond the tolerance does.
    const auto zero = d.exactRender ? 0.0 : d.tolerance;
    const auto nonZero = (size_t) std::count_if (offsets.begin(), offsets.end(), [&] (double o)
                                                 { return std::abs (o) > zero; });
    const auto [lowest, highest] = std::minmax_element (offsets.begin(), offsets.end());
    const auto share = (double) nonZero / (double) offsets.size();

    // The text gives the share in per cent, the numbers as a fraction: 0.25 is worded as "25 %".
    return { "unexplained",
             "no model fits: " + numberText (100.0 * share, 1) + " % of the " + std::to_string (offsets.size()) + " matched offsets are non-zero, from "
                 + samplesText (*lowest) + " to " + samplesText (*highest) + " samples" + counts,
             { { "share_nonzero", share }, { "offset_from", *lowest }, { "offset_to", *highest } } };
}

// Turns a fitted model into its findings. Several can come from one model, for instance lost
// notes, a drift and a latency together; a model that just places the notes where they were due
// gives an empty list.
std::vector<Finding> describe (const Data& d, const Model& m)
{
    std::vector<Finding> findings;
    // The block size the model itself gives evidence of. The sections below overwrite it in turn,
    // so the last one that applies counts, and the latency has to be worded after them.
    std::optional<int64_t> evidentBlock;

    if (m.drops)
    {
        evidentBlock = m.drops->block;
        const auto where = m.drops->samples == 1 ? "the last sample" : "the last " + std::to_string (m.drops->samples) + " samples";
        findings.push_back ({ "block-end-dropped",
                              "the " + plural (m.drops->explained, "missing note is the one", "missing notes are those") + " on " + where + " of a block of "
                                  + std::to_string (m.drops->block) + " samples"
                                  + (m.drops->contradicted > 0 ? " (" + plural (m.drops->contradicted, "other was", "others were") + " played)" : ""),
                              { { "block", (double) m.drops->block }, { "samples", (double) m.drops->samples } } });
    }

    if (m.capacity)
    {
        const auto& c = *m.capacity;
        evidentBlock = c.block;
        const auto range = [] (int64_t from, int64_t to)
        { return from == to ? std::to_string (from) : std::to_string (from) + " to " + std::to_string (to); };
        // The limit may be known only as a range, shown as "4 to 6", or as one number when both
        // ends agree. Where a limit in events is known too, it leads and the note-ons follow in
        // brackets.
        const auto ons = range (c.noteOnsFrom, c.noteOnsTo) + (c.noteOnsTo == 1 ? " note-on" : " note-ons");
        const auto reach = c.events ? range (c.events->first, c.events->second) + " events (" + ons + ")" : ons;
        Finding f { "capacity",
                    "at most " + reach + " reach the plug-in per block of " + std::to_string (c.block) + " samples; "
                        + (c.blocksOver == 1 ? "only one block carries more, and its later ones are lost (" : "the later ones in each block are lost (")
                        + plural (c.lostNoteOns, "note-on", "note-ons") + ", "
                        + plural (c.lostImpulses, "impulse", "impulses") + ")"
                        + (c.contradicted > 0 ? " (" + plural (c.contradicted, "other was", "others were") + " played)" : ""),
                    { { "block", (double) c.block }, { "phase", c.phase } } };

        // The event limits are added only when the model has them, so a reader of the numbers
        // can't count on these two names being there.
        if (c.events)
        {
            f.numbers.emplace_back ("events", (double) c.events->first);
            f.numbers.emplace_back ("events_to", (double) c.events->second);
        }

        f.numbers.emplace_back ("note_ons", (double) c.noteOnsFrom);
        f.numbers.emplace_back ("note_ons_to", (double) c.noteOnsTo);
        f.numbers.emplace_back ("lost", (double) c.lostNoteOns);
        f.numbers.emplace_back ("lost_impulses", (double) c.lostImpulses);
        f.numbers.emplace_back ("blocks_over", (double) c.blocksOver);
        findings.push_back (std::move (f));
    }

    switch (m.kind)
    {
        // A shift has no finding of its own: its rounding and its latency are told further down,
        // where they are shared with the other kinds.
        case Model::Kind::shift:
            break;

        case Model::Kind::blockStart:
            evidentBlock = m.block;
            findings.push_back ({ "block-start",
                                  "each note moved to the start of its block of " + std::to_string (m.block) + " samples (blocks begin at " + samplesText (m.phase)
                                      + " + k*" + std::to_string (m.block) + ")",
                                  { { "block", (double) m.block }, { "phase", m.phase } } });
            break;

        case Model::Kind::resolution:
            findings.push_back (resolutionFinding (d, m));
            break;

        case Model::Kind::drift:
        {
            // A drift fitted piece by piece is told by its pieces, and the single ratio and cause
            // of the model are then left out.
            if (! m.pieces.empty())
            {
                describePieces (d, m, findings);
                break;
            }

            const auto percent = numberText (100.0 * (m.ratio - 1.0), 4);
            findings.push_back ({ "drift",
                                  "offsets grow in proportion to time, ratio " + numberText (m.ratio, 6) + " (" + (m.ratio > 1.0 ? "+" : "") + percent + " %)"
                                      + (m.cause.empty() ? ": a sample-rate or tempo mismatch" : ": " + m.cause),
                                  { { "ratio", m.ratio } } });
            break;
        }

        case Model::Kind::step:
            for (const auto& j : m.jumps)
            {
                findings.push_back ({ "step",
                                      "offsets jump by " + signedText (j.by) + " samples at sample " + samplesText (j.at) + duration (j.at, d.sampleRate, true)
                                          + (j.atTempoChange ? ", where the tempo changes" : ""),
                                      { { "at", j.at }, { "by", j.by } } });
            }
            break;
    }

    if (m.duplicates)
    {
        // The sign is the direction, positive for a repeat after the expected impulse. The text
        // gives the bare distance with "later" or "earlier"; the number keeps the sign.
        const auto distance = m.duplicates->distance;
        findings.push_back ({ "duplicates",
                              plural (m.duplicates->count, "extra impulse repeats an expected one ", "extra impulses repeat expected ones ") + samplesText (std::abs (distance))
                                  + " samples" + duration (std::abs (distance), d.sampleRate) + (distance > 0.0 ? " later" : " earlier"),
                              { { "distance", distance } } });
    }

    // Not tied to the model's kind: a grid fitted by fitResolution has its own basis for going
    // from grid point to sample, so this finding can stand beside a resolution.
    if (m.basis != Basis::nearest)
    {
        const auto down = m.basis == Basis::down;
        // These are the notes shiftModel found on the other of the two samples around their time.
        // When truncating, a note expected at 99.9999 that lands on 100 is one, within 0.0001
        // samples of the later sample.
        const auto exceptions = m.otherSide == 0 ? std::string()
                                                 : "; " + plural (m.otherSide, "note", "notes") + " within " + samplesText (m.otherSideWithin) + " samples of the "
                                                       + (down ? "later" : "earlier") + " sample " + (m.otherSide == 1 ? "lands" : "land") + " on it";
        Finding f { "rounding",
                    std::string ("notes between two samples land on the ") + (down ? "earlier" : "later") + " one (offsets 0 and " + (down ? "-1" : "+1")
                        + "): the host " + (down ? "truncates" : "rounds up") + " instead of rounding to the nearest sample" + exceptions,
                    { { "direction", down ? -1.0 : 1.0 } } };

        if (m.otherSide > 0)
        {
            f.numbers.emplace_back ("other_side", (double) m.otherSide);
            f.numbers.emplace_back ("other_side_within", m.otherSideWithin);
        }

        findings.push_back (std::move (f));
    }

    if (! noLatency (d, m.latency))
        findings.push_back (latencyFinding (d, m.latency, evidentBlock));

    // Equal kinds must stay in the order they were added, so that several jumps remain in the
    // model's order. Where a drift is told in pieces, all the drifts come before all the steps.
    sortKeepingTies (findings, [] (const Finding& a, const Finding& b)
                     { return rank (a.kind) < rank (b.kind); });
    return findings;
}
} // namespace vexlo::scan::diagnosis
