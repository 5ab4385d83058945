// The live pattern and its grading: each note's latency from the frame it was played at to the
// impulse that came back, the constant most notes share and each note's deviation from it, and
// what the deviations say of the host: notes put at the start of their cycle, a varying number of
// cycles late, notes lost or doubled, a latency the ports do not report.

#include "Live.h"
#include "Scan.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace vexlo::kit::live
{
size_t Pattern::noteCount() const
{
    return std::accumulate (groups.begin(), groups.end(), (size_t) 0, [] (size_t n, const Group& g)
                            { return n + g.notes.size(); });
}

int64_t Pattern::end() const
{
    return groups.empty() ? 0 : groups.back().notes.back() + window;
}

Pattern livePattern (double sampleRate, int64_t period, size_t notes, double maxSeconds)
{
    Pattern p;
    p.sampleRate = sampleRate;
    p.period = std::max<int64_t> (1, period);
    const auto P = p.period;
    // One cycle of the graph, a host's cycle late or two, and a fixed latency of a converter or
    // a resampler: whatever comes back later is not counted as this group's.
    p.window = 4 * P + 1024;
    // Groups begin a whole number of cycles apart, plus a step that is prime to the period, so
    // that their first notes fall on every offset of the cycle in turn.
    const auto spacing = (p.window + P + P - 1) / P * P;
    const auto step = P % 7 == 0 ? (int64_t) 11 : (int64_t) 7;
    const auto last = (int64_t) std::floor (maxSeconds * sampleRate) - p.window;
    // Two cycles of silence first: the host's first cycle may be still setting up.
    auto at = 2 * P;

    for (int64_t k = 0; p.noteCount() < notes && at + spacing <= last; ++k, at += spacing)
    {
        Group g;
        const auto offset = (k * step) % P;

        if (k % 7 == 6 && P >= 8)
        {
            // Four notes within one cycle, from its first quarter.
            g.kind = "burst";
            const auto gap = std::max<int64_t> (2, P / 5);

            for (int64_t i = 0; i < 4; ++i)
                g.notes.push_back (at + offset % (P / 4) + i * gap);
        }
        else if (k % 5 == 4)
        {
            g.kind = "chord";
            g.notes.assign (3, at + offset);
        }
        else
        {
            g.kind = "phase";
            g.notes.push_back (at + offset);
        }

        p.groups.push_back (std::move (g));
    }

    return p;
}

namespace
{
    /** Where the cycle that holds `frame` began. */
    int64_t cycleStartOf (const Capture& c, int64_t frame)
    {
        const auto& starts = c.cycleStarts;
        const auto after = std::upper_bound (starts.begin(), starts.end(), frame);

        if (after == starts.begin())
            return frame - ((frame % c.pattern.period) + c.pattern.period) % c.pattern.period;

        return *(after - 1);
    }

    bool touched (const Capture& c, int64_t from, int64_t to)
    {
        return std::any_of (c.xrunSpans.begin(), c.xrunSpans.end(), [&] (const auto& span)
                            { return span.first <= to && from <= span.second; });
    }

    double percentile (std::vector<double> values, double p)
    {
        std::sort (values.begin(), values.end());
        const auto at = (size_t) std::ceil (p * (double) values.size()) - 1;
        return values[std::min (values.size() - 1, at)];
    }

    std::string number (double value)
    {
        return scan::decimalText (value, 3);
    }

    std::string plural (size_t n, const std::string& one, const std::string& many)
    {
        return std::to_string (n) + " " + (n == 1 ? one : many);
    }

    /** The value most notes share, rounded to whole samples where they are whole. */
    std::optional<double> mostCommon (const std::vector<double>& values)
    {
        std::map<int64_t, size_t> votes;

        for (const auto v : values)
            ++votes[std::llround (v)];

        if (votes.empty())
            return std::nullopt;

        const auto best = std::max_element (votes.begin(), votes.end(), [] (const auto& a, const auto& b)
                                            { return a.second < b.second; });

        // The mean of those near it, which is the value itself where it is whole.
        double sum = 0.0;
        size_t n = 0;

        for (const auto v : values)
            if (std::abs (v - (double) best->first) <= 0.5)
            {
                sum += v;
                ++n;
            }

        return sum / (double) n;
    }

    void diagnose (const Capture& c, LiveGrade& g, size_t merged)
    {
        const auto P = (double) c.pattern.period;
        std::vector<double> deviations, atStart;

        for (const auto& n : g.notes)
            if (n.latency && ! n.leftOut)
            {
                deviations.push_back (*n.latency - *g.latency);
                atStart.push_back (*n.latency + (double) n.offset);
            }

        const auto steady = std::all_of (deviations.begin(), deviations.end(), [] (double d)
                                         { return std::abs (d) < 0.5; });

        if (! steady)
        {
            // Each note back at its cycle's start: latency plus offset is one number.
            const auto start = mostCommon (atStart);
            const auto onStart = (size_t) std::count_if (atStart.begin(), atStart.end(), [&] (double x)
                                                         { return std::abs (x - *start) < 0.5; });
            // A whole number of cycles more or less than the constant.
            const auto wholeCycles = std::all_of (deviations.begin(), deviations.end(), [&] (double d)
                                                  { return std::abs (d - P * std::round (d / P)) < 0.5; });

            if (10 * onStart >= 9 * atStart.size())
            {
                g.diagnosis.push_back ({ "block-start",
                                         "every note at the start of its cycle of " + number (P) + " samples: its offset in the cycle is lost, so its latency is "
                                             + number (*start) + " less that offset, spread over one period" + (merged > 0 ? "; " + plural (merged, "note", "notes") + " of a burst merged with the one before" : ""),
                                         { { "period", P }, { "latency_at_start", *start }, { "merged", (double) merged } } });
            }
            else if (wholeCycles)
            {
                std::map<int64_t, size_t> byCycles;

                for (const auto d : deviations)
                    ++byCycles[std::llround (d / P)];

                std::string counts;

                for (const auto& [cycles, count] : byCycles)
                    counts += (counts.empty() ? "" : ", ") + plural (count, "note", "notes") + " " + (cycles == 0 ? "on time" : plural ((size_t) std::llabs (cycles), "cycle", "cycles") + (cycles > 0 ? " late" : " early"));

                const auto late = deviations.size() - byCycles[0];
                g.diagnosis.push_back ({ "cycles-late", "a varying number of cycles late: " + counts, { { "period", P }, { "late", (double) late } } });
            }
            else
            {
                g.diagnosis.push_back ({ "unexplained",
                                         "the latency varies from " + number (*g.latency + g.jitter.min) + " to " + number (*g.latency + g.jitter.max) + " samples, with no pattern",
                                         { { "from", *g.latency + g.jitter.min }, { "to", *g.latency + g.jitter.max } } });
            }
        }

        if (g.lost > 0)
            g.diagnosis.push_back ({ "lost", plural (g.lost, "note", "notes") + " never came back", { { "notes", (double) g.lost } } });

        if (g.doubled > 0)
            g.diagnosis.push_back ({ "doubled", plural (g.doubled, "impulse", "impulses") + " more than notes came back", { { "impulses", (double) g.doubled } } });

        if (! c.hostPortsAgain.empty() && c.hostPortsAgain != c.hostPorts)
        {
            std::string moves;

            for (const auto& port : c.hostPortsAgain)
            {
                const auto was = std::find_if (c.hostPorts.begin(), c.hostPorts.end(), [&] (const auto& p)
                                               { return p.name == port.name; });

                for (const auto& [way, range] : { std::pair { "playback", &Capture::Port::playback }, std::pair { "capture", &Capture::Port::capture } })
                {
                    if (was == c.hostPorts.end() || ! ((*was).*range == port.*range))
                        moves += (moves.empty() ? "" : "; ") + port.name + " " + way + " " + (was == c.hostPorts.end() ? "none" : rangeText ((*was).*range)) + ", then "
                                 + rangeText (port.*range);
                }
            }

            const auto first = reportedLatency (c.hostPorts), second = reportedLatency (c.hostPortsAgain);
            std::vector<std::pair<std::string, double>> numbers;
            std::string figures;

            for (const auto& [way, range] : { std::pair { "playback", &ReportedLatency::playback }, std::pair { "capture", &ReportedLatency::capture } })
            {
                if (first.*range && second.*range && ! (*(first.*range) == *(second.*range)))
                {
                    const auto& a = *(first.*range);
                    const auto& b = *(second.*range);
                    numbers.insert (numbers.end(), { { way + std::string ("_min"), (double) a.min }, { way + std::string ("_max"), (double) a.max }, { way + std::string ("_again_min"), (double) b.min }, { way + std::string ("_again_max"), (double) b.max } });
                    figures += std::string (figures.empty() ? ": the ports report " : "; ") + way + " " + rangeText (a) + ", then " + rangeText (b);
                }
            }

            g.diagnosis.push_back ({ "reported-drift",
                                     "the ports' latencies moved when the server recomputed them once more, nothing else having changed (" + moves
                                         + "), so what other programs align to depends on how often the graph has changed" + figures,
                                     numbers });
        }

        // The graph's own cycle: a client that plays and records in one process callback hears a
        // host after it one cycle later. What the host adds beyond it, its ports must report,
        // both ways.
        if ((c.reported.playback || c.reported.capture) && steady)
        {
            const auto measured = *g.latency;
            const auto beyond = measured - P;
            std::vector<std::pair<std::string, double>> numbers { { "measured", measured } };
            std::string said;
            auto agree = true;

            for (const auto& [way, range, oneNumber] : { std::tuple { "playback", c.reported.playback, c.reported.playbackOneNumber },
                                                         std::tuple { "capture", c.reported.capture, c.reported.captureOneNumber } })
            {
                if (! range)
                    continue;

                numbers.insert (numbers.end(), { { way + std::string ("_min"), (double) range->min }, { way + std::string ("_max"), (double) range->max } });
                said += std::string ("; ") + way + ": the ports report " + rangeText (*range)
                        + (oneNumber ? (way == std::string ("playback") ? " (the input gives one number, the longest path's: the longest compared)" : " (the output gives one number, the longest path's: the longest compared)") : "");

                if (beyond < (double) range->min - 0.5)
                    said += ", " + number ((double) range->min - beyond) + " more than the " + number (beyond) + " measured";
                else if (beyond > (double) range->max + 0.5)
                    said += ", " + number (beyond - (double) range->max) + " less than the " + number (beyond) + " measured";
                else
                    said += ", as measured";

                agree = agree && beyond >= (double) range->min - 0.5 && beyond <= (double) range->max + 0.5;
            }

            numbers.push_back ({ "agree", agree ? 1.0 : 0.0 });
            g.diagnosis.push_back ({ "reported-latency",
                                     "measured " + number (measured) + " samples: one cycle of the graph (" + number (P) + ") and " + number (beyond) + said,
                                     numbers });
        }
    }

    /** A group of which some notes came back: its index, its first note's index in the grade,
        its distinct frames, and the impulses that came back for it. */
    struct ShortGroup
    {
        size_t group = 0, firstNote = 0;
        std::vector<int64_t> frames;
        std::vector<double> back;
    };

    /** A host that passes at most K note-ons a cycle to the plug-in. Every other note came back on
        time; in each group that came back short, each impulse lies one latency after a note, and
        the notes without one are the later ones of their cycle, past the same K. Those notes are
        lost (their pairing with another note's impulse undone); the finding says K and how many. */
    std::optional<LiveFinding> capacityPerCycle (const Capture& c, LiveGrade& g, const std::vector<ShortGroup>& shortGroups, size_t& lost)
    {
        if (shortGroups.empty())
            return std::nullopt;

        const auto latency = *g.latency;
        const auto onTime = [&] (double x)
        { return std::abs (x - latency) < 0.5; };
        std::vector<bool> inShort (g.notes.size(), false);

        for (const auto& s : shortGroups)
            std::fill_n (inShort.begin() + (std::ptrdiff_t) s.firstNote, s.frames.size(), true);

        for (size_t i = 0; i < g.notes.size(); ++i)
            if (! inShort[i] && ! g.notes[i].leftOut && g.notes[i].latency && ! onTime (*g.notes[i].latency))
                return std::nullopt;

        std::optional<size_t> perCycle;
        std::vector<size_t> notesLost;
        std::vector<std::vector<double>> measuredOf;

        for (const auto& s : shortGroups)
        {
            const auto& noteOns = c.pattern.groups[s.group].notes;
            std::vector<bool> kept (s.frames.size(), false);
            auto& measured = measuredOf.emplace_back (s.frames.size(), 0.0);

            for (const auto x : s.back)
            {
                const auto note = std::find_if (s.frames.begin(), s.frames.end(), [&] (int64_t f)
                                                { return onTime (x - (double) f); });

                if (note == s.frames.end())
                    return std::nullopt;

                kept[(size_t) (note - s.frames.begin())] = true;
                measured[(size_t) (note - s.frames.begin())] = x - (double) *note;
            }

            // Cycle by cycle: the notes kept come first, and carry K note-ons (a chord all of its).
            for (size_t i = 0; i < s.frames.size();)
            {
                const auto cycle = cycleStartOf (c, s.frames[i]);
                size_t keptNoteOns = 0;
                bool dropped = false;

                for (; i < s.frames.size() && cycleStartOf (c, s.frames[i]) == cycle; ++i)
                {
                    if (kept[i] && dropped)
                        return std::nullopt;

                    if (kept[i])
                        keptNoteOns += (size_t) std::count (noteOns.begin(), noteOns.end(), s.frames[i]);
                    else
                        dropped = true;

                    if (! kept[i])
                        notesLost.push_back (s.firstNote + i);
                }

                if (dropped && perCycle && *perCycle != keptNoteOns)
                    return std::nullopt;

                if (dropped)
                    perCycle = keptNoteOns;
            }
        }

        if (! perCycle)
            return std::nullopt;

        for (const auto i : notesLost)
            g.notes[i].latency.reset();

        // The others of those groups came back on time, each with its own impulse.
        for (size_t k = 0; k < shortGroups.size(); ++k)
            for (size_t i = 0; i < shortGroups[k].frames.size(); ++i)
                if (auto& n = g.notes[shortGroups[k].firstNote + i]; n.latency)
                    n.latency = measuredOf[k][i];

        lost = notesLost.size();
        return LiveFinding { "capacity",
                             "at most " + plural (*perCycle, "note-on", "note-ons") + " a cycle reach the plug-in; the later ones in a cycle are lost (" + plural (lost, "note", "notes") + ")",
                             { { "per_cycle", (double) *perCycle }, { "notes", (double) lost } } };
    }
} // namespace

std::vector<HeldUpNotices> heldUpNoticesOf (const std::vector<int64_t>& toldAt, int64_t period, size_t clients)
{
    auto told = toldAt;
    std::sort (told.begin(), told.end());
    const auto cycleOf = [period] (int64_t frame)
    { return frame >= 0 ? frame / period : -((-frame + period - 1) / period); };
    std::vector<HeldUpNotices> held;

    for (size_t i = 0, j = 0; i < told.size(); i = j)
    {
        for (j = i; j < told.size() && cycleOf (told[j]) == cycleOf (told[i]); ++j)
        {
        }

        if (j - i > 2 * clients)
            held.push_back ({ i > 0 ? told[i - 1] : 0, told[j - 1], j - i });
    }

    return held;
}

std::vector<std::pair<int64_t, int64_t>> xrunSpansOf (const std::vector<int64_t>& toldAt, size_t told, const std::vector<int64_t>& cycleStarts, int64_t period, double sampleRate, int64_t end, size_t clients)
{
    // The server tells of an xrun from another thread, after it: on a busy machine some tens of
    // milliseconds later, at short periods many cycles. And it tells only of the first of a row
    // of late cycles (jackd 1.9.21 logged 98 late graphs in a run at 64 samples and told of 59),
    // so the row may go on after the one told of.
    const auto around = std::max<int64_t> (2 * period, (int64_t) (0.05 * sampleRate));
    std::vector<std::pair<int64_t, int64_t>> spans;

    for (const auto frame : toldAt)
        spans.push_back ({ frame - around, frame + around });

    // Notices that came together after a silence were held up for as long as it lasted (jackd
    // 1.9.21 on a busy machine: none for 155 ms, then 32 within a cycle): the xruns they tell of
    // may lie anywhere in the silence.
    for (const auto& held : clients > 0 ? heldUpNoticesOf (toldAt, period, clients) : std::vector<HeldUpNotices> {})
        spans.push_back ({ held.since - around, held.at + around });

    if (told > toldAt.size() && ! toldAt.empty())
        spans.push_back ({ toldAt.back() - around, end });

    for (size_t k = 1; k < cycleStarts.size(); ++k)
        if (cycleStarts[k] != cycleStarts[k - 1] + period)
            spans.push_back ({ cycleStarts[k - 1] + period, cycleStarts[k] });

    return spans;
}

namespace
{
    /** The span of the figures of one side's ports, min of mins and max of maxes. */
    std::optional<LatencyRange> spanOf (const std::vector<Capture::Port>& ports, bool input, LatencyRange Capture::Port::*way)
    {
        std::optional<LatencyRange> span;

        for (const auto& port : ports)
        {
            if (port.input != input)
                continue;

            const auto& r = port.*way;
            span = span ? LatencyRange { std::min (span->min, r.min), std::max (span->max, r.max) } : r;
        }

        return span;
    }

    /** `later` (the side a host derives) less `earlier`, min with min and max with max; where
        `later` gives one number and `earlier` a range, that number is the longest path's and only
        the longest are compared. */
    std::optional<LatencyRange> difference (std::optional<LatencyRange> later, std::optional<LatencyRange> earlier, bool& oneNumber)
    {
        if (! later || ! earlier)
            return std::nullopt;

        oneNumber = later->min == later->max && earlier->min != earlier->max;

        if (oneNumber)
            return LatencyRange { later->max - earlier->max, later->max - earlier->max };

        const auto low = later->min - earlier->min, high = later->max - earlier->max;
        return LatencyRange { std::min (low, high), std::max (low, high) };
    }
} // namespace

ReportedLatency reportedLatency (const std::vector<Capture::Port>& hostPorts)
{
    ReportedLatency r;
    r.playback = difference (spanOf (hostPorts, true, &Capture::Port::playback), spanOf (hostPorts, false, &Capture::Port::playback), r.playbackOneNumber);
    r.capture = difference (spanOf (hostPorts, false, &Capture::Port::capture), spanOf (hostPorts, true, &Capture::Port::capture), r.captureOneNumber);
    return r;
}

LiveGrade gradeLive (const Capture& c)
{
    LiveGrade g;
    const auto& groups = c.pattern.groups;
    auto found = c.found;
    std::sort (found.begin(), found.end());
    size_t merged = 0;
    std::vector<ShortGroup> shortGroups;

    for (size_t k = 0; k < groups.size(); ++k)
    {
        const auto& notes = groups[k].notes;
        const auto from = notes.front();
        const auto to = k + 1 < groups.size() ? groups[k + 1].notes.front() : notes.back() + c.pattern.window;
        const auto leftOut = touched (c, from, notes.back() + c.pattern.window);

        // The group's distinct frames: a chord comes back as one impulse.
        std::vector<int64_t> frames (notes);
        frames.erase (std::unique (frames.begin(), frames.end()), frames.end());

        const auto first = std::lower_bound (found.begin(), found.end(), (double) from);
        const auto last = std::lower_bound (found.begin(), found.end(), (double) to);
        const std::vector<double> back (first, last);
        auto previous = back.size();

        for (size_t i = 0; i < frames.size(); ++i)
        {
            NoteResult n;
            n.sent = frames[i];
            n.offset = frames[i] - cycleStartOf (c, frames[i]);
            n.leftOut = leftOut;

            if (back.size() == frames.size() || back.size() > frames.size())
            {
                n.latency = back[i] - (double) frames[i];
            }
            else if (! back.empty())
            {
                // Fewer back than played: each note with the first impulse at or after it; notes
                // that share one merged.
                const auto at = std::lower_bound (back.begin(), back.end(), (double) frames[i]);
                const auto j = at == back.end() ? back.size() - 1 : (size_t) (at - back.begin());
                n.latency = back[j] - (double) frames[i];
                merged += j == previous && ! leftOut ? 1u : 0u;
                previous = j;
            }

            g.notes.push_back (n);
        }

        if (leftOut)
        {
            g.leftOut += frames.size();
            continue;
        }

        if (! back.empty() && back.size() < frames.size())
            shortGroups.push_back ({ k, g.notes.size() - frames.size(), frames, back });

        g.graded += frames.size();
        g.lost += back.empty() ? frames.size() : 0;
        g.doubled += back.size() > frames.size() ? back.size() - frames.size() : 0;
    }

    if (g.graded < fewestGraded)
    {
        g.verdict = "UNGRADED";
        g.message = "only " + plural (g.graded, "note", "notes") + " left to grade (" + std::to_string (fewestGraded) + " needed)"
                    + (g.leftOut > 0 ? ": " + plural (g.leftOut, "note was", "notes were") + " left out around " + plural (c.xruns, "xrun", "xruns") : "");
        return g;
    }

    std::vector<double> latencies;

    for (const auto& n : g.notes)
        if (n.latency && ! n.leftOut)
            latencies.push_back (*n.latency);

    g.latency = mostCommon (latencies);

    if (! g.latency)
    {
        g.verdict = "FAIL";
        g.message = "nothing came back for any of the " + plural (g.graded, "note", "notes");
        g.diagnosis.push_back ({ "lost", plural (g.lost, "note", "notes") + " never came back", { { "notes", (double) g.lost } } });
        return g;
    }

    size_t lostToCapacity = 0;
    const auto capacity = capacityPerCycle (c, g, shortGroups, lostToCapacity);

    if (capacity)
    {
        latencies.clear();

        for (const auto& n : g.notes)
            if (n.latency && ! n.leftOut)
                latencies.push_back (*n.latency);
    }

    std::vector<double> deviations;

    for (const auto l : latencies)
        deviations.push_back (l - *g.latency);

    g.jitter = { *std::min_element (deviations.begin(), deviations.end()), percentile (deviations, 0.5), percentile (deviations, 0.99), *std::max_element (deviations.begin(), deviations.end()) };

    if (capacity)
        g.diagnosis.push_back (*capacity);

    // The notes a capacity loses are said by it, not again as lost.
    diagnose (c, g, capacity ? 0 : merged);
    g.lost += lostToCapacity;

    const auto agrees = std::none_of (g.diagnosis.begin(), g.diagnosis.end(), [] (const LiveFinding& f)
                                      { return f.kind == "reported-latency" && f.numbers.back().second < 0.5; });
    const auto timing = std::all_of (g.diagnosis.begin(), g.diagnosis.end(), [] (const LiveFinding& f)
                                     { return f.kind == "reported-latency"; });
    g.verdict = timing && agrees ? "PASS" : "FAIL";

    // The words after the verdict name what failed it; notes left out are said apart, as a count.
    std::string failedOn;

    for (const auto& f : g.diagnosis)
        if (f.kind != "reported-latency" || f.numbers.back().second < 0.5)
            failedOn += (failedOn.empty() ? "" : ", ") + f.kind;

    if (g.verdict == "FAIL")
        g.message = "failed on " + failedOn;

    if (g.leftOut > 0)
        g.message += (g.message.empty() ? "" : "; ") + plural (g.leftOut, "note", "notes") + " left out around " + plural (c.xruns, "xrun", "xruns")
                     + " the server reported" + (c.repeatedCycles > 0 ? " and " + plural (c.repeatedCycles, "cycle", "cycles") + " heard twice" : "") + ", not graded";

    return g;
}
} // namespace vexlo::kit::live
