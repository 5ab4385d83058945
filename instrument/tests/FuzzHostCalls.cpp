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

#include "FuzzHostCalls.h"
#include "BrokenPipeReport.h"

namespace vexlo::hostcalls
{
void Session::perform (uint32_t call)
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
} // namespace vexlo::hostcalls

using namespace vexlo::hostcalls;

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    vexlo::testhost::reportBrokenPipes();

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
