// What the host-call fuzzer's parts share: reading an input, the framework's arithmetic that the
// model of the renderer follows, the bundle loaded for the whole run, and one input's host.

#pragma once

#include "Vst3TestHost.h"

#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexlo::hostcalls
{
using namespace Steinberg;
using namespace vexlo::testhost;

//==============================================================================
[[noreturn]] inline void fail (const char* format, ...) __attribute__ ((format (printf, 1, 2)));

inline void fail (const char* format, ...)
{
    std::fprintf (stderr, "host-call model disagrees: ");
    va_list args;
    va_start (args, format);
    std::vfprintf (stderr, format, args);
    va_end (args);
    std::fprintf (stderr, "\n");
    std::abort();
}

/** With VEXLO_FUZZ_TRACE set, every call the host makes is listed, to read a reproducer. */
inline const bool tracing = std::getenv ("VEXLO_FUZZ_TRACE") != nullptr;

inline void trace (const char* format, ...) __attribute__ ((format (printf, 1, 2)));

inline void trace (const char* format, ...)
{
    if (! tracing)
        return;

    va_list args;
    va_start (args, format);
    std::vfprintf (stderr, format, args);
    va_end (args);
    std::fprintf (stderr, "\n");
}

/** Lists a call before it is made, so that the last line names a call that never returned;
    traced() completes the line with its result. */
inline void traceCall (const char* format, ...) __attribute__ ((format (printf, 1, 2)));

inline void traceCall (const char* format, ...)
{
    if (! tracing)
        return;

    va_list args;
    va_start (args, format);
    std::vfprintf (stderr, format, args);
    va_end (args);
}

inline tresult traced (tresult result)
{
    if (tracing)
        std::fprintf (stderr, ": %d\n", result);

    return result;
}

/** Equality that NaN never satisfies, without the float-equal warning. */
template <typename T>
bool exactlyEqual (T a, T b)
{
    return std::equal_to<T>() (a, b);
}

//==============================================================================
/** Reads an input front to back; past its end every read answers zero, so that each input
    is a complete call sequence. */
class Input final
{
public:
    Input (const uint8_t* dataIn, size_t sizeIn)
        : data (dataIn),
          size (sizeIn)
    {
    }

    bool exhausted() const { return position >= size; }

    uint8_t byte() { return position < size ? data[position++] : 0; }

    bool flag() { return (byte() & 1) != 0; }

    template <typename T>
    T raw()
    {
        uint8_t bytes[sizeof (T)] {};

        for (auto& b : bytes)
            b = byte();

        T value;
        std::memcpy (&value, bytes, sizeof (T));
        return value;
    }

    /** A number from 0 to count - 1. */
    uint32_t below (uint32_t count)
    {
        if (count <= 1)
            return 0;

        if (count <= 0x100)
            return byte() % count;

        if (count <= 0x10000)
            return raw<uint16_t>() % count;

        return raw<uint32_t>() % count;
    }

    /** A value from the table when the next byte indexes it, otherwise one made from the
        following bytes. */
    template <typename T, size_t N, typename Make>
    T pick (const std::array<T, N>& table, Make&& make)
    {
        const auto choice = byte();
        return choice < N ? table[choice] : make (choice);
    }

    std::string bytes (size_t count)
    {
        count = std::min (count, size - std::min (position, size));
        std::string result (reinterpret_cast<const char*> (data + position), count);
        position += count;
        return result;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t position = 0;
};

constexpr auto nan = std::numeric_limits<double>::quiet_NaN();
constexpr auto infinity = std::numeric_limits<double>::infinity();
constexpr auto nanF = std::numeric_limits<float>::quiet_NaN();
constexpr auto infinityF = std::numeric_limits<float>::infinity();

/** A parameter value: the interesting ones, evenly spaced ones in 0..1, or any double. */
inline double parameterValue (Input& in)
{
    static constexpr std::array<double, 20> table { 0.0, 1.0, 0.5, 0.25, 0.75, 0.9, 0.1, 1.0 / 3.0, 0.49999997, 0.50000006, -0.5, 1.5, 1.0e300, -1.0e300, 4.9e-324, nan, infinity, -infinity, 0.999, 0.0005 };

    return in.pick (table, [&] (uint8_t choice)
                    { return choice < 0xf0 ? (double (choice) - double (table.size())) / (double (0xef) - double (table.size()))
                                           : in.raw<double>(); });
}

/** A note's velocity as a host sends it, 0..1 normally. */
inline float noteVelocity (Input& in)
{
    static constexpr std::array<float, 16> table { 1.0f, 0.0f, 100.0f / 127.0f, 1.0f / 127.0f, 0.5f / 127.0f, 1.5f / 127.0f, 126.5f / 127.0f, 0.4f / 127.0f, -0.1f, 2.0f, nanF, infinityF, -infinityF, 1.0e-45f, 64.0f / 127.0f, 1.0e30f };

    return in.pick (table, [&] (uint8_t choice)
                    { return choice < 0xf0 ? (float (choice) - float (table.size())) / 127.0f : in.raw<float>(); });
}

//==============================================================================
/** The framework's arithmetic between a host's normalised value and what the renderer reads,
    reproduced operation for operation (juce_NormalisableRange.h, juce_RangedAudioParameter.cpp,
    juce_AudioParameterBool.cpp, juce_AudioProcessorValueTreeState.cpp, juce_VST3Common.h). */
namespace framework
{
    template <typename T>
    T limit (T low, T high, T value)
    {
        return value < low ? low : (high < value ? high : value);
    }

    template <typename T>
    bool approximatelyEqual (T a, T b)
    {
        if (! (std::isfinite (a) && std::isfinite (b)))
            return exactlyEqual (a, b);

        const auto diff = std::abs (a - b);
        return diff <= std::numeric_limits<T>::min() || diff <= std::numeric_limits<T>::epsilon() * std::max (std::abs (a), std::abs (b));
    }

    /** NormalisableRange<float> (start, end, interval) with skew 1: from 0..1, snapped. */
    inline float fromNormalised (float start, float end, float interval, float normalised)
    {
        const auto proportion = limit (0.0f, 1.0f, limit (0.0f, 1.0f, normalised));
        auto v = start + (end - start) * proportion;
        v = start + interval * std::floor ((v - start) / interval + 0.5f);
        return (v <= start || end <= start) ? start : (v >= end ? end : v);
    }

    inline float toNormalised (float start, float end, float interval, float value)
    {
        auto v = start + interval * std::floor ((value - start) / interval + 0.5f);
        v = (v <= start || end <= start) ? start : (v >= end ? end : v);
        return limit (0.0f, 1.0f, (v - start) / (end - start));
    }

    inline float gainDb (float normalised) { return fromNormalised (-60.0f, 0.0f, 0.1f, normalised); }

    /** AudioParameterFloat::getValue() after setValue (v). */
    inline float gainValueAfterSet (float v) { return toNormalised (-60.0f, 0.0f, 0.1f, gainDb (v)); }

    /** The renderer's reading of a switch: the denormalised value above one half. */
    inline bool switchIsOn (float normalised) { return fromNormalised (0.0f, 1.0f, 1.0f, normalised) > 0.5f; }

    inline float amplitude (float db) { return db > -100.0f ? std::pow (10.0f, db * 0.05f) : 0.0f; }

    /** A VST3 note velocity as the 7-bit MIDI velocity the processor sees. */
    inline int midiVelocity (float velocity)
    {
        const auto scaled = limit (0.0f, 127.0f, velocity * 127.0f);
        const auto shifted = double (scaled) + 6755399441055744.0;
        int32_t rounded;
        std::memcpy (&rounded, &shifted, sizeof (rounded));
        return limit (0, 127, int (uint8_t (rounded)));
    }
} // namespace framework

//==============================================================================
constexpr Vst::ParamID gainId = 3165055;
constexpr Vst::ParamID polarityId = 539953328;
constexpr Vst::ParamID velocityId = 2134260957;
constexpr Vst::ParamID bypassId = 1652125811;
constexpr Vst::ParamID midiCcBase = 0x6D636D00;

enum ParameterIndex
{
    gain,
    polarity,
    velocity,
    bypass,
    numParameters
};

constexpr std::array<Vst::ParamID, numParameters> parameterIds { gainId, polarityId, velocityId, bypassId };
constexpr std::array<const char*, numParameters> parameterNames { "gain", "polarity", "velocity", "bypass" };

inline std::optional<size_t> indexOfParameter (Vst::ParamID id)
{
    for (size_t i = 0; i < parameterIds.size(); ++i)
        if (parameterIds[i] == id)
            return i;

    return {};
}

inline Vst::ParamID parameterId (Input& in)
{
    static constexpr std::array<Vst::ParamID, 16> table { gainId, polarityId, velocityId, bypassId, midiCcBase, midiCcBase + 7, midiCcBase + 128, midiCcBase + 129, midiCcBase + 130 + 1, midiCcBase + 3 * 130 + 128, midiCcBase + 15 * 130 + 129, midiCcBase + 16 * 130, 0, 1, 2079, 0xffffffff };

    return in.pick (table, [&] (uint8_t)
                    { return in.raw<Vst::ParamID>(); });
}

/** What the host knows of one parameter: the value its getValue() answers, when known. */
struct Known
{
    bool known = true;
    float value = 0.0f;
};

using ParameterValues = std::array<Known, numParameters>;

inline ParameterValues defaultValues()
{
    ParameterValues values;
    values[gain].value = 1.0f;
    return values;
}

/** setValueAndNotifyIfChanged (param, v) in the framework's VST3 client. */
inline void setParameter (ParameterValues& values, size_t index, float v)
{
    auto& p = values[index];

    if (p.known && framework::approximatelyEqual (p.value, v))
        return;

    p.known = true;
    p.value = index == gain ? framework::gainValueAfterSet (v) : v;
}

//==============================================================================
/** The speaker arrangements a host may ask for. */
struct Arrangement
{
    std::vector<Vst::SpeakerArrangement> inputs, outputs;
};

inline Arrangement arrangement (Input& in)
{
    using namespace Vst::SpeakerArr;

    switch (in.below (10))
    {
        case 0:
            return { {}, { kMono } };
        case 1:
            return { {}, { kStereo } };
        case 2:
            return { {}, { k51 } };
        case 3:
            return { {}, {} };
        case 4:
            return { {}, { k40Music } };
        case 5:
            return { {}, { kEmpty } };
        case 6:
            return { {}, { kStereo, kStereo } };
        case 7:
            return { { kStereo }, { kStereo } };
        case 8:
            return { {}, { kMono, kMono } };
        default:
            return { {}, { in.raw<Vst::SpeakerArrangement>() } };
    }
}

//==============================================================================
/** The bundle, loaded once for the whole run, and the host's application object. */
struct Bundle
{
    VST3::Hosting::Module::Ptr module;
    Vst::HostApplication hostApplication;
    ComponentHandler componentHandler;
    FUID componentClass, controllerClass;
    IPtr<Vst::IComponent> resident;
};

inline Bundle* bundle = nullptr;

//==============================================================================
/** One input's host: the objects it holds, what it told them and what it expects of them. */
class Session final
{
public:
    explicit Session (Input& inputIn)
        : in (inputIn)
    {
    }

    ~Session()
    {
        // A host closes the editors, disconnects and terminates what is left.
        views.clear();
        terminateController (true);
        terminateComponent (true);
    }

    void run()
    {
        for (int step = 0; step < maxSteps && ! in.exhausted(); ++step)
            perform (in.below (24));
    }

private:
    static constexpr int maxSteps = 64;
    static constexpr int maxCreations = 3;
    static constexpr int maxViews = 4;

    void perform (uint32_t call);

    //==============================================================================
    void createComponent();

    void initialiseComponent();

    /** Terminates before or after disconnecting; either way the connections are gone before
        the host lets go, as a host that held on to them would keep both objects alive. */
    void terminateComponent (bool disconnectFirst);

    void createController();

    void initialiseController();

    void terminateController (bool disconnectFirst);

    /** Bit 0 connects the component to the controller, bit 1 the controller to the component,
        bit 2 chooses which goes first. */
    void connect (uint8_t which);

    void disconnect (uint8_t which);

    bool componentReady() const { return component != nullptr && componentInitialised; }

    bool controllerFollowsComponent() const { return controller != nullptr && component != nullptr && controllerBoundTo == componentGeneration; }

    //==============================================================================
    void setActive (bool state);

    void setProcessing (bool state);

    void activateBus();

    void setBusArrangements();

    void learnChannelCount();

    void setupProcessing();

    //==============================================================================
    void process();

    int32 sampleOffset (int32 numSamples);

    /** Every sample is silent except where a note-on lands (its offset clamped into the block),
        where every channel holds the same value; with every parameter known, that value is
        gain * (-1 with polarity) * (velocity / 127 with velocity on), and silence when bypassed. */
    template <typename SampleAt>
    void checkBlock (int32 numSamples, EventList* events, SampleAt&& sampleAt);

    //==============================================================================
    void getState();

    /** The document holds the values the renderer reads, where the host knows them. */
    void checkSavedValues (const std::array<double, 3>& stored) const;

    /** The blob the processor writes, then the framework's trailer. The child that each
        parameter follows (the last one carrying its ID) holds a number that reads back; every
        other child, one of no parameter or an earlier one with a parameter's ID, is written
        back as the restored document had it, whatever its value says. Returns the values of
        gain, polarity and velocity. */
    static std::array<double, 3> checkSavedState (const std::string& bytes);

    /** Bytes for a state restore: the instance's own state, intact or damaged, or made up. */
    std::pair<std::string, bool> stateToRestore();

    void setComponentState();

    void setControllerState();

    //==============================================================================
    void queryMidiMapping();

    void setParameterOnController();

    //==============================================================================
    void createView();

    IPtr<IPlugView> someView();

    void scaleView();

    void sizeView();

    void releaseView();

    //==============================================================================
    struct Saved
    {
        std::string bytes;
        ParameterValues values;
    };

    Input& in;

    IPtr<Vst::IComponent> component;
    IPtr<Vst::IAudioProcessor> processor;
    IPtr<Vst::IConnectionPoint> componentPoint;
    bool componentInitialised = false;
    int componentGeneration = 0, componentsCreated = 0;

    IPtr<Vst::IEditController> controller;
    IPtr<Vst::IConnectionPoint> controllerPoint;
    int controllerGeneration = 0, controllersCreated = 0;

    // Who holds whom: the component keeps the first controller connected to it until it is
    // disconnected; the controller keeps the processor of the first component it is
    // connected to for good, and that component itself until it is disconnected.
    // Generations count from 1; 0 is none.
    bool componentConnected = false, controllerConnected = false;
    int componentKnowsController = 0;
    int controllerBoundTo = 0, controllerHolds = 0;
    bool controllerPlaying = false;

    int32 maxBlock = 0;
    int32 sampleSize = Vst::kSample32;
    int32 channels = 2;
    bool outputBusActive = false, midiInputActive = true;
    ParameterValues values = defaultValues();
    std::optional<Saved> saved;

    std::vector<IPtr<IPlugView>> views;
    int viewsCreated = 0;
};
} // namespace vexlo::hostcalls
