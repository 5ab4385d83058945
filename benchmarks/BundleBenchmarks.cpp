// Loading a bundle and creating, initialising and terminating one component and controller
// pair through VST3 interfaces, and the heap that one live instance holds: Vexlo beside the
// minimal instrument.

#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "public.sdk/source/vst/hosting/module.h"

#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <vector>

using namespace Steinberg;

namespace
{
// Measures what a plug-in instance costs by building real ones: `load` opens a bundle, and
// `Instance` uses the module's factory to make an initialised, connected pair that its destructor
// takes down again. The benchmark argument, 0 or 1, is the index into this array. The first
// benchmark loads the module inside its timed loop, the other two once before it.
const char* const bundles[] = { VEXLO_VST3_BUNDLE, MINIMAL_VST3_BUNDLE };

/** The SDK's host application object is not reference-counted: the host owns it. */
FUnknown* hostContext()
{
    static Vst::HostApplication host;
    return &host;
}

/** One component and controller pair, initialised and connected, as a host makes it. */
struct Instance
{
    // Takes the class at index 0 of the factory as the component, so a bundle must list its
    // component first.
    explicit Instance (const VST3::Hosting::Module& module)
    {
        auto factory = module.getFactory().get();
        PClassInfo info {};
        factory->getClassInfo (0, &info);

        void* object = nullptr;
        factory->createInstance (info.cid, Vst::IComponent::iid, &object);
        // `owned` adopts the reference that createInstance hands out without adding one, so the
        // pointer's release balances it.
        component = owned (static_cast<Vst::IComponent*> (object));
        component->initialize (hostContext());

        TUID controllerCid;
        component->getControllerClassId (controllerCid);
        object = nullptr;
        factory->createInstance (controllerCid, Vst::IEditController::iid, &object);
        controller = owned (static_cast<Vst::IEditController*> (object));
        controller->initialize (hostContext());

        componentConnection = FUnknownPtr<Vst::IConnectionPoint> (component);
        controllerConnection = FUnknownPtr<Vst::IConnectionPoint> (controller);
        componentConnection->connect (controllerConnection);
        controllerConnection->connect (componentConnection);
    }

    // The links are cut while both halves are still initialised, then the controller terminates
    // before the component. The members release their references only after this body has run.
    ~Instance()
    {
        componentConnection->disconnect (controllerConnection);
        controllerConnection->disconnect (componentConnection);
        controller->terminate();
        component->terminate();
    }

    IPtr<Vst::IComponent> component;
    IPtr<Vst::IEditController> controller;
    IPtr<Vst::IConnectionPoint> componentConnection, controllerConnection;
};

VST3::Hosting::Module::Ptr load (const char* path)
{
    std::string error;
    return VST3::Hosting::Module::create (path, error);
}

void BM_LoadCreateTerminate (benchmark::State& state)
{
    const auto* path = bundles[state.range (0)];
    state.SetLabel (state.range (0) == 0 ? "Vexlo" : "minimal");

    for (auto _ : state)
    {
        auto module = load (path);
        // Declared after `module`, so it is destroyed first, while the bundle's code is still
        // loaded.
        Instance instance (*module);
        benchmark::DoNotOptimize (instance.component.get());
    }
}

void BM_CreateTerminate (benchmark::State& state)
{
    auto module = load (bundles[state.range (0)]);
    state.SetLabel (state.range (0) == 0 ? "Vexlo" : "minimal");

    for (auto _ : state)
    {
        Instance instance (*module);
        benchmark::DoNotOptimize (instance.component.get());
    }
}

/** The heap that each further live instance holds, averaged over 32 of them. */
void BM_HeapPerInstance (benchmark::State& state)
{
    auto module = load (bundles[state.range (0)]);
    state.SetLabel (state.range (0) == 0 ? "Vexlo" : "minimal");
    constexpr int count = 32;

    {
        // Whatever the first instance allocates for good is allocated here, before the baseline is
        // read, and so stays out of the count.
        Instance warmUp (*module);
    }

    double bytesPerInstance = 0.0;

    for (auto _ : state)
    {
        const auto before = mallinfo2().uordblks;
        std::vector<std::unique_ptr<Instance>> instances;

        for (int i = 0; i < count; ++i)
            instances.push_back (std::make_unique<Instance> (*module));

        // Read while all the instances are alive. The cast precedes the division, so a growth of
        // 100 bytes gives 3.125, not 3. The growth includes the vector's storage, and each pass
        // overwrites the figure before it.
        bytesPerInstance = (double) (mallinfo2().uordblks - before) / count;
    }

    state.counters["heap_bytes_per_instance"] = bytesPerInstance;
}

BENCHMARK (BM_LoadCreateTerminate)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_CreateTerminate)->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_HeapPerInstance)->Arg (0)->Arg (1)->Iterations (3)->Unit (benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
