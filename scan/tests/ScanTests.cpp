// vexlo-scan's library and command line on files written here with impulses at known
// positions: exact renders, band-limited pulses, expectations from MIDI, --every and a
// reference recording, the reports and the errors.

#include "Scan.h"
#include "TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <regex>

using namespace vexlo::scan;
using namespace vexlo::scantest;

namespace
{
int scan (const std::vector<std::string>& args, std::string& out, std::string& err)
{
    return run (args, out, err);
}

/** The last value of the named field: the summary's, where the rows have one of that name. */
std::string field (const std::string& json, const std::string& name)
{
    const auto key = "\"" + name + "\":";
    const auto at = json.rfind (key);

    if (at == std::string::npos)
        return "<absent>";

    const auto start = at + key.size();
    return json.substr (start, json.find_first_of (",}", start) - start);
}
} // namespace

//==============================================================================
// Exact renders: every impulse at its sample with its value, in every format the program
// reads, at several rates, and across the boundaries of the blocks it reads (a power of two of
// at least 4,096 frames, so 65,536 and 131,072 are boundaries whatever the format).
TEST (ScanExact, FindsEveryImpulseAtItsSampleWithItsValueInEveryFormat)
{
    struct Case
    {
        const char* name;
        int format;
        int sampleRate;
        double step; // the format's resolution, so that the written values are exact
    };

    const Case cases[] = {
        { "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1.0 / 32768.0 },
        { "b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 1.0 / 8388608.0 },
        { "c.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 96000, 1.0 / 2147483648.0 },
        { "d.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 0.0 },
        { "e.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 192000, 0.0 },
        { "f.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 88200, 1.0 / 8388608.0 },
        { "g.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1.0 / 32768.0 },
        { "h.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 1.0 / 8388608.0 },
    };

    // Values as Vexlo writes them (gain, velocity, polarity), rounded to what each format holds;
    // impulses with one sample between them, on both sides of block boundaries, and at the very
    // first and last frames.
    const std::vector<int64_t> positions { 0, 37, 39, 41, 1000, 65535, 65537, 70001, 131071, 131073, 149999 };
    const std::vector<double> values { 1.0, 0.394636, -0.5, 0.25, (float) std::pow (10.0, -60.0 / 20.0), -1.0, 0.0078125, 0.7, -0.125, 0.9, 0.5 };

    TempFolder folder;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<double> samples (150000, 0.0);
        std::vector<double> written;

        for (size_t i = 0; i < positions.size(); ++i)
        {
            auto v = c.step > 0.0 ? std::round (values[i] / c.step) * c.step : (double) (float) values[i];

            if ((c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE)
                v = values[i];

            v = std::min (v, 1.0 - c.step);
            samples[(size_t) positions[i]] = v;
            written.push_back (v);
        }

        const auto path = folder.file (c.name);
        writeAudio (path, c.format, c.sampleRate, { samples, std::vector<double> (samples.size(), 0.0) });

        FindSettings everything;
        everything.thresholdDb = -140.0;
        const auto recording = scanFile (path, everything);
        EXPECT_EQ (recording.sampleRate, c.sampleRate);
        ASSERT_EQ (recording.impulses.size(), 2u);
        EXPECT_TRUE (recording.impulses[1].empty());

        const auto& found = recording.impulses[0];
        ASSERT_EQ (found.size(), positions.size());

        for (size_t i = 0; i < positions.size(); ++i)
        {
            EXPECT_TRUE (found[i].exact) << positions[i];
            EXPECT_EQ (found[i].position, (double) positions[i]);
            EXPECT_EQ (found[i].value, written[i]) << positions[i];

            // Printed so that it reads back to the same number.
            const auto text = formatValue (found[i].value, recording.doublePrecision);
            if (recording.doublePrecision)
                EXPECT_EQ (std::strtod (text.c_str(), nullptr), found[i].value) << text;
            else
                EXPECT_EQ (std::strtof (text.c_str(), nullptr), (float) found[i].value) << text;
        }
    }
}

// A velocity-sensitive render: a note at velocity 1 is 42 dB below one at 127, below the
// default threshold relative to the peak. In a file whose every non-zero sample stands alone,
// as in a render, it is still an impulse; in a recording with anything else in it, or under a
// threshold the user set, the threshold holds.
TEST (ScanExact, TheSoftestNotesOfARenderAreFoundBesideTheLoudest)
{
    const auto loud = 0.5, soft = (double) (0.5f * (1.0f / 127.0f)), faint = (double) (float) 1.0e-6;
    const std::vector<std::pair<int64_t, double>> render { { 100, soft }, { 5000, loud }, { 5002, -soft }, { 9000, faint }, { 70000, -loud }, { 90000, soft } };

    struct Case
    {
        const char* name;
        bool withSmearedPulse;
        std::optional<double> thresholdDb;
        size_t expectedCount;
    };

    const Case cases[] = {
        { "render alone, default threshold: every impulse", false, std::nullopt, render.size() },
        { "render alone, threshold set at -20 dBFS: the loud ones", false, -20.0, 2 },
        { "with a band-limited pulse, default threshold: the loud ones and the pulse", true, std::nullopt, 3 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<double> samples (100000, 0.0);

        for (const auto& [position, value] : render)
            samples[(size_t) position] = value;

        if (c.withSmearedPulse)
            addBandLimitedPulse (samples, 40000.25, 0.8, 0.45);

        TempFolder folder;
        writeAudio (folder.file ("render.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, { samples });
        FindSettings settings;
        settings.thresholdDb = c.thresholdDb;
        const auto found = scanFile (folder.file ("render.wav"), settings).impulses[0];

        ASSERT_EQ (found.size(), c.expectedCount);

        if (c.expectedCount == render.size())
        {
            for (size_t i = 0; i < render.size(); ++i)
            {
                EXPECT_TRUE (found[i].exact);
                EXPECT_EQ (found[i].position, (double) render[i].first);
                EXPECT_EQ (found[i].value, render[i].second);
            }
        }
        else
        {
            for (const auto& f : found)
                EXPECT_GE (std::abs (f.value), 0.5);
        }
    }
}

//==============================================================================
// A recording through converters or plug-ins: each impulse delayed by a fraction of a sample,
// low-passed, possibly inverted, over noise. The refined position must come within a tenth of
// a sample; a three-point parabola misses by up to about 0.2 on such pulses.
TEST (ScanRefined, BandLimitedPulsesAreFoundWithinATenthOfASample)
{
    struct Case
    {
        double fraction, amplitude, cutoff, noiseDb;
    };

    const Case cases[] = {
        { 0.0, 0.8, 0.45, -80.0 },
        { 0.25, -0.8, 0.45, -70.0 },
        { 0.4, 0.5, 0.40, -60.0 },
        { 0.5, -0.9, 0.35, -60.0 },
        { 0.77, 0.3, 0.45, -66.0 },
        { 0.9, -0.6, 0.25, -60.0 },
    };

    std::mt19937 random (7);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "fraction " << c.fraction << ", amplitude " << c.amplitude << ", cutoff " << c.cutoff);
        std::vector<double> samples (100000, 0.0);
        std::vector<double> truth;

        // Irregular gaps, one pulse right across a block boundary.
        for (double p = 300.0 + c.fraction; p < 99000.0; p += 4000.0 + 977.0 * (double) (truth.size() % 3))
        {
            truth.push_back (p);
            addBandLimitedPulse (samples, p, c.amplitude, c.cutoff);
        }

        truth.push_back (65535.5 + c.fraction * 0.1);
        addBandLimitedPulse (samples, truth.back(), c.amplitude, c.cutoff);
        std::sort (truth.begin(), truth.end());

        // Noise relative to the pulse's peak, its own peaks below the default threshold.
        std::normal_distribution<double> noise (0.0, std::abs (c.amplitude) * 2.0 * c.cutoff * std::pow (10.0, c.noiseDb / 20.0));

        for (auto& s : samples)
            s += noise (random);

        std::vector<Impulse> found;
        TempFolder folder;
        writeAudio (folder.file ("take.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, { samples });
        found = scanFile (folder.file ("take.wav"), {}).impulses[0];

        ASSERT_EQ (found.size(), truth.size());

        for (size_t i = 0; i < truth.size(); ++i)
        {
            EXPECT_FALSE (found[i].exact);
            EXPECT_NEAR (found[i].position, truth[i], 0.1);
            EXPECT_EQ (found[i].value < 0.0, c.amplitude < 0.0);
            EXPECT_NEAR (std::abs (found[i].value), std::abs (c.amplitude) * 2.0 * c.cutoff, 0.05 * std::abs (c.amplitude));
        }
    }
}

// A latency of 123.4 samples reads as 123.4: a chain measured against --every, and a delay
// compensation measured against a dry reference recording.
// Noise is no impulse: not its loudest peaks in a recording of pulses 40 dB above it, and
// nothing at all in a recording where the impulses never arrived. A threshold the user sets
// still holds, even where it lets the noise in.
TEST (ScanRefined, NoiseIsNotTakenForImpulses)
{
    struct Case
    {
        const char* name;
        bool withPulses;
        double noiseSigma;
        std::vector<std::string> options;
        int status;
        const char *matched, *missing, *extra;
    };

    const Case cases[] = {
        { "pulses 40 dB above the noise", true, 0.72 * 0.01, {}, 0, "21", "0", "0" },
        { "pulses 30 dB above the noise", true, 0.72 * 0.0316, {}, 0, "21", "0", "0" },
        { "only noise at -60 dBFS", false, 0.001, {}, 1, "0", "21", "0" },
        { "only noise at -20 dBFS", false, 0.1, {}, 1, "0", "21", "0" },
    };

    std::mt19937 random (11);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<double> samples (96000, 0.0);
        std::normal_distribution<double> noise (0.0, c.noiseSigma);

        for (int i = 0; c.withPulses && i < 21; ++i)
            addBandLimitedPulse (samples, 2000.0 + 4600.0 * i + 0.3, 0.8, 0.45);

        for (auto& x : samples)
            x += noise (random);

        TempFolder folder;
        writeAudio (folder.file ("take.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, { samples });

        std::vector<std::string> args { folder.file ("take.wav"), "--every", "4600", "--first", "2000", "--latency", "auto", "--tolerance", "0.2", "--format", "json" };
        std::string out, err;
        EXPECT_EQ (scan (args, out, err), c.status) << out << err;
        EXPECT_EQ (field (out, "matched"), c.matched);
        EXPECT_EQ (field (out, "missing"), c.missing);
        EXPECT_EQ (field (out, "extra"), c.extra);

        if (c.withPulses)
        {
            EXPECT_NEAR (std::stod (field (out, "latency")), 0.3, 0.1) << out;
        }
    }

    // Under a threshold the user set, the peaks of noise at -60 dBFS are events again.
    std::vector<double> samples (48000, 0.0);
    std::normal_distribution<double> noise (0.0, 0.001);

    for (auto& x : samples)
        x += noise (random);

    TempFolder folder;
    writeAudio (folder.file ("noise.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, { samples });
    FindSettings low;
    low.thresholdDb = -60.0;
    EXPECT_GT (scanFile (folder.file ("noise.wav"), low).impulses[0].size(), 100u);
}

TEST (ScanRefined, FractionalLatencyReadsAsItIs)
{
    TempFolder folder;
    std::vector<double> dry (48000, 0.0), wet (48000, 0.0);

    for (int p = 1000; p <= 47000; p += 2000)
    {
        dry[(size_t) p] = 1.0;
        addBandLimitedPulse (wet, p + 123.4, -0.7, 0.42);
    }

    writeAudio (folder.file ("dry.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, { dry });
    writeAudio (folder.file ("wet.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, { wet });

    for (const auto& expectation : std::vector<std::vector<std::string>> { { "--every", "2000", "--first", "1000" }, { "--reference", folder.file ("dry.wav") } })
    {
        auto args = expectation;
        args.insert (args.begin(), folder.file ("wet.wav"));
        args.insert (args.end(), { "--latency", "auto", "--tolerance", "0.05", "--format", "json" });

        std::string out, err;
        EXPECT_EQ (scan (args, out, err), 0) << out << err;
        EXPECT_NEAR (std::stod (field (out, "latency")), 123.4, 0.1) << out;
        EXPECT_EQ (field (out, "matched"), "24");
        EXPECT_LT (std::stod (field (out, "stddev")), 0.05);

        // Against latency 0 with no tolerance: every impulse found, every one too late.
        args.resize (args.size() - 6);
        args.insert (args.end(), { "--format", "json" });
        EXPECT_EQ (scan (args, out, err), 1) << out << err;
        EXPECT_EQ (field (out, "within_tolerance"), "false");
        EXPECT_EQ (field (out, "missing"), "0");
    }
}

//==============================================================================
// One to one around the common delay: the verdict and the counts for what a recording holds
// against what was expected.
TEST (ScanMatching, CountsMissingExtraAndLatencyAndGivesTheVerdict)
{
    struct Case
    {
        const char* what;
        std::vector<int64_t> expected, foundLeft, foundRight;
        std::vector<std::string> options;
        int status, matched, missing, extra;
        const char* latency;
    };

    const std::vector<int64_t> notes { 100, 137, 174, 211, 248, 285, 322, 359, 396, 433 };
    auto shifted = [&] (int64_t by)
    { std::vector<int64_t> v; for (auto n : notes) v.push_back (n + by); return v; };
    auto without = [&] (std::vector<int64_t> v, size_t i)
    { v.erase (v.begin() + (ptrdiff_t) i); return v; };
    auto with = [&] (std::vector<int64_t> v, int64_t p)
    { v.push_back (p); std::sort (v.begin(), v.end()); return v; };

    const Case cases[] = {
        { "sample accurate", notes, notes, notes, {}, 0, 20, 0, 0, "0" },
        { "one missing on the left", notes, without (notes, 4), notes, {}, 1, 19, 1, 0, "0" },
        { "one extra on the right", notes, notes, with (notes, 500), {}, 1, 20, 0, 1, "0" },
        { "impulses in one channel only", notes, notes, {}, {}, 1, 10, 10, 0, "0" },
        { "only the left channel asked for", notes, notes, {}, { "--channel", "1" }, 0, 10, 0, 0, "0" },
        // A chain far longer than the 37 samples between notes: matched around its delay.
        { "1024 samples late, latency 0 asked", notes, shifted (1024), shifted (1024), {}, 1, 20, 0, 0, "1024" },
        { "1024 samples late, latency 1024", notes, shifted (1024), shifted (1024), { "--latency", "1024" }, 0, 20, 0, 0, "1024" },
        { "1024 samples late, latency auto", notes, shifted (1024), shifted (1024), { "--latency", "auto" }, 0, 20, 0, 0, "1024" },
        { "jitter within tolerance", notes, with (without (shifted (64), 3), 211 + 66), shifted (64), { "--latency", "64", "--tolerance", "2" }, 0, 20, 0, 0, "64" },
        { "jitter outside tolerance", notes, with (without (shifted (64), 3), 211 + 67), shifted (64), { "--latency", "64", "--tolerance", "2" }, 1, 20, 0, 0, "64" },
    };

    TempFolder folder;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<double> left (4096, 0.0), right (4096, 0.0);

        for (auto p : c.foundLeft)
            left[(size_t) p] = 0.5;

        for (auto p : c.foundRight)
            right[(size_t) p] = -0.5;

        writeAudio (folder.file ("take.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, { left, right });

        // 96,000 ticks per second at 240 bpm: two ticks per sample at 48 kHz.
        std::vector<MidiNote> midiNotes;
        for (auto n : c.expected)
            midiNotes.push_back ({ (uint32_t) (2 * n), 100 });

        writeBytes (folder.file ("notes.mid"), midiFile (1, 24000, { { 0, 250000 } }, midiNotes));

        std::vector<std::string> args { folder.file ("take.wav"), "--midi", folder.file ("notes.mid"), "--format", "json" };
        args.insert (args.end(), c.options.begin(), c.options.end());

        std::string out, err;
        EXPECT_EQ (scan (args, out, err), c.status) << out << err;
        EXPECT_EQ (field (out, "matched"), std::to_string (c.matched));
        EXPECT_EQ (field (out, "missing"), std::to_string (c.missing));
        EXPECT_EQ (field (out, "extra"), std::to_string (c.extra));
        EXPECT_EQ (field (out, "latency"), c.latency);
    }
}

TEST (ScanMatching, PeriodicNotesShorterThanTheLatencyAreMatchedAroundTheTrueDelay)
{
    std::vector<double> expected;
    std::vector<Impulse> found;

    for (int i = 0; i < 500; ++i)
    {
        expected.push_back (100.0 + 37.0 * i);
        found.push_back ({ 100.0 + 37.0 * i + 1024.0, 1.0, true });
    }

    EXPECT_EQ (commonDelay (expected, found, 18.0), 1024.0);

    const auto rows = match (1, expected, found);
    const auto s = summarise (rows, { 0.0, 1024.0 }, true);
    EXPECT_EQ (s.matched, 500);
    EXPECT_EQ (s.missing + s.extra, 0);
    EXPECT_TRUE (s.withinTolerance);
}

//==============================================================================
// Note-ons placed at the recording's rate through the tempo map, in both formats.
TEST (ScanMidi, NoteOnsArePlacedThroughTheTempoMap)
{
    const std::vector<MidiTempo> tempi { { 0, 500000 }, { 960, 1000000 }, { 1500, 333333 } };
    const std::vector<MidiNote> notes { { 0, 1 }, { 480, 127 }, { 961, 64 }, { 1440, 100 }, { 1500, 90 }, { 2000, 0 }, { 2222, 5 } };

    for (const auto format : { 0, 1 })
    {
        for (const auto rate : { 44100.0, 48000.0, 96000.0 })
        {
            SCOPED_TRACE (testing::Message() << "format " << format << ", rate " << rate);
            const auto bytes = midiFile (format, 480, tempi, notes);
            const auto placed = parseMidiNoteOns (bytes.data(), bytes.size(), "n.mid", rate, 5);

            std::vector<double> expected;
            for (const auto& n : notes)
                if (n.velocity != 0)
                    expected.push_back (tickToSample (n.tick, 480, tempi, rate) + 5);

            EXPECT_EQ (placed, expected);

            // The map the diagnosis counts quarters on: each tempo from its tick, unrounded.
            const auto times = parseMidiTimes (bytes.data(), bytes.size(), "n.mid", rate, 5);
            EXPECT_EQ (times.ticksPerQuarter, 480);
            ASSERT_EQ (times.tempoMap.size(), tempi.size());

            for (size_t i = 0; i < tempi.size(); ++i)
            {
                EXPECT_NEAR (times.tempoMap[i].sample, tickToSample (tempi[i].tick, 480, tempi, rate) + 5, 0.5);
                EXPECT_EQ (times.tempoMap[i].quarter, tempi[i].tick / 480.0);
                EXPECT_NEAR (times.tempoMap[i].samplesPerQuarter, tempi[i].microsecondsPerQuarter * rate / 1.0e6, 1.0e-9);
            }
        }
    }
}

//==============================================================================
// A file the program cannot use: exit status 2, the file and the reason on standard error,
// and no report at all.
TEST (ScanErrors, NameTheFileAndTheReasonAndPrintNoReport)
{
    TempFolder folder;
    std::vector<double> samples (20000, 0.0);
    samples[100] = 1.0;
    writeAudio (folder.file ("good.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, { samples });
    const auto good = readBytes (folder.file ("good.wav"));

    writeBytes (folder.file ("text.wav"), "this is not audio at all, only a few words of text\n");
    writeBytes (folder.file ("truncated.wav"), good.substr (0, good.size() / 2));
    writeBytes (folder.file ("header-only.wav"), good.substr (0, 30));
    writeBytes (folder.file ("silent.mid"), midiFile (1, 480, { { 0, 500000 } }, { { 0, 0 }, { 10, 0 } }));
    writeBytes (folder.file ("garbage.mid"), "MThd\x00\x00\x00\x06\x00\x01\x00\x01\x01\xe0MTrk\x00\x00\x10\x00\x00\x90");
    auto format2 = midiFile (1, 480, {}, { { 0, 100 } });
    format2[9] = 2;
    writeBytes (folder.file ("format2.mid"), format2);
    writeBytes (folder.file ("notes.mid"), midiFile (1, 480, {}, { { 0, 100 } }));

    std::vector<double> mono44 (1000, 0.0);
    writeAudio (folder.file ("other-rate.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, { mono44 });

    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> inMessage;
    };

    const auto f = [&] (const char* name)
    { return folder.file (name); };
    const Case cases[] = {
        { { f ("missing.wav") }, { f ("missing.wav") } },
        { { f ("text.wav") }, { f ("text.wav"), "cannot read it as audio" } },
        { { f ("truncated.wav") }, { f ("truncated.wav"), "truncated" } },
        { { f ("header-only.wav") }, { f ("header-only.wav") } },
        { { f ("good.wav"), "--midi", f ("silent.mid") }, { f ("silent.mid"), "no note-ons" } },
        { { f ("good.wav"), "--midi", f ("garbage.mid") }, { f ("garbage.mid"), "not a Standard MIDI File" } },
        { { f ("good.wav"), "--midi", f ("format2.mid") }, { f ("format2.mid"), "format 2" } },
        { { f ("good.wav"), "--midi", f ("text.wav") }, { f ("text.wav"), "not a Standard MIDI File" } },
        { { f ("good.wav"), "--midi", f ("nowhere.mid") }, { f ("nowhere.mid"), "no such file" } },
        { { f ("good.wav"), "--reference", f ("other-rate.wav") }, { f ("other-rate.wav"), "sample rate" } },
        { { f ("good.wav"), "--channel", "3" }, { f ("good.wav"), "no channel 3" } },
        { { f ("good.wav"), "--plot", f ("no-such-folder/plot.png") }, { "plot.png", "cannot write" } },
        { {}, { "no recording" } },
        { { f ("good.wav"), "--every", "0" }, { "--every" } },
        { { f ("good.wav"), "--tolerance", "x" }, { "--tolerance" } },
        { { f ("good.wav"), "--format", "xml" }, { "--format" } },
        { { f ("good.wav"), "--every", "10", "--midi", f ("notes.mid") }, { "exclude" } },
        { { f ("good.wav"), "--every", "10", "--start", "5" }, { "--start", "--midi" } },
        { { f ("good.wav"), "--midi", f ("notes.mid"), "--first", "5" }, { "--first", "--every" } },
        { { f ("good.wav"), "--bogus" }, { "--bogus" } },
        { { f ("good.wav"), "--latency" }, { "--latency" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::PrintToString (c.args));
        std::string out, err;
        EXPECT_EQ (scan (c.args, out, err), 2);
        EXPECT_EQ (out, "");

        for (const auto& part : c.inMessage)
            EXPECT_NE (err.find (part), std::string::npos) << err;
    }
}

//==============================================================================
// The three forms of the report agree, and null stands for what a row does not have.
TEST (ScanReport, TableCsvAndJsonCarryTheSameRows)
{
    TempFolder folder;
    std::vector<double> samples (10000, 0.0);
    samples[1000] = 0.5f;
    samples[1500] = 0.125f; // extra
    samples[3001] = -0.25f;
    samples[7000] = 1.0f; // 5000 and 9000 are missing
    writeAudio (folder.file ("take.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, { samples });

    std::string table, csv, json, err;
    const std::vector<std::string> base { folder.file ("take.wav"), "--every", "2000", "--first", "1000", "--tolerance", "1" };
    auto with = [&] (std::vector<std::string> extra)
    { auto a = base; a.insert (a.end(), extra.begin(), extra.end()); return a; };

    EXPECT_EQ (scan (with ({ "--plot", folder.file ("plot.png") }), table, err), 1) << err;
    EXPECT_EQ (scan (with ({ "--format", "csv" }), csv, err), 1) << err;
    EXPECT_EQ (scan (with ({ "--format", "json" }), json, err), 1) << err;

    EXPECT_NE (table.find ("matched 3, missing 2, extra 1"), std::string::npos) << table;
    EXPECT_NE (table.find ("latency 0 samples (0.000 ms); offsets 0 to 1"), std::string::npos) << table;
    EXPECT_NE (table.find ("FAIL"), std::string::npos);
    EXPECT_NE (table.find ("-6.02  0.5\n"), std::string::npos) << table;

    EXPECT_EQ (csv,
               "channel,expected,found,offset,offset_ms,value,dbfs\n"
               "1,1000,1000,0,0,0.5,-6.02\n"
               "1,,1500,,,0.125,-18.06\n"
               "1,3000,3001,1,0.020833333333333332,-0.25,-12.04\n"
               "1,5000,,,,,\n"
               "1,7000,7000,0,0,1,0.00\n"
               "1,9000,,,,,\n"
               "# diagnosis: unexplained: no model fits: 33.3 % of the 3 matched offsets are non-zero, from 0 to 1 samples; 2 missing, 1 extra\n");

    EXPECT_EQ (field (json, "sample_rate"), "48000");
    EXPECT_EQ (field (json, "channels"), "1");
    EXPECT_NE (json.find ("{\"channel\":1,\"expected\":5000,\"found\":null,\"offset\":null,\"value\":null}"), std::string::npos) << json;
    EXPECT_NE (json.find ("{\"channel\":1,\"expected\":null,\"found\":1500,\"offset\":null,\"value\":0.125}"), std::string::npos) << json;
    EXPECT_EQ (field (json, "min_offset"), "0");
    EXPECT_EQ (field (json, "max_offset"), "1");
    EXPECT_EQ (field (json, "within_tolerance"), "false");

    const auto png = readBytes (folder.file ("plot.png"));
    ASSERT_GT (png.size(), 1000u);
    EXPECT_EQ (png.substr (0, 8), "\x89PNG\r\n\x1a\n");
}

// A file name is whatever bytes the file system holds; the JSON report parses whatever they
// are, with what is not UTF-8 replaced and control characters escaped.
TEST (ScanReport, JsonParsesWhateverTheFileNameHolds)
{
    struct Case
    {
        const char* name;
        const char* inReport;
    };

    const Case cases[] = {
        { "take\xff.wav", "take\xef\xbf\xbd.wav" },
        { "\xc3\x28\xe2\x82.wav", "\xef\xbf\xbd(\xef\xbf\xbd.wav" },
        { "tab\tline\nbell\x07.wav", "tab\tline\nbell\x07.wav" },
        { "quote\"back\\slash.wav", "quote\"back\\slash.wav" },
        { "caf\xc3\xa9 \xe2\x99\xaa.wav", "caf\xc3\xa9 \xe2\x99\xaa.wav" },
    };

    TempFolder folder;
    std::vector<double> samples (1000, 0.0);
    samples[100] = 0.5;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.inReport);
        writeAudio (folder.file (c.name), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, { samples });

        std::string out, err;
        ASSERT_EQ (scan ({ folder.file (c.name), "--every", "1000", "--first", "100", "--format", "json" }, out, err), 0) << err;

        const auto report = nlohmann::json::parse (out, nullptr, false);
        ASSERT_FALSE (report.is_discarded()) << out;
        EXPECT_EQ (report["file"], folder.file (c.inReport));
        EXPECT_EQ (report["summary"]["matched"], 1);
    }
}

TEST (ScanReport, WithoutExpectationsItListsWhatItFinds)
{
    TempFolder folder;
    std::vector<double> samples (1000, 0.0);
    samples[10] = 1.0;
    samples[500] = -0.02;
    writeAudio (folder.file ("take.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, { samples });

    std::string out, err;
    EXPECT_EQ (scan ({ folder.file ("take.wav"), "--format", "json" }, out, err), 0) << err;
    EXPECT_EQ (field (out, "found"), "2");
    EXPECT_EQ (field (out, "extra"), "0");

    // An absolute threshold above the quiet one leaves only the loud one.
    EXPECT_EQ (scan ({ folder.file ("take.wav"), "--threshold", "-30", "--format", "csv" }, out, err), 0) << err;
    EXPECT_EQ (out, "channel,expected,found,offset,offset_ms,value,dbfs\n1,,10,,,1,0.00\n");
}
