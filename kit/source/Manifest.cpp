// The manifest: what the kit holds and what a correct render of each pattern looks like, as
// JSON. Reading checks everything grading relies on, so that a damaged or hand-edited manifest
// is refused with the place and the reason, never half used.

#include "Kit.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace vexlo::kit
{
namespace
{
    using Json = nlohmann::ordered_json;

    // The text that both sides of the format agree on: manifestToJson writes it as "format", and
    // Reader::manifest refuses a document whose "format" differs. Changing it, or the version
    // below it, makes manifests already written unreadable.
    constexpr const char* formatName = "vexlo-kit manifest";
    constexpr int formatVersion = 1;
    /** Positions further out than this (centuries of audio) are not positions. */
    constexpr double farthest = 1.0e15;

    /** Whole samples as integers, the rest as the double they are. */
    Json position (double value)
    {
        // The magnitude test guards the cast: a double beyond the range of long long has no
        // defined conversion. Below 1.0e15 a double holds every whole number exactly, so nothing
        // is lost. 48000.0 is written as 48000, while 12.5 and 0.001 stay as they are.
        if (scan::same (value, std::floor (value)) && std::abs (value) < farthest)
            return (long long) value;

        return value;
    }

    Json positions (const std::vector<double>& values)
    {
        // Starting from an explicit array makes an empty vector come out as []. A
        // default-constructed Json would come out as null, which Reader::array refuses.
        auto list = Json::array();

        for (const auto v : values)
            list.push_back (position (v));

        return list;
    }

    //==============================================================================
    /** Reads the parsed document, naming the place of anything that is wrong. */
    class Reader final
    {
    public:
        explicit Reader (std::string fileName)
            : name (std::move (fileName))
        {
        }

        // Every refusal ends here, so every message has one shape, such as "manifest.json:
        // patterns[2].tolerance is not a number". Being noreturn, it lets callers use a value
        // straight after their check without a branch for the failed case.
        [[noreturn]] void fail (const std::string& where, const std::string& what) const
        {
            throw Error (name + ": " + where + " " + what);
        }

        // For members a manifest must have. The result refers into the parsed document, so it is
        // good only while that document lives. The object check comes first because find on a
        // number or a list simply finds nothing, and the message would then blame a missing key.
        const Json& member (const Json& object, const char* key, const std::string& where) const
        {
            if (! object.is_object())
                fail (where, "is not an object");

            const auto found = object.find (key);

            if (found == object.end())
                fail (where, std::string ("has no \"") + key + "\"");

            return *found;
        }

        // For members that may be left out: a null pointer means absent. A value that is no object
        // also gives null, so a caller that cares must check for an object itself, as pattern does
        // for "render" and "midi". A key that is present with the value null is not absent; it
        // goes on to fail its type check.
        const Json* optional (const Json& object, const char* key) const
        {
            const auto found = object.find (key);
            return found == object.end() ? nullptr : &*found;
        }

        std::string text (const Json& value, const std::string& where) const
        {
            if (! value.is_string())
                fail (where, "is not text");

            return value.get<std::string>();
        }

        // Both bounds are inclusive. The finite test is separate because a NaN compares false with
        // either bound and would slip through the range test.
        double number (const Json& value, const std::string& where, double lowest, double highest) const
        {
            if (! value.is_number())
                fail (where, "is not a number");

            const auto x = value.get<double>();

            if (! std::isfinite (x) || x < lowest || x > highest)
                fail (where, "is out of range (" + value.dump() + ")");

            return x;
        }

        // Goes through number, so 5.0 is accepted as 5 and 5.5 is refused. The range is checked
        // before the cast, which keeps the conversion defined. The bounds are compared as doubles,
        // so they should stay below 2^53, as those passed in this file do.
        int64_t integer (const Json& value, const std::string& where, int64_t lowest, int64_t highest) const
        {
            const auto x = number (value, where, (double) lowest, (double) highest);

            if (! scan::same (x, std::floor (x)))
                fail (where, "is not a whole number");

            return (int64_t) x;
        }

        bool boolean (const Json& value, const std::string& where) const
        {
            if (! value.is_boolean())
                fail (where, "is not true or false");

            return value.get<bool>();
        }

        // The length is checked before any entry is read, so an oversized list costs no further
        // work. It hands back the same value, so that callers can loop over the result directly.
        const Json& array (const Json& value, const std::string& where, size_t most) const
        {
            if (! value.is_array())
                fail (where, "is not a list");

            if (value.size() > most)
                fail (where, "has more than " + std::to_string (most) + " entries");

            return value;
        }

        // With ascending set, the order is strict: equal neighbours are refused too. For [0, 10,
        // 10] the message names entry [2].
        std::vector<double> positions (const Json& value, const std::string& where, bool ascending) const
        {
            std::vector<double> list;

            for (const auto& x : array (value, where, (size_t) 1 << 26))
            {
                // The size before the push is the index of the entry being read. After the push
                // that index is size() - 1, which is what the order check below uses.
                list.push_back (number (x, where + "[" + std::to_string (list.size()) + "]", -farthest, farthest));

                if (ascending && list.size() > 1 && ! (list[list.size() - 2] < list.back()))
                    fail (where + "[" + std::to_string (list.size() - 1) + "]", "is not after the position before it");
            }

            return list;
        }

        std::vector<std::string> texts (const Json& value, const std::string& where) const
        {
            std::vector<std::string> list;

            for (const auto& x : array (value, where, 1024))
                list.push_back (text (x, where + "[" + std::to_string (list.size()) + "]"));

            return list;
        }

        /** A pattern's name is part of its renders' file names: letters, digits, '-', '_' and
        '.', not first. */
        std::string patternName (const Json& value, const std::string& where) const
        {
            const auto s = text (value, where);
            const auto allowed = [] (char c)
            { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'; };

            // The empty test must come before front(), which is undefined on an empty string. The
            // message quotes the name through a JSON dump, so control characters appear escaped
            // and malformed UTF-8 is replaced instead of making the dump throw.
            if (s.empty() || s.size() > 64 || s.front() == '.' || ! std::all_of (s.begin(), s.end(), allowed))
                fail (where, "is no pattern name (1 to 64 letters, digits, '-', '_' or '.', not first): " + Json (s).dump (-1, ' ', false, Json::error_handler_t::replace));

            return s;
        }

        // Only name, tolerance, marker and expected are required; any other member left out keeps
        // the default of PatternEntry. Keys that are not asked for are ignored, among them
        // "time_signature" and "bpm", which manifestToJson writes for people to read.
        PatternEntry pattern (const Json& p, const std::string& where) const
        {
            PatternEntry e;
            e.name = patternName (member (p, "name", where), where + ".name");

            const auto optionalText = [&] (const char* key, std::string& into)
            {
                if (const auto* v = optional (p, key))
                    into = text (*v, where + "." + key);
            };

            optionalText ("file", e.file);
            optionalText ("tests", e.tests);
            optionalText ("expected_result", e.expectation);

            if (const auto* render = optional (p, "render"))
            {
                const auto at = where + ".render";

                // Without this check a "render" that is a number or a list would look like an
                // object with no members, and its mistake would pass unnoticed. The same holds for
                // "midi" below.
                if (! render->is_object())
                    fail (at, "is not an object");

                if (const auto* v = optional (*render, "from"))
                    e.renderFrom = text (*v, at + ".from");

                if (const auto* v = optional (*render, "start_sample"))
                    e.renderStart = integer (*v, at + ".start_sample", -(int64_t) farthest, (int64_t) farthest);

                if (const auto* v = optional (*render, "at_least_seconds"))
                    e.renderSeconds = number (*v, at + ".at_least_seconds", 0.0, 1.0e9);

                if (const auto* v = optional (*render, "host_settings"))
                    e.settings = texts (*v, at + ".host_settings");
            }

            if (const auto* midi = optional (p, "midi"))
            {
                const auto at = where + ".midi";

                if (! midi->is_object())
                    fail (at, "is not an object");

                // 32767 is the most a MIDI file can state: its division field has 16 bits, and the
                // top one marks time-code division instead.
                if (const auto* v = optional (*midi, "ticks_per_quarter"))
                    e.ticksPerQuarter = (int) integer (*v, at + ".ticks_per_quarter", 1, 32767);

                if (const auto* v = optional (*midi, "tempo_map"))
                {
                    for (const auto& t : array (*v, at + ".tempo_map", 100000))
                    {
                        const auto here = at + ".tempo_map[" + std::to_string (e.tempi.size()) + "]";
                        // A MIDI tempo event holds three bytes, hence 0xffffff as the upper bound.
                        // Zero is refused because a quarter note must have a length;
                        // manifestToJson also divides by this value for the bpm.
                        e.tempi.push_back ({ integer (member (t, "tick", here), here + ".tick", 0, (int64_t) 1 << 40),
                                             integer (member (t, "microseconds_per_quarter", here), here + ".microseconds_per_quarter", 1, 0xffffff) });
                    }
                }

                if (const auto* v = optional (*midi, "placement"))
                    e.placement = text (*v, at + ".placement");

                if (const auto* v = optional (*midi, "whole_at_host_ticks_per_quarter"))
                    for (const auto& r : array (*v, at + ".whole_at_host_ticks_per_quarter", 64))
                        e.hostResolutions.push_back ((int) integer (r, at + ".whole_at_host_ticks_per_quarter", 1, 1 << 30));
            }

            if (const auto* v = optional (p, "between_samples"))
                e.fractional = boolean (*v, where + ".between_samples");

            e.tolerance = number (member (p, "tolerance", where), where + ".tolerance", 0.0, 1.0e6);
            e.marker = positions (member (p, "marker", where), where + ".marker", true);
            // Read before "exact", whose length is compared with this list further down.
            e.expected = positions (member (p, "expected", where), where + ".expected", true);

            if (e.marker.empty() || e.marker.size() > 64)
                fail (where + ".marker", "must hold 1 to 64 positions");

            if (e.expected.empty())
                fail (where + ".expected", "is empty");

            if (const auto* v = optional (p, "note_on_samples"))
                e.noteOns = positions (*v, where + ".note_on_samples", true);

            if (const auto* v = optional (p, "silent"))
                e.silent = positions (*v, where + ".silent", true);

            // Entry i of "exact" belongs to entry i of "expected", so the two lengths must match.
            // An empty list counts as not given, which agrees with manifestToJson leaving the key
            // out when there is nothing to say.
            if (const auto* v = optional (p, "exact"))
            {
                e.exact = positions (*v, where + ".exact", false);

                if (! e.exact.empty() && e.exact.size() != e.expected.size())
                    fail (where + ".exact", "does not hold one position for each expected one");
            }

            if (const auto* v = optional (p, "tempo_changes"))
                e.tempoChanges = positions (*v, where + ".tempo_changes", false);

            if (const auto* v = optional (p, "phase_coverage"))
            {
                for (const auto& c : array (*v, where + ".phase_coverage", 1024))
                {
                    const auto here = where + ".phase_coverage[" + std::to_string (e.coverage.size()) + "]";
                    PhaseCoverage coverage;
                    coverage.blockSize = integer (member (c, "block", here), here + ".block", 1, 1 << 30);
                    // The block size just read is the upper bound, so it has to be read first:
                    // blocks of 16 samples have 16 phases, and a claim of 17 is refused.
                    coverage.phasesReached = integer (member (c, "phases_reached", here), here + ".phases_reached", 0, coverage.blockSize);
                    coverage.firstSample = boolean (member (c, "first_sample", here), here + ".first_sample");
                    coverage.lastSample = boolean (member (c, "last_sample", here), here + ".last_sample");
                    e.coverage.push_back (coverage);
                }
            }

            return e;
        }

        // Format and version are settled before anything else is looked at, so a foreign or newer
        // document is refused for what it is and not for some member that happens to be missing.
        Manifest manifest (const Json& document) const
        {
            if (! document.is_object())
                fail ("the document", "is not a JSON object");

            // Comparing the JSON value itself, without converting it, means a "format" that is a
            // number merely counts as different and does not throw a library exception.
            if (const auto* f = optional (document, "format"); f == nullptr || *f != formatName)
                fail ("the document", std::string ("is no ") + formatName + " (its \"format\" is not \"" + formatName + "\")");

            const auto version = integer (member (document, "version", "the document"), "version", 0, 1 << 30);

            if (version != formatVersion)
                fail ("version", std::to_string (version) + " is not one this program reads (" + std::to_string (formatVersion) + ")");

            Manifest m;
            m.sampleRate = number (member (document, "sample_rate", "the document"), "sample_rate", 1.0, 1.0e7);

            if (const auto* v = optional (document, "written_by"))
                m.writtenBy = text (*v, "written_by");

            if (const auto* v = optional (document, "instructions"))
                m.instructions = texts (*v, "instructions");

            // Names seen so far. A name is what ties a render's file to its pattern, so two
            // patterns of one name could not be told apart.
            std::set<std::string> names;

            for (const auto& p : array (member (document, "patterns", "the document"), "patterns", 256))
            {
                m.patterns.push_back (pattern (p, "patterns[" + std::to_string (m.patterns.size()) + "]"));

                if (! names.insert (m.patterns.back().name).second)
                    fail ("patterns[" + std::to_string (m.patterns.size() - 1) + "].name", "repeats \"" + m.patterns.back().name + "\"");
            }

            if (m.patterns.empty())
                fail ("patterns", "is empty");

            return m;
        }

    private:
        std::string name;
    };
} // namespace

// The ordered JSON type keeps keys in the order they are added, so the file reads in the order
// used here. Nothing is checked on the way out; a member renamed here must be renamed in Reader as
// well.
std::string manifestToJson (const Manifest& manifest)
{
    auto patterns = Json::array();

    for (const auto& e : manifest.patterns)
    {
        auto tempi = Json::array();

        for (const auto& t : e.tempi)
        {
            // The bpm is derived for the reader's eye, for example 120 from 500000. The
            // microseconds are the value that is read back.
            tempi.push_back (Json { { "tick", t.tick },
                                    { "microseconds_per_quarter", t.microsecondsPerQuarter },
                                    { "bpm", 60.0e6 / (double) t.microsecondsPerQuarter } });
        }

        // The fixed "4/4" matches the time signature that midiFileOf puts into each file.
        Json p { { "name", e.name },
                 { "file", e.file },
                 { "tests", e.tests },
                 { "expected_result", e.expectation },
                 { "render", { { "from", e.renderFrom }, { "start_sample", e.renderStart }, { "at_least_seconds", e.renderSeconds }, { "host_settings", e.settings } } },
                 { "midi", { { "ticks_per_quarter", e.ticksPerQuarter }, { "time_signature", "4/4" }, { "tempo_map", std::move (tempi) }, { "placement", e.placement }, { "whole_at_host_ticks_per_quarter", e.hostResolutions } } },
                 { "between_samples", e.fractional },
                 { "tolerance", position (e.tolerance) },
                 { "marker", positions (e.marker) },
                 { "note_on_samples", positions (e.noteOns) },
                 { "silent", positions (e.silent) },
                 { "expected", positions (e.expected) } };

        // Assigned after the list above so that it lands right behind "expected". The tempo
        // changes are added afterwards for the same reason.
        if (! e.exact.empty())
            p["exact"] = positions (e.exact);

        p["tempo_changes"] = positions (e.tempoChanges);

        if (! e.coverage.empty())
        {
            auto coverage = Json::array();

            for (const auto& c : e.coverage)
            {
                coverage.push_back (Json { { "block", c.blockSize },
                                           { "phases_reached", c.phasesReached },
                                           { "first_sample", c.firstSample },
                                           { "last_sample", c.lastSample } });
            }

            p["phase_coverage"] = std::move (coverage);
        }

        patterns.push_back (std::move (p));
    }

    const Json document { { "format", formatName },
                          { "version", formatVersion },
                          { "written_by", manifest.writtenBy },
                          { "sample_rate", position (manifest.sampleRate) },
                          { "instructions", manifest.instructions },
                          { "patterns", std::move (patterns) } };

    // Indents by one tab a level and leaves non-ASCII text as UTF-8. The replace handler matters
    // for malformed UTF-8, on which dump would otherwise throw.
    return document.dump (1, '\t', false, Json::error_handler_t::replace) + "\n";
}

// The name serves only for messages. The result holds its own copies, so it outlives the parsed
// document.
Manifest parseManifest (const std::string& text, const std::string& name)
{
    Json document;

    try
    {
        document = Json::parse (text);
    }
    catch (const Json::exception& e)
    {
        // Turns the library's exception into the Error used elsewhere here. The try block covers
        // only the parsing; what Reader throws is an Error already and passes straight through.
        throw Error (name + ": not JSON (" + e.what() + ")");
    }

    return Reader (name).manifest (document);
}

Manifest readManifest (const std::string& path)
{
    // The path is UTF-8, which u8path states explicitly; on Windows a plain narrow string would be
    // read in the system's code page. Binary mode hands the bytes over without newline
    // translation.
    std::ifstream in (std::filesystem::u8path (path), std::ios::binary);

    if (! in)
        throw Error (path + ": cannot be read (write a kit there first with: vexlo-kit patterns FOLDER)");

    std::ostringstream bytes;
    // An empty file leaves the text empty, and parseManifest then refuses it as not JSON.
    bytes << in.rdbuf();
    return parseManifest (bytes.str(), path);
}
} // namespace vexlo::kit
