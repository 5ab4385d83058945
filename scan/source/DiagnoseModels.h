#pragma once

// What the diagnosis's files share: the positions every model is fitted on, what a model is
// made of and how it is scored, and each family's fits, which the entry point in Diagnose.cpp
// tries in turn. Private to the library: Scan.h stays its interface.

#include "Scan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace vexlo::scan::diagnosis
{
/** Positions further out than this (centuries of audio) are not positions. */
constexpr double farthest = 1.0e15;
/** Arithmetic on refined positions is not exact: a rounding error is not a miss. */
constexpr double slack = 1.0e-9;

double median (std::vector<double> values);
double densest (std::vector<double> values, double width);

/** Sorts keeping equals in their order (std::stable_sort's buffer is deprecated in C++17). */
template <typename Item, typename Less>
void sortKeepingTies (std::vector<Item>& items, Less less)
{
    std::vector<size_t> order (items.size());
    std::iota (order.begin(), order.end(), (size_t) 0);
    std::sort (order.begin(), order.end(), [&] (size_t a, size_t b)
               { return less (items[a], items[b]) || (! less (items[b], items[a]) && a < b); });

    std::vector<Item> sorted;
    sorted.reserve (items.size());

    for (const auto i : order)
        sorted.push_back (std::move (items[i]));

    items = std::move (sorted);
}

//==============================================================================
/** Nearest-position queries that mostly move forward: each search gallops on from the last
    answer, so that a pass over sorted predictions costs little more than a merge. */
class Cursor final
{
public:
    explicit Cursor (const std::vector<double>& sortedPositions)
        : positions (sortedPositions)
    {
    }

    size_t lowerBound (double x)
    {
        const auto n = positions.size();
        size_t low = 0, high = last;

        if (last == 0 || positions[last - 1] < x)
        {
            low = last;
            high = last;
            size_t step = 1;

            while (high < n && positions[high] < x)
            {
                low = high + 1;
                high = std::min (n, high + step);
                step *= 2;
            }
        }

        last = (size_t) (std::lower_bound (positions.begin() + (ptrdiff_t) low, positions.begin() + (ptrdiff_t) high, x) - positions.begin());
        return last;
    }

    /** The index of the position nearest x; size() when there are none. */
    size_t nearest (double x)
    {
        const auto at = lowerBound (x);

        if (at == positions.size())
            return at == 0 ? at : at - 1;

        return at > 0 && x - positions[at - 1] < positions[at] - x ? at - 1 : at;
    }

    bool near (double x, double tolerance)
    {
        const auto j = nearest (x);
        return j < positions.size() && std::abs (positions[j] - x) <= tolerance + slack;
    }

private:
    const std::vector<double>& positions;
    size_t last = 0;
};

//==============================================================================
class Data final
{
public:
    Data (const std::vector<double>& expectedIn, const std::vector<Impulse>& foundIn, double rate, const Timeline& timeline);
    Data (const Data&) = delete;
    Data& operator= (const Data&) = delete;

    /** In order; the caller's own vectors where they already are. */
    const std::vector<double>& expected() const { return *expectedPositions; }
    /** Unrounded, in the same order; empty when unknown. */
    const std::vector<double>& exact() const { return *exactPositions; }
    const std::vector<Impulse>& impulses() const { return *foundImpulses; }

    /** The positions of the impulses, in order. */
    std::vector<double> found;
    bool exactRender = true;
    /** How far from its prediction an impulse still counts as explained: exact renders land
        on whole samples; refined positions come within a tenth of a sample. */
    double tolerance = 0.5;
    double sampleRate = 0.0;
    std::vector<double> tempoChanges;
    std::optional<int64_t> blockSize;
    /** The events the host is sent, in order; empty where unknown. */
    std::vector<double> noteOnEvents, noteOffEvents;
    /** The MIDI file's quarters against samples, in order; empty where unknown. */
    std::vector<TempoPoint> tempoMap;
    int ticksPerQuarter = 0;

    double quarterAt (double sample) const;
    double sampleAt (double quarter) const;

private:
    std::vector<double> ownExpected, ownExact;
    std::vector<Impulse> ownImpulses;
    const std::vector<double>* expectedPositions = &ownExpected;
    const std::vector<double>* exactPositions = &ownExact;
    const std::vector<Impulse>* foundImpulses = &ownImpulses;
};

double halfSmallestGap (const std::vector<double>& sorted);
double medianGap (const std::vector<double>& sorted);
std::vector<size_t> probeNotes (size_t n, size_t runs = 16, size_t runLength = 64);

//==============================================================================
struct Outcome
{
    /** Per note: it lands on an impulse where the model says. Per impulse: a note accounts for it. */
    std::vector<char> landed, claimed;
    size_t explained = 0, leftover = 0;

    std::vector<size_t> unexplainedNotes() const { return unset (landed); }
    std::vector<size_t> leftoverImpulses() const { return unset (claimed); }

private:
    static std::vector<size_t> unset (const std::vector<char>& flags)
    {
        std::vector<size_t> indices;

        for (size_t i = 0; i < flags.size(); ++i)
            if (flags[i] == 0)
                indices.push_back (i);

        return indices;
    }
};

Outcome evaluate (const Data& d, const std::vector<double>& predicted, double tolerance);

/** The outcome with each note the model misses paired, as the match pairs them, with an impulse
    it leaves near where the note was due: those are neither missing nor extra. */
Outcome withNearMissesPaired (const Data& d, const std::vector<double>& predicted, const Outcome& core);

//==============================================================================
enum class Basis
{
    nearest, // as placed: rounded to the nearest sample
    down, // truncated
    up
};

const std::vector<double>& basePositions (const Data& d, Basis basis, std::vector<double>& storage);

struct Drops
{
    int64_t block = 0, samples = 1;
    size_t explained = 0, contradicted = 0;
};

/** At most so many events a block reach the plug-in: as ranges where the data cannot tell
    closer. Events are counted only where the note-offs are known. */
struct Capacity
{
    int64_t block = 0;
    double phase = 0.0;
    int64_t noteOnsFrom = 0, noteOnsTo = 0;
    std::optional<std::pair<int64_t, int64_t>> events;
    size_t explained = 0, contradicted = 0;
    /** What the lost notes were: a chord's note-ons are one impulse. */
    size_t lostNoteOns = 0, lostImpulses = 0;
    /** The blocks that carried more than the capacity. */
    size_t blocksOver = 0;
};

struct Duplicates
{
    double distance = 0.0;
    size_t count = 0;
};

struct Jump
{
    double at = 0.0, by = 0.0;
    bool atTempoChange = false;
};

/** A stretch between tempo changes along which the offsets follow a line of their own. */
struct Stretch
{
    double from = 0.0, ratio = 1.0, latency = 0.0;
    bool atTempoChange = false, drifts = false, steps = false;
    /** For a step: how far the offsets jump where the piece begins. */
    double by = 0.0;
};

struct Model
{
    enum class Kind
    {
        shift,
        blockStart,
        drift,
        step,
        resolution
    };

    Kind kind = Kind::shift;
    Basis basis = Basis::nearest;
    double latency = 0.0;
    int64_t block = 0;
    double phase = 0.0, ratio = 1.0;
    /** A coarser grid's ticks per quarter, the notes it merged into another's impulse, and the
        impulses it splits off a pair of notes (which account for impulses, not for notes). */
    int64_t resolution = 0;
    Basis toGrid = Basis::nearest;
    size_t merged = 0;
    /** A rounding's notes on the other sample around their time, and how near to it they lie. */
    size_t otherSide = 0;
    double otherSideWithin = 0.0;
    std::vector<double> companions;
    std::string cause;
    std::vector<Jump> jumps;
    /** A drift that changes at tempo changes: one line a stretch. */
    std::vector<Stretch> pieces;
    std::vector<double> predicted;
    double tolerance = 0.5;
    int complexity = 0;
    Outcome outcome;
    std::optional<Drops> drops;
    std::optional<Capacity> capacity;
    std::optional<Duplicates> duplicates;

    size_t unexplainedNotes() const
    {
        return outcome.landed.size() - outcome.explained - (drops ? drops->explained : 0) + (drops ? drops->contradicted : 0)
               - (capacity ? capacity->explained : 0) + (capacity ? capacity->contradicted : 0);
    }

    size_t leftover() const { return outcome.leftover - (duplicates ? duplicates->count : 0); }
    size_t bad() const { return unexplainedNotes() + leftover(); }
};

struct Pair
{
    size_t note;
    double offset;
};

struct Line
{
    double slope = 0.0, intercept = 0.0;
    double at (double t) const { return slope * t + intercept; }
};

Model scored (const Data& d, Model model);
bool better (const Data& d, const Model& a, const Model& b);

//==============================================================================
// The families, each in a file of its own.

Model shiftModel (const Data& d, Basis basis, double delay, double window);
double spreadDelay (const Data& d);

std::optional<Model> fitBlockStart (const Data& d, double delay);
std::optional<Drops> fitDrops (const Data& d, const std::vector<double>& base, const Outcome& core);

std::vector<std::vector<Pair>> followSeeds (const Data& d, const std::vector<double>& t, double delay, double tolerance);
double driftTolerance (const Data& d);
std::optional<Model> fitDrift (const Data& d, const std::vector<double>& t, const std::vector<Pair>& pairs, double window);
std::optional<Model> fitTempoPieces (const Data& d, const std::vector<double>& t, const std::vector<Pair>& pairs, double window);
std::optional<Model> fitStep (const Data& d, const std::vector<Pair>& pairs);

std::optional<Model> fitResolution (const Data& d, const std::vector<double>& latencies);

std::optional<Capacity> fitCapacity (const Data& d, const std::vector<double>& base, double latency, const Outcome& core);

std::optional<Duplicates> fitDuplicates (const Data& d, const std::vector<double>& predicted, const Outcome& core);

//==============================================================================
// The words.

std::string numberText (double value, int decimals);
std::string plural (size_t count, const std::string& one, const std::string& many);
Finding unexplained (const Data& d, double delay);
std::vector<Finding> describe (const Data& d, const Model& m);
} // namespace vexlo::scan::diagnosis
