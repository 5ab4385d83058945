// Following the offset note by note: it finds drifts that grow far beyond the gap between
// notes, and steps, where the offset jumps and holds. The drift and step fits are measured on
// the pairs of notes and impulses it makes.

#include "DiagnoseModels.h"

#include <algorithm>
#include <cmath>

namespace vexlo::scan::diagnosis
{
namespace
{
    /** The offset most of `count` expectations from `first` share with the impulses within reach
    of where `guess` puts them (of equals, the nearest the guess); nothing when fewer than half
    of them line up with it. */
    std::optional<double> localDelay (const Data& d, const std::vector<double>& t, size_t first, size_t count, double guess, double reach)
    {
        const auto last = std::min (t.size(), first + count);

        if (first >= last || d.found.empty())
            return std::nullopt;

        constexpr ptrdiff_t around = 256;
        std::vector<int64_t> votes;
        const auto stride = std::max<size_t> (1, (last - first) / 16);

        for (auto i = first; i < last; i += stride)
        {
            const auto target = t[i] + guess;
            const auto at = std::lower_bound (d.found.begin(), d.found.end(), target) - d.found.begin();

            for (auto j = std::max<ptrdiff_t> (0, at - around); j < std::min<ptrdiff_t> ((ptrdiff_t) d.found.size(), at + around); ++j)
                if (std::abs (d.found[(size_t) j] - target) <= reach)
                    votes.push_back (std::llround (d.found[(size_t) j] - t[i]));
        }

        std::sort (votes.begin(), votes.end());
        int64_t best = 0;
        size_t bestCount = 0;

        for (auto run = votes.begin(); run != votes.end();)
        {
            const auto end = std::upper_bound (run, votes.end(), *run);
            const auto c = (size_t) (end - run);

            if (c > bestCount || (c == bestCount && std::abs ((double) *run - guess) < std::abs ((double) best - guess)))
            {
                best = *run;
                bestCount = c;
            }

            run = end;
        }

        const auto window = halfSmallestGap (std::vector<double> (t.begin() + (ptrdiff_t) first, t.begin() + (ptrdiff_t) last));
        Cursor cursor (d.found);
        size_t lined = 0;

        for (auto i = first; i < last; ++i)
            if (cursor.near (t[i] + (double) best, window))
                ++lined;

        return 2 * lined >= last - first ? std::optional<double> ((double) best) : std::nullopt;
    }

    /** Pairs of notes and impulses, each found where the offsets of the notes before it lead: a
    line through the last few, so that a drift is followed; the seed line before there are any.
    After eight misses in a row the offset is found anew from the notes ahead, which crosses a
    step. */
    std::vector<Pair> follow (const Data& d, const std::vector<double>& t, Line guess, bool& lost)
    {
        constexpr double reach = 65536.0;
        constexpr size_t recentCount = 32, missesBeforeSearch = 8, searches = 16;
        lost = false;
        const auto window = std::clamp (0.4 * medianGap (t), 1.0, 2000.0);
        const auto close = std::max (4.0 * d.tolerance, 0.05 * window);

        std::vector<Pair> pairs;
        std::vector<std::pair<double, double>> recent;
        std::pair<double, double> latest;
        Line local;
        size_t misses = 0, searched = 0;
        Cursor cursor (d.found);

        for (size_t i = 0; i < t.size(); ++i)
        {
            const auto expectedOffset = recent.size() >= 4 ? local.at (t[i]) : guess.at (t[i]);
            const auto j = cursor.nearest (t[i] + expectedOffset);
            const auto deviation = j < d.found.size() ? std::abs (d.found[j] - t[i] - expectedOffset) : window + 1.0;

            // Once the line holds, an impulse far from it is another note's: a miss.
            if (deviation <= (recent.size() >= 4 ? close : window))
            {
                pairs.push_back ({ i, d.found[j] - t[i] });
                misses = 0;

                // The last few, the oldest overwritten once there are enough.
                if (recent.size() == recentCount)
                    recent[pairs.size() % recentCount] = { t[i], d.found[j] - t[i] };
                else
                    recent.emplace_back (t[i], d.found[j] - t[i]);

                latest = { t[i], d.found[j] - t[i] };

                // The line through the last few is drawn anew every fourth pair: a drift changes
                // little between.
                if (recent.size() >= 8 && pairs.size() % 4 != 0)
                    continue;

                double meanT = 0.0, meanO = 0.0;

                for (const auto& [x, o] : recent)
                {
                    meanT += x;
                    meanO += o;
                }

                meanT /= (double) recent.size();
                meanO /= (double) recent.size();
                double sxy = 0.0, sxx = 0.0;

                for (const auto& [x, o] : recent)
                {
                    sxy += (x - meanT) * (o - meanO);
                    sxx += (x - meanT) * (x - meanT);
                }

                local.slope = sxx > 0.0 ? sxy / sxx : 0.0;
                local.intercept = meanO - local.slope * meanT;

                if (recent.size() < 4)
                    guess.intercept = latest.second - guess.slope * latest.first;
                else
                    guess = local;
            }
            else if (++misses >= missesBeforeSearch)
            {
                misses = 0;

                // Lost for good: what follows is neither a drift nor a few steps.
                if (++searched > searches)
                {
                    lost = true;
                    break;
                }

                if (i + 1 < t.size())
                {
                    if (const auto found = localDelay (d, t, i + 1, 64, guess.at (t[i + 1]), reach))
                    {
                        guess.intercept = *found - guess.slope * t[i + 1];
                        recent.clear();
                    }
                }
            }
        }

        return pairs;
    }

    /** Where to start following: the line through the first and last notes and impulses (one
    side or the other may miss one or two there), where it lands nearly all of a sample of notes;
    and the common delay of the first notes. */
    std::vector<Line> seeds (const Data& d, const std::vector<double>& t, double delay, double tolerance)
    {
        std::vector<Line> lines;
        const auto n = t.size(), m = d.found.size();
        const auto probes = probeNotes (n, 8, 32);
        const std::pair<size_t, size_t> skipped[] = { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 2, 0 }, { 0, 2 } };
        Line bestEnds;
        size_t bestHits = 0;

        for (const auto& [notesFirst, foundFirst] : skipped)
        {
            for (const auto& [notesLast, foundLast] : skipped)
            {
                if (notesFirst + notesLast >= n || foundFirst + foundLast >= m)
                    continue;

                const auto i0 = notesFirst, j0 = foundFirst, i1 = n - 1 - notesLast, j1 = m - 1 - foundLast;

                if (t[i1] - t[i0] < 1.0 || d.found[j1] <= d.found[j0])
                    continue;

                const auto ratio = (d.found[j1] - d.found[j0]) / (t[i1] - t[i0]);
                const Line line { ratio - 1.0, d.found[j0] - ratio * t[i0] };
                Cursor cursor (d.found);
                size_t hits = 0;

                for (const auto k : probes)
                    if (cursor.near (t[k] + line.at (t[k]), tolerance))
                        ++hits;

                if (hits > bestHits)
                {
                    bestHits = hits;
                    bestEnds = line;
                }
            }
        }

        if (10 * bestHits >= 9 * probes.size())
            lines.push_back (bestEnds);

        for (const auto count : { (size_t) 64, (size_t) 16 })
        {
            if (const auto start = localDelay (d, t, 0, count, 0.0, 65536.0))
            {
                lines.push_back ({ 0.0, *start });
                break;
            }
        }

        lines.push_back ({ 0.0, 0.0 });
        lines.push_back ({ 0.0, delay });
        return lines;
    }
} // namespace

/** The pairs each seed follows, until one follows nearly every note or gets lost. */
std::vector<std::vector<Pair>> followSeeds (const Data& d, const std::vector<double>& t, double delay, double tolerance)
{
    std::vector<std::vector<Pair>> followed;
    std::vector<Line> tried;

    for (const auto& seed : seeds (d, t, delay, tolerance))
    {
        const auto again = std::any_of (tried.begin(), tried.end(), [&] (const Line& l)
                                        { return same (l.slope, seed.slope) && same (l.intercept, seed.intercept); });

        if (again)
            continue;

        tried.push_back (seed);
        auto lost = false;
        followed.push_back (follow (d, t, seed, lost));

        // Nearly every note followed, or none to follow: another seed adds nothing.
        if (lost || 10 * followed.back().size() >= 9 * t.size())
            break;
    }

    return followed;
}
} // namespace vexlo::scan::diagnosis
