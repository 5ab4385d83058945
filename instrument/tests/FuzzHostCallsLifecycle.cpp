// One input's host: creating, initialising, connecting and terminating the component and the
// controller; activation, processing state, buses and processing set-ups.

#include "FuzzHostCalls.h"

namespace vexlo::hostcalls
{
// Creates, joins and tears down one component and one controller at a time, and records what each
// should then know. Creation starts a new generation number, and the connection records store
// these numbers, with 0 meaning none, so a record of an earlier object cannot match its successor.
// connect and disconnect maintain the records, which the termination methods and process consult
// to predict whether the controller believes the host is playing. Activation, bus and set-up calls
// need a ready component, and accepted ones update the format that process renders with.
void Session::createComponent()
{
    if (component != nullptr || componentsCreated >= maxCreations)
        return;

    void* object = nullptr;

    // The object is returned through a void pointer, so success needs both a good result and a
    // non-null pointer.
    if (bundle->module->getFactory().get()->createInstance (bundle->componentClass.toTUID(), Vst::IComponent::iid, &object) != kResultOk || object == nullptr)
        fail ("the factory did not create a component");

    ++componentsCreated;
    ++componentGeneration;
    // The factory hands over a reference; owned adopts it without adding one, so the count stays
    // balanced.
    component = owned (static_cast<Vst::IComponent*> (object));
    processor = FUnknownPtr<Vst::IAudioProcessor> (component);
    componentPoint = FUnknownPtr<Vst::IConnectionPoint> (component);

    if (processor == nullptr || componentPoint == nullptr)
        fail ("the component lacks IAudioProcessor or IConnectionPoint");

    trace ("component %d created", componentGeneration);
    // The model restarts from the state expected of a new component: stereo, 32-bit, output bus
    // inactive, MIDI input active, default parameters. With maxBlock at 0, process sends empty
    // blocks until a set-up is accepted.
    componentInitialised = false;
    componentKnowsController = 0;
    maxBlock = 0;
    sampleSize = Vst::kSample32;
    channels = 2;
    outputBusActive = false;
    midiInputActive = true;
    values = defaultValues();
}

// Nothing prevents a second call, so a component may be initialised more than once. It counts as
// initialised whatever it answers.
void Session::initialiseComponent()
{
    if (component == nullptr)
        return;

    traceCall ("component->initialize");
    traced (component->initialize (&bundle->hostApplication));
    componentInitialised = true;
}

// The flag chooses whether the connections are cut before or after terminate, so both orders are
// exercised. Either way disconnect must run before the pointers are cleared, since it returns at
// once without a component.
void Session::terminateComponent (bool disconnectFirst)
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

    // All three pointers refer to the same object, so each must be cleared for the host to let go
    // of it. A controller that still holds the component keeps it alive.
    processor = nullptr;
    componentPoint = nullptr;
    component = nullptr;
    componentInitialised = false;
    componentConnected = controllerConnected = false;
}

void Session::createController()
{
    if (controller != nullptr || controllersCreated >= maxCreations)
        return;

    void* object = nullptr;

    if (bundle->module->getFactory().get()->createInstance (bundle->controllerClass.toTUID(), Vst::IEditController::iid, &object) != kResultOk || object == nullptr)
        fail ("the factory did not create a controller");

    ++controllersCreated;
    // A new number keeps a component that still remembers an earlier controller from being taken
    // to know this one.
    ++controllerGeneration;
    controller = owned (static_cast<Vst::IEditController*> (object));
    controllerPoint = FUnknownPtr<Vst::IConnectionPoint> (controller);

    if (controllerPoint == nullptr)
        fail ("the controller lacks IConnectionPoint");

    trace ("controller %d created", controllerGeneration);
    // A new controller is bound to no component, holds none and has not been told that the host is
    // playing.
    controllerBoundTo = 0;
    controllerHolds = 0;
    controllerPlaying = false;
}

void Session::initialiseController()
{
    if (controller == nullptr)
        return;

    traceCall ("controller->initialize");
    traced (controller->initialize (&bundle->hostApplication));
    // The handler is set after initialize, whatever initialize answered.
    controller->setComponentHandler (&bundle->componentHandler);
}

void Session::terminateController (bool disconnectFirst)
{
    if (controller == nullptr)
        return;

    // Views hold on to the controller's processor: a host closes them first.
    views.clear();

    // As with the component, the flag moves the disconnection to either side of terminate, and it
    // must happen while controllerPoint is still set.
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

// Bit 1 connects the component's side, bit 2 the controller's, and bit 4 puts the controller's
// side first. So 3 connects the component and then the controller, 7 does the reverse, and 5
// connects the component alone. Connecting again while already connected is allowed.
void Session::connect (uint8_t which)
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

        // The first controller stays on record until a disconnect clears it; connecting again does
        // not replace it.
        if (componentKnowsController == 0)
            componentKnowsController = controllerGeneration;
    };

    const auto controllerSide = [&]
    {
        if ((which & 2) == 0)
            return;

        traceCall ("controller->connect (component)");
        const auto result = traced (controllerPoint->connect (componentPoint));

        // Recorded only on success. It tells terminateComponent whether the component outlives the
        // host's own references.
        if (result == kResultOk)
            controllerHolds = componentGeneration;

        controllerConnected = true;

        // The controller takes the processor of the first component it is connected to.
        if (controllerBoundTo == 0)
            controllerBoundTo = componentGeneration;
    };

    // The order is varied because either side may be told of the other first.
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

// Uses the same two side bits as connect, but always handles the component's side first. A side
// that is not connected is skipped, so a repeated call does nothing.
void Session::disconnect (uint8_t which)
{
    if (component == nullptr || controller == nullptr)
        return;

    if ((which & 1) != 0 && componentConnected)
    {
        traceCall ("component->disconnect (controller)");
        traced (componentPoint->disconnect (controllerPoint));
        componentConnected = false;

        // A component leaving the controller it knows also ends that controller's playing state.
        // This must be tested before the record is cleared below.
        if (componentKnowsController == controllerGeneration)
            controllerPlaying = false;

        componentKnowsController = 0;
    }

    if ((which & 2) != 0 && controllerConnected)
    {
        traceCall ("controller->disconnect (component)");
        const auto result = traced (controllerPoint->disconnect (componentPoint));

        // A refused disconnect leaves the controller on record as holding the component.
        // controllerBoundTo is not touched, so the binding outlasts the connection.
        if (result == kResultOk)
            controllerHolds = 0;

        controllerConnected = false;
    }
}

void Session::setActive (bool state)
{
    if (! componentReady())
        return;

    traceCall ("setActive (%d)", state);
    traced (component->setActive (state));
}

void Session::setProcessing (bool state)
{
    if (! componentReady())
        return;

    traceCall ("setProcessing (%d)", state);
    traced (processor->setProcessing (state));
}

void Session::activateBus()
{
    if (! componentReady())
        return;

    // VST 3 defines two media types, so the third value asks for one that does not exist.
    const auto type = static_cast<Vst::MediaType> (in.below (3));
    const auto direction = static_cast<Vst::BusDirection> (in.below (2));
    const auto index = static_cast<int32> (in.pick (std::array<int32, 3> { 0, 1, -1 }, [&] (uint8_t)
                                                    { return in.raw<int32>(); }));
    const auto state = in.flag();

    traceCall ("activateBus (type %d, direction %d, index %d, %d)", type, direction, index, state);
    const auto result = traced (component->activateBus (type, direction, index, state));

    // Only an accepted change to the first audio output matters here: while that bus is inactive,
    // process skips the comparison.
    if (result == kResultTrue && index == 0 && direction == Vst::kOutput && type == Vst::kAudio)
        outputBusActive = state;

    // Likewise, while the first event input is inactive, checkBlock expects silence whatever notes
    // are sent.
    if (result == kResultTrue && index == 0 && direction == Vst::kInput && type == Vst::kEvent)
        midiInputActive = state;

    learnChannelCount();
}

void Session::setBusArrangements()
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

    // Acceptance commits the plug-in to exactly one output bus, and to reporting the very
    // arrangement that was asked for.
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

// Callers must have checked componentReady, because processor is used without a test. If the query
// fails, the previous count stays.
void Session::learnChannelCount()
{
    Vst::SpeakerArrangement current = 0;

    if (processor->getBusArrangement (Vst::kOutput, 0, current) == kResultTrue)
    {
        const auto count = Vst::SpeakerArr::getChannelCount (current);

        // Other counts fail here, before process sizes its buffers from channels.
        if (count != 1 && count != 2)
            fail ("the output bus has %d channels", count);

        channels = count;
        trace ("getBusArrangement: %d channels", count);
    }
}

void Session::setupProcessing()
{
    if (! componentReady())
        return;

    // Usual rates are mixed with zero, negative, enormous and non-finite ones, which the processor
    // may accept or refuse.
    static constexpr std::array<double, 12> rates { 44100.0, 48000.0, 96000.0, 192000.0, 22050.0, 8000.0, 1.0, 0.0, -48000.0, 1.0e9, nan, infinity };

    Vst::ProcessSetup setup {};
    setup.processMode = static_cast<int32> (in.below (3));
    setup.symbolicSampleSize = in.flag() ? Vst::kSample64 : Vst::kSample32;
    // Both the list and the fallback stop at 8192, which bounds the buffers that process
    // allocates.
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

    // A refused set-up leaves maxBlock and sampleSize alone, so later blocks keep to the last
    // accepted one.
    if (result == kResultTrue)
    {
        // The two answers must agree: a sample size accepted here has to be one the processor says
        // it can handle.
        if (processor->canProcessSampleSize (setup.symbolicSampleSize) != kResultTrue)
            fail ("setupProcessing accepted sample size %d, which canProcessSampleSize refuses", setup.symbolicSampleSize);

        // From here on process draws lengths from 0 up to this maximum and fills the buffers of
        // this sample size.
        maxBlock = setup.maxSamplesPerBlock;
        sampleSize = setup.symbolicSampleSize;
    }
}
} // namespace vexlo::hostcalls
