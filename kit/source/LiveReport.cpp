// A live grade in words and in JSON: the verdict, the latency, the jitter, the counts and the
// diagnosis; the JSON has every note too.

#include "Live.h"
#include "Scan.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace vexlo::kit::live
{
namespace
{
    std::string fixed (double value, int decimals)
    {
        return scan::decimalText (value, decimals);
    }

    // Writes whole values as integers, so a latency of 256 appears as 256 and not 256.0.
    nlohmann::ordered_json jsonNumber (double value)
    {
        // The tolerance absorbs rounding left by earlier arithmetic. The upper limit stays below
        // 2^53, up to which a double holds every whole number exactly, and well inside int64_t.
        // NaN and infinity fail the test and stay doubles, which the library writes as null.
        if (std::abs (value - std::round (value)) < 1.0e-9 && std::abs (value) < 9.0e15)
            return (int64_t) std::llround (value);

        return value;
    }
} // namespace

// Gives "128" when both ends are equal, otherwise "128 to 512".
std::string rangeText (const LatencyRange& range)
{
    return std::to_string (range.min) + (range.min == range.max ? "" : " to " + std::to_string (range.max));
}

// Returns an empty string when neither way is known, which formatLiveTable tests for before adding
// it. A playback of 256 and a capture of 128 to 384 marked as one number give "the ports report
// playback 256, capture 128 to 384 (longest paths)".
std::string reportedText (const ReportedLatency& r)
{
    std::string text;

    // The list needs both tuples to be of one type. That works because the two names decay to
    // const char*, although their lengths differ.
    for (const auto& [way, range, oneNumber] : { std::tuple { "playback", r.playback, r.playbackOneNumber }, std::tuple { "capture", r.capture, r.captureOneNumber } })
        if (range)
            text += std::string (text.empty() ? "" : ", ") + way + " " + rangeText (*range)
                    + (oneNumber ? " (longest paths)" : "");

    return text.empty() ? text : "the ports report " + text;
}

// Joins the ports into a single line of plain text, empty when there are none. Names are not
// escaped, so a caller that writes HTML must do that itself.
std::string portsText (const Capture& c)
{
    std::string text;

    for (const auto& port : c.hostPorts)
        text += (text.empty() ? "" : "; ") + port.name + (port.input ? " (played into)" : " (recorded)") + " playback " + rangeText (port.playback) + ", capture "
                + rangeText (port.capture);

    return text;
}

// Each label is padded to 11 characters so that the values line up; a new row needs the same
// width.
std::string formatLiveTable (const Capture& c, const LiveGrade& g)
{
    const auto& p = c.pattern;
    std::string out = "vexlo-kit live: " + std::to_string (p.noteCount()) + " note-ons in " + std::to_string (p.groups.size()) + " groups at " + fixed (p.sampleRate, 0)
                      + " Hz, cycles of " + std::to_string (p.period) + " samples; " + std::to_string (c.xruns) + (c.xruns == 1 ? " xrun\n\n" : " xruns\n\n");

    out += "verdict    " + g.verdict + (g.message.empty() ? "" : " (" + g.message + ")") + "\n";

    if (g.latency)
    {
        // This line is left without a newline because the reported latency may follow on it. The
        // ports and jitter rows therefore start with their own newline, and the jitter row ends
        // the block.
        out += "latency    " + fixed (*g.latency, 3) + " samples (" + fixed (1000.0 * *g.latency / p.sampleRate, 3) + " ms)";

        if (const auto reported = reportedText (c.reported); ! reported.empty())
            out += "; " + reported;

        if (! c.hostPorts.empty())
            out += "\nports      " + portsText (c);

        out += "\njitter     min " + fixed (g.jitter.min, 3) + ", median " + fixed (g.jitter.median, 3) + ", p99 " + fixed (g.jitter.p99, 3) + ", max " + fixed (g.jitter.max, 3)
               + " samples from it\n";
    }

    out += "notes      " + std::to_string (g.graded) + " graded, " + std::to_string (g.lost) + " lost, " + std::to_string (g.doubled) + " doubled, "
           + std::to_string (g.leftOut) + " left out\n";

    // The numbers behind each finding are left to the JSON and the web page.
    for (const auto& f : g.diagnosis)
        out += "diagnosis  " + f.kind + ": " + f.text + "\n";

    return out;
}

// The ordered type keeps keys in the order they are inserted, so the output follows the order
// written here.
std::string formatLiveJson (const Capture& c, const LiveGrade& g)
{
    using Json = nlohmann::ordered_json;
    const auto& p = c.pattern;

    auto diagnosis = Json::array();

    for (const auto& f : g.diagnosis)
    {
        Json item { { "kind", f.kind }, { "text", f.text } };

        // The numbers sit beside kind and text in the same object, so a number with either of
        // those names would replace that entry.
        for (const auto& [name, value] : f.numbers)
            item[name] = jsonNumber (value);

        diagnosis.push_back (std::move (item));
    }

    // Used for both port lists, so their entries have the same keys and can be compared directly.
    const auto portsJson = [] (const std::vector<Capture::Port>& list)
    {
        auto ports = Json::array();

        for (const auto& port : list)
            ports.push_back (Json { { "name", port.name },
                                    { "input", port.input },
                                    { "playback_min", port.playback.min },
                                    { "playback_max", port.playback.max },
                                    { "capture_min", port.capture.min },
                                    { "capture_max", port.capture.max } });

        return ports;
    };

    // An unknown range becomes null, which keeps it apart from a reported latency of 0.
    const auto rangeJson = [] (const std::optional<LatencyRange>& range, bool oneNumber)
    { return range ? Json { { "min", range->min }, { "max", range->max }, { "one_number", oneNumber } } : Json (nullptr); };

    auto notes = Json::array();

    // Every note is written, left-out ones included, so a note's place in the array plus 1 is its
    // number on the web page.
    for (const auto& n : g.notes)
    {
        notes.push_back (Json { { "sent", n.sent },
                                { "offset", n.offset },
                                { "latency", n.latency ? jsonNumber (*n.latency) : Json (nullptr) },
                                { "left_out", n.leftOut } });
    }

    auto xrunSpans = Json::array();

    for (const auto& [from, to] : c.xrunSpans)
        xrunSpans.push_back (Json::array ({ from, to }));

    // Keys are present in every run: an empty message, a missing latency and the jitter without
    // one become null. The arrays are moved in, so they must not be used after this.
    const Json document { { "sample_rate", jsonNumber (p.sampleRate) },
                          { "period", p.period },
                          { "note_ons", p.noteCount() },
                          { "xruns", c.xruns },
                          { "repeated_cycles", c.repeatedCycles },
                          { "xrun_spans", std::move (xrunSpans) },
                          { "reported", Json { { "playback", rangeJson (c.reported.playback, c.reported.playbackOneNumber) }, { "capture", rangeJson (c.reported.capture, c.reported.captureOneNumber) } } },
                          { "host_ports", portsJson (c.hostPorts) },
                          { "host_ports_again", portsJson (c.hostPortsAgain) },
                          { "verdict", g.verdict },
                          { "message", g.message.empty() ? Json (nullptr) : Json (g.message) },
                          { "latency", g.latency ? jsonNumber (*g.latency) : Json (nullptr) },
                          { "jitter", g.latency ? Json { { "min", jsonNumber (g.jitter.min) }, { "median", jsonNumber (g.jitter.median) }, { "p99", jsonNumber (g.jitter.p99) }, { "max", jsonNumber (g.jitter.max) } } : Json (nullptr) },
                          { "graded", g.graded },
                          { "lost", g.lost },
                          { "doubled", g.doubled },
                          { "left_out", g.leftOut },
                          { "diagnosis", std::move (diagnosis) },
                          { "notes", std::move (notes) } };

    // Indented by two spaces. The library throws here if a string, such as a port name, is not
    // valid UTF-8.
    return document.dump (2) + "\n";
}
} // namespace vexlo::kit::live
