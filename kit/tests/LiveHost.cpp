// A live host for the tests: a JACK client with a MIDI input and an audio output that runs the
// built Vexlo.vst3 through the shared VST3 test host, one process call a cycle, passing each
// MIDI event at its frame's offset in the cycle (right), at offset 0 (block-start), or, in every
// other cycle, one cycle late at its own offset (alternate). The last (drifting-report) passes
// events right but answers each recomputation of latencies late, from another thread, with an
// input 16 samples later than the last: its ports' report moves with nothing changed.
//
//     VexloLiveTestHost NAME right|block-start|alternate|drifting-report [SERVER]
//
// Runs until its standard input closes.

#include "Vst3TestHost.h"

#include <jack/jack.h>
#include <jack/midiport.h>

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

    std::mutex lock;
    std::condition_variable asked;
    int requests = 0;
    bool closing = false;
};

void latency (jack_latency_callback_mode_t mode, void* arg)
{
    auto& h = *static_cast<Host*> (arg);

    if (mode == JackPlaybackLatency)
    {
        const std::scoped_lock hold (h.lock);
        ++h.requests;
        h.asked.notify_one();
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
        jack_latency_range_t range {};
        jack_port_get_latency_range (h.audioOut, JackPlaybackLatency, &range);
        range.min += (jack_nframes_t) (16 * answered);
        range.max += (jack_nframes_t) (16 * answered);
        jack_port_set_latency_range (h.midiIn, JackPlaybackLatency, &range);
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

    if (h.instance->process (h.block, (int32) frames, events) == kResultOk)
        std::memcpy (out, h.block[0].data(), frames * sizeof (float));
    else
        std::memset (out, 0, frames * sizeof (float));

    ++h.cycle;
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: VexloLiveTestHost NAME right|block-start|alternate|drifting-report [SERVER]\n");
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

    if (h.fault == "drifting-report")
    {
        jack_set_latency_callback (client, latency, &h);
        answers = std::thread (answerLate, std::ref (h));
    }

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
