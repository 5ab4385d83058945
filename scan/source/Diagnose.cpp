// What the offsets look like, not only how big they are. Each model predicts where every
// expected note lands; it is scored by how many expectations it puts exactly on a found impulse
// and how many found impulses it leaves unexplained. The simplest model that explains the most
// is kept with what it is made of (a block fault, a latency, a rounding), and the missing and
// extra impulses it leaves are tried as drops at block ends and as duplicates.
//
// Offsets of a block fault reach thousands of samples and a drift grows without bound, so no
// model trusts the one-to-one pairing around a common delay: each is fitted on the expected and
// found positions themselves, its candidates tried first on a sample of the notes.

#include "Scan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>

namespace vexlo::scan
{
namespace
{
    constexpr int64_t smallestBlock = 16, largestBlock = 8192;
    /** Positions further out than this (centuries of audio) are not positions. */
    constexpr double farthest = 1.0e15;
    /** Arithmetic on refined positions is not exact: a rounding error is not a miss. */
    constexpr double slack = 1.0e-9;

    bool usable (double x)
    {
        return std::isfinite (x) && std::abs (x) < farthest;
    }

    int64_t floorMod (int64_t a, int64_t b)
    {
        const auto r = a % b;
        return r < 0 ? r + b : r;
    }

    double median (std::vector<double> values)
    {
        if (values.empty())
            return 0.0;

        const auto middle = values.begin() + (ptrdiff_t) (values.size() / 2);
        std::nth_element (values.begin(), middle, values.end());
        return *middle;
    }

    /** The median of the most populated stretch `width` wide among the values (a few thousand of
    them spread over all, where there are more); of equals, the one nearest zero. */
    double densest (std::vector<double> values, double width)
    {
        if (values.empty())
            return 0.0;

        if (const auto stride = values.size() / 4096; stride > 1)
        {
            for (size_t i = 0; i * stride < values.size(); ++i)
                values[i] = values[i * stride];

            values.resize ((values.size() + stride - 1) / stride);
        }

        std::sort (values.begin(), values.end());
        size_t bestFirst = 0, bestCount = 0;

        for (size_t i = 0, j = 0; i < values.size(); ++i)
        {
            while (values[j] < values[i] - width - slack)
                ++j;

            const auto count = i - j + 1;
            const auto middle = values[j + count / 2];

            if (count > bestCount || (count == bestCount && std::abs (middle) < std::abs (values[bestFirst + bestCount / 2])))
            {
                bestFirst = j;
                bestCount = count;
            }
        }

        return values[bestFirst + bestCount / 2];
    }

    /** Sorts keeping equals in their order (std::stable_sort's buffer is deprecated in C++17). */
    template <typename Item, typename Less>
    void sortKeepingTies (std::vector<Item>& items, Less less)
    {
        std::vector<size_t> order (items.size());
        std::iota (order.begin(), order.end(), (size_t) 0);
        std::sort (order.begin(), order.end(), [&] (size_t a, size_t b)
                   { return less (items[a], items[b]) || (! less (items[b], items[a]) && a < b); });

        std::vector<Item> sorted;
        sorted.reserve (items.size());

        for (const auto i : order)
            sorted.push_back (std::move (items[i]));

        items = std::move (sorted);
    }

    //==============================================================================
    /** Nearest-position queries that mostly move forward: each search gallops on from the last
    answer, so that a pass over sorted predictions costs little more than a merge. */
    class Cursor final
    {
    public:
        explicit Cursor (const std::vector<double>& sortedPositions)
            : positions (sortedPositions)
        {
        }

        size_t lowerBound (double x)
        {
            const auto n = positions.size();
            size_t low = 0, high = last;

            if (last == 0 || positions[last - 1] < x)
            {
                low = last;
                high = last;
                size_t step = 1;

                while (high < n && positions[high] < x)
                {
                    low = high + 1;
                    high = std::min (n, high + step);
                    step *= 2;
                }
            }

            last = (size_t) (std::lower_bound (positions.begin() + (ptrdiff_t) low, positions.begin() + (ptrdiff_t) high, x) - positions.begin());
            return last;
        }

        /** The index of the position nearest x; size() when there are none. */
        size_t nearest (double x)
        {
            const auto at = lowerBound (x);

            if (at == positions.size())
                return at == 0 ? at : at - 1;

            return at > 0 && x - positions[at - 1] < positions[at] - x ? at - 1 : at;
        }

        bool near (double x, double tolerance)
        {
            const auto j = nearest (x);
            return j < positions.size() && std::abs (positions[j] - x) <= tolerance + slack;
        }

    private:
        const std::vector<double>& positions;
        size_t last = 0;
    };

    //==============================================================================
    class Data final
    {
    public:
        Data (const std::vector<double>& expectedIn, const std::vector<Impulse>& foundIn, double rate, const Timeline& timeline);
        Data (const Data&) = delete;
        Data& operator= (const Data&) = delete;

        /** In order; the caller's own vectors where they already are. */
        const std::vector<double>& expected() const { return *expectedPositions; }
        /** Unrounded, in the same order; empty when unknown. */
        const std::vector<double>& exact() const { return *exactPositions; }
        const std::vector<Impulse>& impulses() const { return *foundImpulses; }

        /** The positions of the impulses, in order. */
        std::vector<double> found;
        bool exactRender = true;
        /** How far from its prediction an impulse still counts as explained: exact renders land
        on whole samples; refined positions come within a tenth of a sample. */
        double tolerance = 0.5;
        double sampleRate = 0.0;
        std::vector<double> tempoChanges;
        std::optional<int64_t> blockSize;

    private:
        std::vector<double> ownExpected, ownExact;
        std::vector<Impulse> ownImpulses;
        const std::vector<double>* expectedPositions = &ownExpected;
        const std::vector<double>* exactPositions = &ownExact;
        const std::vector<Impulse>* foundImpulses = &ownImpulses;
    };

    Data::Data (const std::vector<double>& expectedIn, const std::vector<Impulse>& foundIn, double rate, const Timeline& timeline)
        : sampleRate (rate)
    {
        // Unrounded positions are used only where they agree with the placed ones.
        const auto& exactIn = timeline.exact;
        auto withExact = exactIn.size() == expectedIn.size();

        for (size_t i = 0; withExact && i < expectedIn.size(); ++i)
            withExact = usable (exactIn[i]) && std::abs (exactIn[i] - expectedIn[i]) <= 1.0;

        // The callers pass usable positions in order: only other input is copied and sorted.
        const auto clean = std::all_of (expectedIn.begin(), expectedIn.end(), usable) && std::is_sorted (expectedIn.begin(), expectedIn.end());

        if (clean)
        {
            expectedPositions = &expectedIn;
            exactPositions = withExact ? &exactIn : &ownExact;
        }
        else
        {
            std::vector<std::pair<double, double>> notes;

            for (size_t i = 0; i < expectedIn.size(); ++i)
                if (usable (expectedIn[i]))
                    notes.emplace_back (expectedIn[i], withExact ? exactIn[i] : expectedIn[i]);

            std::sort (notes.begin(), notes.end());

            for (const auto& [e, x] : notes)
            {
                ownExpected.push_back (e);

                if (withExact)
                    ownExact.push_back (x);
            }
        }

        const auto earlier = [] (const Impulse& a, const Impulse& b)
        { return a.position < b.position; };
        const auto usableImpulse = [] (const Impulse& f)
        { return usable (f.position); };

        if (std::all_of (foundIn.begin(), foundIn.end(), usableImpulse) && std::is_sorted (foundIn.begin(), foundIn.end(), earlier))
        {
            foundImpulses = &foundIn;
        }
        else
        {
            std::copy_if (foundIn.begin(), foundIn.end(), std::back_inserter (ownImpulses), usableImpulse);
            std::sort (ownImpulses.begin(), ownImpulses.end(), earlier);
        }

        found.reserve (impulses().size());

        for (const auto& f : impulses())
        {
            found.push_back (f.position);
            exactRender = exactRender && f.exact;
        }

        tolerance = exactRender ? 0.5 : 0.25;

        for (const auto t : timeline.tempoChanges)
            if (usable (t))
                tempoChanges.push_back (t);

        std::sort (tempoChanges.begin(), tempoChanges.end());

        if (timeline.blockSize && *timeline.blockSize >= 2 && *timeline.blockSize <= ((int64_t) 1 << 20))
            blockSize = timeline.blockSize;
    }

    /** Half the smallest gap between expectations: no impulse within it could belong to two. */
    double halfSmallestGap (const std::vector<double>& sorted)
    {
        auto smallest = 2000.0;

        for (size_t i = 1; i < sorted.size(); ++i)
            smallest = std::min (smallest, sorted[i] - sorted[i - 1]);

        return std::clamp (0.5 * smallest, 0.5, 1000.0);
    }

    double medianGap (const std::vector<double>& sorted)
    {
        std::vector<double> gaps;
        const auto stride = std::max<size_t> (1, sorted.size() / 4096);

        for (size_t i = stride; i < sorted.size(); i += stride)
            if (sorted[i] > sorted[i - 1])
                gaps.push_back (sorted[i] - sorted[i - 1]);

        return gaps.empty() ? 1000.0 : median (std::move (gaps));
    }

    //==============================================================================
    struct Outcome
    {
        /** Per note: it lands on an impulse where the model says. Per impulse: a note accounts for it. */
        std::vector<char> landed, claimed;
        size_t explained = 0, leftover = 0;

        std::vector<size_t> unexplainedNotes() const { return unset (landed); }
        std::vector<size_t> leftoverImpulses() const { return unset (claimed); }

    private:
        static std::vector<size_t> unset (const std::vector<char>& flags)
        {
            std::vector<size_t> indices;

            for (size_t i = 0; i < flags.size(); ++i)
                if (flags[i] == 0)
                    indices.push_back (i);

            return indices;
        }
    };

    /** Which notes land on a found impulse where the model says, and which impulses no note
    accounts for. Notes merged into one impulse (a block start) all count as explained. */
    Outcome evaluate (const Data& d, const std::vector<double>& predicted, double tolerance)
    {
        Outcome o;
        o.landed.assign (predicted.size(), 0);
        o.claimed.assign (d.found.size(), 0);
        Cursor cursor (d.found);

        for (size_t i = 0; i < predicted.size(); ++i)
        {
            const auto j = cursor.nearest (predicted[i]);

            if (j < d.found.size() && std::abs (d.found[j] - predicted[i]) <= tolerance + slack)
            {
                ++o.explained;
                o.landed[i] = 1;

                // Every impulse there is accounted for, should two lie within the tolerance.
                for (auto k = j; k < d.found.size() && d.found[k] <= predicted[i] + tolerance + slack; ++k)
                    o.claimed[k] = 1;

                for (auto k = j; k-- > 0 && d.found[k] >= predicted[i] - tolerance - slack;)
                    o.claimed[k] = 1;
            }
        }

        o.leftover = (size_t) std::count (o.claimed.begin(), o.claimed.end(), 0);
        return o;
    }

    //==============================================================================
    enum class Basis
    {
        nearest, // as placed: rounded to the nearest sample
        down, // truncated
        up
    };

    /** The positions a model starts from: as placed, or the unrounded ones truncated or rounded
    up (written into `storage`). */
    const std::vector<double>& basePositions (const Data& d, Basis basis, std::vector<double>& storage)
    {
        if (basis == Basis::nearest || d.exact().empty())
            return d.expected();

        // A time a hair off a whole sample is on it: converting ticks to seconds and back is not exact.
        constexpr double hair = 1.0e-6;
        storage.resize (d.exact().size());

        for (size_t i = 0; i < storage.size(); ++i)
            storage[i] = basis == Basis::down ? std::floor (d.exact()[i] + hair) : std::ceil (d.exact()[i] - hair);

        return storage;
    }

    struct Drops
    {
        int64_t block = 0, samples = 1;
        size_t explained = 0, contradicted = 0;
    };

    struct Duplicates
    {
        double distance = 0.0;
        size_t count = 0;
    };

    struct Jump
    {
        double at = 0.0, by = 0.0;
        bool atTempoChange = false;
    };

    /** A stretch between tempo changes along which the offsets follow a line of their own. */
    struct Stretch
    {
        double from = 0.0, ratio = 1.0, latency = 0.0;
        bool atTempoChange = false, drifts = false, steps = false;
        /** For a step: how far the offsets jump where the piece begins. */
        double by = 0.0;
    };

    struct Model
    {
        enum class Kind
        {
            shift,
            blockStart,
            drift,
            step
        };

        Kind kind = Kind::shift;
        Basis basis = Basis::nearest;
        double latency = 0.0;
        int64_t block = 0;
        double phase = 0.0, ratio = 1.0;
        std::string cause;
        std::vector<Jump> jumps;
        /** A drift that changes at tempo changes: one line a stretch. */
        std::vector<Stretch> pieces;
        std::vector<double> predicted;
        double tolerance = 0.5;
        int complexity = 0;
        Outcome outcome;
        std::optional<Drops> drops;
        std::optional<Duplicates> duplicates;

        size_t unexplainedNotes() const
        {
            return outcome.landed.size() - outcome.explained - (drops ? drops->explained : 0) + (drops ? drops->contradicted : 0);
        }

        size_t leftover() const { return outcome.leftover - (duplicates ? duplicates->count : 0); }
        size_t bad() const { return unexplainedNotes() + leftover(); }
    };

    Model scored (const Data& d, Model model)
    {
        model.outcome = evaluate (d, model.predicted, model.tolerance);
        return model;
    }

    /** Of two models, the one that leaves less unexplained; of equals, the simpler. Where every
    note falls between samples, truncating and rounding up one sample earlier explain alike: then
    no latency, or whole blocks of the host's, before any other; and truncating, as hosts do. */
    bool better (const Data& d, const Model& a, const Model& b)
    {
        if (a.bad() != b.bad())
            return a.bad() < b.bad();

        if (a.complexity != b.complexity)
            return a.complexity < b.complexity;

        const auto plausible = [&] (const Model& m)
        {
            if (std::abs (m.latency) < 0.5)
                return 0;

            const auto block = (double) d.blockSize.value_or (0);
            return block > 0.0 && std::abs (m.latency - std::round (m.latency / block) * block) < 0.5 ? 1 : 2;
        };

        if (plausible (a) != plausible (b))
            return plausible (a) < plausible (b);

        return a.basis != b.basis ? a.basis < b.basis : std::abs (a.latency) < std::abs (b.latency);
    }

    //==============================================================================
    // A constant offset, on the placed positions or on the unrounded ones truncated or rounded up.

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

        return scored (d, std::move (m));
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

    //==============================================================================
    // Notes moved to the start of their block: p = start + B * floor ((t + L - start) / B), where
    // the found impulses all lie on the grid start + k * B.

    std::vector<int64_t> divisorsInRange (int64_t g)
    {
        std::vector<int64_t> divisors;

        for (auto k = smallestBlock; k <= std::min (largestBlock, g); ++k)
            if (g % k == 0)
                divisors.push_back (k);

        return divisors;
    }

    /** The gcds that most stretches of consecutive gaps share: a few stray positions spoil only
    the stretches they fall in. */
    std::vector<int64_t> commonDivisors (const std::vector<double>& positions, size_t perStretch, size_t wanted)
    {
        std::map<int64_t, size_t> votes;
        const auto gaps = positions.size() < 2 ? 0 : positions.size() - 1;
        const auto stretches = gaps == 0 ? 0 : std::max<size_t> (1, gaps / perStretch);
        const auto stride = std::max<size_t> (1, stretches / 512);

        for (size_t s = 0; s < stretches; s += stride)
        {
            int64_t g = 0;

            for (auto k = s * perStretch; k < std::min (gaps, (s + 1) * perStretch); ++k)
            {
                const auto gap = positions[k + 1] - positions[k];
                const auto whole = std::llround (gap);

                if (whole <= 0 || std::abs (gap - (double) whole) > 0.3)
                {
                    g = 1;
                    break;
                }

                g = std::gcd (g, whole);
            }

            ++votes[g];
        }

        std::vector<std::pair<size_t, int64_t>> ranked;

        for (const auto& [g, count] : votes)
            if (g >= smallestBlock)
                ranked.emplace_back (count, g);

        std::sort (ranked.rbegin(), ranked.rend());
        ranked.resize (std::min (ranked.size(), wanted));

        std::vector<int64_t> result;

        for (const auto& r : ranked)
            result.push_back (r.second);

        return result;
    }

    /** The block sizes the found impulses' grid allows, and the host's where it is known. */
    std::vector<int64_t> blockCandidates (const Data& d)
    {
        std::vector<int64_t> blocks;

        if (d.blockSize)
            blocks.push_back (*d.blockSize);

        for (const auto g : commonDivisors (d.found, 6, 3))
            for (const auto b : divisorsInRange (g))
                blocks.push_back (b);

        std::sort (blocks.begin(), blocks.end());
        blocks.erase (std::unique (blocks.begin(), blocks.end()), blocks.end());
        return blocks;
    }

    /** Where the found impulses lie modulo the block, refined below the sample for a recording;
    nothing when fewer than half of them share a place. */
    std::optional<double> gridStart (const Data& d, int64_t block)
    {
        std::vector<uint32_t> counts ((size_t) block, 0);
        const auto stride = std::max<size_t> (1, d.found.size() / 2048);
        size_t sampled = 0;

        for (size_t j = 0; j < d.found.size(); j += stride, ++sampled)
            ++counts[(size_t) floorMod (std::llround (d.found[j]), block)];

        const auto best = (size_t) (std::max_element (counts.begin(), counts.end()) - counts.begin());

        if (2 * (size_t) counts[best] < sampled)
            return std::nullopt;

        if (d.exactRender)
            return (double) best;

        std::vector<double> deviations;

        for (size_t j = 0; j < d.found.size(); j += stride)
        {
            const auto k = std::round ((d.found[j] - (double) best) / (double) block);
            const auto deviation = d.found[j] - (double) best - k * (double) block;

            if (std::abs (deviation) <= 0.5)
                deviations.push_back (deviation);
        }

        return (double) best + median (std::move (deviations));
    }

    /** Notes sampled in runs spread over the whole file: enough to rank candidates. */
    std::vector<size_t> probeNotes (size_t n, size_t runs = 16, size_t runLength = 64)
    {
        std::vector<size_t> notes;

        if (n <= runs * runLength)
        {
            notes.resize (n);
            std::iota (notes.begin(), notes.end(), (size_t) 0);
            return notes;
        }

        for (size_t r = 0; r < runs; ++r)
            for (size_t i = 0; i < runLength; ++i)
                notes.push_back (r * (n - runLength) / (runs - 1) + i);

        return notes;
    }

    struct Sweep
    {
        size_t hits = 0;
        double latency = 0.0;
    };

    /** The latency L = k * B + lambda (k = `blocksLate`) that lands the most notes on impulses
    and, with `leftover`, leaves the fewest impulses unclaimed. A note lands in its own block or,
    once lambda reaches B minus its place in the block, in the next: so the score changes only at
    those points, and at the points where an impulse's last claimant moves away or its first
    arrives. Swept over them in order, the best lambda is found at once; of equal scores, the
    latency nearest zero. */
    Sweep sweepBlockStart (const Data& d, const std::vector<double>& base, const std::vector<size_t>* sample, int64_t block, double start, int64_t blocksLate, bool leftover)
    {
        const auto b = (double) block;
        const auto count = sample != nullptr ? sample->size() : base.size();
        const auto whole = [] (double x)
        { return same (x, std::floor (x)); };

        // On whole samples the points where the score changes are counted into a table, one
        // slot a sample of the block; otherwise they are listed and sorted.
        const auto tabled = d.exactRender && whole (start) && std::all_of (base.begin(), base.end(), whole);
        std::vector<int64_t> table (tabled ? (size_t) block : 0, 0);
        std::vector<std::pair<double, int64_t>> events;

        const auto change = [&] (double point, int64_t by)
        {
            if (tabled)
                table[std::min ((size_t) point, table.size() - 1)] += by;
            else
                events.emplace_back (point, by);
        };

        Cursor here (d.found), next (d.found);
        size_t hits = 0;

        for (size_t k = 0; k < count; ++k)
        {
            const auto i = sample != nullptr ? (*sample)[k] : k;
            const auto q = std::floor ((base[i] - start) / b);
            const auto r = base[i] - start - q * b;
            const auto p = start + b * (q + (double) blocksLate);
            const auto inThis = here.near (p, d.tolerance), inNext = next.near (p + b, d.tolerance);

            if (inThis)
                ++hits;

            if (inThis != inNext && r > slack)
                change (b - r, inNext ? 1 : -1);
        }

        if (leftover)
        {
            // Where a block's notes lie in it: the earliest and the latest, from the notes in order.
            // The impulses come in order, so each of the four searches moves forward only.
            Cursor ownFrom (base), ownTo (base), beforeFrom (base), beforeTo (base);
            const auto placeOf = [&] (double index, bool latest) -> std::optional<double>
            {
                auto& from = latest ? beforeFrom : ownFrom;
                auto& to = latest ? beforeTo : ownTo;
                const auto first = from.lowerBound (start + index * b), end = to.lowerBound (start + (index + 1.0) * b);

                if (end <= first)
                    return std::nullopt;

                return base[latest ? end - 1 : first] - start - index * b;
            };

            for (const auto f : d.found)
            {
                const auto k = std::round ((f - start) / b);

                if (std::abs (f - start - k * b) > d.tolerance)
                    continue;

                // Claimed by its own block's notes until lambda reaches B minus the earliest of
                // them, and by the block before's once lambda reaches B minus the latest.
                const auto before = placeOf (k - (double) blocksLate - 1.0, true);
                const auto own = placeOf (k - (double) blocksLate, false);
                const auto lower = own ? b - *own : 0.0;
                const auto upper = before ? b - *before : b;

                if (lower < upper)
                {
                    change (lower, -1);

                    if (upper < b)
                        change (upper, 1);
                }
            }
        }

        Sweep best;
        auto bestScore = std::numeric_limits<int64_t>::min();

        const auto consider = [&] (int64_t score, double low, double high)
        {
            const auto lo = (double) blocksLate * b + low, hi = (double) blocksLate * b + high;
            const auto value = lo <= 0.0 && 0.0 < hi ? 0.0 : lo > 0.0 ? lo
                                                                      : std::max (lo, hi - 1.0);

            if (score > bestScore || (score == bestScore && std::abs (value) < std::abs (best.latency)))
            {
                bestScore = score;
                best.latency = value;
            }
        };

        auto score = (int64_t) hits;

        if (tabled)
        {
            for (int64_t lambda = 0; lambda < block; ++lambda)
            {
                score += table[(size_t) lambda];
                consider (score, (double) lambda, (double) lambda + 1.0);
            }
        }
        else
        {
            std::sort (events.begin(), events.end());
            auto low = 0.0;

            for (size_t e = 0;;)
            {
                for (; e < events.size() && events[e].first <= low + slack; ++e)
                    score += events[e].second;

                const auto high = e < events.size() ? events[e].first : b;

                if (high > low)
                    consider (score, low, high);

                if (e == events.size())
                    break;

                low = high;
            }
        }

        best.hits = (size_t) std::max<int64_t> (0, bestScore);
        return best;
    }

    std::vector<double> blockStartPredictions (const std::vector<double>& base, int64_t block, double start, double latency)
    {
        const auto b = (double) block;
        std::vector<double> predicted (base.size());

        for (size_t i = 0; i < base.size(); ++i)
            predicted[i] = start + b * std::floor ((base[i] + latency - start) / b + slack);

        return predicted;
    }

    std::optional<Model> fitBlockStart (const Data& d, double delay)
    {
        struct Trial
        {
            int64_t block;
            double start;
            int64_t blocksLate;
            size_t hits;
        };

        std::vector<Trial> trials;
        const auto probes = probeNotes (d.expected().size(), 8, 32);

        for (const auto block : blockCandidates (d))
        {
            const auto start = gridStart (d, block);

            if (! start)
                continue;

            const auto around = (int64_t) std::floor (delay / (double) block);
            std::vector<int64_t> late { around - 1, around, around + 1, -1, 0 };
            std::sort (late.begin(), late.end());
            late.erase (std::unique (late.begin(), late.end()), late.end());

            for (const auto k : late)
                trials.push_back ({ block, *start, k, sweepBlockStart (d, d.expected(), &probes, block, *start, k, false).hits });
        }

        // Of equal scores the larger block: a divisor of it fits the found grid as well.
        std::sort (trials.begin(), trials.end(), [] (const Trial& a, const Trial& b)
                   { return a.hits != b.hits ? a.hits > b.hits : a.block > b.block; });

        std::optional<Model> best;
        std::vector<int64_t> tried;

        // A model that misses many of the sampled notes cannot explain most of them all: only the
        // blocks that do best there are swept over every note.
        for (const auto& t : trials)
        {
            if (tried.size() == 3 || t.hits < trials.front().hits || 5 * t.hits < 4 * probes.size())
                break;

            if (std::find (tried.begin(), tried.end(), t.block) != tried.end())
                continue;

            tried.push_back (t.block);

            // Every whole-block latency that did as well on the sample, swept over all notes.
            std::vector<int64_t> lateOnes;

            for (const auto& other : trials)
                if (other.block == t.block && other.hits == t.hits && lateOnes.size() < 2)
                    lateOnes.push_back (other.blocksLate);

            for (const auto basis : { Basis::nearest, Basis::down, Basis::up })
            {
                if (basis != Basis::nearest && d.exact().empty())
                    continue;

                std::vector<double> storage;
                const auto& base = basePositions (d, basis, storage);
                Sweep sweep;
                auto first = true;

                for (const auto k : lateOnes)
                {
                    const auto candidate = sweepBlockStart (d, base, nullptr, t.block, t.start, k, true);

                    if (first || candidate.hits > sweep.hits || (candidate.hits == sweep.hits && std::abs (candidate.latency) < std::abs (sweep.latency)))
                        sweep = candidate;

                    first = false;
                }

                Model m;
                m.kind = Model::Kind::blockStart;
                m.basis = basis;
                m.complexity = basis == Basis::nearest ? 3 : 4;
                m.tolerance = d.tolerance;
                m.block = t.block;
                m.latency = sweep.latency;
                m.phase = std::fmod (t.start - m.latency, (double) t.block);
                m.phase += m.phase < 0.0 ? (double) t.block : 0.0;
                m.predicted = blockStartPredictions (base, t.block, t.start, m.latency);
                m = scored (d, std::move (m));

                // A block fault moves notes: one that only lands them where a shift would is none.
                size_t moved = 0;

                for (size_t i = 0; i < base.size(); ++i)
                    if (m.outcome.landed[i] != 0 && std::abs (m.predicted[i] - base[i] - m.latency) > d.tolerance)
                        ++moved;

                if (moved >= 2 && (! best || better (d, m, *best)))
                    best = std::move (m);
            }
        }

        return best;
    }

    //==============================================================================
    // Following the offset note by note: it finds drifts that grow far beyond the gap between
    // notes, and steps, where the offset jumps and holds.

    struct Pair
    {
        size_t note;
        double offset;
    };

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

    struct Line
    {
        double slope = 0.0, intercept = 0.0;
        double at (double t) const { return slope * t + intercept; }
    };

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

    /** Least squares of offset against position over the pairs kept, narrowed in passes so that
    a stray pair does not bend it. */
    Line fitLine (const std::vector<double>& t, const std::vector<Pair>& pairs, const std::vector<double>& limits)
    {
        std::vector<char> keep (pairs.size(), 1);
        Line line;

        for (size_t pass = 0; pass <= limits.size(); ++pass)
        {
            double meanT = 0.0, meanO = 0.0, count = 0.0;

            for (size_t k = 0; k < pairs.size(); ++k)
            {
                if (keep[k] != 0)
                {
                    meanT += t[pairs[k].note];
                    meanO += pairs[k].offset;
                    count += 1.0;
                }
            }

            if (count < 2.0)
                break;

            meanT /= count;
            meanO /= count;
            double sxy = 0.0, sxx = 0.0;

            for (size_t k = 0; k < pairs.size(); ++k)
            {
                if (keep[k] != 0)
                {
                    const auto x = t[pairs[k].note] - meanT;
                    sxy += x * (pairs[k].offset - meanO);
                    sxx += x * x;
                }
            }

            line.slope = sxx > 0.0 ? sxy / sxx : 0.0;
            line.intercept = meanO - line.slope * meanT;

            if (pass == limits.size())
                break;

            for (size_t k = 0; k < pairs.size(); ++k)
                keep[k] = std::abs (pairs[k].offset - line.slope * t[pairs[k].note] - line.intercept) <= limits[pass] ? 1 : 0;
        }

        return line;
    }

    std::string numberText (double value, int decimals)
    {
        char text[64];
        std::snprintf (text, sizeof (text), "%.*f", decimals, value);
        std::string s (text);

        if (s.find ('.') != std::string::npos)
        {
            while (s.back() == '0')
                s.pop_back();

            if (s.back() == '.')
                s.pop_back();
        }

        return s == "-0" ? "0" : s;
    }

    /** The ratio as a likely cause: a render at another common sample rate, or the 1000/1001
    pulldown of a tempo; empty when it is neither. Snapped to it when it agrees within a sample
    over the notes' span. */
    std::string likelyCause (double& ratio, double span, double sampleRate)
    {
        struct Cause
        {
            double ratio;
            std::string text;
        };

        std::vector<Cause> causes;
        const auto rateText = [] (double rate)
        { return numberText (rate, 0) + " Hz"; };

        if (sampleRate > 0.0)
        {
            for (const auto rate : { 8000.0, 11025.0, 16000.0, 22050.0, 24000.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 352800.0, 384000.0 })
                if (! same (rate, sampleRate))
                    causes.push_back ({ rate / sampleRate, "rendered at " + rateText (rate) + " but placed as " + rateText (sampleRate) });
        }

        causes.push_back ({ 1001.0 / 1000.0, "a tempo read 1000/1001 too slow, as 119.88 bpm for 120" });
        causes.push_back ({ 1000.0 / 1001.0, "a tempo read 1001/1000 too fast, as 120 bpm for 119.88" });

        const Cause* nearest = nullptr;

        for (const auto& c : causes)
            if (std::abs (c.ratio - ratio) * std::max (span, 1.0) <= 1.0 && (nearest == nullptr || std::abs (c.ratio - ratio) < std::abs (nearest->ratio - ratio)))
                nearest = &c;

        if (nearest == nullptr)
            return {};

        ratio = nearest->ratio;
        return nearest->text;
    }

    /** A drift predicts a fraction of a sample; a render rounds it, and so did the placement of
    the expected notes where their unrounded positions are not known. */
    double driftTolerance (const Data& d)
    {
        return d.tolerance + (d.exact().empty() && d.exactRender ? 0.5 : 0.0);
    }

    std::optional<Model> fitDrift (const Data& d, const std::vector<double>& t, const std::vector<Pair>& pairs, double window)
    {
        if (pairs.size() < 3)
            return std::nullopt;

        const auto tolerance = driftTolerance (d);
        const auto line = fitLine (t, pairs, { 0.25 * window, 4.0 * tolerance, 2.0 * tolerance });
        const auto span = t.back() - t.front();

        // A drift must move the last notes by more than the tolerance.
        if (std::abs (line.slope) * span < 2.0 * tolerance)
            return std::nullopt;

        Model m;
        m.kind = Model::Kind::drift;
        m.complexity = 2;
        m.tolerance = tolerance;
        m.ratio = 1.0 + line.slope;
        m.latency = line.intercept;
        m.cause = likelyCause (m.ratio, span, d.sampleRate);

        if (! m.cause.empty())
        {
            std::vector<double> rest;

            for (const auto& p : pairs)
                rest.push_back (p.offset - (m.ratio - 1.0) * t[p.note]);

            m.latency = densest (std::move (rest), tolerance);
        }

        const auto predict = [&d, &t] (Model& x)
        {
            x.predicted.resize (t.size());

            for (size_t i = 0; i < t.size(); ++i)
                x.predicted[i] = x.ratio * t[i] + x.latency;

            return scored (d, std::move (x));
        };

        // A render places every note on a whole sample: what is left of the intercept is mostly
        // rounding, unless the drift began after the start (a tempo change), where it is not.
        if (! d.exactRender)
            return predict (m);

        auto whole = m;
        whole.latency = std::round (whole.latency);
        whole = predict (whole);
        m = predict (m);
        return whole.bad() <= m.bad() ? whole : m;
    }

    /** A host that does not follow the tempo changes (or follows some wrongly) places the notes
    of each stretch between them along a line of its own: one drift a stretch, each fitted on the
    pairs that lie in it. Nothing when no stretch drifts. */
    std::optional<Model> fitTempoPieces (const Data& d, const std::vector<double>& t, const std::vector<Pair>& pairs, double window)
    {
        if (d.tempoChanges.empty() || pairs.size() < 3 || t.empty())
            return std::nullopt;

        const auto tolerance = driftTolerance (d);
        std::vector<double> starts { t.front() };

        for (const auto change : d.tempoChanges)
            if (change > t.front() && change <= t.back() && change > starts.back())
                starts.push_back (change);

        if (starts.size() < 2)
            return std::nullopt;

        Model m;
        m.kind = Model::Kind::drift;
        m.tolerance = tolerance;
        m.predicted.resize (t.size());
        std::optional<Line> previous;
        size_t k = 0, i = 0, longest = 0;

        for (size_t q = 0; q < starts.size(); ++q)
        {
            const auto end = q + 1 < starts.size() ? starts[q + 1] : std::numeric_limits<double>::infinity();
            std::vector<Pair> inPiece;

            for (; k < pairs.size() && t[pairs[k].note] < end; ++k)
                inPiece.push_back (pairs[k]);

            Line line;

            if (inPiece.size() >= 2)
                line = fitLine (t, inPiece, { 0.25 * window, 4.0 * tolerance, 2.0 * tolerance });
            else if (inPiece.size() == 1)
                line = { 0.0, inPiece.front().offset };
            else if (previous)
                line = *previous;

            const auto first = i;

            for (; i < t.size() && t[i] < end; ++i)
                m.predicted[i] = t[i] + line.at (t[i]);

            if (first == i)
                continue;

            Stretch piece;
            piece.from = starts[q];
            piece.atTempoChange = q > 0;
            piece.ratio = 1.0 + line.slope;
            piece.latency = line.intercept;
            piece.drifts = std::abs (line.slope) * (t[i - 1] - t[first]) >= 2.0 * tolerance;

            if (previous && ! piece.drifts)
            {
                piece.by = line.at (starts[q]) - previous->at (starts[q]);
                piece.steps = std::abs (piece.by) > tolerance;
            }

            if (piece.drifts && (m.pieces.empty() || i - first > longest))
            {
                longest = i - first;
                m.ratio = piece.ratio;
            }

            if (q == 0)
                m.latency = line.intercept;

            m.pieces.push_back (piece);
            previous = line;
        }

        const auto said = std::count_if (m.pieces.begin(), m.pieces.end(), [] (const Stretch& p)
                                         { return p.drifts || p.steps; });

        if (longest == 0)
            return std::nullopt;

        m.complexity = 2 + (int) said;
        return scored (d, std::move (m));
    }

    std::optional<Model> fitStep (const Data& d, const std::vector<Pair>& pairs)
    {
        // Rounding noise (0 and -1) within a piece is no step.
        const auto stepTolerance = d.exactRender ? 1.0 : 0.5;
        const auto& t = d.expected();
        const auto n = t.size();

        struct Piece
        {
            size_t firstNote, lastNote;
            double level;
            std::vector<double> offsets;
        };

        // The offsets the pairs hold, in order; a new one only where the next two agree with it,
        // so that a stray note makes no piece.
        std::vector<Piece> pieces;

        for (size_t k = 0; k < pairs.size(); ++k)
        {
            const auto o = pairs[k].offset;

            if (! pieces.empty() && std::abs (o - pieces.back().level) <= stepTolerance)
            {
                pieces.back().offsets.push_back (o);
                pieces.back().lastNote = pairs[k].note;
                continue;
            }

            const auto holds = k + 2 < pairs.size() && std::abs (pairs[k + 1].offset - o) <= stepTolerance && std::abs (pairs[k + 2].offset - o) <= stepTolerance;

            if (holds)
                pieces.push_back ({ pairs[k].note, pairs[k].note, o, { o } });
        }

        if (pieces.size() < 2 || pieces.size() > 16)
            return std::nullopt;

        const auto lands = [&] (size_t note, double offset)
        {
            const auto at = std::lower_bound (d.found.begin(), d.found.end(), t[note] + offset - d.tolerance - slack);
            return at != d.found.end() && *at <= t[note] + offset + d.tolerance + slack;
        };

        // On a regular grid an offset is ambiguous by whole gaps: the notes at the edges of a
        // piece tell which one it is.
        const auto gap = std::round (medianGap (t));

        for (size_t q = 0; q < pieces.size(); ++q)
        {
            auto& p = pieces[q];
            p.level = densest (p.offsets, d.tolerance);

            // From where the piece before ends to where the next begins, a few dozen into it.
            const auto from = q == 0 ? 0 : pieces[q - 1].lastNote + 1;
            const auto to = q + 1 == pieces.size() ? n - 1 : pieces[q + 1].firstNote - 1;
            std::vector<size_t> edges;

            for (auto i = from; i <= to && i < p.firstNote + 64; ++i)
                edges.push_back (i);

            for (auto i = std::max (p.firstNote + 64, p.lastNote < 64 ? 0 : p.lastNote - 63); i <= to; ++i)
                edges.push_back (i);

            auto bestLevel = p.level;
            size_t bestHits = 0;

            for (int k = 0; k <= 32; ++k)
            {
                // 0, -1, +1, -2, +2...: of equals the level nearest the one measured.
                const auto level = p.level + gap * (double) (k % 2 == 0 ? k / 2 : -(k + 1) / 2);
                size_t hits = 0;

                for (const auto i : edges)
                    if (lands (i, level))
                        ++hits;

                if (hits > bestHits)
                {
                    bestHits = hits;
                    bestLevel = level;
                }
            }

            p.level = bestLevel;
        }

        std::vector<double> levels;

        for (const auto& p : pieces)
            if (levels.empty() || std::abs (p.level - levels.back()) > stepTolerance)
                levels.push_back (p.level);

        if (levels.size() < 2 || levels.size() > 9)
            return std::nullopt;

        // Each note takes one of the levels, in their order: the jumps go where the most notes
        // land. Of equal paths, a jump comes at the first note that lands after it. A level that
        // lands no note on the path is dropped and the path found again.
        std::vector<size_t> state (n);

        for (;;)
        {
            const auto k = levels.size();
            std::vector<int64_t> score (k, 0), next (k);
            std::vector<uint8_t> from (n * k);

            for (size_t i = 0; i < n; ++i)
            {
                auto bestBefore = std::numeric_limits<int64_t>::min();
                size_t bestState = 0;

                for (size_t s = 0; s < k; ++s)
                {
                    if (score[s] > bestBefore)
                    {
                        bestBefore = score[s];
                        bestState = s;
                    }

                    // Staying only when strictly better: a jump is put off to the first note it lands.
                    const auto origin = i == 0 || score[s] > bestBefore ? s : bestState;
                    next[s] = (i == 0 ? 0 : score[origin]) + (lands (i, levels[s]) ? 1 : 0);
                    from[i * k + s] = (uint8_t) origin;
                }

                score.swap (next);
            }

            state[n - 1] = (size_t) (std::max_element (score.begin(), score.end()) - score.begin());

            for (auto i = n - 1; i > 0; --i)
                state[i - 1] = from[i * k + state[i]];

            std::vector<size_t> landed (k, 0), visited (k, 0);

            for (size_t i = 0; i < n; ++i)
            {
                ++visited[state[i]];

                if (lands (i, levels[state[i]]))
                    ++landed[state[i]];
            }

            auto idle = k;

            for (size_t s = 0; s < k; ++s)
                if (visited[s] > 0 && landed[s] == 0)
                    idle = s;

            if (idle == k)
                break;

            levels.erase (levels.begin() + (ptrdiff_t) idle);

            if (levels.size() < 2)
                return std::nullopt;
        }

        Model m;
        m.kind = Model::Kind::step;
        m.tolerance = d.tolerance;
        m.latency = levels[state[0]];
        m.predicted.resize (n);
        size_t lastLanded = 0;

        for (size_t i = 0; i < n; ++i)
        {
            m.predicted[i] = t[i] + levels[state[i]];

            if (i > 0 && state[i] != state[i - 1])
            {
                Jump jump;
                jump.at = t[i];
                jump.by = levels[state[i]] - levels[state[i - 1]];

                // A tempo change between the last note that landed before and this one is where
                // it happened.
                const auto tempo = std::upper_bound (d.tempoChanges.begin(), d.tempoChanges.end(), t[lastLanded]);

                if (tempo != d.tempoChanges.end() && *tempo <= t[i])
                {
                    jump.at = *tempo;
                    jump.atTempoChange = true;
                }

                m.jumps.push_back (jump);
            }

            if (lands (i, levels[state[i]]))
                lastLanded = i;
        }

        if (m.jumps.empty())
            return std::nullopt;

        m.complexity = 3 + (int) m.jumps.size();
        return scored (d, std::move (m));
    }

    //==============================================================================
    // What a model leaves: missing notes that are exactly those at the end of a block, and
    // extra impulses that repeat notes at a fixed distance.

    std::optional<Drops> fitDrops (const Data& d, const std::vector<double>& base, const Outcome& core)
    {
        if (core.explained == core.landed.size())
            return std::nullopt;

        const auto missing = core.unexplainedNotes();

        std::vector<double> missingAt;

        for (const auto i : missing)
            missingAt.push_back (base[i]);

        std::sort (missingAt.begin(), missingAt.end());

        // Consecutive pairs of gaps: a note missing for another reason spoils only its neighbours.
        std::vector<int64_t> blocks;

        if (d.blockSize)
            blocks.push_back (*d.blockSize);

        for (const auto g : commonDivisors (missingAt, 2, 3))
            for (const auto b : divisorsInRange (g))
                blocks.push_back (b);

        if (missingAt.size() == 2)
            for (const auto b : divisorsInRange (std::llround (missingAt[1] - missingAt[0])))
                blocks.push_back (b);

        std::sort (blocks.begin(), blocks.end());
        blocks.erase (std::unique (blocks.begin(), blocks.end()), blocks.end());

        std::optional<Drops> best;
        const auto net = [] (const Drops& x)
        { return (int64_t) x.explained - (int64_t) x.contradicted; };
        const auto preferred = [&] (const Drops& x, const Drops& y)
        {
            if (net (x) != net (y))
                return net (x) > net (y);

            const auto known = [&] (int64_t b)
            { return d.blockSize && *d.blockSize == b; };
            const auto powerOfTwo = [] (int64_t b)
            { return (b & (b - 1)) == 0; };

            if (known (x.block) != known (y.block))
                return known (x.block);

            if (powerOfTwo (x.block) != powerOfTwo (y.block))
                return powerOfTwo (x.block);

            // Of the rest the smallest block: a divisor of the true one is contradicted by the
            // notes played, given enough of them.
            return x.samples != y.samples ? x.samples < y.samples : x.block < y.block;
        };

        for (const auto block : blocks)
        {
            std::vector<uint32_t> missingHere ((size_t) block, 0), playedHere ((size_t) block, 0);

            for (size_t i = 0; i < base.size(); ++i)
                ++(core.landed[i] == 0 ? missingHere : playedHere)[(size_t) floorMod (std::llround (base[i]), block)];

            // Windows that end on a place where notes went missing: the block's last samples.
            std::vector<std::pair<uint32_t, size_t>> ends;

            for (size_t r = 0; r < missingHere.size(); ++r)
                if (missingHere[r] > 0)
                    ends.emplace_back (missingHere[r], r);

            std::sort (ends.rbegin(), ends.rend());
            ends.resize (std::min<size_t> (ends.size(), 64));
            const auto longest = std::max<int64_t> (1, std::min<int64_t> (64, block / 4));

            for (const auto& end : ends)
            {
                Drops window;
                window.block = block;
                window.samples = 0;
                Drops candidate = window;

                for (int64_t length = 1; length <= longest; ++length)
                {
                    const auto r = (size_t) floorMod ((int64_t) end.second - length + 1, block);
                    window.explained += missingHere[r];
                    window.contradicted += playedHere[r];
                    window.samples = length;

                    if (net (window) > net (candidate))
                        candidate = window;
                }

                // Two notes share a place in some block by chance; three rarely, or two in a block
                // the host is known to use, or in a power of two as large as hosts use.
                const auto known = d.blockSize && *d.blockSize == block;
                const auto likely = known || (block >= 64 && (block & (block - 1)) == 0);
                const auto enough = candidate.explained >= 3 || (candidate.explained >= 2 && likely) || (candidate.explained >= 1 && known);

                if (enough && candidate.contradicted * 10 <= candidate.explained && (! best || preferred (candidate, *best)))
                    best = candidate;
            }
        }

        return best;
    }

    std::optional<Duplicates> fitDuplicates (const Data& d, const std::vector<double>& predicted, const Outcome& core)
    {
        if (core.leftover < 3)
            return std::nullopt;

        const auto extra = core.leftoverImpulses();

        auto targets = predicted;
        std::sort (targets.begin(), targets.end());

        // Distances from a sample of the extra impulses to the notes around them.
        constexpr ptrdiff_t around = 512;
        std::vector<int64_t> votes;
        const auto stride = std::max<size_t> (1, extra.size() / 16);

        for (size_t k = 0; k < extra.size(); k += stride)
        {
            const auto l = d.found[extra[k]];
            const auto at = std::lower_bound (targets.begin(), targets.end(), l) - targets.begin();

            for (auto i = std::max<ptrdiff_t> (0, at - around); i < std::min<ptrdiff_t> ((ptrdiff_t) targets.size(), at + around); ++i)
                votes.push_back (std::llround (l - targets[(size_t) i]));
        }

        // Nearer than one event can spread is no repeat.
        votes.erase (std::remove_if (votes.begin(), votes.end(), [] (int64_t v)
                                     { return std::llabs (v) < 16; }),
                     votes.end());
        const auto ranked = mostVoted (std::move (votes), 8);

        // How many extra impulses repeat a note at the distance, and the first and last of them.
        struct Measured
        {
            Duplicates duplicates;
            double first = 0.0, last = 0.0;
        };

        const auto measure = [&] (double distance)
        {
            Cursor cursor (targets);
            std::vector<double> exactDistances;
            Measured result;

            for (const auto j : extra)
            {
                const auto n = cursor.nearest (d.found[j] - distance);

                if (n < targets.size() && std::abs (d.found[j] - distance - targets[n]) <= std::max (d.tolerance, 0.5))
                {
                    result.first = exactDistances.empty() ? d.found[j] : result.first;
                    result.last = d.found[j];
                    exactDistances.push_back (d.found[j] - targets[n]);
                }
            }

            result.duplicates = { d.exactRender ? distance : median (exactDistances), exactDistances.size() };
            return result;
        };

        std::optional<Measured> best;

        for (const auto distance : ranked)
        {
            const auto candidate = measure ((double) distance);
            const auto count = candidate.duplicates.count;

            if (! best || count > best->duplicates.count
                || (count == best->duplicates.count && std::abs (candidate.duplicates.distance) < std::abs (best->duplicates.distance)))
                best = candidate;
        }

        // Repeated at least three times, and further apart than one event can spread: two extra
        // impulses share a distance to some notes by chance.
        if (! best || best->duplicates.count < 3 || 2 * best->duplicates.count < extra.size() || std::abs (best->duplicates.distance) < 16.0)
            return std::nullopt;

        // On an evenly spaced grid, notes repeated whole gaps later are the grid going on.
        const auto gap = medianGap (targets);
        size_t even = 0;

        for (size_t i = 1; i < targets.size(); ++i)
            if (std::abs (targets[i] - targets[i - 1] - gap) <= d.tolerance)
                ++even;

        const auto distance = best->duplicates.distance;
        const auto wholeGaps = std::round (distance / gap);

        if (10 * even < 9 * (targets.size() - 1))
            return best->duplicates;

        if (std::abs (distance - wholeGaps * gap) <= d.tolerance)
            return std::nullopt;

        // Elsewhere on the grid the distance is as good whole gaps further: a span played again
        // follows itself, each note holding the gap after it, so the repeats begin a gap or more
        // after the last note they repeat.
        const auto sign = distance > 0.0 ? 1.0 : -1.0;
        const auto reach = best->last - best->first + gap;
        const auto alias = distance + sign * gap * std::ceil ((reach - std::abs (distance)) / gap - slack);

        if (std::abs (alias) > std::abs (distance))
        {
            const auto further = measure (alias);

            if (further.duplicates.count == best->duplicates.count)
                return further.duplicates;
        }

        return best->duplicates;
    }

    //==============================================================================
    // The findings, in words and numbers.

    std::string samplesText (double value)
    {
        return numberText (value, 3);
    }

    std::string signedText (double value)
    {
        return (value > 0.0 ? "+" : "") + samplesText (value);
    }

    /** " (1.333 ms)" for a rate that can say it. */
    std::string duration (double samples, double sampleRate, bool seconds = false)
    {
        if (! (sampleRate > 0.0))
            return "";

        return " (" + numberText (seconds ? samples / sampleRate : 1000.0 * samples / sampleRate, 3) + (seconds ? " s)" : " ms)");
    }

    std::string plural (size_t count, const std::string& one, const std::string& many)
    {
        return std::to_string (count) + " " + (count == 1 ? one : many);
    }

    int rank (const std::string& kind)
    {
        const char* const order[] = { "block-start", "block-end-dropped", "block-late", "drift", "step", "duplicates", "rounding", "latency", "unexplained" };

        for (int k = 0; k < 9; ++k)
            if (kind == order[k])
                return k;

        return 9;
    }

    /** The latency of a model as what it is: whole blocks late where the block is known. */
    Finding latencyFinding (const Data& d, double latency, std::optional<int64_t> evidentBlock)
    {
        const auto block = d.blockSize ? d.blockSize : evidentBlock;

        if (block && *block > 0)
        {
            const auto blocks = std::round (latency / (double) *block);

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

    /** No model fits: the offsets as the matching pairs them (each note with the nearest unused
    impulse within the window around the delay), what share is not 0 and their range. */
    Finding unexplained (const Data& d, double delay)
    {
        const auto window = halfSmallestGap (d.expected());
        std::vector<char> used (d.found.size(), 0);
        std::vector<double> offsets;
        size_t j = 0;

        for (const auto e : d.expected())
        {
            const auto target = e + delay;

            while (j < d.found.size() && d.found[j] < target - window)
                ++j;

            auto chosen = d.found.size();

            for (auto k = j; k < d.found.size() && d.found[k] <= target + window; ++k)
                if (used[k] == 0 && (chosen == d.found.size() || std::abs (d.found[k] - target) < std::abs (d.found[chosen] - target)))
                    chosen = k;

            if (chosen != d.found.size())
            {
                used[chosen] = 1;
                offsets.push_back (d.found[chosen] - e);
            }
        }

        const auto missing = d.expected().size() - offsets.size(), extra = d.found.size() - offsets.size();
        const auto counts = "; " + std::to_string (missing) + " missing, " + std::to_string (extra) + " extra";

        if (offsets.empty())
        {
            return { "unexplained",
                     "none of the " + std::to_string (d.expected().size()) + " expected impulses was found" + counts,
                     { { "share_nonzero", 0.0 } } };
        }

        const auto zero = d.exactRender ? 0.0 : d.tolerance;
        const auto nonZero = (size_t) std::count_if (offsets.begin(), offsets.end(), [&] (double o)
                                                     { return std::abs (o) > zero; });
        const auto [lowest, highest] = std::minmax_element (offsets.begin(), offsets.end());
        const auto share = (double) nonZero / (double) offsets.size();

        return { "unexplained",
                 "no model fits: " + numberText (100.0 * share, 1) + " % of the " + std::to_string (offsets.size()) + " matched offsets are non-zero, from "
                     + samplesText (*lowest) + " to " + samplesText (*highest) + " samples" + counts,
                 { { "share_nonzero", share }, { "offset_from", *lowest }, { "offset_to", *highest } } };
    }

    /** Each stretch that drifts, or whose offsets jump where it begins, and where it begins. */
    void describePieces (const Data& d, const Model& m, std::vector<Finding>& findings)
    {
        for (const auto& p : m.pieces)
        {
            const auto from = p.atTempoChange ? "from the tempo change at sample " + samplesText (p.from) + duration (p.from, d.sampleRate, true) + ", "
                                              : std::string ("up to the first tempo change, ");

            if (p.drifts)
            {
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

    std::vector<Finding> describe (const Data& d, const Model& m)
    {
        std::vector<Finding> findings;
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

        switch (m.kind)
        {
            case Model::Kind::shift:
                break;

            case Model::Kind::blockStart:
                evidentBlock = m.block;
                findings.push_back ({ "block-start",
                                      "each note moved to the start of its block of " + std::to_string (m.block) + " samples (blocks begin at " + samplesText (m.phase)
                                          + " + k*" + std::to_string (m.block) + ")",
                                      { { "block", (double) m.block }, { "phase", m.phase } } });
                break;

            case Model::Kind::drift:
            {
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
            const auto distance = m.duplicates->distance;
            findings.push_back ({ "duplicates",
                                  plural (m.duplicates->count, "extra impulse repeats an expected one ", "extra impulses repeat expected ones ") + samplesText (std::abs (distance))
                                      + " samples" + duration (std::abs (distance), d.sampleRate) + (distance > 0.0 ? " later" : " earlier"),
                                  { { "distance", distance } } });
        }

        if (m.basis != Basis::nearest)
        {
            const auto down = m.basis == Basis::down;
            findings.push_back ({ "rounding",
                                  std::string ("notes between two samples land on the ") + (down ? "earlier" : "later") + " one (offsets 0 and " + (down ? "-1" : "+1")
                                      + "): the host " + (down ? "truncates" : "rounds up") + " instead of rounding to the nearest sample",
                                  { { "direction", down ? -1.0 : 1.0 } } });
        }

        if (! noLatency (d, m.latency))
            findings.push_back (latencyFinding (d, m.latency, evidentBlock));

        sortKeepingTies (findings, [] (const Finding& a, const Finding& b)
                         { return rank (a.kind) < rank (b.kind); });
        return findings;
    }
} // namespace

std::vector<Finding> diagnose (const std::vector<double>& expected, const std::vector<Impulse>& found, double sampleRate, const Timeline& timeline)
{
    const Data d (expected, found, sampleRate, timeline);
    const auto n = d.expected().size(), m = d.found.size();

    if (n == 0 && m == 0)
        return {};

    if (n == 0)
        return { { "unexplained", "nothing was expected, but " + plural (m, "impulse was", "impulses were") + " found", { { "share_nonzero", 0.0 } } } };

    if (m == 0)
        return { unexplained (d, 0.0) };

    // Most often the offsets are one latency, found from each note's nearest impulse; only when
    // that leaves something unexplained is the delay sought further (a latency longer than the
    // gap between notes reads as a shorter one there).
    const auto window = halfSmallestGap (d.expected());
    std::vector<Model> models { shiftModel (d, Basis::nearest, 0.0, 0.5 * medianGap (d.expected())) };

    // Nothing explains more than a shift that explains everything.
    auto delay = models.front().latency;

    if (models.front().bad() > 0)
    {
        delay = spreadDelay (d);
        models.push_back (shiftModel (d, Basis::nearest, delay, window));

        if (! d.exact().empty())
        {
            models.push_back (shiftModel (d, Basis::down, delay, window));
            models.push_back (shiftModel (d, Basis::up, delay, window));
        }

        if (auto block = fitBlockStart (d, delay))
            models.push_back (std::move (*block));

        const auto explainedAll = std::any_of (models.begin(), models.end(), [] (const Model& x)
                                               { return x.bad() == 0; });

        if (n >= 3 && ! explainedAll)
        {
            const auto& t = d.exact().empty() ? d.expected() : d.exact();

            auto followed = followSeeds (d, t, delay, driftTolerance (d));

            // As many impulses as notes: the k-th of each are likely a pair, however far the
            // offsets grow between two notes.
            if (n == m)
            {
                followed.emplace_back();

                for (size_t k = 0; k < n; ++k)
                    followed.back().push_back ({ k, d.found[k] - t[k] });
            }

            const auto driftWindow = std::clamp (0.4 * medianGap (t), 1.0, 2000.0);

            for (auto& pairs : followed)
            {
                if (auto drift = fitDrift (d, t, pairs, driftWindow))
                    models.push_back (std::move (*drift));

                if (auto pieces = fitTempoPieces (d, t, pairs, driftWindow))
                    models.push_back (std::move (*pieces));

                // Steps are measured on the placed positions.
                for (auto& p : pairs)
                    p.offset += t[p.note] - d.expected()[p.note];

                if (auto step = fitStep (d, pairs))
                    models.push_back (std::move (*step));
            }
        }
    }

    // What the models leave is tried as drops and duplicates, on the few that explain the most.
    const auto byMerit = [&] (const Model& a, const Model& b)
    { return better (d, a, b); };
    sortKeepingTies (models, byMerit);

    const auto alike = [] (const Model& a, const Model& b)
    {
        return a.kind == b.kind && a.basis == b.basis && a.block == b.block && same (a.latency, b.latency) && same (a.ratio, b.ratio)
               && a.jumps.size() == b.jumps.size() && a.pieces.size() == b.pieces.size();
    };

    models.erase (std::unique (models.begin(), models.end(), alike), models.end());

    for (size_t k = 0; k < std::min<size_t> (3, models.size()); ++k)
    {
        auto& model = models[k];

        if (2 * model.outcome.explained < n)
            continue;

        std::vector<double> storage;
        const auto& base = basePositions (d, model.kind == Model::Kind::step ? Basis::nearest : model.basis, storage);
        model.drops = fitDrops (d, base, model.outcome);
        model.duplicates = fitDuplicates (d, model.predicted, model.outcome);
    }

    const auto& best = *std::min_element (models.begin(), models.end(), byMerit);

    // Most of the data, with little left over; a handful of wrong notes does not spoil it.
    const auto fits = 10 * best.unexplainedNotes() <= n && 10 * best.leftover() <= m;

    if (! fits)
        return { unexplained (d, delay) };

    auto findings = describe (d, best);

    if (findings.empty())
        return best.bad() == 0 ? findings : std::vector<Finding> { unexplained (d, delay) };

    if (best.bad() > 0)
    {
        findings.front().text += "; " + plural (best.unexplainedNotes(), "expected impulse", "expected impulses") + " and "
                                 + plural (best.leftover(), "found impulse", "found impulses") + " do not fit";
    }

    return findings;
}
} // namespace vexlo::scan
