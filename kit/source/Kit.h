#pragma once

// vexlo-kit's library: the MIDI test patterns and their manifest, and the grading of a host's
// renders of them. Reading, finding, matching, diagnosing and plotting come from vexlo-scan's
// library; the interface uses standard types only.

#include "Scan.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexlo::kit
{
/** A kit that cannot be written or a manifest that cannot be used: the message says why. */
class Error final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** The sample rates a kit can be written at. */
const std::vector<int>& supportedRates();

//==============================================================================
struct Tempo
{
    int64_t tick = 0;
    int64_t microsecondsPerQuarter = 500000;
};

struct Note
{
    int64_t tick = 0;
    int64_t length = 1; // in ticks
    int key = 60;
};

/** A pattern as its MIDI file holds it, in ticks. */
struct PatternDesign
{
    std::string name, tests, expectation;
    /** What the host must do beyond the settings every pattern needs. */
    std::vector<std::string> settings;
    int ticksPerQuarter = 480;
    std::vector<Tempo> tempi;
    std::vector<Note> notes;
    /** Where the render begins, and how a person finds that place in the host. */
    int64_t startTick = 0;
    std::string startText = "bar 1";
    std::vector<int64_t> markerTicks;
    /** Host resolutions (ticks per quarter) at which every note-on stays where it is. */
    std::vector<int> hostResolutions;
    /** Whether the note-ons are meant to lie between samples (expected at the nearest). */
    bool fractional = false;
    /** How far (in samples) a found impulse may lie from its expected place. */
    double tolerance = 0.0;
};

/** The patterns of a kit at the given rate. Throws Error for a rate the kit does not support. */
std::vector<PatternDesign> designKit (int sampleRate);

/** An option's value that must be a number above 0 and at most `largest`; a usage error names
    the option otherwise. */
double positiveOption (const std::string& option, const std::string& value, double largest);

/** The bytes of a pattern's Standard MIDI File (type 1: a conductor track and the notes). */
std::string midiFileBytes (const PatternDesign& design);

//==============================================================================
struct PhaseCoverage
{
    int64_t blockSize = 0;
    int64_t phasesReached = 0;
    bool firstSample = false, lastSample = false;
};

/** What the manifest says of one pattern. Positions are in samples from the render's first
    sample. */
struct PatternEntry
{
    std::string name, file, tests, expectation, renderFrom;
    std::vector<std::string> settings;
    /** The render's first sample on the MIDI file's time line, and how long it must run. */
    int64_t renderStart = 0;
    double renderSeconds = 0.0;
    int ticksPerQuarter = 480;
    std::vector<Tempo> tempi;
    std::vector<int> hostResolutions;
    /** Why the note-ons lie on whole samples, or where they do not. */
    std::string placement;
    bool fractional = false;
    double tolerance = 0.0;
    std::vector<double> marker;
    /** Every distinct note-on sample, those before the render's start too. */
    std::vector<double> noteOns;
    /** Note-ons before the render's start: a correct render holds nothing for them. */
    std::vector<double> silent;
    /** What vexlo-scan finds in a correct render: one impulse per note-on sample, and one
        halfway between two note-ons on adjacent samples. */
    std::vector<double> expected;
    /** The unrounded positions of `expected`, where they are fractional; empty otherwise. */
    std::vector<double> exact;
    std::vector<double> tempoChanges;
    std::vector<PhaseCoverage> coverage;
};

struct Manifest
{
    std::string writtenBy;
    double sampleRate = 0.0;
    std::vector<std::string> instructions;
    std::vector<PatternEntry> patterns;
};

/** The manifest of the designed patterns at the given rate. */
Manifest describeKit (const std::vector<PatternDesign>& designs, int sampleRate);

/** Writes every pattern's MIDI file and manifest.json into the folder (made when missing).
    Throws Error when the rate is not supported or a file cannot be written. */
Manifest writeKit (const std::string& folder, int sampleRate);

/** The manifest as JSON, and back. Parsing throws Error, naming the file and what is wrong. */
std::string manifestToJson (const Manifest& manifest);
Manifest parseManifest (const std::string& text, const std::string& name);
Manifest readManifest (const std::string& path);

//==============================================================================
enum class Verdict
{
    pass,
    /** No fault: only the host's limits or conventions, which the diagnosis names, moved notes. */
    passWithRemarks,
    fail,
    missing,
    wrongRate,
    otherPattern,
    unreadable
};

std::string verdictName (Verdict verdict);

enum class MarkerFit
{
    exact,
    approximate,
    notFound
};

struct RenderGrade
{
    std::string pattern;
    /** The file's name in the folder; empty for a missing render. */
    std::string render;
    std::optional<int64_t> blockSize;
    Verdict verdict = Verdict::fail;
    /** Why, in one line, where the render could not be graded against its pattern. */
    std::string message;
    /** The pattern whose marker and notes the render holds, where it is not its own. */
    std::string looksLike;
    MarkerFit marker = MarkerFit::notFound;
    /** Where the render's time zero lies against the pattern's (from its marker). */
    double latency = 0.0;
    /** The match against the pattern, every channel, and the diagnosis of the first. */
    scan::Report report;
};

struct Ignored
{
    std::string file, reason;
};

struct Grading
{
    std::string folder;
    Manifest manifest;
    std::vector<RenderGrade> renders;
    std::vector<Ignored> ignored;
    /** A pass with remarks counts as a failure. */
    bool strict = false;

    /** The renders that pass: with remarks too, unless strict. */
    int passed() const;
    int passedWithRemarks() const;
    /** 0 when every pattern has renders and each passes, 1 when not. */
    int status() const;
};

/** Grades the renders in the folder against the manifest (a missing one is a line of the
    grading, never an error). */
Grading gradeFolder (const std::string& folder, const Manifest& manifest);

/** Reads folder/manifest.json and grades. Throws Error when the manifest cannot be used. */
Grading grade (const std::string& folder, bool strict = false);

std::string formatGradeTable (const Grading& grading);
std::string formatGradeJson (const Grading& grading);
/** One self-contained page: the table, each render's diagnosis and plot (embedded), and what
    the manifest says of the kit. Throws Error when a plot cannot be drawn. */
std::string formatGradeHtml (const Grading& grading);

//==============================================================================
/** The whole program: arguments (without the program name) in, exit status out. patterns:
    0 or 2; grade: 0 when everything passes, 1 when not, 2 for a usage error or a manifest
    that cannot be used. */
int run (const std::vector<std::string>& args, std::string& out, std::string& err);
//==============================================================================
/** For a render whose diagnosis names a fault tied to blocks (capacity, block start, block end,
    block late): each expected impulse of the first channel and its place in its block. */
struct BlockPlacement
{
    std::string kind;
    int64_t block = 0;
    double phase = 0.0;
    /** A capacity: by each impulse's order in its block, how many were matched and missing. */
    bool byRank = false;
    std::vector<std::pair<size_t, size_t>> ranks;

    /** The others, as places in the block: where each impulse should have landed, where the
        impulses found did (matched or not: a note moved far is found apart from its place), and
        where those that nothing matched should have. */
    std::vector<double> expected, found, missing;
};

/** None where no finding is tied to blocks. */
std::optional<BlockPlacement> blockPlacement (const scan::Report& report);
/** The placement drawn, as a PNG data URI. */
std::string blockPlotUri (const BlockPlacement& placement);

} // namespace vexlo::kit
