// The framework's trailer at the end of Vexlo's VST3 state (its private data: the bypass), as
// a damaged or hostile project file can hold it. A trailer that is not exactly one readable
// tree counts as missing: the bypass keeps its state, the plug-in's own state in front of it
// restores as usual, and reading it costs no more memory than its bytes.

#include "Vst3BundleFixture.h"
#include "Vst3StateBytes.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace Steinberg;

using namespace vexlo::statebytes;
using namespace vexlo::testhost;

namespace
{
//==============================================================================
// The framework's binary tree: a type, its properties (a name and a value each) and its
// children, every count a compressed int (a byte count, its top bit the sign, then the bytes).

std::string text (const std::string& s)
{
    return s + std::string (1, '\0');
}

std::string compressed (int64_t value)
{
    auto magnitude = static_cast<uint64_t> (value < 0 ? -value : value);
    std::string bytes;

    for (; magnitude > 0; magnitude >>= 8)
        bytes += static_cast<char> (magnitude & 0xff);

    return std::string (1, static_cast<char> (bytes.size() | (value < 0 ? 0x80 : 0))) + bytes;
}

std::string boolValue (bool value)
{
    return compressed (1) + std::string (1, value ? '\x02' : '\x03');
}

/** The start of every trailer the framework writes: its type and one property, the bypass. */
std::string privateDataWithBypass (bool bypassed)
{
    return text (trailerIdentifier) + compressed (1) + text ("Bypass") + boolValue (bypassed);
}

/** A child with no properties and the given count of children of its own. */
std::string childClaiming (int64_t numChildren)
{
    return text ("c") + compressed (0) + compressed (numChildren);
}

std::string repeated (const std::string& s, int times)
{
    std::string result;

    for (int i = 0; i < times; ++i)
        result += s;

    return result;
}

//==============================================================================
// The most memory the process asked for since a point: what a count read from a file would
// make it ask for shows here even when none of it is touched. The sanitizers' allocators count
// every allocation through their hooks, in the trees built with them; the peak of the address
// space, which other trees could read, would miss an allocation smaller than what was freed
// before it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXLO_COUNTS_ALLOCATIONS 1
#endif
#endif

#if VEXLO_COUNTS_ALLOCATIONS
std::atomic<int64_t> heldBytes { 0 };
std::atomic<int64_t> peakHeldBytes { 0 };

void countAllocation (const volatile void*, size_t size)
{
    const auto held = heldBytes += static_cast<int64_t> (size);
    auto peak = peakHeldBytes.load();

    while (held > peak && ! peakHeldBytes.compare_exchange_weak (peak, held))
    {
    }
}

void countRelease (const volatile void* block)
{
    if (block != nullptr && __sanitizer_get_ownership (block) != 0)
        heldBytes -= static_cast<int64_t> (__sanitizer_get_allocated_size (block));
}

// The hooks go in before main, while the process has one thread.
const bool allocationsCounted = __sanitizer_install_malloc_and_free_hooks (countAllocation, countRelease) != 0;

struct AllocationPeak
{
    AllocationPeak() { peakHeldBytes = heldBytes.load(); }

    int64_t bytesAbove() const { return peakHeldBytes.load() - start; }

    const int64_t start = heldBytes.load();
};
#endif

//==============================================================================
TEST_F (Vst3Bundle, DamagedPrivateDataSizeCountsAsNoTrailer)
{
    std::string saved;

    {
        Instance instance;
        instance.setState (blob (paramsDocument ("-30.0", "1.0", "0.0")));
        saved = instance.getState();
    }

    uint64_t privateSize = 0;
    std::memcpy (&privateSize, saved.data() + saved.size() - 23, 8);
    const auto largestThatFits = static_cast<uint64_t> (saved.size()) - 15 - 16;

    const struct
    {
        const char* name;
        std::string state;
    } cases[] = {
        { "top byte changed", withPrivateDataSize (saved, privateSize | (uint64_t { 0x80 } << 56)) },
        { "one byte more than the stream holds", withPrivateDataSize (saved, largestThatFits + 1) },
        { "all ones", withPrivateDataSize (saved, ~uint64_t { 0 }) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Instance instance;
        EXPECT_EQ (instance.setState (c.state), kResultOk);

        // The stream goes to the plug-in whole, and its own blob restores.
        EXPECT_DOUBLE_EQ (instance.controller->getParamNormalized (gainId), 0.5);
        EXPECT_EQ (instance.controller->getParamNormalized (polarityId), 1.0);
    }
}

// A trailer the framework wrote, and one of the same shape written here: the bypass each holds
// is restored, so that the damaged ones below differ from these only by their damage.
TEST_F (Vst3Bundle, TrailerThatReadsWholeSetsTheBypass)
{
    const auto ownBlob = blob (paramsDocument ("-30.0", "1.0", "0.0"));

    for (const auto bypassed : { false, true })
    {
        SCOPED_TRACE (bypassed ? "bypassed" : "not bypassed");
        std::string saved;

        {
            Instance instance;
            instance.setState (ownBlob);
            ASSERT_EQ (instance.controller->setParamNormalized (bypassId, bypassed ? 1.0 : 0.0), kResultOk);
            saved = instance.getState();
        }

        EXPECT_EQ (saved, withTrailer (ownBlob, privateDataWithBypass (bypassed) + compressed (0)));

        Instance restored;
        ASSERT_EQ (restored.controller->setParamNormalized (bypassId, bypassed ? 0.0 : 1.0), kResultOk);
        EXPECT_EQ (restored.setState (saved), kResultOk);
        EXPECT_EQ (restored.controller->getParamNormalized (bypassId), bypassed ? 1.0 : 0.0);
        EXPECT_EQ (restored.getState(), saved);
    }
}

// Trailers whose counts and lengths claim more than their bytes hold, at every level. Each
// turns the bypass off before its damage, and each is refused whole: the bypass stays on, the
// own state restores, the state saved afterwards is the one a sound trailer gives, and (in the
// sanitizer trees) the memory asked for never grows by more than a few megabytes.
TEST_F (Vst3Bundle, TrailerThatClaimsMoreThanItsBytesCountsAsMissing)
{
    const auto ownBlob = blob (paramsDocument ("-30.0", "1.0", "0.0"));
    const auto bypassOff = privateDataWithBypass (false);
    const auto headerWithProperties = [] (int64_t count)
    { return text (trailerIdentifier) + compressed (count) + text ("Bypass") + boolValue (false); };
    constexpr int64_t largest = INT_MAX;

    const struct
    {
        const char* name;
        std::string privateData;
    } cases[] = {
        { "found by fuzzing: 1.6 billion children", bypassOff + compressed (1634992128) },
        { "the largest count of children", bypassOff + compressed (largest) },
        { "more children than bytes left", bypassOff + compressed (5) + childClaiming (0) },
        { "two children, one there", bypassOff + compressed (2) + childClaiming (0) },
        { "a negative count of children", bypassOff + compressed (-1) },
        { "the most negative count of children", bypassOff + std::string ("\x84\x00\x00\x00\x80", 5) },
        { "the largest count of properties", headerWithProperties (largest) + compressed (0) },
        { "two properties, one there", headerWithProperties (2) + compressed (0) },
        { "a string claiming the largest length", headerWithProperties (2) + text ("Name") + compressed (largest) + "\x05" + text ("abc") + compressed (0) },
        { "binary data claiming the largest length", headerWithProperties (2) + text ("Data") + compressed (largest) + "\x08" + "xyz" + compressed (0) },
        { "an array claiming the largest count", headerWithProperties (2) + text ("List") + compressed (6) + "\x07" + compressed (largest) + compressed (0) },
        { "nested: a child claiming 1.6 billion children", bypassOff + compressed (1) + childClaiming (1634992128) },
        { "nested: a child's child claiming the largest count", bypassOff + compressed (1) + childClaiming (1) + childClaiming (largest) },
        { "children nested 100,000 deep", bypassOff + compressed (1) + repeated (childClaiming (1), 100000) + childClaiming (0) },
        { "arrays nested 100,000 deep", headerWithProperties (2) + text ("List") + repeated (compressed (1) + "\x07" + compressed (1), 100000) + compressed (0) + compressed (0) },
        { "one byte short", (bypassOff + compressed (0)).substr (0, bypassOff.size()) },
        { "a byte after the tree", bypassOff + compressed (0) + std::string (1, '\0') },
        { "no type", compressed (1) + text ("Bypass") + boolValue (false) + compressed (0) },
    };

    std::string expected;

    {
        Instance instance;
        instance.setState (ownBlob);
        ASSERT_EQ (instance.controller->setParamNormalized (bypassId, 1.0), kResultOk);
        expected = instance.getState();
    }

#if VEXLO_COUNTS_ALLOCATIONS
    const AllocationPeak restoring;
#endif

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Instance instance;
        ASSERT_EQ (instance.controller->setParamNormalized (bypassId, 1.0), kResultOk);

        EXPECT_EQ (instance.setState (withTrailer (ownBlob, c.privateData)), kResultOk);

        EXPECT_EQ (instance.controller->getParamNormalized (bypassId), 1.0);
        EXPECT_DOUBLE_EQ (instance.controller->getParamNormalized (gainId), 0.5);
        EXPECT_EQ (instance.controller->getParamNormalized (polarityId), 1.0);
        EXPECT_EQ (instance.getState(), expected);
    }

#if VEXLO_COUNTS_ALLOCATIONS
    constexpr int64_t megabyte = 1 << 20;
    EXPECT_LT (restoring.bytesAbove(), 64 * megabyte);

    // The measure sees memory asked for and never touched, as the framework's storage for a
    // count would be.
    // Called through a pointer the compiler cannot see through, so that it is not left out.
    void* (*volatile allocate) (size_t) = std::malloc;
    const AllocationPeak untouched;
    void* const block = allocate (256 * megabyte);
    EXPECT_NE (block, nullptr);
    std::free (block);
    EXPECT_GE (untouched.bytesAbove(), 256 * megabyte);
#endif
}
} // namespace
