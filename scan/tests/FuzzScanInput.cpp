// libFuzzer target: arbitrary bytes as a recording or as a MIDI file, through the whole
// program. Whatever the bytes, it reports (exit status 0 or 1, a report and no error) or
// refuses with a clear error (exit status 2, a message and no report).
//
//     VexloFuzzScanInput -timeout=2 -max_len=4096 corpus-dir scan/fuzz-seeds
//
// The first byte chooses: even, the rest is the recording; odd, it is a MIDI file placed on a
// small recording with impulses, and the report is JSON. Every input is also read as expected
// and found positions for the diagnosis, whose findings must hold whatever the offsets. Its
// files go to scan-fuzz-files in the working folder.

#include "Scan.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <sys/stat.h>

namespace
{
void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

std::string folder()
{
    static const std::string path = []
    {
        // Relative, so that the paths the program sees, names and compares are the same text on
        // every machine and in every run: a process id in them would steer the fuzzer.
        const std::string p = "scan-fuzz-files";
        mkdir (p.c_str(), 0700);

        // The recording the MIDI inputs are placed on: impulses every 100 samples.
        SF_INFO info {};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        auto* file = sf_open ((p + "/take.wav").c_str(), SFM_WRITE, &info);
        float samples[4800] = {};

        for (int i = 0; i < 4800; i += 100)
            samples[i] = 0.5f;

        sf_writef_float (file, samples, 4800);
        sf_close (file);
        return p;
    }();

    return path;
}

/** Every expected position within `distance` of a found one, and every found one of an expected. */
bool covered (const std::vector<double>& expected, const std::vector<vexlo::scan::Impulse>& found, double distance)
{
    const auto near = [&] (double x, const std::vector<double>& sorted)
    {
        const auto at = std::lower_bound (sorted.begin(), sorted.end(), x - distance);
        return at != sorted.end() && *at <= x + distance;
    };

    std::vector<double> positions;

    for (const auto& f : found)
        positions.push_back (f.position);

    std::sort (positions.begin(), positions.end());

    return std::all_of (expected.begin(), expected.end(), [&] (double e)
                        { return near (e, positions); })
           && std::all_of (positions.begin(), positions.end(), [&] (double f)
                           { return near (f, expected); });
}

/** The bytes as notes, five a note: the gap to the one before, where its impulse landed, and
    whether it was dropped, doubled, joined by a stray or followed by a tempo change. The first
    byte chooses the rate, refined or exact impulses, unrounded times and a block size. Whatever
    the offsets, the diagnosis names them or says it cannot; it says nothing only of a clean
    result. */
void diagnoseBytes (const uint8_t* data, size_t size)
{
    const auto flags = data[0];
    const double rates[] = { 48000.0, 44100.0, 96000.0, 0.0 };
    const auto refined = (flags & 0x10) != 0;
    const auto withExact = (flags & 0x20) != 0;

    std::vector<double> expected;
    std::vector<vexlo::scan::Impulse> found;
    vexlo::scan::Timeline timeline;
    double position = 0.0;

    for (size_t i = 1; i + 4 < size; i += 5)
    {
        position += 1.0 + (double) (data[i] | data[i + 1] << 8);
        const auto offset = (double) (int16_t) (uint16_t) (data[i + 2] | data[i + 3] << 8);
        const auto what = data[i + 4];
        const auto fraction = refined ? (double) (what & 0x3f) / 64.0 : 0.0;
        expected.push_back (position);

        if (withExact)
            timeline.exact.push_back (position + ((double) (what & 0x3f) / 64.0 - 0.5) * 0.99);

        if ((what >> 6) != 1)
            found.push_back ({ position + offset + fraction, 0.5, ! refined });

        if ((what >> 6) == 2)
            found.push_back ({ position + offset + 1.0 + (double) data[i + 1] * 97.0, 0.5, ! refined });

        if ((what >> 6) == 3)
            timeline.tempoChanges.push_back (position + 0.5);
    }

    if ((flags & 0x40) != 0)
        timeline.blockSize = (int64_t) (flags & 0x0f) * 300 - 600;

    std::sort (found.begin(), found.end(), [] (const auto& a, const auto& b)
               { return a.position < b.position; });

    const auto findings = vexlo::scan::diagnose (expected, found, rates[(flags >> 2) & 3], timeline);
    const std::set<std::string> kinds { "latency", "block-start", "block-late", "block-end-dropped", "capacity", "resolution", "drift", "step", "rounding", "duplicates", "unexplained" };

    for (const auto& f : findings)
    {
        check (kinds.count (f.kind) == 1, "a finding of no known kind");
        check (! f.text.empty() && f.text.find ('\n') == std::string::npos, "a finding that is not one line");
        check (f.kind != "unexplained" || findings.size() == 1, "unexplained beside a model that explains");

        for (const auto& [name, value] : f.numbers)
            check (! name.empty() && std::isfinite (value), "a finding's number that is not one");
    }

    check (! findings.empty() || covered (expected, found, 1.0), "no finding of offsets that are not clean");
}

void write (const std::string& path, const uint8_t* data, size_t size)
{
    auto* f = std::fopen (path.c_str(), "wb");
    check (f != nullptr, "cannot write the input file");
    std::fwrite (data, 1, size, f);
    std::fclose (f);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    diagnoseBytes (data, size);

    const auto dir = folder();
    const auto asMidi = (data[0] & 1) != 0;
    const auto input = dir + (asMidi ? "/input.mid" : "/input.wav");
    write (input, data + 1, size - 1);

    const std::vector<std::string> args = asMidi ? std::vector<std::string> { dir + "/take.wav", "--midi", input, "--format", "json", "--latency", "auto" }
                                                 : std::vector<std::string> { input, "--every", "100" };
    std::string out, err;
    const auto status = vexlo::scan::run (args, out, err);

    check (status >= 0 && status <= 2, "exit status outside 0 to 2");

    if (status == 2)
    {
        check (out.empty(), "a report beside an error");
        check (err.find (input) != std::string::npos, "an error that does not name the file");
    }
    else
    {
        check (! out.empty() && err.empty(), "no report, or an error beside it");
    }

    return 0;
}
