// A live host for the tests: a JACK client with a MIDI input and an audio output that runs the
// built Vexlo.vst3 through the shared VST3 test host, one process call a cycle, and delays what
// it plays by 16 samples, as a host's output resampler does. It passes each MIDI event at its
// frame's offset in the cycle (right), at offset 0 (block-start), or, in every other cycle, one
// cycle late at its own offset (alternate), or as the right one but, now and then, bringing
// back its last cycle's sound again in place of the new one (repeats), as a host that was not
// run in time leaves its buffer.
//
// It reports its latency as real hosts do, from a latency callback: its input's playback latency
// is its output's plus the 16, its output's capture latency its input's plus the 16. Faulty
// reports: the 16 counted twice in playback (playback-twice), left out of capture (no-capture),
// no callback at all, JACK's default rule adding nothing (silent), or an answer to each
// recomputation late, from another thread, 16 samples more on its input than the last time
// (drifting-report): its ports' report moves with nothing changed.
//
//     VexloLiveTestHost NAME right|block-start|alternate|repeats|playback-twice|no-capture|silent|drifting-report [SERVER]
//
// Runs until its standard input closes.

#include "Vst3TestHost.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Steinberg;
using namespace vexlo::testhost;

namespace
{
struct Host
{
    jack_client_t* client = nullptr;
    jack_port_t* midiIn = nullptr;
    jack_port_t* audioOut = nullptr;
    PluginInstance* instance = nullptr;
    std::string fault;
    uint64_t cycle = 0;
    std::vector<Vst::Event> late;
    std::array<std::vector<float>, 2> block;
    /** The last `delay` samples played, not yet out. */
    std::vector<float> delayLine = std::vector<float> (delay, 0.0f);
    size_t delayAt = 0;
    /** The last cycle's output, for a host that repeats it. */
    std::vector<float> lastOut;
    uint64_t cyclesSinceRepeat = 0;

    static constexpr jack_nframes_t delay = 16;

    std::mutex lock;
    std::condition_variable asked;
    int requests = 0;
    bool closing = false;
};

/** One port's figure the other's plus `add`, the JACK way. */
void derive (jack_port_t* from, jack_port_t* to, jack_latency_callback_mode_t mode, jack_nframes_t add)
{
    jack_latency_range_t range {};
    jack_port_get_latency_range (from, mode, &range);
    range.min += add;
    range.max += add;
    jack_port_set_latency_range (to, mode, &range);
}

void latency (jack_latency_callback_mode_t mode, void* arg)
{
    auto& h = *static_cast<Host*> (arg);

    if (mode == JackCaptureLatency)
    {
        derive (h.midiIn, h.audioOut, mode, h.fault == "no-capture" ? 0 : Host::delay);
    }
    else if (h.fault == "drifting-report")
    {
        const std::scoped_lock hold (h.lock);
        ++h.requests;
        h.asked.notify_one();
    }
    else
    {
        derive (h.audioOut, h.midiIn, mode, h.fault == "playback-twice" ? 2 * Host::delay : Host::delay);
    }
}

/** Answers each request 400 ms later, each time 16 samples more on its input. */
void answerLate (Host& h)
{
    std::unique_lock hold (h.lock);

    for (int answered = 0; ! h.closing;)
    {
        h.asked.wait (hold, [&]
                      { return h.closing || h.requests > answered; });

        // Late, as a host that answers from another thread on a busy machine.
        if (h.asked.wait_for (hold, std::chrono::milliseconds (400), [&]
                              { return h.closing; }))
            break;

        answered = h.requests;
        derive (h.audioOut, h.midiIn, JackPlaybackLatency, Host::delay + (jack_nframes_t) (16 * answered));
    }
}

int process (jack_nframes_t frames, void* arg)
{
    auto& h = *static_cast<Host*> (arg);
    auto* midi = jack_port_get_buffer (h.midiIn, frames);
    EventList events;

    for (auto e : h.late)
    {
        e.sampleOffset = std::min<int32> (e.sampleOffset, (int32) frames - 1);
        events.addEvent (e);
    }

    h.late.clear();
    const auto lateCycle = h.fault == "alternate" && h.cycle % 2 == 1;

    for (uint32_t i = 0, n = jack_midi_get_event_count (midi); i < n; ++i)
    {
        jack_midi_event_t in {};

        if (jack_midi_event_get (&in, midi, i) != 0 || in.size != 3 || (in.buffer[0] & 0xf0) != 0x90 || in.buffer[2] == 0)
            continue;

        auto e = noteOnEvent (h.fault == "block-start" ? 0 : (int32) in.time, 0, (float) in.buffer[2] / 127.0f);

        if (lateCycle)
            h.late.push_back (e);
        else
            events.addEvent (e);
    }

    auto* out = static_cast<float*> (jack_port_get_buffer (h.audioOut, frames));

    if (h.instance->process (h.block, (int32) frames, events) != kResultOk)
        std::fill (h.block[0].begin(), h.block[0].begin() + frames, 0.0f);

    for (jack_nframes_t i = 0; i < frames; ++i)
    {
        out[i] = h.delayLine[h.delayAt];
        h.delayLine[h.delayAt] = h.block[0][i];
        h.delayAt = (h.delayAt + 1) % Host::delay;
    }

    // Now and then, after a cycle that sounded, that cycle's sound once more in place of this
    // one's (whose notes are lost).
    if (h.fault == "repeats")
    {
        const auto sounded = std::any_of (h.lastOut.begin(), h.lastOut.end(), [] (float x)
                                          { return std::abs (x) > 0.0f; });

        if (++h.cyclesSinceRepeat >= 50 && sounded && h.lastOut.size() == frames)
        {
            std::copy (h.lastOut.begin(), h.lastOut.end(), out);
            h.cyclesSinceRepeat = 0;
        }

        h.lastOut.assign (out, out + frames);
    }

    ++h.cycle;
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: VexloLiveTestHost NAME right|block-start|alternate|repeats|playback-twice|no-capture|silent|drifting-report [SERVER]\n");
        return 2;
    }

    std::string error;
    auto module = VST3::Hosting::Module::create (VEXLO_VST3_BUNDLE, error);

    if (module == nullptr)
    {
        std::fprintf (stderr, "%s: %s\n", VEXLO_VST3_BUNDLE, error.c_str());
        return 2;
    }

    Vst::HostApplication application;
    PluginInstance instance (*module, &application);

    jack_status_t status {};
    auto* client = argc > 3 ? jack_client_open (argv[1], (jack_options_t) (JackNoStartServer | JackServerName), &status, argv[3])
                            : jack_client_open (argv[1], JackNoStartServer, &status);

    if (client == nullptr)
    {
        std::fprintf (stderr, "no JACK server (status 0x%x)\n", (unsigned) status);
        return 2;
    }

    const auto rate = (double) jack_get_sample_rate (client);
    const auto largest = (int32) jack_get_buffer_size (client);
    Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, largest, rate };
    instance.processor->setupProcessing (setup);
    instance.component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
    instance.component->activateBus (Vst::kEvent, Vst::kInput, 0, true);
    instance.component->setActive (true);
    instance.processor->setProcessing (true);

    Host h;
    h.client = client;
    h.instance = &instance;
    h.fault = argv[2];
    h.late.reserve (4096);
    h.midiIn = jack_port_register (client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    h.audioOut = jack_port_register (client, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback (client, process, &h);
    std::thread answers;

    if (h.fault != "silent")
        jack_set_latency_callback (client, latency, &h);

    if (h.fault == "drifting-report")
        answers = std::thread (answerLate, std::ref (h));

    if (h.midiIn == nullptr || h.audioOut == nullptr || jack_activate (client) != 0)
    {
        std::fprintf (stderr, "cannot start the JACK client\n");
        return 2;
    }

    std::printf ("ready\n");
    std::fflush (stdout);

    for (std::string line; std::getline (std::cin, line);)
    {
    }

    if (answers.joinable())
    {
        {
            const std::scoped_lock hold (h.lock);
            h.closing = true;
            h.asked.notify_one();
        }

        answers.join();
    }

    jack_deactivate (client);
    jack_client_close (client);
    instance.processor->setProcessing (false);
    instance.component->setActive (false);
    return 0;
}
