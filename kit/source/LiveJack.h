#pragma once

// Playing the live pattern through a JACK server: what to connect, how much to play.

#include "Live.h"

#include <optional>
#include <string>
#include <vector>

namespace vexlo::kit::live
{
struct PlayOptions
{
    /** Empty: the default server (or JACK_DEFAULT_SERVER's). */
    std::string server;
    /** The host's MIDI input to play into, and its audio outputs to record (none: connect by
        hand while the pattern plays). */
    std::string connectMidi;
    std::vector<std::string> connectAudio;
    size_t notes = 2000;
    double seconds = 60.0;
    /** The rate the server must run at, where the user asks for one. */
    std::optional<double> rate;
};

/** Plays the pattern and records what comes back. Throws Error when no server runs, a port does
    not exist (listing those there are), the rate differs, or nothing comes back. */
Capture play (const PlayOptions& options, std::string& log);
} // namespace vexlo::kit::live
