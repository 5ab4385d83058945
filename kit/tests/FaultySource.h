#pragma once

// What a deliberately faulty MIDI source makes of a pattern: where on the transport's time line
// it plays each note-on. Shared by the grading tests and the test suite's JACK source, which
// follows the transport.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexlo::kit::faulty
{
enum class Fault
{
    none,
    /** Every note-on at the start of the cycle that holds its frame. */
    periodBound,
    /** Each note-on up to 8 samples early or late. */
    jitter,
    /** A tempo 300 ppm slow: each note-on later than the one before by more. */
    drift,
    /** Every tenth note-on a cycle late. */
    lateNowAndThen,
    /** Every seventh note never played. */
    dropped,
    /** Every ninth note played twice. */
    doubled,
    /** Every note-on 64 samples late. */
    latency
};

inline const std::vector<std::pair<std::string, Fault>>& faults()
{
    static const std::vector<std::pair<std::string, Fault>> named {
        { "exact", Fault::none },
        { "period-bound", Fault::periodBound },
        { "jitter", Fault::jitter },
        { "drift", Fault::drift },
        { "late-now-and-then", Fault::lateNowAndThen },
        { "dropped", Fault::dropped },
        { "doubled", Fault::doubled },
        { "latency", Fault::latency },
    };
    return named;
}

inline std::optional<Fault> faultNamed (const std::string& name)
{
    for (const auto& [n, fault] : faults())
        if (n == name)
            return fault;

    return std::nullopt;
}

/** The transport frames at which the source plays note `index`, due at `frame`. */
inline std::vector<int64_t> playedAt (Fault fault, size_t index, int64_t frame, int64_t period)
{
    switch (fault)
    {
        case Fault::none:
            return { frame };
        case Fault::periodBound:
            return { frame - frame % period };
        case Fault::jitter:
            // Never before the transport's start, where nothing is played.
            return { std::max<int64_t> (0, frame + (int64_t) ((index * 2654435761u) >> 7) % 17 - 8) };
        case Fault::drift:
            return { frame + (frame * 300 + 500000) / 1000000 };
        case Fault::lateNowAndThen:
            return { index % 10 == 5 ? frame + period : frame };
        case Fault::dropped:
            return index % 7 == 3 ? std::vector<int64_t> {} : std::vector<int64_t> { frame };
        case Fault::doubled:
            return index % 9 == 4 ? std::vector<int64_t> { frame, frame } : std::vector<int64_t> { frame };
        case Fault::latency:
            return { frame + 64 };
    }

    return { frame };
}
} // namespace vexlo::kit::faulty
