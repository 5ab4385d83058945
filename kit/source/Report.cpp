// The grading as a table for people, as JSON for scripts, and as one self-contained web page to
// attach to a bug report: nothing in it is fetched from elsewhere, the plots are inside it.

#include "Html.h"
#include "Kit.h"
#include "ScanJson.h"

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vexlo::kit
{
namespace
{
    using Json = nlohmann::ordered_json;

    // The precision comes in through "%.*f", so fixed (2.5, 3) gives "2.500". snprintf never
    // writes past the buffer and still ends the text with a zero byte; a result longer than 63
    // characters is cut short.
    std::string fixed (double value, int decimals)
    {
        char text[64];
        std::snprintf (text, sizeof (text), "%.*f", decimals, value);
        return text;
    }

    /** Whole samples as integers, refined ones to three places. */
    std::string samples (double value)
    {
        // The bound lies just under 2^53 (about 9.007e15), up to which a double holds every
        // integer exactly, and well inside long long, so the cast is defined. Infinity and NaN
        // fail the bound and take the decimal form. 480.0 gives "480", 480.25 gives "480.250".
        return scan::same (value, std::round (value)) && std::abs (value) < 9.0e15 ? std::to_string ((long long) value) : fixed (value, 3);
    }

    // The split made by samples(), but kept as a JSON value: a whole number is stored as an
    // integer, so a rate is written 48000 and not 48000.0. Other values keep their full precision
    // here instead of three places.
    Json number (double value)
    {
        // Values that are not finite fail this test and stay doubles, which nlohmann::json writes
        // as null.
        if (scan::same (value, std::round (value)) && std::abs (value) < 9.0e15)
            return (long long) value;

        return value;
    }

    // Width is counted in bytes. Text already as wide comes back whole, never cut, and that test
    // also keeps the unsigned subtraction from wrapping round to a huge count.
    std::string padRight (const std::string& text, size_t width)
    {
        return text.size() >= width ? text : text + std::string (width - text.size(), ' ');
    }

    // 480 samples at 48000 Hz read "480 samples (10.000 ms)". The rate is a divisor and must not
    // be zero; both callers pass the rate of a graded render's report.
    std::string latencyText (double latency, double sampleRate)
    {
        return samples (latency) + " samples (" + fixed (1000.0 * latency / sampleRate, 3) + " ms)";
    }

    /** Whether the render was matched against its pattern: the others have a message only. */
    bool graded (const RenderGrade& r)
    {
        // All three formats ask this before they read a render's summary, marker or findings. A
        // new verdict that comes with match results has to be added here, or its numbers are left
        // out everywhere.
        return r.verdict == Verdict::pass || r.verdict == Verdict::passWithRemarks || r.verdict == Verdict::fail;
    }

    /** The lines of a render's diagnosis column: the count first, then each finding. */
    std::vector<std::string> diagnosisLines (const RenderGrade& r)
    {
        // A render that was not matched gives exactly one line, its message, even if that is
        // empty.
        if (! graded (r))
            return { r.message };

        // The summary counts all channels together. The channel count is raised to at least 1
        // because it divides the expected count below.
        const auto& s = r.report.summary;
        const auto channels = std::max (r.report.numChannels, 1);
        // Each expected impulse is either matched or missing, so the two add up to the expected
        // number over all channels; extra ones are not part of it.
        const auto expected = s.matched + s.missing;
        const auto inChannels = channels == 1 ? std::string() : channels == 2 ? " in both channels"
                                                                              : " in each of " + std::to_string (channels) + " channels";
        std::vector<std::string> lines;

        if (s.withinTolerance)
        {
            // The total is shared out per channel: 128 expected over 2 channels reads "all 64
            // impulses ... in both channels". Only a plain pass may say "on their samples"; any
            // other verdict that reaches this line has them in place relative to the marker.
            lines.push_back ("all " + std::to_string (expected / channels) + " impulses " + (r.verdict == Verdict::pass ? "on their samples" : "in place, counted from the marker")
                             + inChannels);
        }
        else
        {
            // Offsets are judged by their distance from the summary's reference, not from zero,
            // and rows without an offset are passed over. The 1e-9 keeps rounding noise from
            // counting an offset that lies exactly on the tolerance: with reference 0 and
            // tolerance 1, an offset of 1.0 is in place and 1.5 is off.
            const auto outside = std::count_if (r.report.rows.begin(), r.report.rows.end(), [&] (const scan::Row& row)
                                                { return row.offset() && std::abs (*row.offset() - s.reference) > s.tolerance + 1.0e-9; });
            // Here the counts stay totals over the channels, unlike the line above, so with more
            // than one channel the text says so. The part about impulses off their place appears
            // only when there are some.
            lines.push_back ("matched " + std::to_string (s.matched) + " of " + std::to_string (expected) + " impulses" + (outside > 0 ? " (" + std::to_string (outside) + " off their place)" : "")
                             + ", missing " + std::to_string (s.missing) + ", extra " + std::to_string (s.extra)
                             + (channels == 1 ? "" : " (" + std::to_string (channels) + " channels counted together; the diagnosis reads the first)"));
        }

        if (! r.message.empty())
            lines.push_back (r.message);

        // Two kinds of finding already speak of a latency. Where one is present, the marker line
        // below would say the same thing twice.
        const auto namesLatency = std::any_of (r.report.diagnosis.begin(), r.report.diagnosis.end(), [] (const scan::Finding& f)
                                               { return f.kind == "latency" || f.kind == "block-late"; });

        // The latency is stated only for a marker that fits exactly, and only when it is not zero.
        if (r.marker == MarkerFit::exact && ! scan::same (r.latency, 0.0) && ! namesLatency)
            lines.push_back ("latency: the marker lies " + latencyText (r.latency, r.report.sampleRate) + " from its place");

        // What each finding says of the host, but for a latency, which is a number only.
        for (const auto& f : r.report.diagnosis)
        {
            // The class follows the kind in brackets, as "kind (class): text". A finding of class
            // "measurement" goes without it.
            const auto kindClass = scan::findingClass (f.kind);
            lines.push_back (f.kind + (kindClass == "measurement" ? "" : " (" + kindClass + ")") + ": " + f.text);
        }

        return lines;
    }

    std::string markerName (MarkerFit fit)
    {
        // With no default case, compilers can warn when an enumerator is added and not handled.
        // The return after the switch covers a value outside the enumeration.
        switch (fit)
        {
            case MarkerFit::exact:
                return "exact";
            case MarkerFit::approximate:
                return "approximate";
            case MarkerFit::notFound:
                return "not found";
        }

        return "not found";
    }

    Json findingsJson (const std::vector<scan::Finding>& findings)
    {
        // Created as an array and not left default, so that no findings are written as [] and not
        // as null. The other lists of the JSON report start the same way.
        auto list = Json::array();

        for (const auto& f : findings)
            list.push_back (scan::findingJson (f));

        return list;
    }

    // One sentence shared by the table, the JSON and the web page, so that the three cannot
    // disagree on the result.
    std::string summaryLine (const Grading& grading)
    {
        // The list also holds an entry for a pattern without a render, with the verdict missing.
        // These entries are counted apart, so that the failure text can speak of real renders
        // only.
        const auto total = (int) grading.renders.size();
        const auto missing = (int) std::count_if (grading.renders.begin(), grading.renders.end(), [] (const RenderGrade& r)
                                                  { return r.verdict == Verdict::missing; });

        const auto remarks = grading.passedWithRemarks();
        const auto withRemarks = remarks == 0 ? std::string() : " (" + std::to_string (remarks) + " with remarks, PASS*)";

        // The wording follows status() alone; the counts only fill in the sentence.
        if (grading.status() == 0)
            return "PASS: every pattern rendered, and all " + std::to_string (total) + " renders pass" + withRemarks;

        // With 12 entries, 2 of them missing, passed() at 7 and 3 remarks under strict, this reads
        // "FAIL: 7 of 10 renders pass; 3 more only with remarks (PASS*), which --strict counts as
        // failures; 2 patterns have no render". Without strict the remarks appear as the bracketed
        // text made above.
        return "FAIL: " + std::to_string (grading.passed()) + " of " + std::to_string (total - missing) + " renders pass"
               + (grading.strict && remarks > 0 ? "; " + std::to_string (remarks) + " more only with remarks (PASS*), which --strict counts as failures" : withRemarks)
               + (missing > 0 ? "; " + std::to_string (missing) + (missing == 1 ? " pattern has" : " patterns have") + " no render" : "");
    }

    /** What PASS* means, under the table where one is in it. */
    std::string remarksNote (const Grading& grading)
    {
        // An empty text tells the callers to leave out the note together with the spacing or
        // paragraph around it.
        if (grading.passedWithRemarks() == 0)
            return {};

        return "PASS*: no fault. The host moved notes only by a limit (a resolution coarser than the file's) or a convention (a time "
               "between two samples put on one of them), which the diagnosis names; --strict counts it as a failure.";
    }

    using html::baseStyle;
    using html::escape;

    /** The render's plot, drawn by vexlo-scan into a temporary file, as a data URI; titled with
        the render's name, not its path. */
    std::string plotUri (scan::Report report, const std::string& name)
    {
        // The temporary file is deleted when this object goes out of scope, so the picture must be
        // read into memory before the function returns.
        const juce::TemporaryFile png (".png");
        // The report was taken by value, so putting the name in its file field leaves the caller's
        // grading as it was. It has to happen before the plot is drawn.
        report.file = name;
        scan::writePlot (report, png.getFile().getFullPathName().toStdString());

        juce::MemoryBlock bytes;

        // A failed read throws, and nothing in this code catches it, so no page is produced at all
        // rather than one with a plot left out. The message carries the render's name and not the
        // temporary path.
        if (! png.getFile().loadFileAsData (bytes))
            throw Error ("the plot of " + report.file + " cannot be read back");

        // Base64 turns each 3 bytes into 4 characters, so a plot takes about a third more room in
        // the page. Its alphabet needs no HTML escaping inside the src attribute.
        return "data:image/png;base64," + juce::Base64::toBase64 (bytes.getData(), bytes.getSize()).toStdString();
    }

    // Added after the base style, so that these rules win over equally specific ones there. The
    // verdict selectors must match the text verdictClass() returns, or a cell loses its colour.
    const char* const style = R"(
td.PASS { color: #17701f; font-weight: bold; }
td.PASS-WITH-REMARKS { color: #6a6a10; font-weight: bold; }
td.FAIL, td.MISSING, td.WRONG-RATE, td.OTHER-PATTERN, td.UNREADABLE { color: #b01818; font-weight: bold; }
dt { font-weight: bold; margin-top: 0.4em; }
section.render { margin-left: 1.5em; }
table.matrix td a { color: inherit; text-decoration: none; }
)";

    // Turns a verdict's name into one CSS class. A space in a class attribute would split it in
    // two, so "WRONG RATE" must become "WRONG-RATE". A pass with remarks gets its own name, as the
    // asterisk of PASS* cannot stand in a plain class selector.
    std::string verdictClass (Verdict v)
    {
        if (v == Verdict::passWithRemarks)
            return "PASS-WITH-REMARKS";

        auto name = verdictName (v);
        std::replace (name.begin(), name.end(), ' ', '-');
        return name;
    }

    // Used both for the links in the matrix and for the ids of the sections, which must agree. The
    // prefix keeps a section's id apart from the heading of its pattern, whose id is the bare
    // pattern name. An entry without a render goes by its pattern.
    std::string renderAnchor (const RenderGrade& r)
    {
        return "render-" + (r.render.empty() ? r.pattern : r.render);
    }

    /** The verdicts first, pattern by buffer size, each linked to its render's details. */
    std::string verdictMatrix (const Grading& grading)
    {
        // One column for each different buffer size found among the renders. A render that gives
        // no size has an empty value, which gets a column of its own. Entries without a render add
        // none, since they are shown under every size.
        std::vector<std::optional<int64_t>> columns;

        for (const auto& r : grading.renders)
            if (! r.render.empty() && std::find (columns.begin(), columns.end(), r.blockSize) == columns.end())
                columns.push_back (r.blockSize);

        // Sizes in order; a render that names none last.
        std::sort (columns.begin(), columns.end(), [] (const auto& a, const auto& b)
                   { return a && b ? *a < *b : a.has_value() && ! b.has_value(); });

        std::string html = "<table class=\"matrix\">\n<tr><th>pattern</th>";

        for (const auto& c : columns)
            html += "<th>" + (c ? "buffer " + std::to_string (*c) : std::string ("no buffer size given")) + "</th>";

        // With no renders at all there are no sizes, yet the loop below still writes one cell per
        // row; this gives that cell its heading.
        if (columns.empty())
            html += "<th>render</th>";

        html += "</tr>\n";

        for (const auto& p : grading.manifest.patterns)
        {
            html += "<tr><td><a href=\"#" + escape (p.name) + "\">" + escape (p.name) + "</a></td>";

            // At least one pass, so that with no columns a missing pattern still gets its cell. In
            // that case the test inside stops at columns.empty() and never reads columns[k].
            for (size_t k = 0; k < std::max<size_t> (1, columns.size()); ++k)
            {
                std::string cell, cellClass;

                for (const auto& r : grading.renders)
                {
                    // A pattern with no render is missing at every size.
                    if (r.pattern != p.name || (! r.render.empty() && (columns.empty() || r.blockSize != columns[k])))
                        continue;

                    // Several renders of one pattern at the same size share the cell, their links
                    // parted by a space.
                    cell += std::string (cell.empty() ? "" : " ") + "<a href=\"#" + escape (renderAnchor (r)) + "\">" + verdictName (r.verdict) + "</a>";
                    // The first render in the cell sets its colour; later ones add only their
                    // link.
                    cellClass = cellClass.empty() ? verdictClass (r.verdict) : cellClass;
                }

                html += "<td class=\"" + cellClass + "\">" + (cell.empty() ? "-" : cell) + "</td>";
            }

            html += "</tr>\n";
        }

        return html + "</table>\n";
    }
} // namespace

//==============================================================================
std::string formatGradeTable (const Grading& grading)
{
    const auto& m = grading.manifest;
    // Entries that stand for a missing render have an empty name and are not counted as renders.
    const auto renders = std::count_if (grading.renders.begin(), grading.renders.end(), [] (const RenderGrade& r)
                                        { return ! r.render.empty(); });
    std::string out = grading.folder + ": a kit of " + std::to_string (m.patterns.size()) + " patterns at " + samples (m.sampleRate) + " Hz"
                      + (m.writtenBy.empty() ? "" : " (written by " + m.writtenBy + ")") + "; " + std::to_string (renders) + (renders == 1 ? " render\n\n" : " renders\n\n");

    // The starting widths are the lengths of the headings "pattern", "render" and "verdict", so a
    // column is never narrower than its title.
    size_t patternWidth = 7, renderWidth = 6, verdictWidth = 7;

    for (const auto& r : grading.renders)
    {
        patternWidth = std::max (patternWidth, r.pattern.size());
        renderWidth = std::max (renderWidth, r.render.empty() ? 1 : r.render.size());
        verdictWidth = std::max (verdictWidth, verdictName (r.verdict).size());
    }

    // The 6 is the three gaps of two spaces after the columns. At the smallest widths, 7 + 6 + 7 +
    // 6 puts the diagnosis at column 26, and further lines of the same render are indented to that
    // place.
    const auto indent = patternWidth + renderWidth + verdictWidth + 6;
    out += padRight ("pattern", patternWidth + 2) + padRight ("render", renderWidth + 2) + padRight ("verdict", verdictWidth + 2) + "diagnosis\n";

    for (const auto& r : grading.renders)
    {
        const auto lines = diagnosisLines (r);
        // Only the first diagnosis line shares the row with the names; the rest follow below it.
        out += padRight (r.pattern, patternWidth + 2) + padRight (r.render.empty() ? "-" : r.render, renderWidth + 2)
               + padRight (verdictName (r.verdict), verdictWidth + 2) + (lines.empty() ? "" : lines.front()) + "\n";

        for (size_t i = 1; i < lines.size(); ++i)
            out += std::string (indent, ' ') + lines[i] + "\n";
    }

    if (! grading.ignored.empty())
    {
        out += "\nnot graded:\n";

        for (const auto& i : grading.ignored)
            out += "  " + i.file + ": " + i.reason + "\n";
    }

    // The summary is put last, after any note, so that it is the final line of the output.
    const auto note = remarksNote (grading);
    return out + (note.empty() ? "" : "\n" + note + "\n") + "\n" + summaryLine (grading) + "\n";
}

std::string formatGradeJson (const Grading& grading)
{
    const auto& m = grading.manifest;
    auto renders = Json::array();

    for (const auto& r : grading.renders)
    {
        // These five keys are in every entry, with null where there is no value, so a script need
        // not test for them. The ordered JSON type writes them in the order given here.
        Json line { { "pattern", r.pattern },
                    { "render", r.render.empty() ? Json (nullptr) : Json (r.render) },
                    { "block_size", r.blockSize ? Json (*r.blockSize) : Json (nullptr) },
                    { "verdict", verdictName (r.verdict) },
                    { "message", r.message.empty() ? Json (nullptr) : Json (r.message) } };

        // Present only when it has something to say, unlike the keys above.
        if (! r.looksLike.empty())
            line["looks_like"] = r.looksLike;

        // The match results exist for graded renders only; in other entries these keys are absent,
        // not null.
        if (graded (r))
        {
            const auto& s = r.report.summary;
            line["sample_rate"] = number (r.report.sampleRate);
            line["channels"] = r.report.numChannels;
            line["marker"] = markerName (r.marker);
            line["latency"] = number (r.latency);
            line["summary"] = Json { { "matched", s.matched },
                                     { "missing", s.missing },
                                     { "extra", s.extra },
                                     { "found", s.found },
                                     { "min_offset", s.minOffset ? number (*s.minOffset) : Json (nullptr) },
                                     { "max_offset", s.maxOffset ? number (*s.maxOffset) : Json (nullptr) },
                                     { "tolerance", number (s.tolerance) },
                                     { "within_tolerance", s.withinTolerance } };
            line["diagnosis"] = findingsJson (r.report.diagnosis);
        }
        else if (r.verdict == Verdict::wrongRate || r.verdict == Verdict::otherPattern)
        {
            // These two verdicts still report the render's sample rate, though nothing was
            // matched.
            line["sample_rate"] = number (r.report.sampleRate);
        }

        renders.push_back (std::move (line));
    }

    auto ignored = Json::array();

    for (const auto& i : grading.ignored)
        ignored.push_back (Json { { "file", i.file }, { "reason", i.reason } });

    auto patterns = Json::array();

    for (const auto& p : m.patterns)
        patterns.push_back (p.name);

    // The three arrays are moved into the document and must not be used after this point. The
    // counts and the summary are read from the grading itself, so the moves do not touch them.
    const Json document { { "folder", grading.folder },
                          { "kit", { { "written_by", m.writtenBy }, { "sample_rate", number (m.sampleRate) }, { "patterns", std::move (patterns) } } },
                          { "graded_by", std::string ("vexlo-kit ") + VEXLO_KIT_VERSION },
                          { "renders", std::move (renders) },
                          { "not_graded", std::move (ignored) },
                          { "passed", grading.passed() },
                          { "passed_with_remarks", grading.passedWithRemarks() },
                          { "strict", grading.strict },
                          { "status", grading.status() },
                          { "summary", summaryLine (grading) } };

    // A file name is bytes, not always UTF-8: what is not becomes U+FFFD, so that the report
    // always parses.
    return document.dump (-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string formatGradeHtml (const Grading& grading)
{
    const auto& m = grading.manifest;
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Vexlo kit report: " + std::to_string (m.patterns.size())
                       + " patterns at " + samples (m.sampleRate) + " Hz</title>\n<style>" + baseStyle + style + "</style>\n</head>\n<body>\n";

    // The page may be attached to a bug report: it names no path of the machine that made it.
    html += "<h1>Vexlo timing kit: report</h1>\n<p class=\"mono\">" + escape (summaryLine (grading)) + "</p>\n";
    // The links of the matrix lead to the pattern headings and render sections written further
    // down, so those must go on using the same names.
    html += verdictMatrix (grading);
    html += "<dl>\n<dt>Kit</dt><dd>" + std::to_string (m.patterns.size()) + " patterns at " + samples (m.sampleRate) + " Hz, written by "
            + escape (m.writtenBy.empty() ? "an unknown program" : m.writtenBy) + "</dd>\n<dt>Graded by</dt><dd>vexlo-kit " + VEXLO_KIT_VERSION
            + ", which finds, matches and diagnoses the impulses with vexlo-scan's library</dd>\n</dl>\n";

    html += "<table>\n<tr><th>pattern</th><th>render</th><th>verdict</th><th>diagnosis</th></tr>\n";

    for (const auto& r : grading.renders)
    {
        std::string lines;

        // Each line is escaped before it is joined, so that the <br> between them stays markup
        // while text from files does not become any.
        for (const auto& line : diagnosisLines (r))
            lines += (lines.empty() ? "" : "<br>") + escape (line);

        html += "<tr><td>" + escape (r.pattern) + "</td><td class=\"mono\">" + escape (r.render.empty() ? "-" : r.render) + "</td><td class=\""
                + verdictClass (r.verdict) + "\">" + verdictName (r.verdict) + "</td><td>" + lines + "</td></tr>\n";
    }

    html += "</table>\n";

    if (const auto note = remarksNote (grading); ! note.empty())
        html += "<p>" + escape (note) + "</p>\n";

    if (! grading.ignored.empty())
    {
        html += "<h2>Files not graded</h2>\n<ul>\n";

        for (const auto& i : grading.ignored)
            html += "<li><span class=\"mono\">" + escape (i.file) + "</span>: " + escape (i.reason) + "</li>\n";

        html += "</ul>\n";
    }

    // Patterns come in the manifest's order, each followed by its renders. A render whose pattern
    // is not in the manifest therefore appears in the verdict table above but has no section.
    for (const auto& p : m.patterns)
    {
        // This id is the target of the pattern's link in the matrix; both sides escape the same
        // name.
        html += "<h2 id=\"" + escape (p.name) + "\">" + escape (p.name) + "</h2>\n<p><b>Tests:</b> " + escape (p.tests) + "</p>\n<p><b>Expected result:</b> "
                + escape (p.expectation) + "</p>\n<dl>\n";

        std::string tempi;

        for (const auto& t : p.tempi)
        {
            // A minute has 60,000,000 microseconds, so 500000 per quarter gives 120.000000 bpm.
            // The text is built from numbers alone and goes into the page unescaped, which keeps
            // &micro; an entity.
            tempi += (tempi.empty() ? "" : ", ") + std::string ("tick ") + std::to_string (t.tick) + ": " + std::to_string (t.microsecondsPerQuarter)
                     + " &micro;s per quarter (" + fixed (60.0e6 / (double) t.microsecondsPerQuarter, 6) + " bpm)";
        }

        html += "<dt>MIDI file</dt><dd class=\"mono\">" + escape (p.file) + ", " + std::to_string (p.ticksPerQuarter) + " ticks per quarter</dd>\n";
        html += "<dt>Tempo map</dt><dd>" + tempi + "</dd>\n";
        html += "<dt>Render</dt><dd>from " + escape (p.renderFrom) + " (sample " + std::to_string (p.renderStart) + " of the file), at least "
                + fixed (p.renderSeconds, 1) + " s, at " + samples (m.sampleRate) + " Hz</dd>\n";

        for (const auto& s : p.settings)
            html += "<dt>Host setting</dt><dd>" + escape (s) + "</dd>\n";

        std::string marker;

        for (const auto x : p.marker)
            marker += (marker.empty() ? "" : ", ") + samples (x);

        html += "<dt>Positions</dt><dd>" + escape (p.placement) + " Tolerance " + samples (p.tolerance) + " samples.</dd>\n";
        html += "<dt>Expected impulses</dt><dd>" + std::to_string (p.expected.size()) + (p.silent.empty() ? "" : ", and none for the " + std::to_string (p.silent.size()) + " note-ons before the start")
                + "; the marker at samples " + marker + "</dd>\n</dl>\n";

        // A pattern without coverage data gets no table, rather than one with headings only.
        if (! p.coverage.empty())
        {
            html += "<table>\n<tr><th>block</th><th>phases reached</th><th>first sample</th><th>last sample</th></tr>\n";

            for (const auto& c : p.coverage)
            {
                // A block has as many phases as samples, so the block size is also the total to be
                // reached: "256 of 256" means that every phase occurred.
                html += "<tr><td>" + std::to_string (c.blockSize) + "</td><td>" + std::to_string (c.phasesReached) + " of " + std::to_string (c.blockSize)
                        + "</td><td>" + (c.firstSample ? "yes" : "no") + "</td><td>" + (c.lastSample ? "yes" : "no") + "</td></tr>\n";
            }

            html += "</table>\n";
        }

        for (const auto& r : grading.renders)
        {
            if (r.pattern != p.name)
                continue;

            html += "<section class=\"render\" id=\"" + escape (renderAnchor (r)) + "\">\n<h3 class=\"mono\">" + escape (r.render.empty() ? p.name + " (no render)" : r.render) + "</h3>\n<p>"
                    + (r.blockSize ? "Block size " + std::to_string (*r.blockSize) + " samples. " : std::string ("Block size not given. "))
                    + "Verdict: <b>" + verdictName (r.verdict) + "</b>.</p>\n";

            if (! r.message.empty())
                html += "<p>" + escape (r.message) + "</p>\n";

            // The section is already open, so it must be closed before moving on to the next
            // render. Without a match there are no counts, findings or plots to show.
            if (! graded (r))
            {
                html += "</section>\n";
                continue;
            }

            const auto& s = r.report.summary;
            html += "<p>" + std::to_string (r.report.numChannels) + (r.report.numChannels == 1 ? " channel" : " channels") + "; marker "
                    + markerName (r.marker) + "; time zero " + latencyText (r.latency, r.report.sampleRate) + " from the render's first sample"
                    + "; impulses matched " + std::to_string (s.matched) + ", missing " + std::to_string (s.missing) + ", extra " + std::to_string (s.extra)
                    + (r.report.numChannels == 1 ? "" : " (the channels counted together; the diagnosis reads the first)")
                    + (s.minOffset ? "; offsets from the marker's time zero " + samples (*s.minOffset) + " to " + samples (*s.maxOffset) : std::string())
                    + ".</p>\n";

            if (r.report.diagnosis.empty())
            {
                html += "<p>Diagnosis: nothing to report.</p>\n";
            }
            else
            {
                html += "<ul>\n";

                for (const auto& f : r.report.diagnosis)
                {
                    std::string numbers;

                    // The numbers as the JSON report writes them; held here, since the loop
                    // would outlive a temporary's.
                    const auto json = scan::findingJson (f);

                    // The kind and the text are skipped because the item prints them itself. A
                    // string is taken out with get, since dump would put JSON quotes round it;
                    // everything else is shown as dump writes it.
                    for (const auto& [name, value] : json.items())
                        if (name != "kind" && name != "text")
                            numbers += (numbers.empty() ? "" : ", ") + escape (name) + " " + escape (value.is_string() ? value.get<std::string>() : value.dump());

                    html += "<li><b>" + escape (f.kind) + "</b>: " + escape (f.text) + (numbers.empty() ? "" : " <span class=\"mono\">(" + numbers + ")</span>") + "</li>\n";
                }

                html += "</ul>\n";
            }

            // The plot is drawn while the page is being built, once for each graded render, and
            // put into the page as data.
            html += "<img alt=\"offsets of " + escape (r.render) + "\" src=\"" + plotUri (r.report, r.render) + "\">\n";

            // The second picture is added only when a block placement can be had from the report;
            // otherwise the section ends with the first.
            if (const auto placement = blockPlacement (r.report))
                html += "<img alt=\"places in their blocks of " + escape (r.render) + "\" src=\"" + blockPlotUri (*placement) + "\">\n";

            html += "</section>\n";
        }
    }

    html += "<h2>How to render the kit</h2>\n<ol>\n";

    // A numbered list, so the instructions keep the manifest's order as steps. The list and the
    // page are closed in the return below.
    for (const auto& i : m.instructions)
        html += "<li>" + escape (i) + "</li>\n";

    return html + "</ol>\n</body>\n</html>\n";
}
} // namespace vexlo::kit
