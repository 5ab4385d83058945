// A host that keeps positions on a grid of its own, coarser than the file's: each note moves to
// the nearest point of the grid, counted in quarters along the tempo map, and notes nearer each
// other than a point apart merge. The grid is found from the notes that moved: every number of
// points a quarter is tried on a few of them, and the few numbers that hold there on every note.

#include "DiagnoseModels.h"

#include <algorithm>
#include <cmath>

namespace vexlo::scan::diagnosis
{
namespace
{
    constexpr int64_t finestGrid = 1 << 16;
    constexpr size_t probes = 64, firstFew = 8, kept = 6;
    /** A time a hair off a whole sample is on it: quarters to samples and back is not exact. */
    constexpr double hair = 1.0e-6;

    /** The note-ons behind an expected position: its unrounded time; or, where the recording
    shows two note-ons on adjacent samples as one event halfway between them, both. */
    struct Source
    {
        double first = 0.0, second = 0.0;
        bool pair = false;
    };

    std::vector<Source> sourcesOf (const Data& d)
    {
        std::vector<Source> sources;

        for (size_t i = 0; i < d.expected().size(); ++i)
        {
            const auto e = d.expected()[i];

            if (! d.exact().empty())
                sources.push_back ({ d.exact()[i], d.exact()[i], false });
            else if (same (e - std::floor (e), 0.5))
                sources.push_back ({ e - 0.5, e + 0.5, true });
            else
                sources.push_back ({ e, e, false });
        }

        return sources;
    }

    struct Grid
    {
        int64_t perQuarter = 1;
        /** To the nearest point, or the one at or before (or after) the time. */
        Basis toGrid = Basis::nearest;
        /** Then to the nearest sample, or truncated (or rounded up). */
        Basis basis = Basis::nearest;
        double latency = 0.0;
        /** Whether impulses land on whole samples (a render), or anywhere (a recording). */
        bool wholeSamples = true;

        /** Where a note-on at `quarter` lands once moved onto the grid. */
        double moved (const Data& d, double quarter) const
        {
            // Halfway between two points is taken up, as rounding does, and a time on a point
            // stays there: a hair's error in the quarters must not move it.
            const auto points = quarter * (double) perQuarter;
            auto point = std::floor (points + 0.5 + hair);

            if (toGrid == Basis::down)
                point = std::floor (points + hair);
            else if (toGrid == Basis::up)
                point = std::ceil (points - hair);

            const auto y = d.sampleAt (point / (double) perQuarter);

            if (! wholeSamples)
                return y + latency;

            switch (basis)
            {
                case Basis::down:
                    return std::floor (y + hair) + latency;
                case Basis::up:
                    return std::ceil (y - hair) + latency;
                case Basis::nearest:
                    break;
            }

            return std::floor (y + 0.5) + latency;
        }
    };

    /** A source's impulse, and the second one of a pair that the grid splits apart. */
    struct Landing
    {
        double at = 0.0;
        std::optional<double> companion;
        bool merged = false;
    };

    Landing land (const Data& d, const Grid& g, const Source& s, double firstQuarter, double secondQuarter)
    {
        const auto a = g.moved (d, firstQuarter);

        if (! s.pair)
            return { a, std::nullopt, false };

        const auto b = g.moved (d, secondQuarter);

        if (same (a, b))
            return { a, std::nullopt, true };

        // Adjacent again: found as one event halfway, as the file has them.
        if (std::abs (b - a) <= 1.0 + slack)
            return { 0.5 * (a + b), std::nullopt, false };

        return { a, b, false };
    }

    bool foundNear (const Data& d, double x, double tolerance)
    {
        const auto at = std::lower_bound (d.found.begin(), d.found.end(), x - tolerance - slack);
        return at != d.found.end() && *at <= x + tolerance + slack;
    }
} // namespace

std::optional<Model> fitResolution (const Data& d, const std::vector<double>& latencies)
{
    const auto n = d.expected().size();

    if (d.tempoMap.empty() || n < 3)
        return std::nullopt;

    const auto sources = sourcesOf (d);
    std::vector<double> firstQuarter (n), secondQuarter (n);

    for (size_t i = 0; i < n; ++i)
    {
        firstQuarter[i] = d.quarterAt (sources[i].first);
        secondQuarter[i] = d.quarterAt (sources[i].second);
    }

    // A grid whose points lie less than two samples apart moves nothing a render can show.
    auto shortestQuarter = farthest;

    for (const auto& p : d.tempoMap)
        shortestQuarter = std::min (shortestQuarter, p.samplesPerQuarter);

    // And a grid as fine as the file's, or finer, moves nothing either.
    const auto coarsest = std::min<int64_t> ({ finestGrid, (int64_t) std::floor (shortestQuarter / 2.0), (int64_t) d.ticksPerQuarter - 1 });
    const auto exactImpulses = (size_t) std::count_if (d.impulses().begin(), d.impulses().end(), [] (const Impulse& f)
                                                       { return f.exact; });
    const auto wholeSamples = 10 * exactImpulses >= 9 * d.found.size();

    struct Candidate
    {
        Grid grid;
        size_t misses = 0;
    };

    std::vector<Candidate> candidates;

    for (size_t tried = 0; tried < latencies.size(); ++tried)
    {
        const auto latency = latencies[tried];

        if (std::find (latencies.begin(), latencies.begin() + (ptrdiff_t) tried, latency) != latencies.begin() + (ptrdiff_t) tried)
            continue;

        // The notes that did not land where they were due: only they tell a grid apart.
        std::vector<size_t> moved;

        for (size_t i = 0; i < n; ++i)
            if (! foundNear (d, d.expected()[i] + latency, d.tolerance))
                moved.push_back (i);

        if (moved.size() < 3)
            continue;

        std::vector<size_t> probe;

        for (size_t k = 0; k < std::min (probes, moved.size()); ++k)
            probe.push_back (moved[k * moved.size() / std::min (probes, moved.size())]);

        // Up to half of them may be lost to another fault (a capacity per block): the grid that
        // places the most is kept, and the rest are tried as that fault.
        const auto allowed = probe.size() / 2;

        for (int64_t q = 1; q <= coarsest; ++q)
        {
            for (const auto toGrid : { Basis::nearest, Basis::down, Basis::up })
            {
                for (const auto basis : { Basis::nearest, Basis::down, Basis::up })
                {
                    if (! wholeSamples && basis != Basis::nearest)
                        continue;

                    const Grid g { q, toGrid, basis, latency, wholeSamples };
                    size_t misses = 0, seen = 0;

                    // A wrong grid rarely places a note: one that places none of the first few
                    // is given up at once.
                    for (const auto i : probe)
                    {
                        const auto l = land (d, g, sources[i], firstQuarter[i], secondQuarter[i]);
                        ++seen;

                        if (! foundNear (d, l.at, d.tolerance))
                            ++misses;

                        if (misses > allowed || (seen >= firstFew && misses == seen))
                            break;
                    }

                    if (misses <= allowed && misses < seen)
                        candidates.push_back ({ g, misses });
                }
            }
        }
    }

    std::sort (candidates.begin(), candidates.end(), [] (const Candidate& a, const Candidate& b)
               {
                   if (a.misses != b.misses)
                       return a.misses < b.misses;

                   const auto simpler = [] (const Grid& g)
                   { return (g.toGrid == Basis::nearest ? 0 : 1) + (g.basis == Basis::nearest ? 0 : 1); };
                   return simpler (a.grid) != simpler (b.grid) ? simpler (a.grid) < simpler (b.grid) : a.grid.perQuarter < b.grid.perQuarter; });

    if (candidates.size() > kept)
        candidates.resize (kept);

    std::optional<Model> best;

    for (const auto& c : candidates)
    {
        Model m;
        m.kind = Model::Kind::resolution;
        m.basis = c.grid.basis;
        m.latency = c.grid.latency;
        m.resolution = c.grid.perQuarter;
        m.toGrid = c.grid.toGrid;
        m.complexity = 3 + (c.grid.basis == Basis::nearest ? 0 : 1) + (c.grid.toGrid == Basis::nearest ? 0 : 1);
        m.tolerance = d.tolerance;

        for (size_t i = 0; i < n; ++i)
        {
            const auto l = land (d, c.grid, sources[i], firstQuarter[i], secondQuarter[i]);
            m.predicted.push_back (l.at);
            m.merged += l.merged ? 1u : 0u;

            if (l.companion)
                m.companions.push_back (*l.companion);
        }

        for (size_t i = 1; i < n; ++i)
            m.merged += same (m.predicted[i], m.predicted[i - 1]) ? 1u : 0u;

        m = scored (d, std::move (m));

        // The impulses split off a pair are the grid's too.
        for (const auto x : m.companions)
        {
            const auto at = std::lower_bound (d.found.begin(), d.found.end(), x - m.tolerance - slack);

            for (auto k = at; k != d.found.end() && *k <= x + m.tolerance + slack; ++k)
                if (m.outcome.claimed[(size_t) (k - d.found.begin())] == 0)
                {
                    m.outcome.claimed[(size_t) (k - d.found.begin())] = 1;
                    --m.outcome.leftover;
                }
        }

        if (! best || better (d, m, *best))
            best = std::move (m);
    }

    return best;
}
} // namespace vexlo::scan::diagnosis
