// The test patterns: what each holds in ticks, where each note-on lands in samples, and their
// Standard MIDI Files.
//
// A position is whole when the tick's time, in microseconds per quarter times the rate, divides
// by the ticks per quarter: the tempi are chosen at each rate so that every note-on on a tick
// that a 480-, 960- or 1920-tick host resolution holds lies on a sample, except where a pattern
// means them to lie between samples.

#include "Kit.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <numeric>
#include <set>
#include <tuple>

namespace vexlo::kit
{
namespace
{
    // Tempi are whole microseconds per quarter, so ticks times tempo times rate, divided by the
    // ticks per quarter and by this, gives samples without rounding.
    constexpr int64_t microsecondsPerSecond = 1000000;
    // The ticks per quarter of the pattern files, except density-fine, which sets its own. The
    // host resolutions 480, 960 and 1920 are multiples of it, so they hold its ticks exactly.
    constexpr int hostTicks = 480;
    constexpr int64_t tempo150 = 400000;
    // The instructions in describeKit tell the user that every note has velocity 127, so the two
    // must change together.
    constexpr int velocity = 127;

    // Marker notes lie further apart than the largest block, so that a host that moves notes
    // to the start of their blocks keeps them apart and in order.
    constexpr int64_t markerSpacingFloor = 8448;
    // Also the number of notes in the phase sweep: that many notes can reach every phase of a
    // block of up to this size.
    constexpr int64_t largestBlock = 8192;

    /** The fewest ticks at a tempo that make a whole number of samples, and that number. */
    struct Step
    {
        int64_t ticks = 1, samples = 1;
    };

    // Reduces the samples in one tick to lowest terms. At 400000 microseconds, 480 ticks and 44100
    // Hz a tick is 36.75 samples, so the step is 4 ticks and 147 samples; at 48000 Hz it is 1 tick
    // and 40 samples. A tick lies on a sample at a constant tempo exactly when it is a multiple of
    // the step's ticks.
    Step stepOf (int64_t microsecondsPerQuarter, int ticksPerQuarter, int rate)
    {
        const auto perTick = microsecondsPerQuarter * rate;
        const auto denominator = (int64_t) ticksPerQuarter * microsecondsPerSecond;
        const auto common = std::gcd (perTick, denominator);
        return { denominator / common, perTick / common };
    }

    // Integer arithmetic for a value of zero or more and a multiple above zero: 8448 to a multiple
    // of 147 is 8594 / 147 = 58, times 147 = 8526. A value that is already a multiple stays as it
    // is.
    int64_t roundUp (int64_t value, int64_t multiple)
    {
        return (value + multiple - 1) / multiple * multiple;
    }

    /** A tick's place on the file's sample time line, exactly: numerator / denominator. */
    struct Exact
    {
        // The numerator counts from the start of the file and is not negative; the remainders and
        // the rounding below rely on that. The tests on it are exact because nothing is turned
        // into floating point before value().
        int64_t numerator = 0, denominator = 1;

        bool whole() const { return numerator % denominator == 0; }
        bool halfway() const { return 2 * (numerator % denominator) == denominator; }

        /** The nearest sample, half up, as vexlo-scan places MIDI. */
        int64_t nearest() const { return (2 * numerator + denominator) / (2 * denominator); }

        // Divides the whole part as integers first, so that only the fraction below one sample is
        // a floating-point quotient.
        double value() const
        {
            return (double) (numerator / denominator) + (double) (numerator % denominator) / (double) denominator;
        }
    };

    // Sums each tempo's stretch of ticks up to the given one over a single denominator, so no
    // error builds up from one tempo change to the next. The tempi must be in rising order of
    // ticks. At 480 ticks per quarter, 400000 microseconds and 48000 Hz, tick 480 gives
    // 9216000000000 / 480000000 = 19200 samples.
    Exact placeTick (int64_t tick, const std::vector<Tempo>& tempi, int ticksPerQuarter, int rate)
    {
        // Products of a tick count, a tempo and a rate stay far inside 64 bits for patterns of
        // minutes; the check keeps a design that outgrows them from placing wrongly.
        constexpr int64_t largest = std::numeric_limits<int64_t>::max() / 4;
        // 500000 microseconds, or 120 bpm, is what a Standard MIDI File means until its first
        // tempo event. The designs here set a tempo at tick 0, which replaces it before any tick
        // is counted.
        int64_t numerator = 0, last = 0, tempo = 500000;

        const auto add = [&] (int64_t ticks)
        {
            // Divides instead of multiplying, so the check itself cannot overflow. Stopping at a
            // quarter of the range leaves room for nearest(), which doubles the numerator and adds
            // the denominator.
            if (ticks > (largest - numerator) / (tempo * rate))
                throw Error ("a note lies too far into the pattern to be placed exactly");

            numerator += ticks * tempo * rate;
        };

        for (const auto& t : tempi)
        {
            // A change on the tick itself does not move that tick, since it only affects the time
            // after it.
            if (t.tick >= tick)
                break;

            add (t.tick - last);
            last = t.tick;
            tempo = t.microsecondsPerQuarter;
        }

        // The stretch from the last change before the tick, at the tempo then in force.
        add (tick - last);
        return { numerator, (int64_t) ticksPerQuarter * microsecondsPerSecond };
    }

    //==============================================================================
    /** Notes in ticks, added in any order. */
    class Builder final
    {
    public:
        // Keeps a reference, so the design must outlive the builder.
        Builder (PatternDesign& designToFill)
            : design (designToFill)
        {
        }

        // The order of calls does not matter because midiFileOf sorts the events and describeKit
        // collects the ticks in a set.
        void note (int64_t tick, int64_t length, int key)
        {
            design.notes.push_back ({ tick, length, key });
        }

        /** Four notes whose spacings, in units above the largest block, differ for every
        pattern: the render's time zero, and which pattern a render holds. */
        int64_t marker (int64_t first, Step step, int index)
        {
            // The floor rounded up to whole steps, then turned into ticks. With 4 ticks to 147
            // samples: 8526 samples are 58 steps, or 232 ticks. If the first tick lies on a sample
            // at this tempo, the other marker notes do too.
            const auto unit = roundUp (markerSpacingFloor, step.samples) / step.samples * step.ticks;

            // The gaps are 2, 3 and 4 + index units: the first two are common to the patterns and
            // the last tells them apart, 4 units for index 0 and 9 for index 5.
            for (const auto units : { 0, 2, 5, 9 + index })
            {
                design.markerTicks.push_back (first + units * unit);
                // The tick was added just above, so the keys run from 101 to 104. That count holds
                // for one marker in a design.
                note (first + units * unit, step.ticks, 100 + (int) design.markerTicks.size());
            }

            // Content begins two units after the marker, where no marker note can be mistaken
            // for it.
            return design.markerTicks.back() + 2 * unit;
        }

    private:
        PatternDesign& design;
    };

    // The settings most patterns share. The tempo at tick 0 must stay the first entry: describeKit
    // lists tempo changes from the second one on.
    PatternDesign base (const char* name, int ticksPerQuarter, int64_t microsecondsPerQuarter)
    {
        PatternDesign p;
        p.name = name;
        p.ticksPerQuarter = ticksPerQuarter;
        p.tempi = { { 0, microsecondsPerQuarter } };
        p.hostResolutions = { 480, 960, 1920 };
        return p;
    }

    /** At most `decimals` places, without trailing zeros. */
    std::string decimal (double value, int decimals)
    {
        // Six places of 93.75 print as 93.750000 and become 93.75; 150.000000 loses its zeros and
        // then the point left behind.
        char text[64];
        std::snprintf (text, sizeof (text), "%.*f", decimals, value);
        std::string s (text);

        // Without a point the zeros belong to the number itself: stripping 100 would leave 1.
        if (s.find ('.') != std::string::npos)
        {
            s.erase (s.find_last_not_of ('0') + 1);

            if (s.back() == '.')
                s.pop_back();
        }

        return s;
    }

    // Follows the word "every" in the sweep's text, so a single tick reads "one every tick" and
    // not "one every 1 ticks".
    std::string ticks (int64_t count)
    {
        return count == 1 ? "tick" : std::to_string (count) + " ticks";
    }

    std::string bpm (int64_t microsecondsPerQuarter)
    {
        return decimal (60.0e6 / (double) microsecondsPerQuarter, 6) + " bpm (" + std::to_string (microsecondsPerQuarter) + " microseconds per quarter)";
    }

    /** The sweep's tempo at a rate: a step of whole samples sharing no factor with 2, 3, 5 and 7
    where there is one, so that its notes reach every phase of blocks of powers of two, 441,
    480 and 1000 samples; of those, the shortest step, to keep the sweep short. */
    int64_t sweepTempo (int rate)
    {
        // Tuples compare from left to right: first the factor shared with 210 = 2 * 3 * 5 * 7,
        // then the samples in a step, then the tempo. The start value is larger than any shared
        // factor, so the first candidate replaces it.
        std::tuple<int64_t, int64_t, int64_t> best { 1 << 30, 1 << 30, 0 };

        // Tries each whole tempo from 160 down to 100 bpm. At 48000 Hz a tick is tempo / 10000
        // samples; 38, 39 and 40 share a factor with 210, so 410000 wins with 41 samples to one
        // tick.
        for (int64_t u = 375000; u <= 600000; ++u)
        {
            const auto step = stepOf (u, hostTicks, rate);
            const std::tuple<int64_t, int64_t, int64_t> candidate { std::gcd (step.samples, (int64_t) 210), step.samples, u };

            if (candidate < best)
                best = candidate;
        }

        return std::get<2> (best);
    }

    //==============================================================================
    PatternDesign phaseSweep (int rate, int index)
    {
        // The step's samples share no factor with the block sizes the sweep aims at, so as many
        // notes in a row as a block has samples fall on different phases of it. With 41 samples a
        // step and a block of 256, any 256 notes in a row reach all 256 phases.
        const auto tempo = sweepTempo (rate);
        auto p = base ("phase-sweep", hostTicks, tempo);
        const auto step = stepOf (tempo, hostTicks, rate);
        constexpr int64_t notes = largestBlock;

        p.tests = "Placement at every phase of a block: " + std::to_string (notes) + " note-ons " + std::to_string (step.samples)
                  + " samples apart, one every " + ticks (step.ticks) + " at " + bpm (tempo) + ". They land on every sample of every block of up to "
                  + std::to_string (notes) + " samples whose size shares no factor with " + std::to_string (step.samples)
                  + ", the first and the last sample of a block among them.";
        p.expectation = "One impulse on the sample of every note-on, at every buffer size.";
        p.settings = { "Tempo from the file: " + bpm (tempo) + ". A tempo typed in to a few decimals drifts by a sample within seconds." };

        Builder b (p);
        // The marker starts on a multiple of the step at or after the first quarter, so it and the
        // sweep that follows lie on whole samples.
        const auto first = b.marker (roundUp (hostTicks, step.ticks), step, index);

        for (int64_t k = 0; k < notes; ++k)
            b.note (first + k * step.ticks, step.ticks, 36 + (int) (k % 48));

        return p;
    }

    PatternDesign chordsAndRepeats (int rate, int index)
    {
        // At 150 bpm the step is 4 ticks at 44100 Hz, 2 at 88200 Hz and 1 at the other supported
        // rates, so distances written in s come out whole at each of them.
        auto p = base ("chords-repeats", hostTicks, tempo150);
        const auto step = stepOf (tempo150, hostTicks, rate);
        const auto s = step.ticks;

        p.tests = "Several note-ons on one sample (chords of 2 to 128 notes, of different lengths); runs of a note that starts on the "
                  "sample where the previous note of the same key ends; a key struck again while it still sounds; notes one tick long; "
                  "a chord struck again where it ends.";
        p.expectation = "One impulse on every sample that has a note-on, however many note-ons share it and whatever ends there.";

        Builder b (p);
        auto at = b.marker (roundUp (hostTicks, s), step, index);

        // Each chord is centred in the key range: 2 notes use keys 63 and 64, and 128 notes use 0
        // to 127. A larger size would leave the range.
        for (const auto size : { 2, 3, 4, 6, 8, 12, 16, 32, 64, 128 })
        {
            for (int i = 0; i < size; ++i)
                b.note (at, (1 + i % 4) * s, (128 - size) / 2 + i);

            // The longest note of a chord lasts 4 steps, so 2 steps of silence follow before the
            // next chord.
            at += 6 * s;
        }

        // Runs of eight repeats on one key with no gap, of one step, two steps and about a quarter
        // note. Each start shares its tick with the previous end, which midiFileOf must write
        // first.
        for (const auto length : { s, 2 * s, roundUp (hostTicks, s) })
        {
            for (int r = 0; r < 8; ++r)
                b.note (at + r * length, length, 60);

            at += 8 * length + 4 * s;
        }

        // The second note starts while the first sounds, and the third starts where the first ends
        // while the second sounds. The ends fall at 4, 5 and 6 steps, which leaves 4 steps before
        // the next round.
        for (int r = 0; r < 4; ++r)
        {
            b.note (at, 4 * s, 62);
            b.note (at + 2 * s, 4 * s, 62);
            b.note (at + 4 * s, s, 62);
            at += 10 * s;
        }

        // At 44100 Hz a note of one tick ends 36.75 samples after it starts. Only note-ons have to
        // lie on samples, so describeKit accepts it.
        for (int r = 0; r < 16; ++r)
            b.note (at + r * s, 1, 64 + r);

        at += 20 * s;

        for (int r = 0; r < 4; ++r)
            for (int i = 0; i < 4; ++i)
                b.note (at + r * s, s, 70 + i);

        return p;
    }

    // The tempo changes come first, so that the long stretch starts from a place that depends on
    // all of them: a host that misplaces one change carries the error into every later beat.
    PatternDesign tempoMap (int rate, int index)
    {
        auto p = base ("tempo-map", hostTicks, tempo150);
        const auto step = stepOf (tempo150, hostTicks, rate);

        // Steps between tempi whose smallest whole step, at every supported rate, divides 80
        // ticks: every tick that is a multiple of 80 lies on a sample whatever came before.
        // Then minutes at a tempo whose beat is no whole number of samples: its notes lie between
        // samples, expected at the nearest, and a host that adds up rounded beats drifts.
        constexpr int64_t grid = 80;
        // At 48000 Hz a beat is 22619.136 samples. The tempo is a multiple of 64, so at a whole
        // rate a beat's fraction has a denominator that is a power of 5 and no beat lies exactly
        // halfway between samples, which describeKit refuses.
        constexpr int64_t awkward = 471232;
        // Offsets in ticks from the first note. They must be multiples of the grid: at 44100 Hz
        // the five tempi and the opening one take 16, 5, 8 or 4 ticks to a whole step, and only a
        // multiple of 80 suits them all.
        const std::pair<int64_t, int64_t> steps[] = {
            { 2 * hostTicks + 160, 500000 },
            { 5 * hostTicks + 80, 320000 },
            { 7 * hostTicks + 400, 600000 },
            { 10 * hostTicks + 240, 640000 },
            { 12 * hostTicks + 320, tempo150 },
        };
        // Tick 7360 after the first note, a multiple of 80, so the long stretch itself begins on a
        // sample.
        const auto driftFrom = 15 * hostTicks + 160;
        constexpr double driftMinutes = 8.0;
        // 480000000 / 471232 = 1018.6, rounded up to 1019 beats.
        const auto beats = (int64_t) std::ceil (driftMinutes * 60.0e6 / (double) awkward);

        p.tests = "Tempo changes at places that are not on a beat (150, 120, 187.5, 100 and 93.75 bpm, and back), with notes on, just "
                  "before and just after each, then "
                  + std::to_string ((int) driftMinutes) + " minutes at " + bpm (awkward) + ", one note a beat (" + std::to_string (beats)
                  + " notes). Their beats are no whole number of samples: each note lies between two samples.";
        p.expectation = "Every note-on of the steps on its sample; each note of the long stretch on the sample nearest its time (half a "
                        "sample rounds up), never drifting: the last as exactly as the first.";
        p.settings = { "The host's tempo must follow the file's tempo map, every change at its tick, with the tempi as the file gives "
                       "them in microseconds per quarter." };
        // Switches off describeKit's demand for whole samples for the entire pattern, the tempo
        // steps included, and makes it list the exact places beside the rounded ones.
        p.fractional = true;

        Builder b (p);
        // The marker's end is only a multiple of its own step, such as 4 ticks. Rounding up to a
        // quarter note, itself a multiple of 80, puts what follows on the grid.
        const auto first = roundUp (b.marker (roundUp (hostTicks, step.ticks), step, index), hostTicks);
        std::set<int64_t> ticks;

        // A note every half beat. The set drops ticks that come up again below: 1200 after the
        // first note is both the fifth of these and one grid step after the change at 1120.
        for (auto t = first; t < first + driftFrom; t += 3 * grid)
            ticks.insert (t);

        for (const auto& [offset, tempo] : steps)
        {
            p.tempi.push_back ({ first + offset, tempo });

            for (const auto t : { offset - grid, offset, offset + grid })
                ticks.insert (first + t);
        }

        p.tempi.push_back ({ first + driftFrom, awkward });
        ticks.insert (first + driftFrom - grid);

        // The first of these, at k = 0, falls on the tempo change itself.
        for (int64_t k = 0; k < beats; ++k)
            ticks.insert (first + driftFrom + k * hostTicks);

        int key = 0;

        // The set yields the ticks in rising order, so neighbouring notes get different keys. They
        // are at least 80 ticks apart, and a length of 40 keeps them from overlapping.
        for (const auto t : ticks)
            b.note (t, grid / 2, 48 + key++ % 24);

        return p;
    }

    PatternDesign startPosition (int rate, int index)
    {
        auto p = base ("start", hostTicks, tempo150);
        const auto step = stepOf (tempo150, hostTicks, rate);
        const auto s = step.ticks;
        // Four quarters, which is one bar in the 4/4 that midiFileOf writes. It is a multiple of
        // the step at each supported rate, as describeKit requires of a start.
        const int64_t start = 4 * hostTicks;

        p.tests = "The start of playback, from bar 2: notes one, two and three steps of " + std::to_string (step.samples)
                  + " samples before the render's first sample (ending before it), one on it, and one on each of the 31 steps after it.";
        p.expectation = "Nothing for the notes before the start; one impulse on the first sample and on every step after it. A note "
                        "before the start that a host sends anyway lands on the first sample beside the note there, so only a render "
                        "that begins early shows it.";
        p.settings = { "Begin the render at bar 2 (4/4, the fifth quarter note: " + decimal (4.0 * (double) tempo150 / 1.0e6, 3)
                       + " s into the file), not at bar 1." };
        p.startTick = start;
        p.startText = "bar 2";

        Builder b (p);

        // These come out at negative samples in describeKit, which lists them as silent and not as
        // expected.
        for (int k = 1; k <= 3; ++k)
            b.note (start - k * s, 1, 50 + k);

        for (int k = 0; k < 32; ++k)
            b.note (start + k * s, s, 60 + k % 12);

        // The marker stands after the notes here, because one before bar 2 would not be in the
        // render. The notes end at most 128 ticks after the start, well before tick 960, and
        // nothing follows, so the returned tick is not needed.
        b.marker (start + 2 * hostTicks, step, index);
        return p;
    }

    PatternDesign density (int rate, int index)
    {
        // The sweep's tempo, so that chords land on every phase of a block, its last sample too.
        const auto tempo = sweepTempo (rate);
        auto p = base ("density", hostTicks, tempo);
        const auto step = stepOf (tempo, hostTicks, rate);
        constexpr int64_t chords = 4096;
        constexpr int chordSize = 16;

        p.tests = "Many events in every block: a chord of " + std::to_string (chordSize) + " note-ons on every step of "
                  + std::to_string (step.samples) + " samples for " + std::to_string (chords) + " steps, each ending where the next begins ("
                  + std::to_string (2 * chordSize) + " events a step). A host that drops events when a block holds many loses whole chords.";
        p.expectation = "One impulse on every step: " + std::to_string (chords) + " impulses " + std::to_string (step.samples)
                        + " samples apart, none missing at any buffer size.";
        p.settings = { "Tempo from the file: " + bpm (tempo) + "." };

        Builder b (p);
        const auto first = b.marker (roundUp (hostTicks, step.ticks), step, index);

        // Even steps use keys 36 to 51 and odd steps 52 to 67, so the notes that end on a step are
        // on other keys than those that begin there.
        for (int64_t k = 0; k < chords; ++k)
            for (int i = 0; i < chordSize; ++i)
                b.note (first + k * step.ticks, step.ticks, 36 + (int) (k % 2) * chordSize + i);

        return p;
    }

    PatternDesign densityFine (int rate, int index)
    {
        // One tick is one sample: the file's resolution is its quarter note in samples, at the
        // slowest of 150, 300, 600 and 1200 bpm whose quarter a MIDI file can divide so finely.
        int64_t tempo = 0, quarter = 0;

        for (const auto u : { tempo150, tempo150 / 2, tempo150 / 4, tempo150 / 8 })
        {
            // 32767 is the largest ticks-per-quarter value the 15 bits in a MIDI file's header
            // hold. At 44100 Hz 150 bpm fits with 17640 ticks; at 96000 Hz it would need 38400, so
            // 300 bpm is taken with 19200.
            if ((u * rate) % microsecondsPerSecond == 0 && u * rate / microsecondsPerSecond <= 32767)
            {
                tempo = u;
                quarter = u * rate / microsecondsPerSecond;
                break;
            }
        }

        if (quarter == 0)
            throw Error ("no tempo gives a tick of one sample at " + std::to_string (rate) + " Hz");

        auto p = base ("density-fine", (int) quarter, tempo);
        // Replaces the usual 480, 960 and 1920, which cannot hold single samples of this file.
        p.hostResolutions = { (int) quarter };
        // Positions on a host's coarser grid: the marker survives a host that re-quantises.
        const auto coarse = quarter / std::gcd (quarter, (int64_t) hostTicks);
        const Step step { coarse, coarse };
        // Pairs lie further apart than vexlo-scan's look around an event (16 samples each way),
        // so that each is found on its own.
        constexpr int64_t everyOther = 8192, pairs = 4096, pairSpacing = 97, gap = 1000;

        p.tests = "The densest placement a MIDI file carries, one tick a sample: " + std::to_string (quarter) + " ticks per quarter at " + bpm (tempo)
                  + ". " + std::to_string (everyOther) + " note-ons on every other sample, then "
                  + std::to_string (pairs) + " pairs of note-ons on adjacent samples, " + std::to_string (pairSpacing)
                  + " samples apart so that pairs straddle every block boundary.";
        p.expectation = "One impulse on every other sample; two impulses on adjacent samples for each pair, which vexlo-scan reports as one "
                        "event halfway between them (at n + 0.5). A dropped or merged note of a pair shows as an impulse on a whole "
                        "sample, half a sample away.";
        p.settings = { "The host must keep the file's " + std::to_string (quarter)
                       + " ticks per quarter (or place notes in continuous time); one that re-quantises to its own resolution merges "
                         "neighbouring notes, which this pattern shows." };
        // Losing one note of a pair moves the event by 0.5 samples, far more than this allows.
        p.tolerance = 0.001;

        Builder b (p);
        auto at = b.marker (quarter, step, index);

        for (int64_t k = 0; k < everyOther; ++k)
            b.note (at + 2 * k, 1, 36 + (int) (k % 48));

        // 16384 samples for the alternating notes, then 1000 of silence before the pairs.
        at += 2 * everyOther + gap;

        for (int64_t k = 0; k < pairs; ++k)
        {
            b.note (at + k * pairSpacing, 1, 60);
            b.note (at + k * pairSpacing + 1, 1, 61);
        }

        return p;
    }

    //==============================================================================
    const std::vector<int64_t>& coverageBlocks()
    {
        static const std::vector<int64_t> blocks { 16, 32, 64, 128, 256, 441, 480, 512, 1000, 1024, 2048, 4096, 8192 };
        return blocks;
    }

    // Marks which samples of a block the positions fall on, with blocks counted from the render's
    // first sample. Each entry holds the block size, how many of its phases were reached, and
    // whether the first and the last were among them.
    std::vector<PhaseCoverage> phaseCoverage (const std::vector<double>& positions)
    {
        std::vector<PhaseCoverage> result;

        for (const auto block : coverageBlocks())
        {
            std::vector<bool> reached ((size_t) block, false);

            // The second remainder brings a negative position into range: -1 in a block of 256
            // becomes 255. A plain remainder would index outside the vector.
            for (const auto x : positions)
                reached[(size_t) (((int64_t) x % block + block) % block)] = true;

            result.push_back ({ block, (int64_t) std::count (reached.begin(), reached.end(), true), reached.front(), reached.back() });
        }

        return result;
    }

    // Two tracks: one with the name, time signature and tempi, one with the notes. Timestamps are
    // in ticks, which is what juce::MidiFile writes once its ticks per quarter are set.
    juce::MidiFile midiFileOf (const PatternDesign& design)
    {
        juce::MidiMessageSequence conductor, notes;
        conductor.addEvent (juce::MidiMessage::textMetaEvent (3, design.name), 0.0);
        conductor.addEvent (juce::MidiMessage::timeSignatureMetaEvent (4, 4), 0.0);

        for (const auto& t : design.tempi)
            conductor.addEvent (juce::MidiMessage::tempoMetaEvent ((int) t.microsecondsPerQuarter), (double) t.tick);

        // At one tick, note-offs come before note-ons: a note that starts where another of its
        // key ends is a new note, not the end of the one just begun.
        std::vector<std::tuple<int64_t, bool, int>> events;

        for (const auto& n : design.notes)
        {
            events.emplace_back (n.tick, true, n.key);
            events.emplace_back (n.tick + n.length, false, n.key);
        }

        // False sorts before true, so the note-offs of a tick lead. Moving the bool behind the key
        // would put a lower key's note-on ahead of a higher key's note-off.
        std::sort (events.begin(), events.end());

        notes.addEvent (juce::MidiMessage::textMetaEvent (3, "Vexlo"), 0.0);

        for (const auto& [tick, on, key] : events)
        {
            const auto message = on ? juce::MidiMessage::noteOn (1, key, (juce::uint8) velocity) : juce::MidiMessage::noteOff (1, key);
            notes.addEvent (message, (double) tick);
        }

        juce::MidiFile file;
        file.setTicksPerQuarterNote (design.ticksPerQuarter);
        file.addTrack (conductor);
        file.addTrack (notes);
        return file;
    }
} // namespace

//==============================================================================
namespace
{
    /** Why the note-ons lie where they do: at each tempo, how many ticks make whole samples. */
    std::string placementText (const PatternDesign& d, int rate)
    {
        std::string text;
        std::set<int64_t> said;

        for (size_t i = 0; i < d.tempi.size(); ++i)
        {
            const auto u = d.tempi[i].microsecondsPerQuarter;

            // The tempo map returns to 150 bpm, which would otherwise be described twice.
            if (! said.insert (u).second)
                continue;

            const auto step = stepOf (u, d.ticksPerQuarter, rate);
            // Only a fractional design's last tempo is described by its beat in samples; its
            // smallest whole step would say nothing useful about where the notes lie.
            const auto between = d.fractional && i + 1 == d.tempi.size();
            text += (text.empty() ? "At " : "; at ") + decimal (60.0e6 / (double) u, 6) + " bpm "
                    + (between ? "a beat is " + decimal ((double) u * rate / 1.0e6, 6) + " samples"
                               : (step.ticks == 1 ? "one tick is " : std::to_string (step.ticks) + " ticks are ")
                                     + (step.samples == 1 ? "one sample" : std::to_string (step.samples) + " samples"));
        }

        std::string resolutions;

        for (const auto r : d.hostResolutions)
            resolutions += (resolutions.empty() ? "" : ", ") + std::to_string (r);

        return text + " at " + std::to_string (rate) + " Hz, with " + std::to_string (d.ticksPerQuarter)
               + " ticks per quarter. Every note-on lies on a tick whose time is a whole sample"
               + (d.fractional ? ", except those at the last tempo, which lie between samples and are expected at the nearest (half up)" : "")
               + "; a host that holds the file's ticks at " + resolutions + " ticks per quarter, or in continuous time, keeps them there.";
    }
} // namespace

const std::vector<int>& supportedRates()
{
    // The tempi above depend on these rates: a new one must keep tempoMap's 80-tick grid on whole
    // samples and leave densityFine a tempo with one sample to a tick.
    static const std::vector<int> rates { 44100, 48000, 88200, 96000, 176400, 192000 };
    return rates;
}

// The string is a container of bytes: it is built with its size, so zero bytes inside the file do
// not cut it short.
std::string midiFileBytes (const PatternDesign& design)
{
    juce::MemoryOutputStream stream;

    if (! midiFileOf (design).writeTo (stream, 1))
        throw Error (design.name + ".mid: the MIDI file cannot be made");

    return { static_cast<const char*> (stream.getData()), stream.getDataSize() };
}

std::vector<PatternDesign> designKit (int sampleRate)
{
    const auto& rates = supportedRates();

    // Refused before any pattern is made, since the designs' whole-sample positions hold for the
    // listed rates.
    if (std::find (rates.begin(), rates.end(), sampleRate) == rates.end())
    {
        std::string list;

        for (const auto r : rates)
            list += (list.empty() ? "" : ", ") + std::to_string (r);

        throw Error ("a kit is written at " + list + " Hz, not at " + std::to_string (sampleRate) + " Hz");
    }

    int index = 0;
    std::vector<PatternDesign> kit;

    // The place in this list is the index that sets the marker's last gap, so reordering or
    // inserting a pattern changes the markers of those after it. New patterns belong at the end.
    for (const auto make : { phaseSweep, chordsAndRepeats, tempoMap, startPosition, density, densityFine })
        kit.push_back (make (sampleRate, index++));

    return kit;
}

// Turns ticks into samples counted from the render's start and checks each design on the way. A
// design that breaks a placement rule throws, so no manifest is returned with a position that
// cannot be graded as described.
Manifest describeKit (const std::vector<PatternDesign>& designs, int sampleRate)
{
    Manifest manifest;
    manifest.writtenBy = std::string ("vexlo-kit ") + VEXLO_KIT_VERSION;
    manifest.sampleRate = sampleRate;
    manifest.instructions = {
        "Set the project's sample rate to " + std::to_string (sampleRate) + " Hz.",
        "Import each pattern's MIDI file with its tempo map onto a track with Vexlo on it (Gain 0 dB, Invert Polarity off; every note "
        "has velocity 127, so Use Velocity makes no difference), with nothing else on that track or after it that changes the sound: "
        "no other plug-in, no dither, no normalising, no sample-rate conversion.",
        "Render (export, bounce) from the pattern's start for at least the length given, to WAV, AIFF or FLAC (24-bit or 32-bit float), "
        "mono or stereo.",
        "Save the render beside manifest.json as PATTERN.wav, or PATTERN@BLOCK.wav for the host's buffer size BLOCK (e.g. "
        "phase-sweep@256.wav); render a pattern at as many buffer sizes as you like.",
        "Then run: vexlo-kit grade FOLDER",
    };

    for (const auto& d : designs)
    {
        PatternEntry e;
        e.name = d.name;
        e.file = d.name + ".mid";
        e.tests = d.tests;
        e.expectation = d.expectation;
        e.settings = d.settings;
        e.renderFrom = d.startText;
        e.ticksPerQuarter = d.ticksPerQuarter;
        e.tempi = d.tempi;
        e.hostResolutions = d.hostResolutions;
        e.fractional = d.fractional;
        e.tolerance = d.tolerance;
        e.placement = placementText (d, sampleRate);

        const auto place = [&] (int64_t tick)
        { return placeTick (tick, d.tempi, d.ticksPerQuarter, sampleRate); };
        const auto start = place (d.startTick);

        // All positions are given relative to the start, so a fraction here would shift every one
        // of them.
        if (! start.whole())
            throw Error (d.name + ": the render's start lies between samples");

        e.renderStart = start.nearest();

        // Each distinct note-on tick, at its sample; no two ticks may share one.
        std::set<int64_t> ticks;

        // The notes of a chord share a tick and become one entry, since one impulse is expected
        // however many there are.
        for (const auto& n : d.notes)
            ticks.insert (n.tick);

        std::vector<std::pair<int64_t, double>> placed;

        for (const auto t : ticks)
        {
            const auto x = place (t);

            if (! d.fractional && ! x.whole())
                throw Error (d.name + ": the note-on at tick " + std::to_string (t) + " lies between samples");

            // Only a fractional design can get here with such a note. A tiny difference in a
            // host's arithmetic could put it on either neighbour, so no single sample could be
            // expected.
            if (x.halfway())
                throw Error (d.name + ": the note-on at tick " + std::to_string (t) + " lies halfway between two samples");

            // Ticks rise and so do their places, which makes a comparison with the last one
            // enough.
            if (! placed.empty() && x.nearest() - e.renderStart <= placed.back().first)
                throw Error (d.name + ": two note-on ticks share a sample");

            placed.emplace_back (x.nearest() - e.renderStart, x.value() - (double) e.renderStart);
        }

        for (size_t i = 0; i < placed.size(); ++i)
        {
            const auto [sample, exact] = placed[i];
            e.noteOns.push_back ((double) sample);

            // A note before the start stays in noteOns but is expected to make no impulse.
            if (sample < 0)
            {
                e.silent.push_back ((double) sample);
                continue;
            }

            // Two exact impulses on adjacent samples are one event to vexlo-scan, halfway between.
            const auto adjacentBefore = i > 0 && placed[i - 1].first == sample - 1 && placed[i - 1].first >= 0;
            const auto adjacentAfter = i + 1 < placed.size() && placed[i + 1].first == sample + 1;

            if (adjacentBefore && adjacentAfter)
                throw Error (d.name + ": three note-ons on adjacent samples make no event vexlo-scan can place");

            // The pair was entered with its first note: impulses at samples 100 and 101 give the
            // single position 100.5.
            if (adjacentBefore)
                continue;

            e.expected.push_back (adjacentAfter ? (double) sample + 0.5 : (double) sample);

            // Added together with the expected position, so the two lists match entry for entry.
            if (d.fractional)
                e.exact.push_back (exact);
        }

        for (const auto t : d.markerTicks)
            e.marker.push_back ((double) (place (t).nearest() - e.renderStart));

        // The first tempo applies from the file's start and is no change. The places stay
        // unrounded because a change may lie between samples.
        for (size_t i = 1; i < d.tempi.size(); ++i)
            e.tempoChanges.push_back (place (d.tempi[i].tick).value() - (double) e.renderStart);

        if (d.name == "phase-sweep")
            e.coverage = phaseCoverage (e.expected);

        // Positions were added in rising order, so the last is the latest.
        const auto last = e.expected.empty() ? 0.0 : e.expected.back();
        // A second of tail, rounded up to a tenth: at 48000 Hz a last event at sample 50000 gives
        // 2.0417, which becomes 2.1 seconds.
        e.renderSeconds = std::ceil (10.0 * (last / sampleRate + 1.0)) / 10.0;
        manifest.patterns.push_back (std::move (e));
    }

    return manifest;
}

// Designs and describes the whole kit before touching the disk, so an unsupported rate or a faulty
// design throws without leaving files. A failed write later leaves those already written.
Manifest writeKit (const std::string& folder, int sampleRate)
{
    const auto designs = designKit (sampleRate);
    const auto manifest = describeKit (designs, sampleRate);

    std::error_code error;
    // The error code keeps this from throwing; whether the folder is there is judged below, so one
    // that already exists is accepted.
    std::filesystem::create_directories (std::filesystem::u8path (folder), error);
    const auto directory = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (folder.c_str()));

    if (! directory.isDirectory())
        throw Error (folder + ": cannot make the folder (" + error.message() + ")");

    // Replaces a file of the same name, so writing a kit into the same folder again updates it.
    const auto write = [&] (const std::string& name, const juce::MemoryBlock& bytes)
    {
        const auto file = directory.getChildFile (juce::String::fromUTF8 (name.c_str()));

        if (! file.replaceWithData (bytes.getData(), bytes.getSize()))
            throw Error ((std::filesystem::u8path (folder) / name).string() + ": cannot be written");
    };

    for (const auto& d : designs)
    {
        juce::MemoryOutputStream stream;

        if (! midiFileOf (d).writeTo (stream, 1))
            throw Error (d.name + ".mid: the MIDI file cannot be made");

        write (d.name + ".mid", stream.getMemoryBlock());
    }

    const auto json = manifestToJson (manifest);
    // Written last, after each MIDI file it names has been written.
    write ("manifest.json", juce::MemoryBlock (json.data(), json.size()));
    return manifest;
}
} // namespace vexlo::kit
