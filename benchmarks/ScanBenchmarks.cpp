// vexlo-scan against a bare libsndfile read of the same file: ten-minute stereo 48 kHz float
// WAVs with no impulses, one a second and a hundred a second. Both
// read in blocks of the same size and run in the same process, so that the ratio compares
// them on the same machine state and the same page cache.

#include "Scan.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>

namespace
{
constexpr int sampleRate = 48000;
constexpr sf_count_t frames = (sf_count_t) sampleRate * 600;

/** Ten minutes of stereo with an impulse pair every `spacing` samples (none for 0), written
    into the temporary folder once per run and spacing. */
std::string tenMinuteFile (int spacing)
{
    static std::set<int> written;
    const auto path = (std::filesystem::temp_directory_path() / ("vexlo-scan-bench-10min-" + std::to_string (spacing) + ".wav")).string();

    if (! written.insert (spacing).second)
        return path;

    SF_INFO info {};
    info.samplerate = sampleRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    auto* file = sf_open (path.c_str(), SFM_WRITE, &info);
    std::vector<float> block (2 * 48000, 0.0f);

    for (size_t f = 0; spacing > 0 && f < 48000; f += (size_t) spacing)
    {
        block[2 * f] = 0.5f;
        block[2 * f + 1] = -0.5f;
    }

    for (sf_count_t written = 0; written < frames; written += 48000)
        sf_writef_float (file, block.data(), 48000);

    sf_close (file);
    return path;
}

void BareLibsndfileRead (benchmark::State& state)
{
    const auto path = tenMinuteFile ((int) state.range (0));
    std::vector<float> buffer (2 * 65536);

    for (auto _ : state)
    {
        SF_INFO info {};
        auto* file = sf_open (path.c_str(), SFM_READ, &info);
        sf_count_t total = 0, got;

        while ((got = sf_readf_float (file, buffer.data(), 65536)) > 0)
            total += got;

        sf_close (file);
        benchmark::DoNotOptimize (total);
    }

    state.SetBytesProcessed (state.iterations() * frames * 2 * (int64_t) sizeof (float));
}

void ScanFile (benchmark::State& state)
{
    const auto path = tenMinuteFile ((int) state.range (0));

    for (auto _ : state)
    {
        const auto recording = vexlo::scan::scanFile (path, {});
        benchmark::DoNotOptimize (recording.impulses.data());
    }

    state.SetBytesProcessed (state.iterations() * frames * 2 * (int64_t) sizeof (float));
}

void ScanAndMatch (benchmark::State& state)
{
    const auto path = tenMinuteFile ((int) state.range (0));
    std::string out, err;

    for (auto _ : state)
        benchmark::DoNotOptimize (vexlo::scan::run ({ path, "--every", std::to_string (state.range (0)), "--format", "json" }, out, err));

    state.SetBytesProcessed (state.iterations() * frames * 2 * (int64_t) sizeof (float));
}
} // namespace

// The argument is the spacing of the impulses in samples: none, one a second, a hundred a second.
BENCHMARK (BareLibsndfileRead)->Unit (benchmark::kMillisecond)->UseRealTime()->Arg (480);
BENCHMARK (ScanFile)->Unit (benchmark::kMillisecond)->UseRealTime()->Arg (0)->Arg (48000)->Arg (480);
BENCHMARK (ScanAndMatch)->Unit (benchmark::kMillisecond)->UseRealTime()->Arg (48000)->Arg (480);

BENCHMARK_MAIN();
