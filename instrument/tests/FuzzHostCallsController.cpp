// One input's host: MIDI mapping queries, parameters set on the controller, and editor views
// created, scaled, sized and released without a window.

#include "FuzzHostCalls.h"

namespace vexlo::hostcalls
{
// Exercises the controller and its views with valid and extreme arguments, and checks the answers
// where the session's state determines them. Each method returns early when the controller or view
// it needs does not exist. controllerBoundTo decides whether a MIDI mapping or an editor can be
// demanded, and parameter changes reach values only while the controller follows the component.
// Views move from createView into views, from which someView draws one for scaling or sizing, and
// leave through releaseView.
void Session::queryMidiMapping()
{
    if (controller == nullptr)
        return;

    FUnknownPtr<Vst::IMidiMapping> mapping (controller);

    if (mapping == nullptr)
        fail ("the controller lacks IMidiMapping");

    const auto busIndex = static_cast<int32> (in.pick (std::array<int32, 3> { 0, 1, -1 }, [&] (uint8_t)
                                                       { return in.raw<int32>(); }));
    // Half the draws stay in the valid range and half are raw, so negative and oversized numbers
    // are asked for too.
    const auto channel = static_cast<int16> (in.below (2) == 0 ? static_cast<int16> (in.below (16)) : in.raw<int16>());
    const auto number = static_cast<Vst::CtrlNumber> (in.below (2) == 0 ? static_cast<int16> (in.below (130)) : in.raw<int16>());

    Vst::ParamID id = 0;
    traceCall ("getMidiControllerAssignment (bus %d, channel %d, controller %d)", busIndex, channel, number);
    const auto result = traced (mapping->getMidiControllerAssignment (busIndex, channel, number, id));
    trace ("    parameter %u", id);

    // A controller not yet bound to a component, or an argument out of range, leaves the answer
    // unchecked; the call then just has to return.
    if (controllerBoundTo != 0 && busIndex == 0 && channel >= 0 && channel < 16 && number >= 0 && number < Vst::kCountCtrlNumber)
    {
        // Each channel owns a run of 130 consecutive identifiers. Channel 2, controller 7 is
        // midiCcBase + 267, and the last one, channel 15 with controller 129, is midiCcBase +
        // 2079.
        const auto wanted = midiCcBase + static_cast<Vst::ParamID> (channel) * 130 + static_cast<Vst::ParamID> (number);

        if (result != kResultTrue || id != wanted)
            fail ("MIDI channel %d controller %d maps to %u (result %d), not %u", channel, number, id, result, wanted);
    }
}

void Session::setParameterOnController()
{
    if (controller == nullptr)
        return;

    const auto id = parameterId (in);
    const auto value = parameterValue (in);
    // Read before the call, because afterwards the old value is gone and a change could not be
    // told from a repeat.
    const auto before = controller->getParamNormalized (id);

    traceCall ("setParamNormalized (%u, %.17g)", id, value);
    traced (controller->setParamNormalized (id, value));

    const auto index = indexOfParameter (id);

    // An unknown identifier, or a controller that does not follow the component, leaves the
    // processor's values as they were.
    if (! index.has_value() || ! controllerFollowsComponent())
        return;

    // The controller passes a value on to the processor only when it differs from the
    // controller's own, and not while the host reports that it is playing.
    const auto limited = framework::limit (0.0, 1.0, value);

    // The limited value is compared: setting 1.7 when the controller already holds 1.0 gives 1.0
    // again, so the model does not change.
    if (! framework::approximatelyEqual (limited, before) && ! controllerPlaying)
        setParameter (values, *index, static_cast<float> (limited));
}

void Session::createView()
{
    // viewsCreated also rises when no view comes back, so this limits the requests and not just
    // the open views.
    if (controller == nullptr || viewsCreated >= maxViews)
        return;

    static const std::array<const char*, 3> names { Vst::ViewType::kEditor, "", nullptr };
    // Draws 0 and 3 both select kEditor, so half the requests ask for the editor. The null name
    // has to be tested before any strcmp or trace.
    const auto* name = names[in.below (4) % names.size()];

    traceCall ("createView (%s)", name == nullptr ? "null" : name);
    // createView returns a reference that the caller owns; owned takes it over without adding
    // another.
    auto view = owned (controller->createView (name));
    ++viewsCreated;
    trace (": %s", view != nullptr ? "a view" : "none");

    // An editor is demanded only when the controller is bound and no view is open.
    const auto editorExpected = name != nullptr && std::strcmp (name, Vst::ViewType::kEditor) == 0 && controllerBoundTo != 0 && views.empty();

    if (editorExpected && view == nullptr)
        fail ("createView (kEditor) gave no view");

    // An editor request outside those conditions may give a view or none. Any other name must give
    // none.
    if (! editorExpected && view != nullptr && ! (name != nullptr && std::strcmp (name, Vst::ViewType::kEditor) == 0))
        fail ("createView (\"%s\") gave a view", name == nullptr ? "(null)" : name);

    if (view != nullptr)
        views.push_back (view);
}

// The returned pointer holds its own reference, so the view stays alive while the caller uses it.
// The empty check comes first because there is no index to draw from an empty list.
IPtr<IPlugView> Session::someView()
{
    if (views.empty())
        return nullptr;

    return views[in.below (static_cast<uint32_t> (views.size()))];
}

void Session::scaleView()
{
    auto view = someView();

    if (view == nullptr)
        return;

    FUnknownPtr<IPlugViewContentScaleSupport> scaling (view);

    if (scaling == nullptr)
        fail ("the view lacks IPlugViewContentScaleSupport");

    // Holds plausible display factors next to zero, negative, non-finite and extreme ones.
    static constexpr std::array<float, 14> factors { 1.0f, 1.25f, 1.5f, 2.0f, 3.0f, 0.5f, 0.0f, -1.0f, nanF, infinityF, -infinityF, 1.0e30f, 1.0e-30f, 1.0e6f };
    const auto factor = in.pick (factors, [&] (uint8_t)
                                 { return in.raw<float>(); });
    traceCall ("setContentScaleFactor (%g)", double (factor));
    const auto result = traced (scaling->setContentScaleFactor (factor));

    // Only the factors a display could have, a quarter to a hundred, scale the view.
    const auto displayCouldHave = factor >= 0.25f && factor <= 100.0f;

    // Both ends of the range are included, so 0.25 must be accepted and 1.0e6 refused. NaN fails
    // both comparisons and must therefore be refused too.
    if (result != (displayCouldHave ? kResultTrue : kResultFalse))
        fail ("setContentScaleFactor (%g) answered %d", double (factor), int (result));
}

void Session::sizeView()
{
    auto view = someView();

    if (view == nullptr)
        return;

    // Covers ordinary, empty, huge and inverted rectangles. The width of the last one does not fit
    // in an int32.
    static constexpr std::array<std::array<int32, 4>, 7> rects { { { 0, 0, 420, 111 },
                                                                   { 0, 0, 0, 0 },
                                                                   { 0, 0, 2000, 530 },
                                                                   { 0, 0, 100000, 100000 },
                                                                   { 0, 0, -10, -10 },
                                                                   { 10, 20, 850, 242 },
                                                                   { std::numeric_limits<int32>::min(), std::numeric_limits<int32>::min(), std::numeric_limits<int32>::max(), std::numeric_limits<int32>::max() } } };

    // The braces make the four raw reads happen from left to right, so the same input gives the
    // same rectangle.
    const auto r = in.pick (rects, [&] (uint8_t)
                            { return std::array<int32, 4> { in.raw<int32>(), in.raw<int32>(), in.raw<int32>(), in.raw<int32>() }; });
    // The view gets a local copy that it may write to; the answers are traced but not compared
    // with anything.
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

void Session::releaseView()
{
    if (views.empty())
        return;

    trace ("view released");
    // Erasing the entry drops the session's reference. Views still open later are released by
    // terminateController.
    views.erase (views.begin() + static_cast<std::ptrdiff_t> (in.below (static_cast<uint32_t> (views.size()))));
}
} // namespace vexlo::hostcalls
