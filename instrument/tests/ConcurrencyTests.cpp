#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace
{
/** Rendering on one thread, saving, restoring and parameter changes on another, and the
    editor laid out at changing sizes on the message thread, all at once. Run under
    ThreadSanitizer it shows that the threads share nothing unguarded. */
TEST (Concurrency, RenderingSavingRestoringAndLayoutTogether)
{
    VexloProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());

    juce::MemoryBlock alternate;
    {
        VexloProcessor other;
        other.parameters.getParameter ("gain")->setValueNotifyingHost (0.25f);
        other.parameters.getParameter ("velocity")->setValueNotifyingHost (1.0f);
        other.parameters.state.setProperty ("guiScale", 2.0, nullptr);
        other.getStateInformation (alternate);
    }

    std::atomic<bool> stop { false };
    std::atomic<int> blocksRendered { 0 }, nonFiniteSamples { 0 }, stateRounds { 0 };

    std::thread audioThread ([&]
                             {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;

        while (! stop)
        {
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 17);
            midi.addEvent (juce::MidiMessage::noteOn (2, 61, (juce::uint8) 1), 255);

            {
                const juce::ScopedLock lock (processor.getCallbackLock());
                processor.processBlock (buffer, midi);
            }

            for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    if (! std::isfinite (buffer.getSample (channel, i)))
                        ++nonFiniteSamples;

            ++blocksRendered;
        } });

    std::thread stateThread ([&]
                             {
        juce::MemoryBlock saved;

        while (! stop)
        {
            processor.getStateInformation (saved);
            processor.setStateInformation (alternate.getData(), (int) alternate.getSize());
            processor.parameters.getParameter ("polarity")->setValueNotifyingHost ((stateRounds % 2) == 0 ? 1.0f : 0.0f);
            processor.parameters.getParameter ("gain")->setValueNotifyingHost ((float) (stateRounds % 10) / 10.0f);
            processor.setStateInformation (saved.getData(), (int) saved.getSize());
            ++stateRounds;
        } });

    for (int round = 0; round < 400 || blocksRendered < 100 || stateRounds < 20; ++round)
    {
        const auto width = 200 + (round * 37) % 1800;
        editor->setSize (width, juce::roundToInt ((float) width * 106.0f / 400.0f));

        if (round > 100000)
            break;
    }

    stop = true;
    audioThread.join();
    stateThread.join();

    EXPECT_GE (blocksRendered.load(), 100);
    EXPECT_GE (stateRounds.load(), 20);
    EXPECT_EQ (nonFiniteSamples.load(), 0);

    editor.reset();

    juce::MemoryBlock finalState;
    processor.getStateInformation (finalState);
    VexloProcessor restored;
    restored.setStateInformation (finalState.getData(), (int) finalState.getSize());
    juce::MemoryBlock again;
    restored.getStateInformation (again);
    EXPECT_EQ (again, finalState);
}
} // namespace
