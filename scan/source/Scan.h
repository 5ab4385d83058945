#pragma once

// vexlo-scan's library: reading a recording, finding its impulses, matching them to what was
// expected and reporting. The command-line program and its tests share it; its interface uses
// standard types only, so that neither needs the framework's headers.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexlo::scan
{
/** Exact comparison, meant: sample values and whole positions are compared bit for bit. */
inline bool same (double a, double b)
{
    return std::equal_to<double>() (a, b);
}

/** A file that cannot be used: the message names the file and the reason. */
class Error final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

//==============================================================================
struct Impulse
{
    /** In samples from the file's start; fractional when refined below the sample. */
    double position = 0.0;
    /** The sample's value for an exact impulse, the interpolated peak for a refined one. */
    double value = 0.0;
    /** A single non-zero sample between exact zeros: position and value are exact. */
    bool exact = false;
};

struct FindSettings
{
    /** Absolute threshold in dBFS; without it, relativeThresholdDb below the file's peak and 26 dB
        above its noise level, except in a file whose every non-zero sample stands alone (a
        render): there each is an impulse. */
    std::optional<double> thresholdDb;
    double relativeThresholdDb = -40.0;
    /** An event this close (in samples) to a larger one belongs to it. */
    int64_t minGap = 16;
    /** Only these channels (0-based); empty means every channel. */
    std::vector<int> channels;
};

struct Recording
{
    std::string path;
    double sampleRate = 0.0;
    int numChannels = 0;
    int64_t numFrames = 0;
    /** True when samples are stored with more precision than a float holds. */
    bool doublePrecision = false;
    /** The channels scanned (0-based) and the impulses found in each, in order. */
    std::vector<int> channels;
    std::vector<std::vector<Impulse>> impulses;
};

/** Streams the file in blocks (memory does not grow with its length) and finds every
    impulse. Throws Error for a file it cannot read. */
Recording scanFile (const std::string& path, const FindSettings& settings);

/** The peak of the band-limited signal through samples[0..n) nearest to index `near`, found
    by windowed-sinc interpolation; returns its position and signed value. */
Impulse refinePeak (const double* samples, int64_t n, int64_t near);

//==============================================================================
/** Note-on positions (non-zero velocity) of a Standard MIDI File, in samples at the given
    rate, with the file's time zero at `start`. Throws Error naming the file. */
std::vector<double> readMidiNoteOns (const std::string& path, double sampleRate, int64_t start);

/** The same from the file's bytes; `name` is used in messages. */
std::vector<double> parseMidiNoteOns (const void* data, size_t size, const std::string& name, double sampleRate, int64_t start);

/** Where a tempo begins: its sample (unrounded), the quarter note there and its length. */
struct TempoPoint
{
    double sample = 0.0, quarter = 0.0, samplesPerQuarter = 0.0;
};

/** A MIDI file's times in samples, unrounded where the note-ons fall between samples. */
struct MidiTimes
{
    /** The note-on positions as readMidiNoteOns places them. */
    std::vector<double> placed;
    /** The same note-ons before rounding to the sample, in the same order. */
    std::vector<double> exact;
    /** Where the tempo changes after the file's first tempo, in order. */
    std::vector<double> tempoChanges;
    /** Every note-on and every note-off (a note-on at velocity 0 too), each event once, at the
        nearest sample: what a host delivers, chords and note ends included. */
    std::vector<double> noteOnEvents, noteOffEvents;
    /** Quarters against samples from the file's start, every tempo of it in order; with its
        ticks per quarter. Empty (and 0) for a file timed in SMPTE frames. */
    std::vector<TempoPoint> tempoMap;
    int ticksPerQuarter = 0;
};

MidiTimes readMidiTimes (const std::string& path, double sampleRate, int64_t start);
MidiTimes parseMidiTimes (const void* data, size_t size, const std::string& name, double sampleRate, int64_t start);

//==============================================================================
struct Row
{
    int channel = 0; // 1-based, as printed
    std::optional<double> expected, found;
    double value = 0.0;
    bool exact = false;

    std::optional<double> offset() const
    {
        if (expected && found)
            return *found - *expected;

        return std::nullopt;
    }
};

struct Summary
{
    int matched = 0, missing = 0, extra = 0, found = 0;
    std::optional<double> latency, minOffset, maxOffset, stddev;
    /** The latency the tolerance is measured around. */
    double reference = 0.0;
    double tolerance = 0.0;
    bool withinTolerance = true;
};

struct MatchSettings
{
    double tolerance = 0.0;
    /** Empty means the common delay found. */
    std::optional<double> latency = 0.0;
};

/** The delay that lines up the most found impulses with expected ones: the common latency,
    even when it is longer than the gap between two expectations. */
double commonDelay (const std::vector<double>& expected, const std::vector<Impulse>& found, double window);

/** The `count` values that most votes name, most votes first; of equal votes, the one nearest
    0 first. Each value once. */
std::vector<int64_t> mostVoted (std::vector<int64_t> votes, size_t count);

/** Matches one to one around the common delay; rows in order of time. */
std::vector<Row> match (int channel, const std::vector<double>& expected, const std::vector<Impulse>& found);

/** Rows of a scan without expectations: every impulse found. */
std::vector<Row> listing (int channel, const std::vector<Impulse>& found);

Summary summarise (const std::vector<Row>& rows, const MatchSettings& settings, bool withExpectations);

//==============================================================================
struct Finding
{
    std::string kind; // "latency", "block-start", "block-late", "block-end-dropped", "capacity", "resolution", "drift", "step", "rounding", "duplicates", "unexplained"
    std::string text; // one line, for people
    /** In JSON order. A rounding's "direction" is -1 for down and +1 for up; JSON writes the word. */
    std::vector<std::pair<std::string, double>> numbers;
};

/** What a finding says of the host: "fault" (notes lost, doubled or moved); "limit" (a resolution
    coarser than the file's); "convention" (a time between two samples put on the earlier or the
    later one); "measurement" (a latency, which judges nothing). */
std::string findingClass (const std::string& kind);

/** What the diagnosis may know of the expectations besides their placed positions. */
struct Timeline
{
    /** Unrounded expected positions in samples, same order and size as the expected ones, where
        known (a MIDI file places notes between samples); empty otherwise. */
    std::vector<double> exact;
    /** Sample positions of the MIDI file's tempo changes after its first tempo. */
    std::vector<double> tempoChanges;
    /** The host's block size, where the caller knows it (e.g. from a render's name). */
    std::optional<int64_t> blockSize;
    /** Every note-on and note-off event the host is sent, in samples, where known (a MIDI file):
        a host that delivers only so many events a block loses notes by their count. */
    std::vector<double> noteOnEvents, noteOffEvents;
    /** The MIDI file's tempo map and ticks per quarter, where known: a host that keeps positions
        on a coarser grid of quarters moves notes by where they lie in the quarter. */
    std::vector<TempoPoint> tempoMap;
    int ticksPerQuarter = 0;
};

/** The models that explain where the found impulses landed against the expected ones, most
    specific first; `unexplained` when none does; empty for a clean result with no latency. */
std::vector<Finding> diagnose (const std::vector<double>& expected, const std::vector<Impulse>& found, double sampleRate, const Timeline& timeline);

//==============================================================================
struct Report
{
    std::string file, expectedFrom;
    double sampleRate = 0.0;
    int numChannels = 0;
    bool doublePrecision = false;
    std::vector<Row> rows;
    Summary summary;
    std::vector<Finding> diagnosis;
};

std::string formatTable (const Report& report);
std::string formatCsv (const Report& report);
std::string formatJson (const Report& report);

/** Draws offset against time, the tolerance band, missing and extra impulses into a PNG.
    Throws Error when the file cannot be written. */
void writePlot (const Report& report, const std::string& pngPath);

/** The value printed so that it reads back to the same number (float or double). */
std::string formatValue (double value, bool doublePrecision);

/** The value to at most `decimals` places, without trailing zeros: "2", "0.048", "-1.5". */
std::string decimalText (double value, int decimals);

//==============================================================================
/** A command line that cannot be used: the message says why; an empty one asks for the usage. */
class UsageError final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** What the programs share around their work: `work` returns the exit status and writes the
    report; --help (an empty UsageError) prints the usage as the report, with status 0; a usage
    error or a failure is a message on `err` naming the program, with status 2 and no report. */
int runProgram (const std::string& name, const char* usageText, std::string& out, std::string& err, const std::function<int()>& work);

/** The whole program: arguments (without the program name) in, exit status out, the report on
    `out` and errors on `err`. 0: everything within tolerance; 1: not; 2: usage or file error. */
int run (const std::vector<std::string>& args, std::string& out, std::string& err);
} // namespace vexlo::scan
