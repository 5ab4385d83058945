// Reading a recording in blocks and finding its impulses: exact single samples at their
// sample, smeared band-limited pulses refined below the sample.

#include "Scan.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

namespace vexlo::scan
{
namespace
{
    // Half the length of the interpolation kernel, in samples.
    constexpr int64_t kernelHalf = 16;
    constexpr double pi = 3.14159265358979323846;

    double kernel (double x)
    {
        const auto ax = std::abs (x);

        if (ax >= (double) kernelHalf + 1.0)
            return 0.0;

        const auto window = 0.5 * (1.0 + std::cos (pi * x / ((double) kernelHalf + 1.0)));
        return ax < 1.0e-12 ? window : window * std::sin (pi * x) / (pi * x);
    }

    double interpolate (const double* samples, int64_t n, double t)
    {
        const auto first = std::max<int64_t> (0, (int64_t) std::floor (t) - kernelHalf);
        const auto last = std::min<int64_t> (n - 1, (int64_t) std::ceil (t) + kernelHalf);
        double sum = 0.0;

        for (auto i = first; i <= last; ++i)
            sum += samples[i] * kernel (t - (double) i);

        return sum;
    }

    struct SndFileCloser
    {
        void operator() (SNDFILE* f) const { sf_close (f); }
    };

    std::string describeOpenError (const std::string& path)
    {
        const std::string reason = sf_strerror (nullptr);
        return path + ": cannot read it as audio (" + reason + ")";
    }

    /** libsndfile opens a file whose audio chunk is shorter than its header says, and reads what
    there is; its log names the two sizes. A streamed file's placeholder size is no such fault. */
    void rejectTruncated (SNDFILE* file, const std::string& path)
    {
        char log[8192] = {};
        sf_command (file, SFC_GET_LOG_INFO, log, sizeof (log));
        const std::string text (log);

        for (const auto* chunk : { "\ndata : ", "\nSSND : " })
        {
            const auto at = text.find (chunk);

            if (at == std::string::npos)
                continue;

            unsigned long long announced = 0, held = 0;

            if (std::sscanf (text.c_str() + at + std::strlen (chunk), "%llu (should be %llu)", &announced, &held) == 2
                && announced > held && announced != 0xffffffffULL)
            {
                throw Error (path + ": truncated, its header announces " + std::to_string (announced) + " bytes of audio and the file holds "
                             + std::to_string (held));
            }
        }
    }

    bool isDoublePrecision (int format)
    {
        const auto subtype = format & SF_FORMAT_SUBMASK;
        return subtype == SF_FORMAT_PCM_32 || subtype == SF_FORMAT_DOUBLE;
    }

    // The check that every sample of a recording passes through: on Linux x86-64 it is also
    // compiled for AVX2 and the loader picks the version the processor can run.
#if defined(__linux__) && defined(__x86_64__) && defined(__GNUC__)
#define VEXLO_WITH_AVX2_CLONE __attribute__ ((target_clones ("avx2", "default")))
#else
#define VEXLO_WITH_AVX2_CLONE
#endif

    /** Whether any sample's bits without the sign reach `limit`: a larger magnitude is a larger
    integer, and NaN and infinity the largest. A comparison of integers, which the compiler
    vectorises. */
    template <typename Sample, typename Bits>
    bool anyMagnitudeReaches (const Sample* samples, size_t count, Bits limit)
    {
        Bits reached = 0;

        for (size_t i = 0; i < count; ++i)
        {
            Bits bits;
            std::memcpy (&bits, samples + i, sizeof (bits));
            reached |= (bits & std::numeric_limits<Bits>::max()) >= limit ? Bits (-1) : Bits (0);
        }

        return reached != 0;
    }

    VEXLO_WITH_AVX2_CLONE bool anyReaches (const float* samples, size_t count, int32_t limit)
    {
        return anyMagnitudeReaches (samples, count, limit);
    }

    VEXLO_WITH_AVX2_CLONE bool anyReaches (const double* samples, size_t count, int64_t limit)
    {
        return anyMagnitudeReaches (samples, count, limit);
    }

    //==============================================================================
    /** Reads a file's interleaved frames in blocks, two of which take turns: the one being
    scanned and the one before it, which the scan still takes windows from. */
    template <typename Sample>
    class BlockReader
    {
    public:
        struct Block
        {
            std::vector<Sample> data;
            int64_t start = 0, length = 0;
        };

        BlockReader (SNDFILE* fileToRead, int64_t numFrames, int numChannels, int64_t framesPerBlock)
            : file (fileToRead),
              totalFrames (numFrames),
              blockFrames (framesPerBlock)
        {
            for (auto& b : ring)
                b.data.resize ((size_t) (blockFrames * numChannels));
        }

        /** The next block, or nullptr when the file has no more. A block holds fewer frames than
        asked for only where the file ended early. The block before it stays readable. */
        const Block* next()
        {
            const auto start = blocksRead * blockFrames;
            const auto wanted = std::min (blockFrames, totalFrames - start);

            if (wanted <= 0 || ended)
                return nullptr;

            auto& block = ring[(size_t) (blocksRead++ % 2)];
            block.start = start;
            block.length = std::max<int64_t> (0, readFrames (block.data.data(), wanted));
            ended = block.length != wanted;
            return &block;
        }

        int64_t framesPerBlock() const { return blockFrames; }

    private:
        int64_t readFrames (Sample* dest, int64_t frames)
        {
            if constexpr (std::is_same_v<Sample, float>)
                return sf_readf_float (file, dest, frames);
            else
                return sf_readf_double (file, dest, frames);
        }

        SNDFILE* const file;
        const int64_t totalFrames, blockFrames;
        Block ring[2];
        int64_t blocksRead = 0;
        bool ended = false;
    };

    //==============================================================================
    /** Scans the blocks as they arrive and keeps the block before the current one, so that a
    window around an event near a block boundary can still be read without copying samples. */
    template <typename Sample>
    class Finder
    {
    public:
        Finder (SNDFILE* fileToRead, const SF_INFO& fileInfo, const FindSettings& s, Recording& r)
            : info (fileInfo),
              settings (s),
              recording (r),
              reader (fileToRead, info.frames, info.channels, framesPerBlock (settings.minGap, info.channels))
        {
            channelStates.resize (recording.channels.size());
            recording.impulses.assign (recording.channels.size(), {});
            slotOfChannel.assign ((size_t) info.channels, -1);

            for (size_t k = 0; k < recording.channels.size(); ++k)
                slotOfChannel[(size_t) recording.channels[k]] = (int) k;

            if (settings.thresholdDb)
                threshold = std::pow (10.0, *settings.thresholdDb / 20.0);
            else
                relative = std::pow (10.0, settings.relativeThresholdDb / 20.0);

            digitalRender = relative > 0.0;

            threshold = std::max (threshold, absoluteFloor);
        }

        void run()
        {
            int64_t start = 0;

            while (const auto* block = reader.next())
            {
                const auto wanted = std::min (reader.framesPerBlock(), info.frames - start);

                if (block->length != wanted)
                {
                    throw Error (recording.path + ": truncated or damaged, read " + std::to_string (start + block->length)
                                 + " of the " + std::to_string (info.frames) + " frames its header announces");
                }

                previous = current;
                current = block;
                measureLevels (*block);
                scanBlock (*block);
                start += block->length;
                settle (start, false);
            }

            settle (start, true);

            for (auto& list : recording.impulses)
                dropRinging (list);

            if (relative > 0.0 && ! digitalRender)
            {
                const auto finalThreshold = eventLevel();

                for (auto& list : recording.impulses)
                    list.erase (std::remove_if (list.begin(), list.end(), [&] (const Impulse& i)
                                                { return std::abs (i.value) < finalThreshold; }),
                                list.end());
            }
        }

    private:
        using Block = typename BlockReader<Sample>::Block;

        /** Blocks of a quarter of a megabyte or more: small enough to stay in the cache between
        reading and scanning, large enough that reading takes few system calls, and long enough to
        hold the windows around an event. */
        static int64_t framesPerBlock (int64_t minGap, int numChannels)
        {
            const auto needed = minGap + 2 * kernelHalf + 2;
            int64_t frames = 4096;

            while (frames < needed || frames * numChannels * (int64_t) sizeof (Sample) < 256 * 1024)
                frames *= 2;

            return frames;
        }

        struct Pending
        {
            int64_t position = -1;
            double magnitude = 0.0;
        };

        struct ChannelState
        {
            Pending pending;
            std::deque<int64_t> toRefine;
            size_t pruneAt = 4096;
        };

        double sampleAt (int64_t frame, int channel) const
        {
            for (const auto* b : { previous, current })
                if (b != nullptr && frame >= b->start && frame < b->start + b->length)
                    return (double) b->data[(size_t) ((frame - b->start) * info.channels + channel)];

            return 0.0;
        }

        void scanBlock (const Block& block)
        {
            constexpr int64_t chunkFrames = 64;
            const auto* data = block.data.data();
            const auto numChannels = (int64_t) info.channels;
            auto limit = thresholdBits();

            // Most of a recording is below the threshold: a chunk is first checked as a whole, and
            // only a chunk that reaches the threshold is looked at sample by sample.
            for (int64_t base = 0; base < block.length; base += chunkFrames)
            {
                const auto frames = std::min (chunkFrames, block.length - base);
                const auto* first = data + base * numChannels;
                const auto count = (size_t) (frames * numChannels);

                if (! anyReaches (first, count, limit))
                    continue;

                for (size_t i = 0; i < count; ++i)
                {
                    if (magnitudeBits (first[i]) < limit)
                        continue;

                    const auto channel = (int) (i % (size_t) numChannels);
                    const auto slot = slotOfChannel[(size_t) channel];

                    if (slot < 0)
                        continue;

                    const auto frame = block.start + base + (int64_t) (i / (size_t) numChannels);

                    if (digitalRender)
                    {
                        const auto before = i >= (size_t) numChannels ? (double) first[i - (size_t) numChannels] : sampleAt (frame - 1, channel);

                        if (! same (before, 0.0))
                        {
                            digitalRender = false;
                            limit = thresholdBits();

                            if (magnitudeBits (first[i]) < limit)
                                continue;
                        }
                    }

                    onCandidate ((size_t) slot, frame, std::abs ((double) first[i]));
                }
            }
        }

        using Bits = std::conditional_t<std::is_same_v<Sample, float>, int32_t, int64_t>;

        /** A sample's bits without the sign: a larger magnitude is a larger integer, and NaN and
        infinity the largest. */
        static Bits magnitudeBits (Sample sample)
        {
            Bits bits;
            std::memcpy (&bits, &sample, sizeof (bits));
            return bits & std::numeric_limits<Bits>::max();
        }

        /** The bits of the smallest sample magnitude that can be an impulse. */
        Bits thresholdBits() const
        {
            const auto level = digitalRender ? absoluteFloor : eventLevel();
            auto t = (Sample) level;

            if ((double) t < level)
                t = std::nextafter (t, std::numeric_limits<Sample>::infinity());

            return magnitudeBits (t);
        }

        /** The level an event must reach: the threshold, and without one the user set, also
        noiseMargin times the noise level, so that the loudest peaks of noise are no impulses, in
        a noisy recording or in one that holds no impulse at all. */
        double eventLevel() const
        {
            return relative > 0.0 ? std::max (threshold, noiseMargin * noiseLevel) : threshold;
        }

        /** Adds every 251st sample of the scanned channels (at least 256 a block) to a histogram
        of levels, a quarter octave a bin, and takes the noise level as its median: impulses are
        too rare to move the median, and digital silence makes it zero. The stride is prime so
        that it does not keep step with a regular pattern of impulses. */
        void measureLevels (const Block& block)
        {
            const auto count = (size_t) (block.length * info.channels);
            const auto stride = std::clamp<size_t> (count / 256, 1, 251);

            for (size_t i = 0; i < count; i += stride)
            {
                if (slotOfChannel[i % (size_t) info.channels] < 0)
                    continue;

                uint32_t bits;
                const auto level = std::abs ((float) block.data[i]);
                std::memcpy (&bits, &level, sizeof (bits));
                ++levelHistogram[bits >> levelBinShift];
                ++levelsMeasured;
            }

            uint64_t below = 0;

            for (size_t bin = 0; bin < levelHistogram.size(); ++bin)
            {
                below += levelHistogram[bin];

                if (2 * below >= levelsMeasured)
                {
                    const auto lowestBits = (uint32_t) (bin << levelBinShift);
                    float lowest;
                    std::memcpy (&lowest, &lowestBits, sizeof (lowest));
                    noiseLevel = std::isfinite (lowest) ? (double) lowest : 0.0;
                    break;
                }
            }
        }

        void onCandidate (size_t k, int64_t position, double magnitude)
        {
            if (! std::isfinite (magnitude))
            {
                throw Error (recording.path + ": holds a sample that is not a finite number (frame " + std::to_string (position)
                             + ", channel " + std::to_string (recording.channels[k] + 1) + ")");
            }

            if (magnitude > peak)
            {
                peak = magnitude;

                if (relative > 0.0)
                    threshold = std::max (absoluteFloor, peak * relative);
            }

            if (magnitude < eventLevel() && ! digitalRender)
                return;

            auto& state = channelStates[k];
            auto& pending = state.pending;
            const auto channel = recording.channels[k];

            if (pending.position >= 0 && position - pending.position <= settings.minGap)
            {
                // Exact impulses closer together than the gap stay apart: each is one sample
                // between exact zeros.
                const auto pendingIsolated = same (sampleAt (pending.position - 1, channel), 0.0)
                                             && same (sampleAt (pending.position + 1, channel), 0.0);

                if (pendingIsolated && same (sampleAt (position - 1, channel), 0.0))
                {
                    state.toRefine.push_back (pending.position);
                    pending = { position, magnitude };
                }
                else if (magnitude > pending.magnitude)
                {
                    pending = { position, magnitude };
                }

                return;
            }

            if (pending.position >= 0)
                state.toRefine.push_back (pending.position);

            pending = { position, magnitude };
        }

        /** Settles events that nothing later can change, while their windows are still held. */
        void settle (int64_t framesRead, bool atEnd)
        {
            for (size_t k = 0; k < channelStates.size(); ++k)
            {
                auto& state = channelStates[k];

                if (state.pending.position >= 0 && (atEnd || state.pending.position + settings.minGap < framesRead))
                {
                    state.toRefine.push_back (state.pending.position);
                    state.pending = {};
                }

                auto& found = recording.impulses[k];

                while (! state.toRefine.empty() && (atEnd || state.toRefine.front() + kernelHalf < framesRead))
                {
                    found.push_back (refineAt (state.toRefine.front(), recording.channels[k]));
                    state.toRefine.pop_front();
                    digitalRender = digitalRender && found.back().exact;
                }

                // Events that the peak or the noise seen since has put below the threshold are
                // dropped as the list grows, so that noise before the first loud impulse does not
                // pile up.
                if (relative > 0.0 && ! digitalRender && found.size() >= state.pruneAt)
                {
                    found.erase (std::remove_if (found.begin(), found.end(), [&] (const Impulse& i)
                                                 { return std::abs (i.value) < eventLevel(); }),
                                 found.end());
                    state.pruneAt = std::max<size_t> (4096, 2 * found.size());
                }
            }
        }

        /** A band-limited pulse rings on both sides; the lobes beyond the gap are quieter events
        of their own. One within four gaps of an event 20 dB louder is taken for its ringing. */
        void dropRinging (std::vector<Impulse>& list) const
        {
            const auto shadow = 4.0 * (double) settings.minGap;
            std::vector<bool> ringing (list.size(), false);

            for (size_t i = 0; i < list.size(); ++i)
            {
                if (list[i].exact)
                    continue;

                const auto louder = [&] (size_t j)
                { return ! list[j].exact && std::abs (list[j].value) >= 10.0 * std::abs (list[i].value); };

                for (auto j = i; j > 0 && list[i].position - list[j - 1].position <= shadow; --j)
                    ringing[i] = ringing[i] || louder (j - 1);

                for (auto j = i + 1; j < list.size() && list[j].position - list[i].position <= shadow; ++j)
                    ringing[i] = ringing[i] || louder (j);
            }

            size_t kept = 0;

            for (size_t i = 0; i < list.size(); ++i)
                if (! ringing[i])
                    list[kept++] = list[i];

            list.resize (kept);
        }

        Impulse refineAt (int64_t position, int channel) const
        {
            const auto value = sampleAt (position, channel);

            if (same (sampleAt (position - 1, channel), 0.0) && same (sampleAt (position + 1, channel), 0.0))
                return { (double) position, value, true };

            double window[2 * kernelHalf + 1];

            for (int64_t i = 0; i <= 2 * kernelHalf; ++i)
                window[i] = sampleAt (position - kernelHalf + i, channel);

            auto refined = refinePeak (window, 2 * kernelHalf + 1, kernelHalf);
            refined.position += (double) (position - kernelHalf);
            return refined;
        }

        // Nothing quieter than this is an impulse, whatever the threshold: -140 dBFS.
        static constexpr double absoluteFloor = 1.0e-7;

        const SF_INFO info;
        const FindSettings& settings;
        Recording& recording;
        BlockReader<Sample> reader;
        const Block* previous = nullptr;
        const Block* current = nullptr;
        std::vector<ChannelState> channelStates;
        std::vector<int> slotOfChannel;
        double threshold = 0.0, relative = 0.0, peak = 0.0;

        // No peak of Gaussian noise comes near 26 dB above its median level (13.5 standard
        // deviations), even over hours; an impulse in a usable recording is far above it.
        static constexpr double noiseMargin = 20.0;
        static constexpr int levelBinShift = 21;
        std::array<uint64_t, ((size_t) 1 << (31 - levelBinShift))> levelHistogram {};
        uint64_t levelsMeasured = 0;
        double noiseLevel = 0.0;

        // A render holds every impulse as one non-zero sample between exact zeros: as long as
        // the file looks like that, every such sample above the floor is an impulse, whatever its
        // level against the peak (a note at velocity 1 is 42 dB below one at 127). The first
        // sample that does not stand alone ends it, and the threshold applies from then on.
        // Only a threshold relative to the peak gives way; one the user set never does.
        bool digitalRender = false;
    };
} // namespace

//==============================================================================
Impulse refinePeak (const double* samples, int64_t n, int64_t near)
{
    // A coarse look every 1/16 sample over the neighbouring samples, then a golden-section
    // search of |x(t)| around the best one.
    auto magnitude = [&] (double t)
    { return std::abs (interpolate (samples, n, t)); };
    auto best = (double) near;
    auto bestMagnitude = magnitude (best);

    for (int step = -16; step <= 16; ++step)
    {
        const auto t = (double) near + step / 16.0;
        const auto m = magnitude (t);

        if (m > bestMagnitude)
        {
            best = t;
            bestMagnitude = m;
        }
    }

    const auto ratio = 0.5 * (std::sqrt (5.0) - 1.0);
    auto a = best - 1.0 / 16.0, b = best + 1.0 / 16.0;
    auto c = b - ratio * (b - a), d = a + ratio * (b - a);
    auto mc = magnitude (c), md = magnitude (d);

    for (int i = 0; i < 30; ++i)
    {
        if (mc > md)
        {
            b = d;
            d = c;
            md = mc;
            c = b - ratio * (b - a);
            mc = magnitude (c);
        }
        else
        {
            a = c;
            c = d;
            mc = md;
            d = a + ratio * (b - a);
            md = magnitude (d);
        }
    }

    const auto t = 0.5 * (a + b);
    return { t, interpolate (samples, n, t), false };
}

Recording scanFile (const std::string& path, const FindSettings& settings)
{
    SF_INFO info {};
    std::unique_ptr<SNDFILE, SndFileCloser> file (sf_open (path.c_str(), SFM_READ, &info));

    if (file == nullptr)
        throw Error (describeOpenError (path));

    rejectTruncated (file.get(), path);

    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0)
        throw Error (path + ": unsupported format (no channels or no sample rate)");

    // Larger blocks than the largest gap would be needed to keep the windows in memory.
    if (settings.minGap < 1 || settings.minGap > 1000000)
        throw Error ("--min-gap must be between 1 and 1000000 samples");

    Recording recording;
    recording.path = path;
    recording.sampleRate = info.samplerate;
    recording.numChannels = info.channels;
    recording.numFrames = info.frames;
    recording.doublePrecision = isDoublePrecision (info.format);

    for (auto c : settings.channels)
    {
        if (c < 0 || c >= info.channels)
        {
            throw Error (path + ": has " + std::to_string (info.channels) + " channel" + (info.channels == 1 ? "" : "s")
                         + ", no channel " + std::to_string (c + 1));
        }
    }

    if (settings.channels.empty())
        for (int c = 0; c < info.channels; ++c)
            recording.channels.push_back (c);
    else
        recording.channels = settings.channels;

    if (recording.doublePrecision)
        Finder<double> (file.get(), info, settings, recording).run();
    else
        Finder<float> (file.get(), info, settings, recording).run();

    return recording;
}
} // namespace vexlo::scan
