// A MIDI source's note-ons graded against the pattern it was given: each note of the pattern
// matched to the note-ons played nearest it on the transport's time line, the error most notes
// share, each note's deviation from it, and what the deviations say of the source: note-ons put
// at the start of their cycle, a latency or a lead, notes a whole number of cycles late, drift,
// jitter, notes lost or doubled.

#include "Scan.h"
#include "Source.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

namespace vexlo::kit::source
{
namespace
{
    constexpr int64_t microsecondsPerSecond = 1000000;
    constexpr int64_t tempo120 = 500000;

    struct Spacing
    {
        int ticksPerQuarter = 960;
        int64_t ticks = 0, frames = 0;
    };

    /** How many times 2 divides n (n > 0). */
    int twos (int64_t n)
    {
        int k = 0;

        for (; n % 2 == 0; n /= 2)
            ++k;

        return k;
    }

    /** A spacing of an eighth to a quarter of a second at 120 beats a minute that is a whole
        number of frames, odd where one is (so that the note-ons reach every offset of any
        power-of-two cycle), else divisible by as small a power of two as there is: at the
        resolution given, or else at the coarsest of 960, 1920 and 3840 a quarter that has an
        odd one. */
    std::optional<Spacing> sweepSpacing (int rate, int resolution)
    {
        std::optional<Spacing> best;
        const auto resolutions = resolution > 0 ? std::vector<int> { resolution } : std::vector<int> { 960, 1920, 3840 };

        for (const auto ticksPerQuarter : resolutions)
        {
            const auto denominator = (int64_t) ticksPerQuarter * microsecondsPerSecond;

            for (int64_t ticks = std::max<int64_t> (1, ticksPerQuarter / 4); ticks <= std::max<int64_t> (1, ticksPerQuarter / 2); ++ticks)
            {
                const auto numerator = ticks * tempo120 * rate;

                if (numerator % denominator != 0)
                    continue;

                const auto frames = numerator / denominator;

                if (! best.has_value() || twos (frames) < twos (best->frames))
                    best = Spacing { ticksPerQuarter, ticks, frames };

                if (frames % 2 == 1)
                    return best;
            }
        }

        return best;
    }

    double percentile (std::vector<double> values, double p)
    {
        std::sort (values.begin(), values.end());
        const auto at = (size_t) std::ceil (p * (double) values.size()) - 1;
        return values[std::min (values.size() - 1, at)];
    }

    live::Statistics statisticsOf (const std::vector<double>& values)
    {
        if (values.empty())
            return {};

        return { *std::min_element (values.begin(), values.end()), percentile (values, 0.5), percentile (values, 0.99), *std::max_element (values.begin(), values.end()) };
    }

    std::string number (double value)
    {
        return scan::decimalText (value, 3);
    }

    std::string samples (double value)
    {
        return number (value) + (std::abs (value - 1.0) < 1e-9 ? " sample" : " samples");
    }

    std::string plural (size_t n, const std::string& one, const std::string& many)
    {
        return std::to_string (n) + " " + (n == 1 ? one : many);
    }

    /** The least-squares line through the points: its slope and the largest distance of a point
        from it. */
    std::pair<double, double> lineThrough (const std::vector<double>& x, const std::vector<double>& y)
    {
        const auto n = (double) x.size();
        const auto meanX = std::accumulate (x.begin(), x.end(), 0.0) / n;
        const auto meanY = std::accumulate (y.begin(), y.end(), 0.0) / n;
        double sxx = 0.0, sxy = 0.0;

        for (size_t i = 0; i < x.size(); ++i)
        {
            sxx += (x[i] - meanX) * (x[i] - meanX);
            sxy += (x[i] - meanX) * (y[i] - meanY);
        }

        const auto slope = sxx > 0.0 ? sxy / sxx : 0.0;
        double farthest = 0.0;

        for (size_t i = 0; i < x.size(); ++i)
            farthest = std::max (farthest, std::abs (y[i] - (meanY + slope * (x[i] - meanX))));

        return { slope, farthest };
    }

    /** What the source plays: note-ons, or a clock's ticks. */
    std::string eventName (const Recording& r, bool plural)
    {
        return std::string (r.clock ? "tick" : "note-on") + (plural ? "s" : "");
    }

    bool touched (const Recording& r, int64_t from, int64_t to)
    {
        return std::any_of (r.xrunSpans.begin(), r.xrunSpans.end(), [&] (const auto& span)
                            { return span.first <= to && from <= span.second; });
    }

    /** Each note-on to the note nearest it less the error most share, within the window. */
    void matchNearest (const Recording& r, SourceGrade& g, const std::vector<const Played*>& played, double window)
    {
        const auto& expected = r.expected;
        const auto nearestTo = [&expected] (double at)
        {
            const auto after = std::lower_bound (expected.begin(), expected.end(), at);

            if (after != expected.begin() && (after == expected.end() || at - *(after - 1) < *after - at))
                return after - 1;

            return after;
        };

        std::map<int64_t, std::vector<double>> byPeriod;

        for (const auto* p : played)
            if (const auto nearest = nearestTo ((double) *p->transport); nearest != expected.end())
            {
                const auto error = (double) *p->transport - *nearest;
                byPeriod[(int64_t) std::floor (error / (double) r.period)].push_back (error);
            }

        double shared = 0.0;

        if (! byPeriod.empty())
        {
            const auto most = std::max_element (byPeriod.begin(), byPeriod.end(), [] (const auto& a, const auto& b)
                                                { return a.second.size() < b.second.size(); });
            shared = percentile (most->second, 0.5);
        }

        for (const auto* p : played)
        {
            const auto at = (double) *p->transport;
            const auto nearest = nearestTo (at - shared);

            if (nearest == expected.end() || std::abs (at - shared - *nearest) > window)
            {
                ++g.unmatched;
                continue;
            }

            auto& note = g.notes[(size_t) (nearest - expected.begin())];

            if (note.copies++ == 0)
            {
                note.played = *p->transport;
                note.offset = p->offset;
            }
        }
    }

    /** Matches each note-on played while the transport rolled to a note of the pattern. The
        error most note-ons share with the note nearest them, to a period, comes first (a
        latency may be larger than any jitter); then each note-on goes to the note nearest it
        less that error, within two periods: nearer than half the smallest gap between two
        notes, where that is less. The rest are unmatched: a source that plays another pattern
        has most of its note-ons there. */
    void match (const Recording& r, SourceGrade& g)
    {
        const auto& expected = r.expected;
        double halfGap = 0.5 * r.sampleRate;

        for (size_t i = 1; i < expected.size(); ++i)
            halfGap = std::min (halfGap, 0.5 * (expected[i] - expected[i - 1]));

        const auto window = std::min (halfGap, 2.0 * (double) r.period + 16.0);

        g.notes.resize (expected.size());

        for (size_t i = 0; i < expected.size(); ++i)
            g.notes[i].expected = expected[i];

        std::vector<const Played*> played;

        for (const auto& p : r.noteOns)
            if (p.transport.has_value())
                played.push_back (&p);

        // In time, and in the order recorded where two share a frame (they point into one vector).
        std::sort (played.begin(), played.end(), [] (const Played* a, const Played* b)
                   { return *a->transport != *b->transport ? *a->transport < *b->transport : a < b; });

        // Clock ticks are all alike: each is the pattern's next but for those lost between
        // (a gap of whole spacings), so that a clock late by more than half a spacing, bound to
        // cycles longer than the spacing, is still told as such. Ticks after the pattern's last
        // (the transport rolled on) are not its.
        if (r.clock)
        {
            const auto spacing = expected.size() > 1 ? expected[1] - expected[0] : 1.0;
            const auto last = expected.empty() ? 0.0 : expected.back() + halfGap;
            std::optional<size_t> k;
            int64_t previous = 0;

            for (const auto* p : played)
            {
                const auto at = *p->transport;

                if ((double) at > last)
                    continue;

                const auto step = k.has_value() ? std::max<int64_t> (1, (int64_t) std::llround ((double) (at - previous) / spacing))
                                                : std::max<int64_t> (0, (int64_t) std::llround (((double) at - expected.front()) / spacing));
                k = k.has_value() ? *k + (size_t) step : (size_t) step;
                previous = at;

                if (*k >= g.notes.size())
                {
                    ++g.unmatched;
                    continue;
                }

                auto& note = g.notes[*k];

                if (note.copies++ == 0)
                {
                    note.played = at;
                    note.offset = p->offset;
                }
            }
        }
        else
            matchNearest (r, g, played, window);

        // A note due, or played, where the recording was not to be trusted is left out.
        const auto recordingLessTransport = played.empty() ? std::optional<int64_t>() : std::optional<int64_t> (played.front()->frame - *played.front()->transport);

        for (auto& note : g.notes)
        {
            if (recordingLessTransport.has_value())
            {
                const auto due = (int64_t) std::llround (note.expected) + *recordingLessTransport;
                note.leftOut = touched (r, due - r.period, due + r.period)
                               || (note.played.has_value() && touched (r, *note.played + *recordingLessTransport, *note.played + *recordingLessTransport));
            }

            if (note.leftOut)
                ++g.leftOut;
            else if (note.copies == 0)
                ++g.lost;
            else
                ++g.graded;

            if (! note.leftOut && note.copies > 1)
                ++g.doubled;
        }
    }

    /** Note-ons all at the start of their cycle, where the pattern's would have spread over it:
        the offset they share, and the range of offsets they should have had. */
    std::optional<live::LiveFinding> blockStart (const Recording& r, const std::vector<const NoteResult*>& graded)
    {
        const auto one = eventName (r, false);
        std::map<int64_t, size_t> offsets;
        std::set<int64_t> due;

        for (const auto* n : graded)
        {
            ++offsets[*n->offset];
            // The cycle it was played in began at its transport frame less its offset.
            const auto cycle = *n->played - *n->offset;
            due.insert ((((int64_t) std::llround (n->expected) - cycle) % r.period + r.period) % r.period);
        }

        size_t atStart = 0;

        for (const auto& [offset, count] : offsets)
            if (offset <= 1)
                atStart += count;

        if ((double) atStart < 0.9 * (double) graded.size() || due.size() < 2 || *due.rbegin() - *due.begin() < r.period / 2)
            return std::nullopt;

        const auto shared = std::max_element (offsets.begin(), offsets.end(), [] (const auto& a, const auto& b)
                                              { return a.second < b.second; })
                                ->first;
        // Which cycle each came in: the one that holds its frame, or one after it.
        double early = 0.0, late = 0.0;
        std::map<int64_t, size_t> cyclesAfter;

        for (const auto* n : graded)
        {
            const auto error = (double) *n->played - n->expected;
            early = std::min (early, error);
            late = std::max (late, error);

            const auto played = *n->played - *n->offset;
            const auto dueAt = (int64_t) std::llround (n->expected);
            const auto dueCycle = dueAt - ((dueAt - played) % r.period + r.period) % r.period;
            ++cyclesAfter[(played - dueCycle) / r.period];
        }

        std::string where;

        for (const auto& [after, count] : cyclesAfter)
            where += (where.empty() ? "" : ", ") + std::to_string (count) + " in "
                     + (after == 0 ? std::string ("the cycle that holds its frame") : after == 1 ? std::string ("the cycle after it")
                                                                                  : after > 0    ? std::to_string (after) + " cycles after it"
                                                                                                 : std::to_string (-after) + " cycles before it");

        const auto range = early < 0.0 ? "from " + samples (-early) + " early to " + samples (late) + " late" : samples (late) + " late at most";

        return live::LiveFinding { "block-start",
                                   std::string ("every ") + one + " at offset " + std::to_string (shared) + " of its cycle (the period, " + std::to_string (r.period)
                                       + "), where the pattern's would have spread over offsets " + std::to_string (*due.begin()) + " to " + std::to_string (*due.rbegin())
                                       + ": " + where + ", " + range,
                                   { { "period", (double) r.period },
                                     { "offset", (double) shared },
                                     { "due from", (double) *due.begin() },
                                     { "due to", (double) *due.rbegin() },
                                     { "early", -early },
                                     { "late", late },
                                     { "in their cycle", (double) cyclesAfter[0] },
                                     { "in the next", (double) cyclesAfter[1] } } };
    }

    void diagnose (const Recording& r, SourceGrade& g)
    {
        const auto one = eventName (r, false), many = eventName (r, true);
        std::vector<const NoteResult*> graded;

        for (const auto& n : g.notes)
            if (! n.leftOut && n.copies > 0)
                graded.push_back (&n);

        if (auto found = blockStart (r, graded))
        {
            g.diagnosis.push_back (*found);
        }
        else
        {
            std::vector<double> errors;

            for (const auto* n : graded)
                errors.push_back ((double) *n->played - n->expected);

            // The median: most notes' error, whatever a few late or a spread around it do.
            g.latency = percentile (errors, 0.5);
            std::vector<double> x, deviations;
            size_t late = 0;
            int64_t fewestCycles = 0, mostCycles = 0;

            for (size_t i = 0; i < graded.size(); ++i)
            {
                const auto deviation = errors[i] - *g.latency;
                const auto cycles = (int64_t) std::llround (deviation / (double) r.period);

                // A whole number of cycles off: a cycle the source missed, not jitter.
                if (cycles != 0 && std::abs (deviation - (double) (cycles * r.period)) <= 1.0)
                {
                    fewestCycles = late == 0 ? cycles : std::min (fewestCycles, cycles);
                    mostCycles = late == 0 ? cycles : std::max (mostCycles, cycles);
                    ++late;
                    continue;
                }

                x.push_back (graded[i]->expected);
                deviations.push_back (deviation);
            }

            // A line that leaves no more than a sample's deviation is drift, not jitter: the
            // latency is then where the line starts.
            std::optional<live::LiveFinding> drift;

            if (deviations.size() >= 2)
            {
                const auto [slope, farthest] = lineThrough (x, deviations);
                const auto change = slope * (x.back() - x.front());

                if (std::abs (change) > 2.0 && farthest <= 1.0)
                {
                    const auto ppm = slope * 1e6;
                    drift = live::LiveFinding { "drift",
                                                "drift of " + number (ppm) + " ppm: the " + many + " " + (ppm > 0.0 ? "fall behind" : "run ahead") + " by "
                                                    + samples (std::abs (change)) + " over the pattern, a tempo " + number (1.0 / (1.0 + slope)) + " of the pattern's",
                                                { { "ppm", ppm }, { "tempo ratio", 1.0 / (1.0 + slope) } } };

                    const auto meanX = std::accumulate (x.begin(), x.end(), 0.0) / (double) x.size();
                    const auto meanY = std::accumulate (deviations.begin(), deviations.end(), 0.0) / (double) deviations.size();
                    *g.latency += meanY + slope * (x.front() - meanX);

                    for (size_t i = 0; i < deviations.size(); ++i)
                        deviations[i] -= meanY + slope * (x[i] - meanX);
                }
            }

            if (late > 0)
            {
                const auto span = fewestCycles == mostCycles ? plural ((size_t) std::abs (mostCycles), "cycle", "cycles")
                                                             : std::to_string (fewestCycles) + " to " + std::to_string (mostCycles) + " cycles";
                g.diagnosis.push_back ({ "cycles-late",
                                         plural (late, one, many) + " a whole number of cycles " + (mostCycles > 0 ? "late" : "early") + " (" + span + ")",
                                         { { "notes", (double) late }, { "fewest", (double) fewestCycles }, { "most", (double) mostCycles } } });
            }

            if (drift.has_value())
                g.diagnosis.push_back (*drift);

            g.jitter = statisticsOf (deviations);
            const auto spread = std::max (std::abs (g.jitter.min), std::abs (g.jitter.max));

            // A latency within the jitter around it is the jitter's, not a latency of its own;
            // against a source's first note-on there is none to tell.
            if (! g.relative && std::abs (*g.latency) > std::max (0.5, spread))
            {
                const auto cycles = *g.latency / (double) r.period;
                const auto whole = std::abs (cycles - std::round (cycles)) < 1e-9 ? " (" + plural ((size_t) std::llround (std::abs (cycles)), "cycle", "cycles") + ")" : std::string();
                g.diagnosis.insert (g.diagnosis.begin(), *g.latency > 0.0 ? live::LiveFinding { "latency", "every " + one + " " + samples (*g.latency) + " late" + whole, { { "latency", *g.latency } } } : live::LiveFinding { "lead", "every " + one + " " + samples (-*g.latency) + " early" + whole, { { "lead", -*g.latency } } });
            }

            if (! deviations.empty() && spread > 0.5)
                g.diagnosis.push_back ({ "jitter",
                                         many + " off their latency by " + number (g.jitter.min) + " to " + number (g.jitter.max) + " samples (median " + number (g.jitter.median)
                                             + ", p99 " + number (g.jitter.p99) + ")",
                                         { { "min", g.jitter.min }, { "median", g.jitter.median }, { "p99", g.jitter.p99 }, { "max", g.jitter.max } } });
        }

        if (g.lost > 0)
            g.diagnosis.push_back ({ "lost", plural (g.lost, "note", "notes") + " of the pattern never played", { { "notes", (double) g.lost } } });

        if (g.doubled > 0)
            g.diagnosis.push_back ({ "doubled", plural (g.doubled, "note", "notes") + " played more than once", { { "notes", (double) g.doubled } } });
    }
} // namespace

PatternDesign sweepPattern (int sampleRate, size_t notes, int resolution)
{
    const auto& rates = supportedRates();

    if (std::find (rates.begin(), rates.end(), sampleRate) == rates.end())
        throw Error ("no pattern is written at " + std::to_string (sampleRate) + " Hz");

    const auto spacing = sweepSpacing (sampleRate, resolution);

    if (! spacing.has_value())
        throw Error ("at " + std::to_string (resolution) + " ticks a quarter and 120 beats a minute, no spacing of an eighth to a quarter of a second is a whole number of frames at "
                     + std::to_string (sampleRate) + " Hz");

    const auto step = int64_t { 1 } << twos (spacing->frames);
    const auto reached = step == 1 ? std::string ("every offset") : step == 2 ? std::string ("every other offset")
                                                                              : "every " + std::to_string (step) + "th offset";

    PatternDesign d;
    d.name = "source-sweep";
    d.tests = "a source's note-ons on their frames: one at the transport's start, then one every " + std::to_string (spacing->ticks) + " ticks (" + std::to_string (spacing->frames)
              + " frames), so that they reach " + reached + " of a cycle in turn";
    d.expectation = "every note-on on its frame, once";
    d.ticksPerQuarter = spacing->ticksPerQuarter;
    d.tempi = { { 0, tempo120 } };

    for (size_t i = 0; i < notes; ++i)
        d.notes.push_back ({ (int64_t) i * spacing->ticks, std::max<int64_t> (1, spacing->ticks / 2), 60 + (int) (i % 12) });

    return d;
}

PatternDesign clockPattern (int sampleRate, double bpm, double seconds)
{
    const auto& rates = supportedRates();

    if (std::find (rates.begin(), rates.end(), sampleRate) == rates.end())
        throw Error ("no pattern is written at " + std::to_string (sampleRate) + " Hz");

    const auto microseconds = 60.0e6 / bpm;

    if (! (bpm > 0.0) || std::abs (microseconds - std::round (microseconds)) > 1e-6 || microseconds > 60.0e6)
        throw Error ("a clock at " + scan::decimalText (bpm, 3) + " beats a minute is not a whole number of microseconds a quarter");

    PatternDesign d;
    d.name = "clock";
    d.tests = "a MIDI clock's ticks on their frames: 24 a quarter at " + scan::decimalText (bpm, 3) + " beats a minute from the transport's start";
    d.expectation = "every tick on its frame, once";
    d.ticksPerQuarter = 24;
    d.tempi = { { 0, (int64_t) std::llround (microseconds) } };

    const auto ticks = (int64_t) std::floor (seconds * 1.0e6 / microseconds * 24.0);

    for (int64_t t = 0; t <= ticks; ++t)
        d.notes.push_back ({ t, 1, 0 });

    return d;
}

std::vector<double> noteOnFrames (const PatternDesign& design, int sampleRate)
{
    std::vector<double> frames;

    // In frames times ticks per quarter times a million, exact, then divided once.
    const auto denominator = (int64_t) design.ticksPerQuarter * microsecondsPerSecond;

    for (const auto& note : design.notes)
    {
        int64_t numerator = 0;

        for (size_t t = 0; t < design.tempi.size() && design.tempi[t].tick < note.tick; ++t)
        {
            const auto until = t + 1 < design.tempi.size() ? std::min (design.tempi[t + 1].tick, note.tick) : note.tick;
            numerator += (until - design.tempi[t].tick) * design.tempi[t].microsecondsPerQuarter * sampleRate;
        }

        frames.push_back ((double) (numerator / denominator) + (double) (numerator % denominator) / (double) denominator);
    }

    std::sort (frames.begin(), frames.end());
    return frames;
}

SourceGrade gradeSource (const Recording& recorded)
{
    SourceGrade g;
    const auto rolled = std::any_of (recorded.noteOns.begin(), recorded.noteOns.end(), [] (const Played& p)
                                     { return p.transport.has_value(); });

    // A source on its own clock: the pattern laid from its first note-on.
    auto onItsClock = recorded;

    if (! rolled && ! recorded.noteOns.empty() && ! recorded.expected.empty())
    {
        const auto first = std::min_element (recorded.noteOns.begin(), recorded.noteOns.end(), [] (const Played& a, const Played& b)
                                             { return a.frame < b.frame; })
                               ->frame;

        for (auto& p : onItsClock.noteOns)
            p.transport = p.frame - first + std::llround (recorded.expected.front());

        g.relative = true;
    }

    const auto& r = onItsClock;
    const auto one = eventName (r, false), many = eventName (r, true);
    match (r, g);

    const auto played = g.unmatched + (size_t) std::count_if (g.notes.begin(), g.notes.end(), [] (const NoteResult& n)
                                                              { return n.copies > 0; });

    if (r.noteOns.empty())
    {
        g.verdict = "UNGRADED";
        g.message = "no " + one + " came from the source";
        return g;
    }

    if (g.unmatched * 2 > played)
    {
        g.verdict = "UNGRADED";
        g.message = "the source played something other than the pattern: " + std::to_string (g.unmatched) + " of " + plural (played, one, many) + " near no note of it";
        return g;
    }

    if (g.graded < fewestGraded)
    {
        g.verdict = "UNGRADED";
        g.message = "too few notes to grade: " + std::to_string (g.graded) + " of " + std::to_string (g.notes.size()) + ", " + std::to_string (g.leftOut) + " left out around "
                    + plural (r.xruns, "xrun", "xruns");
        return g;
    }

    diagnose (r, g);
    g.verdict = g.diagnosis.empty() ? "PASS" : "FAIL";
    g.message = g.diagnosis.empty() ? "every " + one + " on its frame, once" + (g.relative ? ", against the first (the source runs on its own clock)" : "")
                                    : g.diagnosis.front().text;
    return g;
}
} // namespace vexlo::kit::source
