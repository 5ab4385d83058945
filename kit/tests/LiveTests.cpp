// The live grading, on captures that hosts of known behaviour would bring back: a right host
// passes with jitter 0 and the latency its ports report; each faulty one is named with its
// numbers; xruns leave their notes out, and too few notes left is said, not graded.

#include "Live.h"
#include "TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>

using namespace vexlo::kit::live;

namespace
{
constexpr int64_t period = 256;

/** Where a host puts each distinct note frame back (none: lost), in cycles of `period` from 0. */
using Host = std::function<std::vector<double> (int64_t frame)>;

/** What a host's ports report, the same each way. */
ReportedLatency bothWays (int64_t latency)
{
    return { LatencyRange { latency, latency }, LatencyRange { latency, latency } };
}

Capture captureOf (const Pattern& pattern, const Host& host, ReportedLatency reported = bothWays (0))
{
    Capture c;
    c.pattern = pattern;
    c.reported = reported;

    for (int64_t start = 0; start < pattern.end(); start += pattern.period)
        c.cycleStarts.push_back (start);

    for (const auto& g : pattern.groups)
    {
        auto frames = g.notes;
        frames.erase (std::unique (frames.begin(), frames.end()), frames.end());

        for (const auto f : frames)
            for (const auto x : host (f))
                c.found.push_back (x);
    }

    std::sort (c.found.begin(), c.found.end());
    c.found.erase (std::unique (c.found.begin(), c.found.end()), c.found.end());
    return c;
}

std::optional<double> numberOf (const LiveGrade& g, const std::string& kind, const std::string& name)
{
    for (const auto& f : g.diagnosis)
        if (f.kind == kind)
            for (const auto& [n, v] : f.numbers)
                if (n == name)
                    return v;

    return std::nullopt;
}

std::string kindsOf (const LiveGrade& g)
{
    std::string kinds;

    for (const auto& f : g.diagnosis)
        kinds += (kinds.empty() ? "" : " ") + f.kind;

    return kinds;
}

std::string describe (const LiveGrade& g)
{
    std::string text = g.verdict + " " + g.message;

    for (const auto& f : g.diagnosis)
        text += "\n  " + f.kind + ": " + f.text;

    return text;
}
} // namespace

// The pattern: about as many notes as asked, every offset of the cycle reached by the groups'
// first notes, chords and bursts among them, and no longer than asked.
TEST (LivePattern, ReachesEveryOffsetWithinItsTime)
{
    for (const int64_t p : { 64, 256, 1024 })
    {
        SCOPED_TRACE (p);
        const auto pattern = livePattern (48000.0, p, 2000, 60.0);
        EXPECT_GE (pattern.noteCount(), std::min<size_t> (2000, (size_t) (60.0 * 48000.0 / (double) (pattern.window + p)) / 2));
        EXPECT_LE ((double) pattern.end(), 60.0 * 48000.0);

        std::vector<char> offsets ((size_t) p, 0);
        std::map<std::string, size_t> kinds;

        for (const auto& g : pattern.groups)
        {
            offsets[(size_t) (g.notes.front() % p)] = 1;
            ++kinds[g.kind];
            EXPECT_LT (g.notes.back() - g.notes.front(), p) << g.kind;
        }

        if (pattern.groups.size() >= (size_t) p)
            EXPECT_EQ (std::count (offsets.begin(), offsets.end(), 1), p);

        EXPECT_GT (kinds["chord"], 0u);
        EXPECT_GT (kinds["burst"], 0u);
    }
}

TEST (LiveGrading, EachHostIsNamedWithItsNumbers)
{
    const auto pattern = livePattern (48000.0, period, 600, 60.0);
    const auto P = (double) period;
    const auto cycleOf = [] (int64_t f)
    { return (double) (f / period * period); };

    // At the start of their cycle, a burst's four notes are one.
    const auto bursts = std::count_if (pattern.groups.begin(), pattern.groups.end(), [] (const Group& g)
                                       { return g.kind == "burst"; });

    // Every tenth single note lost.
    std::set<int64_t> lostFrames;

    for (size_t k = 0; k < pattern.groups.size(); k += 10)
        if (pattern.groups[k].kind == "phase")
            lostFrames.insert (pattern.groups[k].notes.front());

    // A host that passes two note-ons a cycle: a burst's last two are lost (a chord's third too,
    // which its one impulse hides).
    std::set<int64_t> pastCapacity;
    std::map<int64_t, int> noteOnsInCycle;

    for (const auto& g : pattern.groups)
        for (const auto f : g.notes)
            if (++noteOnsInCycle[f / period] > 2 && g.kind == "burst")
                pastCapacity.insert (f);

    struct Case
    {
        std::string what;
        Host host;
        ReportedLatency reported;
        std::string verdict, kinds;
        std::vector<std::tuple<std::string, std::string, double>> numbers;
        /** The constant and the deviations from it; negative: not checked. */
        double latency, jitterMin, jitterMax, spread;
    };

    // clang-format off
    const std::vector<Case> cases {
        { "a right host, one cycle of the graph", [&] (int64_t f) { return std::vector<double> { (double) f + P }; }, bothWays (0),
          "PASS", "reported-latency", { { "reported-latency", "agree", 1.0 } }, P, 0.0, 0.0, 0.0 },
        { "a host whose ports report the 16 samples it adds", [&] (int64_t f) { return std::vector<double> { (double) f + P + 16.0 }; }, bothWays (16),
          "PASS", "reported-latency", { { "reported-latency", "measured", P + 16.0 } }, P + 16.0, 0.0, 0.0, 0.0 },
        { "a host that adds 16 samples and reports none", [&] (int64_t f) { return std::vector<double> { (double) f + P + 16.0 }; }, bothWays (0),
          "FAIL", "reported-latency", { { "reported-latency", "agree", 0.0 } }, P + 16.0, 0.0, 0.0, 0.0 },
        { "a host that counts its 16 samples twice in playback", [&] (int64_t f) { return std::vector<double> { (double) f + P + 16.0 }; }, ReportedLatency { LatencyRange { 32, 32 }, LatencyRange { 16, 16 } },
          "FAIL", "reported-latency", { { "reported-latency", "playback_min", 32.0 }, { "reported-latency", "capture_max", 16.0 }, { "reported-latency", "agree", 0.0 } }, P + 16.0, 0.0, 0.0, 0.0 },
        { "a host whose ranges hold the 16 it adds", [&] (int64_t f) { return std::vector<double> { (double) f + P + 16.0 }; }, ReportedLatency { LatencyRange { 0, 16 }, LatencyRange { 16, 32 } },
          "PASS", "reported-latency", { { "reported-latency", "agree", 1.0 } }, P + 16.0, 0.0, 0.0, 0.0 },
        { "every event at the start of its cycle", [&] (int64_t f) { return std::vector<double> { cycleOf (f) + P }; }, bothWays (0),
          "FAIL", "block-start", { { "block-start", "period", P }, { "block-start", "latency_at_start", P }, { "block-start", "merged", 3.0 * (double) bursts } }, -1.0, 0.0, 0.0, P - 1.0 },
        { "every other cycle's events a cycle late", [&] (int64_t f) { return std::vector<double> { (double) f + P * ((f / period) % 2 == 1 ? 2.0 : 1.0) }; }, bothWays (0),
          "FAIL", "cycles-late", { { "cycles-late", "period", P } }, -1.0, 0.0, 0.0, P },
        { "every tenth single note lost", [&] (int64_t f) { return lostFrames.count (f) > 0 ? std::vector<double> {} : std::vector<double> { (double) f + P }; }, bothWays (0),
          "FAIL", "lost reported-latency", { { "lost", "notes", (double) lostFrames.size() } }, P, 0.0, 0.0, 0.0 },
        { "at most two note-ons a cycle", [&] (int64_t f) { return pastCapacity.count (f) > 0 ? std::vector<double> {} : std::vector<double> { (double) f + P }; }, bothWays (0),
          "FAIL", "capacity reported-latency", { { "capacity", "per_cycle", 2.0 }, { "capacity", "notes", 2.0 * (double) bursts } }, P, 0.0, 0.0, 0.0 },
        { "a note played twice", [&] (int64_t f) { return f % 11 == 0 ? std::vector<double> { (double) f + P, (double) f + 2.0 * P } : std::vector<double> { (double) f + P }; }, bothWays (0),
          "FAIL", "doubled reported-latency", {}, P, 0.0, 0.0, 0.0 },
    };
    // clang-format on

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto capture = captureOf (pattern, c.host, c.reported);
        const auto g = gradeLive (capture);
        EXPECT_EQ (g.verdict, c.verdict) << describe (g);
        EXPECT_EQ (kindsOf (g), c.kinds) << describe (g);

        for (const auto& [kind, name, value] : c.numbers)
            EXPECT_EQ (numberOf (g, kind, name), value) << kind << " " << name << describe (g);

        ASSERT_TRUE (g.latency.has_value());

        if (c.latency >= 0.0)
        {
            EXPECT_EQ (*g.latency, c.latency);
            EXPECT_EQ (g.jitter.min, c.jitterMin);
            EXPECT_EQ (g.jitter.max, c.jitterMax);
        }

        if (c.spread >= 0.0)
            EXPECT_EQ (g.jitter.max - g.jitter.min, c.spread) << describe (g);

        // The words after a FAIL name the findings that failed it, first of all.
        if (g.verdict == "FAIL")
            EXPECT_EQ (g.message.rfind ("failed on " + g.diagnosis.front().kind, 0), 0u) << g.message;

        // The table and the JSON say the same.
        const auto json = nlohmann::json::parse (formatLiveJson (capture, g));
        EXPECT_EQ (json["verdict"], g.verdict);
        EXPECT_EQ (json["diagnosis"].size(), g.diagnosis.size());
        EXPECT_NE (formatLiveTable (capture, g).find ("verdict    " + g.verdict), std::string::npos);

        // So does the page, with both plots inside it; a note off the constant is listed there.
        const auto page = formatLiveHtml (capture, g);
        EXPECT_NE (page.find ("<span class=\"" + g.verdict + "\">" + g.verdict + "</span>"), std::string::npos);
        EXPECT_EQ (vexlo::scantest::occurrences (page, "src=\"data:image/png;base64,iVBORw0KGgo"), 2u);
        EXPECT_EQ (vexlo::scantest::occurrences (page, "<li><b>"), g.diagnosis.size());
        EXPECT_EQ (page.find ("Notes off the constant") != std::string::npos, g.jitter.max - g.jitter.min > 0.0 || g.lost > 0) << describe (g);
    }
}

// What the ports report, read from their figures as JACK gives them: both ways, min with min
// and max with max; a port that gives one number where the other side gives a range is the
// longest path's. The figures of the last three are Ardour 7.3's, measured with the terminal
// client: its output port connected to the client (0) and to the server's playback (512).
TEST (LiveGrading, WhatThePortsReportIsReadBothWays)
{
    struct Case
    {
        const char* what;
        std::vector<Capture::Port> ports;
        LatencyRange playback, capture;
        bool playbackOneNumber;
    };

    const auto in = [] (LatencyRange playback, LatencyRange capture)
    { return Capture::Port { "host:midi_in", true, playback, capture }; };
    const auto out = [] (LatencyRange playback, LatencyRange capture)
    { return Capture::Port { "host:out", false, playback, capture }; };

    // clang-format off
    const std::vector<Case> cases {
        { "adds 16, reports it the JACK way", { in ({ 16, 16 }, { 0, 0 }), out ({ 0, 0 }, { 16, 16 }) }, { 16, 16 }, { 16, 16 }, false },
        { "the same, its output also to a device", { in ({ 16, 528 }, { 0, 0 }), out ({ 0, 512 }, { 16, 16 }) }, { 16, 16 }, { 16, 16 }, false },
        { "its 16 counted twice in playback", { in ({ 32, 32 }, { 0, 0 }), out ({ 0, 0 }, { 16, 16 }) }, { 32, 32 }, { 16, 16 }, false },
        { "no report: JACK's default rule", { in ({ 0, 0 }, { 0, 0 }), out ({ 0, 0 }, { 0, 0 }) }, { 0, 0 }, { 0, 0 }, false },
        { "two inputs, the span of both", { in ({ 16, 16 }, { 0, 0 }), Capture::Port { "host:midi_in_2", true, { 48, 48 }, { 0, 0 } }, out ({ 0, 0 }, { 16, 16 }) }, { 16, 48 }, { 16, 16 }, false },
        { "Ardour, its resampler on", { in ({ 528, 528 }, { 0, 0 }), out ({ 32, 544 }, { 0, 0 }) }, { -16, -16 }, { 0, 0 }, true },
        { "Ardour, at a period of 64", { in ({ 144, 144 }, { 0, 0 }), out ({ 32, 160 }, { 0, 0 }) }, { -16, -16 }, { 0, 0 }, true },
        { "Ardour, its resampler off", { in ({ 512, 512 }, { 0, 0 }), out ({ 0, 512 }, { 0, 0 }) }, { 0, 0 }, { 0, 0 }, true },
    };
    // clang-format on

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto r = reportedLatency (c.ports);
        ASSERT_TRUE (r.playback && r.capture);
        EXPECT_EQ (*r.playback, c.playback) << r.playback->min << " to " << r.playback->max;
        EXPECT_EQ (*r.capture, c.capture) << r.capture->min << " to " << r.capture->max;
        EXPECT_EQ (r.playbackOneNumber, c.playbackOneNumber);
        EXPECT_FALSE (r.captureOneNumber);
    }

    // Without ports on both sides nothing is known either way.
    const auto onlyInput = reportedLatency ({ in ({ 16, 16 }, { 0, 0 }) });
    EXPECT_FALSE (onlyInput.playback || onlyInput.capture);

    // A disagreement names its way and its numbers, and so does the verdict.
    const auto pattern = livePattern (48000.0, period, 300, 60.0);
    const auto late = [] (int64_t f)
    { return std::vector<double> { (double) f + period + 16.0 }; };
    const auto g = gradeLive (captureOf (pattern, late, ReportedLatency { LatencyRange { 32, 32 }, LatencyRange { 0, 0 } }));
    ASSERT_FALSE (g.diagnosis.empty());
    EXPECT_EQ (g.diagnosis.front().text,
               "measured 272 samples: one cycle of the graph (256) and 16; playback: the ports report 32, 16 more than the 16 measured; capture: the ports report 0, 16 less than the 16 measured");
    EXPECT_EQ (g.message, "failed on reported-latency");

    const auto ardour = gradeLive (captureOf (pattern, late, reportedLatency (cases[5].ports)));
    ASSERT_FALSE (ardour.diagnosis.empty());
    EXPECT_NE (ardour.diagnosis.front().text.find ("playback: the ports report -16 (the input gives one number, the longest path's: the longest compared), 32 less than the 16 measured"),
               std::string::npos)
        << ardour.diagnosis.front().text;
}

// Xruns: the notes played or due back around one are left out and said; a run with too few
// notes left is not graded, and says how many there were.
TEST (LiveGrading, XrunsLeaveTheirNotesOut)
{
    const auto pattern = livePattern (48000.0, period, 600, 60.0);
    auto capture = captureOf (pattern, [] (int64_t f)
                              { return std::vector<double> { (double) f + period }; });

    // A lost stretch: whatever came back there is garbage.
    const auto middle = pattern.groups[pattern.groups.size() / 2].notes.front();
    capture.xrunSpans.push_back ({ middle - period, middle + period });
    capture.xruns = 1;
    capture.found.push_back ((double) middle + 3.0);
    std::sort (capture.found.begin(), capture.found.end());

    const auto g = gradeLive (capture);
    EXPECT_EQ (g.verdict, "PASS") << describe (g);
    EXPECT_GT (g.leftOut, 0u);
    EXPECT_EQ (g.graded + g.leftOut, g.notes.size());
    EXPECT_NE (g.message.find (" left out around 1 xrun the server reported, not graded"), std::string::npos) << g.message;
    EXPECT_EQ (g.message.find ("failed"), std::string::npos) << g.message;

    capture.xrunSpans = { { 0, pattern.end() } };
    const auto none = gradeLive (capture);
    EXPECT_EQ (none.verdict, "UNGRADED");
    EXPECT_NE (none.message.find ("only 0 notes left to grade (100 needed)"), std::string::npos) << none.message;
}

// The server tells of an xrun late, and only of the first of a row of late cycles: a note lost
// 25 ms after one it told of is left out, one lost 60 ms after is lost; cycles the client never
// saw leave their notes out too. Notices that come together after a silence were held up (seen
// from jackd 1.9.21 on a busy machine: none for 155 ms, then 32 within a cycle), so a note lost
// in the silence is left out; as many as two late cycles of the graph's three clients bring
// were not held up.
TEST (LiveGrading, XrunSpansReachPastTheXrunTheServerToldOf)
{
    const auto pattern = livePattern (48000.0, period, 600, 60.0);
    const auto single = std::find_if (pattern.groups.begin() + (ptrdiff_t) pattern.groups.size() / 2, pattern.groups.end(), [] (const Group& g)
                                      { return g.kind == "phase"; });
    ASSERT_NE (single, pattern.groups.end());
    const auto middle = single->notes.front();
    const size_t clients = 3;

    // `count` notices told within the cycle that holds the frame `after` the lost note.
    const auto together = [&] (int64_t after, size_t count)
    {
        const auto cycle = (middle + after) - (middle + after) % period;
        std::vector<int64_t> frames;

        for (size_t k = 0; k < count; ++k)
            frames.push_back (cycle + (int64_t) k / 4);

        return frames;
    };

    struct Case
    {
        const char* name;
        std::vector<int64_t> toldAt;
        bool cycleMissed; // the client never saw the lost note's cycle
        std::string verdict;
        size_t lost;
    };

    auto heldUp = together (5000, 32);
    heldUp.insert (heldUp.begin(), middle - 3360);
    auto notHeldUp = together (5000, 2 * clients);
    notHeldUp.insert (notHeldUp.begin(), middle - 3360);

    for (const auto& c : { Case { "told 25 ms before", { middle - 1200 }, false, "PASS", 0 },
                           Case { "told 60 ms before", { middle - 2880 }, false, "FAIL", 1 },
                           Case { "its cycle never seen", {}, true, "PASS", 0 },
                           Case { "32 notices in a cycle 104 ms after, none for 174 ms before", heldUp, false, "PASS", 0 },
                           Case { "two late cycles' notices 104 ms after", notHeldUp, false, "FAIL", 1 } })
    {
        SCOPED_TRACE (c.name);
        auto capture = captureOf (pattern, [&] (int64_t f)
                                  { return f == middle ? std::vector<double> {} : std::vector<double> { (double) f + period }; });

        if (c.cycleMissed)
            capture.cycleStarts.erase (std::find (capture.cycleStarts.begin(), capture.cycleStarts.end(), middle - middle % period));

        capture.xruns = c.toldAt.size();
        capture.xrunSpans = xrunSpansOf (c.toldAt, capture.xruns, capture.cycleStarts, period, 48000.0, pattern.end(), clients);
        const auto g = gradeLive (capture);
        EXPECT_EQ (g.verdict, c.verdict) << describe (g);
        EXPECT_EQ (g.lost, c.lost) << describe (g);
    }

    const auto held = heldUpNoticesOf (heldUp, period, clients);
    ASSERT_EQ (held.size(), 1u);
    EXPECT_EQ (held[0].since, middle - 3360);
    EXPECT_EQ (held[0].count, 32u);

    // More xruns than could be kept: everything after the last one kept is left out.
    const auto spans = xrunSpansOf ({ 1000 }, 5, {}, period, 48000.0, pattern.end(), clients);
    ASSERT_EQ (spans.size(), 2u);
    EXPECT_EQ (spans[1], (std::pair<int64_t, int64_t> { 1000 - 2400, pattern.end() }));
}
