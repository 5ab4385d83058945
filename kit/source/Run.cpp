// The command line: write the patterns, or grade a folder of renders of them.

#include "Kit.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

namespace vexlo::kit
{
using scan::runProgram;
using scan::UsageError;

namespace
{
    const char* const usage =
        "usage: vexlo-kit patterns FOLDER [--rate R]\n"
        "       vexlo-kit grade FOLDER [--format table|json] [--html FILE] [--strict]\n"
        "patterns: writes a MIDI file for every test pattern, and manifest.json, into FOLDER, for a host\n"
        "          at R Hz (44100, 48000, 88200, 96000, 176400 or 192000; default 48000).\n"
        "grade:    grades the renders in FOLDER (PATTERN.wav or PATTERN@BLOCK.wav, also .aif, .aiff, .flac)\n"
        "          against FOLDER/manifest.json. Exit status: 0 when every pattern has a render and every\n"
        "          render passes, 1 when not, 2 for a usage error or a manifest that cannot be used.\n"
        "          A render whose notes only the host's limits or conventions moved (a coarser resolution,\n"
        "          times between samples put on the earlier one) passes with remarks, PASS*; --strict\n"
        "          counts it as a failure.\n";

    struct Options
    {
        std::string command, folder, format = "table", html;
        int rate = 48000;
        bool strict = false;
    };

    Options parse (const std::vector<std::string>& args)
    {
        Options o;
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
            const auto page = formatGradeHtml (grading);
            std::ofstream file (std::filesystem::u8path (o.html), std::ios::binary);

            if (! (file << page) || ! file.flush())
                throw Error (o.html + ": cannot write the page there");
        }

        out = o.format == "json" ? formatGradeJson (grading) : formatGradeTable (grading);
        return grading.status();
    }
} // namespace

int run (const std::vector<std::string>& args, std::string& out, std::string& err)
{
    return runProgram ("vexlo-kit", usage, out, err, [&]
                       { return writeOrGrade (args, out); });
}

} // namespace vexlo::kit
