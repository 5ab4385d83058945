// Drifts and steps, fitted on the pairs the following makes: offsets that grow in proportion
// to time (once, or a line of their own between tempo changes), and offsets that jump and hold.

#include "DiagnoseModels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexlo::scan::diagnosis
{
namespace
{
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
} // namespace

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
} // namespace vexlo::scan::diagnosis
