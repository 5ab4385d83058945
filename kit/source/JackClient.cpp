/*
 * Wraps three JACK calls for the kit's clients, turning a failed open, a port that does not exist
 * or a refused connection into an Error whose text tells the user what was wrong.
 */
#include "JackClient.h"
#include "Kit.h"

#include <cerrno>
#include <cstdio>

namespace vexlo::kit::jack
{
Client openClient (const std::string& server, const char* name)
{
    jack_status_t status {};
    const auto options = (jack_options_t) (JackNoStartServer | (server.empty() ? 0 : JackServerName));
    // JACK reads the variadic server name only when JackServerName is set, so this test must match
    // the one for the options.
    Client client (server.empty() ? jack_client_open (name, options, &status) : jack_client_open (name, options, &status, server.c_str()));

    if (client == nullptr)
    {
        // Room for any 32-bit status: eight hex digits and the terminator.
        char text[16];
        std::snprintf (text, sizeof (text), "%x", (unsigned) status);
        throw Error ("no JACK server is running" + (server.empty() ? std::string() : " by the name '" + server + "'") + " (JACK status 0x" + text
                     + "): start one first, e.g. jackd -d dummy");
    }

    return client;
}

std::string portList (jack_client_t* client, unsigned long flags, const char* type)
{
    std::string list;

    // JACK returns null when no port matches, which leaves the list empty.
    if (const auto** ports = jack_get_ports (client, nullptr, type, flags))
    {
        for (auto** p = ports; *p != nullptr; ++p)
            list += std::string (list.empty() ? "" : ", ") + *p;

        jack_free (ports);
    }

    return list.empty() ? "none" : list;
}

void connectTo (jack_client_t* client, const std::string& from, const std::string& to, const std::string& named, unsigned long flags, const char* type, const std::string& kind)
{
    if (jack_port_by_name (client, named.c_str()) == nullptr)
        throw Error ("no JACK port '" + named + "'; the " + kind + " there are: " + portList (client, flags, type));

    // EEXIST means the two ports are already connected, so connecting them again succeeds.
    if (const auto status = jack_connect (client, from.c_str(), to.c_str()); status != 0 && status != EEXIST)
        throw Error ("cannot connect " + from + " to " + to + " (JACK error " + std::to_string (status) + ")");
}
} // namespace vexlo::kit::jack
