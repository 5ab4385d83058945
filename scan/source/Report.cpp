// The report as a table for people, and as CSV and JSON for scripts.

#include "ScanJson.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vexlo::scan
{
namespace
{
    // to_chars ends its text with no null, so the string is cut at the pointer it returns. No
    // double needs as many as 64 characters in this form, which is why the error code is not
    // looked at.
    std::string shortest (double value)
    {
        char text[64];
        const auto result = std::to_chars (text, text + sizeof (text), value);
        return std::string (text, result.ptr);
    }

    /** A position or offset: whole samples as integers, refined ones as the shortest text that
    reads back to the same double. */
    std::string number (double value)
    {
        // Below the limit a whole double converts to an integer without loss; larger ones and
        // infinities take the other path. The integer path also avoids exponents: the shortest
        // text for 100000 would be "1e+05".
        if (same (value, std::floor (value)) && std::abs (value) < 9.0e15)
        {
            char text[32];
            std::snprintf (text, sizeof (text), "%lld", (long long) value);
            return text;
        }

        return shortest (value);
    }

    // Text longer than 63 characters would be cut off, not written past the buffer.
    std::string fixed (double value, int decimals)
    {
        char text[64];
        std::snprintf (text, sizeof (text), "%.*f", decimals, value);
        return text;
    }

    // For reading only: 12.3456 becomes "12.346". The CSV and JSON reports go through number() and
    // jsonNumber() instead, which lose nothing.
    std::string position (double value)
    {
        return same (value, std::floor (value)) ? number (value) : fixed (value, 3);
    }

    // Relative to a full scale of 1.0 and without regard to sign: 0.5 and -0.5 both give "-6.02".
    // Zero is caught first because its logarithm is not finite.
    std::string decibels (double value)
    {
        return same (value, 0.0) ? "-inf" : fixed (20.0 * std::log10 (std::abs (value)), 2);
    }

    // Text too wide for its column is kept whole and pushes the rest of the line along. The size
    // test must come first, since the unsigned subtraction would wrap around.
    std::string padLeft (const std::string& text, size_t width)
    {
        return text.size() >= width ? text : std::string (width - text.size(), ' ') + text;
    }

    /** A position or offset as a JSON number: whole samples as integers, refined ones as
    the double they are. */
    nlohmann::ordered_json jsonNumber (const std::optional<double>& value)
    {
        if (! value)
            return nullptr;

        // The same test as in number(), so that CSV and JSON agree on which values are integers; a
        // whole double left as it is would be written "48000.0".
        if (same (*value, std::floor (*value)) && std::abs (*value) < 9.0e15)
            return (long long) *value;

        return *value;
    }

    // A missing or extra impulse has no offset and so is not outside; those are counted on their
    // own. The slack matches the one in summarise().
    bool outsideTolerance (const Row& row, const Summary& s)
    {
        const auto o = row.offset();
        return o && std::abs (*o - s.reference) > s.tolerance + 1.0e-9;
    }

    // Without expectations every row lacks an expected position and would read "extra", so that
    // case is settled first.
    std::string status (const Row& row, const Summary& s, bool withExpectations)
    {
        if (! withExpectations)
            return "";

        if (! row.found)
            return "missing";

        if (! row.expected)
            return "extra";

        return outsideTolerance (row, s) ? "outside" : "";
    }
} // namespace

// Narrowing before printing is what keeps float samples short: 0.1f prints as "0.1", but widened
// to a double it would print as "0.10000000149011612".
std::string formatValue (double value, bool doublePrecision)
{
    // The shortest text that reads back to the same float, or for a file that holds more
    // than a float does (32-bit integers, doubles), to the same double.
    const auto asFloat = (float) value;

    if (! doublePrecision)
    {
        char text[64];
        const auto result = std::to_chars (text, text + sizeof (text), asFloat);
        return std::string (text, result.ptr);
    }

    return shortest (value);
}

std::string formatTable (const Report& report)
{
    const auto& s = report.summary;
    // The description of where expectations came from doubles as the switch: when it is empty, the
    // report is a plain listing with no statuses and no verdict.
    const auto withExpectations = ! report.expectedFrom.empty();
    // For example, 64 samples at 48000 Hz give "1.333".
    const auto ms = [&] (double samples)
    { return fixed (1000.0 * samples / report.sampleRate, 3); };

    std::string out = report.file + ": " + number (report.sampleRate) + " Hz, " + std::to_string (report.numChannels)
                      + (report.numChannels == 1 ? " channel" : " channels") + "; expected: "
                      + (withExpectations ? report.expectedFrom : "nothing (listing the impulses found)") + "\n\n";

    out += "channel    expected       found    offset  offset ms      dBFS  value\n";

    for (const auto& r : report.rows)
    {
        const auto o = r.offset();
        // The widths 7, 12, 12, 10, 11 and 10 follow the heading above, so a change to one needs
        // the same change in the other. The value comes last and unpadded because its length
        // varies most.
        out += padLeft (std::to_string (r.channel), 7)
               + padLeft (r.expected ? position (*r.expected) : "-", 12)
               + padLeft (r.found ? position (*r.found) : "-", 12)
               + padLeft (o ? position (*o) : "-", 10)
               + padLeft (o ? ms (*o) : "-", 11)
               + padLeft (r.found ? decibels (r.value) : "-", 10) + "  "
               + (r.found ? formatValue (r.value, report.doublePrecision) : "-");

        const auto note = status (r, s, withExpectations);
        out += note.empty() ? "\n" : "  " + note + "\n";
    }

    if (report.rows.empty())
        out += "(no impulses)\n";

    out += "\n";

    // A listing ends here, before the verdict and the diagnosis, which are printed only for a
    // comparison.
    if (! withExpectations)
    {
        out += "found " + std::to_string (s.found) + " impulse" + (s.found == 1 ? "" : "s") + "\n";
        return out;
    }

    out += "matched " + std::to_string (s.matched) + ", missing " + std::to_string (s.missing) + ", extra " + std::to_string (s.extra) + "\n";

    // summarise() sets the latency, both extremes and the deviation together, once at least one
    // impulse matched, so testing the latency covers the other three.
    if (s.latency)
    {
        out += "latency " + position (*s.latency) + " samples (" + ms (*s.latency) + " ms); offsets " + position (*s.minOffset)
               + " to " + position (*s.maxOffset) + ", standard deviation " + fixed (*s.stddev, 3) + "\n";
    }

    const auto band = "within " + position (s.tolerance) + " samples of " + position (s.reference);

    if (s.withinTolerance)
    {
        out += "PASS: every expected impulse found " + band + ", nothing extra\n";
    }
    else
    {
        // Counted with the test behind the status column, so the number equals the rows marked
        // "outside" above.
        int outside = 0;

        for (const auto& r : report.rows)
            outside += outsideTolerance (r, s) ? 1 : 0;

        out += "FAIL: " + std::to_string (s.missing) + " missing, " + std::to_string (s.extra) + " extra, " + std::to_string (outside)
               + " not " + band + "\n";
    }

    for (const auto& f : report.diagnosis)
        out += "diagnosis (" + f.kind + "): " + f.text + "\n";

    return out;
}

std::string formatCsv (const Report& report)
{
    std::string out = "channel,expected,found,offset,offset_ms,value,dbfs\n";

    for (const auto& r : report.rows)
    {
        const auto o = r.offset();
        // An absent field is left empty, not "-", and so is the level of a zero sample, which
        // keeps "-inf" out of a numeric column. The order must follow the heading, where the value
        // comes before dbfs, unlike in the table.
        out += std::to_string (r.channel) + "," + (r.expected ? number (*r.expected) : "") + "," + (r.found ? number (*r.found) : "") + ","
               + (o ? number (*o) : "") + "," + (o ? shortest (1000.0 * *o / report.sampleRate) : "") + ","
               + (r.found ? formatValue (r.value, report.doublePrecision) : "") + "," + (r.found && ! same (r.value, 0.0) ? decibels (r.value) : "") + "\n";
    }

    // After the rows, as comments, so that a reader that skips them still reads the rows.
    for (const auto& f : report.diagnosis)
        out += "# diagnosis: " + f.kind + ": " + f.text + "\n";

    return out;
}

// The finding's numbers become keys beside its kind, class and text, so a number with one of those
// three names would overwrite it.
nlohmann::ordered_json findingJson (const Finding& finding)
{
    nlohmann::ordered_json json { { "kind", finding.kind }, { "class", findingClass (finding.kind) }, { "text", finding.text } };

    for (const auto& [name, value] : finding.numbers)
    {
        // Signs that stand for a choice are written as words. A direction of 0 counts as "up", but
        // a grid of 0 means "nearest" and must be tested before the sign: -1, 0 and 1 give "down",
        // "nearest" and "up".
        if (name == "direction")
            json[name] = value < 0.0 ? "down" : "up";
        else if (name == "grid" && same (value, 0.0))
            json[name] = "nearest";
        else if (name == "grid")
            json[name] = value < 0.0 ? "down" : "up";
        else
            json[name] = jsonNumber (value);
    }

    return json;
}

// Builds the whole document in memory and writes it as a single line, with keys in the order given
// here.
std::string formatJson (const Report& report)
{
    using Json = nlohmann::ordered_json;
    const auto& s = report.summary;

    auto impulses = Json::array();

    for (const auto& r : report.rows)
    {
        // The value as the table prints it: the shortest text that reads back to the sample,
        // which as a double prints the same.
        const auto value = r.found ? Json (std::strtod (formatValue (r.value, report.doublePrecision).c_str(), nullptr))
                                   : Json (nullptr);

        impulses.push_back (Json { { "channel", r.channel },
                                   { "expected", jsonNumber (r.expected) },
                                   { "found", jsonNumber (r.found) },
                                   { "offset", jsonNumber (r.offset()) },
                                   { "value", value } });
    }

    auto diagnosis = Json::array();

    for (const auto& f : report.diagnosis)
        diagnosis.push_back (findingJson (f));

    // Keys stay present when there is nothing to report: with no match, the latency, extremes and
    // deviation are null.
    const Json document { { "file", report.file },
                          { "sample_rate", jsonNumber (report.sampleRate) },
                          { "channels", report.numChannels },
                          { "impulses", std::move (impulses) },
                          { "summary",
                            { { "matched", s.matched },
                              { "missing", s.missing },
                              { "extra", s.extra },
                              { "found", s.found },
                              { "latency", jsonNumber (s.latency) },
                              { "min_offset", jsonNumber (s.minOffset) },
                              { "max_offset", jsonNumber (s.maxOffset) },
                              { "stddev", jsonNumber (s.stddev) },
                              { "tolerance", jsonNumber (s.tolerance) },
                              { "within_tolerance", s.withinTolerance } } },
                          { "diagnosis", std::move (diagnosis) } };

    // A file name is bytes, not always UTF-8: what is not valid UTF-8 becomes U+FFFD, so that
    // the report always parses.
    return document.dump (-1, ' ', false, Json::error_handler_t::replace) + "\n";
}
} // namespace vexlo::scan
