#pragma once

// The host side of the VST3 interfaces, as small as the tests need it: event and parameter
// lists for process(), a component handler that records what the plug-in asks of the host,
// on Linux a run loop and plug frame for views, and a component and controller pair set up the
// way hosts do it. Shared by every executable that loads a built bundle.

#include "public.sdk/source/common/memorystream.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "public.sdk/source/vst/hosting/module.h"

#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace vexlo::testhost
{
using namespace Steinberg;

/** The texts checked by the tests are ASCII; anything else shows as '?'. */
std::string toAscii (const Vst::TChar* text);

std::string bytesOf (const MemoryStream& stream);

/** A stream positioned at its start that holds the given bytes. */
IPtr<MemoryStream> streamOf (const std::string& bytes);

//==============================================================================
/** Host-owned objects: reference counting is a no-op and queryInterface answers for the one
    interface each implements. */
template <typename Interface>
class HostObject : public Interface
{
public:
    tresult PLUGIN_API queryInterface (const TUID queriedIid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (queriedIid, Interface::iid) || FUnknownPrivate::iidEqual (queriedIid, FUnknown::iid))
        {
            *obj = this;
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

//==============================================================================
/** The smallest event list a host hands to process(). */
class EventList final : public HostObject<Vst::IEventList>
{
public:
    int32 PLUGIN_API getEventCount() override;
    tresult PLUGIN_API getEvent (int32 index, Vst::Event& e) override;
    tresult PLUGIN_API addEvent (Vst::Event& e) override;

    std::vector<Vst::Event> events;
};

Vst::Event noteOnEvent (int32 sampleOffset, int16 channel, float velocity);

/** One parameter's automation points for one block. */
class ParameterValueQueue final : public HostObject<Vst::IParamValueQueue>
{
public:
    explicit ParameterValueQueue (Vst::ParamID id);

    Vst::ParamID PLUGIN_API getParameterId() override;
    int32 PLUGIN_API getPointCount() override;
    tresult PLUGIN_API getPoint (int32 index, int32& sampleOffset, Vst::ParamValue& value) override;
    tresult PLUGIN_API addPoint (int32 sampleOffset, Vst::ParamValue value, int32& index) override;

    Vst::ParamID parameterId;
    std::vector<std::pair<int32, Vst::ParamValue>> points;
};

/** The automation of one block: a queue per parameter. */
class ParameterChanges final : public HostObject<Vst::IParameterChanges>
{
public:
    int32 PLUGIN_API getParameterCount() override;
    Vst::IParamValueQueue* PLUGIN_API getParameterData (int32 index) override;
    Vst::IParamValueQueue* PLUGIN_API addParameterData (const Vst::ParamID& id, int32& index) override;

    /** Adds one point to the parameter's queue, making the queue if needed. */
    void add (Vst::ParamID id, int32 sampleOffset, Vst::ParamValue value);

    std::vector<std::unique_ptr<ParameterValueQueue>> queues;
};

/** Records the restarts the plug-in asks of the host, from whichever thread it asks. */
class ComponentHandler final : public HostObject<Vst::IComponentHandler>
{
public:
    tresult PLUGIN_API beginEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit (Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API restartComponent (int32 flags) override;

    /** The flags of every restart so far, and forgets them. */
    std::vector<int32> takeRestartFlags();

private:
    std::mutex mutex;
    std::vector<int32> restartFlags;
};

#if SMTG_OS_LINUX
//==============================================================================
/** A host's run loop: the plug-in registers its file descriptors and timers here, and the
    host thread that pumps it becomes the plug-in's message thread. */
class RunLoop final : public HostObject<Linux::IRunLoop>
{
public:
    tresult PLUGIN_API registerEventHandler (Linux::IEventHandler* handler, Linux::FileDescriptor fd) override;
    tresult PLUGIN_API unregisterEventHandler (Linux::IEventHandler* handler) override;
    tresult PLUGIN_API registerTimer (Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override;
    tresult PLUGIN_API unregisterTimer (Linux::ITimerHandler* handler) override;

    /** Services file descriptors and timers for the given time. */
    void pump (std::chrono::milliseconds duration);

private:
    using Clock = std::chrono::steady_clock;

    struct FdHandler
    {
        Linux::FileDescriptor fd;
        IPtr<Linux::IEventHandler> handler;
    };

    struct Timer
    {
        IPtr<Linux::ITimerHandler> handler;
        std::chrono::milliseconds interval;
        Clock::time_point lastFired;
    };

    std::vector<FdHandler> fdHandlers;
    std::vector<Timer> timers;
};

/** The host window's side of a plug-in view: it grants every size the view asks for, and
    offers the run loop when there is one. */
class PlugFrame final : public IPlugFrame
{
public:
    explicit PlugFrame (RunLoop* loop);

    tresult PLUGIN_API queryInterface (const TUID queriedIid, void** obj) override;
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
    tresult PLUGIN_API resizeView (IPlugView* view, ViewRect* newSize) override;

private:
    RunLoop* runLoop;
};
#endif

//==============================================================================
/** A component and its controller, created from the bundle's first class. With `connect`
    they are initialised and connected as hosts do it; without, both are only initialised. */
struct PluginInstance
{
    PluginInstance (VST3::Hosting::Module& module, FUnknown* hostContext, bool connect = true);
    ~PluginInstance();

    std::string getState();

    /** Restores the component, then the controller, from the same bytes; returns the
        component's answer. */
    tresult setState (const std::string& bytes);

    /** Sets up, activates and processes one stereo 32-bit block, then deactivates. A block
        that the plug-in refuses comes back as two empty channels. */
    std::array<std::vector<float>, 2> render (int32 numSamples, EventList& events, ParameterChanges* changes = nullptr);

    /** Processes one stereo 32-bit block as things stand, without setting anything up. Every
        sample starts at 0.25, so that one the plug-in leaves alone shows. */
    tresult process (std::array<std::vector<float>, 2>& channels, int32 numSamples, EventList& events, ParameterChanges* changes = nullptr);

    /** For an effect: sets up 32-bit processing at the rate, with input and output buses of
        one or two channels, and activates it. */
    void startEffect (double sampleRate, int32 maximumBlockSize, int32 numChannels);

    /** Processes one block of an effect: `channels` go in, and come back holding the output,
        which the plug-in writes into buffers of its own as most hosts pass them. */
    tresult processEffect (std::vector<std::vector<float>>& channels, int32 numSamples, ParameterChanges* changes = nullptr);

    /** Disconnects, terminates and lets go of the component, leaving the controller, which
        then holds the last reference to the plug-in's processor. */
    void letGoOfComponent();

    /** The component first and the controller last, as many hosts tear an instance down. The
        instance is left empty. */
    void tearDownComponentFirst();

    IPtr<Vst::IComponent> component;
    IPtr<Vst::IEditController> controller;
    IPtr<Vst::IConnectionPoint> componentConnection, controllerConnection;
    IPtr<Vst::IAudioProcessor> processor;
    bool connected = false;
};

/** Creates instances of the bundle's first class and tears them down, component first, on this
    thread, while the framework's message thread (or the host's run loop, if it gives one) runs
    the plug-in's timers: up to `alive` instances at once, each changing `parameterId` on its
    controller at every step, so that its parameter state has a value to flush at every tick of
    its timer, and each torn down at a moment unrelated to those ticks, once its timer has ticked
    a few times. Returns after `count` teardowns; a fault shows as the sanitizer's report. */
void churnInstances (VST3::Hosting::Module& module, FUnknown* hostContext, Vst::ParamID parameterId, int count, int alive);

//==============================================================================
/** A MIDI file's content as a host reads it: note-ons at ticks, under a tempo map. */
struct MidiTimeline
{
    struct Tempo
    {
        uint32 tick;
        uint32 microsecondsPerQuarter;
    };

    struct Note
    {
        uint32 tick;
        float velocity;
        /** In ticks; 0 for a note whose end the host is not sent. */
        uint32 length = 0;
    };

    uint16 ticksPerQuarter = 960;
    /** The first applies from tick 0; none means 120 bpm. */
    std::vector<Tempo> tempi;
    std::vector<Note> notes;
};

/** How a host turns note-ons into events of the blocks it processes: correctly, or with one of
    the faults hosts have shipped. */
enum class HostFault
{
    none,
    /** Every event of a block at its first sample. */
    quantiseToBlockStart,
    /** An event on a block's last sample is lost. */
    dropLastSampleOfBlock,
    /** Every event one block late, at its own offset (the next block's last sample if that
        block is shorter). */
    oneBlockLate,
    /** A position between two samples is truncated, not rounded to the nearest. */
    truncateFractional,
    /** The first tempo holds for the whole file. */
    ignoreTempoChanges,
    /** The note-ons of a span are played a second time, one span length later. */
    playSpanTwice,
    /** At most `eventsPerBlock` events reach the plug-in in a block: note-ons and note-offs in
        time order, a sample's note-offs first; the rest of the block's are lost. */
    capacityPerBlock,
    /** Positions kept at the host's own `ticksPerQuarter`: each note-on moved to the nearest of
        its ticks, then truncated to the sample, as hosts that convert with a floor do. */
    coarserResolution,
};

struct HostModel
{
    HostFault fault = HostFault::none;
    /** The sizes of the blocks, in turn, over and over. */
    std::vector<int32> blockSizes { 512 };
    /** The span of playSpanTwice, in samples. */
    int64 spanStart = 0, spanEnd = 0;
    /** capacityPerBlock's limit, and the note-offs it counts (sample positions, as the notes'). */
    int32 eventsPerBlock = 0;
    std::vector<int64> noteOffs {};
    /** coarserResolution's ticks per quarter. */
    int ticksPerQuarter = 0;
};

/** The note-ons' sample positions, as the host's tempo arithmetic places them. */
std::vector<std::pair<int64, float>> placeNoteOns (const MidiTimeline& timeline, double sampleRate, const HostModel& model);

/** The note-offs' sample positions (at the nearest sample), of the notes that have a length. */
std::vector<int64> placeNoteOffs (const MidiTimeline& timeline, double sampleRate);

/** Sets the instance up for stereo 32-bit processing at the given rate, renders `frames`
    samples in the model's blocks with the note-ons (sample position, velocity) delivered as
    the model's fault says, and deactivates it again. */
std::array<std::vector<float>, 2> renderNoteOns (PluginInstance& instance, double sampleRate, int64 frames, const std::vector<std::pair<int64, float>>& notes, const HostModel& model);
} // namespace vexlo::testhost
