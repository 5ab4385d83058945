#pragma once

// Recording a MIDI source through a JACK server: what to connect, whether the kit rolls the
// transport.

#include "Source.h"

#include <optional>
#include <string>
#include <vector>

namespace vexlo::kit::source
{
struct RecordOptions
{
    /** Empty: the default server (or JACK_DEFAULT_SERVER's). */
    std::string server;
    /** The source's MIDI output to record (empty: connect by hand before the transport rolls). */
    std::string connectMidi;
    /** The kit locates the transport to its start, rolls it and stops it again; otherwise it
        records while someone else rolls it. */
    bool rollTransport = true;
    /** Records MIDI clock ticks (0xf8) rather than note-ons. */
    bool clock = false;
    /** How long after the pattern's last note the recording goes on. */
    double tailSeconds = 1.0;
    /** The rate the server must run at, where the user asks for one. */
    std::optional<double> rate;
};

/** Records the note-ons (or clock ticks) the source plays while the transport rolls through the
    pattern. Throws
    Error when no server runs, the port does not exist (listing those there are), the rate
    differs, the transport does not roll, or nothing comes in the pattern's length. */
Recording record (const PatternDesign& pattern, const RecordOptions& options, std::string& log);
} // namespace vexlo::kit::source

namespace vexlo::kit::source
{
/** The source command: `args` from its name on. Writes the pattern's MIDI file, or records the
    source and grades it; the exit status. */
int runSource (const std::vector<std::string>& args, std::string& out, std::string& err);
} // namespace vexlo::kit::source
