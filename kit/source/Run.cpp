// The command line: write the patterns, grade a folder of renders of them, or play a live
// pattern through JACK and grade what comes back.

#include "Kit.h"
#include "LiveJack.h"
#include "SourceJack.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace vexlo::kit
{
using scan::runProgram;
using scan::UsageError;

// Reads a number in the range (0, largest] and throws UsageError for anything else. strtod leaves
// `rest` at the first character it did not use, so the whole value has to be a number: "12x" stops
// at the x and is refused. The range check is on the double, before a caller such as parseLive
// casts the result to a whole count.
double positiveOption (const std::string& option, const std::string& value, double largest)
{
    char* rest = nullptr;
    const auto x = std::strtod (value.c_str(), &rest);

    // Written as ! (x > 0.0) rather than x <= 0.0 so that "nan", which strtod accepts, is refused
    // too; "inf" parses as well and falls to the upper bound. The empty test is needed because
    // strtod on "" leaves `rest` at the terminator, as if everything had been read.
    if (value.empty() || rest == nullptr || *rest != 0 || ! (x > 0.0) || x > largest)
        throw UsageError (option + " is a number above 0 and at most " + std::to_string ((int64_t) largest) + ", not '" + value + "'");

    return x;
}

namespace
{
    // The rates and defaults are spelled out here by hand and also live in the code (the default
    // in Options, the rates in supportedRates() and in parse's message), so a change to one has to
    // be carried to the others.
    const char* const usage =
        "usage: vexlo-kit patterns FOLDER [--rate R]\n"
        "       vexlo-kit grade FOLDER [--format table|json] [--html FILE] [--strict]\n"
        "       vexlo-kit live [--server NAME] [--connect-midi PORT] [--connect-audio PORT]... [--notes N]\n"
        "                      [--seconds S] [--rate R] [--format table|json] [--html FILE]\n"
        "       vexlo-kit source --write FILE [--notes N] [--rate R] [--resolution T] [--format table|json]\n"
        "       vexlo-kit source [--server NAME] [--connect-midi PORT] [--no-transport] [--notes N] [--rate R]\n"
        "                        [--resolution T] [--clock BPM [--seconds S]] [--format table|json]\n"
        "patterns: writes a MIDI file for every test pattern, and manifest.json, into FOLDER, for a host\n"
        "          at R Hz (44100, 48000, 88200, 96000, 176400 or 192000; default 48000).\n"
        "grade:    grades the renders in FOLDER (PATTERN.wav or PATTERN@BLOCK.wav, also .aif, .aiff, .flac)\n"
        "          against FOLDER/manifest.json. Exit status: 0 when every pattern has a render and every\n"
        "          render passes, 1 when not, 2 for a usage error or a manifest that cannot be used.\n"
        "          A render whose notes only the host's limits or conventions moved (a coarser resolution,\n"
        "          times between samples put on the earlier one) passes with remarks, PASS*; --strict\n"
        "          counts it as a failure.\n"
        "live:     plays note-ons at known frames through a JACK server into a host's MIDI input (PORT), records\n"
        "          what comes back on one or two audio inputs (the host's outputs, PORT), and grades each note's\n"
        "          latency and jitter (default 2000 notes, at most 60 s). Exit status: 0 when every note came\n"
        "          back once after one latency that the ports report, 1 when not, 2 for a usage error, no\n"
        "          server, a port that does not exist or nothing back.\n"
        "source:   --write writes the MIDI file a source is given: note-ons an odd number of frames apart that\n"
        "          reach every offset of a cycle in turn (default 120, for a server at R Hz, default 48000; for\n"
        "          a source that keeps T ticks a quarter, on its grid; --format json lists the notes too).\n"
        "          Without it, records the note-ons the source plays into JACK (from PORT) while the kit rolls\n"
        "          the transport from its start (--no-transport: while someone else does), and grades each\n"
        "          against its frame; with --clock, the MIDI clock's ticks instead, 24 a quarter at BPM for S\n"
        "          seconds (default 10). Exit status: 0 when every note-on came on its frame, once; 1 when not,\n"
        "          or when it cannot be graded; 2 for a usage error, no server, a port that does not exist or\n"
        "          nothing played.\n";

    // What parse hands to writeOrGrade for the patterns and grade commands. An empty `html` means
    // that no page is wanted.
    struct Options
    {
        std::string command, folder, format = "table", html;
        int rate = 48000;
        bool strict = false;
    };

    // Opens the page for writing, emptying a file already there, and throws Error if that fails.
    // The path is taken as UTF-8, and binary mode keeps line ends as the formatter made them.
    std::ofstream openPage (const std::string& path)
    {
        std::ofstream file (std::filesystem::u8path (path), std::ios::binary);

        if (! file)
            throw Error (path + ": cannot write the page there");

        return file;
    }

    void writePage (std::ofstream& file, const std::string& path, const std::string& page)
    {
        // The flush brings out a failure, such as a full disk, that buffering would otherwise hold
        // back until the destructor, which reports nothing.
        if (! (file << page) || ! file.flush())
            throw Error (path + ": cannot write the page there");
    }

    // Works in two passes: the loop sorts the arguments into command, folder and options, then the
    // checks below judge them together. Options may therefore come before the command, since what
    // fits which command is decided only once everything is read.
    Options parse (const std::vector<std::string>& args)
    {
        Options o;
        // Kept apart from the defaults in `o` so that an option given can be told from one left
        // out: "--rate 48000" with grade is refused although it equals the default.
        std::optional<std::string> rate, format, html;

        for (size_t i = 0; i < args.size(); ++i)
        {
            const auto& a = args[i];

            if (a == "--help" || a == "-h")
                throw UsageError ("");

            if (a == "--strict")
            {
                o.strict = true;
                continue;
            }

            // A lone "-" or an empty argument counts as a positional word, not as an option. The
            // first such word is the command, the second the folder, and a third is an error.
            if (a.size() < 2 || a[0] != '-')
            {
                if (o.command.empty())
                    o.command = a;
                else if (o.folder.empty())
                    o.folder = a;
                else
                    throw UsageError ("one folder at a time: '" + o.folder + "' and '" + a + "'");

                continue;
            }

            if (a != "--rate" && a != "--format" && a != "--html")
                throw UsageError ("unknown option " + a);

            if (i + 1 >= args.size())
                throw UsageError (a + " needs a value");

            auto& value = a == "--rate" ? rate : a == "--format" ? format
                                                                 : html;
            // The next argument is taken whatever it looks like, so "--rate --strict" makes
            // "--strict" the rate, which the list of rates then refuses. An option given twice
            // keeps its last value.
            value = args[++i];
        }

        if (o.command != "patterns" && o.command != "grade")
            throw UsageError (o.command.empty() ? "no command given" : "unknown command '" + o.command + "'");

        if (o.folder.empty())
            throw UsageError ("no folder given");

        // An option the command does not use must not look as if it had been applied.
        if (o.command == "patterns" && (format || html || o.strict))
            throw UsageError ("--format, --html and --strict go with grade");

        if (o.command == "grade" && rate)
            throw UsageError ("--rate goes with patterns: grade takes the rate from the manifest");

        if (rate)
        {
            // Compared as text, so only the exact spelling passes: "48000.0" or "048000" is
            // refused, and no number parsing can fail.
            const auto& rates = supportedRates();
            const auto known = std::find_if (rates.begin(), rates.end(), [&] (int r)
                                             { return std::to_string (r) == *rate; });

            if (known == rates.end())
                throw UsageError ("--rate is 44100, 48000, 88200, 96000, 176400 or 192000, not '" + *rate + "'");

            o.rate = *known;
        }

        o.format = format.value_or ("table");
        o.html = html.value_or ("");

        if (o.format != "table" && o.format != "json")
            throw UsageError ("--format is table or json, not '" + o.format + "'");

        // writeOrGrade reads an empty name as no page, so without this check --html "" would be
        // ignored in silence.
        if (html && o.html.empty())
            throw UsageError ("--html needs a file name");

        return o;
    }

    std::string oneDecimal (double value)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "%.1f", value);
        return text;
    }

    std::string writePatterns (const Options& o)
    {
        const auto manifest = writeKit (o.folder, o.rate);
        std::string out = "Wrote " + std::to_string (manifest.patterns.size()) + " patterns for " + std::to_string (o.rate) + " Hz into " + o.folder + ":\n";

        for (const auto& p : manifest.patterns)
        {
            // Pads file names to a column of 20: a name of 12 characters gets 8 spaces. The size
            // is tested before subtracting because it is unsigned and would wrap for a longer
            // name, which gets one space instead. The manifest.json line below is spaced by hand
            // to the same column.
            out += "  " + p.file + std::string (p.file.size() < 20 ? 20 - p.file.size() : 1, ' ') + "render from " + p.renderFrom + ", at least "
                   + oneDecimal (p.renderSeconds) + " s\n";
        }

        out += "  manifest.json       what each pattern tests, how to render it, and where every impulse belongs\n\n";

        for (const auto& line : manifest.instructions)
            out += "- " + line + "\n";

        return out;
    }

    /** The program's work, once its command line is known to be usable: the report on `out`,
        the exit status returned. */
    int writeOrGrade (const std::vector<std::string>& args, std::string& out)
    {
        const auto o = parse (args);

        if (o.command == "patterns")
        {
            out = writePatterns (o);
            return 0;
        }

        const auto grading = grade (o.folder, o.strict);

        if (! o.html.empty())
        {
            // The page is formatted before the file is opened, so an exception from the formatter
            // leaves an existing page as it was.
            const auto page = formatGradeHtml (grading);
            auto file = openPage (o.html);
            writePage (file, o.html, page);
        }

        out = o.format == "json" ? formatGradeJson (grading) : formatGradeTable (grading);
        return grading.status();
    }

    /** The live command's options. */
    live::PlayOptions parseLive (const std::vector<std::string>& args, std::string& format, std::string& html)
    {
        live::PlayOptions o;

        // Starts at 1 because run has already matched args[0] as "live".
        for (size_t i = 1; i < args.size(); ++i)
        {
            const auto& a = args[i];

            if (a == "--help" || a == "-h")
                throw UsageError ("");

            // Checked before the value is read, and relied on by the chain below: its last branch
            // takes whatever is left, which can only be --format. A name added here needs its own
            // branch, or its value ends up as the format.
            const char* const known[] = { "--server", "--connect-midi", "--connect-audio", "--notes", "--seconds", "--rate", "--format", "--html" };

            if (std::find (std::begin (known), std::end (known), a) == std::end (known))
                throw UsageError (a.empty() || a[0] != '-' ? "live takes no folder: '" + a + "'" : "unknown option " + a + " for live");

            if (i + 1 >= args.size())
                throw UsageError (a + " needs a value");

            const auto& value = args[++i];
            const auto positive = [&] (double largest)
            { return positiveOption (a, value, largest); };

            // --connect-audio adds a port each time it is given; the other options keep the last
            // value.
            if (a == "--server")
                o.server = value;
            else if (a == "--connect-midi")
                o.connectMidi = value;
            else if (a == "--connect-audio")
                o.connectAudio.push_back (value);
            else if (a == "--notes")
                o.notes = (size_t) positive (1.0e6);
            else if (a == "--seconds")
                o.seconds = positive (3600.0);
            else if (a == "--rate")
                o.rate = positive (1.0e6);
            else if (a == "--html")
                html = value.empty() ? throw UsageError ("--html needs a file name") : value;
            else
                format = value;
        }

        if (o.connectAudio.size() > 2)
            throw UsageError ("at most two --connect-audio ports");

        if (format != "table" && format != "json")
            throw UsageError ("--format is table or json, not '" + format + "'");

        return o;
    }

    // Parses first, opens the page next, then plays, so that usage errors and an unwritable page
    // show up before any sound is made.
    int playLive (const std::vector<std::string>& args, std::string& out, std::string& err)
    {
        std::string format = "table", html;
        const auto options = parseLive (args, format, html);
        // Opened before the run, so that a page that cannot be written costs no minute of playing.
        std::optional<std::ofstream> page;

        if (! html.empty())
            page = openPage (html);

        std::string log;
        live::Capture capture;

        try
        {
            capture = live::play (options, log);
        }
        catch (...)
        {
            // No page is left behind, empty, by a run that failed.
            if (page)
            {
                // Closed before removal, since Windows does not normally delete a file that is
                // still open.
                page->close();
                std::filesystem::remove (std::filesystem::u8path (html));
            }

            // Passes the original exception on unchanged, with its type, so the caller of playLive
            // sees why the run failed.
            throw;
        }

        const auto grade = live::gradeLive (capture);
        err += log;

        if (page)
            writePage (*page, html, live::formatLiveHtml (capture, grade));

        out = format == "json" ? live::formatLiveJson (capture, grade) : live::formatLiveTable (capture, grade);
        // Any verdict other than PASS gives 1.
        return grade.verdict == "PASS" ? 0 : 1;
    }
} // namespace

// Only the first argument picks live or source; everything else, an empty command line included,
// goes to parse. So "--strict live" ends as an unknown command there. The work is handed to
// runProgram as a callable, so what the parsers throw is thrown inside that call.
int run (const std::vector<std::string>& args, std::string& out, std::string& err)
{
    return runProgram ("vexlo-kit", usage, out, err, [&]
                       {
                           if (! args.empty() && args.front() == "live")
                               return playLive (args, out, err);

                           if (! args.empty() && args.front() == "source")
                               return source::runSource (args, out, err);

                           return writeOrGrade (args, out); });
}

} // namespace vexlo::kit
