// The command line: arguments in, the report out, and an exit status a script can use.

#include "Scan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>

namespace vexlo::scan
{
namespace
{
    // Turns command-line arguments into a report string and an exit status. run wraps
    // scanAndReport in runProgram, where exceptions become messages and status 2. Arguments are
    // parsed first, then the recording is scanned, expected positions are built and matched
    // channel by channel, and the rows of all channels are summarised together before any
    // diagnosis or plot. The order matters: expectations needs the recording's rate, length and
    // channels, and fills the Timeline and source text that later steps read. Expected and found
    // lists run parallel, indexed by place in recording.channels, not by channel number.
    const char* const usage =
        "usage: vexlo-scan RECORDING [--midi FILE.mid [--start SAMPLE] | --every N [--first SAMPLE] | --reference FILE]\n"
        "                  [--channel C] [--tolerance T] [--latency L|auto] [--threshold DBFS] [--min-gap N]\n"
        "                  [--format table|csv|json] [--plot FILE.png]\n"
        "Finds every impulse in RECORDING and matches it to the expected ones. Exit status: 0 when every\n"
        "expected impulse was found within T samples of the latency L and nothing extra, 1 when not,\n"
        "2 for a usage error or a file that cannot be read.\n";

    // strtod stops at the first character it cannot use, so the end pointer must reach the end of
    // the text: "12x" stops at the x and is refused. The finite check also refuses "nan", "inf"
    // and values too large for a double, such as "1e999", so callers can compare the result
    // without thinking of NaN.
    double parseNumber (const std::string& option, const std::string& text)
    {
        char* end = nullptr;
        const auto value = std::strtod (text.c_str(), &end);

        if (text.empty() || end != text.c_str() + text.size() || ! std::isfinite (value))
            throw UsageError (option + " needs a number, not '" + text + "'");

        return value;
    }

    // Goes through parseNumber, so "1e3" is accepted as 1000 while "2.5" fails the floor
    // comparison. The range check comes before the cast, which would be undefined for a double
    // outside int64_t. Bounds must stay within 2^53, where a double still holds each whole number
    // exactly.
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
        // Optional rather than zero by default, so that parse can tell an option left out from one
        // given as 0: "--first 0" without --every is still refused.
        std::optional<int64_t> every;
        std::optional<int64_t> start, first;
        FindSettings find;
        MatchSettings match;
    };

    Options parse (const std::vector<std::string>& args)
    {
        Options o;
        // 2^50 is exact as a double and leaves headroom in int64_t, so adding a --every step to a
        // position inside the recording cannot overflow.
        constexpr int64_t farthest = (int64_t) 1 << 50;

        for (size_t i = 0; i < args.size(); ++i)
        {
            const auto& a = args[i];

            // A lone "-" or an empty argument is taken as a recording name, not an option. An
            // empty name leaves o.recording empty and so ends in "no recording given".
            if (a.size() < 2 || a[0] != '-')
            {
                if (! o.recording.empty())
                    throw UsageError ("one recording at a time: '" + o.recording + "' and '" + a + "'");

                o.recording = a;
                continue;
            }

            // Tested before a value is demanded, so --help works as the last argument. The empty
            // message is the signal runProgram recognises.
            if (a == "--help" || a == "-h")
                throw UsageError ("");

            if (i + 1 >= args.size())
                throw UsageError (a + " needs a value");

            // The next argument is taken as the value whatever it looks like, which is what lets
            // "--start -480" through. An option given twice keeps its last value.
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

        // Checks that involve several options wait until the loop is over, so the order of the
        // arguments does not matter, and they run before any file is opened.
        if (o.recording.empty())
            throw UsageError ("no recording given");

        // Counts the sources of expectations given. None is allowed and makes the run a plain
        // listing.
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

    /** The host's block size where a render's name gives it: "take@256.wav", "block512",
    "bs-256", "blocksize_1024" and the like. */
    std::optional<int64_t> blockSizeInName (const std::string& path)
    {
        // Only the last path component is searched, so a folder called "block512" says nothing
        // about the files in it. Both kinds of slash are accepted.
        const auto slash = path.find_last_of ("/\\");
        const auto name = path.substr (slash == std::string::npos ? 0 : slash + 1);
        static const std::regex after ("@([0-9]{1,7})(\\.[^.]*)?$");
        // The character before the word must not be a letter or digit, so "jobs256" is not read as
        // "bs256". The digit run must end within seven digits, or a longer number would be cut
        // short and misread.
        static const std::regex word ("(^|[^a-z0-9])(block|blocksize|block-size|block_size|bs)[-_ =]?([0-9]{1,7})([^0-9]|$)", std::regex::icase);
        std::smatch found;
        std::string digits;

        if (std::regex_search (name, found, after))
            digits = found[1].str();
        else if (std::regex_search (name, found, word))
            digits = found[3].str();
        else
            return std::nullopt;

        const auto size = std::stoll (digits);
        return size >= 2 && size <= ((int64_t) 1 << 20) ? std::optional<int64_t> (size) : std::nullopt;
    }

    /** The expected impulses of each scanned channel, what they come from, and what the diagnosis
    may know besides. */
    std::vector<std::vector<double>> expectations (const Options& o, const Recording& recording, std::string& from, Timeline& timeline)
    {
        // One list per scanned channel, even where nothing is expected. An empty `from` on return,
        // not an empty list, tells scanAndReport that no source was given.
        std::vector<std::vector<double>> perChannel (recording.channels.size());
        timeline.blockSize = blockSizeInName (o.recording);

        if (! o.midi.empty())
        {
            auto times = readMidiTimes (o.midi, recording.sampleRate, o.start.value_or (0));
            from = "the " + std::to_string (times.placed.size()) + " note-on times of " + o.midi;

            // Copied, not moved, because each channel needs its own list; the fields below are
            // used once and can be moved.
            for (auto& list : perChannel)
                list = times.placed;

            timeline.exact = std::move (times.exact);
            timeline.tempoChanges = std::move (times.tempoChanges);
            timeline.noteOnEvents = std::move (times.noteOnEvents);
            timeline.noteOffEvents = std::move (times.noteOffEvents);
            timeline.tempoMap = std::move (times.tempoMap);
            timeline.ticksPerQuarter = times.ticksPerQuarter;
        }
        else if (o.every)
        {
            std::vector<double> ticks;

            // With --every 100 --first 50 and 260 frames this gives 50, 150 and 250. A first
            // sample beyond the end gives no positions, yet `from` is still set, so impulses found
            // count against an empty expectation.
            for (auto p = o.first.value_or (0); p < recording.numFrames; p += *o.every)
                ticks.push_back ((double) p);

            from = "one impulse every " + std::to_string (*o.every) + " samples from sample " + std::to_string (o.first.value_or (0));

            for (auto& list : perChannel)
                list = ticks;
        }
        else if (! o.reference.empty())
        {
            FindSettings settings = o.find;
            // A --channel choice applies to the recording only. Scanning every channel of the
            // reference makes its list index equal its channel number, which the lookup by c below
            // relies on.
            settings.channels.clear();
            const auto reference = scanFile (o.reference, settings);

            // Positions are counted in samples, so they can only be compared at one rate.
            if (! same (reference.sampleRate, recording.sampleRate))
            {
                throw Error (o.reference + ": its sample rate (" + std::to_string ((int64_t) reference.sampleRate) + " Hz) is not the recording's ("
                             + std::to_string ((int64_t) recording.sampleRate) + " Hz)");
            }

            for (size_t k = 0; k < recording.channels.size(); ++k)
            {
                // A mono reference serves every channel; otherwise channel for channel.
                const auto c = reference.numChannels == 1 ? 0 : recording.channels[k];

                // With --channel 3 and a stereo reference, c is 2 and the run stops here; with a
                // mono one, c is 0 and it goes on.
                if (c >= reference.numChannels)
                    throw Error (o.reference + ": has no channel " + std::to_string (c + 1) + " to compare with");

                for (const auto& i : reference.impulses[(size_t) c])
                    perChannel[k].push_back (i.position);
            }

            from = "the impulses of " + o.reference;
        }

        return perChannel;
    }

    // Numbers are left out of the comparison: findings that read the same to a person count as the
    // same. The four-iterator form of equal also handles lists of different length.
    bool sameFindings (const std::vector<Finding>& a, const std::vector<Finding>& b)
    {
        return std::equal (a.begin(), a.end(), b.begin(), b.end(), [] (const Finding& x, const Finding& y)
                           { return x.kind == y.kind && x.text == y.text; });
    }

    /** The diagnosis of each channel that found other impulses than one already diagnosed, or
    against other expectations; when the channels disagree, each line names its channel. */
    std::vector<Finding> diagnoseChannels (const Recording& recording, const std::vector<std::vector<double>>& expected, const Timeline& timeline)
    {
        // Reduces impulses to their positions, so channels that differ only in level count as
        // alike.
        const auto positions = [] (const std::vector<Impulse>& impulses)
        {
            std::vector<double> p;

            for (const auto& i : impulses)
                p.push_back (i.position);

            return p;
        };

        // Parallel to findings: diagnosed[n] is the index into recording.channels that findings[n]
        // came from. Both must be pushed together, or lines would name the wrong channel.
        std::vector<size_t> diagnosed;
        std::vector<std::vector<Finding>> findings;

        for (size_t k = 0; k < recording.channels.size(); ++k)
        {
            // Compares the inputs first, which spares a repeated diagnosis; the check after
            // diagnose catches different inputs that lead to the same findings.
            const auto alike = std::any_of (diagnosed.begin(), diagnosed.end(), [&] (size_t j)
                                            { return expected[j] == expected[k] && positions (recording.impulses[j]) == positions (recording.impulses[k]); });

            if (alike)
                continue;

            auto channelFindings = diagnose (expected[k], recording.impulses[k], recording.sampleRate, timeline);

            if (std::any_of (findings.begin(), findings.end(), [&] (const auto& f)
                             { return sameFindings (f, channelFindings); }))
                continue;

            diagnosed.push_back (k);
            findings.push_back (std::move (channelFindings));
        }

        // One distinct result speaks for all channels and needs no channel name. A clean channel
        // counts as a result too: beside a late one it adds no line, but makes the late one's line
        // carry its channel.
        if (findings.size() == 1)
            return findings.front();

        std::vector<Finding> all;

        for (size_t k = 0; k < findings.size(); ++k)
        {
            for (auto f : findings[k])
            {
                f.text = "channel " + std::to_string (recording.channels[diagnosed[k]] + 1) + ": " + f.text;
                all.push_back (std::move (f));
            }
        }

        return all;
    }

    /** The program's work, once its command line is known to be usable: the report on `out`,
        the exit status returned. */
    int scanAndReport (const std::vector<std::string>& args, std::string& out)
    {
        const auto o = parse (args);
        const auto recording = scanFile (o.recording, o.find);

        Report report;
        report.file = o.recording;
        report.sampleRate = recording.sampleRate;
        report.numChannels = recording.numChannels;
        report.doublePrecision = recording.doublePrecision;

        Timeline timeline;
        const auto expected = expectations (o, recording, report.expectedFrom, timeline);
        // Must follow the call above, which fills expectedFrom by reference.
        const auto withExpectations = ! report.expectedFrom.empty();

        for (size_t k = 0; k < recording.channels.size(); ++k)
        {
            const auto channel = recording.channels[k] + 1;
            const auto rows = withExpectations ? match (channel, expected[k], recording.impulses[k])
                                               : listing (channel, recording.impulses[k]);
            report.rows.insert (report.rows.end(), rows.begin(), rows.end());
        }

        report.summary = summarise (report.rows, o.match, withExpectations);

        // What the offsets look like, where they are not a clean pass; and a latency found,
        // where one was asked for.
        const auto& s = report.summary;
        // True only under --latency auto with a non-zero result. A render 512 samples late then
        // passes with status 0 and still gets its latency named; with --latency 512 the same pass
        // stays silent.
        const auto latencyFound = ! o.match.latency && s.latency && ! same (*s.latency, 0.0);

        if (withExpectations && (! s.withinTolerance || latencyFound))
            report.diagnosis = diagnoseChannels (recording, expected, timeline);

        // Written before the report is formatted, so a plot that cannot be written ends the run
        // with status 2 and no report. The diagnosis is already in place by then.
        if (! o.plot.empty())
            writePlot (report, o.plot);

        out = o.format == "json" ? formatJson (report) : o.format == "csv" ? formatCsv (report)
                                                                           : formatTable (report);
        return report.summary.withinTolerance ? 0 : 1;
    }
} // namespace

int runProgram (const std::string& name, const char* usageText, std::string& out, std::string& err, const std::function<int()>& work)
{
    out.clear();
    err.clear();

    try
    {
        // The handlers below go from specific to general: UsageError is itself a std::exception,
        // and in the other order its message would lose the usage text.
        return work();
    }
    catch (const UsageError& e)
    {
        // --help asks for the usage: it goes to the report's stream and is no error.
        if (std::string (e.what()).empty())
        {
            out = usageText;
            return 0;
        }

        err = name + ": " + e.what() + "\n" + usageText;
    }
    catch (const std::exception& e)
    {
        err = name + ": " + e.what() + "\n";
    }

    // Reached only after a failure; drops whatever `work` had already written. The --help branch
    // returns earlier and keeps its text.
    out.clear();
    return 2;
}

int run (const std::vector<std::string>& args, std::string& out, std::string& err)
{
    // The lambda writes to the same `out` that runProgram holds, so clearing it there also
    // discards a partial report.
    return runProgram ("vexlo-scan", usage, out, err, [&]
                       { return scanAndReport (args, out); });
}

} // namespace vexlo::scan
