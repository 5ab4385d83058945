// vexlo-scan: finds the impulses in a recording and reports where each landed against the
// note-ons that should have caused it. All of the work is in the library (source/).

#include "Scan.h"

#include <cstdio>

int main (int argc, char** argv)
{
    std::vector<std::string> args (argv + 1, argv + argc);
    std::string out, err;
    const auto status = vexlo::scan::run (args, out, err);

    std::fwrite (out.data(), 1, out.size(), stdout);
    std::fwrite (err.data(), 1, err.size(), stderr);
    return std::fflush (stdout) == 0 ? status : 2;
}
