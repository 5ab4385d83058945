// The bundle's editor view embedded in an X11 window, as Linux hosts embed it (Linux only).

#include "Vst3BundleFixture.h"

#include <chrono>
#include <cstdio>
#include <string>

// Last: Xlib defines macros such as None and Bool that the headers above use as names.
#include <X11/Xlib.h>

using namespace Steinberg;

using namespace vexlo::testhost;

namespace
{
//==============================================================================
/** Opens the instance's editor view in an X11 window of its own, as a host embeds it. */
struct OpenView
{
    OpenView (Vst::IEditController& controller, Display* displayIn)
        : display (displayIn)
    {
        view = owned (controller.createView (Vst::ViewType::kEditor));

        if (! view)
            return;

        EXPECT_EQ (view->isPlatformTypeSupported (kPlatformTypeX11EmbedWindowID), kResultTrue);
        EXPECT_EQ (view->setFrame (&frame), kResultOk);

        window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1200, 400, 0, 0, 0);
        XMapWindow (display, window);
        XFlush (display);

        EXPECT_EQ (view->attached (reinterpret_cast<void*> (window), kPlatformTypeX11EmbedWindowID), kResultOk);
        runLoop.pump (std::chrono::milliseconds (200));
    }

    ~OpenView()
    {
        if (view)
        {
            view->removed();
            runLoop.pump (std::chrono::milliseconds (50));
            view->setFrame (nullptr);
            view = nullptr;
        }

        if (window != 0)
            XDestroyWindow (display, window);

        XFlush (display);
    }

    ViewRect size()
    {
        ViewRect rect {};
        EXPECT_EQ (view->getSize (&rect), kResultOk);
        return rect;
    }

    Display* display;
    RunLoop runLoop;
    PlugFrame frame { &runLoop };
    IPtr<IPlugView> view;
    Window window = 0;
};

/** Like a host's X error handler, this reports protocol errors instead of ending the process.
    (The framework queries WM_STATE even when no window manager has created that atom.) */
int reportXError (Display*, XErrorEvent* event)
{
    std::fprintf (stderr, "X error %d for request %d\n", event->error_code, event->request_code);
    return 0;
}

TEST_F (Vst3Bundle, EditorViewInAnX11Window)
{
    XSetErrorHandler (reportXError);
    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr) << "needs an X server: run the tests under xvfb-run";

    std::string saved;

    {
        Instance instance;
        OpenView open (*instance.controller, display);
        ASSERT_TRUE (open.view);

        auto rect = open.size();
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
        EXPECT_EQ (open.view->onSize (&hostSize), kResultOk);
        open.runLoop.pump (std::chrono::milliseconds (100));

        rect = open.size();
        EXPECT_EQ (rect.getWidth(), 840);
        EXPECT_EQ (rect.getHeight(), 222);

        // Sizes off the aspect ratio or beyond the limits come back corrected.
        ViewRect tooLarge { 0, 0, 5000, 400 };
        open.view->checkSizeConstraint (&tooLarge);
        EXPECT_LE (tooLarge.getWidth(), 2000);
        EXPECT_LE (tooLarge.getHeight(), 530);

        saved = instance.getState();
    }

    const auto scaleAttribute = std::string ("guiScale=\"2.099999904632568\"");
    EXPECT_NE (saved.find ("<PARAMS " + scaleAttribute + ">"), std::string::npos) << saved.substr (0, 200);

    {
        Instance instance;
        instance.setState (saved);
        OpenView open (*instance.controller, display);
        ASSERT_TRUE (open.view);

        const auto rect = open.size();
        EXPECT_EQ (rect.getWidth(), 840);
        EXPECT_EQ (rect.getHeight(), 223) << "the editor opens at 400 x 106 times the stored scale, rounded";
    }

    XCloseDisplay (display);
}

// The display these tests run under must take a client after the last one has left, as every
// plug-in instance opens it and closes it again: a server that resets when its last client
// leaves closes the connections made meanwhile, and the display fails to open.
TEST (TestDisplay, OpensForOneClientAfterAnother)
{
    constexpr int attempts = 2000;
    int failed = 0;

    for (int i = 0; i < attempts; ++i)
    {
        if (auto* display = XOpenDisplay (nullptr))
            XCloseDisplay (display);
        else
            ++failed;
    }

    EXPECT_EQ (failed, 0) << "of " << attempts << " opens in a row; run the X server with -noreset";
}
} // namespace
