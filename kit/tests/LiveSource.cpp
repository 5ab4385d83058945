// A MIDI source of the test suite's own, as sequencers are built: a JACK client with a MIDI
// output that follows the JACK transport and plays the note-ons of a MIDI file where the
// transport is, each where its fault puts it (FaultySource.h). It runs until its standard input
// closes.
//     VexloLiveTestSource NAME FAULT FILE.mid SERVER

#include "FaultySource.h"
#include "Scan.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/transport.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace
{
struct Source
{
    jack_client_t* client = nullptr;
    jack_port_t* midiOut = nullptr;
    /** Where each note-on is played, in transport frames, in order, with its key. */
    std::vector<std::pair<int64_t, int>> schedule;
};

int process (jack_nframes_t frames, void* arg)
{
    auto& s = *static_cast<Source*> (arg);
    auto* out = jack_port_get_buffer (s.midiOut, frames);
    jack_midi_clear_buffer (out);
    jack_position_t position {};

    if (jack_transport_query (s.client, &position) != JackTransportRolling)
        return 0;

    const auto from = (int64_t) position.frame, to = from + (int64_t) frames;
    auto next = std::lower_bound (s.schedule.begin(), s.schedule.end(), std::pair<int64_t, int> { from, 0 });

    for (; next != s.schedule.end() && next->first < to; ++next)
    {
        const jack_midi_data_t noteOn[] = { 0x90, (jack_midi_data_t) next->second, 100 };
        jack_midi_event_write (out, (jack_nframes_t) (next->first - from), noteOn, sizeof (noteOn));
    }

    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const auto fault = argc == 5 ? vexlo::kit::faulty::faultNamed (argv[2]) : std::nullopt;

    if (! fault.has_value())
    {
        std::fprintf (stderr, "usage: VexloLiveTestSource NAME exact|period-bound|jitter|drift|late-now-and-then|dropped|doubled|latency FILE.mid SERVER\n");
        return 2;
    }

    jack_status_t status {};
    auto* client = jack_client_open (argv[1], (jack_options_t) (JackNoStartServer | JackServerName), &status, argv[4]);

    if (client == nullptr)
    {
        std::fprintf (stderr, "no JACK server (status 0x%x)\n", (unsigned) status);
        return 2;
    }

    Source s;
    s.client = client;
    const auto period = (int64_t) jack_get_buffer_size (client);
    const auto frames = vexlo::scan::readMidiNoteOns (argv[3], (double) jack_get_sample_rate (client), 0);

    for (size_t i = 0; i < frames.size(); ++i)
        for (const auto at : vexlo::kit::faulty::playedAt (*fault, i, std::llround (frames[i]), period))
            s.schedule.push_back ({ at, 60 + (int) (i % 12) });

    std::sort (s.schedule.begin(), s.schedule.end());
    s.midiOut = jack_port_register (client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);

    if (s.midiOut == nullptr || jack_set_process_callback (client, process, &s) != 0 || jack_activate (client) != 0)
    {
        std::fprintf (stderr, "cannot start the JACK client\n");
        return 2;
    }

    std::printf ("ready\n");
    std::fflush (stdout);

    for (std::string line; std::getline (std::cin, line);)
    {
    }

    jack_deactivate (client);
    jack_client_close (client);
    return 0;
}
