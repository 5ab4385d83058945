#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
/** A processor with nothing but a parameter state, for building one on another thread. */
class BareProcessor final : public juce::AudioProcessor
{
public:
    explicit BareProcessor (juce::AudioProcessorValueTreeState::ParameterLayout layout)
        : parameters (*this, nullptr, "PARAMS", std::move (layout))
    {
    }

    using AudioProcessor::processBlock;

    const juce::String getName() const override { return "bare"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    juce::AudioProcessorValueTreeState parameters;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BareProcessor)
};

/** A switch that holds the parameter state's build open: asked for its default the first time,
    on the host's thread, it says so and waits to be let go. */
class HoldingSwitch final : public juce::AudioParameterBool
{
public:
    HoldingSwitch()
        : AudioParameterBool (juce::ParameterID { "held", 1 }, "Held", false)
    {
    }

    float getDefaultValue() const override
    {
        if (! asked.exchange (true))
        {
            holding.signal();
            released.wait();
        }

        return 0.0f;
    }

    mutable juce::WaitableEvent holding, released;

private:
    mutable std::atomic<bool> asked { false };
};

/** A parameter state built on the host's thread while its timer ticks: its callback runs, as
    the message thread would run it, while the state is half built. Every parameter must then be
    saved with its value. Before, the flush marked the first parameter written while it had no
    tree to be written into, and it was saved without a value; under ThreadSanitizer the flush
    also read the table of parameters while the host's thread was filling it. */
TEST (Concurrency, ParameterStateBuiltWhileItsTimerTicks)
{
    auto held = std::make_unique<HoldingSwitch>();
    auto& switchParameter = *held;
    std::unique_ptr<BareProcessor> processor;

    std::thread host ([&]
                      {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "level", 1 }, "Level", 0.0f, 1.0f, 0.5f));
        layout.add (std::move (held));
        processor = std::make_unique<BareProcessor> (std::move (layout)); });

    // The state's timer started before its parameters were added: once it is due, its callback
    // runs here.
    const auto holding = switchParameter.holding.wait (10000.0);

    if (holding)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (250));
        juce::Timer::callPendingTimersSynchronously();
    }

    switchParameter.released.signal();
    host.join();
    ASSERT_TRUE (holding);

    const auto state = processor->parameters.copyState();
    ASSERT_EQ (state.getNumChildren(), 2);

    for (const auto& child : state)
    {
        SCOPED_TRACE (child.getProperty ("id").toString().toStdString());
        EXPECT_TRUE (child.hasProperty ("value"));
    }

    EXPECT_EQ ((double) state.getChildWithProperty ("id", "level").getProperty ("value"), 0.5);
}
} // namespace
