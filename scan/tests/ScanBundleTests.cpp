// End to end: the built Vexlo.vst3 driven through the VST3 test host with the note-ons of a
// MIDI file (several tempos, blocks whose boundaries fall between and on notes), its output
// written as a WAV, then the built vexlo-scan run on it with --midi: every offset 0, every
// value as the parameters say.

#include "TestFiles.h"
#include "Vst3TestHost.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>

using namespace Steinberg;
using namespace vexlo::testhost;
using namespace vexlo::scantest;

namespace
{
std::string stateBlob (const std::string& gain, bool invert, bool velocity)
{
    const auto xml = std::string ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMS><PARAM id=\"gain\" value=\"") + gain
                     + "\"/><PARAM id=\"polarity\" value=\"" + (invert ? "1.0" : "0.0") + "\"/><PARAM id=\"velocity\" value=\""
                     + (velocity ? "1.0" : "0.0") + "\"/></PARAMS>";
    std::string size;

    for (int i = 0; i < 4; ++i)
        size += (char) ((xml.size() >> (8 * i)) & 0xff);

    return "VC2!" + size + xml + std::string (1, '\0');
}

/** Renders `frames` samples in blocks of the given sizes (cycled), with a note-on event at
    each position, as a host does: set up once, then one process call per block. */
Channels render (PluginInstance& instance, double sampleRate, int64_t frames, const std::vector<int>& blockSizes, const std::vector<std::pair<int64_t, uint8_t>>& notes)
{
    HostModel host;
    host.blockSizes.assign (blockSizes.begin(), blockSizes.end());
    std::vector<std::pair<int64, float>> events;

    for (const auto& [position, velocity] : notes)
        events.emplace_back (position, velocity / 127.0f);

    const auto output = renderNoteOns (instance, sampleRate, frames, events, host);
    return { { output[0].begin(), output[0].end() }, { output[1].begin(), output[1].end() } };
}
} // namespace

TEST (ScanEndToEnd, RenderedNoteOnsOfAMidiFileScanAtOffsetZeroWithTheirValues)
{
    std::string error;
    auto module = VST3::Hosting::Module::create (VEXLO_VST3_BUNDLE, error);
    ASSERT_TRUE (module != nullptr) << error;
    Vst::HostApplication host;

    // 120, 90 and 150 bpm; notes on and between block boundaries, velocities from 1 (the first
    // note, 42 dB below the loudest when velocity counts) to 127.
    const uint16_t ppq = 960;
    const std::vector<MidiTempo> tempi { { 0, 500000 }, { 3840, 666667 }, { 9600, 400000 } };
    std::vector<MidiNote> notes;

    for (uint32_t tick = 0; tick < 16000; tick += 337)
        notes.push_back ({ tick, (uint8_t) (1 + (tick * 7) % 127) });

    notes.push_back ({ 5000, 127 });
    std::sort (notes.begin(), notes.end(), [] (const auto& a, const auto& b)
               { return a.tick < b.tick; });

    struct Case
    {
        double sampleRate;
        const char* gain;
        bool invert, velocity;
        std::vector<int> blocks;
    };

    const Case cases[] = {
        { 48000.0, "-6.0", false, true, { 512 } },
        { 44100.0, "-20.5", true, false, { 100, 1, 4096, 333 } },
        { 96000.0, "0.0", true, true, { 1024, 77 } },
    };

    TempFolder folder;
    writeBytes (folder.file ("notes.mid"), midiFile (1, ppq, tempi, notes));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.sampleRate << " Hz, gain " << c.gain);

        // The sample of each note-on, worked out here from the tempo map; one impulse per sample.
        std::vector<std::pair<int64_t, uint8_t>> placed;

        for (const auto& n : notes)
        {
            const auto position = (int64_t) tickToSample (n.tick, ppq, tempi, c.sampleRate);

            if (! placed.empty() && placed.back().first == position)
                placed.back().second = n.velocity;
            else
                placed.push_back ({ position, n.velocity });
        }

        const auto frames = placed.back().first + 1000;

        PluginInstance instance (*module, &host);
        ASSERT_EQ (instance.setState (stateBlob (c.gain, c.invert, c.velocity)), kResultOk);
        const auto output = render (instance, c.sampleRate, frames, c.blocks, placed);

        const auto wav = folder.file ("render.wav");
        writeAudio (wav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, (int) c.sampleRate, output);

        // scripts/plot-example.sh keeps the first render and its MIDI file for the README's plot.
        if (const auto* keep = std::getenv ("VEXLO_KEEP_RENDER_IN"); keep != nullptr && &c == cases)
        {
            std::filesystem::copy_file (wav, std::filesystem::path (keep) / "render.wav", std::filesystem::copy_options::overwrite_existing);
            std::filesystem::copy_file (folder.file ("notes.mid"), std::filesystem::path (keep) / "notes.mid", std::filesystem::copy_options::overwrite_existing);
        }

        std::string report;
        const auto status = runCommand (std::string (VEXLO_SCAN_PROGRAM) + " '" + wav + "' --midi '" + folder.file ("notes.mid") + "' --format json", report);
        ASSERT_EQ (status, 0) << report;

        const std::regex row ("\\{\"channel\":([0-9]+),\"expected\":([^,]+),\"found\":([^,]+),\"offset\":([^,]+),\"value\":([^}]+)\\}");
        auto amplitude = std::pow (10.0f, std::stof (c.gain) * 0.05f);
        amplitude = c.invert ? -amplitude : amplitude;
        size_t rows = 0;

        for (std::sregex_iterator it (report.begin(), report.end(), row), end; it != end; ++it, ++rows)
        {
            const auto& m = *it;
            const auto index = rows % placed.size();
            const auto expectedValue = c.velocity ? amplitude * (placed[index].second * (1.0f / 127.0f)) : amplitude;

            EXPECT_EQ (m[2].str(), std::to_string (placed[index].first));
            EXPECT_EQ (m[3].str(), std::to_string (placed[index].first));
            EXPECT_EQ (m[4].str(), "0");
            EXPECT_EQ (std::strtof (m[5].str().c_str(), nullptr), expectedValue) << m[0].str();
        }

        EXPECT_EQ (rows, 2 * placed.size());
        EXPECT_NE (report.find ("\"matched\":" + std::to_string (2 * placed.size()) + ",\"missing\":0,\"extra\":0"), std::string::npos) << report;
    }
}
