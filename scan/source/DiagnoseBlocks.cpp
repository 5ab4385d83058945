// Faults of the host's blocks: notes moved to the start of their block, and notes dropped at a
// block's end. Both look for the block size on a grid of positions, so they share that search.

#include "DiagnoseModels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace vexlo::scan::diagnosis
{
namespace
{
    constexpr int64_t smallestBlock = 16, largestBlock = 8192;

    int64_t floorMod (int64_t a, int64_t b)
    {
        const auto r = a % b;
        return r < 0 ? r + b : r;
    }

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
} // namespace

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
// What a model leaves: missing notes that are exactly those at the end of a block.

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
} // namespace vexlo::scan::diagnosis
