// What the offsets look like, not only how big they are. Each model predicts where every
// expected note lands; it is scored by how many expectations it puts exactly on a found impulse
// and how many found impulses it leaves unexplained. The simplest model that explains the most
// is kept with what it is made of (a block fault, a latency, a rounding), and the missing and
// extra impulses it leaves are tried as drops at block ends and as duplicates.
//
// Offsets of a block fault reach thousands of samples and a drift grows without bound, so no
// model trusts the one-to-one pairing around a common delay: each is fitted on the expected and
// found positions themselves, its candidates tried first on a sample of the notes.
//
// The families of models live in files of their own (DiagnoseShift.cpp, DiagnoseBlocks.cpp,
// DiagnoseFollow.cpp, DiagnoseDrift.cpp, DiagnoseResolution.cpp, DiagnoseCapacity.cpp,
// DiagnoseDuplicates.cpp), the words in DiagnoseWords.cpp, and what they share in
// DiagnoseModels.h: here they are tried in turn.

#include "DiagnoseModels.h"

#include <algorithm>

namespace vexlo::scan
{
std::vector<Finding> diagnose (const std::vector<double>& expected, const std::vector<Impulse>& found, double sampleRate, const Timeline& timeline)
{
    using namespace diagnosis;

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

        if (auto grid = fitResolution (d, { 0.0, models.front().latency, delay }))
            models.push_back (std::move (*grid));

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
               && a.jumps.size() == b.jumps.size() && a.pieces.size() == b.pieces.size() && a.resolution == b.resolution;
    };

    models.erase (std::unique (models.begin(), models.end(), alike), models.end());

    std::vector<Model::Kind> triedCapacity;

    for (size_t k = 0; k < std::min<size_t> (3, models.size()); ++k)
    {
        auto& model = models[k];
        std::vector<double> storage;

        // A coarser grid moves the notes before anything else happens to them: that is where the
        // host has them.
        if (model.kind == Model::Kind::resolution)
            for (const auto p : model.predicted)
                storage.push_back (p - model.latency);

        const auto& base = model.kind == Model::Kind::resolution ? storage
                                                                 : basePositions (d, model.kind == Model::Kind::step ? Basis::nearest : model.basis, storage);
        // Only notes the match calls missing can be drops, and only impulses it calls extra
        // duplicates: a note the model misses by a sample is neither.
        const auto paired = withNearMissesPaired (d, model.predicted, model.outcome);

        // A host that delivers only so many events a block may lose most notes.
        const auto placesNotes = model.kind == Model::Kind::shift || model.kind == Model::Kind::resolution;

        if (placesNotes && std::find (triedCapacity.begin(), triedCapacity.end(), model.kind) == triedCapacity.end())
        {
            model.capacity = fitCapacity (d, base, model.latency, paired);
            triedCapacity.push_back (model.kind);
        }

        if (2 * model.outcome.explained < n)
            continue;

        model.drops = fitDrops (d, base, paired);
        model.duplicates = fitDuplicates (d, model.predicted, paired);

        // One account of the lost notes: the one that explains more of them.
        if (model.drops && model.capacity)
        {
            if ((int64_t) model.capacity->explained - (int64_t) model.capacity->contradicted >= (int64_t) model.drops->explained - (int64_t) model.drops->contradicted)
                model.drops.reset();
            else
                model.capacity.reset();
        }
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
        auto& first = findings.front();
        first.text += "; " + plural (best.unexplainedNotes(), "expected impulse", "expected impulses") + " and "
                      + plural (best.leftover(), "found impulse", "found impulses") + " do not fit";
        first.numbers.emplace_back ("unfit_expected", (double) best.unexplainedNotes());
        first.numbers.emplace_back ("unfit_found", (double) best.leftover());
    }

    return findings;
}
} // namespace vexlo::scan
