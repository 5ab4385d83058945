// Matching found impulses to expected ones around their common delay, and the summary.

#include "Scan.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace vexlo::scan
{
namespace
{
    /** How many expected impulses have a found one within `window` of them shifted by `delay`. */
    size_t countMatches (const std::vector<double>& expected, const std::vector<Impulse>& found, double delay, double window)
    {
        size_t count = 0, j = 0;

        for (const auto e : expected)
        {
            const auto target = e + delay;

            while (j < found.size() && found[j].position < target - window)
                ++j;

            if (j < found.size() && found[j].position <= target + window)
            {
                ++count;
                ++j;
            }
        }

        return count;
    }

    /** Half the smallest gap between expectations, so that no found impulse could belong to two;
    at least half a sample, at most a thousand. */
    double pairingWindow (const std::vector<double>& expected)
    {
        auto smallest = 2000.0;

        for (size_t i = 1; i < expected.size(); ++i)
            smallest = std::min (smallest, expected[i] - expected[i - 1]);

        return std::clamp (0.5 * smallest, 0.5, 1000.0);
    }
} // namespace

std::vector<int64_t> mostVoted (std::vector<int64_t> votes, size_t count)
{
    std::sort (votes.begin(), votes.end());
    std::vector<std::pair<size_t, int64_t>> ranked;

    for (auto run = votes.begin(); run != votes.end();)
    {
        const auto end = std::upper_bound (run, votes.end(), *run);
        ranked.emplace_back ((size_t) (end - run), *run);
        run = end;
    }

    const auto top = std::min (count, ranked.size());
    std::partial_sort (ranked.begin(), ranked.begin() + (ptrdiff_t) top, ranked.end(), [] (const auto& a, const auto& b)
                       { return a.first != b.first ? a.first > b.first : std::llabs (a.second) < std::llabs (b.second); });

    std::vector<int64_t> values;

    for (size_t i = 0; i < top; ++i)
        values.push_back (ranked[i].second);

    return values;
}

double commonDelay (const std::vector<double>& expected, const std::vector<Impulse>& found, double window)
{
    if (expected.empty() || found.empty())
        return 0.0;

    // Candidate delays from the found impulses within about 20 s (and a few thousand impulses)
    // of a few dozen expected ones spread over the file, the first and the last among them.
    constexpr double reach = 1 << 20;
    constexpr size_t samples = 48;
    std::vector<int64_t> votes;
    const auto n = expected.size();
    const auto picks = std::min (samples, n);
    const auto before = [] (const Impulse& f, double x)
    { return f.position < x; };

    for (size_t p = 0; p < picks; ++p)
    {
        const auto e = expected[picks == 1 ? 0 : p * (n - 1) / (picks - 1)];
        const auto at = std::lower_bound (found.begin(), found.end(), e, before) - found.begin();
        const auto first = std::max<ptrdiff_t> (at - 2048, std::lower_bound (found.begin(), found.end(), e - reach, before) - found.begin());
        const auto last = std::min<ptrdiff_t> (at + 2048, (ptrdiff_t) found.size());

        for (auto i = first; i < last && found[(size_t) i].position <= e + reach; ++i)
            votes.push_back ((int64_t) std::llround (found[(size_t) i].position - e));
    }

    // The most voted delays, and those that line up the first impulses: a periodic pattern
    // votes for many delays alike, and only the true one also matches the first and the last.
    std::vector<int64_t> delays { 0 };

    for (const auto delay : mostVoted (std::move (votes), 24))
        delays.push_back (delay);

    for (size_t i = 0; i < std::min<size_t> (32, found.size()); ++i)
        delays.push_back ((int64_t) std::llround (found[i].position - expected.front()));

    for (size_t i = 0; i < std::min<size_t> (32, expected.size()); ++i)
        delays.push_back ((int64_t) std::llround (found.front().position - expected[i]));

    // The best delay matches the most expectations, and of equals the one nearest zero. Counting
    // every candidate over a long file is slow, so each is first tried on a few expectations (the
    // first, the last and some between, where a wrong delay of a periodic pattern misses): an
    // expectation with no impulse in reach there is missed by the full count too, which bounds
    // it, and only a candidate whose bound can beat the best so far is counted in full.
    std::sort (delays.begin(), delays.end());
    delays.erase (std::unique (delays.begin(), delays.end()), delays.end());

    std::vector<size_t> probes;

    for (size_t i = 0; i < std::min<size_t> (64, n); ++i)
    {
        probes.push_back (i);
        probes.push_back (n - 1 - i);
    }

    for (size_t i = 0; i < 128; ++i)
        probes.push_back (i * (n - 1) / 127);

    std::sort (probes.begin(), probes.end());
    probes.erase (std::unique (probes.begin(), probes.end()), probes.end());

    const auto missesAmongProbes = [&] (double delay)
    {
        size_t misses = 0;

        for (const auto i : probes)
        {
            const auto target = expected[i] + delay;
            const auto at = std::lower_bound (found.begin(), found.end(), target - window, before);

            if (at == found.end() || at->position > target + window)
                ++misses;
        }

        return misses;
    };

    struct Candidate
    {
        int64_t delay;
        size_t probeMisses;
    };

    std::vector<Candidate> candidates;

    for (const auto d : delays)
        candidates.push_back ({ d, missesAmongProbes ((double) d) });

    std::sort (candidates.begin(), candidates.end(), [] (const Candidate& a, const Candidate& b)
               { return std::make_tuple (a.probeMisses, std::llabs (a.delay), a.delay) < std::make_tuple (b.probeMisses, std::llabs (b.delay), b.delay); });

    int64_t best = 0;
    size_t bestCount = 0;

    for (const auto& c : candidates)
    {
        const auto bound = n - c.probeMisses;

        if (bound < bestCount || (bound == bestCount && std::llabs (c.delay) >= std::llabs (best)))
            continue;

        const auto count = countMatches (expected, found, (double) c.delay, window);

        if (count > bestCount || (count == bestCount && std::llabs (c.delay) < std::llabs (best)))
        {
            best = c.delay;
            bestCount = count;
        }
    }

    return (double) best;
}

std::vector<Row> match (int channel, const std::vector<double>& expected, const std::vector<Impulse>& found)
{
    const auto window = pairingWindow (expected);
    const auto delay = commonDelay (expected, found, window);
    std::vector<bool> used (found.size(), false);
    std::vector<Row> rows;
    size_t j = 0;

    for (const auto e : expected)
    {
        const auto target = e + delay;

        while (j < found.size() && found[j].position < target - window)
            ++j;

        auto chosen = found.size();

        for (auto k = j; k < found.size() && found[k].position <= target + window; ++k)
            if (! used[k] && (chosen == found.size() || std::abs (found[k].position - target) < std::abs (found[chosen].position - target)))
                chosen = k;

        Row row;
        row.channel = channel;
        row.expected = e;

        if (chosen != found.size())
        {
            used[chosen] = true;
            row.found = found[chosen].position;
            row.value = found[chosen].value;
            row.exact = found[chosen].exact;
        }

        rows.push_back (row);
    }

    for (size_t k = 0; k < found.size(); ++k)
    {
        if (! used[k])
        {
            Row row;
            row.channel = channel;
            row.found = found[k].position;
            row.value = found[k].value;
            row.exact = found[k].exact;
            rows.push_back (row);
        }
    }

    // In order of time: where it landed, or for a missing one where it should have.
    auto timeOf = [delay] (const Row& r)
    { return r.found ? *r.found : *r.expected + delay; };
    std::sort (rows.begin(), rows.end(), [&] (const Row& a, const Row& b)
               { return timeOf (a) < timeOf (b); });
    return rows;
}

std::vector<Row> listing (int channel, const std::vector<Impulse>& found)
{
    std::vector<Row> rows;

    for (const auto& f : found)
    {
        Row row;
        row.channel = channel;
        row.found = f.position;
        row.value = f.value;
        row.exact = f.exact;
        rows.push_back (row);
    }

    return rows;
}

Summary summarise (const std::vector<Row>& rows, const MatchSettings& settings, bool withExpectations)
{
    Summary s;
    s.tolerance = settings.tolerance;
    std::vector<double> offsets;

    for (const auto& r : rows)
    {
        if (r.found)
            ++s.found;

        if (! withExpectations)
            continue;

        if (const auto o = r.offset())
        {
            ++s.matched;
            offsets.push_back (*o);
        }
        else if (r.expected)
        {
            ++s.missing;
        }
        else
        {
            ++s.extra;
        }
    }

    if (! offsets.empty())
    {
        auto sorted = offsets;
        std::sort (sorted.begin(), sorted.end());
        const auto n = sorted.size();
        s.latency = n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
        s.minOffset = sorted.front();
        s.maxOffset = sorted.back();

        double mean = 0.0;

        for (const auto o : offsets)
            mean += o;

        mean /= (double) n;
        double variance = 0.0;

        for (const auto o : offsets)
            variance += (o - mean) * (o - mean);

        s.stddev = std::sqrt (variance / (double) n);
    }

    s.reference = settings.latency ? *settings.latency : s.latency.value_or (0.0);

    // Refined offsets are computed in double precision: a rounding error is not a miss.
    const auto slack = 1.0e-9;
    const auto within = [&] (double o)
    { return std::abs (o - s.reference) <= s.tolerance + slack; };
    s.withinTolerance = s.missing == 0 && s.extra == 0 && std::all_of (offsets.begin(), offsets.end(), within);
    return s;
}
} // namespace vexlo::scan
