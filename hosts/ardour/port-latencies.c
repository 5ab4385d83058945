/* The smallest independent check of what a host's ports report: a terminal JACK client (its own
   ports' figures fixed at 0, as a physical device's) connected to the host's MIDI input and audio
   output, that prints both ports' playback and capture ranges as soon as it is connected, then
   waits ten seconds (read at once, Ardour's figures may not count the new connection yet), asks the
   server to recompute latencies five times and prints them after each. It shares no code with
   vexlo-kit. It runs a process callback, as a client in the graph must: with jackd 1.9.21, one
   without it left Ardour's output silent to the other clients connected there, and Ardour
   counted no connection to it.

       port-latencies SERVER HOST_MIDI_INPUT HOST_AUDIO_OUTPUT */

#include <jack/jack.h>
#include <jack/midiport.h>
#include <stdio.h>
#include <unistd.h>

static jack_port_t *out, *in;

static void fixed_at_zero (jack_latency_callback_mode_t mode, void* arg)
{
    jack_latency_range_t zero = { 0, 0 };
    (void) arg;
    jack_port_set_latency_range (mode == JackCaptureLatency ? out : in, mode, &zero);
}

static int process (jack_nframes_t frames, void* arg)
{
    (void) arg;
    jack_midi_clear_buffer (jack_port_get_buffer (out, frames));
    return 0;
}

static void print (jack_client_t* client, const char* name)
{
    jack_latency_range_t playback, capture;
    jack_port_t* port = jack_port_by_name (client, name);
    jack_port_get_latency_range (port, JackPlaybackLatency, &playback);
    jack_port_get_latency_range (port, JackCaptureLatency, &capture);
    printf ("  %s: playback %u to %u, capture %u to %u\n", name, playback.min, playback.max, capture.min, capture.max);
}

int main (int argc, char** argv)
{
    jack_client_t* client;
    int k;

    if (argc != 4)
    {
        fprintf (stderr, "usage: port-latencies SERVER HOST_MIDI_INPUT HOST_AUDIO_OUTPUT\n");
        return 2;
    }

    client = jack_client_open ("port-latencies", JackNoStartServer | JackServerName, NULL, argv[1]);

    if (client == NULL)
        return 2;

    out = jack_port_register (client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    in = jack_port_register (client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_latency_callback (client, fixed_at_zero, NULL);
    jack_set_process_callback (client, process, NULL);

    if (jack_activate (client) != 0 || jack_connect (client, jack_port_name (out), argv[2]) != 0
        || jack_connect (client, argv[3], jack_port_name (in)) != 0)
        return 2;

    printf ("connected:\n");
    print (client, argv[2]);
    print (client, argv[3]);
    sleep (10);

    for (k = 1; k <= 5; ++k)
    {
        jack_recompute_total_latencies (client);
        sleep (2); /* a host answers in its own time */
        printf ("after recomputation %d:\n", k);
        print (client, argv[2]);
        print (client, argv[3]);
    }

    jack_client_close (client);
    return 0;
}
