/*
 * Plays the host's part for VST3 plug-ins under test: event and parameter lists, a component
 * handler, a Linux run loop and view frame, and a component and controller pair with its life
 * cycle. PluginInstance creates, connects and tears down the pair, and processes audio in single
 * blocks or over a whole render. The last part turns a MIDI timeline into sample positions and
 * renders it block by block, where a HostModel can make the host misplace, drop, delay or repeat
 * notes on purpose. placeNoteOns and placeNoteOffs supply the sorted lists that renderNoteOns
 * walks through.
 */
#include "Vst3TestHost.h"

#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"

#if SMTG_OS_LINUX
#include <poll.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

// The interface IDs of the host-side view interfaces, which no SDK source file here defines.
namespace Steinberg
{
DEF_CLASS_IID (IPlugFrame)
DEF_CLASS_IID (IPlugView)
DEF_CLASS_IID (IPlugViewContentScaleSupport)

#if SMTG_OS_LINUX
namespace Linux
{
    DEF_CLASS_IID (IRunLoop)
    DEF_CLASS_IID (IEventHandler)
    DEF_CLASS_IID (ITimerHandler)
} // namespace Linux
#endif
} // namespace Steinberg

namespace vexlo::testhost
{
std::string toAscii (const Vst::TChar* text)
{
    std::string result;

    // The text must end in a zero. Each UTF-16 unit from 0x80 up becomes one question mark, so a
    // character made of a surrogate pair gives two.
    for (; *text != 0; ++text)
        result += *text < 0x80 ? static_cast<char> (*text) : '?';

    return result;
}

std::string bytesOf (const MemoryStream& stream)
{
    // The length is passed along because a state is binary and may contain zero bytes.
    return { stream.getData(), static_cast<size_t> (stream.getSize()) };
}

IPtr<MemoryStream> streamOf (const std::string& bytes)
{
    // The new stream already counts one reference, and owned takes that one over instead of adding
    // another.
    auto stream = owned (new MemoryStream());
    stream->write (const_cast<char*> (bytes.data()), static_cast<int32> (bytes.size()), nullptr);
    // Writing leaves the position at the end, so without the rewind a reader would find nothing.
    stream->seek (0, IBStream::kIBSeekSet, nullptr);
    return stream;
}

//==============================================================================
int32 PLUGIN_API EventList::getEventCount()
{
    return static_cast<int32> (events.size());
}

tresult PLUGIN_API EventList::getEvent (int32 index, Vst::Event& e)
{
    if (index < 0 || index >= getEventCount())
        return kInvalidArgument;

    e = events[static_cast<size_t> (index)];
    return kResultOk;
}

tresult PLUGIN_API EventList::addEvent (Vst::Event& e)
{
    // Events keep the order in which they are added and are not sorted by offset, so callers add
    // them in time order.
    events.push_back (e);
    return kResultOk;
}

Vst::Event noteOnEvent (int32 sampleOffset, int16 channel, float velocity)
{
    // Starts from zeros, so fields not set below, such as tuning and length, have a defined value.
    Vst::Event e {};
    e.busIndex = 0;
    e.sampleOffset = sampleOffset;
    e.type = Vst::Event::kNoteOnEvent;
    e.noteOn.channel = channel;
    e.noteOn.pitch = 60;
    e.noteOn.velocity = velocity;
    // A note ID of -1 tells the plug-in that the host gives none, so notes are identified by
    // channel and pitch.
    e.noteOn.noteId = -1;
    return e;
}

//==============================================================================
ParameterValueQueue::ParameterValueQueue (Vst::ParamID id)
    : parameterId (id)
{
}

Vst::ParamID PLUGIN_API ParameterValueQueue::getParameterId()
{
    return parameterId;
}

int32 PLUGIN_API ParameterValueQueue::getPointCount()
{
    return static_cast<int32> (points.size());
}

tresult PLUGIN_API ParameterValueQueue::getPoint (int32 index, int32& sampleOffset, Vst::ParamValue& value)
{
    if (index < 0 || index >= getPointCount())
        return kInvalidArgument;

    sampleOffset = points[static_cast<size_t> (index)].first;
    value = points[static_cast<size_t> (index)].second;
    return kResultTrue;
}

tresult PLUGIN_API ParameterValueQueue::addPoint (int32 sampleOffset, Vst::ParamValue value, int32& index)
{
    // The size before the append is the index of the new point. Points are neither sorted nor
    // merged, so they must be added by rising sample offset.
    index = getPointCount();
    points.emplace_back (sampleOffset, value);
    return kResultOk;
}

int32 PLUGIN_API ParameterChanges::getParameterCount()
{
    return static_cast<int32> (queues.size());
}

Vst::IParamValueQueue* PLUGIN_API ParameterChanges::getParameterData (int32 index)
{
    if (index < 0 || index >= getParameterCount())
        return nullptr;

    return queues[static_cast<size_t> (index)].get();
}

Vst::IParamValueQueue* PLUGIN_API ParameterChanges::addParameterData (const Vst::ParamID& id, int32& index)
{
    // There is one queue for each parameter: asking again for the same ID returns the existing
    // queue, and its points go on from there.
    for (size_t i = 0; i < queues.size(); ++i)
    {
        if (queues[i]->parameterId == id)
        {
            index = static_cast<int32> (i);
            return queues[i].get();
        }
    }

    index = getParameterCount();
    // Queues are allocated one by one so that pointers already given to a caller stay valid when
    // the list grows.
    queues.push_back (std::make_unique<ParameterValueQueue> (id));
    return queues.back().get();
}

void ParameterChanges::add (Vst::ParamID id, int32 sampleOffset, Vst::ParamValue value)
{
    int32 index = 0;
    int32 pointIndex = 0;
    // The interface demands both indices, but nothing here needs them.
    addParameterData (id, index)->addPoint (sampleOffset, value, pointIndex);
}

tresult PLUGIN_API ComponentHandler::restartComponent (int32 flags)
{
    // The lock lets the plug-in report a restart on one thread while a test collects the flags on
    // another.
    const std::lock_guard<std::mutex> lock (mutex);
    restartFlags.push_back (flags);
    return kResultOk;
}

std::vector<int32> ComponentHandler::takeRestartFlags()
{
    const std::lock_guard<std::mutex> lock (mutex);
    // Reading and emptying happen under one lock, so a flag is handed out once and none is lost in
    // between.
    return std::exchange (restartFlags, {});
}

#if SMTG_OS_LINUX
//==============================================================================
tresult PLUGIN_API RunLoop::registerEventHandler (Linux::IEventHandler* handler, Linux::FileDescriptor fd)
{
    fdHandlers.push_back ({ fd, handler });
    return kResultOk;
}

tresult PLUGIN_API RunLoop::unregisterEventHandler (Linux::IEventHandler* handler)
{
    // A handler may be registered for several descriptors, and this removes all of its entries at
    // once.
    fdHandlers.erase (std::remove_if (fdHandlers.begin(), fdHandlers.end(), [handler] (const auto& h)
                                      { return h.handler == handler; }),
                      fdHandlers.end());
    return kResultOk;
}

tresult PLUGIN_API RunLoop::registerTimer (Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds)
{
    // Counting from the moment of registration puts the first tick one full interval later, not at
    // once.
    timers.push_back ({ handler, std::chrono::milliseconds (milliseconds), Clock::now() });
    return kResultOk;
}

tresult PLUGIN_API RunLoop::unregisterTimer (Linux::ITimerHandler* handler)
{
    timers.erase (std::remove_if (timers.begin(), timers.end(), [handler] (const auto& t)
                                  { return t.handler.get() == handler; }),
                  timers.end());
    return kResultOk;
}

void RunLoop::pump (std::chrono::milliseconds duration)
{
    // The time is checked only between rounds, so a slow handler can make the call last longer
    // than asked.
    const auto end = Clock::now() + duration;

    while (Clock::now() < end)
    {
        // Built anew each round, as handlers may have been added or removed during the last one.
        std::vector<pollfd> fds;

        for (const auto& h : fdHandlers)
            fds.push_back ({ h.fd, POLLIN, 0 });

        // Waits at most 5 ms, so that timers are looked at regularly even when no descriptor has
        // data.
        poll (fds.data(), fds.size(), 5);

        // The inner loop walks a copy, since a handler may register or unregister from within its
        // call, which would invalidate iterators into the real list.
        for (size_t i = 0; i < fds.size(); ++i)
            if ((fds[i].revents & POLLIN) != 0)
                for (const auto& h : std::vector<FdHandler> (fdHandlers))
                    if (h.fd == fds[i].fd)
                        h.handler->onFDIsSet (h.fd);

        for (auto& timer : std::vector<Timer> (timers))
        {
            // A late timer fires once and does not catch up: with a 20 ms interval, a pause of 70
            // ms still gives a single tick.
            if (Clock::now() - timer.lastFired >= timer.interval)
            {
                // The loop runs over a copy, so the time has to be set in the real list, found by
                // handler because positions may have shifted. It is set before the call so that a
                // pump nested in onTimer does not find the same timer still due.
                for (auto& t : timers)
                    if (t.handler.get() == timer.handler.get())
                        t.lastFired = Clock::now();

                timer.handler->onTimer();
            }
        }
    }
}

PlugFrame::PlugFrame (RunLoop* loop)
    : runLoop (loop)
{
}

tresult PLUGIN_API PlugFrame::queryInterface (const TUID queriedIid, void** obj)
{
    // On Linux a view asks its frame for the run loop, so that request is passed on to the run
    // loop object. Without one, the request ends in kNoInterface below.
    if (runLoop != nullptr && FUnknownPrivate::iidEqual (queriedIid, Linux::IRunLoop::iid))
        return runLoop->queryInterface (queriedIid, obj);

    if (FUnknownPrivate::iidEqual (queriedIid, IPlugFrame::iid) || FUnknownPrivate::iidEqual (queriedIid, FUnknown::iid))
    {
        *obj = this;
        return kResultOk;
    }

    *obj = nullptr;
    return kNoInterface;
}

tresult PLUGIN_API PlugFrame::resizeView (IPlugView* view, ViewRect* newSize)
{
    // The new size is granted at once: the view's onSize runs inside its own call to resizeView,
    // before that call returns.
    return view->onSize (newSize);
}
#endif

//==============================================================================
PluginInstance::PluginInstance (VST3::Hosting::Module& module, FUnknown* hostContext, bool connect)
{
    // The first class the factory lists is taken to be the audio component, so a module under test
    // must list it first.
    auto factory = module.getFactory().get();
    PClassInfo info {};
    factory->getClassInfo (0, &info);

    void* object = nullptr;
    factory->createInstance (info.cid, Vst::IComponent::iid, &object);
    // createInstance hands over a reference, which owned adopts without adding a second one.
    component = owned (static_cast<Vst::IComponent*> (object));
    component->initialize (hostContext);

    TUID controllerCid;
    // The component itself names the class of its controller, so the controller need not be at any
    // given place in the factory's list.
    component->getControllerClassId (controllerCid);
    object = nullptr;
    factory->createInstance (controllerCid, Vst::IEditController::iid, &object);
    controller = owned (static_cast<Vst::IEditController*> (object));
    controller->initialize (hostContext);

    // These ask the objects for a further interface and give null where it is not implemented.
    // Connecting below therefore needs both halves to offer connection points.
    componentConnection = FUnknownPtr<Vst::IConnectionPoint> (component);
    controllerConnection = FUnknownPtr<Vst::IConnectionPoint> (controller);

    if (connect)
    {
        // Messages go both ways, so each side is told of the other. The flag remembers that the
        // link has to be undone exactly once.
        componentConnection->connect (controllerConnection);
        controllerConnection->connect (componentConnection);
        connected = true;
    }

    processor = FUnknownPtr<Vst::IAudioProcessor> (component);
}

PluginInstance::~PluginInstance()
{
    // The two halves are separated before either is terminated, so that neither sends to a partner
    // that has ended. After letGoOfComponent or tearDownComponentFirst the flag is false and the
    // released pointers are null, so nothing is ended twice.
    if (connected)
    {
        componentConnection->disconnect (controllerConnection);
        controllerConnection->disconnect (componentConnection);
    }

    if (controller)
        controller->terminate();

    if (component)
        component->terminate();
}

void PluginInstance::letGoOfComponent()
{
    if (connected)
    {
        componentConnection->disconnect (controllerConnection);
        controllerConnection->disconnect (componentConnection);
        // Keeps the destructor from disconnecting a second time.
        connected = false;
    }

    component->terminate();
    // Every pointer to the component is cleared along with it, while the controller stays alive
    // and usable.
    processor = nullptr;
    componentConnection = nullptr;
    component = nullptr;
}

void PluginInstance::tearDownComponentFirst()
{
    // The component is ended and released completely before the controller, the reverse of the
    // order in the destructor.
    letGoOfComponent();
    controllerConnection = nullptr;
    controller->terminate();
    controller = nullptr;
}

void churnInstances (VST3::Hosting::Module& module, FUnknown* hostContext, Vst::ParamID parameterId, int count, int alive)
{
    using Clock = std::chrono::steady_clock;

    struct Slot
    {
        std::unique_ptr<PluginInstance> instance;
        Clock::time_point tearDownAt;
    };

    // A parameter state's timer first ticks 100 ms after it starts, then every 20 ms while values
    // keep changing: each instance lives through a few ticks, for a span that varies from
    // instance to instance so that teardowns fall anywhere between two ticks.
    uint32_t random = 12345;
    const auto lifetime = [&random]
    {
        // A linear congruential generator with a fixed seed: the unsigned product wraps at 32
        // bits, and the series of lifetimes is the same on every call.
        random = random * 1664525u + 1013904223u;
        // The shift drops the lowest bits, which repeat quickly in such a generator. The remainder
        // lies between 0 and 39999, so lifetimes run from 130 ms to just under 170 ms.
        return std::chrono::microseconds (130000 + (random >> 8) % 40000);
    };

    // All slots start empty and are filled in the first step. At least one is needed while count
    // is above zero, as otherwise the loop below would never end.
    std::vector<Slot> slots ((size_t) alive);
    int tornDown = 0;

    for (int step = 0; tornDown < count; ++step)
    {
        for (auto& slot : slots)
        {
            if (slot.instance == nullptr)
            {
                slot.instance = std::make_unique<PluginInstance> (module, hostContext);
                slot.tearDownAt = Clock::now() + lifetime();
            }

            // The value changes with each step, between 0.25 and 0.75, so the parameter is still
            // moving when an instance is torn down.
            slot.instance->controller->setParamNormalized (parameterId, (step % 2) == 0 ? 0.25 : 0.75);

            // Several slots can be due in the same step, so the count is checked again here to
            // stop at exactly the number asked for.
            if (Clock::now() >= slot.tearDownAt && tornDown < count)
            {
                slot.instance->tearDownComponentFirst();
                // An empty slot gets a new instance in the next step, which keeps the number alive
                // steady.
                slot.instance = nullptr;
                ++tornDown;
            }
        }

        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }

    // What still lives after the last counted teardown is ended in the same order but not counted.
    for (auto& slot : slots)
        if (slot.instance != nullptr)
            slot.instance->tearDownComponentFirst();
}

std::string PluginInstance::getState()
{
    MemoryStream stream;
    component->getState (&stream);
    return bytesOf (stream);
}

tresult PluginInstance::setState (const std::string& bytes)
{
    // Component and controller each get a stream of their own: one shared stream would already be
    // read through when the controller's turn came. The result returned is the component's alone.
    const auto result = component->setState (streamOf (bytes));
    controller->setComponentState (streamOf (bytes));
    return result;
}

void PluginInstance::startEffect (double sampleRate, int32 maximumBlockSize, int32 numChannels)
{
    // Setup, bus arrangement and bus activation come before setActive, because VST3 allows them
    // only while the component is inactive. Processing is left on, ready for calls to
    // processEffect.
    Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, maximumBlockSize, sampleRate };
    processor->setupProcessing (setup);

    // Any channel count other than 1 is set up as stereo, so callers should pass 1 or 2. Input and
    // output share the arrangement.
    auto arrangement = numChannels == 1 ? Vst::SpeakerArr::kMono : Vst::SpeakerArr::kStereo;
    processor->setBusArrangements (&arrangement, 1, &arrangement, 1);
    component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
    component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
    component->setActive (true);
    processor->setProcessing (true);
}

tresult PluginInstance::processEffect (std::vector<std::vector<float>>& channels, int32 numSamples, ParameterChanges* changes)
{
    // Outputs have memory of their own, so processing is not in place, and they start at 0.25 so
    // that samples left unwritten do not pass for silence.
    std::vector<std::vector<float>> outputs (channels.size(), std::vector<float> ((size_t) numSamples, 0.25f));
    std::vector<float*> inputPointers, outputPointers;

    for (size_t c = 0; c < channels.size(); ++c)
    {
        // A short channel is filled up with zeros and a long one is cut. The pointer is taken
        // afterwards, as resizing may move the data.
        channels[c].resize ((size_t) numSamples);
        inputPointers.push_back (channels[c].data());
        outputPointers.push_back (outputs[c].data());
    }

    Vst::AudioBusBuffers input {}, output {};
    input.numChannels = output.numChannels = (int32) channels.size();
    input.channelBuffers32 = inputPointers.data();
    output.channelBuffers32 = outputPointers.data();

    EventList noEvents;
    Vst::ProcessData data {};
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = numSamples;
    data.numInputs = 1;
    data.inputs = &input;
    data.numOutputs = 1;
    data.outputs = &output;
    data.inputEvents = &noEvents;
    data.inputParameterChanges = changes;

    const auto result = processor->process (data);
    // The output takes the place of the input, whatever the result, so the caller must check the
    // result before using the samples.
    channels = std::move (outputs);
    return result;
}

std::array<std::vector<float>, 2> PluginInstance::render (int32 numSamples, EventList& events, ParameterChanges* changes)
{
    // The whole render is a single block at 48 kHz, so the maximum block size is the length
    // itself. Each call switches the instance on and off again.
    Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, numSamples, 48000.0 };
    processor->setupProcessing (setup);
    component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
    component->activateBus (Vst::kEvent, Vst::kInput, 0, true);
    component->setActive (true);
    processor->setProcessing (true);

    std::array<std::vector<float>, 2> channels;
    const auto result = process (channels, numSamples, events, changes);

    // Processing stops before the component is deactivated, the reverse of the start, and both
    // happen even if the block failed.
    processor->setProcessing (false);
    component->setActive (false);

    // A failure is reported as two empty channels, since the result code itself is not passed on.
    if (result != kResultOk)
        for (auto& channel : channels)
            channel.clear();

    return channels;
}
tresult PluginInstance::process (std::array<std::vector<float>, 2>& channels, int32 numSamples, EventList& events, ParameterChanges* changes)
{
    float* pointers[2];

    for (size_t c = 0; c < 2; ++c)
    {
        // The block starts at 0.25 rather than zero, so a plug-in that writes nothing is not taken
        // for a silent one. The instance must already be active and processing.
        channels[c].assign (static_cast<size_t> (numSamples), 0.25f);
        pointers[c] = channels[c].data();
    }

    Vst::AudioBusBuffers output {};
    output.numChannels = 2;
    output.channelBuffers32 = pointers;

    // The zeros stand for no audio inputs: only one stereo output and the event input are passed.
    Vst::ProcessData data {};
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = numSamples;
    data.numOutputs = 1;
    data.outputs = &output;
    data.inputEvents = &events;
    data.inputParameterChanges = changes;

    return processor->process (data);
}

//==============================================================================
/** In order of time; note-ons on one sample keep their order, as the last one sets the
    sample's value. */
static void sortInTime (std::vector<std::pair<int64, float>>& notes)
{
    // Sorts indices instead of the notes, since std::sort alone does not keep equal elements in
    // order. Of two notes on sample 100, the one with the lower index stays first.
    std::vector<size_t> order (notes.size());

    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;

    std::sort (order.begin(), order.end(), [&] (size_t a, size_t b)
               { return notes[a].first != notes[b].first ? notes[a].first < notes[b].first : a < b; });

    std::vector<std::pair<int64, float>> sorted;

    for (const auto i : order)
        sorted.push_back (notes[i]);

    notes = std::move (sorted);
}

namespace
{
    /** Where a tick lies in samples, unrounded: whole tempo segments up to it, then the part of
    the last one. Ticks may be fractional (a host's own, counted in the file's). */
    double positionOf (double tick, const MidiTimeline& timeline, double sampleRate, bool firstTempoOnly)
    {
        auto tempi = timeline.tempi;

        // The walk below needs a tempo from tick 0 on. A first tempo that comes later also holds
        // before its own tick, and with none at all it is 500000 microseconds per quarter, the
        // MIDI default of 120 beats per minute.
        if (tempi.empty() || tempi.front().tick != 0)
            tempi.insert (tempi.begin(), { 0, tempi.empty() ? 500000u : tempi.front().microsecondsPerQuarter });

        if (firstTempoOnly)
            tempi.resize (1);

        // At 48000 Hz, 500000 microseconds and 480 ticks per quarter, a tick lasts 50 samples.
        const auto samplesPerTick = [&] (uint32 microsecondsPerQuarter)
        { return sampleRate * microsecondsPerQuarter / (1.0e6 * timeline.ticksPerQuarter); };

        double position = 0.0;
        size_t t = 0;

        // Adds up the tempo segments that end at or before the tick. With 480 ticks per quarter at
        // 48 kHz, and the tempo going from 500000 to 250000 at tick 480, tick 720 gets 480 * 50 =
        // 24000 here and 240 * 25 = 6000 below, so 30000.
        for (; t + 1 < tempi.size() && tempi[t + 1].tick <= tick; ++t)
            position += (tempi[t + 1].tick - tempi[t].tick) * samplesPerTick (tempi[t].microsecondsPerQuarter);

        return position + (tick - tempi[t].tick) * samplesPerTick (tempi[t].microsecondsPerQuarter);
    }
} // namespace

std::vector<std::pair<int64, float>> placeNoteOns (const MidiTimeline& timeline, double sampleRate, const HostModel& model)
{
    std::vector<std::pair<int64, float>> placed;
    // A resolution of zero turns this fault off and so avoids a division by zero. With 480 ticks
    // in the file and 96 in the host, tick 7 is 1.4 host ticks, which rounds to 1 and becomes tick
    // 5.
    const auto coarser = model.fault == HostFault::coarserResolution && model.ticksPerQuarter > 0;

    for (const auto& note : timeline.notes)
    {
        auto tick = (double) note.tick;

        // The nearest of the host's ticks, counted in the file's.
        if (coarser)
            tick = std::floor (tick * model.ticksPerQuarter / timeline.ticksPerQuarter + 0.5) * timeline.ticksPerQuarter / model.ticksPerQuarter;

        const auto position = positionOf (tick, timeline, sampleRate, model.fault == HostFault::ignoreTempoChanges);
        // Position 100.7 goes to sample 100 when truncated and to 101 when rounded. The small
        // addition keeps a whole position that came out a hair too low from falling to the sample
        // before.
        const auto truncates = model.fault == HostFault::truncateFractional || coarser;
        const auto sample = truncates ? std::floor (position + 1.0e-9) : std::floor (position + 0.5);
        placed.emplace_back ((int64) sample, note.velocity);
    }

    sortInTime (placed);
    return placed;
}

std::vector<int64> placeNoteOffs (const MidiTimeline& timeline, double sampleRate)
{
    std::vector<int64> placed;

    // A note without a length has no end to place. The ends follow all tempo changes and go to the
    // nearest sample, whichever fault the note-ons are given.
    for (const auto& note : timeline.notes)
        if (note.length > 0)
            placed.push_back ((int64) std::floor (positionOf ((double) note.tick + note.length, timeline, sampleRate, false) + 0.5));

    // renderNoteOns passes through this list once with an index that only moves forward, so it has
    // to be sorted.
    std::sort (placed.begin(), placed.end());
    return placed;
}

std::array<std::vector<float>, 2> renderNoteOns (PluginInstance& instance, double sampleRate, int64 frames, const std::vector<std::pair<int64, float>>& notes, const HostModel& model)
{
    auto delivered = notes;

    if (model.fault == HostFault::playSpanTwice)
    {
        // The span includes its start but not its end. Repeats are added one span length later and
        // the notes after it stay put: for a span from 1000 to 3000, a note at 1500 sounds again
        // at 3500.
        for (const auto& note : notes)
            if (note.first >= model.spanStart && note.first < model.spanEnd)
                delivered.emplace_back (note.first + model.spanEnd - model.spanStart, note.second);

        sortInTime (delivered);
    }

    // The list of block sizes must not be empty, and its sizes must be above zero for the loop
    // below to advance. The largest is announced to the plug-in as its maximum.
    const auto largest = *std::max_element (model.blockSizes.begin(), model.blockSizes.end());
    Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, largest, sampleRate };
    instance.processor->setupProcessing (setup);
    instance.component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
    instance.component->activateBus (Vst::kEvent, Vst::kInput, 0, true);
    instance.component->setActive (true);
    instance.processor->setProcessing (true);

    std::array<std::vector<float>, 2> output;
    std::vector<Vst::Event> late;
    size_t next = 0, sizeIndex = 0, nextOff = 0;

    for (int64 start = 0; start < frames;)
    {
        // The sizes are used in turn and the last block is cut to fit: sizes 256 and 64 over 600
        // frames give blocks of 256, 64, 256 and 24.
        const auto size = (int32) std::min<int64> (model.blockSizes[sizeIndex++ % model.blockSizes.size()], frames - start);
        EventList events;

        // A late host delivers the last block's events now, each at its own offset.
        for (auto e : late)
        {
            // This block may be shorter than the one the event came from: offset 200 in a block of
            // 64 becomes 63.
            e.sampleOffset = std::min (e.sampleOffset, size - 1);
            events.addEvent (e);
        }

        // Emptied before this block adds its own, so each event is late by one block only. Those
        // held back in the final block are not delivered.
        late.clear();
        // Events of this block so far, for a host that has room for only so many.
        int32 eventsInBlock = 0;

        // The index carries on from block to block, so the notes must be sorted by time.
        for (; next < delivered.size() && delivered[next].first < start + size; ++next)
        {
            // Notes of earlier blocks have been passed already, so with a sorted list this skips
            // only those before sample 0.
            if (delivered[next].first < start)
                continue;

            auto offset = (int32) (delivered[next].first - start);

            if (model.fault == HostFault::capacityPerBlock)
            {
                // Note-offs up to and including this note's sample take up room too. They are only
                // counted, not sent, and those from before this block are passed over without
                // counting.
                for (; nextOff < model.noteOffs.size() && model.noteOffs[nextOff] <= delivered[next].first; ++nextOff)
                    eventsInBlock += model.noteOffs[nextOff] >= start ? 1 : 0;

                // With room for 4 events and one note-off counted, three note-ons get through and
                // the fourth is dropped.
                if (eventsInBlock++ >= model.eventsPerBlock)
                    continue;
            }

            if (model.fault == HostFault::dropLastSampleOfBlock && offset == size - 1)
                continue;

            if (model.fault == HostFault::quantiseToBlockStart)
                offset = 0;

            auto e = noteOnEvent (offset, 0, delivered[next].second);

            if (model.fault == HostFault::oneBlockLate)
                late.push_back (e);
            else
                events.addEvent (e);
        }

        std::array<std::vector<float>, 2> block;

        // A failed block becomes silence of the same length, so that later blocks keep their place
        // in the output.
        if (instance.process (block, size, events) != kResultOk)
            for (auto& channel : block)
                std::fill (channel.begin(), channel.end(), 0.0f);

        for (size_t c = 0; c < 2; ++c)
            output[c].insert (output[c].end(), block[c].begin(), block[c].end());

        start += size;
    }

    // Both calls undo the start above, so the instance can be set up again for another render.
    instance.processor->setProcessing (false);
    instance.component->setActive (false);
    return output;
}
} // namespace vexlo::testhost
