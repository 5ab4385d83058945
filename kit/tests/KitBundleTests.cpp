// The built Vexlo.vst3 driven through the shared VST3 test host with the kit's patterns, by a
// host that places every note-on right and by hosts with the faults hosts have shipped, in
// blocks that are and are not powers of two and that change from block to block. The renders
// are written next to the manifest and graded by the built vexlo-kit: the right host passes
// every pattern, and each faulty one is named by its kind with its numbers.

#include "Kit.h"
#include "TestFiles.h"
#include "Vst3BundleFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Steinberg;
using namespace vexlo;
using namespace vexlo::testhost;
using scantest::TempFolder;

namespace
{
constexpr int rate = 48000;

/** What a host reads from a pattern's MIDI file. */
MidiTimeline timelineOf (const kit::PatternDesign& design)
{
    MidiTimeline timeline;
    timeline.ticksPerQuarter = (uint16) design.ticksPerQuarter;

    for (const auto& t : design.tempi)
        timeline.tempi.push_back ({ (uint32) t.tick, (uint32) t.microsecondsPerQuarter });

    for (const auto& n : design.notes)
        timeline.notes.push_back ({ (uint32) n.tick, 1.0f, (uint32) n.length });

    return timeline;
}

class KitThroughTheBundle : public Vst3Bundle
{
public:
    /** Renders the pattern through the bundle as the host model does it, from the render's
        first sample for as long as the manifest asks, into `folder/name.wav`. */
    static void renderInto (const TempFolder& folder, const std::string& name, const kit::PatternDesign& design, const kit::PatternEntry& entry, const HostModel& host)
    {
        std::vector<std::pair<int64, float>> notes;

        for (const auto& [position, velocity] : placeNoteOns (timelineOf (design), rate, host))
            if (position >= entry.renderStart)
                notes.emplace_back (position - entry.renderStart, velocity);

        // The note-offs count towards a capacity: the host is sent them too.
        auto model = host;

        for (const auto off : placeNoteOffs (timelineOf (design), rate))
            if (off >= entry.renderStart)
                model.noteOffs.push_back (off - entry.renderStart);

        PluginInstance instance (*module, hostApplication.get());
        const auto frames = (int64) std::ceil (entry.renderSeconds * rate);
        const auto output = renderNoteOns (instance, rate, frames, notes, model);

        // Every channel carries the same impulses; one keeps the files small.
        scantest::writeAudio (folder.file (name + ".wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, { { output[0].begin(), output[0].end() } });
    }

    /** The built vexlo-kit's JSON report of the folder: the renders by file name; and its page,
        where a path is given. */
    static std::map<std::string, nlohmann::json> gradeWithTheProgram (const TempFolder& folder, const std::string& page = {})
    {
        std::string report;
        scantest::runCommand (std::string (VEXLO_KIT_PROGRAM) + " grade '" + folder.path.string() + "' --format json" + (page.empty() ? "" : " --html '" + page + "'"), report);
        const auto document = nlohmann::json::parse (report, nullptr, false);
        EXPECT_FALSE (document.is_discarded()) << report;

        std::map<std::string, nlohmann::json> renders;

        if (! document.is_discarded())
            for (const auto& r : document["renders"])
                if (r["render"].is_string())
                    renders[r["render"].get<std::string>()] = r;

        return renders;
    }
};

std::string kindsOf (const nlohmann::json& render)
{
    std::string kinds;

    for (const auto& f : render["diagnosis"])
        kinds += f["kind"].get<std::string>() + " (" + f["text"].get<std::string>() + ") ";

    return kinds;
}

const nlohmann::json* findingOf (const nlohmann::json& render, const std::string& kind)
{
    for (const auto& f : render["diagnosis"])
        if (f["kind"] == kind)
            return &f;

    return nullptr;
}
} // namespace

// Every pattern, rendered right in blocks of 256, of 441 and of sizes that change from block to
// block (100, 1, 4096, 333): every render passes, with nothing but the pattern's own notes.
TEST_F (KitThroughTheBundle, TheRightHostPassesEveryPatternInEveryBlockSize)
{
    TempFolder folder;
    const auto manifest = kit::writeKit (folder.path.string(), rate);
    const auto designs = kit::designKit (rate);
    ASSERT_EQ (designs.size(), manifest.patterns.size());

    const std::vector<std::pair<std::string, std::vector<int32>>> hosts {
        { "@256", { 256 } },
        { "@441", { 441 } },
        { "", { 100, 1, 4096, 333 } },
    };

    for (size_t i = 0; i < designs.size(); ++i)
    {
        for (const auto& [suffix, blocks] : hosts)
        {
            HostModel host;
            host.blockSizes = blocks;
            renderInto (folder, designs[i].name + suffix, designs[i], manifest.patterns[i], host);
        }
    }

    const auto renders = gradeWithTheProgram (folder);
    EXPECT_EQ (renders.size(), designs.size() * hosts.size());

    for (const auto& [file, render] : renders)
    {
        SCOPED_TRACE (file);
        EXPECT_EQ (render["verdict"], "PASS") << kindsOf (render) << render["message"];
        EXPECT_EQ (render["latency"], 0);
        EXPECT_EQ (render["summary"]["missing"], 0);
        EXPECT_EQ (render["summary"]["extra"], 0);
        EXPECT_TRUE (render["diagnosis"].empty()) << kindsOf (render);
    }
}

// Each fault on a pattern that shows it, named with the block size, the phase, the direction,
// the distance, the capacity or the resolution the host's model says: a fault fails the render;
// a limit or a convention alone passes it with remarks, in one line each.
TEST_F (KitThroughTheBundle, EachFaultyHostIsNamedWithItsNumbers)
{
    struct Case
    {
        std::string render, pattern;
        HostModel host;
        std::string verdict, kind;
        std::map<std::string, nlohmann::json> numbers;
        /** Numbers named as a range, `name` to `name_to`, that must hold the value. */
        std::map<std::string, int> ranges;
        /** Where set, the whole diagnosis: these kinds and no others. */
        std::string onlyKinds;
    };

    HostModel capacity { HostFault::capacityPerBlock, { 1024 } };
    capacity.eventsPerBlock = 100;
    HostModel grid1920 { HostFault::coarserResolution, { 512 } }, grid960 { HostFault::coarserResolution, { 256 } };
    grid1920.ticksPerQuarter = 1920;
    grid960.ticksPerQuarter = 960;

    const std::vector<Case> cases {
        { "phase-sweep@256", "phase-sweep", { HostFault::quantiseToBlockStart, { 256 } }, "FAIL", "block-start", { { "block", 256 }, { "phase", 0 } }, {}, "" },
        { "phase-sweep@480", "phase-sweep", { HostFault::quantiseToBlockStart, { 480 } }, "FAIL", "block-start", { { "block", 480 }, { "phase", 0 } }, {}, "" },
        { "phase-sweep@1000", "phase-sweep", { HostFault::dropLastSampleOfBlock, { 1000 } }, "FAIL", "block-end-dropped", { { "block", 1000 }, { "samples", 1 } }, {}, "" },
        { "density@128", "density", { HostFault::dropLastSampleOfBlock, { 128 } }, "FAIL", "block-end-dropped", { { "block", 128 }, { "samples", 1 } }, {}, "" },
        { "phase-sweep@512", "phase-sweep", { HostFault::oneBlockLate, { 512 } }, "FAIL", "block-late", { { "block", 512 }, { "blocks", 1 } }, {}, "" },
        // The sweep's notes are 41 samples apart: the repeats fall between them.
        { "phase-sweep@64", "phase-sweep", { HostFault::playSpanTwice, { 64 }, 200000, 210000 }, "FAIL", "duplicates", { { "distance", 10000 } }, {}, "" },
        // Chords of 16, each ending where the next begins: whole chords are lost, so the
        // capacity is known to within a chord's events.
        { "density@1024", "density", capacity, "FAIL", "capacity", { { "block", 1024 }, { "phase", 0 } }, { { "events", 100 } }, "capacity" },
        { "tempo-map@512", "tempo-map", { HostFault::truncateFractional, { 512 } }, "PASS*", "rounding", { { "direction", "down" } }, {}, "rounding" },
        { "density-fine@512", "density-fine", grid1920, "PASS*", "resolution", { { "ticks_per_quarter", 1920 }, { "samples", 10 }, { "bpm", 150 } }, {}, "resolution" },
        { "density-fine@256", "density-fine", grid960, "PASS*", "resolution", { { "ticks_per_quarter", 960 }, { "samples", 20 } }, {}, "resolution" },
    };

    TempFolder folder;
    const auto manifest = kit::writeKit (folder.path.string(), rate);
    const auto designs = kit::designKit (rate);

    for (const auto& c : cases)
    {
        for (size_t i = 0; i < designs.size(); ++i)
            if (designs[i].name == c.pattern)
                renderInto (folder, c.render, designs[i], manifest.patterns[i], c.host);
    }

    const auto pagePath = folder.file ("report.html");
    const auto renders = gradeWithTheProgram (folder, pagePath);
    const auto page = scantest::readBytes (pagePath);

    // The page opens with the verdicts, pattern by buffer size, and names no path of this machine.
    const auto matrix = page.find ("<table class=\"matrix\">");
    EXPECT_NE (matrix, std::string::npos);
    EXPECT_LT (matrix, page.find ("<h2 id=\""));
    EXPECT_NE (page.find ("<th>buffer 1024</th>"), std::string::npos);
    EXPECT_EQ (page.find (folder.path.string()), std::string::npos);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.render);
        ASSERT_EQ (renders.count (c.render + ".wav"), 1u);

        // A fault tied to blocks is drawn by each impulse's place in its block as well.
        const auto tiedToBlocks = c.kind == "block-start" || c.kind == "block-end-dropped" || c.kind == "capacity" || c.kind == "block-late";
        EXPECT_EQ (page.find ("alt=\"places in their blocks of " + c.render + ".wav\"") != std::string::npos, tiedToBlocks) << kindsOf (renders.at (c.render + ".wav"));
        const auto& render = renders.at (c.render + ".wav");
        EXPECT_EQ (render["verdict"], c.verdict) << kindsOf (render);

        const auto* finding = findingOf (render, c.kind);
        ASSERT_NE (finding, nullptr) << kindsOf (render);

        if (! c.onlyKinds.empty())
        {
            std::string kinds;

            for (const auto& f : render["diagnosis"])
                kinds += (kinds.empty() ? "" : " ") + f["kind"].get<std::string>();

            EXPECT_EQ (kinds, c.onlyKinds) << kindsOf (render);
        }

        for (const auto& [name, value] : c.ranges)
        {
            ASSERT_TRUE ((*finding)[name].is_number() && (*finding)[name + "_to"].is_number()) << kindsOf (render);
            EXPECT_LE ((*finding)[name].get<int>(), value) << kindsOf (render);
            EXPECT_GE ((*finding)[name + "_to"].get<int>(), value) << kindsOf (render);
        }

        for (const auto& [name, value] : c.numbers)
        {
            // On the sweep's even grid a repeat one note earlier or later is the same set of
            // impulses: a distance is right up to a whole number of the grid's 41 samples.
            if (name == "distance" && (*finding)[name].is_number())
                EXPECT_EQ (((*finding)[name].get<int64_t>() - value.get<int64_t>()) % 41, 0) << kindsOf (render);
            else
                EXPECT_EQ ((*finding)[name], value) << kindsOf (render);
        }
    }
}

// What the block plot draws is what its finding says: at a capacity, the first impulses of every
// block matched and the later ones missing; at the block start, every impulse found on its
// block's first sample; with the last sample dropped, the missing ones are on it.
TEST_F (KitThroughTheBundle, TheBlockPlotShowsEachImpulsesPlaceInItsBlock)
{
    HostModel capacity { HostFault::capacityPerBlock, { 1024 } };
    capacity.eventsPerBlock = 100;

    const std::vector<std::pair<std::string, HostModel>> hosts {
        { "density@1024", capacity },
        { "phase-sweep@256", { HostFault::quantiseToBlockStart, { 256 } } },
        { "phase-sweep@1000", { HostFault::dropLastSampleOfBlock, { 1000 } } },
    };

    TempFolder folder;
    const auto manifest = kit::writeKit (folder.path.string(), rate);
    const auto designs = kit::designKit (rate);

    for (const auto& [render, host] : hosts)
        for (size_t i = 0; i < designs.size(); ++i)
            if (render.rfind (designs[i].name + "@", 0) == 0)
                renderInto (folder, render, designs[i], manifest.patterns[i], host);

    const auto grading = kit::grade (folder.path.string());

    for (const auto& r : grading.renders)
    {
        if (r.render.empty())
            continue;

        SCOPED_TRACE (r.render);
        const auto placement = kit::blockPlacement (r.report);
        ASSERT_TRUE (placement.has_value());

        if (placement->kind == "capacity")
        {
            ASSERT_TRUE (placement->byRank);
            EXPECT_EQ (placement->block, 1024);
            ASSERT_GE (placement->ranks.size(), 2u);

            // The first of every block matched, the last missing, and the share matched never
            // growing with the place in the block's order (the capacity is in events: a block
            // with fewer note-offs in it carries one chord more).
            EXPECT_EQ (placement->ranks.front().second, 0u);
            EXPECT_EQ (placement->ranks.back().first, 0u);
            const auto share = [] (const std::pair<size_t, size_t>& k)
            { return (double) k.first / (double) std::max<size_t> (1, k.first + k.second); };

            for (size_t k = 1; k < placement->ranks.size(); ++k)
                EXPECT_LE (share (placement->ranks[k]), share (placement->ranks[k - 1])) << "rank " << k;
        }
        else
        {
            ASSERT_FALSE (placement->byRank);
            EXPECT_FALSE (placement->expected.empty());
            EXPECT_FALSE (placement->found.empty());

            for (const auto x : placement->found)
            {
                if (placement->kind == "block-start")
                {
                    EXPECT_EQ (x, 0.0);
                }
            }

            for (const auto x : placement->missing)
            {
                if (placement->kind == "block-end-dropped")
                {
                    EXPECT_EQ (x, 999.0);
                }
            }

            if (placement->kind == "block-end-dropped")
            {
                EXPECT_FALSE (placement->missing.empty());
            }
        }

        EXPECT_EQ (kit::blockPlotUri (*placement).rfind ("data:image/png;base64,iVBORw0KGgo", 0), 0u);
    }
}

// A host that holds the file's first tempo throughout places every note after the first change
// wrongly, by an amount that grows with time: the render fails and the diagnosis says the
// offsets drift or step rather than that the notes are simply missing.
TEST_F (KitThroughTheBundle, AHostThatIgnoresTempoChangesIsNamed)
{
    TempFolder folder;
    const auto manifest = kit::writeKit (folder.path.string(), rate);
    const auto designs = kit::designKit (rate);

    for (size_t i = 0; i < designs.size(); ++i)
        if (designs[i].name == "tempo-map")
            renderInto (folder, "tempo-map@1024", designs[i], manifest.patterns[i], { HostFault::ignoreTempoChanges, { 1024 } });

    const auto renders = gradeWithTheProgram (folder);
    ASSERT_EQ (renders.count ("tempo-map@1024.wav"), 1u);
    const auto& render = renders.at ("tempo-map@1024.wav");
    EXPECT_EQ (render["verdict"], "FAIL");
    EXPECT_TRUE (findingOf (render, "drift") != nullptr || findingOf (render, "step") != nullptr) << kindsOf (render);
    EXPECT_EQ (findingOf (render, "unexplained"), nullptr) << kindsOf (render);
}
