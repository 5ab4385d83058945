/* The smallest JACK client that shows where a source puts its note-ons, with no code of
   Vexlo's: it rolls the transport from frame 0 and prints, for each note-on on its MIDI input,
   the transport frame its cycle began at and its offset in that cycle. Not built; run it beside
   the source:
       cc -o midi-offsets midi-offsets.c -ljack
       JACK_DEFAULT_SERVER=NAME ./midi-offsets Hydrogen-midi:TX 8      (seconds) */
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/transport.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static jack_client_t* client;
static jack_port_t* in;
static volatile int count;
static jack_nframes_t cycleFrame[4096], offset[4096];

static int process (jack_nframes_t frames, void* arg)
{
    jack_position_t position;
    void* buffer = jack_port_get_buffer (in, frames);
    int rolling = jack_transport_query (client, &position) == JackTransportRolling;
    (void) arg;

    for (jack_nframes_t i = 0; i < jack_midi_get_event_count (buffer); ++i)
    {
        jack_midi_event_t e;

        if (jack_midi_event_get (&e, buffer, i) == 0 && rolling && count < 4096 && e.size == 3 && (e.buffer[0] & 0xf0) == 0x90 && e.buffer[2] > 0)
        {
            cycleFrame[count] = position.frame;
            offset[count] = e.time;
            ++count;
        }
    }

    return 0;
}

int main (int argc, char** argv)
{
    if (argc != 3 || (client = jack_client_open ("midi-offsets", JackNoStartServer, NULL)) == NULL)
        return 2;

    in = jack_port_register (client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback (client, process, NULL);
    jack_activate (client);
    jack_connect (client, argv[1], "midi-offsets:in");
    jack_transport_locate (client, 0);
    sleep (1);
    jack_transport_start (client);
    sleep ((unsigned) atoi (argv[2]));
    jack_transport_stop (client);

    for (int i = 0; i < count; ++i)
        printf ("note-on %d: cycle at transport frame %u, offset %u\n", i, cycleFrame[i], offset[i]);

    jack_client_close (client);
    return 0;
}
