// The note-ons of a Standard MIDI File, placed at a recording's sample rate.

#include "Scan.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>

namespace vexlo::scan
{
std::vector<double> parseMidiNoteOns (const void* data, size_t size, const std::string& name, double sampleRate, int64_t start)
{
    // Positions stay exact integers in a double, and a time in seconds times the rate stays
    // well inside that range for any real recording.
    if (! (sampleRate >= 1.0 && sampleRate <= 10.0e6))
        throw Error (name + ": a sample rate of " + std::to_string (sampleRate) + " Hz cannot place MIDI times (1 Hz to 10 MHz)");

    juce::MemoryInputStream stream (data, size, false);
    juce::MidiFile midi;
    int format = -1;

    if (! midi.readFrom (stream, false, &format))
        throw Error (name + ": not a Standard MIDI File, or truncated");

    if (format != 0 && format != 1)
        throw Error (name + ": MIDI file format " + std::to_string (format) + " is not supported (only 0 and 1)");

    if (midi.getTimeFormat() == 0)
        throw Error (name + ": the MIDI file's header gives no time division");

    midi.convertTimestampTicksToSeconds();

    std::vector<double> positions;

    for (int t = 0; t < midi.getNumTracks(); ++t)
    {
        const auto* track = midi.getTrack (t);

        for (const auto* holder : *track)
        {
            const auto& message = holder->message;

            if (! message.isNoteOn())
                continue;

            const auto seconds = message.getTimeStamp();
            const auto position = std::floor (seconds * sampleRate + 0.5) + (double) start;

            if (! std::isfinite (position) || std::abs (position) > 9.0e15)
                throw Error (name + ": a note-on's time cannot be placed in samples (" + std::to_string (seconds) + " s)");

            positions.push_back (position);
        }
    }

    if (positions.empty())
        throw Error (name + ": the MIDI file has no note-ons");

    // Note-ons at the same sample make one impulse.
    std::sort (positions.begin(), positions.end());
    positions.erase (std::unique (positions.begin(), positions.end()), positions.end());
    return positions;
}

std::vector<double> readMidiNoteOns (const std::string& path, double sampleRate, int64_t start)
{
    juce::MemoryBlock bytes;
    const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path.c_str())));

    if (! file.existsAsFile())
        throw Error (path + ": no such file");

    if (! file.loadFileAsData (bytes))
        throw Error (path + ": cannot be read");

    return parseMidiNoteOns (bytes.getData(), bytes.getSize(), path, sampleRate, start);
}
} // namespace vexlo::scan
