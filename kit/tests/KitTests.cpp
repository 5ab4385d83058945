// vexlo-kit's patterns, manifest and grading, on renders written here as a host would make
// them: right, shifted, at the wrong rate, of another pattern, and with a host's faults.

#include "Kit.h"
#include "TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <set>

using namespace vexlo;
using scantest::TempFolder;

namespace
{
constexpr int floatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

const kit::PatternEntry& patternNamed (const kit::Manifest& manifest, const std::string& name)
{
    for (const auto& p : manifest.patterns)
        if (p.name == name)
            return p;

    throw std::runtime_error ("no pattern " + name);
}

using Fault = std::function<std::optional<int64_t> (int64_t sample, double exact)>;

/** The samples a host puts the note-ons on (those at or after the render's start), through a
    fault where given, then moved by the render's start offset. */
std::vector<int64_t> hostPlaces (const kit::PatternEntry& p, int64_t offset, const Fault& fault = {})
{
    // The unrounded time of each note-on, where the manifest has it.
    std::map<int64_t, double> exact;

    for (size_t i = 0; i < p.exact.size(); ++i)
        exact[(int64_t) p.expected[i]] = p.exact[i];

    std::set<int64_t> samples;

    for (const auto x : p.noteOns)
    {
        if (x < 0.0)
            continue;

        const auto sample = (int64_t) x;
        const auto found = exact.find (sample);
        const auto at = fault ? fault (sample, found != exact.end() ? found->second : x) : std::optional<int64_t> (sample);

        if (at)
            samples.insert (*at + offset);
    }

    return { samples.begin(), samples.end() };
}

/** A render as Vexlo makes it: 0.5 on each sample, exact silence elsewhere, to half a second past
    the last. */
void writeRender (const std::string& path, const std::vector<int64_t>& samples, int rate, int channels = 1)
{
    const auto length = (size_t) (samples.back() + rate / 2);
    scantest::Channels audio ((size_t) channels, std::vector<double> (length, 0.0));

    for (auto& channel : audio)
        for (const auto x : samples)
            channel[(size_t) x] = 0.5;

    scantest::writeAudio (path, floatWav, rate, audio);
}

const kit::RenderGrade& lineFor (const kit::Grading& grading, const std::string& render)
{
    for (const auto& r : grading.renders)
        if (r.render == render)
            return r;

    throw std::runtime_error ("no line for " + render);
}

std::optional<double> numberOf (const scan::Finding& f, const std::string& name)
{
    for (const auto& [n, v] : f.numbers)
        if (n == name)
            return v;

    return std::nullopt;
}

const scan::Finding* findingOf (const kit::RenderGrade& r, const std::string& kind)
{
    for (const auto& f : r.report.diagnosis)
        if (f.kind == kind)
            return &f;

    return nullptr;
}

std::string kindsOf (const kit::RenderGrade& r)
{
    std::string kinds;

    for (const auto& f : r.report.diagnosis)
        kinds += f.kind + ": " + f.text + "\n";

    return kinds;
}

std::string shellQuote (const std::string& text)
{
    return "'" + text + "'";
}
} // namespace

//==============================================================================
// The MIDI files, read back by vexlo-scan's own placement, put every note-on exactly where the
// manifest says, at every rate; and what the manifest expects follows from those note-ons.
TEST (KitPatterns, MidiFilesReadBackAtTheManifestsPositionsAtEveryRate)
{
    for (const auto rate : kit::supportedRates())
    {
        SCOPED_TRACE (rate);
        TempFolder folder;
        kit::writeKit (folder.path.string(), rate);
        const auto manifest = kit::readManifest (folder.file ("manifest.json"));
        ASSERT_EQ (manifest.sampleRate, rate);
        ASSERT_EQ (manifest.patterns.size(), 6u);

        for (const auto& p : manifest.patterns)
        {
            SCOPED_TRACE (p.name);
            const auto read = scan::readMidiNoteOns (folder.file (p.file), rate, -p.renderStart);
            EXPECT_EQ (read, p.noteOns);

            std::vector<double> silent, heard;

            for (const auto x : p.noteOns)
                (x < 0.0 ? silent : heard).push_back (x);

            EXPECT_EQ (silent, p.silent);

            // One event for each note-on sample, and one halfway for two on adjacent samples.
            std::vector<double> events;

            for (size_t i = 0; i < heard.size(); ++i)
            {
                if (i + 1 < heard.size() && scan::same (heard[i + 1], heard[i] + 1.0))
                    events.push_back (heard[i++] + 0.5);
                else
                    events.push_back (heard[i]);
            }

            EXPECT_EQ (events, p.expected);

            for (const auto m : p.marker)
                EXPECT_TRUE (std::binary_search (p.expected.begin(), p.expected.end(), m)) << m;

            if (p.fractional)
            {
                // Between samples by design: each expected at the nearest sample of its time.
                ASSERT_EQ (p.exact.size(), p.expected.size());
                size_t between = 0;

                for (size_t i = 0; i < p.exact.size(); ++i)
                {
                    EXPECT_EQ (p.expected[i], std::floor (p.exact[i] + 0.5)) << p.exact[i];
                    between += scan::same (p.exact[i], p.expected[i]) ? 0 : 1;
                }

                EXPECT_GT (between, 1000u);
            }
            else
            {
                EXPECT_TRUE (p.exact.empty());
            }
        }

        // Each pattern's marker is its own: no two have the same spacings.
        std::set<std::vector<double>> spacings;

        for (const auto& p : manifest.patterns)
        {
            std::vector<double> s;

            for (size_t i = 1; i < p.marker.size(); ++i)
                s.push_back (p.marker[i] - p.marker[i - 1]);

            EXPECT_GT (*std::min_element (s.begin(), s.end()), 8192.0) << p.name;
            EXPECT_TRUE (spacings.insert (s).second) << p.name;
        }
    }
}

// The sweep reaches every phase of every block it names: at 48 and 96 kHz all of them; at the
// rates of the 44.1 kHz family a note on a 1/480-quarter grid lies on a multiple of 147 samples,
// so of a block of 441 samples only 3 phases are reached and of one of 480 every third: their
// first sample, never their last.
TEST (KitPatterns, TheSweepReachesEveryPhaseOfTheBlocks)
{
    struct Case
    {
        int rate;
        int64_t block;
        int64_t phases;
        bool last;
    };

    std::vector<Case> cases;

    for (const auto rate : { 44100, 48000, 88200, 96000, 176400, 192000 })
    {
        for (const int64_t block : { 16, 32, 64, 128, 256, 512, 1000, 1024, 2048, 4096, 8192 })
            cases.push_back ({ rate, block, block, true });

        const auto family441 = rate % 44100 == 0;

        for (const int64_t block : { 441, 480 })
            cases.push_back ({ rate, block, family441 ? block / std::gcd (block, (int64_t) 147) : block, ! family441 });
    }

    std::map<int, kit::Manifest> manifests;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.rate) + " Hz, block " + std::to_string (c.block));

        if (manifests.count (c.rate) == 0)
            manifests[c.rate] = kit::describeKit (kit::designKit (c.rate), c.rate);

        const auto& sweep = patternNamed (manifests[c.rate], "phase-sweep");
        std::set<int64_t> phases;

        for (const auto x : sweep.expected)
            phases.insert ((int64_t) x % c.block);

        EXPECT_EQ ((int64_t) phases.size(), c.phases);
        EXPECT_EQ (phases.count (0), 1u);
        EXPECT_EQ (phases.count (c.block - 1), c.last ? 1u : 0u);

        // The manifest's account, which the README quotes, is the same.
        const auto said = std::find_if (sweep.coverage.begin(), sweep.coverage.end(), [&] (const kit::PhaseCoverage& pc)
                                        { return pc.blockSize == c.block; });
        ASSERT_NE (said, sweep.coverage.end());
        EXPECT_EQ (said->phasesReached, c.phases);
        EXPECT_EQ (said->lastSample, c.last);
    }
}

//==============================================================================
// A folder with a render of every pattern at four buffer sizes, as a host that places every
// note right writes them, each beginning 1,234 samples early (a latency of 1,234).
class KitGrade : public ::testing::Test
{
public:
    static constexpr int rate = 48000;
    static constexpr int64_t offset = 1234;
    static constexpr int64_t blocks[] = { 64, 256, 1024, 4096 };

    static void SetUpTestSuite()
    {
        folder = std::make_unique<TempFolder>();
        manifest = kit::writeKit (folder->path.string(), rate);

        for (const auto& p : manifest.patterns)
        {
            // The same render serves every buffer size: a right one does not depend on it.
            const auto first = folder->file (p.name + "@" + std::to_string (blocks[0]) + ".wav");
            writeRender (first, hostPlaces (p, offset), rate, p.name == "density" ? 2 : 1);

            for (size_t b = 1; b < std::size (blocks); ++b)
                std::filesystem::create_hard_link (first, folder->file (p.name + "@" + std::to_string (blocks[b]) + ".wav"));
        }

        const auto start = std::chrono::steady_clock::now();
        grading = std::make_unique<kit::Grading> (kit::grade (folder->path.string()));
        std::cout << "grading " << grading->renders.size() << " renders took "
                  << std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count() << " s\n";
    }

    static void TearDownTestSuite()
    {
        grading.reset();
        folder.reset();
    }

    static std::unique_ptr<TempFolder> folder;
    static kit::Manifest manifest;
    static std::unique_ptr<kit::Grading> grading;
};

std::unique_ptr<TempFolder> KitGrade::folder;
kit::Manifest KitGrade::manifest;
std::unique_ptr<kit::Grading> KitGrade::grading;

TEST_F (KitGrade, EveryPatternPassesAndTheStartOffsetIsTheLatency)
{
    ASSERT_EQ (grading->renders.size(), manifest.patterns.size() * std::size (blocks));
    EXPECT_EQ (grading->status(), 0) << kit::formatGradeTable (*grading);
    EXPECT_TRUE (grading->ignored.empty());

    for (const auto& r : grading->renders)
    {
        SCOPED_TRACE (r.render);
        EXPECT_EQ (r.verdict, kit::Verdict::pass) << kindsOf (r) << r.message;
        EXPECT_EQ (r.marker, kit::MarkerFit::exact);
        EXPECT_EQ (r.latency, (double) offset);
        EXPECT_EQ (r.report.summary.missing, 0);
        EXPECT_EQ (r.report.summary.extra, 0);
        ASSERT_TRUE (r.blockSize.has_value());

        // The diagnosis names the offset as a latency, and nothing else.
        ASSERT_EQ (r.report.diagnosis.size(), 1u) << kindsOf (r);
        EXPECT_EQ (r.report.diagnosis[0].kind, "latency");
        EXPECT_NEAR (numberOf (r.report.diagnosis[0], "samples").value_or (0.0), (double) offset, 1.0e-6);
    }

    const auto table = kit::formatGradeTable (*grading);
    EXPECT_NE (table.find ("PASS: every pattern rendered, and all 24 renders pass"), std::string::npos) << table;
}

TEST_F (KitGrade, TheJsonParsesAndCarriesEveryRender)
{
    const auto json = nlohmann::json::parse (kit::formatGradeJson (*grading));
    EXPECT_EQ (json["status"], 0);
    EXPECT_EQ (json["kit"]["sample_rate"], rate);
    ASSERT_EQ (json["renders"].size(), grading->renders.size());

    for (const auto& r : json["renders"])
    {
        EXPECT_EQ (r["verdict"], "PASS");
        EXPECT_EQ (r["latency"], offset);
        EXPECT_EQ (r["summary"]["missing"], 0);
        EXPECT_EQ (r["diagnosis"][0]["kind"], "latency");
        EXPECT_TRUE (r["block_size"].is_number_integer());
    }
}

TEST_F (KitGrade, TheHtmlPageIsOneFileWithItsPlotsInside)
{
    const auto html = kit::formatGradeHtml (*grading);

    for (const auto* external : { "src=\"http", "href=\"http", "src='http", "href='http", "<script", "<link", "url(", "@import" })
        EXPECT_EQ (html.find (external), std::string::npos) << external;

    for (const auto& p : manifest.patterns)
        EXPECT_NE (html.find ("<h2 id=\"" + p.name + "\">"), std::string::npos) << p.name;

    // A plot per render, each a PNG (its signature in Base64) inside the page.
    EXPECT_EQ (scantest::occurrences (html, "data:image/png;base64,iVBORw0KGgo"), grading->renders.size());

    // Whatever the page shows, it holds.
    for (auto at = html.find ("src="); at != std::string::npos; at = html.find ("src=", at + 1))
        EXPECT_EQ (html.compare (at, 27, "src=\"data:image/png;base64,"), 0) << html.substr (at, 60);
}

// The built program on the same folder, as a person runs it: the table, the page and the exit
// status. How long it takes is printed, not asserted.
TEST_F (KitGrade, TheProgramGradesTheFolderAndWritesThePage)
{
    const auto page = folder->file ("report.html");
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    const auto status = scantest::runCommand (shellQuote (VEXLO_KIT_PROGRAM) + " grade " + shellQuote (folder->path.string()) + " --html " + shellQuote (page), output);
    std::cout << "vexlo-kit grade (24 renders, with the page) took "
              << std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count() << " s\n";

    EXPECT_EQ (status, 0) << output;
    EXPECT_NE (output.find ("PASS: every pattern rendered"), std::string::npos) << output;
    EXPECT_NE (scantest::readBytes (page).find ("data:image/png;base64,"), std::string::npos);
}

//==============================================================================
// What cannot be graded is a line of its own, never a crash or a pass: a pattern without a
// render, a render at another rate, a render of another pattern under this one's name, a file
// that is no audio; files that are no render of the kit are listed and left alone.
TEST (KitGradeLines, MissingWrongRateOtherPatternAndUnreadableRendersAreClearLines)
{
    TempFolder folder;
    const auto manifest = kit::writeKit (folder.path.string(), 48000);
    const auto& chords = patternNamed (manifest, "chords-repeats");
    const auto& density = patternNamed (manifest, "density");

    writeRender (folder.file ("chords-repeats@512.wav"), hostPlaces (chords, 0), 48000);
    writeRender (folder.file ("chords-repeats@256.wav"), hostPlaces (chords, 0), 44100);
    writeRender (folder.file ("start.wav"), hostPlaces (chords, 0), 48000);
    writeRender (folder.file ("phase-sweep.aiff"), hostPlaces (density, 300), 48000);
    scantest::writeBytes (folder.file ("density.wav"), "not audio at all");
    writeRender (folder.file ("drums.wav"), hostPlaces (chords, 0), 48000);
    writeRender (folder.file ("density@fast.flac"), hostPlaces (chords, 0), 48000);
    scantest::writeBytes (folder.file ("notes.txt"), "my notes");

    const auto grading = kit::grade (folder.path.string());
    EXPECT_EQ (grading.status(), 1);

    struct Expected
    {
        const char* render;
        kit::Verdict verdict;
        const char* says;
    };

    const Expected lines[] = {
        { "chords-repeats@512.wav", kit::Verdict::pass, "" },
        { "chords-repeats@256.wav", kit::Verdict::wrongRate, "rendered at 44100 Hz, but the kit is at 48000 Hz" },
        { "start.wav", kit::Verdict::otherPattern, "this is a render of chords-repeats, not of start" },
        { "phase-sweep.aiff", kit::Verdict::otherPattern, "this is a render of density, not of phase-sweep" },
        { "density.wav", kit::Verdict::unreadable, "density.wav: cannot read it as audio" },
    };

    for (const auto& l : lines)
    {
        SCOPED_TRACE (l.render);
        const auto& r = lineFor (grading, l.render);
        EXPECT_EQ (r.verdict, l.verdict) << r.message << kindsOf (r);
        EXPECT_NE (r.message.find (l.says), std::string::npos) << r.message;
    }

    for (const auto* missing : { "tempo-map", "density-fine" })
    {
        const auto line = std::find_if (grading.renders.begin(), grading.renders.end(), [&] (const kit::RenderGrade& r)
                                        { return r.pattern == missing; });
        ASSERT_NE (line, grading.renders.end()) << missing;
        EXPECT_EQ (line->verdict, kit::Verdict::missing);
        EXPECT_TRUE (line->render.empty());
    }

    ASSERT_EQ (grading.ignored.size(), 2u);
    EXPECT_EQ (grading.ignored[0].file, "density@fast.flac");
    EXPECT_EQ (grading.ignored[1].file, "drums.wav");

    // The same lines through the table, the JSON and the page.
    const auto table = kit::formatGradeTable (grading);

    for (const auto* text : { "WRONG RATE", "OTHER PATTERN", "UNREADABLE", "MISSING", "drums.wav: no pattern of the kit is named drums", "FAIL: 1 of 5 renders pass; 2 patterns have no render" })
        EXPECT_NE (table.find (text), std::string::npos) << text << "\n"
                                                         << table;

    const auto json = nlohmann::json::parse (kit::formatGradeJson (grading));
    EXPECT_EQ (json["status"], 1);
    EXPECT_EQ (json["not_graded"].size(), 2u);

    std::string out, err;
    EXPECT_EQ (kit::run ({ "grade", folder.path.string(), "--format", "json" }, out, err), 1) << err;
    EXPECT_TRUE (err.empty()) << err;
    EXPECT_TRUE (nlohmann::json::accept (out)) << out;
    EXPECT_NE (kit::formatGradeHtml (grading).find ("OTHER PATTERN"), std::string::npos);
}

//==============================================================================
// A host's faults, written as it would make them: the verdict, and the diagnosis naming the
// fault with its numbers; and a render that begins late, which still passes.
TEST (KitGradeFaults, HostFaultsAreFailedAndNamed)
{
    constexpr int64_t block = 256;

    struct Case
    {
        const char* name;
        const char* pattern;
        Fault fault;
        int64_t offset;
        kit::Verdict verdict;
        const char* kind;
        std::vector<std::pair<const char*, double>> numbers;
    };

    const Case cases[] = {
        { "notes moved to the start of their block", "phase-sweep", [] (int64_t x, double) -> std::optional<int64_t>
          { return x / block * block; },
          0,
          kit::Verdict::fail,
          "block-start",
          { { "block", (double) block } } },
        { "notes on the last sample of a block dropped", "phase-sweep", [] (int64_t x, double) -> std::optional<int64_t>
          { return x % block == block - 1 ? std::nullopt : std::optional<int64_t> (x); },
          0,
          kit::Verdict::fail,
          "block-end-dropped",
          { { "block", (double) block }, { "samples", 1.0 } } },
        { "everything one block late", "phase-sweep", [] (int64_t x, double) -> std::optional<int64_t>
          { return x + block; },
          0,
          kit::Verdict::fail,
          "block-late",
          { { "block", (double) block }, { "blocks", 1.0 } } },
        { "a chord's notes dropped at the block end", "density", [] (int64_t x, double) -> std::optional<int64_t>
          { return x % block == block - 1 ? std::nullopt : std::optional<int64_t> (x); },
          0,
          kit::Verdict::fail,
          "block-end-dropped",
          { { "block", (double) block } } },
        { "notes between samples truncated", "tempo-map", [] (int64_t, double exact) -> std::optional<int64_t>
          { return (int64_t) std::floor (exact); },
          0,
          kit::Verdict::passWithRemarks,
          "rounding",
          { { "direction", -1.0 } } },
        { "the render begins 100 samples late", "phase-sweep", {}, -100, kit::Verdict::pass, "latency", { { "samples", -100.0 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder folder;
        const auto manifest = kit::writeKit (folder.path.string(), 48000);
        const auto render = std::string (c.pattern) + "@" + std::to_string (block) + ".wav";
        writeRender (folder.file (render), hostPlaces (patternNamed (manifest, c.pattern), c.offset, c.fault), 48000);

        const auto grading = kit::grade (folder.path.string());
        const auto& r = lineFor (grading, render);
        EXPECT_EQ (r.verdict, c.verdict) << kindsOf (r);

        const auto* finding = findingOf (r, c.kind);
        ASSERT_NE (finding, nullptr) << kindsOf (r);

        for (const auto& [name, value] : c.numbers)
            EXPECT_NEAR (numberOf (*finding, name).value_or (-1.0e9), value, 1.0e-6) << name << "\n"
                                                                                     << kindsOf (r);

        // Whatever the fault, the table says so on the render's line, with its class.
        const auto kindClass = scan::findingClass (c.kind);
        const auto label = std::string (c.kind) + (kindClass == "measurement" ? ": " : " (" + kindClass + "): ");
        const auto table = kit::formatGradeTable (grading);
        EXPECT_NE (table.find (label), std::string::npos) << table;
    }
}

// A kit of one pattern, rendered by a host that truncates times between samples: a pass with
// remarks, said under the table, in the summary and in the exit status, which --strict turns
// into a failure.
TEST (KitGradeFaults, APassWithRemarksFailsOnlyWhenStrict)
{
    TempFolder folder;
    auto manifest = kit::writeKit (folder.path.string(), 48000);
    const auto pattern = patternNamed (manifest, "tempo-map");
    manifest.patterns = { pattern };
    std::ofstream (folder.file ("manifest.json"), std::ios::binary) << kit::manifestToJson (manifest);
    writeRender (folder.file ("tempo-map.wav"), hostPlaces (pattern, 0, [] (int64_t, double exact) -> std::optional<int64_t>
                                                            { return (int64_t) std::floor (exact); }),
                 48000);

    for (const auto strict : { false, true })
    {
        SCOPED_TRACE (strict ? "--strict" : "by default");
        std::vector<std::string> args { "grade", folder.path.string() };

        if (strict)
            args.emplace_back ("--strict");

        std::string out, err;
        EXPECT_EQ (kit::run (args, out, err), strict ? 1 : 0) << out << err;
        EXPECT_NE (out.find ("tempo-map.wav  PASS*    matched 1065 of 1065"), std::string::npos) << out;
        EXPECT_NE (out.find ("  rounding (convention): notes between two samples land on the earlier one"), std::string::npos) << out;
        EXPECT_NE (out.find ("\nPASS*: no fault."), std::string::npos) << out;
        EXPECT_NE (out.find (strict ? "FAIL: 0 of 1 renders pass; 1 more only with remarks (PASS*), which --strict counts as failures"
                                    : "PASS: every pattern rendered, and all 1 renders pass (1 with remarks, PASS*)"),
                   std::string::npos)
            << out;

        args.insert (args.end(), { "--format", "json" });
        EXPECT_EQ (kit::run (args, out, err), strict ? 1 : 0);
        const auto document = nlohmann::json::parse (out);
        EXPECT_EQ (document["renders"][0]["verdict"], "PASS*");
        EXPECT_EQ (document["renders"][0]["diagnosis"][0]["class"], "convention");
        EXPECT_EQ (document["passed_with_remarks"], 1);
        EXPECT_EQ (document["strict"], strict);
    }
}

//==============================================================================
// A damaged or hand-edited manifest is refused with the place and the reason; one the program
// wrote reads back to the same document.
TEST (KitManifest, DamagedManifestsAreRefusedWithThePlaceAndTheReason)
{
    const auto written = kit::manifestToJson (kit::describeKit (kit::designKit (48000), 48000));
    EXPECT_EQ (kit::manifestToJson (kit::parseManifest (written, "manifest.json")), written);

    using Json = nlohmann::ordered_json;
    const auto edited = [&] (const std::function<void (Json&)>& edit)
    {
        auto document = Json::parse (written);
        edit (document);
        return document.dump();
    };

    struct Case
    {
        const char* name;
        std::string text;
        const char* message;
    };

    const Case cases[] = {
        { "not JSON", written.substr (0, 1000), "manifest.json: not JSON" },
        { "a list", "[1, 2]", "is not a JSON object" },
        { "another document", R"({"format": "something else", "version": 1})", "is no vexlo-kit manifest" },
        { "a later version", edited ([] (Json& j)
                                     { j["version"] = 2; }),
          "version 2 is not one this program reads" },
        { "a rate as text", edited ([] (Json& j)
                                    { j["sample_rate"] = "48000"; }),
          "sample_rate is not a number" },
        { "a name that leaves the folder", edited ([] (Json& j)
                                                   { j["patterns"][0]["name"] = "../x"; }),
          "patterns[0].name is no pattern name" },
        { "a name twice", edited ([] (Json& j)
                                  { j["patterns"][1]["name"] = j["patterns"][0]["name"]; }),
          "patterns[1].name repeats \"phase-sweep\"" },
        { "positions out of order", edited ([] (Json& j)
                                            { std::swap (j["patterns"][1]["expected"][3], j["patterns"][1]["expected"][4]); }),
          "patterns[1].expected[4] is not after the position before it" },
        { "unrounded positions short of one", edited ([] (Json& j)
                                                      { j["patterns"][2]["exact"].erase (0); }),
          "patterns[2].exact does not hold one position for each expected one" },
        { "a negative tolerance", edited ([] (Json& j)
                                          { j["patterns"][0]["tolerance"] = -1; }),
          "patterns[0].tolerance is out of range" },
        { "no marker", edited ([] (Json& j)
                               { j["patterns"][3]["marker"] = Json::array(); }),
          "patterns[3].marker must hold 1 to 64 positions" },
        { "a position beyond any recording", edited ([] (Json& j)
                                                     { j["patterns"][0]["expected"].push_back (1.0e300); }),
          "patterns[0].expected[8196] is out of range" },
        { "no patterns", edited ([] (Json& j)
                                 { j["patterns"] = Json::array(); }),
          "patterns is empty" },
        { "a tempo without its tick", edited ([] (Json& j)
                                              { j["patterns"][2]["midi"]["tempo_map"][1].erase ("tick"); }),
          "patterns[2].midi.tempo_map[1] has no \"tick\"" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        try
        {
            (void) kit::parseManifest (c.text, "manifest.json");
            ADD_FAILURE() << "accepted";
        }
        catch (const kit::Error& e)
        {
            EXPECT_NE (std::string (e.what()).find (c.message), std::string::npos) << e.what();
        }
    }

    // Through the program: exit status 2 and the reason, for a folder with no manifest and one
    // with a damaged one.
    TempFolder folder;
    std::string out, err;
    EXPECT_EQ (kit::run ({ "grade", folder.path.string() }, out, err), 2);
    EXPECT_NE (err.find ("manifest.json: cannot be read"), std::string::npos) << err;

    scantest::writeBytes (folder.file ("manifest.json"), cases[4].text);
    EXPECT_EQ (kit::run ({ "grade", folder.path.string() }, out, err), 2);
    EXPECT_NE (err.find ("sample_rate is not a number"), std::string::npos) << err;
    EXPECT_TRUE (out.empty());
}

//==============================================================================
TEST (KitCommandLine, UsageErrorsExitWithTwoAndSayWhy)
{
    TempFolder folder;
    const auto d = folder.path.string();

    struct Case
    {
        std::vector<std::string> args;
        const char* message;
    };

    const Case cases[] = {
        { {}, "no command given" },
        { { "patterns" }, "no folder given" },
        { { "render", d }, "unknown command 'render'" },
        { { "patterns", d, "--rate", "22050" }, "--rate is 44100, 48000, 88200, 96000, 176400 or 192000, not '22050'" },
        { { "patterns", d, "--rate" }, "--rate needs a value" },
        { { "patterns", d, "--format", "json" }, "--format, --html and --strict go with grade" },
        { { "patterns", d, "--strict" }, "--format, --html and --strict go with grade" },
        { { "grade", d, "--rate", "48000" }, "--rate goes with patterns" },
        { { "grade", d, "--format", "csv" }, "--format is table or json, not 'csv'" },
        { { "grade", d, "--plot", "x.png" }, "unknown option --plot" },
        { { "grade", d, d }, "one folder at a time" },
    };

    for (const auto& c : cases)
    {
        std::string out, err;
        EXPECT_EQ (kit::run (c.args, out, err), 2) << c.message;
        EXPECT_NE (err.find (c.message), std::string::npos) << err;
        EXPECT_NE (err.find ("usage: vexlo-kit patterns"), std::string::npos) << err;
        EXPECT_TRUE (out.empty());
    }

    std::string out, err;
    EXPECT_EQ (kit::run ({ "--help" }, out, err), 0);
    EXPECT_NE (out.find ("usage: vexlo-kit patterns FOLDER"), std::string::npos);

    // A folder that cannot be made is an error that names it, not a usage error.
    scantest::writeBytes (folder.file ("file"), "x");
    EXPECT_EQ (kit::run ({ "patterns", folder.file ("file") + "/kit" }, out, err), 2);
    EXPECT_NE (err.find ("cannot make the folder"), std::string::npos) << err;

    EXPECT_EQ (kit::run ({ "patterns", folder.file ("kit"), "--rate", "96000" }, out, err), 0) << err;
    EXPECT_EQ (kit::readManifest (folder.file ("kit/manifest.json")).sampleRate, 96000.0);
}
