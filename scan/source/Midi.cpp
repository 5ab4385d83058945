// The note-ons of a Standard MIDI File, placed at a recording's sample rate, and where its tempo
// changes.

#include "Scan.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace vexlo::scan
{
namespace
{
    /** Quarters against samples, read while the file is still timed in ticks: 120 bpm until its
    first tempo, and of two tempi at one tick the later in the file. */
    std::vector<TempoPoint> tempoMapOf (const juce::MidiFile& midi, double sampleRate, int64_t start)
    {
        const auto ticksPerQuarter = (double) midi.getTimeFormat();

        if (! (ticksPerQuarter > 0.0))
            return {};

        // Tick, order in the file, seconds per quarter note.
        std::vector<std::tuple<double, size_t, double>> tempi;

        for (int t = 0; t < midi.getNumTracks(); ++t)
            for (const auto* holder : *midi.getTrack (t))
                if (holder->message.isTempoMetaEvent())
                    tempi.emplace_back (holder->message.getTimeStamp(), tempi.size(), holder->message.getTempoSecondsPerQuarterNote());

        std::sort (tempi.begin(), tempi.end());
        std::vector<TempoPoint> map { { (double) start, 0.0, 0.5 * sampleRate } };

        for (const auto& [tick, order, secondsPerQuarter] : tempi)
        {
            const auto quarter = std::max (0.0, tick / ticksPerQuarter);
            const auto samplesPerQuarter = secondsPerQuarter * sampleRate;

            if (! (samplesPerQuarter > 0.0) || ! std::isfinite (samplesPerQuarter))
                continue;

            auto& last = map.back();

            if (same (quarter, last.quarter))
                last.samplesPerQuarter = samplesPerQuarter;
            else if (! same (samplesPerQuarter, last.samplesPerQuarter))
                map.push_back ({ last.sample + (quarter - last.quarter) * last.samplesPerQuarter, quarter, samplesPerQuarter });
        }

        return map;
    }
} // namespace

MidiTimes parseMidiTimes (const void* data, size_t size, const std::string& name, double sampleRate, int64_t start)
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

    const auto tempoMap = tempoMapOf (midi, sampleRate, start);
    midi.convertTimestampTicksToSeconds();

    // Each note-on placed at the nearest sample, beside where it falls between samples.
    std::vector<std::pair<double, double>> notes;
    // Time, order in the file (the later of two at one time holds), seconds per quarter note.
    std::vector<std::tuple<double, size_t, double>> tempi;
    std::vector<double> ons, offs;

    for (int t = 0; t < midi.getNumTracks(); ++t)
    {
        const auto* track = midi.getTrack (t);

        for (const auto* holder : *track)
        {
            const auto& message = holder->message;

            if (message.isTempoMetaEvent())
                tempi.emplace_back (message.getTimeStamp(), tempi.size(), message.getTempoSecondsPerQuarterNote());

            if (! message.isNoteOnOrOff())
                continue;

            const auto seconds = message.getTimeStamp();
            const auto position = std::floor (seconds * sampleRate + 0.5) + (double) start;

            if (! std::isfinite (position) || std::abs (position) > 9.0e15)
                throw Error (name + ": a note's time cannot be placed in samples (" + std::to_string (seconds) + " s)");

            if (! message.isNoteOn())
            {
                offs.push_back (position);
                continue;
            }

            ons.push_back (position);
            notes.emplace_back (position, seconds * sampleRate + (double) start);
        }
    }

    if (notes.empty())
        throw Error (name + ": the MIDI file has no note-ons");

    // Note-ons at the same sample make one impulse.
    std::sort (notes.begin(), notes.end());
    notes.erase (std::unique (notes.begin(), notes.end(), [] (const auto& a, const auto& b)
                              { return same (a.first, b.first); }),
                 notes.end());

    MidiTimes times;
    times.tempoMap = tempoMap;
    times.ticksPerQuarter = tempoMap.empty() ? 0 : (int) midi.getTimeFormat();
    std::sort (ons.begin(), ons.end());
    std::sort (offs.begin(), offs.end());
    times.noteOnEvents = std::move (ons);
    times.noteOffEvents = std::move (offs);

    for (const auto& [placed, exact] : notes)
    {
        times.placed.push_back (placed);
        times.exact.push_back (exact);
    }

    // Until its first tempo a file plays at 120 bpm; a tempo event that keeps it is no change.
    std::sort (tempi.begin(), tempi.end());
    auto secondsPerQuarter = 0.5;

    for (const auto& [seconds, order, perQuarter] : tempi)
    {
        const auto position = seconds * sampleRate + (double) start;

        if (seconds > 0.0 && ! same (perQuarter, secondsPerQuarter) && std::isfinite (position)
            && (times.tempoChanges.empty() || ! same (times.tempoChanges.back(), position)))
            times.tempoChanges.push_back (position);

        secondsPerQuarter = perQuarter;
    }

    return times;
}

std::vector<double> parseMidiNoteOns (const void* data, size_t size, const std::string& name, double sampleRate, int64_t start)
{
    return parseMidiTimes (data, size, name, sampleRate, start).placed;
}

MidiTimes readMidiTimes (const std::string& path, double sampleRate, int64_t start)
{
    juce::MemoryBlock bytes;
    const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path.c_str())));

    if (! file.existsAsFile())
        throw Error (path + ": no such file");

    if (! file.loadFileAsData (bytes))
        throw Error (path + ": cannot be read");

    return parseMidiTimes (bytes.getData(), bytes.getSize(), path, sampleRate, start);
}

std::vector<double> readMidiNoteOns (const std::string& path, double sampleRate, int64_t start)
{
    return readMidiTimes (path, sampleRate, start).placed;
}
} // namespace vexlo::scan
