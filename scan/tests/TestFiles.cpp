/*
 * Makes the material the tests work on and collects results: audio through libsndfile, raw bytes,
 * Standard MIDI Files assembled byte by byte, and the output of shell commands. midiFile turns
 * notes and tempi into timed events, which track sorts and writes with the gaps between them.
 * tickToSample walks the same kind of tempo map, so a test can work out where a written note falls
 * in samples.
 */
#include "TestFiles.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace vexlo::scantest
{
TempFolder::TempFolder()
{
    std::random_device device;
    path = std::filesystem::temp_directory_path() / ("vexlo-scan-test-" + std::to_string (device()));
    std::filesystem::create_directories (path);
}

TempFolder::~TempFolder()
{
    // The error_code overload is used because an exception leaving a destructor would end the
    // process.
    std::error_code ignored;
    std::filesystem::remove_all (path, ignored);
}

void writeAudio (const std::string& path, int format, int sampleRate, const Channels& channels)
{
    SF_INFO info {};
    info.samplerate = sampleRate;
    info.channels = (int) channels.size();
    info.format = format;
    auto* file = sf_open (path.c_str(), SFM_WRITE, &info);

    if (file == nullptr)
        throw std::runtime_error (path + ": " + sf_strerror (nullptr));

    // The first channel sets the length, so there must be at least one channel and none shorter
    // than the first. With two channels, frame 3 of channel 1 lands at index 7.
    const auto frames = channels.front().size();
    std::vector<double> interleaved (frames * channels.size());

    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < channels.size(); ++c)
            interleaved[f * channels.size() + c] = channels[c][f];

    sf_command (file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const auto written = sf_writef_double (file, interleaved.data(), (sf_count_t) frames);
    sf_close (file);

    if (written != (sf_count_t) frames)
        throw std::runtime_error (path + ": short write");
}

void writeBytes (const std::string& path, const std::string& bytes)
{
    std::ofstream (path, std::ios::binary) << bytes;
}

std::string readBytes (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

size_t occurrences (const std::string& text, const std::string& part)
{
    size_t n = 0;

    // The search resumes after the whole match, so "aa" counts twice in "aaaa". With an empty part
    // it would never move on, so part needs at least one character.
    for (auto at = text.find (part); at != std::string::npos; at = text.find (part, at + part.size()))
        ++n;

    return n;
}

namespace
{
    std::string bigEndian (uint32_t value, int bytes)
    {
        std::string out;

        for (int i = bytes - 1; i >= 0; --i)
            out += (char) ((value >> (8 * i)) & 0xff);

        return out;
    }

    std::string variableLength (uint32_t value)
    {
        // Seven bits go into each byte, and every byte but the last has its top bit set: 200
        // becomes 0x81 0x48.
        std::string out (1, (char) (value & 0x7f));

        while ((value >>= 7) != 0)
            out.insert (out.begin(), (char) (0x80 | (value & 0x7f)));

        return out;
    }

    struct TrackEvent
    {
        uint32_t tick;
        std::string bytes;
    };

    std::string track (std::vector<TrackEvent> events)
    {
        // Deltas are unsigned, so events must be in tick order. At equal ticks the bytes decide: a
        // note-off (0x80) goes before a note-on (0x90), and a tempo (0xff) after both.
        std::sort (events.begin(), events.end(), [] (const auto& a, const auto& b)
                   { return a.tick < b.tick || (a.tick == b.tick && a.bytes < b.bytes); });
        std::string body;
        uint32_t now = 0;

        for (const auto& e : events)
        {
            body += variableLength (e.tick - now) + e.bytes;
            now = e.tick;
        }

        // The explicit length keeps the zero byte, at which a plain literal would end.
        body += variableLength (0) + std::string ("\xff\x2f\x00", 3);
        return "MTrk" + bigEndian ((uint32_t) body.size(), 4) + body;
    }
} // namespace

std::string midiFile (int format, uint16_t ticksPerQuarter, const std::vector<MidiTempo>& tempi, const std::vector<MidiNote>& notes)
{
    std::vector<TrackEvent> tempoEvents, noteEvents;

    for (const auto& t : tempi)
        tempoEvents.push_back ({ t.tick, std::string ("\xff\x51\x03", 3) + bigEndian (t.microsecondsPerQuarter, 3) });

    for (size_t i = 0; i < notes.size(); ++i)
    {
        // Keys run from 60 to 71 and round again, so up to twelve notes in a row share no key.
        const auto key = (char) (60 + i % 12);
        noteEvents.push_back ({ notes[i].tick, std::string ("\x90", 1) + key + (char) notes[i].velocity });
        noteEvents.push_back ({ notes[i].tick + 1, std::string ("\x80", 1) + key + (char) 0 });
    }

    auto header = [&] (int tracks)
    { return "MThd" + bigEndian (6, 4) + bigEndian ((uint32_t) format, 2) + bigEndian ((uint32_t) tracks, 2) + bigEndian (ticksPerQuarter, 2); };

    if (format == 0)
    {
        noteEvents.insert (noteEvents.begin(), tempoEvents.begin(), tempoEvents.end());
        return header (1) + track (noteEvents);
    }

    return header (2) + track (tempoEvents) + track (noteEvents);
}

double tickToSample (uint32_t tick, uint16_t ticksPerQuarter, const std::vector<MidiTempo>& tempi, double sampleRate)
{
    double seconds = 0.0;
    uint32_t lastTick = 0, tempo = 500000;

    for (const auto& t : tempi)
    {
        // Needs tempi in ascending tick order, or the unsigned difference below wraps. At 480
        // ticks per quarter and 48000 Hz, with 500000 from tick 0 and 250000 from tick 480, tick
        // 960 lies at 0.5 + 0.25 seconds, sample 36000.
        if (t.tick >= tick)
            break;

        seconds += (t.tick - lastTick) * (tempo / 1.0e6) / ticksPerQuarter;
        lastTick = t.tick;
        tempo = t.microsecondsPerQuarter;
    }

    seconds += (tick - lastTick) * (tempo / 1.0e6) / ticksPerQuarter;
    return std::floor (seconds * sampleRate + 0.5);
}

void addBandLimitedPulse (std::vector<double>& samples, double position, double amplitude, double cutoff)
{
    constexpr double pi = 3.14159265358979323846;
    constexpr int half = 48;
    const auto centre = (int) std::lround (position);

    for (int n = centre - half; n <= centre + half; ++n)
    {
        if (n < 0 || n >= (int) samples.size())
            continue;

        const auto x = n - position;
        const auto sinc = std::abs (x) < 1.0e-12 ? 1.0 : std::sin (2.0 * pi * cutoff * x) / (2.0 * pi * cutoff * x);
        // For a fractional position the loop reaches up to 48.5 samples away, where the window
        // formula would rise again, so the weight is held at zero from 48 on.
        const auto w = std::abs (x) >= half ? 0.0 : 0.42 + 0.5 * std::cos (pi * x / half) + 0.08 * std::cos (2.0 * pi * x / half);
        samples[(size_t) n] += amplitude * 2.0 * cutoff * sinc * w;
    }
}

int runCommand (const std::string& command, std::string& output)
{
    output.clear();
    auto* pipe = popen (command.c_str(), "r");

    if (pipe == nullptr)
        return -1;

    char buffer[4096];
    size_t got;

    // Drains the pipe before pclose closes it; a command still writing would otherwise get
    // SIGPIPE.
    while ((got = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0)
        output.append (buffer, got);

    const auto status = pclose (pipe);
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}
} // namespace vexlo::scantest
