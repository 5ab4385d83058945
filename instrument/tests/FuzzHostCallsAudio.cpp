// One input's host: processing blocks of notes and parameter changes, each rendered block
// compared with the model of the renderer.

#include "FuzzHostCalls.h"

namespace vexlo::hostcalls
{
// Drives the processor with generated blocks and predicts the samples it must answer with. process
// builds events, parameter queues and buffers from the input, makes the call, then folds the
// accepted parameter changes into values before it hands the output to checkBlock. That order
// matters, because the block is judged with the values it ends up with, not those it started with.
// checkBlock turns the notes into expected impulses and demands exact silence elsewhere.
// sampleOffset supplies positions inside and outside the block for both events and parameter
// points.
template <typename SampleAt>
void Session::checkBlock (int32 numSamples, EventList* events, SampleAt&& sampleAt)
{
    // An empty block has no sample to compare, and the clamp further down needs an upper bound of
    // at least zero.
    if (numSamples <= 0)
        return;

    const auto length = static_cast<size_t> (numSamples);
    // One unknown parameter is enough to switch off the amplitude comparison. The checks for
    // range, silence and equal channels still run.
    const auto allKnown = std::all_of (values.begin(), values.end(), [] (const Known& k)
                                       { return k.known; });
    // Bypass counts as on only when its value is known. While it is unknown, note positions may
    // hold an impulse or silence, and both pass.
    const auto bypassed = values[bypass].known && values[bypass].value >= 0.5f;

    // This is worked out even from values that are not known. The result is compared with the
    // output only when allKnown holds.
    auto amplitude = framework::amplitude (framework::gainDb (values[gain].value));

    if (framework::switchIsOn (values[polarity].value))
        amplitude = -amplitude;

    const auto scaleByVelocity = framework::switchIsOn (values[velocity].value);

    // The framework hands the notes to the processor in time order, keeping the host's
    // order for equal times; a later note-on at the same clamped position overwrites.
    std::vector<std::optional<float>> expected (length);

    // An entry that stays empty means the sample must be exactly zero, which is different from an
    // entry holding 0.0. With bypass on or no events passed, all entries stay empty and the whole
    // block must be silent.
    if (events != nullptr && ! bypassed)
    {
        // Each pair holds the offset and the index in the list, so a plain sort orders by time and
        // breaks ties by the host's order. The offsets are sorted before they are clamped: in a
        // block of 64, events at 63 and 64 both land on 63, and the one at 64 wins.
        std::vector<std::pair<int32, size_t>> order;

        for (size_t i = 0; i < events->events.size(); ++i)
            order.emplace_back (events->events[i].sampleOffset, i);

        std::sort (order.begin(), order.end());

        for (const auto& entry : order)
        {
            const auto& e = events->events[entry.second];

            if (e.type != Vst::Event::kNoteOnEvent)
                continue;

            const auto midiVelocity = framework::midiVelocity (e.noteOn.velocity);

            // A velocity that converts to zero makes no impulse and must not overwrite an earlier
            // note at the same position.
            if (midiVelocity == 0)
                continue;

            // Offsets outside the block move to its nearest edge: with 64 samples, -1 becomes 0
            // and 500 becomes 63. The bus index, channel and pitch play no part in the model.
            const auto position = static_cast<size_t> (std::clamp (e.sampleOffset, 0, numSamples - 1));
            // With velocity scaling on, 127 gives the full amplitude and 64 gives about 0.504 of
            // it. With it off, any non-zero velocity gives the full amplitude.
            expected[position] = scaleByVelocity ? amplitude * (float (midiVelocity) * (1.0f / 127.0f)) : amplitude;
        }
    }

    const auto numChannels = static_cast<size_t> (channels);
    size_t impulses = 0;

    for (size_t i = 0; i < length; ++i)
    {
        const auto first = sampleAt (0, i);

        for (size_t c = 0; c < numChannels; ++c)
        {
            const auto value = sampleAt (c, i);

            // This holds whatever the parameters are, so it also covers blocks whose amplitude
            // cannot be predicted.
            if (! std::isfinite (value) || std::abs (value) > 1.0)
                fail ("sample %zu of channel %zu is %g", i, c, value);

            // The comparison is exact, so a tiny residue fails as well as a misplaced impulse.
            if (! expected[i].has_value() && ! exactlyEqual (value, 0.0))
                fail ("sample %zu of channel %zu is %g where no note-on lands (%d samples, %zu channels, bypass %s)",
                      i,
                      c,
                      value,
                      numSamples,
                      numChannels,
                      bypassed ? "on" : values[bypass].known ? "off"
                                                             : "unknown");

            // Channel 0 is the reference. Because the others must equal it exactly, comparing
            // first with the model below covers all channels.
            if (! exactlyEqual (value, first))
                fail ("sample %zu is %g in channel 0 but %g in channel %zu", i, first, value, c);
        }

        if (expected[i].has_value() && allKnown)
        {
            ++impulses;

            const auto wanted = double (*expected[i]);
            const auto tolerance = 1.0e-5 * std::abs (wanted);

            // The tolerance is relative: 0.5 may be off by 0.000005, while an expected 0.0 must be
            // matched exactly. Written as a negated <=, the test also fails when either side is
            // NaN.
            if (! (std::abs (first - wanted) <= tolerance))
                fail ("sample %zu is %.9g, the model says %.9g (gain %.9g dB, polarity %s, velocity %s)",
                      i,
                      first,
                      wanted,
                      double (framework::gainDb (values[gain].value)),
                      framework::switchIsOn (values[polarity].value) ? "on" : "off",
                      scaleByVelocity ? "on" : "off");
        }
    }

    trace ("    %zu impulses match the model%s", impulses, allKnown ? "" : " (some parameter values unknown)");
}

void Session::process()
{
    if (! componentReady())
        return;

    // Adding one lets a block reach maxBlock itself. Until a set-up has been accepted maxBlock is
    // 0, so the blocks are empty.
    const auto numSamples = static_cast<int32> (in.below (static_cast<uint32_t> (maxBlock) + 1));

    EventList events;
    const auto numEvents = in.below (9);

    for (uint32_t i = 0; i < numEvents; ++i)
    {
        Vst::Event e {};
        // One event in four may name a bus other than 0.
        e.busIndex = in.below (4) == 0 ? static_cast<int32> (in.below (3)) : 0;
        e.sampleOffset = sampleOffset (numSamples);

        // Three in four channels lie in 0 to 15 and three in four pitches in 0 to 127; the rest
        // are raw 16-bit values, negative ones included.
        const auto channel = static_cast<int16> (in.below (4) == 0 ? in.raw<int16>() : static_cast<int16> (in.below (16)));
        const auto pitch = static_cast<int16> (in.below (4) == 0 ? in.raw<int16>() : static_cast<int16> (in.below (128)));
        // Six of the eight values make a note-on, the one type that can put an impulse in the
        // model. The other two check that note-offs and pressure stay silent.
        const auto kind = in.below (8);

        if (kind < 6)
        {
            e.type = Vst::Event::kNoteOnEvent;
            e.noteOn.channel = channel;
            e.noteOn.pitch = pitch;
            e.noteOn.velocity = noteVelocity (in);
            e.noteOn.noteId = -1;
        }
        else if (kind == 6)
        {
            e.type = Vst::Event::kNoteOffEvent;
            e.noteOff.channel = channel;
            e.noteOff.pitch = pitch;
            e.noteOff.velocity = noteVelocity (in);
            e.noteOff.noteId = -1;
        }
        else
        {
            e.type = Vst::Event::kPolyPressureEvent;
            e.polyPressure.channel = channel;
            e.polyPressure.pitch = pitch;
            e.polyPressure.pressure = noteVelocity (in);
            e.polyPressure.noteId = -1;
        }

        events.addEvent (e);
    }

    ParameterChanges changes;
    const auto numQueues = in.below (5);

    for (uint32_t q = 0; q < numQueues; ++q)
    {
        const auto id = parameterId (in);
        const auto numPoints = in.below (4);

        for (uint32_t p = 0; p < numPoints; ++p)
        {
            // The offset is read in its own statement because C++ does not fix the order in which
            // call arguments are evaluated, and that order decides which input bytes each one
            // gets.
            const auto offset = sampleOffset (numSamples);
            changes.add (id, offset, parameterValue (in));
        }

        // The loop above adds nothing when there are no points, so the queue is created directly
        // to hand the processor one that is empty.
        if (numPoints == 0)
        {
            int32 index = 0;
            changes.addParameterData (id, index);
        }
    }

    // The flags are independent bits. A byte of 0x0a, for example, passes events, withholds the
    // changes and sets playing, which has no effect because no context is passed.
    const auto options = in.byte();
    const auto withEvents = (options & 1) == 0;
    const auto withChanges = (options & 2) == 0;
    const auto withContext = (options & 4) != 0;
    const auto playing = (options & 8) != 0;
    const auto withOutputChanges = (options & 16) != 0;
    // All three top bits must be set, so one byte value in eight leaves out the outputs.
    const auto withoutOutputs = (options & 0xe0) == 0xe0;

    Vst::ProcessContext context {};
    context.state = playing ? Vst::ProcessContext::kPlaying : 0;
    context.sampleRate = 48000.0;
    context.tempo = 120.0;
    context.timeSigNumerator = 4;
    context.timeSigDenominator = 4;

    ParameterChanges outputChanges;

    const auto numChannels = static_cast<size_t> (channels);
    const auto length = static_cast<size_t> (numSamples);
    // A non-zero fill exposes samples the processor fails to write, since the silence check would
    // reject them. The value is exact in both float and double.
    constexpr auto untouched = 0.375;
    // At least one sample is allocated per channel, so data() points at real storage even for an
    // empty block.
    std::vector<std::vector<float>> buffers32 (numChannels, std::vector<float> (std::max<size_t> (length, 1), float (untouched)));
    std::vector<std::vector<double>> buffers64 (numChannels, std::vector<double> (std::max<size_t> (length, 1), untouched));
    std::vector<float*> pointers32;
    std::vector<double*> pointers64;

    for (size_t c = 0; c < numChannels; ++c)
    {
        pointers32.push_back (buffers32[c].data());
        pointers64.push_back (buffers64[c].data());
    }

    Vst::AudioBusBuffers output {};
    output.numChannels = channels;

    // The two pointers share a union in AudioBusBuffers, so just the one matching sampleSize may
    // be set.
    if (sampleSize == Vst::kSample64)
        output.channelBuffers64 = pointers64.data();
    else
        output.channelBuffers32 = pointers32.data();

    Vst::ProcessData data {};
    data.processMode = static_cast<int32> (in.below (3));
    data.symbolicSampleSize = sampleSize;
    data.numSamples = numSamples;
    data.numOutputs = withoutOutputs ? 0 : 1;
    data.outputs = withoutOutputs ? nullptr : &output;
    data.inputEvents = withEvents ? &events : nullptr;
    data.inputParameterChanges = withChanges ? &changes : nullptr;
    data.outputParameterChanges = withOutputChanges ? &outputChanges : nullptr;
    data.processContext = withContext ? &context : nullptr;

    if (tracing)
    {
        trace ("process (%d samples, %d channels%s%s%s%s%s)",
               numSamples,
               channels,
               withoutOutputs ? ", no outputs" : "",
               withEvents ? "" : ", no events",
               withChanges ? "" : ", no changes",
               withContext ? (playing ? ", playing" : ", stopped") : "",
               outputBusActive ? "" : ", output bus inactive");

        for (const auto& e : events.events)
            trace ("    event type %d at %d, channel %d pitch %d velocity %.9g", e.type, e.sampleOffset, e.noteOn.channel, e.noteOn.pitch, double (e.noteOn.velocity));

        for (const auto& queue : changes.queues)
            for (const auto& point : queue->points)
                trace ("    parameter %u at %d: %.17g", queue->parameterId, point.first, point.second);

        traceCall ("    process");
    }

    // After any other answer the model keeps its parameter values and playing state, and the
    // output is not examined.
    if (traced (processor->process (data)) != kResultTrue)
        return;

    // The component tells the controller it knows whether the host is playing.
    if (componentKnowsController != 0 && componentKnowsController == controllerGeneration)
        controllerPlaying = withContext && playing;

    // The last point of each queue sets its parameter for the whole block.
    if (withChanges)
    {
        // Identifiers outside the model are skipped, and so are queues without points, for which
        // back() would be undefined. If the stored points end with 0.9, the model uses 0.9 even
        // for samples before that point.
        for (auto& queue : changes.queues)
            if (const auto index = indexOfParameter (queue->parameterId))
                if (! queue->points.empty())
                    setParameter (values, *index, static_cast<float> (queue->points.back().second));
    }

    // The parameter changes above count even when there is no output to compare.
    if (withoutOutputs || ! outputBusActive)
        return;

    const auto sampleAt = [&] (size_t channel, size_t i)
    {
        return sampleSize == Vst::kSample64 ? buffers64[channel][i] : double (buffers32[channel][i]);
    };

    // Events the processor was not given, or that arrive while its MIDI input is inactive, must
    // make no sound, so the model gets none.
    checkBlock (numSamples, withEvents && midiInputActive ? &events : nullptr, sampleAt);
}

// Mixes the edges of the block with far-off values. For 64 samples, the fixed cases give -1, 64,
// 63, 0 and both int32 limits; two draws in ten fall to the default, anywhere from 0 to 63.
int32 Session::sampleOffset (int32 numSamples)
{
    switch (in.below (10))
    {
        case 0:
            return -1;
        case 1:
            return numSamples;
        case 2:
            // Adds at most 65535 to a block length that setupProcessing keeps to 8192 or less, so
            // the sum cannot overflow.
            return numSamples + static_cast<int32> (in.raw<uint16_t>());
        case 3:
            return std::numeric_limits<int32>::min();
        case 4:
            return std::numeric_limits<int32>::max();
        case 5:
            return in.raw<int32>();
        case 6:
            return std::max (0, numSamples - 1);
        case 7:
            return 0;
        default:
            // The lower limit of 1 keeps the range from being empty when the block is, and the
            // offset is then 0.
            return static_cast<int32> (in.below (static_cast<uint32_t> (std::max (1, numSamples))));
    }
}
} // namespace vexlo::hostcalls
