// The diagnosis: which fault put the impulses where they are. Every kind on positions made
// here, with the numbers it must give; the faults real data carries together (stray notes,
// rounding noise, a latency beside a block fault); and through the whole program on files
// written here: the table line, the JSON array, the CSV comment and what the program knows
// besides the positions (tempo changes, unrounded MIDI times, the block size in a name).

#include "Scan.h"
#include "TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

using namespace vexlo::scan;
using namespace vexlo::scantest;

namespace
{
const auto dropped = std::numeric_limits<double>::quiet_NaN();

/** Note positions as a MIDI file holds them: gaps drawn between `shortest` and `longest`. */
std::vector<double> irregularNotes (size_t count, unsigned seed, int shortest = 300, int longest = 3000)
{
    std::mt19937 random (seed);
    std::uniform_int_distribution<int> gap (shortest, longest);
    std::vector<double> notes;

    for (double p = 1000.0; notes.size() < count; p += gap (random))
        notes.push_back (p);

    return notes;
}

/** Moves every `every`-th note onto a place in its block, so that a fault there has notes to act on. */
std::vector<double> withSomeAt (std::vector<double> notes, size_t every, double block, double place)
{
    for (size_t i = every / 2; i < notes.size(); i += every)
        notes[i] += place - std::fmod (notes[i], block);

    std::sort (notes.begin(), notes.end());
    return notes;
}

/** Where each note landed (NaN: it did not), as exact impulses, one per sample. */
std::vector<Impulse> landed (const std::vector<double>& notes, const std::function<double (double)>& where, bool exact = true)
{
    std::vector<double> positions;

    for (const auto n : notes)
        if (const auto p = where (n); ! std::isnan (p))
            positions.push_back (p);

    std::sort (positions.begin(), positions.end());
    positions.erase (std::unique (positions.begin(), positions.end()), positions.end());

    std::vector<Impulse> impulses;

    for (const auto p : positions)
        impulses.push_back ({ p, 0.5, exact });

    return impulses;
}

double blockStart (double position, double block, double phase)
{
    return position - std::fmod (std::fmod (position - phase, block) + block, block);
}

std::string kindsOf (const std::vector<Finding>& findings)
{
    std::string kinds;

    for (const auto& f : findings)
        kinds += (kinds.empty() ? "" : " ") + f.kind;

    return kinds;
}

std::string describe (const std::vector<Finding>& findings)
{
    std::ostringstream out;

    for (const auto& f : findings)
    {
        out << "\n  " << f.kind << ": " << f.text << " |";

        for (const auto& [name, value] : f.numbers)
            out << " " << name << "=" << value;
    }

    return out.str();
}

struct Number
{
    size_t finding;
    std::string name;
    double value, within;
};

struct Case
{
    std::string what;
    std::vector<double> expected;
    std::vector<Impulse> found;
    Timeline timeline;
    std::string kinds;
    std::vector<Number> numbers;
    std::string inText;
};

void check (const Case& c)
{
    SCOPED_TRACE (c.what);
    const auto findings = diagnose (c.expected, c.found, 48000.0, c.timeline);
    ASSERT_EQ (kindsOf (findings), c.kinds) << describe (findings);

    for (const auto& n : c.numbers)
    {
        const auto& numbers = findings[n.finding].numbers;
        const auto at = std::find_if (numbers.begin(), numbers.end(), [&] (const auto& x)
                                      { return x.first == n.name; });
        ASSERT_NE (at, numbers.end()) << n.name << describe (findings);
        EXPECT_NEAR (at->second, n.value, n.within) << n.name << describe (findings);
    }

    if (! c.inText.empty())
    {
        std::string text;

        for (const auto& f : findings)
            text += f.text + "\n";

        EXPECT_NE (text.find (c.inText), std::string::npos) << text;
    }

    for (const auto& f : findings)
        EXPECT_EQ (f.text.find ('\n'), std::string::npos) << f.text;
}

/** Positions a MIDI file places between samples: what each note's unrounded time is, and the
    nearest sample it is placed at. */
struct Between
{
    std::vector<double> exact, placed;
};

Between notesBetweenSamples (size_t count, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<double> fraction (0.0, 1.0);
    Between b;

    for (const auto n : irregularNotes (count, seed))
    {
        b.exact.push_back (n + fraction (random));
        b.placed.push_back (std::floor (b.exact.back() + 0.5));
    }

    return b;
}

std::vector<Impulse> atPositions (const std::vector<double>& positions)
{
    return landed (positions, [] (double x)
                   { return x; });
}

// Where a note lands under each fault.
using Landing = std::function<double (double)>;

Landing shifted (double by)
{
    return [by] (double x)
    { return x + by; };
}

Landing movedToBlockStart (double block, double phase, double latency = 0.0)
{
    return [=] (double x)
    { return blockStart (x, block, phase) + latency; };
}

/** The notes on the last `samples` samples of each block dropped, the others `latency` late. */
Landing droppedAtBlockEnds (double block, double samples, double latency = 0.0)
{
    return [=] (double x)
    { return std::fmod (x, block) >= block - samples ? dropped : x + latency; };
}

/** Rendered at another rate or tempo: scaled, rounded to the sample, `latency` late. */
Landing scaled (double ratio, double latency = 0.0)
{
    return [=] (double x)
    { return std::round (x * ratio) + latency; };
}

/** Offsets that jump by `by` at each of `at`, on top of `latency`. */
Landing stepped (std::vector<std::pair<double, double>> jumps, double latency = 0.0)
{
    return [=] (double x)
    {
        auto offset = latency;

        for (const auto& [at, by] : jumps)
            offset += x >= at ? by : 0.0;

        return x + offset;
    };
}

/** Landings of a recording: refined positions, off by a few hundredths of a sample. */
Landing jittered (Landing where, unsigned seed)
{
    auto random = std::make_shared<std::mt19937> (seed);
    return [=] (double x)
    { return where (x) + std::uniform_real_distribution<double> (-0.05, 0.05) (*random); };
}

/** A file's tempi, `quarter` samples a quarter from sample 0, then each of `changes` (at a
    quarter, that many samples a quarter). */
Timeline tempoMap (int ticksPerQuarter, double quarter, std::vector<std::pair<double, double>> changes = {})
{
    Timeline t;
    t.ticksPerQuarter = ticksPerQuarter;
    t.tempoMap.push_back ({ 0.0, 0.0, quarter });

    for (const auto& [at, samples] : changes)
    {
        const auto& last = t.tempoMap.back();
        t.tempoMap.push_back ({ last.sample + (at - last.quarter) * last.samplesPerQuarter, at, samples });
        t.tempoChanges.push_back (t.tempoMap.back().sample);
    }

    return t;
}

/** A host that keeps `perQuarter` positions a quarter along the map: each note at the nearest
    (or, `toEarlier`, at the one at or before it), then truncated to the sample or put on the
    nearest. */
Landing onGrid (const Timeline& map, int perQuarter, bool truncates, bool toEarlier = false)
{
    return [=] (double x)
    {
        const auto& m = map.tempoMap;
        auto p = m.front();

        for (const auto& q : m)
            if (q.sample <= x)
                p = q;

        const auto quarter = p.quarter + (x - p.sample) / p.samplesPerQuarter;
        const auto point = std::floor (quarter * perQuarter + (toEarlier ? 1.0e-9 : 0.5)) / perQuarter;

        for (const auto& q : m)
            if (q.quarter <= point)
                p = q;

        const auto y = p.sample + (point - p.quarter) * p.samplesPerQuarter;
        return truncates ? std::floor (y + 1.0e-6) : std::floor (y + 0.5);
    };
}

/** Where a host that truncates, or rounds up, places notes between samples; `latency` late. */
std::vector<double> hostPlaced (const std::vector<double>& exact, bool truncates, double latency = 0.0)
{
    std::vector<double> p;

    for (const auto x : exact)
        p.push_back ((truncates ? std::floor (x) : std::ceil (x)) + latency);

    return p;
}
} // namespace

//==============================================================================
// Each kind of fault, fitted on where the impulses are, with the numbers it is known by.
TEST (DiagnoseModels, EachFaultIsNamedWithItsNumbers)
{
    const auto notes = irregularNotes (3000, 1);
    const auto chords = irregularNotes (3000, 2, 100, 2000);
    const auto blockEnds = withSomeAt (notes, 100, 512.0, 511.0);
    const auto lastTwo = withSomeAt (withSomeAt (notes, 90, 1000.0, 998.0), 70, 1000.0, 999.0);
    const auto between = notesBetweenSamples (3000, 3);

    Timeline block256;
    block256.blockSize = 256;

    // A tempo change between two notes, the offsets jumping there.
    const auto tempoChange = notes[1200] + 10.0;
    Timeline withTempo;
    withTempo.tempoChanges = { notes[400] + 3.0, tempoChange };

    Timeline unrounded;
    unrounded.exact = between.exact;

    // A host that truncates its own times, which lie a hair later than the file's: a time within
    // 0.05 of the next sample lands on it.
    auto ownTimes = hostPlaced (between.exact, true);

    for (size_t i = 0; i < ownTimes.size(); ++i)
        ownTimes[i] = std::floor (between.exact[i] + 0.05);

    auto loop = atPositions (notes);

    for (size_t i = 1000; i < 1040; ++i)
        loop.push_back ({ notes[i] + 96000.0, 0.5, true });

    std::sort (loop.begin(), loop.end(), [] (const Impulse& a, const Impulse& b)
               { return a.position < b.position; });

    // Notes two samples apart, then further apart: a latency far longer than the votes around a
    // note reach.
    std::vector<double> denseGrid;

    for (int i = 0; i < 8192; ++i)
        denseGrid.push_back (1000.0 + 2.0 * i);

    for (int i = 0; i < 4096; ++i)
        denseGrid.push_back (20000.0 + 97.0 * i);

    // A host that holds the first tempo through two changes: each stretch after one scaled by
    // the ratio of the tempi, from where the host is when it begins.
    const auto firstChange = notes[800] + 7.0, secondChange = notes[1600] + 3.0;
    Timeline twoChanges;
    twoChanges.tempoChanges = { firstChange, secondChange };
    const Landing tempoIgnored = [=] (double x)
    {
        if (x < firstChange)
            return x;

        const auto atSecond = firstChange + (secondChange - firstChange) * 0.8;
        return std::round (x < secondChange ? firstChange + (x - firstChange) * 0.8 : atSecond + (x - secondChange) * 400000.0 / 471232.0);
    };

    // Notes 41 samples apart, the 243 in [200000, 210000) played again after it: the repeats
    // fall between notes. A whole number of gaps more or less explains them as well; the distance
    // named is the shortest that puts them a gap or more after the last note they repeat.
    std::vector<double> sweep;

    for (int i = 0; i < 8192; ++i)
        sweep.push_back (900.0 + 41.0 * i);

    auto spanTwice = atPositions (sweep);

    for (const auto x : sweep)
        if (x >= 200000.0 && x < 210000.0)
            spanTwice.push_back ({ x + 10000.0, 0.5, true });

    std::sort (spanTwice.begin(), spanTwice.end(), [] (const Impulse& a, const Impulse& b)
               { return a.position < b.position; });

    // One tick a sample at 120 bpm; and a file of 480 ticks a quarter that changes to 150 bpm.
    const auto fine = tempoMap (24000, 24000.0);
    const auto twoTempi = tempoMap (480, 24000.0, { { 40.0, 19200.0 } });

    std::mt19937 random (5);
    std::uniform_int_distribution<int> scatter (-500, 500);
    const Landing scattered = [&] (double x)
    { return x + scatter (random); };

    // clang-format off
    const std::vector<Case> cases {
        { "a chain's latency", notes, landed (notes, shifted (64.0)), {},
          "latency", { { 0, "samples", 64.0, 0.0 } }, "64 samples (1.333 ms)" },
        { "a converter's fractional latency, refined positions", notes, landed (notes, shifted (119.728), false), {},
          "latency", { { 0, "samples", 119.728, 1.0e-6 } }, "" },
        { "moved to the start of 300-sample blocks beginning at 37", notes, landed (notes, movedToBlockStart (300.0, 37.0)), {},
          "block-start", { { 0, "block", 300.0, 0.0 }, { 0, "phase", 37.0, 0.0 } }, "" },
        { "two blocks late, the host's block size known", notes, landed (notes, shifted (512.0)), block256,
          "block-late", { { 0, "block", 256.0, 0.0 }, { 0, "blocks", 2.0, 0.0 } }, "" },
        { "the same without the block size is a latency", notes, landed (notes, shifted (512.0)), {},
          "latency", { { 0, "samples", 512.0, 0.0 } }, "" },
        { "the notes on the last sample of a 512-sample block dropped", blockEnds, landed (blockEnds, droppedAtBlockEnds (512.0, 1.0)), {},
          "block-end-dropped", { { 0, "block", 512.0, 0.0 }, { 0, "samples", 1.0, 0.0 } }, "" },
        { "the last two samples of a 1000-sample block dropped", lastTwo, landed (lastTwo, droppedAtBlockEnds (1000.0, 2.0)), {},
          "block-end-dropped", { { 0, "block", 1000.0, 0.0 }, { 0, "samples", 2.0, 0.0 } }, "last 2 samples" },
        { "rendered at 44.1 kHz, placed at 48 kHz", notes, landed (notes, scaled (44100.0 / 48000.0)), {},
          "drift", { { 0, "ratio", 44100.0 / 48000.0, 1.0e-12 } }, "rendered at 44100 Hz but placed as 48000 Hz" },
        { "tempo 120 read as 119.88", notes, landed (notes, scaled (1.001)), {},
          "drift", { { 0, "ratio", 1.001, 1.0e-12 } }, "119.88" },
        { "a clock 0.25 % slow", chords, landed (chords, scaled (1.0025)), {},
          "drift", { { 0, "ratio", 1.0025, 1.0e-6 } }, "sample-rate or tempo mismatch" },
        { "offsets jumping by +240 at a tempo change", notes, landed (notes, stepped ({ { tempoChange, 240.0 } })), withTempo,
          "step", { { 0, "at", tempoChange, 0.0 }, { 0, "by", 240.0, 0.0 } }, "where the tempo changes" },
        { "two steps, no tempo change, on top of a latency", notes, landed (notes, stepped ({ { notes[1000], 5000.0 }, { notes[2000], -700.0 } }, 30.0)), {},
          "step step latency", { { 0, "at", notes[1000], 0.0 }, { 0, "by", 5000.0, 0.0 }, { 1, "at", notes[2000], 0.0 }, { 1, "by", -700.0, 0.0 }, { 2, "samples", 30.0, 0.0 } }, "" },
        { "notes between samples truncated", between.placed, atPositions (hostPlaced (between.exact, true)), unrounded,
          "rounding", { { 0, "direction", -1.0, 0.0 } }, "truncates" },
        { "notes between samples truncated, a hair later", between.placed, atPositions (ownTimes), unrounded,
          "rounding", { { 0, "direction", -1.0, 0.0 }, { 0, "other_side_within", 0.05, 0.05 } }, "within 0.0" },
        { "notes between samples rounded up", between.placed, atPositions (hostPlaced (between.exact, false)), unrounded,
          "rounding", { { 0, "direction", 1.0, 0.0 } }, "rounds up" },
        { "40 notes around a loop point played twice", notes, loop, {},
          "duplicates", { { 0, "distance", 96000.0, 0.0 } }, "40 extra impulses" },
        { "a latency of 1234 on notes two samples apart", denseGrid, landed (denseGrid, shifted (1234.0)), {},
          "latency", { { 0, "samples", 1234.0, 0.0 } }, "" },
        { "tempo changes ignored", notes, landed (notes, tempoIgnored), twoChanges,
          "drift drift", { { 0, "ratio", 0.8, 1.0e-5 }, { 0, "from", firstChange, 0.0 }, { 1, "ratio", 400000.0 / 471232.0, 1.0e-5 }, { 1, "from", secondChange, 0.0 } },
          "from the tempo change at sample" },
        { "kept at 1920 ticks a quarter, truncated to the sample", denseGrid, landed (denseGrid, onGrid (fine, 1920, true)), fine,
          "resolution rounding", { { 0, "ticks_per_quarter", 1920.0, 0.0 }, { 0, "samples", 12.5, 1.0e-9 }, { 0, "bpm", 120.0, 1.0e-9 }, { 1, "direction", -1.0, 0.0 } },
          "positions kept at 1/1920 of a quarter (12.5 samples at 120 bpm): notes moved by up to 6.25 samples, adjacent notes merged" },
        { "kept at 960 ticks a quarter, on whole samples", denseGrid, landed (denseGrid, onGrid (fine, 960, false)), fine,
          "resolution", { { 0, "ticks_per_quarter", 960.0, 0.0 }, { 0, "samples", 25.0, 1.0e-9 } }, "the file has 24000 ticks a quarter" },
        { "kept at the earlier of 1920 ticks a quarter", denseGrid, landed (denseGrid, onGrid (fine, 1920, true, true)), fine,
          "resolution rounding", { { 0, "ticks_per_quarter", 1920.0, 0.0 }, { 0, "grid", -1.0, 0.0 } }, "each note moved to the point at or before it, by up to 12.5 samples" },
        { "kept at 7 points a quarter through a change of tempo", notes, landed (notes, onGrid (twoTempi, 7, false)), twoTempi,
          "resolution", { { 0, "ticks_per_quarter", 7.0, 0.0 } }, "at 120 bpm, 2742.857 samples at 150 bpm" },
        { "a tempo map and nothing moved", notes, atPositions (notes), twoTempi, "", {}, "" },
        { "a span played again on an even grid", sweep, spanTwice, {},
          "duplicates", { { 0, "distance", 10000.0, 0.0 } }, "" },
        { "offsets with no pattern", notes, landed (notes, scattered), {},
          "unexplained", {}, "no model fits" },
    };
    // clang-format on

    for (const auto& c : cases)
        check (c);
}

// What real data carries at once: a fault among a handful of wrong notes, with rounding noise,
// beside a latency, over notes denser than the block, at the extremes of the block sizes.
TEST (DiagnoseModels, HoldOnRealData)
{
    const auto notes = irregularNotes (3000, 11);
    const auto sparse = irregularNotes (500, 12, 9000, 20000);
    const auto between = notesBetweenSamples (3000, 13);
    const auto blockEnds = withSomeAt (notes, 100, 512.0, 511.0);

    std::vector<double> dense;

    for (int i = 0; i < 20000; ++i)
        dense.push_back (700.0 + 100.0 * i);

    // A handful of notes missing and as many strays, among thousands.
    std::vector<double> wrong;

    for (size_t i = 300; i < notes.size(); i += 600)
        wrong.push_back (notes[i]);

    const Landing missingSome = [&] (double x)
    { return std::binary_search (wrong.begin(), wrong.end(), x) ? dropped : blockStart (x, 512.0, 0.0); };
    auto strays = landed (notes, missingSome);

    for (int i = 0; i < 5; ++i)
        strays.push_back ({ 12345.0 + 777777.0 * i, 0.5, true });

    std::sort (strays.begin(), strays.end(), [] (const Impulse& a, const Impulse& b)
               { return a.position < b.position; });

    Timeline block1024;
    block1024.exact = between.exact;
    block1024.blockSize = 1024;

    // Notes between samples, some of them on the last sample of a block once truncated.
    const auto betweenEnds = withSomeAt (between.exact, 100, 512.0, 511.4);
    Timeline endsUnrounded;
    endsUnrounded.exact = betweenEnds;
    std::vector<double> endsPlaced;

    for (const auto x : betweenEnds)
        endsPlaced.push_back (std::floor (x + 0.5));

    const auto endsTruncated = landed (hostPlaced (betweenEnds, true), droppedAtBlockEnds (512.0, 1.0));

    // One note a beat, a beat no whole number of samples; the host truncates its own times,
    // which run a little late, so that notes just below a sample land on it. Every note is found
    // within a sample: nothing is missing or extra, and nothing but the truncation is said.
    Between beats;
    std::vector<double> hostBeats;

    for (int k = 0; k < 1019; ++k)
    {
        beats.exact.push_back (1000.0 + 22619.136 * k);
        beats.placed.push_back (std::floor (beats.exact.back() + 0.5));
        hostBeats.push_back (std::floor (beats.exact.back() + 0.09 * k / 1019.0));
    }

    Timeline beatsUnrounded;
    beatsUnrounded.exact = beats.exact;

    // clang-format off
    const std::vector<Case> cases {
        { "a block fault among five missing notes and five strays", notes, strays, {},
          "block-start", { { 0, "block", 512.0, 0.0 }, { 0, "phase", 0.0, 0.0 } }, "do not fit" },
        { "rounding noise on a block late", between.placed, atPositions (hostPlaced (between.exact, true, 1024.0)), block1024,
          "block-late rounding", { { 0, "block", 1024.0, 0.0 }, { 0, "blocks", 1.0, 0.0 }, { 1, "direction", -1.0, 0.0 } }, "" },
        { "rounding noise on dropped block ends", endsPlaced, endsTruncated, endsUnrounded,
          "block-end-dropped rounding", { { 0, "block", 512.0, 0.0 }, { 1, "direction", -1.0, 0.0 } }, "" },
        { "truncated from times running a little late", beats.placed, atPositions (hostBeats), beatsUnrounded,
          "rounding", { { 0, "direction", -1.0, 0.0 } }, "" },
        { "a latency beside a block-start fault", notes, landed (notes, movedToBlockStart (300.0, 37.0, 100.0)), {},
          "block-start latency", { { 0, "block", 300.0, 0.0 }, { 0, "phase", 37.0, 0.0 }, { 1, "samples", 100.0, 0.0 } }, "" },
        { "a latency beside dropped block ends", blockEnds, landed (blockEnds, droppedAtBlockEnds (512.0, 1.0, 250.0)), {},
          "block-end-dropped latency", { { 0, "block", 512.0, 0.0 }, { 1, "samples", 250.0, 0.0 } }, "" },
        { "the latency a whole number of the dropped blocks", blockEnds, landed (blockEnds, droppedAtBlockEnds (512.0, 1.0, 1024.0)), {},
          "block-end-dropped block-late", { { 0, "block", 512.0, 0.0 }, { 1, "block", 512.0, 0.0 }, { 1, "blocks", 2.0, 0.0 } }, "" },
        { "notes every 100 samples moved by up to 4095", dense, landed (dense, movedToBlockStart (4096.0, 0.0)), {},
          "block-start", { { 0, "block", 4096.0, 0.0 }, { 0, "phase", 0.0, 0.0 } }, "" },
        { "the largest block", sparse, landed (sparse, movedToBlockStart (8192.0, 5000.0)), {},
          "block-start", { { 0, "block", 8192.0, 0.0 }, { 0, "phase", 5000.0, 0.0 } }, "" },
        { "the smallest block", notes, landed (notes, movedToBlockStart (16.0, 3.0)), {},
          "block-start", { { 0, "block", 16.0, 0.0 }, { 0, "phase", 3.0, 0.0 } }, "" },
        { "a drift on refined positions", notes, landed (notes, jittered ([] (double x) { return x * 44100.0 / 48000.0 + 12.3; }, 17), false), {},
          "drift latency", { { 0, "ratio", 44100.0 / 48000.0, 0.0 }, { 1, "samples", 12.3, 0.05 } }, "" },
        { "a step on refined positions", notes, landed (notes, jittered (stepped ({ { notes[1500], 2000.0 } }), 18), false), {},
          "step", { { 0, "at", notes[1500], 0.0 }, { 0, "by", 2000.0, 0.1 } }, "" },
    };
    // clang-format on

    for (const auto& c : cases)
        check (c);
}

// A clean result says nothing; nothing found, or nothing expected, is said as it is.
TEST (DiagnoseModels, CleanResultsSayNothingAndEmptyOnesSaySo)
{
    const auto notes = irregularNotes (500, 21);

    EXPECT_TRUE (diagnose (notes, atPositions (notes), 48000.0, {}).empty());
    EXPECT_TRUE (diagnose (notes, landed (notes, jittered (shifted (0.0), 22), false), 48000.0, {}).empty());
    EXPECT_TRUE (diagnose ({}, {}, 48000.0, {}).empty());

    const auto nothingFound = diagnose (notes, {}, 48000.0, {});
    ASSERT_EQ (kindsOf (nothingFound), "unexplained");
    EXPECT_NE (nothingFound[0].text.find ("none of the 500 expected impulses"), std::string::npos) << nothingFound[0].text;

    const auto nothingExpected = diagnose ({}, atPositions (notes), 48000.0, {});
    ASSERT_EQ (kindsOf (nothingExpected), "unexplained");
    EXPECT_NE (nothingExpected[0].text.find ("500 impulses were found"), std::string::npos) << nothingExpected[0].text;
}

//==============================================================================
namespace
{
constexpr uint16_t ppq = 960;

/** Notes a MIDI file places at 48 kHz and 120 bpm (25 samples a tick), at irregular ticks. */
std::vector<MidiNote> midiNotes (size_t count, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_int_distribution<uint32_t> gap (12, 140);
    std::vector<MidiNote> notes;

    for (uint32_t tick = 40; notes.size() < count; tick += gap (random))
        notes.push_back ({ tick, 100 });

    return notes;
}

/** A float WAV with an impulse where each of the positions is, one channel each. */
void writeImpulses (const std::string& path, int sampleRate, const std::vector<std::vector<double>>& channels, double length)
{
    Channels samples;

    for (const auto& positions : channels)
    {
        samples.emplace_back ((size_t) length, 0.0);

        for (const auto p : positions)
            samples.back()[(size_t) p] = 0.5;
    }

    writeAudio (path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, sampleRate, samples);
}

std::vector<double> moved (const std::vector<double>& positions, const Landing& where)
{
    std::vector<double> out;

    for (const auto p : positions)
        out.push_back (where (p));

    std::sort (out.begin(), out.end());
    out.erase (std::unique (out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> lines (const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in (text);

    for (std::string line; std::getline (in, line);)
        out.push_back (line);

    return out;
}
} // namespace

// The three forms and the plot carry the same finding, after the summary: one line each in the
// table, comments after the rows in the CSV, an array after the summary in the JSON.
TEST (DiagnoseReport, TableCsvJsonAndPlotCarryTheFinding)
{
    TempFolder folder;
    const std::vector<MidiTempo> tempi { { 0, 500000 } };
    const auto notes = midiNotes (200, 31);
    writeBytes (folder.file ("notes.mid"), midiFile (1, ppq, tempi, notes));

    std::vector<double> placed;

    for (const auto& n : notes)
        placed.push_back (tickToSample (n.tick, ppq, tempi, 48000.0));

    const auto faulty = moved (placed, movedToBlockStart (512.0, 0.0));
    writeImpulses (folder.file ("take.wav"), 48000, { faulty, faulty }, placed.back() + 1000.0);

    const std::vector<std::string> base { folder.file ("take.wav"), "--midi", folder.file ("notes.mid") };
    auto with = [&] (std::vector<std::string> extra)
    { auto a = base; a.insert (a.end(), extra.begin(), extra.end()); return a; };

    std::string table, csv, json, err;
    EXPECT_EQ (run (with ({ "--plot", folder.file ("plot.png") }), table, err), 1) << err;
    EXPECT_EQ (run (with ({ "--format", "csv" }), csv, err), 1) << err;
    EXPECT_EQ (run (with ({ "--format", "json" }), json, err), 1) << err;

    // Both channels found the same: one finding, not one a channel.
    const auto tableLines = lines (table);
    ASSERT_GE (tableLines.size(), 2u);
    EXPECT_EQ (tableLines.back(), "diagnosis (block-start): each note moved to the start of its block of 512 samples (blocks begin at 0 + k*512)") << table;
    EXPECT_EQ (tableLines[tableLines.size() - 2].rfind ("FAIL: ", 0), 0u) << table;

    const auto csvLines = lines (csv);
    ASSERT_GE (csvLines.size(), 2u);
    EXPECT_EQ (csvLines.back(), "# diagnosis: block-start: each note moved to the start of its block of 512 samples (blocks begin at 0 + k*512)");

    for (size_t i = 0; i + 1 < csvLines.size(); ++i)
        EXPECT_NE (csvLines[i][0], '#') << csvLines[i];

    const auto report = nlohmann::ordered_json::parse (json, nullptr, false);
    ASSERT_FALSE (report.is_discarded()) << json;
    std::vector<std::string> keys;

    for (const auto& item : report.items())
        keys.push_back (item.key());

    EXPECT_EQ (keys, (std::vector<std::string> { "file", "sample_rate", "channels", "impulses", "summary", "diagnosis" }));
    ASSERT_EQ (report["diagnosis"].size(), 1u) << json;
    const auto& finding = report["diagnosis"][0];
    EXPECT_EQ (finding["kind"], "block-start");
    EXPECT_EQ (finding["block"], 512);
    EXPECT_EQ (finding["phase"], 0);
    EXPECT_EQ (finding["text"], "each note moved to the start of its block of 512 samples (blocks begin at 0 + k*512)");

    std::vector<std::string> fields;

    for (const auto& item : finding.items())
        fields.push_back (item.key());

    EXPECT_EQ (fields, (std::vector<std::string> { "kind", "class", "text", "block", "phase" }));
    EXPECT_EQ (finding["class"], "fault");
    EXPECT_EQ (readBytes (folder.file ("plot.png")).substr (0, 8), "\x89PNG\r\n\x1a\n");
}

// Channels that disagree are diagnosed each, every line naming its channel.
TEST (DiagnoseReport, ChannelsThatDisagreeAreNamed)
{
    TempFolder folder;
    const auto notes = irregularNotes (300, 41);
    writeImpulses (folder.file ("take.wav"), 48000, { moved (notes, shifted (64.0)), moved (notes, movedToBlockStart (300.0, 37.0)) }, notes.back() + 1000.0);
    writeImpulses (folder.file ("dry.wav"), 48000, { notes }, notes.back() + 1000.0);

    std::string json, err;
    EXPECT_EQ (run ({ folder.file ("take.wav"), "--reference", folder.file ("dry.wav"), "--format", "json" }, json, err), 1) << err;
    const auto report = nlohmann::json::parse (json, nullptr, false);
    ASSERT_FALSE (report.is_discarded()) << json;
    ASSERT_EQ (report["diagnosis"].size(), 2u) << report["diagnosis"].dump();
    EXPECT_EQ (report["diagnosis"][0]["kind"], "latency");
    EXPECT_EQ (report["diagnosis"][0]["text"].get<std::string>().rfind ("channel 1: ", 0), 0u);
    EXPECT_EQ (report["diagnosis"][1]["kind"], "block-start");
    EXPECT_EQ (report["diagnosis"][1]["text"].get<std::string>().rfind ("channel 2: ", 0), 0u);
}

// What the program gives the diagnosis besides the positions, and when it asks for one: the
// tempo changes and unrounded times of a MIDI file, the block size in a render's name; a
// latency found under --latency auto is said with a PASS; a clean pass says nothing.
TEST (DiagnoseReport, WhatTheProgramKnowsBesidesThePositions)
{
    TempFolder folder;

    // 120 bpm, then 90 from tick 48,000 (sample 1,200,000 at 48 kHz).
    const std::vector<MidiTempo> twoTempi { { 0, 500000 }, { 48000, 666667 } };
    const auto notes = midiNotes (800, 51);
    writeBytes (folder.file ("tempi.mid"), midiFile (1, ppq, twoTempi, notes));
    std::vector<double> placed;

    for (const auto& n : notes)
        placed.push_back (tickToSample (n.tick, ppq, twoTempi, 48000.0));

    // At 44.1 kHz and 120 bpm a tick is 22.96875 (735/32) samples: most notes fall between samples.
    const std::vector<MidiTempo> oneTempo { { 0, 500000 } };
    writeBytes (folder.file ("one.mid"), midiFile (1, ppq, oneTempo, notes));
    std::vector<double> truncated;

    for (const auto& n : notes)
        truncated.push_back ((double) (n.tick * 735 / 32));

    std::vector<double> at48k;

    for (const auto& n : notes)
        at48k.push_back (tickToSample (n.tick, ppq, oneTempo, 48000.0));

    const auto length = placed.back() + 100000.0;
    writeImpulses (folder.file ("stepped.wav"), 48000, { moved (placed, stepped ({ { 1200000.0, 480.0 } })) }, length);
    writeImpulses (folder.file ("truncated.wav"), 44100, { truncated }, truncated.back() + 1000.0);
    const auto late = moved (at48k, shifted (512.0));
    writeImpulses (folder.file ("render-block256.wav"), 48000, { late }, length);
    writeImpulses (folder.file ("pattern@256.wav"), 48000, { late }, length);
    writeImpulses (folder.file ("render.wav"), 48000, { late }, length);
    writeImpulses (folder.file ("clean.wav"), 48000, { at48k }, length);

    struct RunCase
    {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string kinds;
        std::vector<std::pair<std::string, nlohmann::json>> fields;
        std::string inText;
    };

    const auto f = [&] (const char* name)
    { return folder.file (name); };

    const RunCase cases[] = {
        { "a step at the tempo change", { f ("stepped.wav"), "--midi", f ("tempi.mid") }, 1, "step", { { "at", 1200000 }, { "by", 480 } }, "where the tempo changes" },
        { "notes between samples truncated", { f ("truncated.wav"), "--midi", f ("one.mid") }, 1, "rounding", { { "direction", "down" } }, "truncates" },
        { "the block size in the render's name", { f ("render-block256.wav"), "--midi", f ("one.mid") }, 1, "block-late", { { "block", 256 }, { "blocks", 2 } }, "" },
        { "the block size after an @", { f ("pattern@256.wav"), "--midi", f ("one.mid") }, 1, "block-late", { { "block", 256 }, { "blocks", 2 } }, "" },
        { "no block size in the name", { f ("render.wav"), "--midi", f ("one.mid") }, 1, "latency", { { "samples", 512 } }, "" },
        { "a latency found with a pass", { f ("render.wav"), "--midi", f ("one.mid"), "--latency", "auto" }, 0, "latency", { { "samples", 512 } }, "" },
        { "the latency given: a clean pass", { f ("render.wav"), "--midi", f ("one.mid"), "--latency", "512" }, 0, "", {}, "" },
        { "a clean render", { f ("clean.wav"), "--midi", f ("one.mid") }, 0, "", {}, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto args = c.args;
        args.insert (args.end(), { "--format", "json" });
        std::string json, table, err;
        EXPECT_EQ (run (args, json, err), c.status) << err;
        EXPECT_EQ (run (c.args, table, err), c.status) << err;

        const auto report = nlohmann::json::parse (json, nullptr, false);
        ASSERT_FALSE (report.is_discarded()) << json;
        ASSERT_TRUE (report["diagnosis"].is_array());

        std::string kinds;

        for (const auto& finding : report["diagnosis"])
            kinds += (kinds.empty() ? "" : " ") + finding["kind"].get<std::string>();

        EXPECT_EQ (kinds, c.kinds) << report["diagnosis"].dump();
        EXPECT_EQ (table.find ("diagnosis ("), c.kinds.empty() ? std::string::npos : table.find ("diagnosis (" + c.kinds.substr (0, c.kinds.find (' ')) + ")")) << table;

        for (const auto& [name, value] : c.fields)
            EXPECT_EQ (report["diagnosis"][0][name], value) << name << " in " << report["diagnosis"].dump();

        if (! c.inText.empty())
        {
            EXPECT_NE (report["diagnosis"][0]["text"].get<std::string>().find (c.inText), std::string::npos) << report["diagnosis"].dump();
        }
    }
}

//==============================================================================
namespace
{
/** A host that sends at most `capacity` events a block, note-offs of a sample before its
    note-ons: what reaches the plug-in, and the note-ons of the impulses lost. */
struct Capped
{
    std::vector<Impulse> found;
    size_t lostNoteOns = 0;
    std::set<double> blocksOver;
};

Capped cappedPerBlock (const std::vector<double>& ons, const std::vector<double>& offs, double block, double phase, size_t capacity)
{
    std::vector<std::pair<double, int>> events;

    for (const auto x : offs)
        events.emplace_back (x, 0);

    for (const auto x : ons)
        events.emplace_back (x, 1);

    std::sort (events.begin(), events.end());
    Capped c;
    std::vector<double> played;
    auto current = std::numeric_limits<double>::lowest();
    size_t inBlock = 0;

    for (const auto& [x, on] : events)
    {
        if (const auto start = blockStart (x, block, phase); ! same (start, current))
        {
            current = start;
            inBlock = 0;
        }

        if (inBlock++ < capacity && on == 1)
            played.push_back (x);
    }

    // A chord partly played still makes its impulse: only the note-ons of lost impulses count.
    for (const auto x : ons)
        if (! std::binary_search (played.begin(), played.end(), x))
        {
            ++c.lostNoteOns;
            c.blocksOver.insert (blockStart (x, block, phase));
        }

    c.found = atPositions (played);
    return c;
}
} // namespace

// A host that delivers only so many events a block: the block, the capacity (a range where the
// notes cannot tell it closer, counted in note-offs too where they are known) and the notes lost.
TEST (DiagnoseModels, CapacityPerBlockIsCounted)
{
    struct CapacityCase
    {
        std::string what;
        std::vector<double> ons, offs;
        double block, phase;
        size_t capacity;
        bool blockKnown;
        size_t notesPerImpulse;
    };

    // Single notes, irregular, a dozen a block.
    const auto singles = irregularNotes (3000, 61, 40, 120);

    // Chords of four on a grid of 41 samples, each ending where the next begins.
    std::vector<double> chordOns, chordOffs;

    for (int k = 0; k < 2000; ++k)
        for (int i = 0; i < 4; ++i)
        {
            chordOns.push_back (900.0 + 41.0 * k);
            chordOffs.push_back (900.0 + 41.0 * (k + 1));
        }

    // Ten notes a block of 1024, and a burst of 40 that only one block carries.
    std::vector<double> oneBurst;

    for (int k = 0; k < 300; ++k)
        oneBurst.push_back (500.0 + 97.0 * k);

    for (int j = 0; j < 40; ++j)
        oneBurst.push_back (10301.0 + 2.0 * j);

    std::sort (oneBurst.begin(), oneBurst.end());

    const std::vector<CapacityCase> cases {
        { "six note-ons a block of 1000 beginning at 300", singles, {}, 1000.0, 300.0, 6, false, 1 },
        { "one block over 24 note-ons, the block size known", oneBurst, {}, 1024.0, 0.0, 24, true, 1 },
        { "the block size known", singles, {}, 256.0, 0.0, 2, true, 1 },
        { "100 events a block of 512, chords ending where the next begin", chordOns, chordOffs, 512.0, 17.0, 100, false, 4 },
        { "546 events a block of 8192", chordOns, chordOffs, 8192.0, 0.0, 546, true, 4 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto host = cappedPerBlock (c.ons, c.offs, c.block, c.phase, c.capacity);
        auto expected = c.ons;
        expected.erase (std::unique (expected.begin(), expected.end()), expected.end());

        Timeline timeline;
        timeline.noteOnEvents = c.ons;
        timeline.noteOffEvents = c.offs;

        if (c.blockKnown)
            timeline.blockSize = (int64_t) c.block;

        const auto findings = diagnose (expected, host.found, 48000.0, timeline);
        ASSERT_EQ (kindsOf (findings), "capacity") << describe (findings);
        std::map<std::string, double> numbers (findings[0].numbers.begin(), findings[0].numbers.end());
        EXPECT_EQ (numbers["block"], c.block) << describe (findings);
        EXPECT_EQ (numbers["lost"], (double) host.lostNoteOns) << describe (findings);
        EXPECT_EQ (numbers["lost_impulses"] * (double) c.notesPerImpulse, (double) host.lostNoteOns) << describe (findings);
        EXPECT_NE (findings[0].text.find ("are lost (" + std::to_string (host.lostNoteOns) + " note-ons, " + std::to_string (host.lostNoteOns / c.notesPerImpulse) + " impulses)"),
                   std::string::npos)
            << describe (findings);

        // Whole chords are lost: the capacity lies within the range named.
        const auto countedIn = c.offs.empty() ? "note_ons" : "events";
        EXPECT_LE (numbers[countedIn], (double) c.capacity) << describe (findings);
        EXPECT_GE (numbers[std::string (countedIn) + "_to"], (double) c.capacity) << describe (findings);

        if (c.notesPerImpulse == 1)
        {
            EXPECT_EQ (numbers["note_ons"], numbers["note_ons_to"]) << describe (findings);
        }

        EXPECT_NE (findings[0].text.find ("per block of " + std::to_string ((int) c.block) + " samples"), std::string::npos) << findings[0].text;
        EXPECT_EQ (numbers["blocks_over"], (double) host.blocksOver.size()) << describe (findings);
        EXPECT_EQ (findings[0].text.find ("only one block carries more, and its later ones are lost") != std::string::npos, host.blocksOver.size() == 1)
            << findings[0].text;
    }
}

// Notes lost from one block that are not its last ones, or not all of one block, are no limit of
// the block, though its size is known.
TEST (DiagnoseModels, CapacityIsNotNamedForOtherLossesInOneBlock)
{
    std::vector<double> notes;

    for (int k = 0; k < 300; ++k)
        notes.push_back (500.0 + 97.0 * k);

    Timeline timeline;
    timeline.blockSize = 1024;

    const auto without = [&] (std::vector<size_t> indices)
    {
        std::vector<double> played;

        for (size_t i = 0; i < notes.size(); ++i)
            if (std::find (indices.begin(), indices.end(), i) == indices.end())
                played.push_back (notes[i]);

        return atPositions (played);
    };

    // The block from 10240 holds notes 101 to 110, as most blocks hold ten.
    const std::vector<std::pair<std::string, std::vector<size_t>>> cases {
        { "five in a row mid-block, later ones played", { 101, 102, 103, 104, 105 } },
        { "the last three of a block that carries no more than the others", { 108, 109, 110 } },
    };

    for (const auto& [what, lostNotes] : cases)
    {
        SCOPED_TRACE (what);
        const auto findings = diagnose (notes, without (lostNotes), 48000.0, timeline);
        EXPECT_EQ (kindsOf (findings).find ("capacity"), std::string::npos) << describe (findings);
    }
}
