// vexlo-scan against a bare libsndfile read of the same file: ten-minute stereo 48 kHz float
// WAVs with no impulses, one a second and a hundred a second. Both
// read in blocks of the same size and run in the same process, so that the ratio compares
// them on the same machine state and the same page cache. Beside the scan that passes, the
// same scan where the expectations do not match, so that the diagnosis runs, and the diagnosis
// alone on the impulses found.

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

/** Ten minutes of stereo with an impulse pair every `spacing` samples (none for 0), or with
    `block`, at the start of each block of that many samples that holds one (a host that moves
    events to the start of their block), written into the temporary folder once per run. */
std::string tenMinuteFile (int spacing, int block = 0)
{
    static std::set<std::pair<int, int>> written;
    const auto path = (std::filesystem::temp_directory_path()
                       / ("vexlo-scan-bench-10min-" + std::to_string (spacing) + (block > 0 ? "-block" + std::to_string (block) : "") + ".wav"))
                          .string();

    if (! written.insert ({ spacing, block }).second)
        return path;

    SF_INFO info {};
    info.samplerate = sampleRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    auto* file = sf_open (path.c_str(), SFM_WRITE, &info);
    std::vector<float> second (2 * 48000, 0.0f);

    // A second repeats: 48,000 is a whole number of the blocks used here.
    for (size_t f = 0; spacing > 0 && f < 48000; f += (size_t) spacing)
    {
        const auto at = block > 0 ? f - f % (size_t) block : f;
        second[2 * at] = 0.5f;
        second[2 * at + 1] = -0.5f;
    }

    for (sf_count_t done = 0; done < frames; done += 48000)
        sf_writef_float (file, second.data(), 48000);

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
/** Expectations that a hundred impulses a second do not meet, each answered by a model: all
    7 samples early (a latency), placed every 481 samples (a drift), or the impulses moved to the
    start of 384-sample blocks (a block fault). */
struct Mismatch
{
    int block;
    int64_t every, first;
};

const Mismatch mismatches[] = { { 0, 480, 7 }, { 0, 481, 0 }, { 384, 480, 0 } };

void ScanAndDiagnose (benchmark::State& state)
{
    const auto& m = mismatches[state.range (0)];
    const auto path = tenMinuteFile (480, m.block);
    std::string out, err;

    for (auto _ : state)
        benchmark::DoNotOptimize (vexlo::scan::run ({ path, "--every", std::to_string (m.every), "--first", std::to_string (m.first), "--format", "json" }, out, err));

    state.SetBytesProcessed (state.iterations() * frames * 2 * (int64_t) sizeof (float));
}

void DiagnoseAlone (benchmark::State& state)
{
    const auto& m = mismatches[state.range (0)];
    const auto recording = vexlo::scan::scanFile (tenMinuteFile (480, m.block), {});
    std::vector<double> expected;

    for (auto p = m.first; p < frames; p += m.every)
        expected.push_back ((double) p);

    for (auto _ : state)
        benchmark::DoNotOptimize (vexlo::scan::diagnose (expected, recording.impulses[0], sampleRate, {}));
}
} // namespace

// The argument is the spacing of the impulses in samples: none, one a second, a hundred a second.
BENCHMARK (BareLibsndfileRead)->Unit (benchmark::kMillisecond)->UseRealTime()->Arg (480);
BENCHMARK (ScanFile)->Unit (benchmark::kMillisecond)->UseRealTime()->Arg (0)->Arg (48000)->Arg (480);
BENCHMARK (ScanAndMatch)->Unit (benchmark::kMillisecond)->UseRealTime()->Arg (48000)->Arg (480);
// The argument picks the mismatch: a latency, a drift, a block fault.
BENCHMARK (ScanAndDiagnose)->Unit (benchmark::kMillisecond)->UseRealTime()->DenseRange (0, 2);
BENCHMARK (DiagnoseAlone)->Unit (benchmark::kMillisecond)->UseRealTime()->DenseRange (0, 2);

BENCHMARK_MAIN();
