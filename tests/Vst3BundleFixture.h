#pragma once

// The fixture of the tests that load a built Vexlo.vst3 once per suite, shared by the source
// files of VexloVst3Tests: the tests that run everywhere, and those that need a platform's
// windowing.

#include "Vst3TestHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace vexlo::testhost
{
/** The bundle under test: the one this build made, unless VEXLO_VST3_BUNDLE in the
    environment names another copy, as the package tests do with the bundles they unpack. */
inline std::string bundleUnderTest()
{
    const auto* fromEnvironment = std::getenv ("VEXLO_VST3_BUNDLE");
    return fromEnvironment != nullptr && *fromEnvironment != 0 ? fromEnvironment : VEXLO_VST3_BUNDLE;
}

class Vst3Bundle : public testing::Test
{
public:
    static void SetUpTestSuite()
    {
        bundlePath = bundleUnderTest();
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
} // namespace vexlo::testhost
