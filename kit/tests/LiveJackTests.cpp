// vexlo-kit live against a JACK server of the test's own (the dummy driver, a name no other
// server has) and small live hosts that run the built bundle: the right one passes with jitter
// 0, the faulty ones are named with their numbers; no server, a port that does not exist and
// nothing back are clear errors. Every process is started by the test and bounded in time.

#include "TestFiles.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
using namespace std::chrono_literals;

/** A process of the test's, its standard input and output piped, ended when it goes. */
class Child final
{
public:
    explicit Child (const std::vector<std::string>& args)
    {
        int in[2] = { -1, -1 }, out[2] = { -1, -1 };

        if (pipe (in) != 0 || pipe (out) != 0)
            return;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
        posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
        posix_spawn_file_actions_addclose (&actions, in[1]);
        posix_spawn_file_actions_addclose (&actions, out[0]);

        std::vector<char*> argv;

        for (const auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));

        argv.push_back (nullptr);

        if (posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;

        posix_spawn_file_actions_destroy (&actions);
        close (in[0]);
        close (out[1]);
        input = in[1];
        output = out[0];
    }

    ~Child()
    {
        if (input >= 0)
            close (input);

        if (pid > 0)
        {
            // Closing its input ends a host; a server is asked, then told.
            for (int i = 0; i < 50 && waitpid (pid, nullptr, WNOHANG) == 0; ++i)
            {
                if (i == 10)
                    kill (pid, SIGTERM);

                std::this_thread::sleep_for (100ms);
            }

            if (waitpid (pid, nullptr, WNOHANG) == 0)
            {
                kill (pid, SIGKILL);
                waitpid (pid, nullptr, 0);
            }
        }

        if (output >= 0)
            close (output);
    }

    /** Whether it wrote `word` on a line of its own within the time. */
    bool says (const std::string& word, std::chrono::milliseconds within)
    {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + within;

        while (std::chrono::steady_clock::now() < until)
        {
            pollfd p { output, POLLIN, 0 };

            if (poll (&p, 1, 100) > 0)
            {
                char c = 0;

                if (read (output, &c, 1) != 1)
                    return false;

                text += c;

                if (text.find (word + "\n") != std::string::npos)
                    return true;
            }
        }

        return false;
    }

    pid_t pid = -1;
    int input = -1, output = -1;
};

/** Whether a client can open on the server within the time. */
bool serverRuns (const std::string& name, std::chrono::milliseconds within)
{
    const auto until = std::chrono::steady_clock::now() + within;

    while (std::chrono::steady_clock::now() < until)
    {
        jack_status_t status {};

        if (auto* c = jack_client_open ("vexlo-probe", (jack_options_t) (JackNoStartServer | JackServerName), &status, name.c_str()))
        {
            jack_client_close (c);
            return true;
        }

        std::this_thread::sleep_for (100ms);
    }

    return false;
}

class LiveThroughJack : public testing::Test
{
public:
    static void SetUpTestSuite()
    {
        server = "vexlo-test-" + std::to_string (getpid());
        jackd = std::make_unique<Child> (std::vector<std::string> { "jackd", "-n", server, "-r", "-d", "dummy", "-r", "48000", "-p", "256" });
        ASSERT_TRUE (serverRuns (server, 10s)) << "jackd did not start";
    }

    static void TearDownTestSuite()
    {
        jackd = nullptr;
    }

protected:
    /** vexlo-kit live's exit status and its report, or its messages (the server's too). */
    static int live (const std::string& options, std::string& output, bool messages = true)
    {
        return vexlo::scantest::runCommand ("timeout 120 " + std::string (VEXLO_KIT_PROGRAM) + " live --server " + server + " " + options
                                                + (messages ? " 2>&1" : " 2>/dev/null"),
                                            output);
    }

    static inline std::string server;
    static inline std::unique_ptr<Child> jackd;
};
} // namespace

// Every host delays by 16 samples and, but for the last three, reports it from a latency
// callback the JACK way, deriving each port's figure from the other's. vexlo-kit is a terminal
// client, so no loop forms through it and a right report holds still over recomputations.
TEST_F (LiveThroughJack, TheRightHostPassesAndFaultyOnesAreNamed)
{
    struct Case
    {
        std::string fault, verdict, kind;
        /** What the ports report each way; negative: not checked. */
        int playback, capture;
        std::string text;
    };

    const std::vector<Case> cases {
        { "right", "PASS", "reported-latency", 16, 16, "playback: the ports report 16, as measured; capture: the ports report 16, as measured" },
        { "block-start", "FAIL", "block-start", 16, 16, "" },
        { "alternate", "FAIL", "cycles-late", 16, 16, "" },
        { "repeats", "PASS", "reported-latency", 16, 16, "playback: the ports report 16, as measured; capture: the ports report 16, as measured" },
        { "playback-twice", "FAIL", "reported-latency", 32, 16, "playback: the ports report 32, 16 more than the 16 measured; capture: the ports report 16, as measured" },
        { "no-capture", "FAIL", "reported-latency", 16, 0, "playback: the ports report 16, as measured; capture: the ports report 0, 16 less than the 16 measured" },
        { "silent", "FAIL", "reported-latency", 0, 0, "playback: the ports report 0, 16 less than the 16 measured; capture: the ports report 0, 16 less than the 16 measured" },
        { "drifting-report", "FAIL", "reported-drift", -1, 16, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fault);
        const auto name = "vexlo-host-" + c.fault;
        Child host ({ VEXLO_LIVE_TEST_HOST, name, c.fault, server });
        ASSERT_TRUE (host.says ("ready", 20s));

        std::string output;
        const auto pagePath = testing::TempDir() + "vexlo-live-" + c.fault + ".html";
        const auto notes = c.kind == "reported-latency" && c.fault != "right" ? "150" : "300";
        const auto status = live ("--connect-midi " + name + ":midi_in --connect-audio " + name + ":out_1 --notes " + notes + " --format json --html " + pagePath, output, false);
        const auto begin = output.find ('{');
        ASSERT_NE (begin, std::string::npos) << output;
        const auto report = nlohmann::json::parse (output.substr (begin), nullptr, false);
        ASSERT_FALSE (report.is_discarded()) << output;

        // A busy machine may xrun: the notes around one are left out, never graded wrong.
        EXPECT_GE (report["graded"].get<int>(), 100) << output;
        EXPECT_EQ (report["verdict"], c.verdict) << output;
        EXPECT_EQ (status, c.verdict == "PASS" ? 0 : 1) << output;
        ASSERT_FALSE (report["diagnosis"].empty()) << output;
        EXPECT_EQ (report["diagnosis"][0]["kind"], c.kind) << output;
        EXPECT_EQ (report["lost"], 0) << output;

        // Read from the host's ports, as connected at the end of the run.
        ASSERT_EQ (report["host_ports"].size(), 2u) << output;
        EXPECT_EQ (report["host_ports"][0]["name"], name + ":midi_in") << output;
        EXPECT_EQ (report["host_ports"][0]["input"], true) << output;
        EXPECT_EQ (report["host_ports"][1]["name"], name + ":out_1") << output;

        if (c.playback >= 0)
        {
            EXPECT_EQ (report["reported"]["playback"]["min"], c.playback) << output;
        }

        EXPECT_EQ (report["reported"]["capture"]["min"], c.capture) << output;

        // A cycle heard twice is not a note played twice: its notes are left out, as an xrun's.
        if (c.fault == "repeats")
        {
            EXPECT_GT (report["repeated_cycles"].get<int>(), 0) << output;
            EXPECT_GT (report["left_out"].get<int>(), 0) << output;
            EXPECT_EQ (report["doubled"], 0) << output;
        }

        if (c.fault != "drifting-report")
        {
            // Asked to recompute once more, it reports the same: the client closes no loop.
            EXPECT_EQ (report["host_ports_again"], report["host_ports"]) << output;
        }

        if (c.kind == "reported-latency")
        {
            // The delay itself is right: one cycle of the graph and the 16, exactly.
            EXPECT_EQ (report["latency"], 256 + 16) << output;
            EXPECT_EQ (report["jitter"]["min"], 0) << output;
            EXPECT_EQ (report["jitter"]["max"], 0) << output;
            EXPECT_EQ (report["diagnosis"].size(), 1u) << output;
            EXPECT_EQ (report["diagnosis"][0]["agree"], c.verdict == "PASS" ? 1 : 0) << output;
            EXPECT_EQ (report["diagnosis"][0]["text"], "measured 272 samples: one cycle of the graph (256) and 16; " + c.text) << output;
        }
        else if (c.fault == "drifting-report")
        {
            // On time, but each recomputation it answers late, 16 samples higher: the figures
            // first read hold still before its answer, which the second reading waits for.
            EXPECT_EQ (report["latency"], 256 + 16) << output;
            EXPECT_EQ (report["jitter"]["max"], 0) << output;
            const auto& drift = report["diagnosis"][0];
            ASSERT_EQ (report["host_ports_again"].size(), 2u) << output;
            EXPECT_GT (report["host_ports_again"][0]["playback_min"].get<int>(), report["host_ports"][0]["playback_min"].get<int>()) << output;
            EXPECT_GT (drift["playback_again_max"].get<double>(), drift["playback_max"].get<double>()) << output;
            EXPECT_NE (drift["text"].get<std::string>().find (name + ":midi_in playback "), std::string::npos) << output;
        }
        else
        {
            EXPECT_EQ (report["diagnosis"][0]["period"], 256) << output;
        }

        if (c.fault == "block-start")
        {
            // Each note back at the start of its cycle: the jitter spans the offsets of the notes
            // graded, which are most of a cycle's whatever xruns left out.
            int64_t lowest = 256, highest = -1;

            for (const auto& note : report["notes"])
            {
                if (! note["left_out"].get<bool>() && ! note["latency"].is_null())
                {
                    lowest = std::min (lowest, note["offset"].get<int64_t>());
                    highest = std::max (highest, note["offset"].get<int64_t>());
                }
            }

            EXPECT_EQ (report["jitter"]["max"].get<double>() - report["jitter"]["min"].get<double>(), (double) (highest - lowest)) << output;
            EXPECT_GE (highest - lowest, 128) << output;
        }

        // The page says the same, with both plots inside it.
        const auto page = vexlo::scantest::readBytes (pagePath);
        EXPECT_NE (page.find ("<span class=\"" + c.verdict + "\">" + c.verdict + "</span>"), std::string::npos);
        EXPECT_NE (page.find ("<b>" + c.kind + "</b>"), std::string::npos);
        EXPECT_EQ (vexlo::scantest::occurrences (page, "src=\"data:image/png;base64,iVBORw0KGgo"), 2u);
        std::remove (pagePath.c_str());
    }
}

TEST_F (LiveThroughJack, MissingServersPortsAndAnswersAreClearErrors)
{
    std::string output;
    EXPECT_EQ (vexlo::scantest::runCommand ("timeout 60 " + std::string (VEXLO_KIT_PROGRAM) + " live --server vexlo-no-such-server 2>&1", output), 2);
    EXPECT_NE (output.find ("no JACK server is running by the name 'vexlo-no-such-server'"), std::string::npos) << output;

    EXPECT_EQ (live ("--connect-midi nobody:midi_in", output), 2);
    EXPECT_NE (output.find ("no JACK port 'nobody:midi_in'; the MIDI inputs there are: "), std::string::npos) << output;

    EXPECT_EQ (live ("--connect-audio nobody:out_1", output), 2);
    EXPECT_NE (output.find ("the audio outputs there are: system:capture_1, system:capture_2"), std::string::npos) << output;

    // The dummy driver's capture ports are silent.
    EXPECT_EQ (live ("--connect-audio system:capture_1 --notes 100", output), 2);
    EXPECT_NE (output.find ("nothing came back on vexlo-kit:in_1 in "), std::string::npos) << output;

    // A run that fails leaves no page behind.
    const auto pagePath = testing::TempDir() + "vexlo-live-failed.html";
    EXPECT_EQ (live ("--connect-midi nobody:midi_in --html " + pagePath, output), 2);
    EXPECT_FALSE (std::ifstream (pagePath).good()) << pagePath;

    // A page that cannot be written is said before the run, not after a minute of playing.
    EXPECT_EQ (live ("--html /nonexistent-folder/page.html", output), 2);
    EXPECT_NE (output.find ("/nonexistent-folder/page.html: cannot write the page there"), std::string::npos) << output;
    EXPECT_EQ (output.find ("nothing came back"), std::string::npos) << output;

    EXPECT_EQ (live ("--rate 44100", output), 2);
    EXPECT_NE (output.find ("the JACK server runs at 48000 Hz, not at the 44100 Hz asked for"), std::string::npos) << output;
}

// Sources that follow the JACK transport, each given the sweep's MIDI file, recorded by
// vexlo-kit source while it rolls the transport from its start: the exact one passes with
// nothing to say, each faulty one is named as what it is. Each recording is 40 notes, 5 s.
TEST_F (LiveThroughJack, SourcesThatFollowTheTransportAreGradedNoteByNote)
{
    const auto patternPath = testing::TempDir() + "vexlo-source-sweep.mid";
    std::string output;
    ASSERT_EQ (vexlo::scantest::runCommand (std::string (VEXLO_KIT_PROGRAM) + " source --write " + patternPath + " --notes 40 2>&1", output), 0) << output;

    const struct
    {
        std::string fault, verdict, kind;
    } cases[] = {
        { "exact", "PASS", "" },
        { "period-bound", "FAIL", "block-start" },
        { "jitter", "FAIL", "jitter" },
        { "drift", "FAIL", "drift" },
        { "late-now-and-then", "FAIL", "cycles-late" },
        { "dropped", "FAIL", "lost" },
        { "latency", "FAIL", "latency" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fault);
        const auto name = "vexlo-source-" + c.fault;
        Child source ({ VEXLO_LIVE_TEST_SOURCE, name, c.fault, patternPath, server });
        ASSERT_TRUE (source.says ("ready", 20s));

        const auto status = vexlo::scantest::runCommand ("timeout 60 " + std::string (VEXLO_KIT_PROGRAM) + " source --server " + server + " --connect-midi " + name
                                                             + ":midi_out --notes 40 --format json 2>/dev/null",
                                                         output);
        const auto report = nlohmann::json::parse (output, nullptr, false);
        ASSERT_FALSE (report.is_discarded()) << output;

        // A busy machine may xrun: the notes around one are left out, never graded wrong.
        EXPECT_GE (report["graded"].get<int>() + report["left_out"].get<int>(), c.fault == "dropped" ? 34 : 40) << output;
        EXPECT_EQ (report["verdict"], c.verdict) << output;
        EXPECT_EQ (status, c.verdict == "PASS" ? 0 : 1) << output;
        EXPECT_EQ (report["period"], 256) << output;

        if (c.kind.empty())
        {
            EXPECT_TRUE (report["diagnosis"].empty()) << output;
            EXPECT_EQ (report["latency"], 0) << output;
        }
        else
        {
            ASSERT_FALSE (report["diagnosis"].empty()) << output;
            EXPECT_EQ (report["diagnosis"][0]["kind"], c.kind) << output;
        }
    }

    std::remove (patternPath.c_str());
}

TEST_F (LiveThroughJack, ASourceThatIsMissingOrSilentIsAClearError)
{
    std::string output;
    const auto source = [&] (const std::string& options)
    {
        return vexlo::scantest::runCommand ("timeout 60 " + std::string (VEXLO_KIT_PROGRAM) + " source --server " + server + " --notes 20 " + options + " 2>&1", output);
    };

    EXPECT_EQ (vexlo::scantest::runCommand ("timeout 60 " + std::string (VEXLO_KIT_PROGRAM) + " source --server vexlo-no-such-server 2>&1", output), 2);
    EXPECT_NE (output.find ("no JACK server is running by the name 'vexlo-no-such-server'"), std::string::npos) << output;

    EXPECT_EQ (source ("--connect-midi nobody:midi_out"), 2);
    EXPECT_NE (output.find ("no JACK port 'nobody:midi_out'; the MIDI outputs there are: "), std::string::npos) << output;

    // The dummy driver's MIDI capture port, if it has one, plays nothing: neither does a source
    // connected to nothing.
    EXPECT_EQ (source (""), 2);
    EXPECT_NE (output.find ("no note-on came on vexlo-kit-source:midi_in in the pattern's 4 s: is the source's MIDI output connected to it?"), std::string::npos) << output;

    EXPECT_EQ (source ("--rate 44100"), 2);
    EXPECT_NE (output.find ("the JACK server runs at 48000 Hz, not at the 44100 Hz asked for"), std::string::npos) << output;
}
