// A host that delivers at most so many events a block: the notes early in each block play, the
// later ones are lost. The block shows where the played runs begin again after lost notes; the
// capacity is counted in the events before each note within its block, note-offs too where the
// MIDI file tells where they are.

#include "DiagnoseModels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexlo::scan::diagnosis
{
namespace
{
    constexpr int64_t smallestBlock = 16, largestBlock = 1 << 16;
    /** Events of the same sample reach a host note-offs first, as a MIDI file orders them. */
    constexpr double offFirst = 1.0e-3;

    /** The capacities that explain the most lost notes for the fewest played ones, from the
    events before each note in its block: played ones reached the plug-in, lost ones did not. */
    struct Bound
    {
        int64_t from = 0, to = 0;
        size_t explained = 0, contradicted = 0;
        int64_t net() const { return (int64_t) explained - (int64_t) contradicted; }
    };

    Bound bestCapacity (std::vector<int64_t> played, std::vector<int64_t> lost)
    {
        std::sort (played.begin(), played.end());
        std::sort (lost.begin(), lost.end());

        // With capacity c a note is lost when c events or more come before it in its block: the
        // score changes only where c passes one of those counts.
        std::vector<int64_t> points { 1 };

        for (const auto v : played)
            points.push_back (v + 1);

        for (const auto v : lost)
            points.push_back (v + 1);

        std::sort (points.begin(), points.end());
        points.erase (std::unique (points.begin(), points.end()), points.end());

        Bound best;
        auto first = true;

        for (const auto c : points)
        {
            Bound b;
            b.from = c;
            b.explained = (size_t) (lost.end() - std::lower_bound (lost.begin(), lost.end(), c));
            b.contradicted = (size_t) (played.end() - std::lower_bound (played.begin(), played.end(), c));

            if (first || b.net() > best.net())
            {
                best = b;
                first = false;
            }
        }

        // The same score holds up to the next point at which a note changes side.
        const auto next = std::upper_bound (points.begin(), points.end(), best.from);
        best.to = next == points.end() ? best.from : *next - 1;
        return best;
    }

    /** Events in time order, note-offs of a sample before its note-ons; `on` counts the note-ons
    before each index. */
    struct Events
    {
        std::vector<double> at;
        std::vector<int64_t> onsBefore;
    };

    Events eventsOf (const Data& d, bool withOffs)
    {
        std::vector<std::pair<double, int>> all;
        const auto& ons = d.noteOnEvents.empty() ? d.expected() : d.noteOnEvents;

        for (const auto x : ons)
            all.emplace_back (x, 1);

        if (withOffs)
            for (const auto x : d.noteOffEvents)
                all.emplace_back (x - offFirst, 0);

        std::sort (all.begin(), all.end());

        Events e;
        int64_t count = 0;

        for (const auto& [x, on] : all)
        {
            e.at.push_back (x);
            e.onsBefore.push_back (count);
            count += on;
        }

        e.onsBefore.push_back (count);
        return e;
    }

    struct Trial
    {
        int64_t block = 0;
        double phase = 0.0;
    };

    /** One block alone over the limit: its notes tell where it ends, (last lost, first played],
        but not how long it is, which only the block size the host was given can. The lost notes
        must all lie within that one block. */
    std::vector<Trial> oneBlockTrials (int64_t b, const std::vector<double>& t, const std::vector<char>& lost, std::pair<double, double> restart)
    {
        const auto firstLost = std::find (lost.begin(), lost.end(), (char) 1) - lost.begin();

        if (lost.back() != 0 || restart.first - t[(size_t) firstLost] >= (double) b)
            return {};

        // The block ends after the last lost note, and began at or before the first.
        const auto first = (int64_t) std::floor (restart.first) + 1;
        const auto last = std::min ((int64_t) std::floor (restart.second), (int64_t) std::floor (t[(size_t) firstLost]) + b);

        if (last < first)
            return {};

        // Blocks that begin where the host's time line does first, then either end of the span.
        std::vector<int64_t> ends;

        if (const auto aligned = first + ((-first) % b + b) % b; aligned <= last)
            ends.push_back (aligned);

        ends.push_back (first);
        ends.push_back (last);

        std::vector<Trial> trials;

        for (const auto end : ends)
            if (std::none_of (trials.begin(), trials.end(), [&] (const Trial& x)
                              { return (int64_t) x.phase == ((end % b) + b) % b; }))
                trials.push_back ({ b, (double) (((end % b) + b) % b) });

        return trials;
    }

    /** Where a block begins after each run of lost notes, as (last lost, first played]. */
    std::vector<Trial> blockTrials (const Data& d, const std::vector<double>& t, const std::vector<char>& lost)
    {
        std::vector<std::pair<double, double>> restarts;

        for (size_t i = 1; i < t.size(); ++i)
            if (lost[i - 1] != 0 && lost[i] == 0)
                restarts.emplace_back (t[i - 1], t[i]);

        if (restarts.size() == 1 && d.blockSize)
            return oneBlockTrials (*d.blockSize, t, lost, restarts.front());

        if (restarts.size() < 2)
            return {};

        std::vector<double> spacings;

        for (size_t j = 1; j < restarts.size(); ++j)
            spacings.push_back (restarts[j].second - restarts[j - 1].second);

        const auto estimate = (int64_t) std::llround (median (spacings));
        const auto spread = std::clamp<int64_t> ((int64_t) std::llround (2.0 * medianGap (t)), 2, 512);

        // A block's restarts recur about a block apart: lost notes scattered by another fault do not.
        const auto periodic = (size_t) std::count_if (spacings.begin(), spacings.end(), [&] (double x)
                                                      { return std::abs (x - (double) estimate) <= (double) spread; });

        if (2 * periodic < spacings.size())
            return {};

        std::vector<int64_t> blocks;

        if (d.blockSize)
            blocks.push_back (*d.blockSize);

        // Blocks that lose nothing make a restart two or three blocks after the last.
        for (int64_t whole = 1; whole <= 3; ++whole)
            for (auto b = std::max (smallestBlock, (estimate - spread) / whole); b <= std::min (largestBlock, (estimate + spread) / whole); ++b)
                if (! d.blockSize || b != *d.blockSize)
                    blocks.push_back (b);

        std::sort (blocks.begin(), blocks.end());
        blocks.erase (std::unique (blocks.begin(), blocks.end()), blocks.end());

        // Each block size scored by the starts that the most restarts allow, on a few dozen
        // restarts spread over the file: the best are then tried on every note.
        if (const auto stride = restarts.size() / 64; stride > 1)
        {
            for (size_t j = 0; j * stride < restarts.size(); ++j)
                restarts[j] = restarts[j * stride];

            restarts.resize ((restarts.size() + stride - 1) / stride);
        }

        struct Scored
        {
            Trial trial;
            size_t satisfied = 0;
            bool known = false;
            int64_t distance = 0;
        };

        std::vector<Scored> scored;

        for (const auto b : blocks)
        {
            // Where in the block each restart allows it to begin, as arcs swept in order.
            std::vector<std::pair<int64_t, int>> ends;
            size_t always = 0;

            for (const auto& [from, to] : restarts)
            {
                const auto first = (int64_t) std::floor (from) + 1, last = (int64_t) std::floor (to);

                if (last < first)
                    continue;

                if (last - first + 1 >= b)
                {
                    ++always;
                    continue;
                }

                const auto r0 = ((first % b) + b) % b, r1 = ((last % b) + b) % b;
                ends.emplace_back (r0, 1);
                ends.emplace_back (r1 + 1, -1);

                if (r0 > r1)
                {
                    ends.emplace_back (0, 1);
                    ends.emplace_back (b, -1);
                }
            }

            std::sort (ends.begin(), ends.end(), [] (const auto& x, const auto& y)
                       { return x.first != y.first ? x.first < y.first : x.second < y.second; });
            int32_t running = 0, bestCount = 0;
            int64_t bestStart = 0;

            for (const auto& [at, by] : ends)
            {
                running += by;

                if (running > bestCount)
                {
                    bestCount = running;
                    bestStart = at;
                }
            }

            const auto satisfied = always + (size_t) std::max (0, bestCount);

            if (10 * satisfied >= 9 * restarts.size())
                scored.push_back ({ { b, (double) bestStart }, satisfied, d.blockSize && b == *d.blockSize, std::llabs (b - estimate) });
        }

        std::sort (scored.begin(), scored.end(), [] (const Scored& a, const Scored& b)
                   {
                       if (a.satisfied != b.satisfied)
                           return a.satisfied > b.satisfied;

                       return a.known != b.known ? a.known : a.distance < b.distance; });

        std::vector<Trial> trials;

        for (size_t k = 0; k < std::min<size_t> (8, scored.size()); ++k)
            trials.push_back (scored[k].trial);

        return trials;
    }
} // namespace

std::optional<Capacity> fitCapacity (const Data& d, const std::vector<double>& base, double latency, const Outcome& core)
{
    const auto n = base.size();

    if (core.explained == n || n < 4)
        return std::nullopt;

    std::vector<double> t (n);

    for (size_t i = 0; i < n; ++i)
        t[i] = base[i] + latency;

    std::vector<char> lost (n, 0);

    for (size_t i = 0; i < n; ++i)
        lost[i] = core.landed[i] == 0 ? 1 : 0;

    const auto trials = blockTrials (d, t, lost);

    if (trials.empty())
        return std::nullopt;

    const auto withOffs = ! d.noteOffEvents.empty();
    const auto onsOnly = eventsOf (d, false);
    const auto all = withOffs ? eventsOf (d, true) : Events {};

    std::optional<Capacity> best;

    for (const auto& trial : trials)
    {
        const auto b = (double) trial.block;
        std::vector<int64_t> playedOns, lostOns, playedEvents, lostEvents;
        std::vector<size_t> lostNotes;

        for (size_t i = 0; i < n; ++i)
        {
            // The events of its block before the note's own note-ons, on the host's time line.
            const auto blockStart = trial.phase + b * std::floor ((t[i] - trial.phase) / b) - latency;
            const auto firstOn = std::lower_bound (onsOnly.at.begin(), onsOnly.at.end(), base[i] - 0.5);
            const auto ownOns = firstOn == onsOnly.at.end() ? base[i] : std::min (*firstOn, base[i]);
            const auto count = [&] (const Events& e, bool events)
            {
                const auto from = (size_t) (std::lower_bound (e.at.begin(), e.at.end(), blockStart - 2.0 * offFirst) - e.at.begin());
                const auto to = (size_t) (std::lower_bound (e.at.begin(), e.at.end(), ownOns - 0.5 * offFirst) - e.at.begin());
                return events ? (int64_t) to - (int64_t) from : e.onsBefore[to] - e.onsBefore[from];
            };

            (lost[i] != 0 ? lostOns : playedOns).push_back (count (onsOnly, false));

            if (withOffs)
                (lost[i] != 0 ? lostEvents : playedEvents).push_back (count (all, true));

            if (lost[i] != 0)
                lostNotes.push_back (i);
        }

        const auto ons = bestCapacity (playedOns, lostOns);

        if (ons.explained < 3 || 10 * ons.contradicted > ons.explained)
            continue;

        Capacity c;
        c.block = trial.block;
        c.phase = trial.phase;
        c.noteOnsFrom = ons.from;
        c.noteOnsTo = ons.to;
        c.explained = ons.explained;
        c.contradicted = ons.contradicted;

        // Note-offs count where they explain as much: a host that sends none is counted in note-ons.
        if (withOffs)
            if (const auto events = bestCapacity (playedEvents, lostEvents); events.net() >= ons.net())
                c.events = std::pair (events.from, events.to);

        // The note-ons of the lost notes, a chord's each, and the blocks they were lost from.
        std::vector<int64_t> blocksOver;

        for (size_t k = 0; k < lostNotes.size(); ++k)
            if (lostOns[k] >= ons.from)
            {
                const auto i = lostNotes[k];
                const auto from = std::lower_bound (onsOnly.at.begin(), onsOnly.at.end(), base[i] - 0.5);
                const auto to = std::upper_bound (onsOnly.at.begin(), onsOnly.at.end(), base[i] + 0.5);
                c.lostNoteOns += (size_t) std::max<ptrdiff_t> (1, to - from);
                ++c.lostImpulses;
                blocksOver.push_back ((int64_t) std::floor ((t[i] - trial.phase) / b));
            }

        blocksOver.erase (std::unique (blocksOver.begin(), blocksOver.end()), blocksOver.end());
        c.blocksOver = blocksOver.size();

        const auto net = [] (const Capacity& x)
        { return (int64_t) x.explained - (int64_t) x.contradicted; };

        if (! best || net (c) > net (*best))
            best = c;
    }

    return best;
}
} // namespace vexlo::scan::diagnosis
