// What a model leaves among the impulses: extra ones that repeat notes at a fixed distance. It is
// tried on the best models once they are fitted, as the drops at a block's end are on the notes
// they leave (those are in DiagnoseBlocks.cpp, since they share the block-size search).

#include "DiagnoseModels.h"

#include <algorithm>
#include <cmath>

namespace vexlo::scan::diagnosis
{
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
} // namespace vexlo::scan::diagnosis
