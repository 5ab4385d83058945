// The source command: write the pattern a MIDI source is given, or record the source through
// JACK and grade what it played.

#include "SourceJack.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace vexlo::kit::source
{
using scan::UsageError;

namespace
{
    struct Options
    {
        RecordOptions record;
        std::string write, format = "table";
        // A resolution of 0 lets sweepSpacing try 960, 1920 and 3840 ticks a quarter; at 48000 Hz
        // it settles on 960, with 241 ticks (6025 frames, an odd number) between notes.
        int rate = 48000, resolution = 0;
        size_t notes = 120;
        /** Grade MIDI clock at this tempo, for this long, rather than the sweep's note-ons. */
        std::optional<double> clock;
        // Read only with a clock; the sweep's length follows from notes and its spacing.
        double seconds = 10.0;
    };

    // Checks each option's form as it is met and the combinations once all are read, so order does
    // not matter and a repeated option's last value counts. The first element of args is skipped.
    Options parse (const std::vector<std::string>& args)
    {
        Options o;

        for (size_t i = 1; i < args.size(); ++i)
        {
            const auto& a = args[i];

            // Seen only where an option may stand: after "--server", the text "--help" is taken as
            // the server's value.
            if (a == "--help" || a == "-h")
                throw UsageError ("");

            if (a == "--no-transport")
            {
                o.record.rollTransport = false;
                continue;
            }

            // Each name here needs a branch in the chain below, whose final else takes the value
            // as the format.
            const char* const known[] = { "--server", "--connect-midi", "--notes", "--rate", "--resolution", "--format", "--write", "--clock", "--seconds" };

            if (std::find (std::begin (known), std::end (known), a) == std::end (known))
                throw UsageError (a.empty() || a[0] != '-' ? "source takes no folder: '" + a + "'" : "unknown option " + a + " for source");

            if (i + 1 >= args.size())
                throw UsageError (a + " needs a value");

            const auto& value = args[++i];
            // The end pointer rejects trailing text such as "48000Hz", and a number too large for
            // strtoll comes back as its limit, which exceeds largest. The bounds passed below also
            // keep the casts to int and size_t from losing digits.
            const auto whole = [&] (int64_t largest)
            {
                char* rest = nullptr;
                const auto x = std::strtoll (value.c_str(), &rest, 10);

                if (value.empty() || rest == nullptr || *rest != 0 || x < 1 || x > largest)
                    throw UsageError (a + " is a whole number from 1 to " + std::to_string (largest) + ", not '" + value + "'");

                return x;
            };

            const auto positive = [&] (double largest)
            { return positiveOption (a, value, largest); };

            if (a == "--server")
                o.record.server = value;
            else if (a == "--clock")
                o.clock = positive (1000.0);
            else if (a == "--seconds")
                o.seconds = positive (3600.0);
            else if (a == "--connect-midi")
                o.record.connectMidi = value;
            else if (a == "--notes")
                o.notes = (size_t) whole (100000);
            else if (a == "--rate")
                o.rate = (int) whole (1000000);
            else if (a == "--resolution")
                o.resolution = (int) whole (100000);
            else if (a == "--write")
                o.write = value.empty() ? throw UsageError ("--write needs a file name") : value;
            else
                o.format = value;
        }

        if (o.format != "table" && o.format != "json")
            throw UsageError ("--format is table or json, not '" + o.format + "'");

        if (! o.write.empty() && (! o.record.server.empty() || ! o.record.connectMidi.empty() || ! o.record.rollTransport))
            throw UsageError ("--write writes the pattern and records nothing: it takes only --notes, --rate, --resolution and --format");

        if (! o.write.empty() && o.clock.has_value())
            throw UsageError ("--write writes the sweep; a clock needs no file");

        // Copied after the loop, so that the recording and the pattern share one rate whatever the
        // order of options.
        o.record.rate = o.rate;
        o.record.clock = o.clock.has_value();
        return o;
    }
} // namespace

int runSource (const std::vector<std::string>& args, std::string& out, std::string& err)
{
    const auto o = parse (args);
    // Throws for an unsupported rate or tempo before a file is opened or a recording begins. A
    // clock at 120 for 10 seconds has 500000 microseconds a quarter, hence ticks 0 to 480, 481 in
    // all.
    const auto pattern = o.clock.has_value() ? clockPattern (o.rate, *o.clock, o.seconds) : sweepPattern (o.rate, o.notes, o.resolution);

    if (! o.write.empty())
    {
        const auto bytes = midiFileBytes (pattern);
        // Opening empties an existing file, so the bytes are made first: a failure there leaves it
        // as it was.
        std::ofstream file (std::filesystem::u8path (o.write), std::ios::binary);

        // The flush brings out a failed buffered write here; the destructor would drop it
        // silently.
        if (! file || ! file.write (bytes.data(), (std::streamsize) bytes.size()) || ! file.flush())
            throw Error (o.write + ": cannot be written");

        if (o.format == "json")
        {
            // The notes in ticks and in frames, for a driver that writes them in a source's own format.
            nlohmann::ordered_json json { { "pattern", pattern.name }, { "file", o.write }, { "sample_rate", o.rate }, { "ticks_per_quarter", pattern.ticksPerQuarter }, { "microseconds_per_quarter", pattern.tempi.front().microsecondsPerQuarter }, { "tests", pattern.tests } };
            // This reference points into the object's own storage: adding another key to json
            // while it is in use could leave it dangling.
            auto& notes = json["notes"] = nlohmann::ordered_json::array();
            // noteOnFrames returns its frames sorted, so frames[i] belongs to notes[i] only
            // because the sweep lists its notes by rising tick.
            const auto frames = noteOnFrames (pattern, o.rate);

            for (size_t i = 0; i < pattern.notes.size(); ++i)
                notes.push_back ({ { "tick", pattern.notes[i].tick }, { "length", pattern.notes[i].length }, { "key", pattern.notes[i].key }, { "frame", frames[i] } });

            out = json.dump (2) + "\n";
        }
        else
        {
            out = o.write + ": " + pattern.name + ", " + std::to_string (pattern.notes.size()) + " note-ons at " + std::to_string (o.rate) + " Hz; " + pattern.tests + "\n";
        }

        return 0;
    }

    std::string log;
    const auto recording = record (pattern, o.record, log);
    const auto grade = gradeSource (recording);
    err += log;
    out = o.format == "json" ? formatSourceJson (recording, grade) : formatSourceTable (recording, grade);
    // FAIL and UNGRADED both give 1, so a silent source or too few graded notes never counts as a
    // pass; the report is written either way.
    return grade.verdict == "PASS" ? 0 : 1;
}
} // namespace vexlo::kit::source
