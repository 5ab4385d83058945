#pragma once

// For the fuzzers that load a built plug-in: a write to a pipe or socket whose reader is gone
// raises SIGPIPE, which ends the process at once, with no stack and no input kept. Here it prints
// the writing thread's name and stack, then aborts, which libFuzzer reports with the input.

#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace vexlo::testhost
{
inline void reportBrokenPipes()
{
    struct sigaction action;
    std::memset (&action, 0, sizeof (action));
    action.sa_handler = [] (int)
    {
        char name[32] = "unnamed";
        pthread_getname_np (pthread_self(), name, sizeof (name));
        constexpr char what[] = "SIGPIPE: a write to a pipe or socket whose reader is gone, on the thread \"";
        [[maybe_unused]] auto written = write (STDERR_FILENO, what, sizeof (what) - 1);
        written = write (STDERR_FILENO, name, strlen (name));
        written = write (STDERR_FILENO, "\":\n", 3);
        __sanitizer_print_stack_trace();
        std::abort();
    };
    sigemptyset (&action.sa_mask);
    sigaction (SIGPIPE, &action, nullptr);
}
} // namespace vexlo::testhost
