// The editor's view as a host drives it through the VST3 interfaces alone: the sizes and
// scales a host can give it, at the edges of what a display could have and of the int range.

#include "Vst3BundleFixture.h"

#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"
#include "pluginterfaces/vst/ivstplugview.h"

#include <cmath>
#include <limits>
#include <vector>

using namespace Steinberg;

using namespace vexlo::testhost;

namespace
{
constexpr auto lowest = std::numeric_limits<int32>::min();
constexpr auto highest = std::numeric_limits<int32>::max();

// The largest edge the editor takes, in its own pixels.
constexpr int32 largestEdge = 1 << 24;

// The view scales its content where the host tells it the display's scale; on macOS the system
// scales windows itself, and the view refuses every factor.
constexpr bool viewTakesScales = SMTG_OS_MACOS == 0;

/** What the view answers a factor: taken only where a display could have it. */
tresult answerTo (float factor)
{
    return viewTakesScales && factor >= 0.25f && factor <= 100.0f ? kResultTrue : kResultFalse;
}

::testing::Message described (const ViewRect& rect)
{
    return ::testing::Message() << "(" << rect.left << ", " << rect.top << ", " << rect.right << ", " << rect.bottom << ")";
}

ViewRect sizeOf (IPlugView& view)
{
    ViewRect size {};
    EXPECT_EQ (view.getSize (&size), kResultOk);
    return size;
}

TEST_F (Vst3Bundle, ViewRefusesScaleFactorsAndSizesNoDisplayHas)
{
    Instance instance;
    auto view = owned (instance.controller->createView (Vst::ViewType::kEditor));
    ASSERT_TRUE (view);

    FUnknownPtr<IPlugViewContentScaleSupport> scaling (view);
    ASSERT_TRUE (scaling);

    for (const auto factor : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.0f, -2.0f, 1.0e30f, 101.0f, std::numeric_limits<float>::denorm_min(), 1.0e-30f, 2.7e-12f, 0.2f })
        EXPECT_EQ (scaling->setContentScaleFactor (factor), kResultFalse) << factor;

    EXPECT_EQ (scaling->setContentScaleFactor (2.0f), answerTo (2.0f));

    // Sizes whose edges are inverted or too far apart for an int are refused; the view keeps
    // its size.
    const auto before = sizeOf (*view);

    const ViewRect absurd[] = {
        { 60592129, 2019778399, 1768055160, -1878980490 },
        { -2000000000, 0, 2000000000, 100 },
        { 100, 100, 0, 200 },
    };

    for (auto rect : absurd)
    {
        EXPECT_EQ (view->onSize (&rect), kResultFalse) << described (rect);
        const auto after = sizeOf (*view);
        EXPECT_EQ (after.getWidth(), before.getWidth());
        EXPECT_EQ (after.getHeight(), before.getHeight());
    }
}

// The ends of the range a display could have, one after the other, and a tiny factor before
// an ordinary one: each is taken or refused, and releasing the view repaints nothing outside
// the framework's integer geometry (the sanitizer build of this test stops on any such
// conversion).
TEST_F (Vst3Bundle, ViewScaledToTheEndsOfTheRangeReleasesCleanly)
{
    const std::vector<std::vector<float>> sequences {
        { 0.25f, 100.0f },
        { 100.0f, 0.25f },
        { 0.25f, 52.8f },
        { 2.7e-12f, 52.8f },
        { 0.25f, 100.0f, 0.25f, 1.0f },
    };

    for (const auto& sequence : sequences)
    {
        Instance instance;
        auto view = owned (instance.controller->createView (Vst::ViewType::kEditor));
        ASSERT_TRUE (view);
        FUnknownPtr<IPlugViewContentScaleSupport> scaling (view);
        ASSERT_TRUE (scaling);

        for (const auto factor : sequence)
        {
            EXPECT_EQ (scaling->setContentScaleFactor (factor), answerTo (factor)) << factor;

            auto rect = ViewRect { 0, 0, 420, 111 };
            EXPECT_EQ (view->checkSizeConstraint (&rect), kResultTrue) << factor;
            EXPECT_GT (rect.getWidth(), 0) << factor;
        }

        view = nullptr;
    }
}

// A size set, between a scale before it and a scale after it. The view takes a size only
// while the editor's own edges stay within 2^24 pixels, so that its size at every scale it
// takes (up to 100) is an int, and while its edges survive the framework's floats; a size
// taken is the size the view then reports, exactly, and one refused leaves the editor as it
// was. The editor is released after each (the sanitizer build of this test stops on any
// conversion that leaves int).
TEST_F (Vst3Bundle, ViewTakesASizeOnlyWhileTheEditorCanBeDrawnAtEveryScale)
{
    const struct
    {
        const char* name;
        float scaleBefore;
        ViewRect rect;
        bool taken;
        float scaleAfter;
    } cases[] = {
        { "found by fuzzing: 1.86 billion high, then 1.25", 1.0f, { 4096, -1519890404, 348426987, 336860180 }, false, 1.25f },
        { "the largest edges", 1.0f, { 0, 0, largestEdge, largestEdge }, true, 100.0f },
        { "one pixel wider", 1.0f, { 0, 0, largestEdge + 1, 530 }, false, 100.0f },
        { "one pixel higher", 1.0f, { 0, 0, 2000, largestEdge + 1 }, false, 100.0f },
        { "the largest int, at 1", 1.0f, { 0, 0, highest, highest }, false, 0.25f },
        { "the largest edges at a quarter", 0.25f, { 0, 0, largestEdge / 4, largestEdge / 4 }, true, 100.0f },
        { "one pixel wider at a quarter", 0.25f, { 0, 0, largestEdge / 4 + 1, 100 }, false, 100.0f },
        { "the largest int, at a quarter", 0.25f, { 0, 0, highest, highest }, false, 100.0f },
        { "the largest edges at 100", 100.0f, { 0, 0, 100 * largestEdge, 100 * largestEdge }, true, 0.25f },
        { "the largest int, at 100", 100.0f, { 0, 0, highest, highest }, false, 0.25f },
        { "the default at 100, then a quarter", 100.0f, { 0, 0, 42000, 11100 }, true, 0.25f },
        { "the default at a quarter, then 100", 0.25f, { 0, 0, 105, 28 }, true, 100.0f },
        { "at the most negative position", 1.0f, { lowest, lowest, lowest + 420, lowest + 111 }, true, 100.0f },
        { "far from the origin", 1.0f, { highest - 1000, highest - 1000, highest - 580, highest - 889 }, true, 0.25f },
        { "far from the origin, at 100", 100.0f, { highest - 50000, highest - 50000, highest - 8000, highest - 38900 }, true, 0.25f },
        { "an edge at the largest int, which a float rounds past", 1.0f, { highest - 420, highest - 111, highest, highest }, false, 0.25f },
        { "from the lowest int to the highest", 1.0f, { lowest, lowest, highest, highest }, false, 100.0f },
        { "empty", 1.0f, { 0, 0, 0, 0 }, true, 100.0f },
        { "inverted", 1.0f, { 100, 100, 0, 0 }, false, 0.25f },
    };

    for (const auto& c : cases)
    {
        if (! viewTakesScales && (c.scaleBefore < 1.0f || c.scaleBefore > 1.0f))
            continue;

        SCOPED_TRACE (testing::Message() << c.name << ": " << described (c.rect) << " at " << c.scaleBefore << ", then " << c.scaleAfter);

        Instance instance;
        auto view = owned (instance.controller->createView (Vst::ViewType::kEditor));
        ASSERT_TRUE (view);
        FUnknownPtr<IPlugViewContentScaleSupport> scaling (view);
        ASSERT_TRUE (scaling);

        ASSERT_EQ (scaling->setContentScaleFactor (c.scaleBefore), answerTo (c.scaleBefore));
        const auto before = sizeOf (*view);

        auto rect = c.rect;
        EXPECT_EQ (view->onSize (&rect), c.taken ? kResultTrue : kResultFalse);

        const auto after = sizeOf (*view);
        const auto expected = c.taken ? c.rect : before;
        EXPECT_EQ (after.getWidth(), expected.getWidth());
        EXPECT_EQ (after.getHeight(), expected.getHeight());

        // The editor, at whatever size it kept, takes the next scale.
        EXPECT_EQ (scaling->setContentScaleFactor (c.scaleAfter), answerTo (c.scaleAfter));

        view = nullptr;
    }
}

// Every other place where a host's numbers reach the editor's integer geometry, at both ends
// of the scale range: sizes checked, and positions asked about, at the edges of the int range.
// A size checked is answered with the editor's limits and ratio at that scale, with edges
// that are ints in order, or refused and left as it was.
TEST_F (Vst3Bundle, ViewAnswersSizesAndPositionsAtTheEdgesOfTheIntRange)
{
    const ViewRect rects[] = {
        { lowest, lowest, highest, highest },
        { highest - 10, highest - 10, highest, highest },
        { lowest, lowest, lowest + 10, lowest + 10 },
        { 0, 0, highest, highest },
        { lowest, 0, 0, 100 },
        { 100, 100, 0, 0 },
        { 0, 0, 0, 0 },
        { 0, 0, 420, 111 },
        { 4096, -1519890404, 348426987, 336860180 },
    };

    for (const auto factor : { 0.25f, 1.0f, 100.0f })
    {
        if (! viewTakesScales && (factor < 1.0f || factor > 1.0f))
            continue;

        Instance instance;
        auto view = owned (instance.controller->createView (Vst::ViewType::kEditor));
        ASSERT_TRUE (view);
        FUnknownPtr<IPlugViewContentScaleSupport> scaling (view);
        ASSERT_TRUE (scaling);
        ASSERT_EQ (scaling->setContentScaleFactor (factor), answerTo (factor));

        for (const auto& rect : rects)
        {
            SCOPED_TRACE (testing::Message() << "scale " << factor << ", " << described (rect));

            auto checked = rect;

            if (view->checkSizeConstraint (&checked) == kResultTrue)
            {
                EXPECT_GE (checked.right, checked.left);
                EXPECT_GE (checked.bottom, checked.top);
                EXPECT_GE (checked.getWidth(), std::floor (200 * factor));
                EXPECT_LE (checked.getWidth(), std::ceil (2000 * factor));
                EXPECT_NEAR (checked.getWidth() * 106.0, checked.getHeight() * 400.0, 400.0 * std::ceil (factor));
            }
            else
            {
                EXPECT_EQ (checked.left, rect.left);
                EXPECT_EQ (checked.top, rect.top);
                EXPECT_EQ (checked.right, rect.right);
                EXPECT_EQ (checked.bottom, rect.bottom);
            }

            auto sized = rect;
            view->onSize (&sized);
            const auto size = sizeOf (*view);
            EXPECT_GE (size.getWidth(), 0);
            EXPECT_GE (size.getHeight(), 0);

            FUnknownPtr<Vst::IParameterFinder> finder (view);

            if (finder != nullptr)
            {
                Vst::ParamID found = 0;
                finder->findParameter (rect.left, rect.top, found);
                finder->findParameter (rect.right, rect.bottom, found);
            }
        }

        view = nullptr;
    }
}
} // namespace
