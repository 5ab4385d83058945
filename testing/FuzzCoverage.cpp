// Coverage for libFuzzer that only the fuzzing thread counts.
//
// A bundle under test runs the framework's message and timer threads beside the fuzzer. With the
// compiler's inline counters, whatever those threads happened to reach while an input ran would
// count as that input's coverage, and two runs from the same seed would keep different inputs.
// Every module of a fuzzing tree is compiled with guard callbacks instead, and links this file
// in their place (--wrap): each module counts its edges in counters of its own, registered with
// libFuzzer as its inline counters, and only on the thread that loaded it. The fuzzer's
// executable is loaded by its main thread, and it loads the bundle from the same thread. The
// comparison callbacks are passed on from that thread only, too.
//
// This file is compiled without instrumentation: it runs inside every instrumented edge.

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C"
{
    void __sanitizer_cov_8bit_counters_init (uint8_t* start, uint8_t* stop);

    void __real___sanitizer_cov_trace_cmp1 (uint8_t, uint8_t);
    void __real___sanitizer_cov_trace_cmp2 (uint16_t, uint16_t);
    void __real___sanitizer_cov_trace_cmp4 (uint32_t, uint32_t);
    void __real___sanitizer_cov_trace_cmp8 (uint64_t, uint64_t);
    void __real___sanitizer_cov_trace_const_cmp1 (uint8_t, uint8_t);
    void __real___sanitizer_cov_trace_const_cmp2 (uint16_t, uint16_t);
    void __real___sanitizer_cov_trace_const_cmp4 (uint32_t, uint32_t);
    void __real___sanitizer_cov_trace_const_cmp8 (uint64_t, uint64_t);
    void __real___sanitizer_cov_trace_switch (uint64_t, uint64_t*);
}

namespace
{
// Room for every edge of the largest module; only the pages in use are ever touched. Counter 0
// belongs to no edge: it takes the edges of code that runs before its module is initialised.
constexpr size_t maximumEdges = size_t { 1 } << 26;

uint8_t noCounters[1];
uint8_t* counters = noCounters;
uint32_t edgesNumbered = 0;
pthread_t countingThread;

bool onCountingThread()
{
    return counters != noCounters && pthread_equal (pthread_self(), countingThread) != 0;
}
} // namespace

extern "C"
{
    void __wrap___sanitizer_cov_trace_pc_guard_init (uint32_t* start, uint32_t* stop)
    {
        // Called once for each module, possibly again with the same guards.
        if (start == stop || *start != 0)
            return;

        if (counters == noCounters)
        {
            void* memory = mmap (nullptr, maximumEdges, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);

            if (memory == MAP_FAILED)
            {
                std::fputs ("FuzzCoverage: cannot reserve the coverage counters\n", stderr);
                std::abort();
            }

            counters = static_cast<uint8_t*> (memory);
            countingThread = pthread_self();
        }

        const auto count = static_cast<size_t> (stop - start);

        if (edgesNumbered + 1 + count > maximumEdges)
        {
            std::fputs ("FuzzCoverage: more edges than counters\n", stderr);
            std::abort();
        }

        const auto first = edgesNumbered + 1;

        for (size_t i = 0; i < count; ++i)
            start[i] = static_cast<uint32_t> (first + i);

        edgesNumbered += static_cast<uint32_t> (count);
        __sanitizer_cov_8bit_counters_init (counters + first, counters + first + count);
    }

    void __wrap___sanitizer_cov_trace_pc_guard (uint32_t* guard)
    {
        if (pthread_equal (pthread_self(), countingThread) != 0)
            ++counters[*guard];
    }

// The comparisons pass on as tail calls, so that libFuzzer sees the compared code's address.
#define VEXLO_PASS_ON_FROM_COUNTING_THREAD(name, type)                   \
    void __wrap___sanitizer_cov_##name (type a, type b)                  \
    {                                                                    \
        if (! onCountingThread())                                        \
            return;                                                      \
        [[clang::musttail]] return __real___sanitizer_cov_##name (a, b); \
    }

    VEXLO_PASS_ON_FROM_COUNTING_THREAD (trace_cmp1, uint8_t)
    VEXLO_PASS_ON_FROM_COUNTING_THREAD (trace_cmp2, uint16_t)
    VEXLO_PASS_ON_FROM_COUNTING_THREAD (trace_cmp4, uint32_t)
    VEXLO_PASS_ON_FROM_COUNTING_THREAD (trace_cmp8, uint64_t)
    VEXLO_PASS_ON_FROM_COUNTING_THREAD (trace_const_cmp1, uint8_t)
    VEXLO_PASS_ON_FROM_COUNTING_THREAD (trace_const_cmp2, uint16_t)
    VEXLO_PASS_ON_FROM_COUNTING_THREAD (trace_const_cmp4, uint32_t)
    VEXLO_PASS_ON_FROM_COUNTING_THREAD (trace_const_cmp8, uint64_t)

#undef VEXLO_PASS_ON_FROM_COUNTING_THREAD

    void __wrap___sanitizer_cov_trace_switch (uint64_t value, uint64_t* cases)
    {
        if (! onCountingThread())
            return;

        [[clang::musttail]] return __real___sanitizer_cov_trace_switch (value, cases);
    }
}
