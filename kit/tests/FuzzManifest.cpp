// libFuzzer target: arbitrary bytes as a kit's manifest.json. Whatever the bytes, either the
// manifest is refused with an error that names the file, or it is usable: it writes back to a
// document that reads to the same, and grading a folder without renders against it gives a
// line for each pattern in the table, the JSON (which parses) and the page. It grades the empty
// folder kit-fuzz-empty in the working folder.
//
//     VexloFuzzManifest -timeout=2 -max_len=16384 corpus-dir kit/fuzz-seeds

#include "Kit.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace
{
void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

/** An empty folder, where every pattern's render is missing. Relative, so that the paths in the
    errors are the same text on every machine and in every run: a process id would steer the
    fuzzer. */
const std::string& emptyFolder()
{
    static const std::string path = []
    {
        const std::string p = "kit-fuzz-empty";
        mkdir (p.c_str(), 0700);
        return p;
    }();

    return path;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace vexlo::kit;
    const std::string text (reinterpret_cast<const char*> (data), size);
    Manifest manifest;

    try
    {
        manifest = parseManifest (text, "manifest.json");
    }
    catch (const Error& e)
    {
        check (std::string (e.what()).rfind ("manifest.json: ", 0) == 0, "an error that does not name the file");
        return 0;
    }

    check (! manifest.patterns.empty(), "a manifest without patterns");

    for (const auto& p : manifest.patterns)
    {
        check (! p.name.empty() && p.name.find ('/') == std::string::npos && p.name.find ('@') == std::string::npos, "a name that is no file name");
        check (! p.marker.empty() && ! p.expected.empty(), "a pattern without a marker or expectations");
        check (p.exact.empty() || p.exact.size() == p.expected.size(), "unrounded positions that do not pair with the expected ones");
        check (p.tolerance >= 0.0, "a negative tolerance");
    }

    // Written back, it reads to the same document.
    const auto written = manifestToJson (manifest);
    Manifest again;

    try
    {
        again = parseManifest (written, "written");
    }
    catch (const Error&)
    {
        check (false, "a manifest that does not read back");
    }

    check (manifestToJson (again) == written, "a manifest that reads back to another");

    const auto grading = gradeFolder (emptyFolder(), manifest);
    check (grading.renders.size() == manifest.patterns.size(), "not one line for each pattern");
    check (grading.status() == 1, "a grading without renders that passes");
    check (nlohmann::json::accept (formatGradeJson (grading)), "a JSON report that does not parse");
    check (formatGradeTable (grading).find ("MISSING") != std::string::npos, "a table without the missing renders");
    check (formatGradeHtml (grading).find ("</html>") != std::string::npos, "an unfinished page");
    return 0;
}
