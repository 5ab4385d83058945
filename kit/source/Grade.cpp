// Grading a folder of renders: each is scanned, its time zero found from the pattern's marker,
// matched against the manifest's expectations from there and diagnosed by vexlo-scan.

#include "Kit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <tuple>

namespace vexlo::kit
{
namespace
{
    /** Arithmetic on refined positions is not exact: a rounding error is not a miss. */
    constexpr double slack = 1.0e-9;
    /** Marker notes are searched among the first impulses of a render: those before the end of
    the marker in every pattern, and some to spare. */
    constexpr size_t markerSearch = 48;
    constexpr int64_t largestBlock = 8192;

    /** Whether a found impulse lies within the tolerance of x; `found` is sorted. */
    bool near (const std::vector<double>& found, double x, double tolerance)
    {
        const auto at = std::lower_bound (found.begin(), found.end(), x - tolerance - slack);
        return at != found.end() && *at <= x + tolerance + slack;
    }

    /** How many expected positions, shifted, have a found impulse within the tolerance. */
    size_t countMatches (const std::vector<double>& expected, double shift, const std::vector<double>& found, double tolerance)
    {
        size_t count = 0, j = 0;

        for (const auto e : expected)
        {
            const auto target = e + shift;

            while (j < found.size() && found[j] < target - tolerance - slack)
                ++j;

            if (j < found.size() && found[j] <= target + tolerance + slack)
            {
                ++count;
                ++j;
            }
        }

        return count;
    }

    /** The pattern's quarters against the render's samples, from its tempi. */
    std::vector<scan::TempoPoint> tempoMapOf (const PatternEntry& pattern, double sampleRate)
    {
        if (pattern.ticksPerQuarter <= 0)
            return {};

        const auto ticks = (double) pattern.ticksPerQuarter;
        std::vector<scan::TempoPoint> map { { -(double) pattern.renderStart, 0.0, 0.5 * sampleRate } };
        // In time order; of two at one tick, the later in the file holds.
        std::vector<std::pair<int64_t, size_t>> order;

        for (size_t i = 0; i < pattern.tempi.size(); ++i)
            order.emplace_back (pattern.tempi[i].tick, i);

        std::sort (order.begin(), order.end());

        for (const auto& [tick, index] : order)
        {
            const auto& t = pattern.tempi[index];
            const auto quarter = (double) std::max<int64_t> (0, t.tick) / ticks;
            const auto samplesPerQuarter = (double) t.microsecondsPerQuarter * sampleRate / 1.0e6;
            auto& last = map.back();

            if (scan::same (quarter, last.quarter))
                last.samplesPerQuarter = samplesPerQuarter;
            else
                map.push_back ({ last.sample + (quarter - last.quarter) * last.samplesPerQuarter, quarter, samplesPerQuarter });
        }

        return map;
    }

    /** A pass: the marker whole, every impulse in place, the diagnosis naming a latency at most.
    A pass with remarks: no fault, and a limit or a convention that accounts for every note. */
    Verdict verdictOf (MarkerFit marker, const scan::Report& report)
    {
        if (marker != MarkerFit::exact)
            return Verdict::fail;

        const auto& findings = report.diagnosis;
        const auto ofClass = [&] (const char* name)
        {
            return std::any_of (findings.begin(), findings.end(), [&] (const scan::Finding& f)
                                { return scan::findingClass (f.kind) == name; });
        };
        const auto unfit = std::any_of (findings.begin(), findings.end(), [] (const scan::Finding& f)
                                        { return std::any_of (f.numbers.begin(), f.numbers.end(), [] (const auto& number)
                                                              { return number.first.rfind ("unfit_", 0) == 0 && number.second > 0.0; }); });

        if (ofClass ("fault") || unfit)
            return Verdict::fail;

        if (report.summary.withinTolerance && ! ofClass ("limit") && ! ofClass ("convention"))
            return Verdict::pass;

        return ofClass ("limit") || ofClass ("convention") ? Verdict::passWithRemarks : Verdict::fail;
    }

    struct TimeZero
    {
        double shift = 0.0;
        MarkerFit fit = MarkerFit::notFound;
        size_t matches = 0;
    };

    /** Where the pattern's time zero lies in the render: the shift that puts every marker note
    on an impulse, of several the one that puts the most expected notes on one. A host that
    moved notes within their blocks may have moved the marker too: then the shift nearest zero
    that puts all but one marker note within `window` of an impulse. */
    TimeZero findTimeZero (const PatternEntry& pattern, const std::vector<double>& found, double window)
    {
        std::vector<double> shifts { 0.0 };

        for (size_t i = 0; i < std::min (markerSearch, found.size()); ++i)
            for (const auto m : pattern.marker)
                shifts.push_back (found[i] - m);

        std::sort (shifts.begin(), shifts.end());
        shifts.erase (std::unique (shifts.begin(), shifts.end()), shifts.end());

        const auto tolerance = pattern.tolerance;
        const auto needed = pattern.marker.size() > 1 ? pattern.marker.size() - 1 : 1;
        std::optional<std::tuple<int, size_t, size_t, double>> best; // exact, marker notes near, matches, -|shift|
        TimeZero result;

        for (const auto s : shifts)
        {
            size_t exact = 0, close = 0;

            for (const auto m : pattern.marker)
            {
                if (near (found, m + s, tolerance))
                    ++exact;

                if (near (found, m + s, window))
                    ++close;
            }

            const auto whole = exact == pattern.marker.size();

            if (! whole && close < needed)
                continue;

            // A whole marker: the shift that places the most notes. A moved one says little of
            // where the notes belong: the nearest shift that keeps it within a block.
            const auto matches = whole ? countMatches (pattern.expected, s, found, tolerance) : 0;
            const std::tuple<int, size_t, size_t, double> score { whole ? 1 : 0, whole ? (size_t) 0 : close, matches, -std::abs (s) };

            if (! best || score > *best)
            {
                best = score;
                result = { s, whole ? MarkerFit::exact : MarkerFit::approximate, matches };
            }
        }

        if (result.fit != MarkerFit::exact)
            result.matches = countMatches (pattern.expected, result.shift, found, tolerance);

        return result;
    }

    /** The other pattern of the kit whose marker and notes the render holds: its marker exactly,
    nine in ten of its notes, and not many more impulses than it has notes. */
    std::optional<size_t> identify (const Manifest& manifest, size_t own, const std::vector<double>& found)
    {
        std::optional<size_t> best;
        double bestShare = 0.9;

        for (size_t p = 0; p < manifest.patterns.size(); ++p)
        {
            const auto& pattern = manifest.patterns[p];

            if (p == own || (double) found.size() > 1.1 * (double) pattern.expected.size() + 8.0)
                continue;

            const auto zero = findTimeZero (pattern, found, 0.0);
            const auto share = (double) zero.matches / (double) pattern.expected.size();

            if (zero.fit == MarkerFit::exact && share >= bestShare)
            {
                best = p;
                bestShare = share;
            }
        }

        return best;
    }

    std::string seconds (double value)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "%.1f", value);
        return text;
    }

    std::string rateText (double rate)
    {
        return std::to_string ((int64_t) std::llround (rate)) + " Hz";
    }

    RenderGrade gradeRender (const Manifest& manifest, size_t index, const std::string& file, const std::filesystem::path& path, std::optional<int64_t> blockSize)
    {
        const auto& pattern = manifest.patterns[index];
        RenderGrade g;
        g.pattern = pattern.name;
        g.render = file;
        g.blockSize = blockSize;
        g.report.file = file;

        scan::Recording recording;

        try
        {
            recording = scan::scanFile (path.string(), {});
        }
        catch (const std::exception& e)
        {
            g.verdict = Verdict::unreadable;
            g.message = e.what();
            return g;
        }

        g.report.sampleRate = recording.sampleRate;
        g.report.numChannels = recording.numChannels;
        g.report.doublePrecision = recording.doublePrecision;

        if (! scan::same (recording.sampleRate, manifest.sampleRate))
        {
            const auto& rates = supportedRates();
            const auto rate = (int) recording.sampleRate;
            const auto writable = std::find (rates.begin(), rates.end(), rate) != rates.end() && scan::same (recording.sampleRate, rate);

            g.verdict = Verdict::wrongRate;
            g.message = "rendered at " + rateText (recording.sampleRate) + ", but the kit is at " + rateText (manifest.sampleRate) + ": render it again at "
                        + rateText (manifest.sampleRate)
                        + (writable ? ", or write a kit at " + rateText (recording.sampleRate) + " (vexlo-kit patterns FOLDER --rate " + std::to_string (rate) + ")" : "");
            return g;
        }

        std::vector<double> found;

        for (const auto& i : recording.impulses.front())
            found.push_back (i.position);

        const auto window = (double) std::max (blockSize.value_or (largestBlock), (int64_t) 1);
        const auto zero = findTimeZero (pattern, found, window);
        g.marker = zero.fit;
        g.latency = zero.shift;

        auto shifted = pattern.expected;

        for (auto& e : shifted)
            e += zero.shift;

        for (size_t k = 0; k < recording.channels.size(); ++k)
        {
            const auto rows = scan::match (recording.channels[k] + 1, shifted, recording.impulses[k]);
            g.report.rows.insert (g.report.rows.end(), rows.begin(), rows.end());
        }

        scan::MatchSettings settings;
        settings.tolerance = pattern.tolerance;
        settings.latency = 0.0;
        g.report.summary = scan::summarise (g.report.rows, settings, true);
        g.report.expectedFrom = "the " + std::to_string (pattern.expected.size()) + " impulses of " + pattern.name + " in the manifest";

        // The diagnosis sees the render as the host made it: the expectations where they belong
        // on its time line, so that a latency is named as such, or as whole blocks late.
        scan::Timeline timeline;
        timeline.exact = pattern.exact;
        timeline.tempoChanges = pattern.tempoChanges;
        timeline.blockSize = blockSize;
        timeline.tempoMap = tempoMapOf (pattern, recording.sampleRate);
        timeline.ticksPerQuarter = pattern.ticksPerQuarter;

        // The events the host was sent, chords and note-offs too, where the pattern's MIDI file
        // is beside the render: a host that delivers only so many a block is counted in them.
        try
        {
            auto times = scan::readMidiTimes ((path.parent_path() / std::filesystem::u8path (pattern.file)).string(), recording.sampleRate, -pattern.renderStart);
            timeline.noteOnEvents = std::move (times.noteOnEvents);
            timeline.noteOffEvents = std::move (times.noteOffEvents);
        }
        catch (const std::exception&)
        {
        }

        g.report.diagnosis = scan::diagnose (pattern.expected, recording.impulses.front(), recording.sampleRate, timeline);

        if (zero.fit == MarkerFit::notFound || 2 * zero.matches < pattern.expected.size())
        {
            if (const auto other = identify (manifest, index, found))
            {
                g.verdict = Verdict::otherPattern;
                g.looksLike = manifest.patterns[*other].name;
                g.message = "this is a render of " + g.looksLike + ", not of " + pattern.name + ": its marker and notes are those of " + g.looksLike;
                return g;
            }
        }

        // A render that stops before the pattern ends misses its last notes: say why.
        const auto needed = pattern.expected.back() + zero.shift + 1.0;

        if (zero.fit != MarkerFit::notFound && (double) recording.numFrames < needed)
        {
            g.message = "the render ends after " + seconds ((double) recording.numFrames / recording.sampleRate) + " s, before the pattern's last note at "
                        + seconds (needed / recording.sampleRate) + " s: render at least " + seconds (pattern.renderSeconds) + " s";
        }
        else if (zero.fit == MarkerFit::notFound)
        {
            g.message = "the marker that begins " + pattern.name + " is not in it: a render of something else, or one whose notes the host "
                                                                   "moved too far to tell where it begins";
        }
        else if (zero.fit == MarkerFit::approximate)
        {
            g.message = "the marker's notes moved too: time zero is taken where the marker fits best";
        }

        g.verdict = verdictOf (zero.fit, g.report);
        return g;
    }

    std::string lower (std::string s)
    {
        for (auto& c : s)
            c = (char) std::tolower ((unsigned char) c);

        return s;
    }

    /** The block size after '@' in a render's name: digits only, 1 to 2^20. */
    std::optional<int64_t> blockSizeOf (const std::string& text)
    {
        if (text.empty() || text.size() > 7 || ! std::all_of (text.begin(), text.end(), [] (char c)
                                                              { return c >= '0' && c <= '9'; }))
            return std::nullopt;

        const auto value = std::stoll (text);

        if (value < 1 || value > ((int64_t) 1 << 20))
            return std::nullopt;

        return value;
    }
} // namespace

//==============================================================================
std::string verdictName (Verdict verdict)
{
    switch (verdict)
    {
        case Verdict::pass:
            return "PASS";
        case Verdict::passWithRemarks:
            return "PASS*";
        case Verdict::fail:
            return "FAIL";
        case Verdict::missing:
            return "MISSING";
        case Verdict::wrongRate:
            return "WRONG RATE";
        case Verdict::otherPattern:
            return "OTHER PATTERN";
        case Verdict::unreadable:
            return "UNREADABLE";
    }

    return "FAIL";
}

int Grading::passed() const
{
    return (int) std::count_if (renders.begin(), renders.end(), [] (const RenderGrade& r)
                                { return r.verdict == Verdict::pass; })
           + (strict ? 0 : passedWithRemarks());
}

int Grading::passedWithRemarks() const
{
    return (int) std::count_if (renders.begin(), renders.end(), [] (const RenderGrade& r)
                                { return r.verdict == Verdict::passWithRemarks; });
}

int Grading::status() const
{
    return ! renders.empty() && passed() == (int) renders.size() ? 0 : 1;
}

Grading gradeFolder (const std::string& folder, const Manifest& manifest)
{
    Grading grading;
    grading.folder = folder;
    grading.manifest = manifest;

    struct Found
    {
        size_t pattern;
        std::optional<int64_t> blockSize;
        std::string file;
        std::filesystem::path path;
    };

    std::vector<Found> renders;
    std::error_code error;
    const auto directory = std::filesystem::u8path (folder);

    for (std::filesystem::directory_iterator it (directory, error), end; ! error && it != end; it.increment (error))
    {
        const auto& path = it->path();
        std::error_code typeError;

        if (! it->is_regular_file (typeError))
            continue;

        const auto file = path.filename().string();
        const auto extension = lower (path.extension().string());

        if (extension != ".wav" && extension != ".aif" && extension != ".aiff" && extension != ".flac")
            continue;

        auto stem = path.stem().string();
        std::optional<int64_t> blockSize;
        const auto at = stem.rfind ('@');

        if (at != std::string::npos)
        {
            blockSize = blockSizeOf (stem.substr (at + 1));

            if (! blockSize)
            {
                grading.ignored.push_back ({ file, "the part after '@' is no block size (1 to 1048576 samples)" });
                continue;
            }

            stem.resize (at);
        }

        const auto named = std::find_if (manifest.patterns.begin(), manifest.patterns.end(), [&] (const PatternEntry& p)
                                         { return p.name == stem; });

        if (named == manifest.patterns.end())
        {
            grading.ignored.push_back ({ file, "no pattern of the kit is named " + stem });
            continue;
        }

        renders.push_back ({ (size_t) (named - manifest.patterns.begin()), blockSize, file, path });
    }

    std::sort (renders.begin(), renders.end(), [] (const Found& a, const Found& b)
               { return std::make_tuple (a.pattern, a.blockSize.value_or (0), a.file) < std::make_tuple (b.pattern, b.blockSize.value_or (0), b.file); });
    std::sort (grading.ignored.begin(), grading.ignored.end(), [] (const Ignored& a, const Ignored& b)
               { return a.file < b.file; });

    for (size_t p = 0; p < manifest.patterns.size(); ++p)
    {
        const auto before = grading.renders.size();

        for (const auto& r : renders)
            if (r.pattern == p)
                grading.renders.push_back (gradeRender (manifest, p, r.file, r.path, r.blockSize));

        if (grading.renders.size() == before)
        {
            RenderGrade missing;
            missing.pattern = manifest.patterns[p].name;
            missing.verdict = Verdict::missing;
            missing.message = "no render: save it beside manifest.json as " + missing.pattern + ".wav, or " + missing.pattern + "@BLOCK.wav for a buffer size";
            grading.renders.push_back (std::move (missing));
        }
    }

    return grading;
}

Grading grade (const std::string& folder, bool strict)
{
    auto grading = gradeFolder (folder, readManifest ((std::filesystem::u8path (folder) / "manifest.json").string()));
    grading.strict = strict;
    return grading;
}
} // namespace vexlo::kit
