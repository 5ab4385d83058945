// What every model is fitted and scored with, whatever its family: the expected and found
// positions made usable once, where a model's predictions land, which of two models explains
// more, and the few statistics the fits share.

#include "DiagnoseModels.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>

namespace vexlo::scan::diagnosis
{
namespace
{
    bool usable (double x)
    {
        return std::isfinite (x) && std::abs (x) < farthest;
    }
} // namespace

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

    for (const auto& [events, own] : { std::pair (&timeline.noteOnEvents, &noteOnEvents), std::pair (&timeline.noteOffEvents, &noteOffEvents) })
    {
        std::copy_if (events->begin(), events->end(), std::back_inserter (*own), usable);
        std::sort (own->begin(), own->end());
    }

    // A map is used only whole: its tempi in order, each of a usable length.
    const auto& map = timeline.tempoMap;
    auto usableMap = ! map.empty() && timeline.ticksPerQuarter > 0 && same (map.front().quarter, 0.0);

    for (size_t i = 0; usableMap && i < map.size(); ++i)
    {
        usableMap = usable (map[i].sample) && usable (map[i].quarter) && map[i].samplesPerQuarter >= 1.0 && map[i].samplesPerQuarter < farthest;
        usableMap = usableMap && (i == 0 || (map[i].quarter > map[i - 1].quarter && map[i].sample > map[i - 1].sample));
    }

    if (usableMap)
    {
        tempoMap = map;
        ticksPerQuarter = timeline.ticksPerQuarter;
    }

    if (timeline.blockSize && *timeline.blockSize >= 2 && *timeline.blockSize <= ((int64_t) 1 << 20))
        blockSize = timeline.blockSize;
}

/** Half the smallest gap between expectations: no impulse within it could belong to two. */
double Data::quarterAt (double sample) const
{
    auto at = std::upper_bound (tempoMap.begin(), tempoMap.end(), sample, [] (double x, const TempoPoint& p)
                                { return x < p.sample; });
    const auto& p = at == tempoMap.begin() ? *at : *(at - 1);
    return p.quarter + (sample - p.sample) / p.samplesPerQuarter;
}

double Data::sampleAt (double quarter) const
{
    auto at = std::upper_bound (tempoMap.begin(), tempoMap.end(), quarter, [] (double x, const TempoPoint& p)
                                { return x < p.quarter; });
    const auto& p = at == tempoMap.begin() ? *at : *(at - 1);
    return p.sample + (quarter - p.quarter) * p.samplesPerQuarter;
}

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

Outcome withNearMissesPaired (const Data& d, const std::vector<double>& predicted, const Outcome& core)
{
    auto paired = core;
    const auto window = halfSmallestGap (d.expected());
    const auto missed = core.unexplainedNotes();
    auto leftover = core.leftoverImpulses();
    std::vector<double> leftoverAt;

    for (const auto j : leftover)
        leftoverAt.push_back (d.found[j]);

    std::vector<char> used (leftover.size(), 0);

    for (const auto i : missed)
    {
        const auto at = (size_t) (std::lower_bound (leftoverAt.begin(), leftoverAt.end(), predicted[i] - window - slack) - leftoverAt.begin());
        auto chosen = leftover.size();

        for (auto k = at; k < leftover.size() && leftoverAt[k] <= predicted[i] + window + slack; ++k)
            if (used[k] == 0 && (chosen == leftover.size() || std::abs (leftoverAt[k] - predicted[i]) < std::abs (leftoverAt[chosen] - predicted[i])))
                chosen = k;

        if (chosen != leftover.size())
        {
            used[chosen] = 1;
            paired.landed[i] = 1;
            paired.claimed[leftover[chosen]] = 1;
            ++paired.explained;
            --paired.leftover;
        }
    }

    return paired;
}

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

/** Notes sampled in runs spread over the whole file: enough to rank candidates. */
std::vector<size_t> probeNotes (size_t n, size_t runs, size_t runLength)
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
} // namespace vexlo::scan::diagnosis
