// The command line: arguments in, the report out, and an exit status a script can use.

#include "Scan.h"

#include <cmath>
#include <cstdlib>

namespace vexlo::scan
{
namespace
{
    const char* const usage =
        "usage: vexlo-scan RECORDING [--midi FILE.mid [--start SAMPLE] | --every N [--first SAMPLE] | --reference FILE]\n"
        "                  [--channel C] [--tolerance T] [--latency L|auto] [--threshold DBFS] [--min-gap N]\n"
        "                  [--format table|csv|json] [--plot FILE.png]\n"
        "Finds every impulse in RECORDING and matches it to the expected ones. Exit status: 0 when every\n"
        "expected impulse was found within T samples of the latency L and nothing extra, 1 when not,\n"
        "2 for a usage error or a file that cannot be read.\n";

    class UsageError final : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    double parseNumber (const std::string& option, const std::string& text)
    {
        char* end = nullptr;
        const auto value = std::strtod (text.c_str(), &end);

        if (text.empty() || end != text.c_str() + text.size() || ! std::isfinite (value))
            throw UsageError (option + " needs a number, not '" + text + "'");

        return value;
    }

    int64_t parseInteger (const std::string& option, const std::string& text, int64_t lowest, int64_t highest)
    {
        const auto value = parseNumber (option, text);

        if (! same (value, std::floor (value)) || value < (double) lowest || value > (double) highest)
            throw UsageError (option + " needs a whole number from " + std::to_string (lowest) + " to " + std::to_string (highest) + ", not '" + text + "'");

        return (int64_t) value;
    }

    struct Options
    {
        std::string recording, midi, reference, plot, format = "table";
        std::optional<int64_t> every;
        std::optional<int64_t> start, first;
        FindSettings find;
        MatchSettings match;
    };

    Options parse (const std::vector<std::string>& args)
    {
        Options o;
        constexpr int64_t farthest = (int64_t) 1 << 50;

        for (size_t i = 0; i < args.size(); ++i)
        {
            const auto& a = args[i];

            if (a.size() < 2 || a[0] != '-')
            {
                if (! o.recording.empty())
                    throw UsageError ("one recording at a time: '" + o.recording + "' and '" + a + "'");

                o.recording = a;
                continue;
            }

            if (a == "--help" || a == "-h")
                throw UsageError ("");

            if (i + 1 >= args.size())
                throw UsageError (a + " needs a value");

            const auto& v = args[++i];

            if (a == "--midi")
                o.midi = v;
            else if (a == "--start")
                o.start = parseInteger (a, v, -farthest, farthest);
            else if (a == "--every")
                o.every = parseInteger (a, v, 1, farthest);
            else if (a == "--first")
                o.first = parseInteger (a, v, 0, farthest);
            else if (a == "--reference")
                o.reference = v;
            else if (a == "--channel")
                o.find.channels = { (int) parseInteger (a, v, 1, 1 << 16) - 1 };
            else if (a == "--tolerance")
                o.match.tolerance = parseNumber (a, v);
            else if (a == "--latency")
                o.match.latency = v == "auto" ? std::nullopt : std::optional<double> (parseNumber (a, v));
            else if (a == "--threshold")
                o.find.thresholdDb = parseNumber (a, v);
            else if (a == "--min-gap")
                o.find.minGap = parseInteger (a, v, 1, 1000000);
            else if (a == "--format")
                o.format = v;
            else if (a == "--plot")
                o.plot = v;
            else
                throw UsageError ("unknown option " + a);
        }

        if (o.recording.empty())
            throw UsageError ("no recording given");

        if ((o.midi.empty() ? 0 : 1) + (o.every ? 1 : 0) + (o.reference.empty() ? 0 : 1) > 1)
            throw UsageError ("--midi, --every and --reference exclude each other");

        // An offset that would be ignored must not look as if it had been applied.
        if (o.start && o.midi.empty())
            throw UsageError ("--start places a MIDI file: it goes with --midi");

        if (o.first && ! o.every)
            throw UsageError ("--first starts the grid of --every: it goes with --every");

        if (o.match.tolerance < 0.0)
            throw UsageError ("--tolerance cannot be negative");

        if (o.format != "table" && o.format != "csv" && o.format != "json")
            throw UsageError ("--format is table, csv or json, not '" + o.format + "'");

        return o;
    }

    /** The expected impulses of each scanned channel, and what they come from. */
    std::vector<std::vector<double>> expectations (const Options& o, const Recording& recording, std::string& from)
    {
        std::vector<std::vector<double>> perChannel (recording.channels.size());

        if (! o.midi.empty())
        {
            const auto notes = readMidiNoteOns (o.midi, recording.sampleRate, o.start.value_or (0));
            from = "the " + std::to_string (notes.size()) + " note-on times of " + o.midi;

            for (auto& list : perChannel)
                list = notes;
        }
        else if (o.every)
        {
            std::vector<double> ticks;

            for (auto p = o.first.value_or (0); p < recording.numFrames; p += *o.every)
                ticks.push_back ((double) p);

            from = "one impulse every " + std::to_string (*o.every) + " samples from sample " + std::to_string (o.first.value_or (0));

            for (auto& list : perChannel)
                list = ticks;
        }
        else if (! o.reference.empty())
        {
            FindSettings settings = o.find;
            settings.channels.clear();
            const auto reference = scanFile (o.reference, settings);

            if (! same (reference.sampleRate, recording.sampleRate))
            {
                throw Error (o.reference + ": its sample rate (" + std::to_string ((int64_t) reference.sampleRate) + " Hz) is not the recording's ("
                             + std::to_string ((int64_t) recording.sampleRate) + " Hz)");
            }

            for (size_t k = 0; k < recording.channels.size(); ++k)
            {
                // A mono reference serves every channel; otherwise channel for channel.
                const auto c = reference.numChannels == 1 ? 0 : recording.channels[k];

                if (c >= reference.numChannels)
                    throw Error (o.reference + ": has no channel " + std::to_string (c + 1) + " to compare with");

                for (const auto& i : reference.impulses[(size_t) c])
                    perChannel[k].push_back (i.position);
            }

            from = "the impulses of " + o.reference;
        }

        return perChannel;
    }
} // namespace

int run (const std::vector<std::string>& args, std::string& out, std::string& err)
{
    out.clear();
    err.clear();

    try
    {
        const auto o = parse (args);
        const auto recording = scanFile (o.recording, o.find);

        Report report;
        report.file = o.recording;
        report.sampleRate = recording.sampleRate;
        report.numChannels = recording.numChannels;
        report.doublePrecision = recording.doublePrecision;

        const auto expected = expectations (o, recording, report.expectedFrom);
        const auto withExpectations = ! report.expectedFrom.empty();

        for (size_t k = 0; k < recording.channels.size(); ++k)
        {
            const auto channel = recording.channels[k] + 1;
            const auto rows = withExpectations ? match (channel, expected[k], recording.impulses[k])
                                               : listing (channel, recording.impulses[k]);
            report.rows.insert (report.rows.end(), rows.begin(), rows.end());
        }

        report.summary = summarise (report.rows, o.match, withExpectations);

        if (! o.plot.empty())
            writePlot (report, o.plot);

        out = o.format == "json" ? formatJson (report) : o.format == "csv" ? formatCsv (report)
                                                                           : formatTable (report);
        return report.summary.withinTolerance ? 0 : 1;
    }
    catch (const UsageError& e)
    {
        // --help asks for the usage: it goes to the report's stream and is no error.
        if (std::string (e.what()).empty())
        {
            out = usage;
            return 0;
        }

        err = "vexlo-scan: " + std::string (e.what()) + "\n" + usage;
        out.clear();
        return 2;
    }
    catch (const std::exception& e)
    {
        err = "vexlo-scan: " + std::string (e.what()) + "\n";
        out.clear();
        return 2;
    }
}
} // namespace vexlo::scan
