// libFuzzer target: arbitrary bytes as a recording or as a MIDI file, through the whole
// program. Whatever the bytes, it reports (exit status 0 or 1, a report and no error) or
// refuses with a clear error (exit status 2, a message and no report).
//
//     VexloFuzzScanInput -timeout=2 -max_len=4096 corpus-dir scan/fuzz-seeds
//
// The first byte chooses: even, the rest is the recording; odd, it is a MIDI file placed on a
// small recording with impulses, and the report is JSON.

#include "Scan.h"

#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
        const auto p = "/tmp/vexlo-scan-fuzz-" + std::to_string (getpid());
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
