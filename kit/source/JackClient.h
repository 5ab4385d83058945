#pragma once

// What the kit's JACK clients share: opening a client on a server that must already run, the
// ports there are, and connecting to a port that must exist, each failing with a clear error.

#include <jack/jack.h>

#include <memory>
#include <string>

namespace vexlo::kit::jack
{
struct ClientCloser
{
    void operator() (jack_client_t* c) const { jack_client_close (c); }
};

using Client = std::unique_ptr<jack_client_t, ClientCloser>;

/** A client of the server named (empty: the default, or JACK_DEFAULT_SERVER's). Throws Error
    when none runs: the kit never starts one. */
Client openClient (const std::string& server, const char* name);

/** The ports of the given flags and type, in a line ("none" for none). */
std::string portList (jack_client_t* client, unsigned long flags, const char* type);

/** Connects `from` to `to`, where `named` is the one of them that is not the client's own: a
    clear error, listing the ports of its kind (`kind`, "MIDI inputs" say), when it does not
    exist. */
void connectTo (jack_client_t* client, const std::string& from, const std::string& to, const std::string& named, unsigned long flags, const char* type, const std::string& kind);
} // namespace vexlo::kit::jack
