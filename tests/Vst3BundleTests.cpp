// Loads the built Vexlo.vst3 bundle with the VST3 SDK's hosting helpers and checks what a
// host sees through the VST3 interfaces alone.

#include "public.sdk/source/common/memorystream.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "public.sdk/source/vst/hosting/module.h"

#include "pluginterfaces/base/iplugincompatibility.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "pluginterfaces/vst/ivstunits.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Last: Xlib defines macros such as None and Bool that the headers above use as names.
#include <X11/Xlib.h>

using namespace Steinberg;

// The interface IDs of the host-side view interfaces, which no SDK source file here defines.
namespace Steinberg
{
// The SDK headers declare an iid member for these interfaces but leave its storage to one source
// file, so each macro here supplies the definition. Without them the iidEqual checks below would
// not link, and a second definition elsewhere in the executable would clash.
DEF_CLASS_IID (IPlugFrame)
DEF_CLASS_IID (IPlugView)

namespace Linux
{
    DEF_CLASS_IID (IRunLoop)
    DEF_CLASS_IID (IEventHandler)
    DEF_CLASS_IID (ITimerHandler)
} // namespace Linux
} // namespace Steinberg

namespace
{
//==============================================================================
/** The texts checked here are ASCII; anything else shows as '?' and fails the comparison. */
std::string toAscii (const Vst::TChar* text)
{
    std::string result;

    // Reads up to the terminating zero, so the text must be terminated. The String128 buffers
    // passed in below start zeroed and are filled by the plug-in.
    for (; *text != 0; ++text)
        result += *text < 0x80 ? static_cast<char> (*text) : '?';

    return result;
}

// Renders the sixteen bytes of a class ID in memory order as 32 upper-case hex digits, the form
// the expected IDs are written in.
std::string hexOf (const TUID id)
{
    std::string hex;
    char digits[3];

    for (int i = 0; i < 16; ++i)
    {
        // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended: 0xAB
        // prints as AB, where a negative char would turn into FFFFFFAB and be cut off by the
        // three-character buffer.
        std::snprintf (digits, sizeof (digits), "%02X", static_cast<unsigned char> (id[i]));
        hex += digits;
    }

    return hex;
}

// Builds the string from pointer and size, not from a C string, because the state holds zero bytes
// that would otherwise end it early.
std::string bytesOf (const MemoryStream& stream)
{
    return { stream.getData(), static_cast<size_t> (stream.getSize()) };
}

// Writes the lowest byte first by shifting, so the result does not depend on the machine's byte
// order: 300, which is 0x12C, gives the bytes 2C 01 00 00.
std::string littleEndian32 (uint32_t value)
{
    std::string bytes;

    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char> ((value >> (8 * i)) & 0xff);

    return bytes;
}

// Wraps XML text the way the plug-in stores its parameters: a four-character tag, the text's
// length as 32 little-endian bits, the text, and one zero byte. The length leaves the closing zero
// out, so the whole is nine bytes longer than the text.
std::string blob (const std::string& xmlText)
{
    return std::string ("VC2!") + littleEndian32 (static_cast<uint32_t> (xmlText.size())) + xmlText + std::string (1, '\0');
}

// The space after the declaration is part of the format. Tests compare saved state byte for byte,
// so tidying it away would make them fail.
const std::string xmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";

// Attribute order, spacing and number texts must match what the plug-in writes. The values are
// pasted in unescaped and are plain values, not normalized ones: gain is in decibels, so "-30.0"
// here is 0.5 on the controller.
std::string paramsDocument (const std::string& gain, const std::string& polarity, const std::string& velocity)
{
    return xmlHeader + "<PARAMS><PARAM id=\"gain\" value=\"" + gain + "\"/><PARAM id=\"polarity\" value=\"" + polarity
           + "\"/><PARAM id=\"velocity\" value=\"" + velocity + "\"/></PARAMS>";
}

// What a fresh instance saves for its parameters. Built during static initialisation from
// xmlHeader, which therefore has to stay above it in this file.
const std::string defaultBlob = blob (paramsDocument ("0.0", "0.0", "0.0"));

// Hosts store automation and mappings under these IDs, so they are pinned as literal numbers. A
// change in the plug-in that alters one would detach existing projects from the parameter, and
// should fail here.
constexpr Vst::ParamID gainId = 3165055;
constexpr Vst::ParamID polarityId = 539953328;
constexpr Vst::ParamID velocityId = 2134260957;
constexpr Vst::ParamID bypassId = 1652125811;

//==============================================================================
/** The smallest event list a host hands to process(). */
class EventList final : public Vst::IEventList
{
public:
    // Answers for the event list and for FUnknown, and clears the pointer for anything else, so a
    // caller that ignores the result does not go on with a stale address.
    tresult PLUGIN_API queryInterface (const TUID queriedIid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (queriedIid, Vst::IEventList::iid) || FUnknownPrivate::iidEqual (queriedIid, FUnknown::iid))
        {
            *obj = this;
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    // Lists live on the test's stack, so counting references is pointless: the constant 1 means a
    // release by the plug-in can never delete the object.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    int32 PLUGIN_API getEventCount() override { return static_cast<int32> (events.size()); }

    tresult PLUGIN_API getEvent (int32 index, Vst::Event& e) override
    {
        // The index is checked before the cast to size_t, since a negative one would otherwise
        // become a huge unsigned position.
        if (index < 0 || index >= getEventCount())
            return kInvalidArgument;

        e = events[static_cast<size_t> (index)];
        return kResultOk;
    }

    tresult PLUGIN_API addEvent (Vst::Event& e) override
    {
        // Stores a copy in arrival order without sorting, so a test has to add its events by
        // ascending sample offset, as hosts deliver them.
        events.push_back (e);
        return kResultOk;
    }

    std::vector<Vst::Event> events;
};

// Makes a note-on for the first event bus. Brace initialisation zeroes the fields not set here,
// among them the tuning, the length and the musical position.
Vst::Event noteOnEvent (int32 sampleOffset, int16 channel, float velocity)
{
    Vst::Event e {};
    e.busIndex = 0;
    e.sampleOffset = sampleOffset;
    e.type = Vst::Event::kNoteOnEvent;
    e.noteOn.channel = channel;
    e.noteOn.pitch = 60;
    e.noteOn.velocity = velocity;
    // In VST3 a note ID of -1 means that the host gives none, so the note is identified by channel
    // and pitch.
    e.noteOn.noteId = -1;
    return e;
}

//==============================================================================
/** A host's run loop: the plug-in registers its file descriptors and timers here, and the
    host thread that pumps it becomes the plug-in's message thread. */
class RunLoop final : public Linux::IRunLoop
{
public:
    tresult PLUGIN_API queryInterface (const TUID queriedIid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (queriedIid, Linux::IRunLoop::iid) || FUnknownPrivate::iidEqual (queriedIid, FUnknown::iid))
        {
            *obj = this;
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    tresult PLUGIN_API registerEventHandler (Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
    {
        // The IPtr made from the raw pointer takes a reference of its own, so the handler stays
        // alive while it is registered, even if the plug-in drops its own reference.
        fdHandlers.push_back ({ fd, handler });
        return kResultOk;
    }

    tresult PLUGIN_API unregisterEventHandler (Linux::IEventHandler* handler) override
    {
        // Removes each entry of this handler, whatever descriptor it was registered for. A handler
        // that is not in the list leaves it unchanged, and the answer is still kResultOk.
        fdHandlers.erase (std::remove_if (fdHandlers.begin(), fdHandlers.end(), [handler] (const auto& h)
                                          { return h.handler == handler; }),
                          fdHandlers.end());
        return kResultOk;
    }

    tresult PLUGIN_API registerTimer (Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override
    {
        // The last firing is set to the time of registration, so a 20 ms timer first fires at
        // least 20 ms later and not on the next pass.
        timers.push_back ({ handler, std::chrono::milliseconds (milliseconds), Clock::now() });
        return kResultOk;
    }

    tresult PLUGIN_API unregisterTimer (Linux::ITimerHandler* handler) override
    {
        timers.erase (std::remove_if (timers.begin(), timers.end(), [handler] (const auto& t)
                                      { return t.handler.get() == handler; }),
                      timers.end());
        return kResultOk;
    }

    /** Services file descriptors and timers for the given time. */
    void pump (std::chrono::milliseconds duration)
    {
        // Callbacks run on the calling thread, and the end is tested between passes only. A slow
        // callback can therefore make the call last longer than asked.
        const auto end = Clock::now() + duration;

        while (Clock::now() < end)
        {
            // Rebuilt on each pass, because the callbacks of the previous one may have registered
            // or removed descriptors.
            std::vector<pollfd> fds;

            for (const auto& h : fdHandlers)
                fds.push_back ({ h.fd, POLLIN, 0 });

            // Waits at most 5 ms even when no descriptor becomes ready, so timers are looked at
            // about that often. With no descriptors registered it is simply a 5 ms sleep, which
            // keeps the loop from spinning.
            poll (fds.data(), fds.size(), 5);

            for (size_t i = 0; i < fds.size(); ++i)
                if ((fds[i].revents & POLLIN) != 0)
                    for (const auto& h : std::vector<FdHandler> (fdHandlers))
                        if (h.fd == fds[i].fd)
                            h.handler->onFDIsSet (h.fd);

            // A copy again, for the same reason: onTimer may start or stop timers, which changes
            // the member vector in the middle of the loop.
            for (auto& timer : std::vector<Timer> (timers))
            {
                if (Clock::now() - timer.lastFired >= timer.interval)
                {
                    // The loop variable belongs to the copy, so the new firing time has to be
                    // written to the matching entry in the member list. It is stored before the
                    // callback runs: the interval counts from the start of onTimer, and intervals
                    // missed during a long callback are not made up.
                    for (auto& t : timers)
                        if (t.handler.get() == timer.handler.get())
                            t.lastFired = Clock::now();

                    timer.handler->onTimer();
                }
            }
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    // Pairs a descriptor with the handler to call when it becomes readable; the IPtr holds a
    // counted reference until the entry is erased.
    struct FdHandler
    {
        Linux::FileDescriptor fd;
        IPtr<Linux::IEventHandler> handler;
    };

    // A periodic timer. Being due is decided by comparing the time since lastFired with interval,
    // on a steady clock that changes to the system time do not disturb.
    struct Timer
    {
        IPtr<Linux::ITimerHandler> handler;
        std::chrono::milliseconds interval;
        Clock::time_point lastFired;
    };

    std::vector<FdHandler> fdHandlers;
    std::vector<Timer> timers;
};

/** The host window's side of a plug-in view: it grants every size the view asks for. */
class PlugFrame final : public IPlugFrame
{
public:
    explicit PlugFrame (RunLoop& loop)
        : runLoop (loop)
    {
    }

    tresult PLUGIN_API queryInterface (const TUID queriedIid, void** obj) override
    {
        // A view on Linux looks for the run loop by querying its frame, so the request is passed
        // on to the separate RunLoop object. Without this the view would find nowhere to register
        // its timers and descriptors.
        if (FUnknownPrivate::iidEqual (queriedIid, Linux::IRunLoop::iid))
            return runLoop.queryInterface (queriedIid, obj);

        if (FUnknownPrivate::iidEqual (queriedIid, IPlugFrame::iid) || FUnknownPrivate::iidEqual (queriedIid, FUnknown::iid))
        {
            *obj = this;
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    tresult PLUGIN_API resizeView (IPlugView* view, ViewRect* newSize) override
    {
        // Grants the request by calling onSize before returning, so the view has its new size by
        // the time its own call to resizeView comes back.
        return view->onSize (newSize);
    }

private:
    RunLoop& runLoop;
};

/** Opens the instance's editor view in an X11 window of its own, as a host embeds it. */
struct OpenView
{
    OpenView (Vst::IEditController& controller, Display* displayIn)
        : display (displayIn)
    {
        // createView hands over a reference that already counts for the caller; owned takes it
        // without adding another, so clearing view later releases it fully.
        view = owned (controller.createView (Vst::ViewType::kEditor));

        // With no view the constructor stops before making a window. The destructor copes with
        // that state, but size() does not, so tests assert that view is set before going on.
        if (! view)
            return;

        EXPECT_EQ (view->isPlatformTypeSupported (kPlatformTypeX11EmbedWindowID), kResultTrue);
        // The frame goes in before attached, because the view reaches the run loop through it and
        // may want to register timers and descriptors while it is being attached.
        EXPECT_EQ (view->setFrame (&frame), kResultOk);

        window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1200, 400, 0, 0, 0);
        XMapWindow (display, window);
        // Xlib buffers requests. The flush sends the creation and mapping of the window to the
        // server before its ID is given to the view, which may use a display connection of its
        // own.
        XFlush (display);

        EXPECT_EQ (view->attached (reinterpret_cast<void*> (window), kPlatformTypeX11EmbedWindowID), kResultOk);
        // Gives the editor time to handle its first X events and timer ticks on this thread, since
        // nothing else runs its message loop.
        runLoop.pump (std::chrono::milliseconds (200));
    }

    ~OpenView()
    {
        if (view)
        {
            // Teardown mirrors the opening: detach the view, pump so that work queued by the
            // removal can finish, take the frame away, then release the view. The parent window is
            // destroyed after that, so the editor is never left inside a window that is gone.
            view->removed();
            runLoop.pump (std::chrono::milliseconds (50));
            view->setFrame (nullptr);
            view = nullptr;
        }

        if (window != 0)
            XDestroyWindow (display, window);

        XFlush (display);
    }

    // Asks the view itself for its size and does not look at the X window, which stays at 1200 x
    // 400.
    ViewRect size()
    {
        ViewRect rect {};
        EXPECT_EQ (view->getSize (&rect), kResultOk);
        return rect;
    }

    // Borrowed from the test, which has to close it after this object is gone. The order of the
    // members matters too: frame refers to runLoop, so runLoop comes first, and view comes after
    // both so that it is released before them.
    Display* display;
    RunLoop runLoop;
    PlugFrame frame { runLoop };
    IPtr<IPlugView> view;
    Window window = 0;
};
//==============================================================================
class Vst3Bundle : public testing::Test
{
public:
    // Loads the bundle once for the whole suite; the tests share the loaded module and differ in
    // the instances they create from it.
    static void SetUpTestSuite()
    {
        std::string error;
        module = VST3::Hosting::Module::create (VEXLO_VST3_BUNDLE, error);
        ASSERT_TRUE (module != nullptr) << error;
        // The SDK's host application object is not reference-counted: the host owns it.
        hostApplication = std::make_unique<Vst::HostApplication>();
    }

    static void TearDownTestSuite()
    {
        // The module goes first, so the plug-in's code is unloaded while the host context it was
        // initialised with still exists.
        module = nullptr;
        hostApplication = nullptr;
    }

protected:
    /** A component and controller pair, initialised and connected as a host does it. */
    struct Instance
    {
        Instance()
        {
            auto factory = module->getFactory().get();
            PClassInfo info {};
            // Relies on the audio effect being the first class of the factory, which
            // ThreeClassRecordsInEveryForm checks.
            factory->getClassInfo (0, &info);

            void* object = nullptr;
            EXPECT_EQ (factory->createInstance (info.cid, Vst::IComponent::iid, &object), kResultOk);
            component = owned (static_cast<Vst::IComponent*> (object));
            EXPECT_EQ (component->initialize (hostApplication.get()), kResultOk);

            // The controller is a separate class, so its ID is asked of the component instead of
            // being written down here.
            TUID controllerCid;
            EXPECT_EQ (component->getControllerClassId (controllerCid), kResultOk);
            object = nullptr;
            EXPECT_EQ (factory->createInstance (controllerCid, Vst::IEditController::iid, &object), kResultOk);
            controller = owned (static_cast<Vst::IEditController*> (object));
            EXPECT_EQ (controller->initialize (hostApplication.get()), kResultOk);

            // The connection interfaces are queried from the two halves once both are initialised,
            // then joined in both directions so that either can send to the other.
            componentConnection = FUnknownPtr<Vst::IConnectionPoint> (component);
            controllerConnection = FUnknownPtr<Vst::IConnectionPoint> (controller);
            componentConnection->connect (controllerConnection);
            controllerConnection->connect (componentConnection);

            processor = FUnknownPtr<Vst::IAudioProcessor> (component);
        }

        ~Instance()
        {
            // Undoes the constructor in reverse: the halves are parted while both are still
            // usable, then the controller is terminated, then the component. The smart pointers
            // release the objects after this body has run.
            componentConnection->disconnect (controllerConnection);
            controllerConnection->disconnect (componentConnection);
            controller->terminate();
            component->terminate();
        }

        std::string getState()
        {
            MemoryStream stream;
            EXPECT_EQ (component->getState (&stream), kResultOk);
            return bytesOf (stream);
        }

        void setState (const std::string& bytes)
        {
            MemoryStream componentStream;
            componentStream.write (const_cast<char*> (bytes.data()), static_cast<int32> (bytes.size()), nullptr);
            // Writing leaves the position at the end, so without the seek the plug-in would read
            // nothing. The controller gets a second stream of its own below, because reading moves
            // the position of the first.
            componentStream.seek (0, IBStream::kIBSeekSet, nullptr);
            EXPECT_EQ (component->setState (&componentStream), kResultOk);

            MemoryStream controllerStream;
            controllerStream.write (const_cast<char*> (bytes.data()), static_cast<int32> (bytes.size()), nullptr);
            controllerStream.seek (0, IBStream::kIBSeekSet, nullptr);
            // Follows the host's order on loading a project: the component is restored first, then
            // the controller is given the same component state so that its parameters show the
            // restored values.
            controller->setComponentState (&controllerStream);
        }

        /** Renders one stereo 32-bit block and returns its two channels. */
        std::array<std::vector<float>, 2> render (int32 numSamples, EventList& events)
        {
            // VST3 wants the processing setup while the component is inactive. The order is
            // therefore setup, buses, setActive, setProcessing, and the reverse for the last two
            // after the block. The maximum block size equals the block that is rendered.
            Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, numSamples, 48000.0 };
            EXPECT_EQ (processor->setupProcessing (setup), kResultOk);
            EXPECT_EQ (component->activateBus (Vst::kAudio, Vst::kOutput, 0, true), kResultOk);
            EXPECT_EQ (component->activateBus (Vst::kEvent, Vst::kInput, 0, true), kResultOk);
            EXPECT_EQ (component->setActive (true), kResultOk);
            processor->setProcessing (true);

            std::array<std::vector<float>, 2> channels;
            float* pointers[2];

            for (size_t c = 0; c < 2; ++c)
            {
                // Filled with 0.25 and not with silence, so that a sample the plug-in fails to
                // write shows up as a wrong value where the tests expect 0.
                channels[c].assign (static_cast<size_t> (numSamples), 0.25f);
                pointers[c] = channels[c].data();
            }

            Vst::AudioBusBuffers output {};
            output.numChannels = 2;
            output.channelBuffers32 = pointers;

            // Fields not set keep their defaults: no input buses, no parameter changes, no output
            // events and no process context, so the block renders from the stored state and the
            // note events alone.
            Vst::ProcessData data {};
            data.processMode = Vst::kRealtime;
            data.symbolicSampleSize = Vst::kSample32;
            data.numSamples = numSamples;
            data.numOutputs = 1;
            data.outputs = &output;
            data.inputEvents = &events;

            EXPECT_EQ (processor->process (data), kResultOk);

            processor->setProcessing (false);
            component->setActive (false);
            return channels;
        }

        IPtr<Vst::IComponent> component;
        IPtr<Vst::IEditController> controller;
        IPtr<Vst::IConnectionPoint> componentConnection, controllerConnection;
        IPtr<Vst::IAudioProcessor> processor;
    };

    static inline VST3::Hosting::Module::Ptr module;
    static inline std::unique_ptr<Vst::HostApplication> hostApplication;
};

//==============================================================================
TEST_F (Vst3Bundle, ExportsOnlyTheThreeEntryPoints)
{
    const std::string path = std::string (VEXLO_VST3_BUNDLE) + "/Contents/x86_64-linux/Vexlo.so";
    // For defined symbols nm prints address, type and name, so awk keeps the third column, and
    // sorting makes the result independent of the symbol table's order.
    const std::string command = "nm -D --defined-only '" + path + "' | awk '{ print $3 }' | sort";

    std::string symbols;

    // If the command cannot be started, symbols stays empty and the comparison at the end fails,
    // so a missing tool does not pass unnoticed.
    if (auto* pipe = popen (command.c_str(), "r"))
    {
        char line[512];

        while (fgets (line, sizeof (line), pipe) != nullptr)
            symbols += line;

        pclose (pipe);
    }

    EXPECT_EQ (symbols, "GetPluginFactory\nModuleEntry\nModuleExit\n");
}

TEST_F (Vst3Bundle, FactoryInfo)
{
    auto factory = module->getFactory().get();
    PFactoryInfo info {};
    ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);

    EXPECT_STREQ (info.vendor, "Vexlo Audio");
    EXPECT_STREQ (info.url, "");
    EXPECT_STREQ (info.email, "");
    EXPECT_EQ (info.flags, PFactoryInfo::kUnicode);
}

TEST_F (Vst3Bundle, ThreeClassRecordsInEveryForm)
{
    auto factory = module->getFactory().get();
    ASSERT_EQ (factory->countClasses(), 3);

    // The later factory interfaces are reached by querying the first. A null here would mean that
    // hosts asking for the newer class records get none.
    FUnknownPtr<IPluginFactory2> factory2 (factory);
    FUnknownPtr<IPluginFactory3> factory3 (factory);
    ASSERT_TRUE (factory2);
    ASSERT_TRUE (factory3);

    const struct
    {
        const char* cid;
        const char* category;
        uint32 flags;
        const char* subCategories;
    } expected[] = {
        { "ABCDEF019182FAEB5678617556786C6F", kVstAudioEffectClass, 2, "Instrument|Synth" },
        { "ABCDEF011234ABCD5678617556786C6F", kVstComponentControllerClass, 2, "Instrument|Synth" },
        { "ABCDEF01C0DEF00D5678617556786C6F", kPluginCompatibilityClass, 0, "" },
    };

    // Each class is read through the three generations of record, which have to agree, since
    // different hosts read different ones. The trace names the index of the class that fails.
    for (int32 i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (i);
        const std::string cid = expected[i].cid;

        PClassInfo info {};
        ASSERT_EQ (factory->getClassInfo (i, &info), kResultOk);
        EXPECT_EQ (hexOf (info.cid), cid);
        EXPECT_STREQ (info.category, expected[i].category);
        EXPECT_STREQ (info.name, "Vexlo");
        EXPECT_EQ (info.cardinality, PClassInfo::kManyInstances);

        PClassInfo2 info2 {};
        ASSERT_EQ (factory2->getClassInfo2 (i, &info2), kResultOk);
        EXPECT_EQ (hexOf (info2.cid), cid);
        EXPECT_STREQ (info2.category, expected[i].category);
        EXPECT_STREQ (info2.name, "Vexlo");
        EXPECT_EQ (info2.cardinality, 0x7FFFFFFF);
        EXPECT_EQ (info2.classFlags, expected[i].flags);
        EXPECT_STREQ (info2.subCategories, expected[i].subCategories);
        EXPECT_STREQ (info2.vendor, "Vexlo Audio");
        EXPECT_STREQ (info2.version, "1.0.0");
        EXPECT_STREQ (info2.sdkVersion, "VST 3.7.12");

        PClassInfoW infoW {};
        ASSERT_EQ (factory3->getClassInfoUnicode (i, &infoW), kResultOk);
        EXPECT_EQ (hexOf (infoW.cid), cid);
        EXPECT_STREQ (infoW.category, expected[i].category);
        EXPECT_EQ (toAscii (infoW.name), "Vexlo");
        EXPECT_EQ (infoW.cardinality, 0x7FFFFFFF);
        EXPECT_EQ (infoW.classFlags, expected[i].flags);
        EXPECT_STREQ (infoW.subCategories, expected[i].subCategories);
        EXPECT_EQ (toAscii (infoW.vendor), "Vexlo Audio");
        EXPECT_EQ (toAscii (infoW.version), "1.0.0");
        EXPECT_EQ (toAscii (infoW.sdkVersion), "VST 3.7.12");
    }
}

TEST_F (Vst3Bundle, ModuleInfoIsGeneratedIntoTheBundle)
{
    std::ifstream file (std::string (VEXLO_VST3_BUNDLE) + "/Contents/Resources/moduleinfo.json");
    ASSERT_TRUE (file.good());
    std::stringstream text;
    text << file.rdbuf();

    // A plain text search, so layout and key order of the generated JSON may change freely. The
    // quotes around the name keep it from matching inside "Vexlo Audio".
    for (const auto* expected : { "\"Vexlo\"", "\"Vexlo Audio\"", "\"1.0.0\"", "ABCDEF019182FAEB5678617556786C6F" })
    {
        EXPECT_NE (text.str().find (expected), std::string::npos) << expected;
    }
}

TEST_F (Vst3Bundle, CompatibilityJsonIsAnEmptyArray)
{
    auto factory = module->getFactory().get();
    PClassInfo info {};
    // The compatibility class is the third in the factory, after the component and the controller.
    ASSERT_EQ (factory->getClassInfo (2, &info), kResultOk);

    void* object = nullptr;
    ASSERT_EQ (factory->createInstance (info.cid, IPluginCompatibility::iid, &object), kResultOk);
    auto compatibility = owned (static_cast<IPluginCompatibility*> (object));

    MemoryStream stream;
    ASSERT_EQ (compatibility->getCompatibilityJSON (&stream), kResultOk);

    auto json = bytesOf (stream);
    // Whitespace is stripped so that only the content counts. The cast is needed because isspace
    // is undefined for negative char values.
    json.erase (std::remove_if (json.begin(), json.end(), [] (char c)
                                { return std::isspace (static_cast<unsigned char> (c)); }),
                json.end());
    EXPECT_EQ (json, "[]");
}

TEST_F (Vst3Bundle, ParametersAsTheHostSeesThem)
{
    Instance instance;
    auto& controller = *instance.controller;
    // Four parameters of the plug-in's own, then one for each of 130 controller numbers on 16 MIDI
    // channels: 4 + 2080 = 2084, so the last index is 2083.
    ASSERT_EQ (controller.getParameterCount(), 4 + 16 * 130);

    const struct
    {
        Vst::ParamID id;
        const char* title;
        const char* shortTitle;
        int32 steps;
        double defaultValue;
        int32 flags;
    } expected[] = {
        { gainId, "Gain (dB)", "Gain (dB", 0, 1.0, Vst::ParameterInfo::kCanAutomate },
        { polarityId, "Invert Polarity", "Invert P", 1, 0.0, Vst::ParameterInfo::kCanAutomate },
        { velocityId, "Use Velocity", "Use Velo", 1, 0.0, Vst::ParameterInfo::kCanAutomate },
        { bypassId, "Bypass", "Bypass", 1, 0.0, Vst::ParameterInfo::kCanAutomate | Vst::ParameterInfo::kIsBypass },
    };

    for (int32 i = 0; i < 4; ++i)
    {
        SCOPED_TRACE (expected[i].title);
        Vst::ParameterInfo info {};
        ASSERT_EQ (controller.getParameterInfo (i, info), kResultOk);
        EXPECT_EQ (info.id, expected[i].id);
        EXPECT_EQ (toAscii (info.title), expected[i].title);
        EXPECT_EQ (toAscii (info.shortTitle), expected[i].shortTitle);
        EXPECT_EQ (toAscii (info.units), "");
        EXPECT_EQ (info.stepCount, expected[i].steps);
        EXPECT_EQ (info.defaultNormalizedValue, expected[i].defaultValue);
        EXPECT_EQ (info.flags, expected[i].flags);
        EXPECT_EQ (info.unitId, Vst::kRootUnitId);
        EXPECT_EQ (controller.getParamNormalized (info.id), expected[i].defaultValue);
    }

    const struct
    {
        int32 index;
        Vst::ParamID id;
        const char* title;
    } controllers[] = {
        { 4, 0x6D636D00, "MIDI CC 0|0" },
        { 4 + 7, 0x6D636D07, "MIDI CC 0|7" },
        { 4 + 130 + 129, 0x6D636D00 + 130 + 129, "MIDI CC 1|129" },
        { 2083, 0x6D63751F, "MIDI CC 15|129" },
    };

    for (const auto& c : controllers)
    {
        SCOPED_TRACE (c.title);
        Vst::ParameterInfo info {};
        ASSERT_EQ (controller.getParameterInfo (c.index, info), kResultOk);
        EXPECT_EQ (info.id, c.id);
        EXPECT_EQ (toAscii (info.title), c.title);
        EXPECT_EQ (toAscii (info.shortTitle), "");
        EXPECT_EQ (info.stepCount, 0);
        EXPECT_EQ (info.defaultNormalizedValue, 0.0);
        EXPECT_EQ (info.flags, 0);
        EXPECT_EQ (info.unitId, Vst::kRootUnitId);
    }

    Vst::String128 text {};
    // The range from -60 to 0 dB is linear in decibels, so 0.9 maps to -60 + 0.9 * 60 = -6 dB,
    // shown with one decimal.
    ASSERT_EQ (controller.getParamStringByValue (gainId, 0.9, text), kResultOk);
    EXPECT_EQ (toAscii (text), "-6.0");
    ASSERT_EQ (controller.getParamStringByValue (polarityId, 1.0, text), kResultOk);
    EXPECT_EQ (toAscii (text), "On");
}

TEST_F (Vst3Bundle, MidiMappingAnswers)
{
    Instance instance;
    FUnknownPtr<Vst::IMidiMapping> mapping (instance.controller);
    ASSERT_TRUE (mapping);

    const struct
    {
        int16 channel;
        Vst::CtrlNumber controller;
        Vst::ParamID id;
    } cases[] = {
        { 0, 7, 1835232519 },
        { 15, 129, 1835234591 },
        { 0, 0, 0x6D636D00 },
        { 3, Vst::kAfterTouch, 0x6D636D00 + 3 * 130 + 128 },
    };

    for (const auto& c : cases)
    {
        Vst::ParamID id = 0;
        EXPECT_EQ (mapping->getMidiControllerAssignment (0, c.channel, c.controller, id), kResultTrue);
        EXPECT_EQ (id, c.id);
    }
}

TEST_F (Vst3Bundle, BusesUnitsAndProcessingCapabilities)
{
    Instance instance;
    auto& component = *instance.component;

    EXPECT_EQ (component.getBusCount (Vst::kAudio, Vst::kInput), 0);
    EXPECT_EQ (component.getBusCount (Vst::kAudio, Vst::kOutput), 1);
    EXPECT_EQ (component.getBusCount (Vst::kEvent, Vst::kInput), 1);
    EXPECT_EQ (component.getBusCount (Vst::kEvent, Vst::kOutput), 0);

    Vst::BusInfo bus {};
    ASSERT_EQ (component.getBusInfo (Vst::kAudio, Vst::kOutput, 0, bus), kResultOk);
    EXPECT_EQ (toAscii (bus.name), "Output");
    EXPECT_EQ (bus.channelCount, 2);
    EXPECT_EQ (bus.busType, Vst::kMain);
    EXPECT_EQ (bus.flags, Vst::BusInfo::kDefaultActive);

    ASSERT_EQ (component.getBusInfo (Vst::kEvent, Vst::kInput, 0, bus), kResultOk);
    EXPECT_EQ (toAscii (bus.name), "MIDI Input");
    EXPECT_EQ (bus.channelCount, 16);
    EXPECT_EQ (bus.busType, Vst::kMain);
    EXPECT_EQ (bus.flags, Vst::BusInfo::kDefaultActive);

    auto& processor = *instance.processor;
    EXPECT_EQ (processor.canProcessSampleSize (Vst::kSample32), kResultTrue);
    EXPECT_NE (processor.canProcessSampleSize (Vst::kSample64), kResultTrue);
    EXPECT_EQ (processor.getLatencySamples(), 0u);
    EXPECT_EQ (processor.getTailSamples(), 0u);

    // Asked after the bus checks above, since an accepted arrangement may change the output's
    // channel count. Mono is taken and four channels are refused.
    Vst::SpeakerArrangement mono = Vst::SpeakerArr::kMono;
    EXPECT_EQ (processor.setBusArrangements (nullptr, 0, &mono, 1), kResultTrue);
    Vst::SpeakerArrangement quad = Vst::SpeakerArr::k40Music;
    EXPECT_NE (processor.setBusArrangements (nullptr, 0, &quad, 1), kResultTrue);

    FUnknownPtr<Vst::IProcessContextRequirements> requirements (instance.component);
    ASSERT_TRUE (requirements);
    EXPECT_EQ (requirements->getProcessContextRequirements(), 0x7FFu);

    FUnknownPtr<Vst::IUnitInfo> units (instance.controller);
    ASSERT_TRUE (units);
    ASSERT_EQ (units->getUnitCount(), 1);
    Vst::UnitInfo unit {};
    ASSERT_EQ (units->getUnitInfo (0, unit), kResultOk);
    EXPECT_EQ (unit.id, Vst::kRootUnitId);
    EXPECT_EQ (unit.parentUnitId, Vst::kNoParentUnitId);
    EXPECT_EQ (toAscii (unit.name), "Root Unit");
    EXPECT_EQ (unit.programListId, 0x70727374);

    ASSERT_EQ (units->getProgramListCount(), 1);
    Vst::ProgramListInfo list {};
    ASSERT_EQ (units->getProgramListInfo (0, list), kResultOk);
    EXPECT_EQ (list.id, 0x70727374);
    EXPECT_EQ (toAscii (list.name), "Factory Presets");
    EXPECT_EQ (list.programCount, 1);

    Vst::String128 name {};
    // Puts a character into the buffer first, so the empty name expected below proves that the
    // plug-in wrote it and did not just leave the buffer alone.
    name[0] = 'x';
    ASSERT_EQ (units->getProgramName (list.id, 0, name), kResultOk);
    EXPECT_EQ (toAscii (name), "");
}

TEST_F (Vst3Bundle, RendersAnImpulseAtTheNoteOnsSampleOffset)
{
    Instance instance;
    // Velocity is switched on, so the two notes below should differ in level, and the gain of -6
    // dB shows that the restored state reaches the audio.
    instance.setState (blob (paramsDocument ("-6.0", "0.0", "1.0")));

    EventList events;
    auto e = noteOnEvent (37, 0, 100.0f / 127.0f);
    events.addEvent (e);
    // The second note uses the last MIDI channel and full velocity, so it checks that notes are
    // taken from channels other than the first and that the level is then the gain alone.
    e = noteOnEvent (300, 15, 1.0f);
    events.addEvent (e);

    const auto channels = instance.render (512, events);
    const auto amplitude = std::pow (10.0f, -6.0f * 0.05f);

    for (const auto& channel : channels)
    {
        for (size_t i = 0; i < channel.size(); ++i)
        {
            // The comparison below is exact, so the expected value repeats a particular order of
            // float operations: 100 times the rounded 1/127. Simplifying it to 100 / 127 could
            // change the last bit and fail the test.
            const auto expected = i == 37 ? amplitude * (100.0f * (1.0f / 127.0f)) : i == 300 ? amplitude
                                                                                              : 0.0f;
            ASSERT_EQ (channel[i], expected) << "sample " << i;
        }
    }

    // An absolute anchor beside the derived value: 10 to the power of -0.3 is 0.501187, times 100
    // / 127 gives 0.394636.
    EXPECT_NEAR (channels[0][37], 0.394636f, 1.0e-6f);
}

TEST_F (Vst3Bundle, ComponentStateIsTheBlobFollowedByThePrivateTrailer)
{
    Instance instance;
    const auto state = instance.getState();

    // Besides being a check, this guards the arithmetic below: a state shorter than the blob and
    // the fixed parts of the trailer would make the subtractions from size() wrap around.
    ASSERT_GT (state.size(), defaultBlob.size() + 8 + 8 + 15);
    EXPECT_EQ (state.substr (0, defaultBlob.size()), defaultBlob);
    EXPECT_EQ (state.substr (defaultBlob.size(), 8), std::string (8, '\0'));
    EXPECT_EQ (state.substr (state.size() - 15), "JUCEPrivateData");

    uint64_t privateSize = 0;
    // The size of the private part is the eight bytes just before the 15-character tag, hence 8 +
    // 15 = 23 from the end. It is copied in the machine's own byte order, which is little-endian
    // on the x86-64 bundle tested here.
    std::memcpy (&privateSize, state.data() + state.size() - 23, 8);
    // The parts have to add up to the whole state: blob, eight zero bytes, private tree, its size,
    // tag. A stray or missing byte between them shows here.
    EXPECT_EQ (defaultBlob.size() + 8 + privateSize + 8 + 15, state.size());

    const auto privateTree = state.substr (defaultBlob.size() + 8, static_cast<size_t> (privateSize));
    EXPECT_NE (privateTree.find ("JUCEPrivateData"), std::string::npos);
    EXPECT_NE (privateTree.find ("Bypass"), std::string::npos);
}

TEST_F (Vst3Bundle, BypassSurvivesSaveAndRestore)
{
    std::string saved;

    {
        Instance instance;
        // Set on the controller alone, without processing a block, so the saved state must pick
        // the value up from there. The blob stays at its defaults because bypass is kept in the
        // trailer.
        ASSERT_EQ (instance.controller->setParamNormalized (bypassId, 1.0), kResultOk);
        saved = instance.getState();
        EXPECT_EQ (saved.substr (0, defaultBlob.size()), defaultBlob);
    }

    Instance restored;
    // Shows that a new instance starts with bypass off, so the 1.0 found after restoring can come
    // from the saved bytes only.
    EXPECT_EQ (restored.controller->getParamNormalized (bypassId), 0.0);
    restored.setState (saved);
    EXPECT_EQ (restored.controller->getParamNormalized (bypassId), 1.0);
    EXPECT_EQ (restored.getState(), saved);
}

TEST_F (Vst3Bundle, BareBlobWithoutTrailerRestores)
{
    Instance instance;
    // State that ends right after the blob has to load too. Its gain of -30 dB lies halfway
    // between -60 and 0 and so reads 0.5 normalized.
    const auto bare = blob (paramsDocument ("-30.0", "1.0", "0.0"));
    instance.setState (bare);

    EXPECT_DOUBLE_EQ (instance.controller->getParamNormalized (gainId), 0.5);
    EXPECT_EQ (instance.controller->getParamNormalized (polarityId), 1.0);
    EXPECT_EQ (instance.controller->getParamNormalized (velocityId), 0.0);
    // Compares only the leading part, since the plug-in adds its trailer when it saves again; the
    // number texts must come back exactly as they were given.
    EXPECT_EQ (instance.getState().substr (0, bare.size()), bare);
}
/** Like a host's X error handler, this reports protocol errors instead of ending the process.
    (The framework queries WM_STATE even when no window manager has created that atom.) */
int reportXError (Display*, XErrorEvent* event)
{
    // Xlib ignores the return value. What matters is that the function returns, since the default
    // handler would end the whole test process.
    std::fprintf (stderr, "X error %d for request %d\n", event->error_code, event->request_code);
    return 0;
}

TEST_F (Vst3Bundle, EditorViewInAnX11Window)
{
    // The handler applies to the whole process and so covers connections the plug-in opens itself.
    // It is installed before the first display is opened.
    XSetErrorHandler (reportXError);
    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr) << "needs an X server: run the tests under xvfb-run";

    std::string saved;

    {
        Instance instance;
        OpenView open (*instance.controller, display);
        ASSERT_TRUE (open.view);

        auto rect = open.size();
        // The first opening is at 1.05 times the base size of 400 x 106: 420 wide, and 111.3
        // rounded to 111 high.
        EXPECT_EQ (rect.getWidth(), 420);
        EXPECT_EQ (rect.getHeight(), 111);
        EXPECT_EQ (open.view->canResize(), kResultTrue);

        // 840 x 222 lies off the 400:106 ratio (222 x 400 / 106 = 837.7): the framework's
        // constraint check keeps the height and corrects the width.
        ViewRect wanted { 0, 0, 840, 222 };
        EXPECT_EQ (open.view->checkSizeConstraint (&wanted), kResultTrue);
        EXPECT_EQ (wanted.getWidth(), 838);
        EXPECT_EQ (wanted.getHeight(), 222);

        ViewRect onRatio { 0, 0, 838, 222 };
        EXPECT_EQ (open.view->checkSizeConstraint (&onRatio), kResultTrue);
        EXPECT_EQ (onRatio.getWidth(), 838);
        EXPECT_EQ (onRatio.getHeight(), 222);

        ViewRect hostSize { 0, 0, 840, 222 };
        // Unlike checkSizeConstraint, onSize takes the host's rectangle as it is, so the view
        // keeps 840 x 222 even though that is slightly off the ratio.
        EXPECT_EQ (open.view->onSize (&hostSize), kResultOk);
        open.runLoop.pump (std::chrono::milliseconds (100));

        rect = open.size();
        EXPECT_EQ (rect.getWidth(), 840);
        EXPECT_EQ (rect.getHeight(), 222);

        // Sizes off the aspect ratio or beyond the limits come back corrected.
        ViewRect tooLarge { 0, 0, 5000, 400 };
        // Only upper limits are checked here: 2000 x 530 is five times the base size.
        open.view->checkSizeConstraint (&tooLarge);
        EXPECT_LE (tooLarge.getWidth(), 2000);
        EXPECT_LE (tooLarge.getHeight(), 530);

        // Taken while the view is still open and after the resize, so the state carries the new
        // scale.
        saved = instance.getState();
    }

    // The scale follows from the width: 840 / 400 = 2.1, held as a float and written out with the
    // digits of a double. The height would have given 222 / 106 = 2.094.
    const auto scaleAttribute = std::string ("guiScale=\"2.099999904632568\"");
    EXPECT_NE (saved.find ("<PARAMS " + scaleAttribute + ">"), std::string::npos) << saved.substr (0, 200);

    {
        Instance instance;
        // Restored before the view is created, so the editor has to open at the stored scale
        // straight away.
        instance.setState (saved);
        OpenView open (*instance.controller, display);
        ASSERT_TRUE (open.view);

        const auto rect = open.size();
        EXPECT_EQ (rect.getWidth(), 840);
        // The height is computed afresh from the scale, 106 * 2.1 = 222.6, and so comes out one
        // pixel more than the 222 the host had set.
        EXPECT_EQ (rect.getHeight(), 223) << "the editor opens at 400 x 106 times the stored scale, rounded";
    }

    // Closed after both scopes have ended, because the destructors of the OpenView objects still
    // destroy windows through this connection.
    XCloseDisplay (display);
}
} // namespace
