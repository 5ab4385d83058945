// A MIDI source's grading, on recordings that sources of known behaviour would make: the exact
// one passes with nothing to say; each faulty one is named as what it is, with its numbers;
// xruns leave their notes out; a source that plays something else, or too little, is said so
// and never passes. And the sweep pattern itself: its MIDI file holds the frames it says, and
// its note-ons reach every offset of a cycle.

#include "FaultySource.h"
#include "Scan.h"
#include "Source.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

using namespace vexlo::kit;
using namespace vexlo::kit::source;

namespace
{
constexpr int rate = 48000;

/** The recording a source with the fault makes of the pattern, the transport started at the
    start of a cycle that the recording's frame 1000 began. */
Recording recordingOf (const std::vector<double>& frames, faulty::Fault fault, int64_t period)
{
    Recording r;
    r.pattern = "source-sweep";
    r.sampleRate = rate;
    r.period = period;
    r.expected = frames;

    for (size_t i = 0; i < frames.size(); ++i)
        for (const auto at : faulty::playedAt (fault, i, std::llround (frames[i]), period))
            r.noteOns.push_back ({ at + 1000, at % period, at, 60, 127 });

    return r;
}

const live::LiveFinding* findingOf (const SourceGrade& g, const std::string& kind)
{
    for (const auto& f : g.diagnosis)
        if (f.kind == kind)
            return &f;

    return nullptr;
}

double numberOf (const live::LiveFinding& f, const std::string& name)
{
    for (const auto& [n, value] : f.numbers)
        if (n == name)
            return value;

    ADD_FAILURE() << f.kind << " has no number " << name;
    return NAN;
}

std::vector<std::string> kindsOf (const SourceGrade& g)
{
    std::vector<std::string> kinds;

    for (const auto& f : g.diagnosis)
        kinds.push_back (f.kind);

    return kinds;
}

//==============================================================================
TEST (SourcePattern, TheMidiFileHoldsTheFramesItSaysAndReachesEveryOffset)
{
    for (const auto sampleRate : supportedRates())
    {
        SCOPED_TRACE (sampleRate);
        const auto design = sweepPattern (sampleRate, 512);
        const auto frames = noteOnFrames (design, sampleRate);
        ASSERT_EQ (frames.size(), 512u);
        EXPECT_EQ (frames.front(), 0.0);

        // Whole frames an odd number apart: every offset of a cycle of 256 in 256 notes, of 512
        // in 512.
        const auto spacing = frames[1] - frames[0];
        EXPECT_EQ (spacing, std::round (spacing));
        EXPECT_EQ (std::llround (spacing) % 2, 1);

        for (const int64_t period : { 256, 512 })
        {
            std::set<int64_t> offsets;

            for (size_t i = 0; i < (size_t) period; ++i)
                offsets.insert (std::llround (frames[i]) % period);

            EXPECT_EQ (offsets.size(), (size_t) period) << period;
        }

        const auto path = std::filesystem::temp_directory_path() / ("vexlo-source-" + std::to_string (sampleRate) + ".mid");
        std::ofstream (path, std::ios::binary) << midiFileBytes (design);
        const auto read = vexlo::scan::readMidiNoteOns (path.string(), sampleRate, 0);
        ASSERT_EQ (read.size(), frames.size());

        for (size_t i = 0; i < read.size(); ++i)
            EXPECT_NEAR (read[i], frames[i], 1e-6) << i;
        std::filesystem::remove (path);
    }

    EXPECT_THROW (sweepPattern (22050, 10), Error);

    // On a coarse grid, the spacing that reaches the most: 13 ticks of 48 a quarter, 6,500
    // frames, every 4th offset. A grid with no whole frame in reach is refused.
    const auto coarse = noteOnFrames (sweepPattern (rate, 3, 48), rate);
    EXPECT_EQ (coarse, (std::vector<double> { 0.0, 6500.0, 13000.0 }));
    EXPECT_EQ (sweepPattern (rate, 3, 48).ticksPerQuarter, 48);
    EXPECT_THROW (sweepPattern (rate, 10, 97), Error);
}

TEST (SourceGrade, TheExactSourcePassesWithNothingToSay)
{
    const auto frames = noteOnFrames (sweepPattern (rate, 120), rate);

    for (const int64_t period : { 64, 256, 1024 })
    {
        const auto grade = gradeSource (recordingOf (frames, faulty::Fault::none, period));
        EXPECT_EQ (grade.verdict, "PASS") << period << ": " << grade.message;
        EXPECT_TRUE (grade.diagnosis.empty());
        EXPECT_EQ (grade.graded, 120u);
        EXPECT_EQ (*grade.latency, 0.0);
        EXPECT_EQ (grade.jitter.min, 0.0);
        EXPECT_EQ (grade.jitter.max, 0.0);
    }
}

// Each fault named as what it is, alone, with its numbers.
TEST (SourceGrade, EachFaultySourceIsNamedWithItsNumbers)
{
    const auto frames = noteOnFrames (sweepPattern (rate, 120), rate);

    const struct
    {
        faulty::Fault fault;
        int64_t period;
        std::vector<std::string> kinds;
        std::vector<std::tuple<std::string, std::string, double>> numbers;
    } cases[] = {
        { faulty::Fault::periodBound, 256, { "block-start" }, { { "block-start", "period", 256.0 }, { "block-start", "offset", 0.0 }, { "block-start", "due to", 255.0 }, { "block-start", "late", 0.0 }, { "block-start", "in their cycle", 120.0 } } },
        { faulty::Fault::periodBound, 1024, { "block-start" }, { { "block-start", "period", 1024.0 }, { "block-start", "due to", 1008.0 } } },
        { faulty::Fault::jitter, 256, { "jitter" }, { { "jitter", "min", -8.0 }, { "jitter", "max", 7.0 } } },
        { faulty::Fault::drift, 256, { "drift" }, { { "drift", "ppm", 300.0 } } },
        { faulty::Fault::lateNowAndThen, 256, { "cycles-late" }, { { "cycles-late", "notes", 12.0 }, { "cycles-late", "most", 1.0 } } },
        { faulty::Fault::lateNowAndThen, 64, { "cycles-late" }, { { "cycles-late", "notes", 12.0 }, { "cycles-late", "fewest", 1.0 } } },
        { faulty::Fault::dropped, 256, { "lost" }, { { "lost", "notes", 17.0 } } },
        { faulty::Fault::doubled, 256, { "doubled" }, { { "doubled", "notes", 13.0 } } },
        { faulty::Fault::latency, 256, { "latency" }, { { "latency", "latency", 64.0 } } },
    };

    for (const auto& c : cases)
    {
        const auto recording = recordingOf (frames, c.fault, c.period);
        const auto grade = gradeSource (recording);
        SCOPED_TRACE (formatSourceTable (recording, grade));

        EXPECT_EQ (grade.verdict, "FAIL");
        EXPECT_EQ (kindsOf (grade), c.kinds);

        for (const auto& [kind, name, value] : c.numbers)
            if (const auto* f = findingOf (grade, kind))
                EXPECT_NEAR (numberOf (*f, name), value, 0.5) << kind << " " << name;

        // Jitter is told from the latency most notes share: none here, the median of the
        // errors the source made, from 8 early to 7 late.
        if (c.fault == faulty::Fault::jitter)
            EXPECT_EQ (*grade.latency, 0.0);
    }
}

// A source on its own clock, recorded while no transport rolled: graded against the pattern
// laid from its first note-on, which tells jitter, drift and the cycle's start, never a latency.
TEST (SourceGrade, ASourceOnItsOwnClockIsGradedAgainstItsFirstNote)
{
    const auto frames = noteOnFrames (sweepPattern (rate, 120), rate);
    constexpr int64_t period = 256, startedAt = 12345;

    const struct
    {
        faulty::Fault fault;
        std::string verdict;
        std::vector<std::string> kinds;
    } cases[] = {
        { faulty::Fault::none, "PASS", {} },
        { faulty::Fault::latency, "PASS", {} },
        { faulty::Fault::drift, "FAIL", { "drift" } },
        { faulty::Fault::jitter, "FAIL", { "jitter" } },
        { faulty::Fault::lateNowAndThen, "FAIL", { "cycles-late" } },
    };

    for (const auto& c : cases)
    {
        Recording r;
        r.pattern = "source-sweep";
        r.sampleRate = rate;
        r.period = period;
        r.expected = frames;

        for (size_t i = 0; i < frames.size(); ++i)
            for (const auto at : faulty::playedAt (c.fault, i, std::llround (frames[i]), period))
                r.noteOns.push_back ({ startedAt + at, (startedAt + at) % period, std::nullopt, 60, 127 });

        const auto grade = gradeSource (r);
        SCOPED_TRACE (formatSourceTable (r, grade));
        EXPECT_TRUE (grade.relative);
        EXPECT_EQ (grade.verdict, c.verdict);
        EXPECT_EQ (kindsOf (grade), c.kinds);
    }

    // Bound to its own cycles, which begin where the recording's do.
    Recording bound;
    bound.pattern = "source-sweep";
    bound.sampleRate = rate;
    bound.period = period;
    bound.expected = frames;

    for (const auto e : frames)
    {
        const auto at = startedAt + std::llround (e);
        bound.noteOns.push_back ({ at - at % period, 0, std::nullopt, 60, 127 });
    }

    const auto grade = gradeSource (bound);
    EXPECT_EQ (kindsOf (grade), std::vector<std::string> { "block-start" }) << formatSourceTable (bound, grade);
}

// A MIDI clock's ticks, all alike, matched in order: at a period longer than their spacing
// (1,000 frames at 120 beats a minute), a clock bound to its cycles is told as such, and ticks
// lost leave the rest matched to their own.
TEST (SourceGrade, ClockTicksAreMatchedInOrder)
{
    const auto pattern = clockPattern (rate, 120.0, 5.0);
    const auto frames = noteOnFrames (pattern, rate);
    ASSERT_EQ (frames.size(), 241u);
    EXPECT_EQ (frames[1], 1000.0);

    for (const auto& [fault, period, kinds] : { std::tuple { faulty::Fault::none, int64_t { 1024 }, std::vector<std::string> {} },
                                                std::tuple { faulty::Fault::periodBound, int64_t { 1024 }, std::vector<std::string> { "block-start" } },
                                                std::tuple { faulty::Fault::jitter, int64_t { 256 }, std::vector<std::string> { "jitter" } },
                                                std::tuple { faulty::Fault::dropped, int64_t { 1024 }, std::vector<std::string> { "lost" } } })
    {
        auto r = recordingOf (frames, fault, period);
        r.pattern = "clock";
        r.clock = true;
        const auto grade = gradeSource (r);
        SCOPED_TRACE (formatSourceTable (r, grade));
        EXPECT_EQ (kindsOf (grade), kinds);

        // A tick lost is one tick lost: those after it are matched to their own.
        EXPECT_EQ (grade.lost, fault == faulty::Fault::dropped ? 34u : 0u);
    }

    EXPECT_EQ (gradeSource ([&]
                            {
                   auto r = recordingOf (frames, faulty::Fault::none, 256);
                   r.clock = true;
                   return r; }())
                   .message,
               "every tick on its frame, once");
    EXPECT_THROW (clockPattern (rate, 7.0, 5.0), Error);
}

TEST (SourceGrade, NotesAroundAnXrunAreLeftOutNotBlamed)
{
    const auto frames = noteOnFrames (sweepPattern (rate, 120), rate);
    auto recording = recordingOf (frames, faulty::Fault::none, 256);

    // An xrun as the 50th note was due: the server moved it a cycle on.
    const auto due = std::llround (frames[50]) + 1000;
    recording.xrunSpans.push_back ({ due - 300, due + 300 });
    recording.xruns = 1;

    for (auto& p : recording.noteOns)
        if (p.transport == std::llround (frames[50]))
        {
            p.frame += 256;
            *p.transport += 256;
        }

    const auto grade = gradeSource (recording);
    EXPECT_EQ (grade.verdict, "PASS") << grade.message;
    EXPECT_EQ (grade.leftOut, 1u);
    EXPECT_EQ (grade.graded, 119u);
}

TEST (SourceGrade, WhatCannotBeGradedIsSaidNeverPassed)
{
    const auto frames = noteOnFrames (sweepPattern (rate, 120), rate);

    auto silent = recordingOf (frames, faulty::Fault::none, 256);
    silent.noteOns.clear();

    // Note-ons at another spacing: another pattern, which no latency makes this one.
    auto another = recordingOf (frames, faulty::Fault::none, 256);

    for (size_t i = 0; i < another.noteOns.size(); ++i)
    {
        const auto at = (int64_t) i * 7919;
        another.noteOns[i] = { at + 1000, at % 256, at, 60, 127 };
    }

    auto shortened = recordingOf (frames, faulty::Fault::none, 256);
    shortened.noteOns.resize (fewestGraded - 1);

    const struct
    {
        const char* name;
        Recording recording;
        std::string message;
    } cases[] = {
        { "nothing played", silent, "no note-on came from the source" },
        { "another pattern", another, "the source played something other than the pattern: 102 of 120 note-ons near no note of it" },
        { "too few", shortened, "too few notes to grade: 19 of 120, 0 left out around 0 xruns" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto grade = gradeSource (c.recording);
        EXPECT_EQ (grade.verdict, "UNGRADED");
        EXPECT_EQ (grade.message, c.message);
    }
}

TEST (SourceGrade, TheJsonHoldsTheVerdictTheFindingsAndEveryNote)
{
    const auto frames = noteOnFrames (sweepPattern (rate, 40), rate);
    const auto recording = recordingOf (frames, faulty::Fault::periodBound, 256);
    const auto json = nlohmann::json::parse (formatSourceJson (recording, gradeSource (recording)));

    EXPECT_EQ (json["verdict"], "FAIL");
    EXPECT_EQ (json["diagnosis"][0]["kind"], "block-start");
    EXPECT_EQ (json["diagnosis"][0]["numbers"]["period"], 256);
    ASSERT_EQ (json["each_note"].size(), 40u);
    EXPECT_EQ (json["each_note"][1]["expected"], 6025);
    EXPECT_EQ (json["each_note"][1]["played"], 6025 - 6025 % 256);
    EXPECT_EQ (json["each_note"][1]["offset"], 0);
}
} // namespace
