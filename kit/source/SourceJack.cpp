// Recording a MIDI source through a JACK server: one terminal client with a MIDI input. Its
// process callback keeps every note-on with the cycle's frame time, its offset and the transport
// frame the cycle began at, in memory made ready before the run. The kit can roll the transport
// itself, from its start, so that the source's note-ons are graded on the transport's time line.

#include "SourceJack.h"
#include "JackClient.h"
#include "Scan.h"

#include <jack/midiport.h>
#include <jack/transport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace vexlo::kit::source
{
namespace
{
    constexpr const char* clientName = "vexlo-kit-source";

    /** What the process callback reads and writes: everything sized before the client runs. */
    struct Run
    {
        jack_client_t* client = nullptr;
        jack_port_t* midiIn = nullptr;

        // Resized before activation and filled by index, so the callback never grows it; only the
        // first `count` entries hold recorded notes.
        std::vector<Played> noteOns;
        std::vector<int64_t> cycleStarts, xrunFrames;
        /** The callback's own time in each cycle, in nanoseconds: its cost, said after the run. */
        std::vector<int64_t> cycleCost;
        // Each counter is written by one callback only: xruns by xrun(), the others by process().
        // That is why a load followed by a store is enough to count up; a second writer would need
        // a real atomic increment.
        std::atomic<size_t> count { 0 }, dropped { 0 }, cycles { 0 }, xruns { 0 };
        std::atomic<bool> recording { false }, started { false };
        bool clock = false;
        // -1 while the transport does not roll, so that frame 0 already means rolling. record()
        // polls this to follow the transport.
        std::atomic<int64_t> transportFrame { -1 };
        // Not atomic: it is written once, before `started` turns true, and xrun() reads it only
        // after seeing `started`.
        jack_nframes_t startFrame = 0;
    };

    // Runs on JACK's thread once a cycle from activation on, so it neither locks nor allocates:
    // what finds no room is counted or skipped.
    int process (jack_nframes_t frames, void* arg)
    {
        auto& r = *static_cast<Run*> (arg);
        auto* in = jack_port_get_buffer (r.midiIn, frames);
        jack_position_t position {};
        const auto rolling = jack_transport_query (r.client, &position) == JackTransportRolling;
        // Published before the recording check, because record() waits for the transport to stop
        // before it turns recording on.
        r.transportFrame = rolling ? (int64_t) position.frame : -1;

        if (! r.recording.load())
            return 0;

        const auto began = std::chrono::steady_clock::now();
        // The frame time at which this cycle began; an event's own time is an offset from it.
        const auto now = jack_last_frame_time (r.client);

        // The first recorded cycle becomes frame 0 of the recording, for notes, cycles and xruns
        // alike.
        if (! r.started.load())
        {
            r.startFrame = now;
            r.started = true;
        }

        // Frame times wrap at 2^32 frames (a day at 48 kHz): differences do not.
        const auto at = (int64_t) (jack_nframes_t) (now - r.startFrame);

        const auto events = jack_midi_get_event_count (in);

        for (uint32_t e = 0; e < events; ++e)
        {
            jack_midi_event_t event {};

            if (jack_midi_event_get (&event, in, e) != 0 || event.size < 1)
                continue;

            // The mask drops the channel, so 0x93 counts as 0x90. A note-on with velocity 0 is a
            // note-off by MIDI convention. The size is tested first, since shorter messages have
            // no third byte.
            const auto isNoteOn = event.size >= 3 && (event.buffer[0] & 0xf0) == 0x90 && event.buffer[2] > 0;

            // A clock tick is a single byte, so it passes the size check above but is never a
            // note-on; its note and velocity are stored as 0.
            if (r.clock ? event.buffer[0] != 0xf8 : ! isNoteOn)
                continue;

            const auto k = r.count.load();

            if (k == r.noteOns.size())
            {
                r.dropped = r.dropped.load() + 1;
                continue;
            }

            // With startFrame 1000, a cycle that began at 1256 and an event at offset 10, the note
            // is kept at 266 with offset 10; if the transport stood at 512 it also gets 522.
            // Without a rolling transport that last value stays empty.
            r.noteOns[k] = { at + (int64_t) event.time, (int64_t) event.time, rolling ? std::optional<int64_t> ((int64_t) position.frame + event.time) : std::nullopt, isNoteOn ? event.buffer[1] : 0, isNoteOn ? event.buffer[2] : 0 };
            // Raised only once the entry is complete, so the first `count` entries are always
            // whole.
            r.count = k + 1;
        }

        // The start and the cost share one index, and `cycles` stops at the room there is.
        if (const auto k = r.cycles.load(); k < r.cycleStarts.size())
        {
            r.cycleStarts[k] = at;
            r.cycleCost[k] = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - began).count();
            r.cycles = k + 1;
        }

        return 0;
    }

    int xrun (void* arg)
    {
        auto& r = *static_cast<Run*> (arg);

        // Before the first recorded cycle there is no start frame to measure from, so such an xrun
        // is not counted.
        if (! r.started.load())
            return 0;

        if (const auto k = r.xruns.load(); k < r.xrunFrames.size())
            r.xrunFrames[k] = (int64_t) (jack_nframes_t) (jack_frame_time (r.client) - r.startFrame);

        // Counts on even when no room is left for the frame, so the total can exceed the number of
        // stored frames.
        r.xruns = r.xruns.load() + 1;
        return 0;
    }

    /** Waits until the condition holds, at most `seconds`. */
    template <typename Condition>
    bool awaitFor (double seconds, Condition condition)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds ((int64_t) (seconds * 1000.0));

        // The condition is tested before the deadline, so one that already holds returns at once,
        // even with no time allowed.
        while (! condition())
        {
            if (std::chrono::steady_clock::now() > until)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

        return true;
    }
} // namespace

// The order matters: buffers are sized and callbacks set before activation, and ports are
// connected after it, as JACK connects only active clients. The transport is touched last, when
// the input is already listening.
Recording record (const PatternDesign& pattern, const RecordOptions& o, std::string& log)
{
    // What the process callback uses outlives the client, which a failure closes on its way out.
    Run r;
    const auto client = jack::openClient (o.server, clientName);
    const auto rate = (double) jack_get_sample_rate (client.get());
    const auto period = (int64_t) jack_get_buffer_size (client.get());

    if (o.rate && std::abs (*o.rate - rate) > 0.5)
        throw Error ("the JACK server runs at " + std::to_string ((int) rate) + " Hz, not at the " + std::to_string ((int) *o.rate) + " Hz asked for");

    Recording recording;
    recording.pattern = pattern.name;
    recording.sampleRate = rate;
    recording.period = period;
    recording.expected = noteOnFrames (pattern, (int) std::lround (rate));
    recording.clock = o.clock;
    r.clock = o.clock;

    // Must come before the length is worked out, which reads the last expected note.
    if (recording.expected.empty())
        throw Error ("the pattern has no notes");

    // A last note at frame 480000 with a tail of 1 s at 48 kHz ends at 528000, which is 11 s.
    const auto end = (int64_t) std::ceil (recording.expected.back() + o.tailSeconds * rate);
    const auto seconds = (double) end / rate;

    // Room for every note played four times over, and a cycle and an xrun every cycle.
    r.client = client.get();
    r.noteOns.resize (4 * recording.expected.size() + 1024);
    // An end of 528000 with a period of 256 gives 2062 * 2 + 64 = 4188 cycles.
    r.cycleStarts.resize ((size_t) (end / period) * 2 + 64);
    r.xrunFrames.resize (r.cycleStarts.size());
    r.cycleCost.resize (r.cycleStarts.size());
    r.midiIn = jack_port_register (r.client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput | JackPortIsTerminal, 0);

    if (r.midiIn == nullptr || jack_set_process_callback (r.client, process, &r) != 0 || jack_set_xrun_callback (r.client, xrun, &r) != 0)
        throw Error ("cannot register the client's port and callbacks");

    if (jack_activate (r.client) != 0)
        throw Error ("cannot activate the JACK client");

    const auto ourInput = std::string (jack_port_name (r.midiIn));

    if (! o.connectMidi.empty())
        jack::connectTo (r.client, o.connectMidi, ourInput, o.connectMidi, JackPortIsOutput, JACK_DEFAULT_MIDI_TYPE, "MIDI outputs");

    if (o.rollTransport)
    {
        jack_transport_stop (r.client);
        jack_transport_locate (r.client, 0);

        // Stop and locate are only requests, which take effect in a later cycle. Both are awaited,
        // so that the roll begins at frame 0 and not wherever the transport last stood.
        if (! awaitFor (5.0, [&]
                        { return r.transportFrame.load() < 0 && jack_get_current_transport_frame (r.client) == 0; }))
            throw Error ("the JACK transport does not stop at its start");

        // Turned on before the start, so that the first rolling cycle is recorded too.
        r.recording = true;
        jack_transport_start (r.client);
    }
    else
    {
        r.recording = true;
        log += "waiting for the transport to roll through " + std::to_string ((int) std::ceil (seconds)) + " s of the pattern\n";
    }

    // A transport the kit starts itself should roll within 5 s; somebody else gets ten minutes to
    // start it.
    const auto rolled = awaitFor (o.rollTransport ? 5.0 : 600.0, [&]
                                  { return r.transportFrame.load() >= 0; });
    const auto through = rolled && awaitFor (seconds * 2.0 + 5.0, [&]
                                             { return r.transportFrame.load() >= end || r.transportFrame.load() < 0; });

    // Comes before the checks below, so that their errors do not leave the transport rolling.
    if (o.rollTransport)
        jack_transport_stop (r.client);

    r.recording = false;
    // Once this returns the callbacks no longer run, and the plain vectors in `r` can be read from
    // here.
    jack_deactivate (r.client);

    if (! rolled)
        throw Error ("the JACK transport did not roll");

    if (! through)
        log += "the transport stopped before the pattern's end\n";

    recording.noteOns.assign (r.noteOns.begin(), r.noteOns.begin() + (ptrdiff_t) r.count.load());

    if (recording.noteOns.empty())
        throw Error (std::string (o.clock ? "no clock tick" : "no note-on") + " came on " + ourInput + " in the pattern's " + std::to_string ((int) std::ceil (seconds)) + " s"
                     + (o.connectMidi.empty() ? ": is the source's MIDI output connected to it?" : " from " + o.connectMidi + ": does the source follow the JACK transport, and was it given the pattern?"));

    // What the client itself costs a cycle: it must never be what makes the server late.
    if (std::vector<int64_t> cost (r.cycleCost.begin(), r.cycleCost.begin() + (ptrdiff_t) std::min (r.cycles.load(), r.cycleCost.size())); ! cost.empty())
    {
        std::sort (cost.begin(), cost.end());
        const auto micro = [] (int64_t ns)
        { return scan::decimalText ((double) ns / 1000.0, 1); };
        // Of 200 sorted costs the median is entry 100 and the p99 entry 198. A period of 256 at 48
        // kHz is a cycle of 5333.3 us.
        log += "the client's own work a cycle: median " + micro (cost[cost.size() / 2]) + " us, p99 " + micro (cost[std::min (cost.size() - 1, cost.size() * 99 / 100)]) + " us, max "
               + micro (cost.back()) + " us, of a cycle of " + micro ((int64_t) (1.0e9 * (double) period / rate)) + " us\n";
    }

    if (r.dropped.load() > 0)
        log += std::to_string (r.dropped.load()) + " note-ons beyond the room made for them were not kept\n";

    recording.xruns = r.xruns.load();
    const std::vector<int64_t> cycleStarts (r.cycleStarts.begin(), r.cycleStarts.begin() + (ptrdiff_t) std::min (r.cycles.load(), r.cycleStarts.size()));
    const std::vector<int64_t> toldAt (r.xrunFrames.begin(), r.xrunFrames.begin() + (ptrdiff_t) std::min (recording.xruns, r.xrunFrames.size()));
    // The time line ends one period after the last stored cycle began, or at 0 when no cycle was
    // stored.
    recording.xrunSpans = live::xrunSpansOf (toldAt, recording.xruns, cycleStarts, period, rate, cycleStarts.empty() ? 0 : cycleStarts.back() + period, 1);
    return recording;
}
} // namespace vexlo::kit::source
