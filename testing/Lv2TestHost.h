#pragma once

// The host side of LV2, as small as the tests need it: a lilv world that loads one built
// bundle, the features the plug-ins ask for (URID map and unmap, options, bounded block length),
// atom sequences written as a host writes them, and the state interface, both directly and
// through lilv's state files. Shared by every executable that loads a built LV2 bundle.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexlo::lv2host
{
/** The bundle the environment variable names, else the one the build made. */
std::string bundleFromEnvironment (const char* variable, const char* built);

/** URIs to URIDs and back, as a host's urid:map and urid:unmap features. */
class UridMap final
{
public:
    UridMap();

    LV2_URID map (const char* uri);
    const char* unmap (LV2_URID urid) const;

    LV2_URID_Map mapFeatureData;
    LV2_URID_Unmap unmapFeatureData;

private:
    mutable std::mutex lock;
    std::vector<std::unique_ptr<std::string>> uris;
};

/** One event of an atom sequence: a time in frames and an atom of any type. */
struct AtomEvent
{
    int64_t frame = 0;
    LV2_URID type = 0;
    std::vector<uint8_t> body;
};

/** A property as the state interface stores it. */
struct StateValue
{
    LV2_URID type = 0;
    std::vector<uint8_t> bytes;
    uint32_t flags = 0;
};

using State = std::map<LV2_URID, StateValue>;

/** A plug-in of a built bundle, instantiated as a host does, with its ports connected to
    buffers of the host's: audio buffers have guard samples past their end, filled with a value
    no plug-in writes, so that a write past the block shows. */
class Lv2Plugin final
{
public:
    static constexpr int guardSamples = 64;
    static constexpr float guardValue = 12345.0f;

    /** Loads the bundle (a folder ending in .lv2) into a lilv world of its own and makes an
        instance of the plug-in with the given URI; throws std::runtime_error if it cannot. */
    Lv2Plugin (const std::string& bundlePath, const std::string& uri, double sampleRate, int maxBlockSize);
    ~Lv2Plugin();

    Lv2Plugin (const Lv2Plugin&) = delete;
    Lv2Plugin& operator= (const Lv2Plugin&) = delete;

    void activate();
    void deactivate();

    /** Runs one block of numSamples (at most the maximum block size) with the events in the
        order given, on the input sequence. */
    void run (int numSamples, const std::vector<AtomEvent>& events = {});

    int numAudioInputs() const { return (int) audioInputs.size(); }
    int numAudioOutputs() const { return (int) audioOutputs.size(); }
    std::vector<float>& input (int channel) { return audioInputs[(size_t) channel].buffer; }
    const std::vector<float>& output (int channel) const { return audioOutputs[(size_t) channel].buffer; }

    /** True if every guard sample of every audio buffer still holds the guard value. */
    bool guardsIntact() const;

    float reportedLatency() const { return latency; }
    void setEnabled (bool shouldBeEnabled) { enabled = shouldBeEnabled ? 1.0f : 0.0f; }

    /** The events a host writes. */
    AtomEvent midi (int64_t frame, std::vector<uint8_t> bytes);
    AtomEvent patchSet (int64_t frame, const std::string& propertyUri, float value);
    AtomEvent timePosition (int64_t frame, float beatsPerMinute, int64_t bar);

    /** The state interface, called directly. */
    State saveState();
    LV2_State_Status restoreState (const State& state);

    /** A property's URI, mapped. */
    LV2_URID map (const std::string& uri) { return urids.map (uri.c_str()); }
    std::string unmap (LV2_URID urid) const
    {
        const auto* uri = urids.unmap (urid);
        return uri != nullptr ? uri : "";
    }

    /** A state as lilv writes it to a file (Turtle), and read back, as hosts save presets. */
    std::string saveStateAsTurtle();
    bool restoreStateFromTurtle (const std::string& turtle);

    /** The atom sequence the plug-in wrote on its output in the last run. */
    const LV2_Atom_Sequence& outputSequence() const;

    const LilvPlugin* lilvPlugin() const { return plugin; }

    /** What a UI in the same process is given: the instance (instance-access) and the map. */
    LV2_Handle instanceHandle() const { return lilv_instance_get_handle (instance); }
    const LV2_Feature* mapFeaturePointer() const { return &mapFeature; }

    /** True if the plug-in's data says it is of the class with this URI. */
    bool isA (const std::string& classUri) const;

private:
    struct AudioPort
    {
        uint32_t index;
        std::vector<float> buffer;
    };

    /** lilv's port value callbacks for states: the host's input control ports by symbol. */
    static const void* portValue (const char* symbol, void* host, uint32_t* size, uint32_t* type);
    static void setPortValue (const char* symbol, void* host, const void* value, uint32_t size, uint32_t type);

    void writeInputSequence (const std::vector<AtomEvent>& events);
    void fillGuards();

    UridMap urids;
    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    int maxBlockSize;
    double sampleRate;

    std::vector<AudioPort> audioInputs, audioOutputs;
    std::vector<uint64_t> inputSequence, outputSequenceStorage;
    float latency = -1.0f, freeWheeling = 0.0f, enabled = 1.0f, unusedControl = 0.0f;
    std::map<std::string, float*> inputControls;

    int32_t optionMaxBlock = 0, optionMinBlock = 1, optionNominalBlock = 0;
    float optionSampleRate = 0.0f;
    std::vector<LV2_Options_Option> options;
    LV2_Feature mapFeature {}, unmapFeature {}, optionsFeature {}, boundedBlockFeature {};
    std::vector<const LV2_Feature*> features;
    bool active = false;
};
} // namespace vexlo::lv2host
