#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// The framework's components, timers and parameter attachments need a message thread:
// the test runner's main thread takes that role for the whole run.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return RUN_ALL_TESTS();
}
