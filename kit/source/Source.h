#pragma once

// A MIDI source graded: the pattern it is given (a MIDI file at a tempo, on the JACK transport's
// time line) and the note-ons it played into JACK, each with its frame, its offset in its cycle
// and the transport frame it was played at. Standard types only; recording through JACK is in
// SourceJack.cpp, apart, so that the grading is tested on recordings made up in the tests.

#include "Kit.h"
#include "Live.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexlo::kit::source
{
/** The sweep: note-ons an eighth to a quarter of a second apart at 120 beats a minute, each on
    a whole frame, their spacing an odd number of frames, so that in turn they reach every
    offset of any power-of-two cycle (at a coarse `resolution` in ticks a quarter, the spacing
    on its grid that reaches the most: at 48, every 4th). A source bound to its cycles plays
    them as a sawtooth. Throws Error for a rate the kit does not support, or a resolution with
    no spacing of whole frames. */
PatternDesign sweepPattern (int sampleRate, size_t notes, int resolution = 0);

/** MIDI clock: 24 ticks a quarter at `bpm`, for `seconds` from the transport's start, as notes
    of a pattern at 24 ticks a quarter. Throws Error for a rate the kit does not support, or a
    tempo that is not a positive whole number of microseconds a quarter. */
PatternDesign clockPattern (int sampleRate, double bpm, double seconds);

/** Each note-on's transport frame, from the pattern's tempo map. */
std::vector<double> noteOnFrames (const PatternDesign& design, int sampleRate);

/** One note-on as it was recorded. */
struct Played
{
    /** Server frames from the recording's first cycle. */
    int64_t frame = 0;
    /** Its offset in its cycle. */
    int64_t offset = 0;
    /** The transport frame it was played at (its cycle's, plus its offset), while rolling. */
    std::optional<int64_t> transport;
    int key = 0, velocity = 0;
};

struct Recording
{
    std::string pattern;
    double sampleRate = 0.0;
    int64_t period = 0;
    /** The events are MIDI clock ticks, all alike, matched to the pattern's in order. */
    bool clock = false;
    /** Where the pattern puts each note-on, in transport frames, in order. */
    std::vector<double> expected;
    std::vector<Played> noteOns;
    /** Recording frames touched by an xrun or a late cycle: the notes played in them, or due
        then, are left out. */
    std::vector<std::pair<int64_t, int64_t>> xrunSpans;
    size_t xruns = 0;
};

struct NoteResult
{
    double expected = 0.0;
    /** Where it was played, in transport frames, and at which offset of its cycle. */
    std::optional<int64_t> played, offset;
    size_t copies = 0;
    bool leftOut = false;
};

struct SourceGrade
{
    std::vector<NoteResult> notes;
    size_t graded = 0, lost = 0, doubled = 0, leftOut = 0;
    /** Note-ons near no note of the pattern. */
    size_t unmatched = 0;
    /** No note-on came while the transport rolled: the source runs on its own clock, and is
        graded against the pattern laid from its first note-on, which tells no latency. */
    bool relative = false;
    /** The error most notes share (played less expected), in samples. */
    std::optional<double> latency;
    /** Each note's deviation from that error, those a whole number of cycles late aside. */
    live::Statistics jitter;
    std::vector<live::LiveFinding> diagnosis;
    /** PASS: every note played once, on its frame. FAIL otherwise; UNGRADED when too few notes
        remain or the source played something else. */
    std::string verdict;
    std::string message;
};

/** At least this many notes must remain after the xruns are left out. */
constexpr size_t fewestGraded = 20;

SourceGrade gradeSource (const Recording& recording);

std::string formatSourceTable (const Recording& recording, const SourceGrade& grade);
std::string formatSourceJson (const Recording& recording, const SourceGrade& grade);
} // namespace vexlo::kit::source
