// The LV2 bundle's editor, an X11 UI in the host's process, embedded in a window of the host's as
// Linux LV2 hosts embed it (Linux only; needs an X server, as under xvfb-run).

#include "Lv2TestHost.h"

#include <gtest/gtest.h>

#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib defines macros such as None and Bool that the headers above use as names.
#include <X11/Xlib.h>

namespace
{
using vexlo::lv2host::Lv2Plugin;

const std::string vexloUri = "urn:vexloaudio:vexlo";

std::string bundlePath()
{
    return vexlo::lv2host::bundleFromEnvironment ("VEXLO_LV2_BUNDLE", VEXLO_LV2_BUNDLE);
}

int reportXError (Display*, XErrorEvent* event)
{
    std::fprintf (stderr, "X error %d for request %d\n", event->error_code, event->request_code);
    return 0;
}

/** A file URI's path; lilv allocates it, and it is ours to free. */
std::string pathOf (const LilvNode* uri)
{
    auto* path = lilv_file_uri_parse (lilv_node_as_uri (uri), nullptr);
    const std::string result = path != nullptr ? path : "";
    lilv_free (path);
    return result;
}

/** The UI that the plug-in's data names, found through lilv as a host finds it. */
struct UiRecord
{
    std::string uri, binary, bundle;
    bool x11 = false;
};

UiRecord uiOf (const Lv2Plugin& plugin)
{
    UiRecord record;
    auto* uis = lilv_plugin_get_uis (plugin.lilvPlugin());

    LILV_FOREACH (uis, i, uis)
    {
        const auto* ui = lilv_uis_get (uis, i);
        record.uri = lilv_node_as_uri (lilv_ui_get_uri (ui));
        record.binary = pathOf (lilv_ui_get_binary_uri (ui));
        record.bundle = pathOf (lilv_ui_get_bundle_uri (ui));

        for (const auto* cls : { lilv_ui_get_classes (ui) })
            LILV_FOREACH (nodes, c, cls)
        record.x11 = record.x11 || std::string (lilv_node_as_uri (lilv_nodes_get (cls, c))) == LV2_UI__X11UI;
    }

    lilv_uis_free (uis);
    return record;
}

/** What the UI told the host through ui:resize. */
struct HostSide
{
    int width = 0, height = 0, resizes = 0, writes = 0;
};

TEST (Lv2VexloUi, TheEditorOpensInTheHostsX11WindowAndTellsItsSize)
{
    XSetErrorHandler (reportXError);
    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr) << "needs an X server: run the tests under xvfb-run";

    Lv2Plugin plugin (bundlePath(), vexloUri, 48000.0, 512);
    plugin.activate();

    const auto record = uiOf (plugin);
    EXPECT_EQ (record.uri, vexloUri + ":UI");
    EXPECT_TRUE (record.x11) << "the UI is not declared an X11 UI";

    auto* library = dlopen (record.binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (library, nullptr) << dlerror();
    const auto descriptorFunction = reinterpret_cast<LV2UI_DescriptorFunction> (dlsym (library, "lv2ui_descriptor"));
    ASSERT_NE (descriptorFunction, nullptr);

    const LV2UI_Descriptor* descriptor = nullptr;

    for (uint32_t index = 0; const auto* d = descriptorFunction (index); ++index)
        if (record.uri == d->URI)
            descriptor = d;

    ASSERT_NE (descriptor, nullptr) << "no UI descriptor with the URI the data names";

    const auto window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1200, 400, 0, 0, 0);
    XMapWindow (display, window);
    XFlush (display);

    HostSide host;
    LV2UI_Resize resize { &host, [] (LV2UI_Feature_Handle handle, int width, int height)
                          {
                              auto& side = *static_cast<HostSide*> (handle);
                              side.width = width;
                              side.height = height;
                              ++side.resizes;
                              return 0;
                          } };
    const LV2_Feature parentFeature { LV2_UI__parent, reinterpret_cast<void*> (window) };
    const LV2_Feature instanceFeature { LV2_INSTANCE_ACCESS_URI, plugin.instanceHandle() };
    const LV2_Feature idleFeature { LV2_UI__idleInterface, nullptr };
    const LV2_Feature resizeFeature { LV2_UI__resize, &resize };
    const LV2_Feature* features[] = { &parentFeature, plugin.mapFeaturePointer(), &instanceFeature, &idleFeature, &resizeFeature, nullptr };

    LV2UI_Widget widget = nullptr;
    const auto write = [] (LV2UI_Controller controller, uint32_t, uint32_t, uint32_t, const void*)
    { ++static_cast<HostSide*> (controller)->writes; };
    auto* ui = descriptor->instantiate (descriptor, vexloUri.c_str(), record.bundle.c_str(), write, &host, &widget, features);
    ASSERT_NE (ui, nullptr);
    ASSERT_NE (widget, nullptr);

    const auto* idle = static_cast<const LV2UI_Idle_Interface*> (descriptor->extension_data (LV2_UI__idleInterface));
    ASSERT_NE (idle, nullptr);
    const auto pump = [&] (std::chrono::milliseconds duration)
    {
        for (const auto end = std::chrono::steady_clock::now() + duration; std::chrono::steady_clock::now() < end;)
        {
            EXPECT_EQ (idle->idle (ui), 0);
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    };
    pump (std::chrono::milliseconds (300));

    // The editor's own size, told to the host, on a child of the host's window.
    const auto child = (Window) reinterpret_cast<uintptr_t> (widget);
    XWindowAttributes attributes {};
    ASSERT_NE (XGetWindowAttributes (display, child, &attributes), 0);
    EXPECT_EQ (attributes.width, 420);
    EXPECT_EQ (attributes.height, 111);
    EXPECT_GE (host.resizes, 1);
    EXPECT_EQ (host.width, 420);
    EXPECT_EQ (host.height, 111);

    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    ASSERT_NE (XQueryTree (display, child, &root, &parent, &children, &count), 0);
    EXPECT_EQ (parent, window);

    if (children != nullptr)
        XFree (children);

    // The host resizes it, as when its window is dragged larger: on the editor's ratio.
    const auto* uiResize = static_cast<const LV2UI_Resize*> (descriptor->extension_data (LV2_UI__resize));
    ASSERT_NE (uiResize, nullptr);
    uiResize->ui_resize (ui, 838, 222);
    pump (std::chrono::milliseconds (200));
    ASSERT_NE (XGetWindowAttributes (display, child, &attributes), 0);
    EXPECT_EQ (attributes.width, 838);
    EXPECT_EQ (attributes.height, 222);

    descriptor->cleanup (ui);
    XDestroyWindow (display, window);
    XCloseDisplay (display);

    // The instance plays on after its editor is gone.
    plugin.run (64, { plugin.midi (17, { 0x90, 60, 127 }) });
    EXPECT_GT (std::abs (plugin.output (0)[17]), 0.0f);
    EXPECT_TRUE (plugin.guardsIntact());
    dlclose (library);
}
} // namespace
