/* The smallest LV2 instrument that says how many events a host hands it: on the first sample
   of each run it writes the number of events in its atom input into both outputs, silence
   elsewhere. No code of Vexlo's, nor of any framework's.
   Build: cc -shared -fPIC -O2 -o event-count.so event-count.c */
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <stdlib.h>

typedef struct
{
    const LV2_Atom_Sequence* events;
    float* out[2];
} EventCount;

static LV2_Handle instantiate (const LV2_Descriptor* d, double rate, const char* bundle, const LV2_Feature* const* features)
{
    (void) d; (void) rate; (void) bundle; (void) features;
    return calloc (1, sizeof (EventCount));
}

static void connect_port (LV2_Handle h, uint32_t port, void* data)
{
    EventCount* self = (EventCount*) h;
    if (port == 0) self->events = (const LV2_Atom_Sequence*) data;
    if (port == 1 || port == 2) self->out[port - 1] = (float*) data;
}

static void run (LV2_Handle h, uint32_t frames)
{
    EventCount* self = (EventCount*) h;
    unsigned count = 0;
    LV2_ATOM_SEQUENCE_FOREACH (self->events, event) { (void) event; ++count; }
    for (int c = 0; c < 2; ++c)
    {
        for (uint32_t i = 0; i < frames; ++i) self->out[c][i] = 0.0f;
        if (frames > 0) self->out[c][0] = (float) count;
    }
}

static void cleanup (LV2_Handle h) { free (h); }

static const LV2_Descriptor descriptor = { "urn:vexlo-findings:event-count", instantiate, connect_port, NULL, run, NULL, cleanup, NULL };

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index) { return index == 0 ? &descriptor : NULL; }
