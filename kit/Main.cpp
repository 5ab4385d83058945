// vexlo-kit: writes MIDI test patterns for a host to render through Vexlo, and grades the
// renders. All of the work is in the library (source/).

#include "Kit.h"

#include <cstdio>

int main (int argc, char** argv)
{
    std::vector<std::string> args (argv + 1, argv + argc);
    std::string out, err;
    const auto status = vexlo::kit::run (args, out, err);

    std::fwrite (out.data(), 1, out.size(), stdout);
    std::fwrite (err.data(), 1, err.size(), stderr);
    return std::fflush (stdout) == 0 ? status : 2;
}
