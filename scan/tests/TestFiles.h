#pragma once

// Recordings, MIDI files and band-limited pulses written by the tests, at positions they know.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vexlo::scantest
{
/** A folder of its own under the system's temporary folder, removed with everything in it. */
class TempFolder final
{
public:
    TempFolder();
    ~TempFolder();

    std::string file (const std::string& name) const { return (path / name).string(); }

    std::filesystem::path path;
};

using Channels = std::vector<std::vector<double>>;

/** Writes the channels with libsndfile in the given SF_FORMAT_* major and sub format. */
void writeAudio (const std::string& path, int format, int sampleRate, const Channels& channels);

void writeBytes (const std::string& path, const std::string& bytes);
std::string readBytes (const std::string& path);

/** How many times `part` occurs in `text`, not overlapping. */
size_t occurrences (const std::string& text, const std::string& part);

struct MidiNote
{
    uint32_t tick;
    uint8_t velocity;
};

struct MidiTempo
{
    uint32_t tick;
    uint32_t microsecondsPerQuarter;
};

/** A Standard MIDI File: format 1 with the tempo map in its first track and the notes in the
    second, or format 0 with everything in one track. */
std::string midiFile (int format, uint16_t ticksPerQuarter, const std::vector<MidiTempo>& tempi, const std::vector<MidiNote>& notes);

/** The sample position of a tick under the tempo map (first tempo at tick 0, default 120 bpm). */
double tickToSample (uint32_t tick, uint16_t ticksPerQuarter, const std::vector<MidiTempo>& tempi, double sampleRate);

/** Adds an impulse at a fractional position, low-pass filtered to `cutoff` (fraction of the
    sample rate) by a Blackman-windowed sinc: what a converter or a plug-in makes of it. */
void addBandLimitedPulse (std::vector<double>& samples, double position, double amplitude, double cutoff);

/** Runs a command, returns its exit status and what it wrote to standard output. */
int runCommand (const std::string& command, std::string& output);
} // namespace vexlo::scantest
