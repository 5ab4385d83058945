#pragma once

// The fixture of the tests that load a built bundle once per suite, shared by the executables
// that test the instrument's bundle (the tests that run everywhere, those that need a
// platform's windowing, the kit's) and the companion effect's.

#include "Vst3TestHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace vexlo::testhost
{
/** The bundle under test: the one this build made, unless the environment variable names
    another copy, as the package tests do with the bundles they unpack. */
inline std::string bundleUnderTest (const char* environmentVariable, const char* built)
{
    const auto* fromEnvironment = std::getenv (environmentVariable);
    return fromEnvironment != nullptr && *fromEnvironment != 0 ? fromEnvironment : built;
}

/** `Bundle` names the bundle: its `environmentVariable` and the path it was `built` at. */
template <typename Bundle>
class LoadedBundle : public testing::Test
{
public:
    static void SetUpTestSuite()
    {
        bundlePath = bundleUnderTest (Bundle::environmentVariable, Bundle::built);
        std::string error;
        module = VST3::Hosting::Module::create (bundlePath, error);
        ASSERT_TRUE (module != nullptr) << bundlePath << ": " << error;
        // The SDK's host application object is not reference-counted: the host owns it.
        hostApplication = std::make_unique<Vst::HostApplication>();
    }

    static void TearDownTestSuite()
    {
        module = nullptr;
        hostApplication = nullptr;
    }

protected:
    /** A component and controller pair, initialised and connected as a host does it. */
    struct Instance : PluginInstance
    {
        Instance()
            : PluginInstance (*module, hostApplication.get())
        {
            EXPECT_TRUE (component && controller && processor);
        }
    };

    static inline std::string bundlePath;
    static inline VST3::Hosting::Module::Ptr module;
    static inline std::unique_ptr<Vst::HostApplication> hostApplication;
};

#ifdef VEXLO_VST3_BUNDLE
struct VexloBundle
{
    static constexpr const char* environmentVariable = "VEXLO_VST3_BUNDLE";
    static constexpr const char* built = VEXLO_VST3_BUNDLE;
};

using Vst3Bundle = LoadedBundle<VexloBundle>;
#endif
} // namespace vexlo::testhost
