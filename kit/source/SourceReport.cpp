// A source's grade in words and in JSON: the verdict, the counts, the latency, the jitter and the
// diagnosis; the JSON has every note too.

#include "Scan.h"
#include "Source.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace vexlo::kit::source
{
namespace
{
    // Writes a value within 1e-9 of a whole number as an integer, so 64.0 becomes 64 while 0.5
    // stays as it is. The limit of 9e15 lies just below 2^53, up to which a double holds every
    // integer exactly. A NaN fails both comparisons and is passed on as a double, which the
    // library writes as null.
    nlohmann::ordered_json jsonNumber (double value)
    {
        if (std::abs (value - std::round (value)) < 1.0e-9 && std::abs (value) < 9.0e15)
            return (int64_t) std::llround (value);

        return value;
    }
} // namespace

std::string formatSourceTable (const Recording& r, const SourceGrade& g)
{
    std::string text = "source: " + r.pattern + " at " + scan::decimalText (r.sampleRate, 0) + " Hz, period " + std::to_string (r.period) + "\n";
    text += "notes:  " + std::to_string (g.notes.size()) + ", graded " + std::to_string (g.graded) + ", lost " + std::to_string (g.lost) + ", doubled "
            + std::to_string (g.doubled) + ", left out " + std::to_string (g.leftOut) + " (xruns " + std::to_string (r.xruns) + "), near no note "
            + std::to_string (g.unmatched) + "\n";

    if (g.relative)
        text += "graded against its first note-on: no note came while the transport rolled (the source runs on its own clock)\n";

    // The jitter is shown only together with a latency; without one the line is left out.
    if (g.latency.has_value())
        text += "latency: " + scan::decimalText (*g.latency, 3) + " samples; jitter min " + scan::decimalText (g.jitter.min, 3) + ", median "
                + scan::decimalText (g.jitter.median, 3) + ", p99 " + scan::decimalText (g.jitter.p99, 3) + ", max " + scan::decimalText (g.jitter.max, 3) + "\n";

    text += "verdict: " + g.verdict + ": " + g.message + "\n";

    for (const auto& finding : g.diagnosis)
        text += "  " + finding.kind + ": " + finding.text + "\n";

    return text;
}

std::string formatSourceJson (const Recording& r, const SourceGrade& g)
{
    // The ordered kind keeps the keys in the order they are added here.
    nlohmann::ordered_json json;
    json["pattern"] = r.pattern;
    json["sample_rate"] = jsonNumber (r.sampleRate);
    json["period"] = r.period;
    json["verdict"] = g.verdict;
    json["message"] = g.message;
    json["notes"] = g.notes.size();
    json["graded"] = g.graded;
    json["lost"] = g.lost;
    json["doubled"] = g.doubled;
    json["left_out"] = g.leftOut;
    json["unmatched"] = g.unmatched;
    json["xruns"] = r.xruns;
    json["relative"] = g.relative;

    // Without a latency both keys are absent rather than null, so a reader must test for them.
    if (g.latency.has_value())
    {
        json["latency"] = jsonNumber (*g.latency);
        json["jitter"] = { { "min", jsonNumber (g.jitter.min) }, { "median", jsonNumber (g.jitter.median) }, { "p99", jsonNumber (g.jitter.p99) }, { "max", jsonNumber (g.jitter.max) } };
    }

    // The reference points into `json`, whose ordered storage may move when a key is added. Finish
    // with it before adding the next key.
    auto& diagnosis = json["diagnosis"] = nlohmann::ordered_json::array();

    for (const auto& finding : g.diagnosis)
    {
        // Made an object at once, so that a finding without numbers gives {} and not null.
        nlohmann::ordered_json numbers = nlohmann::ordered_json::object();

        for (const auto& [name, value] : finding.numbers)
            numbers[name] = jsonNumber (value);

        diagnosis.push_back ({ { "kind", finding.kind }, { "text", finding.text }, { "numbers", numbers } });
    }

    // Added as the last key, so the reference stays good through the loop.
    auto& notes = json["each_note"] = nlohmann::ordered_json::array();

    for (const auto& n : g.notes)
    {
        nlohmann::ordered_json note { { "expected", jsonNumber (n.expected) }, { "copies", n.copies }, { "left_out", n.leftOut } };

        // A note that was not played has neither key. The offset is read without a test of its
        // own, so whoever fills in `played` must fill in `offset` too.
        if (n.played.has_value())
        {
            note["played"] = *n.played;
            note["offset"] = *n.offset;
        }

        notes.push_back (note);
    }

    // By default dump throws on text that is not valid UTF-8, so the pattern's name and the
    // messages must be UTF-8.
    return json.dump (2) + "\n";
}
} // namespace vexlo::kit::source
