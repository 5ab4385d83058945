// libFuzzer target: the built Vexlo.vst3, loaded once as a host loads it, driven through VST3
// interfaces in whatever order each input's bytes choose: creating, initialising, connecting,
// disconnecting and terminating the component and the controller; activation, processing
// state, bus activation and arrangements; processing set-ups, blocks with note events and
// parameter changes; saved states restored intact, truncated, damaged or made up; MIDI
// mapping queries, controller parameters and editor views that are never attached. Besides
// the sanitizers' checks, every rendered block is compared with a model of the renderer that
// follows the parameter values the host set, and a disagreement ends the run with a message.
//
// CTest runs a fixed number of inputs from a fixed seed. To fuzz for a time, from the repository:
//
//     export LSAN_OPTIONS=suppressions=$PWD/testing/lsan-fontconfig.supp
//     mkdir -p /tmp/host-calls-corpus
//     build/asan/instrument/tests/VexloFuzzHostCalls -max_total_time=3600 -timeout=2 -max_len=2048 \
//         /tmp/host-calls-corpus instrument/fuzz-corpus/host-calls
//
// then merge what it found into the corpus kept here:
//
//     build/asan/instrument/tests/VexloFuzzHostCalls -merge=1 -use_counters=0 -max_len=2048 \
//         instrument/fuzz-corpus/host-calls /tmp/host-calls-corpus
//
// VEXLO_FUZZ_TRACE=1 lists the calls an input makes, e.g. those of a crash reproducer.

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

using namespace Steinberg;
using namespace vexlo::testhost;

namespace
{
//==============================================================================
[[noreturn]] void fail (const char* format, ...) __attribute__ ((format (printf, 1, 2)));

void fail (const char* format, ...)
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
const bool tracing = std::getenv ("VEXLO_FUZZ_TRACE") != nullptr;

void trace (const char* format, ...) __attribute__ ((format (printf, 1, 2)));

void trace (const char* format, ...)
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
void traceCall (const char* format, ...) __attribute__ ((format (printf, 1, 2)));

void traceCall (const char* format, ...)
{
    if (! tracing)
        return;

    va_list args;
    va_start (args, format);
    std::vfprintf (stderr, format, args);
    va_end (args);
}

tresult traced (tresult result)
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
double parameterValue (Input& in)
{
    static constexpr std::array<double, 20> table { 0.0, 1.0, 0.5, 0.25, 0.75, 0.9, 0.1, 1.0 / 3.0, 0.49999997, 0.50000006, -0.5, 1.5, 1.0e300, -1.0e300, 4.9e-324, nan, infinity, -infinity, 0.999, 0.0005 };

    return in.pick (table, [&] (uint8_t choice)
                    { return choice < 0xf0 ? (double (choice) - double (table.size())) / (double (0xef) - double (table.size()))
                                           : in.raw<double>(); });
}

/** A note's velocity as a host sends it, 0..1 normally. */
float noteVelocity (Input& in)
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
    float fromNormalised (float start, float end, float interval, float normalised)
    {
        const auto proportion = limit (0.0f, 1.0f, limit (0.0f, 1.0f, normalised));
        auto v = start + (end - start) * proportion;
        v = start + interval * std::floor ((v - start) / interval + 0.5f);
        return (v <= start || end <= start) ? start : (v >= end ? end : v);
    }

    float toNormalised (float start, float end, float interval, float value)
    {
        auto v = start + interval * std::floor ((value - start) / interval + 0.5f);
        v = (v <= start || end <= start) ? start : (v >= end ? end : v);
        return limit (0.0f, 1.0f, (v - start) / (end - start));
    }

    float gainDb (float normalised) { return fromNormalised (-60.0f, 0.0f, 0.1f, normalised); }

    /** AudioParameterFloat::getValue() after setValue (v). */
    float gainValueAfterSet (float v) { return toNormalised (-60.0f, 0.0f, 0.1f, gainDb (v)); }

    /** The renderer's reading of a switch: the denormalised value above one half. */
    bool switchIsOn (float normalised) { return fromNormalised (0.0f, 1.0f, 1.0f, normalised) > 0.5f; }

    float amplitude (float db) { return db > -100.0f ? std::pow (10.0f, db * 0.05f) : 0.0f; }

    /** A VST3 note velocity as the 7-bit MIDI velocity the processor sees. */
    int midiVelocity (float velocity)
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

std::optional<size_t> indexOfParameter (Vst::ParamID id)
{
    for (size_t i = 0; i < parameterIds.size(); ++i)
        if (parameterIds[i] == id)
            return i;

    return {};
}

Vst::ParamID parameterId (Input& in)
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

ParameterValues defaultValues()
{
    ParameterValues values;
    values[gain].value = 1.0f;
    return values;
}

/** setValueAndNotifyIfChanged (param, v) in the framework's VST3 client. */
void setParameter (ParameterValues& values, size_t index, float v)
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

Arrangement arrangement (Input& in)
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

Bundle* bundle = nullptr;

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

    void perform (uint32_t call)
    {
        switch (call)
        {
            case 0:
                createComponent();
                break;
            case 1:
                initialiseComponent();
                break;
            case 2:
                terminateComponent (in.flag());
                break;
            case 3:
                createController();
                break;
            case 4:
                initialiseController();
                break;
            case 5:
                terminateController (in.flag());
                break;
            case 6:
                connect (in.byte());
                break;
            case 7:
                disconnect (in.byte());
                break;
            case 8:
                setActive (in.flag());
                break;
            case 9:
                setProcessing (in.flag());
                break;
            case 10:
                activateBus();
                break;
            case 11:
                setBusArrangements();
                break;
            case 12:
                setupProcessing();
                break;
            case 13:
            case 14:
                process();
                break;
            case 15:
                getState();
                break;
            case 16:
                setComponentState();
                break;
            case 17:
                setControllerState();
                break;
            case 18:
                queryMidiMapping();
                break;
            case 19:
                setParameterOnController();
                break;
            case 20:
                createView();
                break;
            case 21:
                scaleView();
                break;
            case 22:
                sizeView();
                break;
            default:
                releaseView();
                break;
        }
    }

    //==============================================================================
    void createComponent()
    {
        if (component != nullptr || componentsCreated >= maxCreations)
            return;

        void* object = nullptr;

        if (bundle->module->getFactory().get()->createInstance (bundle->componentClass.toTUID(), Vst::IComponent::iid, &object) != kResultOk || object == nullptr)
            fail ("the factory did not create a component");

        ++componentsCreated;
        ++componentGeneration;
        component = owned (static_cast<Vst::IComponent*> (object));
        processor = FUnknownPtr<Vst::IAudioProcessor> (component);
        componentPoint = FUnknownPtr<Vst::IConnectionPoint> (component);

        if (processor == nullptr || componentPoint == nullptr)
            fail ("the component lacks IAudioProcessor or IConnectionPoint");

        trace ("component %d created", componentGeneration);
        componentInitialised = false;
        componentKnowsController = 0;
        maxBlock = 0;
        sampleSize = Vst::kSample32;
        channels = 2;
        outputBusActive = false;
        midiInputActive = true;
        values = defaultValues();
    }

    void initialiseComponent()
    {
        if (component == nullptr)
            return;

        traceCall ("component->initialize");
        traced (component->initialize (&bundle->hostApplication));
        componentInitialised = true;
    }

    /** Terminates before or after disconnecting; either way the connections are gone before
        the host lets go, as a host that held on to them would keep both objects alive. */
    void terminateComponent (bool disconnectFirst)
    {
        if (component == nullptr)
            return;

        if (disconnectFirst)
            disconnect (3);

        traceCall ("component->terminate");
        traced (component->terminate());

        if (! disconnectFirst)
            disconnect (3);

        // Released by the host and not held by the controller, the component is destroyed,
        // and its destructor stops the controller it knows from playing.
        if (controllerHolds != componentGeneration && componentKnowsController != 0 && componentKnowsController == controllerGeneration)
            controllerPlaying = false;

        processor = nullptr;
        componentPoint = nullptr;
        component = nullptr;
        componentInitialised = false;
        componentConnected = controllerConnected = false;
    }

    void createController()
    {
        if (controller != nullptr || controllersCreated >= maxCreations)
            return;

        void* object = nullptr;

        if (bundle->module->getFactory().get()->createInstance (bundle->controllerClass.toTUID(), Vst::IEditController::iid, &object) != kResultOk || object == nullptr)
            fail ("the factory did not create a controller");

        ++controllersCreated;
        ++controllerGeneration;
        controller = owned (static_cast<Vst::IEditController*> (object));
        controllerPoint = FUnknownPtr<Vst::IConnectionPoint> (controller);

        if (controllerPoint == nullptr)
            fail ("the controller lacks IConnectionPoint");

        trace ("controller %d created", controllerGeneration);
        controllerBoundTo = 0;
        controllerHolds = 0;
        controllerPlaying = false;
    }

    void initialiseController()
    {
        if (controller == nullptr)
            return;

        traceCall ("controller->initialize");
        traced (controller->initialize (&bundle->hostApplication));
        controller->setComponentHandler (&bundle->componentHandler);
    }

    void terminateController (bool disconnectFirst)
    {
        if (controller == nullptr)
            return;

        // Views hold on to the controller's processor: a host closes them first.
        views.clear();

        if (disconnectFirst)
            disconnect (3);

        traceCall ("controller->terminate");
        traced (controller->terminate());

        if (! disconnectFirst)
            disconnect (3);

        controllerPoint = nullptr;
        controller = nullptr;
        controllerBoundTo = 0;
        componentConnected = controllerConnected = false;
    }

    /** Bit 0 connects the component to the controller, bit 1 the controller to the component,
        bit 2 chooses which goes first. */
    void connect (uint8_t which)
    {
        if (component == nullptr || controller == nullptr)
            return;

        const auto componentSide = [&]
        {
            if ((which & 1) == 0)
                return;

            traceCall ("component->connect (controller)");
            traced (componentPoint->connect (controllerPoint));
            componentConnected = true;

            if (componentKnowsController == 0)
                componentKnowsController = controllerGeneration;
        };

        const auto controllerSide = [&]
        {
            if ((which & 2) == 0)
                return;

            traceCall ("controller->connect (component)");
            const auto result = traced (controllerPoint->connect (componentPoint));

            if (result == kResultOk)
                controllerHolds = componentGeneration;

            controllerConnected = true;

            // The controller takes the processor of the first component it is connected to.
            if (controllerBoundTo == 0)
                controllerBoundTo = componentGeneration;
        };

        if ((which & 4) == 0)
        {
            componentSide();
            controllerSide();
        }
        else
        {
            controllerSide();
            componentSide();
        }
    }

    void disconnect (uint8_t which)
    {
        if (component == nullptr || controller == nullptr)
            return;

        if ((which & 1) != 0 && componentConnected)
        {
            traceCall ("component->disconnect (controller)");
            traced (componentPoint->disconnect (controllerPoint));
            componentConnected = false;

            if (componentKnowsController == controllerGeneration)
                controllerPlaying = false;

            componentKnowsController = 0;
        }

        if ((which & 2) != 0 && controllerConnected)
        {
            traceCall ("controller->disconnect (component)");
            const auto result = traced (controllerPoint->disconnect (componentPoint));

            if (result == kResultOk)
                controllerHolds = 0;

            controllerConnected = false;
        }
    }

    bool componentReady() const { return component != nullptr && componentInitialised; }

    bool controllerFollowsComponent() const { return controller != nullptr && component != nullptr && controllerBoundTo == componentGeneration; }

    //==============================================================================
    void setActive (bool state)
    {
        if (! componentReady())
            return;

        traceCall ("setActive (%d)", state);
        traced (component->setActive (state));
    }

    void setProcessing (bool state)
    {
        if (! componentReady())
            return;

        traceCall ("setProcessing (%d)", state);
        traced (processor->setProcessing (state));
    }

    void activateBus()
    {
        if (! componentReady())
            return;

        const auto type = static_cast<Vst::MediaType> (in.below (3));
        const auto direction = static_cast<Vst::BusDirection> (in.below (2));
        const auto index = static_cast<int32> (in.pick (std::array<int32, 3> { 0, 1, -1 }, [&] (uint8_t)
                                                        { return in.raw<int32>(); }));
        const auto state = in.flag();

        traceCall ("activateBus (type %d, direction %d, index %d, %d)", type, direction, index, state);
        const auto result = traced (component->activateBus (type, direction, index, state));

        if (result == kResultTrue && index == 0 && direction == Vst::kOutput && type == Vst::kAudio)
            outputBusActive = state;

        if (result == kResultTrue && index == 0 && direction == Vst::kInput && type == Vst::kEvent)
            midiInputActive = state;

        learnChannelCount();
    }

    void setBusArrangements()
    {
        if (! componentReady())
            return;

        auto requested = arrangement (in);
        traceCall ("setBusArrangements (%zu inputs, outputs %llx%s)",
                   requested.inputs.size(),
                   static_cast<unsigned long long> (requested.outputs.empty() ? 0 : requested.outputs[0]),
                   requested.outputs.size() > 1 ? " and more" : requested.outputs.empty() ? " (none)"
                                                                                          : "");
        const auto result = traced (processor->setBusArrangements (requested.inputs.data(),
                                                                   static_cast<int32> (requested.inputs.size()),
                                                                   requested.outputs.data(),
                                                                   static_cast<int32> (requested.outputs.size())));

        if (result == kResultTrue)
        {
            if (requested.outputs.size() != 1)
                fail ("setBusArrangements accepted %zu output buses", requested.outputs.size());

            Vst::SpeakerArrangement current = 0;

            if (processor->getBusArrangement (Vst::kOutput, 0, current) != kResultTrue || current != requested.outputs[0])
                fail ("setBusArrangements accepted arrangement %llx but getBusArrangement answers %llx",
                      static_cast<unsigned long long> (requested.outputs[0]),
                      static_cast<unsigned long long> (current));
        }

        // A refused arrangement leaves the plug-in with one of its own, which the host asks for.
        learnChannelCount();
    }

    void learnChannelCount()
    {
        Vst::SpeakerArrangement current = 0;

        if (processor->getBusArrangement (Vst::kOutput, 0, current) == kResultTrue)
        {
            const auto count = Vst::SpeakerArr::getChannelCount (current);

            if (count != 1 && count != 2)
                fail ("the output bus has %d channels", count);

            channels = count;
            trace ("getBusArrangement: %d channels", count);
        }
    }

    void setupProcessing()
    {
        if (! componentReady())
            return;

        static constexpr std::array<double, 12> rates { 44100.0, 48000.0, 96000.0, 192000.0, 22050.0, 8000.0, 1.0, 0.0, -48000.0, 1.0e9, nan, infinity };

        Vst::ProcessSetup setup {};
        setup.processMode = static_cast<int32> (in.below (3));
        setup.symbolicSampleSize = in.flag() ? Vst::kSample64 : Vst::kSample32;
        setup.maxSamplesPerBlock = static_cast<int32> (in.pick (std::array<uint32_t, 6> { 512, 64, 0, 1, 8192, 4096 }, [&] (uint8_t)
                                                                { return in.below (8193); }));
        setup.sampleRate = in.pick (rates, [&] (uint8_t)
                                    { return in.raw<double>(); });

        traceCall ("setupProcessing (mode %d, %d bits, %d samples, %g Hz)",
                   setup.processMode,
                   setup.symbolicSampleSize == Vst::kSample64 ? 64 : 32,
                   setup.maxSamplesPerBlock,
                   setup.sampleRate);
        const auto result = traced (processor->setupProcessing (setup));

        if (result == kResultTrue)
        {
            if (processor->canProcessSampleSize (setup.symbolicSampleSize) != kResultTrue)
                fail ("setupProcessing accepted sample size %d, which canProcessSampleSize refuses", setup.symbolicSampleSize);

            maxBlock = setup.maxSamplesPerBlock;
            sampleSize = setup.symbolicSampleSize;
        }
    }

    //==============================================================================
    void process()
    {
        if (! componentReady())
            return;

        const auto numSamples = static_cast<int32> (in.below (static_cast<uint32_t> (maxBlock) + 1));

        EventList events;
        const auto numEvents = in.below (9);

        for (uint32_t i = 0; i < numEvents; ++i)
        {
            Vst::Event e {};
            e.busIndex = in.below (4) == 0 ? static_cast<int32> (in.below (3)) : 0;
            e.sampleOffset = sampleOffset (numSamples);

            const auto channel = static_cast<int16> (in.below (4) == 0 ? in.raw<int16>() : static_cast<int16> (in.below (16)));
            const auto pitch = static_cast<int16> (in.below (4) == 0 ? in.raw<int16>() : static_cast<int16> (in.below (128)));
            const auto kind = in.below (8);

            if (kind < 6)
            {
                e.type = Vst::Event::kNoteOnEvent;
                e.noteOn.channel = channel;
                e.noteOn.pitch = pitch;
                e.noteOn.velocity = noteVelocity (in);
                e.noteOn.noteId = -1;
            }
            else if (kind == 6)
            {
                e.type = Vst::Event::kNoteOffEvent;
                e.noteOff.channel = channel;
                e.noteOff.pitch = pitch;
                e.noteOff.velocity = noteVelocity (in);
                e.noteOff.noteId = -1;
            }
            else
            {
                e.type = Vst::Event::kPolyPressureEvent;
                e.polyPressure.channel = channel;
                e.polyPressure.pitch = pitch;
                e.polyPressure.pressure = noteVelocity (in);
                e.polyPressure.noteId = -1;
            }

            events.addEvent (e);
        }

        ParameterChanges changes;
        const auto numQueues = in.below (5);

        for (uint32_t q = 0; q < numQueues; ++q)
        {
            const auto id = parameterId (in);
            const auto numPoints = in.below (4);

            for (uint32_t p = 0; p < numPoints; ++p)
            {
                const auto offset = sampleOffset (numSamples);
                changes.add (id, offset, parameterValue (in));
            }

            if (numPoints == 0)
            {
                int32 index = 0;
                changes.addParameterData (id, index);
            }
        }

        const auto options = in.byte();
        const auto withEvents = (options & 1) == 0;
        const auto withChanges = (options & 2) == 0;
        const auto withContext = (options & 4) != 0;
        const auto playing = (options & 8) != 0;
        const auto withOutputChanges = (options & 16) != 0;
        const auto withoutOutputs = (options & 0xe0) == 0xe0;

        Vst::ProcessContext context {};
        context.state = playing ? Vst::ProcessContext::kPlaying : 0;
        context.sampleRate = 48000.0;
        context.tempo = 120.0;
        context.timeSigNumerator = 4;
        context.timeSigDenominator = 4;

        ParameterChanges outputChanges;

        const auto numChannels = static_cast<size_t> (channels);
        const auto length = static_cast<size_t> (numSamples);
        constexpr auto untouched = 0.375;
        std::vector<std::vector<float>> buffers32 (numChannels, std::vector<float> (std::max<size_t> (length, 1), float (untouched)));
        std::vector<std::vector<double>> buffers64 (numChannels, std::vector<double> (std::max<size_t> (length, 1), untouched));
        std::vector<float*> pointers32;
        std::vector<double*> pointers64;

        for (size_t c = 0; c < numChannels; ++c)
        {
            pointers32.push_back (buffers32[c].data());
            pointers64.push_back (buffers64[c].data());
        }

        Vst::AudioBusBuffers output {};
        output.numChannels = channels;

        if (sampleSize == Vst::kSample64)
            output.channelBuffers64 = pointers64.data();
        else
            output.channelBuffers32 = pointers32.data();

        Vst::ProcessData data {};
        data.processMode = static_cast<int32> (in.below (3));
        data.symbolicSampleSize = sampleSize;
        data.numSamples = numSamples;
        data.numOutputs = withoutOutputs ? 0 : 1;
        data.outputs = withoutOutputs ? nullptr : &output;
        data.inputEvents = withEvents ? &events : nullptr;
        data.inputParameterChanges = withChanges ? &changes : nullptr;
        data.outputParameterChanges = withOutputChanges ? &outputChanges : nullptr;
        data.processContext = withContext ? &context : nullptr;

        if (tracing)
        {
            trace ("process (%d samples, %d channels%s%s%s%s%s)",
                   numSamples,
                   channels,
                   withoutOutputs ? ", no outputs" : "",
                   withEvents ? "" : ", no events",
                   withChanges ? "" : ", no changes",
                   withContext ? (playing ? ", playing" : ", stopped") : "",
                   outputBusActive ? "" : ", output bus inactive");

            for (const auto& e : events.events)
                trace ("    event type %d at %d, channel %d pitch %d velocity %.9g", e.type, e.sampleOffset, e.noteOn.channel, e.noteOn.pitch, double (e.noteOn.velocity));

            for (const auto& queue : changes.queues)
                for (const auto& point : queue->points)
                    trace ("    parameter %u at %d: %.17g", queue->parameterId, point.first, point.second);

            traceCall ("    process");
        }

        if (traced (processor->process (data)) != kResultTrue)
            return;

        // The component tells the controller it knows whether the host is playing.
        if (componentKnowsController != 0 && componentKnowsController == controllerGeneration)
            controllerPlaying = withContext && playing;

        // The last point of each queue sets its parameter for the whole block.
        if (withChanges)
        {
            for (auto& queue : changes.queues)
                if (const auto index = indexOfParameter (queue->parameterId))
                    if (! queue->points.empty())
                        setParameter (values, *index, static_cast<float> (queue->points.back().second));
        }

        if (withoutOutputs || ! outputBusActive)
            return;

        const auto sampleAt = [&] (size_t channel, size_t i)
        {
            return sampleSize == Vst::kSample64 ? buffers64[channel][i] : double (buffers32[channel][i]);
        };

        checkBlock (numSamples, withEvents && midiInputActive ? &events : nullptr, sampleAt);
    }

    int32 sampleOffset (int32 numSamples)
    {
        switch (in.below (10))
        {
            case 0:
                return -1;
            case 1:
                return numSamples;
            case 2:
                return numSamples + static_cast<int32> (in.raw<uint16_t>());
            case 3:
                return std::numeric_limits<int32>::min();
            case 4:
                return std::numeric_limits<int32>::max();
            case 5:
                return in.raw<int32>();
            case 6:
                return std::max (0, numSamples - 1);
            case 7:
                return 0;
            default:
                return static_cast<int32> (in.below (static_cast<uint32_t> (std::max (1, numSamples))));
        }
    }

    /** Every sample is silent except where a note-on lands (its offset clamped into the block),
        where every channel holds the same value; with every parameter known, that value is
        gain * (-1 with polarity) * (velocity / 127 with velocity on), and silence when bypassed. */
    template <typename SampleAt>
    void checkBlock (int32 numSamples, EventList* events, SampleAt&& sampleAt)
    {
        if (numSamples <= 0)
            return;

        const auto length = static_cast<size_t> (numSamples);
        const auto allKnown = std::all_of (values.begin(), values.end(), [] (const Known& k)
                                           { return k.known; });
        const auto bypassed = values[bypass].known && values[bypass].value >= 0.5f;

        auto amplitude = framework::amplitude (framework::gainDb (values[gain].value));

        if (framework::switchIsOn (values[polarity].value))
            amplitude = -amplitude;

        const auto scaleByVelocity = framework::switchIsOn (values[velocity].value);

        // The framework hands the notes to the processor in time order, keeping the host's
        // order for equal times; a later note-on at the same clamped position overwrites.
        std::vector<std::optional<float>> expected (length);

        if (events != nullptr && ! bypassed)
        {
            std::vector<std::pair<int32, size_t>> order;

            for (size_t i = 0; i < events->events.size(); ++i)
                order.emplace_back (events->events[i].sampleOffset, i);

            std::sort (order.begin(), order.end());

            for (const auto& entry : order)
            {
                const auto& e = events->events[entry.second];

                if (e.type != Vst::Event::kNoteOnEvent)
                    continue;

                const auto midiVelocity = framework::midiVelocity (e.noteOn.velocity);

                if (midiVelocity == 0)
                    continue;

                const auto position = static_cast<size_t> (std::clamp (e.sampleOffset, 0, numSamples - 1));
                expected[position] = scaleByVelocity ? amplitude * (float (midiVelocity) * (1.0f / 127.0f)) : amplitude;
            }
        }

        const auto numChannels = static_cast<size_t> (channels);
        size_t impulses = 0;

        for (size_t i = 0; i < length; ++i)
        {
            const auto first = sampleAt (0, i);

            for (size_t c = 0; c < numChannels; ++c)
            {
                const auto value = sampleAt (c, i);

                if (! std::isfinite (value) || std::abs (value) > 1.0)
                    fail ("sample %zu of channel %zu is %g", i, c, value);

                if (! expected[i].has_value() && ! exactlyEqual (value, 0.0))
                    fail ("sample %zu of channel %zu is %g where no note-on lands (%d samples, %zu channels, bypass %s)",
                          i,
                          c,
                          value,
                          numSamples,
                          numChannels,
                          bypassed ? "on" : values[bypass].known ? "off"
                                                                 : "unknown");

                if (! exactlyEqual (value, first))
                    fail ("sample %zu is %g in channel 0 but %g in channel %zu", i, first, value, c);
            }

            if (expected[i].has_value() && allKnown)
            {
                ++impulses;

                const auto wanted = double (*expected[i]);
                const auto tolerance = 1.0e-5 * std::abs (wanted);

                if (! (std::abs (first - wanted) <= tolerance))
                    fail ("sample %zu is %.9g, the model says %.9g (gain %.9g dB, polarity %s, velocity %s)",
                          i,
                          first,
                          wanted,
                          double (framework::gainDb (values[gain].value)),
                          framework::switchIsOn (values[polarity].value) ? "on" : "off",
                          scaleByVelocity ? "on" : "off");
            }
        }

        trace ("    %zu impulses match the model%s", impulses, allKnown ? "" : " (some parameter values unknown)");
    }

    //==============================================================================
    void getState()
    {
        if (! componentReady())
            return;

        MemoryStream stream;

        if (component->getState (&stream) != kResultOk)
            fail ("getState failed");

        const auto bytes = bytesOf (stream);
        trace ("getState: %zu bytes", bytes.size());
        checkSavedValues (checkSavedState (bytes));
        saved = Saved { bytes, values };
    }

    /** The document holds the values the renderer reads, where the host knows them. */
    void checkSavedValues (const std::array<double, 3>& stored) const
    {
        for (const auto index : { gain, polarity, velocity })
        {
            const auto& v = values[index];

            if (! v.known || ! std::isfinite (v.value))
                continue;

            const auto wanted = index == gain ? double (framework::gainDb (v.value))
                                              : (framework::switchIsOn (v.value) ? 1.0 : 0.0);

            if (! (std::abs (stored[index] - wanted) <= 1.0e-3))
                fail ("a saved state holds %s = %.9g, the host set %.9g", parameterNames[index], stored[index], wanted);
        }
    }

    /** The blob the processor writes, then the framework's trailer. The child that each
        parameter follows (the last one carrying its ID) holds a number that reads back; every
        other child, one of no parameter or an earlier one with a parameter's ID, is written
        back as the restored document had it, whatever its value says. Returns the values of
        gain, polarity and velocity. */
    static std::array<double, 3> checkSavedState (const std::string& bytes)
    {
        static const std::string trailer = "JUCEPrivateData";

        if (bytes.size() < 8 + 8 + 8 + trailer.size() || bytes.compare (0, 4, "VC2!") != 0
            || bytes.compare (bytes.size() - trailer.size(), trailer.size(), trailer) != 0)
            fail ("a saved state of %zu bytes is not a blob followed by the private trailer", bytes.size());

        uint32_t textSize = 0;
        std::memcpy (&textSize, bytes.data() + 4, sizeof (textSize));
        uint64_t privateSize = 0;
        std::memcpy (&privateSize, bytes.data() + bytes.size() - trailer.size() - 8, sizeof (privateSize));

        if (8 + uint64_t (textSize) + 1 + 8 + privateSize + 8 + trailer.size() != bytes.size())
            fail ("a saved state's sizes (text %u, private %llu) do not add up to its %zu bytes",
                  textSize,
                  static_cast<unsigned long long> (privateSize),
                  bytes.size());

        const auto text = bytes.substr (8, textSize);

        // The framework escapes '<', '>' and '"' in attribute text, so each '<' opens an
        // element and an attribute's text ends at the next '"'.
        const auto attribute = [] (const std::string& element, const char* name) -> std::optional<std::string>
        {
            const auto key = std::string (" ") + name + "=\"";
            const auto at = element.find (key);

            if (at == std::string::npos)
                return std::nullopt;

            const auto start = at + key.size();
            return element.substr (start, element.find ('"', start) - start);
        };

        std::array<std::optional<std::string>, 3> followed;

        for (auto at = text.find ('<'); at != std::string::npos;)
        {
            const auto next = text.find ('<', at + 1);
            const auto element = text.substr (at, next == std::string::npos ? std::string::npos : next - at);
            at = next;

            const auto id = attribute (element, "id");

            for (const auto index : { gain, polarity, velocity })
                if (id == std::string (parameterNames[index]))
                    followed[index] = attribute (element, "value").value_or ("");
        }

        std::array<double, 3> values {};

        for (const auto index : { gain, polarity, velocity })
        {
            if (! followed[index].has_value())
                fail ("a saved state has no child for %s", parameterNames[index]);

            const auto& number = *followed[index];
            char* parsedEnd = nullptr;
            values[index] = std::strtod (number.c_str(), &parsedEnd);

            if (number.empty() || *parsedEnd != 0 || ! std::isfinite (values[index]))
                fail ("a saved state holds %s = \"%s\"", parameterNames[index], number.c_str());
        }

        return values;
    }

    /** Bytes for a state restore: the instance's own state, intact or damaged, or made up. */
    std::pair<std::string, bool> stateToRestore()
    {
        const auto kind = in.below (6);

        if (! saved.has_value() || kind == 5)
            return { in.bytes (in.below (512)), false };

        auto bytes = saved->bytes;

        switch (kind)
        {
            case 0:
                return { bytes, true };
            case 1:
                return { bytes.substr (0, in.below (static_cast<uint32_t> (bytes.size()))), false };

            case 2:
            {
                // The 64-bit size of the private data, just before its name at the end.
                const auto field = bytes.size() - 15 - 8;
                const auto size = in.pick (std::array<uint64_t, 8> { 0, 1, 0xffffffffffffffff, 0x8000000000000000, 0xffffffff, bytes.size(), bytes.size() - 23, 23 }, [&] (uint8_t)
                                           { return in.raw<uint64_t>(); });
                std::memcpy (&bytes[field], &size, sizeof (size));
                return { bytes, false };
            }

            case 3:
            {
                const auto count = 1 + in.below (4);

                for (uint32_t i = 0; i < count; ++i)
                    bytes[in.below (static_cast<uint32_t> (bytes.size()))] = static_cast<char> (in.byte());

                return { bytes, false };
            }

            default:
            {
                const auto at = in.below (static_cast<uint32_t> (bytes.size()));
                return { bytes.substr (0, at) + in.bytes (in.below (64)) + bytes.substr (at), false };
            }
        }
    }

    void setComponentState()
    {
        if (! componentReady())
            return;

        const auto [bytes, intact] = stateToRestore();
        traceCall ("setState (%s, %zu bytes)", intact ? "own state" : "other bytes", bytes.size());
        const auto result = traced (component->setState (streamOf (bytes)));

        if (! intact)
        {
            for (auto& v : values)
                v.known = false;

            return;
        }

        if (result != kResultTrue)
            fail ("the component refused its own state");

        // A switch restores as on or off; a value that could not be saved as it was is unknown.
        for (size_t i = 0; i < values.size(); ++i)
        {
            const auto& before = saved->values[i];
            auto& after = values[i];
            after.known = before.known && std::isfinite (before.value);

            if (i == gain)
                after.value = before.value;
            else if (i == bypass)
                after.value = before.value >= 0.5f ? 1.0f : 0.0f;
            else
                after.value = framework::switchIsOn (before.value) ? 1.0f : 0.0f;
        }

        if (views.empty())
        {
            MemoryStream stream;
            component->getState (&stream);

            if (bytesOf (stream) != bytes)
                fail ("a restored state saves differently (%zu bytes restored, %zu saved)", bytes.size(), stream.getSize());
        }
    }

    void setControllerState()
    {
        if (controller == nullptr)
            return;

        const auto bytes = stateToRestore().first;
        traceCall ("setComponentState (%zu bytes)", bytes.size());
        traced (controller->setComponentState (streamOf (bytes)));

        if (! controllerFollowsComponent())
            return;

        // The controller takes its values from the component's processor: where the host
        // knows them they must agree, and where it does not it learns them here.
        for (size_t i = 0; i < values.size(); ++i)
        {
            const auto reported = controller->getParamNormalized (parameterIds[i]);
            auto& v = values[i];

            if (v.known)
            {
                const auto wanted = framework::limit (0.0, 1.0, double (v.value));

                if (! (std::isnan (wanted) ? std::isnan (reported) : std::abs (reported - wanted) <= 1.0e-6))
                    fail ("after setComponentState the controller reports %s = %.9g, the component holds %.9g",
                          parameterNames[i],
                          reported,
                          wanted);
            }
            else
            {
                v.known = true;
                v.value = static_cast<float> (reported);
                trace ("    the host learns %s = %.9g", parameterNames[i], reported);
            }
        }
    }

    //==============================================================================
    void queryMidiMapping()
    {
        if (controller == nullptr)
            return;

        FUnknownPtr<Vst::IMidiMapping> mapping (controller);

        if (mapping == nullptr)
            fail ("the controller lacks IMidiMapping");

        const auto busIndex = static_cast<int32> (in.pick (std::array<int32, 3> { 0, 1, -1 }, [&] (uint8_t)
                                                           { return in.raw<int32>(); }));
        const auto channel = static_cast<int16> (in.below (2) == 0 ? static_cast<int16> (in.below (16)) : in.raw<int16>());
        const auto number = static_cast<Vst::CtrlNumber> (in.below (2) == 0 ? static_cast<int16> (in.below (130)) : in.raw<int16>());

        Vst::ParamID id = 0;
        traceCall ("getMidiControllerAssignment (bus %d, channel %d, controller %d)", busIndex, channel, number);
        const auto result = traced (mapping->getMidiControllerAssignment (busIndex, channel, number, id));
        trace ("    parameter %u", id);

        if (controllerBoundTo != 0 && busIndex == 0 && channel >= 0 && channel < 16 && number >= 0 && number < Vst::kCountCtrlNumber)
        {
            const auto wanted = midiCcBase + static_cast<Vst::ParamID> (channel) * 130 + static_cast<Vst::ParamID> (number);

            if (result != kResultTrue || id != wanted)
                fail ("MIDI channel %d controller %d maps to %u (result %d), not %u", channel, number, id, result, wanted);
        }
    }

    void setParameterOnController()
    {
        if (controller == nullptr)
            return;

        const auto id = parameterId (in);
        const auto value = parameterValue (in);
        const auto before = controller->getParamNormalized (id);

        traceCall ("setParamNormalized (%u, %.17g)", id, value);
        traced (controller->setParamNormalized (id, value));

        const auto index = indexOfParameter (id);

        if (! index.has_value() || ! controllerFollowsComponent())
            return;

        // The controller passes a value on to the processor only when it differs from the
        // controller's own, and not while the host reports that it is playing.
        const auto limited = framework::limit (0.0, 1.0, value);

        if (! framework::approximatelyEqual (limited, before) && ! controllerPlaying)
            setParameter (values, *index, static_cast<float> (limited));
    }

    //==============================================================================
    void createView()
    {
        if (controller == nullptr || viewsCreated >= maxViews)
            return;

        static const std::array<const char*, 3> names { Vst::ViewType::kEditor, "", nullptr };
        const auto* name = names[in.below (4) % names.size()];

        traceCall ("createView (%s)", name == nullptr ? "null" : name);
        auto view = owned (controller->createView (name));
        ++viewsCreated;
        trace (": %s", view != nullptr ? "a view" : "none");

        const auto editorExpected = name != nullptr && std::strcmp (name, Vst::ViewType::kEditor) == 0 && controllerBoundTo != 0 && views.empty();

        if (editorExpected && view == nullptr)
            fail ("createView (kEditor) gave no view");

        if (! editorExpected && view != nullptr && ! (name != nullptr && std::strcmp (name, Vst::ViewType::kEditor) == 0))
            fail ("createView (\"%s\") gave a view", name == nullptr ? "(null)" : name);

        if (view != nullptr)
            views.push_back (view);
    }

    IPtr<IPlugView> someView()
    {
        if (views.empty())
            return nullptr;

        return views[in.below (static_cast<uint32_t> (views.size()))];
    }

    void scaleView()
    {
        auto view = someView();

        if (view == nullptr)
            return;

        FUnknownPtr<IPlugViewContentScaleSupport> scaling (view);

        if (scaling == nullptr)
            fail ("the view lacks IPlugViewContentScaleSupport");

        static constexpr std::array<float, 14> factors { 1.0f, 1.25f, 1.5f, 2.0f, 3.0f, 0.5f, 0.0f, -1.0f, nanF, infinityF, -infinityF, 1.0e30f, 1.0e-30f, 1.0e6f };
        const auto factor = in.pick (factors, [&] (uint8_t)
                                     { return in.raw<float>(); });
        traceCall ("setContentScaleFactor (%g)", double (factor));
        const auto result = traced (scaling->setContentScaleFactor (factor));

        // Only the factors a display could have, a quarter to a hundred, scale the view.
        const auto displayCouldHave = factor >= 0.25f && factor <= 100.0f;

        if (result != (displayCouldHave ? kResultTrue : kResultFalse))
            fail ("setContentScaleFactor (%g) answered %d", double (factor), int (result));
    }

    void sizeView()
    {
        auto view = someView();

        if (view == nullptr)
            return;

        static constexpr std::array<std::array<int32, 4>, 7> rects { { { 0, 0, 420, 111 },
                                                                       { 0, 0, 0, 0 },
                                                                       { 0, 0, 2000, 530 },
                                                                       { 0, 0, 100000, 100000 },
                                                                       { 0, 0, -10, -10 },
                                                                       { 10, 20, 850, 242 },
                                                                       { std::numeric_limits<int32>::min(), std::numeric_limits<int32>::min(), std::numeric_limits<int32>::max(), std::numeric_limits<int32>::max() } } };

        const auto r = in.pick (rects, [&] (uint8_t)
                                { return std::array<int32, 4> { in.raw<int32>(), in.raw<int32>(), in.raw<int32>(), in.raw<int32>() }; });
        ViewRect rect { r[0], r[1], r[2], r[3] };

        switch (in.below (4))
        {
            case 0:
                traceCall ("onSize (%d, %d, %d, %d)", r[0], r[1], r[2], r[3]);
                traced (view->onSize (&rect));
                break;
            case 1:
                traceCall ("checkSizeConstraint (%d, %d, %d, %d)", r[0], r[1], r[2], r[3]);
                traced (view->checkSizeConstraint (&rect));
                break;
            case 2:
                traceCall ("getSize");
                traced (view->getSize (&rect));
                break;
            default:
                traceCall ("canResize");
                traced (view->canResize());
                break;
        }
    }

    void releaseView()
    {
        if (views.empty())
            return;

        trace ("view released");
        views.erase (views.begin() + static_cast<std::ptrdiff_t> (in.below (static_cast<uint32_t> (views.size()))));
    }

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
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Views are never attached to a window: the same runs with or without a display.
    unsetenv ("DISPLAY");

    // Never destroyed: unloading the framework from an exit handler would run after the
    // framework's own statics are gone.
    bundle = new Bundle();

    std::string error;
    bundle->module = VST3::Hosting::Module::create (VEXLO_VST3_BUNDLE, error);

    if (bundle->module == nullptr)
    {
        std::fprintf (stderr, "cannot load %s: %s\n", VEXLO_VST3_BUNDLE, error.c_str());
        std::abort();
    }

    auto factory = bundle->module->getFactory().get();
    PClassInfo info {};
    factory->getClassInfo (0, &info);
    bundle->componentClass = FUID::fromTUID (info.cid);
    factory->getClassInfo (1, &info);
    bundle->controllerClass = FUID::fromTUID (info.cid);

    // Like a host with another instance open: the framework stays initialised between inputs,
    // so that its start-up and shut-down are not part of every input's cost.
    void* object = nullptr;
    factory->createInstance (bundle->componentClass.toTUID(), Vst::IComponent::iid, &object);
    bundle->resident = owned (static_cast<Vst::IComponent*> (object));
    bundle->resident->initialize (&bundle->hostApplication);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    Input input (data, size);
    Session session (input);
    session.run();
    bundle->componentHandler.takeRestartFlags();
    return 0;
}
