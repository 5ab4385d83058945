#pragma once

// Live MIDI graded: a pattern of note-ons played at known frames through a host, and what came
// back. The pattern and the grading use standard types only; playing it through JACK is in
// LiveJack.cpp, apart, so that the grading is tested on captures made up in the tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexlo::kit::live
{
/** Note-ons in groups: a single note, a chord (several at one frame, one impulse back) or a burst
    (several within one cycle). Groups lie far enough apart that whatever comes back between two
    belongs to the first. */
struct Group
{
    std::string kind; // "phase", "chord", "burst"
    /** Frames from the first cycle of the run, in order; a chord repeats its frame. */
    std::vector<int64_t> notes;
};

struct Pattern
{
    double sampleRate = 0.0;
    int64_t period = 0;
    /** The longest latency graded: an impulse further after its group's first note is not its. */
    int64_t window = 0;
    std::vector<Group> groups;

    size_t noteCount() const;
    /** The frame after which nothing more is played or awaited. */
    int64_t end() const;
};

/** About `notes` note-ons for a server of that period and rate: single notes at every offset of a
    cycle, chords of three, bursts of four within a cycle; no longer than `maxSeconds`. */
Pattern livePattern (double sampleRate, int64_t period, size_t notes, double maxSeconds);

/** A range of latencies in samples, as JACK gives a port's. */
struct LatencyRange
{
    int64_t min = 0, max = 0;

    bool operator== (const LatencyRange& other) const { return min == other.min && max == other.max; }
};

/** "16", or "32 to 544". */
std::string rangeText (const LatencyRange& range);

/** What a host's ports report it adds from its MIDI input to its audio output, each way. In JACK
    a port's playback latency is the time from its buffer to a physical output, its capture
    latency the time since the data entered at a physical input; a host derives its inputs'
    playback latency from its outputs' and its outputs' capture latency from its inputs', adding
    what it delays by. */
struct ReportedLatency
{
    /** Its inputs' playback latency less its outputs' (what a program that plays into it is told). */
    std::optional<LatencyRange> playback;
    /** Its outputs' capture latency less its inputs' (what a program that records it is told). */
    std::optional<LatencyRange> capture;
    /** The side a host derives gives one number where the other gives a range (a host that
        reports only its longest path): only the longest are compared. */
    bool playbackOneNumber = false, captureOneNumber = false;
};

/** What a run brought back, in frames from the pattern's first frame. */
struct Capture
{
    Pattern pattern;
    /** Impulse positions found on the first audio input. */
    std::vector<double> found;
    /** Frames at which each cycle began, in order, as the server ran them (a gap: cycles lost). */
    std::vector<int64_t> cycleStarts;
    /** Spans touched by an xrun: the notes played or due back in them are left out. */
    std::vector<std::pair<int64_t, int64_t>> xrunSpans;
    size_t xruns = 0;
    /** Cycles whose input was the cycle before's again, sample for sample, as after a late cycle
        the server did not tell of: their notes are left out too (in `xrunSpans`). */
    size_t repeatedCycles = 0;
    /** What the host's ports report, read from `hostPorts`. */
    ReportedLatency reported;

    /** The host's ports it was read from, as the server had them at the end of the run. */
    struct Port
    {
        std::string name;
        bool input = false;
        LatencyRange playback, capture;

        bool operator== (const Port& other) const
        {
            return name == other.name && input == other.input && playback == other.playback && capture == other.capture;
        }
    };

    std::vector<Port> hostPorts;
    /** The same ports after the server recomputed their latencies once more, nothing else having
        changed: a host whose figures move with each recomputation reports nothing to align to. */
    std::vector<Port> hostPortsAgain;
};

struct NoteResult
{
    int64_t sent = 0;
    /** Its offset in the cycle it was played in. */
    int64_t offset = 0;
    std::optional<double> latency;
    bool leftOut = false;
};

struct Statistics
{
    double min = 0.0, median = 0.0, p99 = 0.0, max = 0.0;
};

struct LiveFinding
{
    std::string kind; // "block-start", "cycles-late", "capacity", "lost", "doubled", "reported-latency", "reported-drift", "unexplained"
    std::string text;
    std::vector<std::pair<std::string, double>> numbers;
};

struct LiveGrade
{
    std::vector<NoteResult> notes;
    size_t graded = 0, lost = 0, doubled = 0, leftOut = 0;
    /** The latency most notes share, in samples; and each note's deviation from it. */
    std::optional<double> latency;
    Statistics jitter;
    std::vector<LiveFinding> diagnosis;
    /** PASS: every graded note back once, after one latency, which the ports report (the graph's
        cycle aside). FAIL otherwise; UNGRADED when too few notes remain. */
    std::string verdict;
    std::string message;
};

/** Notices of xruns that came more within one cycle than two late cycles bring: `count` of
    them at about `at`, after none since `since`. */
struct HeldUpNotices
{
    int64_t since = 0, at = 0;
    size_t count = 0;
};

std::vector<HeldUpNotices> heldUpNoticesOf (const std::vector<int64_t>& toldAt, int64_t period, size_t clients);

/** The spans whose notes are left out: around each xrun the server told of, at the frames
    `toldAt` (`told` in all, more than were kept: all after the last is left out), and over the
    cycles the client never saw (gaps in `cycleStarts`). A late cycle brings at most one notice
    for each of the graph's `clients` (the server's own among them); more within one cycle than
    two late cycles bring were held up on their way, so their span reaches back to the last
    notice before them. `clients` is 0 for frames the process callback found itself, which
    nothing holds up. */
std::vector<std::pair<int64_t, int64_t>> xrunSpansOf (const std::vector<int64_t>& toldAt, size_t told, const std::vector<int64_t>& cycleStarts, int64_t period, double sampleRate, int64_t end, size_t clients);

/** At least this many notes must remain after the xruns are left out. */
constexpr size_t fewestGraded = 100;

LiveGrade gradeLive (const Capture& capture);

/** What the host's ports report between them, each way; a way is unknown without ports on both
    sides. Ranges are taken min with min and max with max. */
ReportedLatency reportedLatency (const std::vector<Capture::Port>& hostPorts);

/** What the ports report each way, in words ("the ports report playback 16, capture 16"). */
std::string reportedText (const ReportedLatency& reported);
/** The host's ports and the latencies each reports, in a line. */
std::string portsText (const Capture& capture);
std::string formatLiveTable (const Capture& capture, const LiveGrade& grade);
std::string formatLiveJson (const Capture& capture, const LiveGrade& grade);
/** One self-contained page: the numbers, the diagnosis, each note's latency against its number,
    a histogram of the jitter, and the notes off the constant. */
std::string formatLiveHtml (const Capture& capture, const LiveGrade& grade);
} // namespace vexlo::kit::live
