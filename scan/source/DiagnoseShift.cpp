// A constant offset, on the placed positions or on the unrounded ones truncated or rounded up;
// and the delay most notes share, however long, which the other families start from.

#include "DiagnoseModels.h"

#include <algorithm>
#include <cmath>

namespace vexlo::scan::diagnosis
{
namespace
{
    /** The offset most notes share, from each note to its nearest impulse around the guess. */
    double fitShift (const Data& d, const std::vector<double>& base, double guess, double window)
    {
        std::vector<double> offsets;
        Cursor cursor (d.found);
        const auto stride = std::max<size_t> (1, base.size() / 4096);

        for (size_t i = 0; i < base.size(); i += stride)
        {
            const auto j = cursor.nearest (base[i] + guess);

            if (j < d.found.size() && std::abs (d.found[j] - base[i] - guess) <= window)
                offsets.push_back (d.found[j] - base[i]);
        }

        return offsets.empty() ? guess : densest (std::move (offsets), d.tolerance);
    }
} // namespace

Model shiftModel (const Data& d, Basis basis, double delay, double window)
{
    Model m;
    m.basis = basis;
    m.complexity = basis == Basis::nearest ? 0 : 1;
    m.tolerance = d.tolerance;
    std::vector<double> storage;
    const auto& base = basePositions (d, basis, storage);
    m.latency = fitShift (d, base, delay, window);
    m.predicted = base;

    for (auto& p : m.predicted)
        p += m.latency;

    m = scored (d, std::move (m));

    // A host that truncates by its own arithmetic may put a time a hair before a sample a hair
    // after it, on that sample: still one of the two samples around the time.
    if (basis != Basis::nearest && ! d.exact().empty())
    {
        Cursor cursor (d.found);

        for (size_t i = 0; i < m.predicted.size(); ++i)
        {
            const auto x = d.exact()[i];

            if (m.outcome.landed[i] != 0 || same (std::floor (x), x))
                continue;

            const auto other = (basis == Basis::down ? std::ceil (x) : std::floor (x)) + m.latency;
            const auto j = cursor.nearest (other);

            if (j < d.found.size() && std::abs (d.found[j] - other) <= m.tolerance + slack && m.outcome.claimed[j] == 0)
            {
                m.predicted[i] = other;
                m.outcome.landed[i] = 1;
                m.outcome.claimed[j] = 1;
                ++m.outcome.explained;
                --m.outcome.leftover;
                ++m.otherSide;
                m.otherSideWithin = std::max (m.otherSideWithin, std::abs (other - m.latency - x));
            }
        }
    }

    return m;
}

/** The delay most notes share with an impulse, even one longer than the gap between notes:
    votes from notes spread over the file to the impulses around them, and the delays that pair
    the first notes with the first impulses, the last with the last, and notes with impulses of
    the same rank. Votes reach only a few hundred notes, which on dense notes is a short time: the
    pairings reach a latency of any length. On an evenly spaced grid, where delays whole gaps
    apart vote alike, the notes at either end tell which one it is: only the true delay lands the
    first and the last. */
double spreadDelay (const Data& d)
{
    const auto& e = d.expected();
    const auto n = e.size();
    constexpr ptrdiff_t around = 256;
    constexpr double reach = 1 << 20;
    std::vector<size_t> spread;

    for (size_t p = 0; p < std::min<size_t> (64, n); ++p)
        spread.push_back (n <= 64 ? p : p * (n - 1) / 63);

    std::vector<int64_t> votes;

    for (const auto i : spread)
    {
        const auto at = std::lower_bound (d.found.begin(), d.found.end(), e[i]) - d.found.begin();

        for (auto j = std::max<ptrdiff_t> (0, at - around); j < std::min<ptrdiff_t> ((ptrdiff_t) d.found.size(), at + around); ++j)
            if (std::abs (d.found[(size_t) j] - e[i]) <= reach)
                votes.push_back (std::llround (d.found[(size_t) j] - e[i]));
    }

    const auto ranked = mostVoted (std::move (votes), 8);

    std::vector<size_t> ends;

    for (size_t i = 0; i < std::min<size_t> (32, n); ++i)
    {
        ends.push_back (i);
        ends.push_back (n - 1 - i);
    }

    const auto window = halfSmallestGap (e);
    const auto hitsOn = [&] (const std::vector<size_t>& notes, double delay)
    {
        size_t hits = 0;

        for (const auto i : notes)
        {
            const auto at = std::lower_bound (d.found.begin(), d.found.end(), e[i] + delay - window);

            if (at != d.found.end() && *at <= e[i] + delay + window)
                ++hits;
        }

        return hits;
    };

    // Of equals, the delay nearest zero.
    const auto pick = [] (double& best, size_t& bestHits, double delay, size_t hits)
    {
        if (hits > bestHits || (hits == bestHits && std::abs (delay) < std::abs (best)))
        {
            best = delay;
            bestHits = hits;
        }
    };

    std::vector<double> delays;

    for (const auto delay : ranked)
        delays.push_back ((double) delay);

    const auto m = d.found.size();

    for (size_t k = 0; k < std::min<size_t> (32, std::min (n, m)); ++k)
    {
        delays.push_back (d.found[k] - e.front());
        delays.push_back (d.found.front() - e[k]);
        delays.push_back (d.found[m - 1 - k] - e.back());
        delays.push_back (d.found.back() - e[n - 1 - k]);
    }

    // Notes lost at one end shift the ranks by their number.
    for (const auto i : spread)
    {
        if (i < m)
            delays.push_back (d.found[i] - e[i]);

        if (i + m >= n && i + m - n < m)
            delays.push_back (d.found[i + m - n] - e[i]);
    }

    std::sort (delays.begin(), delays.end());
    delays.erase (std::unique (delays.begin(), delays.end()), delays.end());

    auto best = 0.0;
    auto bestHits = hitsOn (spread, 0.0) + hitsOn (ends, 0.0);

    for (const auto delay : delays)
        if (std::abs (delay) <= farthest)
            pick (best, bestHits, delay, hitsOn (spread, delay) + hitsOn (ends, delay));

    // Whole gaps either side land as many notes in the middle: the ends decide.
    const auto gap = std::round (medianGap (e));
    const auto voted = best;
    auto aliasHits = hitsOn (ends, voted);

    for (int k = -128; gap >= 1.0 && k <= 128; ++k)
        if (k != 0)
            pick (best, aliasHits, voted + gap * (double) k, hitsOn (ends, voted + gap * (double) k));

    return best;
}
} // namespace vexlo::scan::diagnosis
