// Playing the live pattern through a JACK server and recording what comes back: one terminal
// client, a MIDI output and one or two audio inputs. Its process callback writes the note-ons due in each
// cycle at their offsets and copies the inputs into memory made ready before the run; JACK gives
// both one clock, the frame time. Afterwards the impulses are found by vexlo-scan in the first
// input, written to a temporary file.

#include "LiveJack.h"
#include "JackClient.h"
#include "Kit.h"
#include "Live.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <thread>

namespace vexlo::kit::live
{
namespace
{
    constexpr const char* clientName = "vexlo-kit";

    /** What the process callback reads and writes: everything sized before the client runs. */
    struct Run
    {
        jack_client_t* client = nullptr;
        jack_port_t* midiOut = nullptr;
        std::vector<jack_port_t*> audioIn;

        std::vector<int64_t> schedule;
        std::vector<std::vector<float>> recorded;
        std::vector<int64_t> cycleStarts;
        /** The callback's own time in each cycle, in nanoseconds: its cost, said after the run. */
        std::vector<int64_t> cycleCost;
        std::vector<int64_t> xrunFrames;
        /** Cycles whose input was the cycle before's again, sample for sample: a host that did not
            run in time leaves its last buffer in place (the server does not always tell). */
        std::vector<int64_t> repeatFrames;

        std::atomic<bool> armed { false }, done { false }, started { false };
        std::atomic<size_t> cycles { 0 }, xruns { 0 }, repeats { 0 };
        /** The clients on the server, each of which may be told of in a late cycle. */
        std::atomic<size_t> clients { 1 };
        std::atomic<bool> heard { false };
        jack_nframes_t startFrame = 0;
        /** Where the run ends: the first round's end, moved on a round at a time while too few
            notes can be graded. */
        std::atomic<int64_t> end { 0 };
        /** The frame the last cycle ended on, once the run is done. */
        std::atomic<int64_t> endedAt { 0 };
        size_t next = 0;
    };

    /** The spans around the cycles heard twice, left out as an xrun's are. */
    std::vector<std::pair<int64_t, int64_t>> repeatSpans (const Run& r, int64_t period, double rate, int64_t end)
    {
        const std::vector<int64_t> at (r.repeatFrames.begin(), r.repeatFrames.begin() + (ptrdiff_t) std::min (r.repeats.load(), r.repeatFrames.size()));
        return xrunSpansOf (at, r.repeats.load(), {}, period, rate, end, 0);
    }

    /** A run whose xruns leave too few notes to grade plays on, the same pattern continued, a
        round as long as the first at a time, up to this many rounds in all. */
    constexpr size_t mostRounds = 4;

    /** How many of the notes played before `position` no xrun told of so far touches: once a
        round has half as many again as a grade needs, the run ends with it. */
    size_t notesClearOfXruns (const Run& r, const Pattern& pattern, int64_t position, double rate)
    {
        const auto cycles = r.cycles.load();
        const auto told = r.xruns.load();
        const std::vector<int64_t> cycleStarts (r.cycleStarts.begin(), r.cycleStarts.begin() + (ptrdiff_t) cycles);
        const std::vector<int64_t> toldAt (r.xrunFrames.begin(), r.xrunFrames.begin() + (ptrdiff_t) std::min (told, r.xrunFrames.size()));
        auto spans = xrunSpansOf (toldAt, told, cycleStarts, pattern.period, rate, position, r.clients.load());
        const auto repeated = repeatSpans (r, pattern.period, rate, position);
        spans.insert (spans.end(), repeated.begin(), repeated.end());
        size_t clear = 0;

        for (const auto& g : pattern.groups)
        {
            const auto from = g.notes.front(), to = g.notes.back() + pattern.window;

            if (to < position && std::none_of (spans.begin(), spans.end(), [&] (const auto& span)
                                               { return span.first <= to && from <= span.second; }))
                clear += g.notes.size();
        }

        return clear;
    }

    int process (jack_nframes_t frames, void* arg)
    {
        auto& r = *static_cast<Run*> (arg);
        auto* midi = jack_port_get_buffer (r.midiOut, frames);
        jack_midi_clear_buffer (midi);

        if (! r.armed.load() || r.done.load())
            return 0;

        const auto began = std::chrono::steady_clock::now();
        const auto now = jack_last_frame_time (r.client);

        if (! r.started.load())
        {
            r.startFrame = now;
            r.started = true;
        }

        // Frame times wrap at 2^32 frames (a day at 48 kHz): differences do not.
        const auto at = (int64_t) (jack_nframes_t) (now - r.startFrame);

        for (; r.next < r.schedule.size() && r.schedule[r.next] < at + (int64_t) frames; ++r.next)
        {
            if (r.schedule[r.next] < at)
                continue; // its cycle was lost

            const jack_midi_data_t noteOn[] = { 0x90, (jack_midi_data_t) (60 + r.next % 12), 127 };
            jack_midi_event_write (midi, (jack_nframes_t) (r.schedule[r.next] - at), noteOn, sizeof (noteOn));
        }

        for (size_t c = 0; c < r.audioIn.size(); ++c)
        {
            const auto* in = static_cast<const float*> (jack_port_get_buffer (r.audioIn[c], frames));
            auto& out = r.recorded[c];
            const auto n = std::min<int64_t> (frames, std::max<int64_t> (0, (int64_t) out.size() - at));

            // The cycle before's sound again, sample for sample: not played anew.
            if (const auto k = r.cycles.load(); c == 0 && n > 0 && k > 0 && r.cycleStarts[k - 1] == at - (int64_t) frames
                                                && std::equal (in, in + n, out.begin() + (at - (int64_t) frames))
                                                && std::any_of (in, in + n, [] (float x)
                                                                { return std::abs (x) > 0.0f; }))
            {
                if (const auto m = r.repeats.load(); m < r.repeatFrames.size())
                    r.repeatFrames[m] = at;

                r.repeats = r.repeats.load() + 1;
            }

            if (n > 0)
                std::copy (in, in + n, out.begin() + at);

            for (int64_t i = 0; c == 0 && i < n && ! r.heard.load (std::memory_order_relaxed); ++i)
                if (std::abs (in[i]) > 0.0f)
                    r.heard = true;
        }

        if (const auto k = r.cycles.load(); k < r.cycleStarts.size())
        {
            r.cycleStarts[k] = at;
            r.cycleCost[k] = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - began).count();
            r.cycles = k + 1;
        }

        if (at + (int64_t) frames >= r.end.load())
        {
            r.endedAt = at + (int64_t) frames;
            r.done = true;
        }

        return 0;
    }

    int xrun (void* arg)
    {
        auto& r = *static_cast<Run*> (arg);

        // Those before the pattern began touch no note.
        if (! r.started.load())
            return 0;

        if (const auto k = r.xruns.load(); k < r.xrunFrames.size())
            r.xrunFrames[k] = (int64_t) (jack_nframes_t) (jack_frame_time (r.client) - r.startFrame);

        r.xruns = r.xruns.load() + 1;
        return 0;
    }

    /** The client is terminal, as a physical device is: what it plays does not depend on what it
        hears. So its ports' own figures are fixed at 0 (its MIDI output's capture latency, its
        inputs' playback latency) rather than derived from each other by JACK's default rule,
        which would close a loop through it: a host that reports the JACK way would then add its
        latency again at every recomputation, around that loop. */
    void latency (jack_latency_callback_mode_t mode, void* arg)
    {
        auto& r = *static_cast<Run*> (arg);
        jack_latency_range_t none { 0, 0 };

        if (mode == JackCaptureLatency)
            jack_port_set_latency_range (r.midiOut, mode, &none);
        else
            for (auto* in : r.audioIn)
                jack_port_set_latency_range (in, mode, &none);
    }

    /** How many clients have ports on the server, itself and the server's own among them. */
    size_t clientCount (jack_client_t* client)
    {
        std::set<std::string> clients;

        if (const auto** ports = jack_get_ports (client, nullptr, nullptr, 0))
        {
            for (auto** p = ports; *p != nullptr; ++p)
                clients.insert (std::string (*p).substr (0, std::string (*p).find (':')));

            jack_free (ports);
        }

        return clients.size();
    }

    /** A port of this client, connected to the one named; a clear error when it does not exist. */
    void connect (jack_client_t* client, const std::string& from, const std::string& to, const std::string& named, bool midi)
    {
        jack::connectTo (client, from, to, named, midi ? JackPortIsInput : JackPortIsOutput, midi ? JACK_DEFAULT_MIDI_TYPE : JACK_DEFAULT_AUDIO_TYPE, midi ? "MIDI inputs" : "audio outputs");
    }

    /** The host's MIDI inputs (played into) and audio outputs (recorded), with their latencies
        both ways, and the latency they report between them. The server is asked to recompute
        every port's latency; a host answers in its own time (Ardour from another thread, later
        on a busy machine), one port after another. So the figures are read once they have held
        for a quarter of a second, none caught half set. Then the server is asked once more and,
        after up to three seconds for an answer that moves them, they are read again: a right
        host reports the same. */
    void hostLatency (const Run& r, Capture& capture)
    {
        const auto portsOn = [&] (jack_port_t* ours, bool input)
        {
            std::vector<Capture::Port> list;

            if (auto* names = jack_port_get_all_connections (r.client, ours))
            {
                for (auto* name = names; *name != nullptr; ++name)
                {
                    if (auto* port = jack_port_by_name (r.client, *name))
                    {
                        jack_latency_range_t playback {}, recorded {};
                        jack_port_get_latency_range (port, JackPlaybackLatency, &playback);
                        jack_port_get_latency_range (port, JackCaptureLatency, &recorded);
                        list.push_back ({ *name, input, { playback.min, playback.max }, { recorded.min, recorded.max } });
                    }
                }

                jack_free (names);
            }

            return list;
        };

        const auto reading = [&]
        {
            auto ports = portsOn (r.midiOut, true);
            auto outputs = portsOn (r.audioIn.front(), false);
            ports.insert (ports.end(), outputs.begin(), outputs.end());
            return ports;
        };

        const auto recomputed = [&] (std::chrono::milliseconds awaitChange)
        {
            auto before = reading();
            jack_recompute_total_latencies (r.client);
            auto ports = reading();

            for (const auto until = std::chrono::steady_clock::now() + awaitChange; ports == before && std::chrono::steady_clock::now() < until;)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
                ports = reading();
            }

            for (int attempt = 0, unchanged = 0; attempt < 40 && unchanged < 5; ++attempt)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
                auto next = reading();
                unchanged = next == ports ? unchanged + 1 : 0;
                ports = std::move (next);
            }

            return ports;
        };

        capture.hostPorts = recomputed (std::chrono::milliseconds (0));
        capture.hostPortsAgain = recomputed (std::chrono::milliseconds (3000));

        capture.reported = reportedLatency (capture.hostPorts);
    }

    /** The impulses of the first input, as vexlo-scan finds them in a file. */
    std::vector<double> impulsesOf (const std::vector<float>& samples, double sampleRate)
    {
        std::random_device seed;
        const auto path = std::filesystem::temp_directory_path() / ("vexlo-kit-live-" + std::to_string (seed()) + ".wav");
        SF_INFO info {};
        info.samplerate = (int) sampleRate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        auto* file = sf_open (path.string().c_str(), SFM_WRITE, &info);

        if (file == nullptr)
            throw Error ("cannot write the capture to " + path.string());

        const auto written = sf_write_float (file, samples.data(), (sf_count_t) samples.size());
        sf_close (file);

        std::vector<double> found;

        if (written == (sf_count_t) samples.size())
        {
            const auto recording = scan::scanFile (path.string(), {});

            for (const auto& i : recording.impulses.front())
                found.push_back (i.position);
        }

        std::error_code ignored;
        std::filesystem::remove (path, ignored);

        if (written != (sf_count_t) samples.size())
            throw Error ("cannot write the capture to " + path.string());

        return found;
    }
} // namespace

Capture play (const PlayOptions& o, std::string& log)
{
    // What the process callback uses outlives the client, which a failure closes on its way
    // out: the callback must never run on a Run already gone.
    Run r;
    const auto client = jack::openClient (o.server, clientName);

    const auto rate = (double) jack_get_sample_rate (client.get());
    const auto period = (int64_t) jack_get_buffer_size (client.get());

    if (o.rate && std::abs (*o.rate - rate) > 0.5)
        throw Error ("the JACK server runs at " + std::to_string ((int) rate) + " Hz, not at the " + std::to_string ((int) *o.rate) + " Hz asked for");

    r.client = client.get();
    Capture capture;

    // Each round is the pattern of the rounds before it continued: the same rule places its notes.
    std::vector<Pattern> rounds;

    for (size_t k = 1; k <= mostRounds; ++k)
        rounds.push_back (livePattern (rate, period, o.notes * k, o.seconds * (double) k));

    if (rounds.front().groups.empty())
        throw Error ("no note fits in " + std::to_string (o.seconds) + " s at cycles of " + std::to_string (period) + " samples");

    for (const auto& g : rounds.back().groups)
        r.schedule.insert (r.schedule.end(), g.notes.begin(), g.notes.end());

    const auto longest = rounds.back().end();
    size_t round = 0;
    r.end = rounds.front().end();
    r.recorded.assign (std::max<size_t> (1, o.connectAudio.size()), std::vector<float> ((size_t) longest + (size_t) period, 0.0f));
    r.cycleStarts.resize ((size_t) (longest / period + 16));
    r.cycleCost.resize (r.cycleStarts.size());
    // One an xrun, as many as there are cycles: a busy machine at a short period has thousands.
    r.xrunFrames.resize (r.cycleStarts.size());
    r.repeatFrames.resize (r.cycleStarts.size());

    r.midiOut = jack_port_register (r.client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);

    for (size_t c = 0; c < r.recorded.size(); ++c)
        r.audioIn.push_back (jack_port_register (r.client, ("in_" + std::to_string (c + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));

    if (r.midiOut == nullptr || std::find (r.audioIn.begin(), r.audioIn.end(), nullptr) != r.audioIn.end())
        throw Error ("cannot register the client's ports");

    jack_set_process_callback (r.client, process, &r);
    jack_set_xrun_callback (r.client, xrun, &r);

    if (jack_set_latency_callback (r.client, latency, &r) != 0)
        throw Error ("cannot set the client's latency callback");

    if (jack_activate (r.client) != 0)
        throw Error ("cannot activate the JACK client");

    if (! o.connectMidi.empty())
        connect (r.client, jack_port_name (r.midiOut), o.connectMidi, o.connectMidi, true);

    for (size_t c = 0; c < o.connectAudio.size(); ++c)
        connect (r.client, o.connectAudio[c], jack_port_name (r.audioIn[c]), o.connectAudio[c], false);

    r.clients = clientCount (r.client);
    log += "playing " + std::to_string (rounds.front().noteCount()) + " note-ons over " + std::to_string (r.end / (int64_t) rate) + " s\n";
    r.armed = true;

    // The pattern's length, and some time for the server to start the first cycle.
    const auto started = std::chrono::steady_clock::now();
    const auto limitFor = [&] (int64_t end)
    { return started + std::chrono::milliseconds ((int64_t) (1000.0 * (double) end / rate) + 5000); };
    auto limit = limitFor (r.end);
    // Half a second before a round ends, whether to play on is decided.
    const auto decideAhead = std::max<int64_t> (4 * period, (int64_t) (0.5 * rate));
    auto decided = false;

    while (! r.done.load() && std::chrono::steady_clock::now() < limit)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
        const auto cycles = r.cycles.load();

        if (decided || cycles == 0)
            continue;

        const auto position = r.cycleStarts[cycles - 1] + period;

        if (position < r.end.load() - decideAhead || position >= r.end.load())
            continue;

        const auto clear = notesClearOfXruns (r, rounds[round], position, rate);

        if (clear >= fewestGraded + fewestGraded / 2 || round + 1 == rounds.size())
        {
            decided = true;
            continue;
        }

        ++round;
        r.end = rounds[round].end();
        limit = limitFor (r.end);
        log += "only " + std::to_string (clear) + " of the notes played so far are clear of xruns: playing on, " + std::to_string (rounds[round].noteCount()) + " note-ons over "
               + std::to_string (r.end / (int64_t) rate) + " s in all\n";
    }

    // A round decided on too late for the server, which had ended the run already, was not played.
    while (r.done.load() && round > 0 && r.endedAt.load() < rounds[round].end())
        --round;

    capture.pattern = rounds[round];

    // Read while connected: the ports may have been connected by hand during the run.
    hostLatency (r, capture);
    jack_deactivate (r.client);

    if (! r.started.load())
        throw Error ("the JACK server ran no cycle in " + std::to_string ((int64_t) (1000.0 * (double) r.end.load() / rate) + 5000) + " ms");

    const auto seconds = (double) r.end.load() / rate;

    if (! r.heard.load())
        throw Error ("nothing came back on " + std::string (jack_port_name (r.audioIn.front())) + " in " + std::to_string ((int) std::ceil (seconds))
                     + " s of playing: is the host's MIDI input connected to " + jack_port_name (r.midiOut) + ", and its output to "
                     + jack_port_name (r.audioIn.front()) + "?");

    capture.cycleStarts.assign (r.cycleStarts.begin(), r.cycleStarts.begin() + (ptrdiff_t) r.cycles.load());

    // What the client itself costs a cycle: it must never be what makes the server late.
    if (std::vector<int64_t> cost (r.cycleCost.begin(), r.cycleCost.begin() + (ptrdiff_t) r.cycles.load()); ! cost.empty())
    {
        std::sort (cost.begin(), cost.end());
        const auto micro = [] (int64_t ns)
        { return scan::decimalText ((double) ns / 1000.0, 1); };
        log += "the client's own work a cycle: median " + micro (cost[cost.size() / 2]) + " us, p99 " + micro (cost[std::min (cost.size() - 1, cost.size() * 99 / 100)]) + " us, max "
               + micro (cost.back()) + " us, of a cycle of " + micro ((int64_t) (1.0e9 * (double) period / rate)) + " us\n";
    }
    capture.xruns = r.xruns.load();

    const std::vector<int64_t> toldAt (r.xrunFrames.begin(), r.xrunFrames.begin() + (ptrdiff_t) std::min (capture.xruns, r.xrunFrames.size()));
    r.clients = std::max (r.clients.load(), clientCount (r.client));
    capture.xrunSpans = xrunSpansOf (toldAt, capture.xruns, capture.cycleStarts, period, rate, r.end.load(), r.clients.load());

    for (const auto& held : heldUpNoticesOf (toldAt, period, r.clients.load()))
        log += "the server's notices of xruns were held up: " + std::to_string (held.count) + " came within the cycle at frame " + std::to_string (held.at) + ", none since frame "
               + std::to_string (held.since) + ": the notes between are left out\n";
    capture.repeatedCycles = r.repeats.load();

    if (const auto repeated = repeatSpans (r, period, rate, r.end.load()); ! repeated.empty())
    {
        capture.xrunSpans.insert (capture.xrunSpans.end(), repeated.begin(), repeated.end());
        log += std::to_string (capture.repeatedCycles) + " cycles brought back the cycle before's sound again (a late cycle the server may not tell of): their notes are left out\n";
    }

    capture.found = impulsesOf (r.recorded.front(), rate);
    return capture;
}
} // namespace vexlo::kit::live
