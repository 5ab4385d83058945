/*
 * Runs one LV2 plug-in in-process, much as a host would. The constructor loads the bundle into a
 * lilv world, builds the feature list, instantiates the plug-in and connects its ports to buffers
 * owned by the object, so those buffers must keep their addresses for as long as the instance
 * lives. After activate, run writes the events into the input sequence, resets the output sequence
 * and processes one block, and the caller then reads the audio buffers, the guards and the output
 * sequence. One URID map serves the plug-in, the event builders and both ways of saving state, so
 * the numbers agree between them.
 */
#include "Lv2TestHost.h"

#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/time/time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace vexlo::lv2host
{
std::string bundleFromEnvironment (const char* variable, const char* built)
{
    // A variable that is set but empty still counts as set, and the empty path is returned.
    const auto* path = std::getenv (variable);
    return path != nullptr ? path : built;
}

UridMap::UridMap()
{
    // Both feature structs carry this object's address, so the map must stay where it is while a
    // plug-in holds them. The lambdas capture nothing, which lets them convert to the plain C
    // function pointers LV2 expects.
    mapFeatureData.handle = this;
    mapFeatureData.map = [] (LV2_URID_Map_Handle handle, const char* uri)
    { return static_cast<UridMap*> (handle)->map (uri); };
    unmapFeatureData.handle = this;
    unmapFeatureData.unmap = [] (LV2_URID_Unmap_Handle handle, LV2_URID urid)
    { return static_cast<UridMap*> (handle)->unmap (urid); };
}

LV2_URID UridMap::map (const char* uri)
{
    const std::lock_guard<std::mutex> guard (lock);

    // A URID is the index in the list plus one, so the first URI gets 1 and 0 stays free as LV2's
    // "no URID". Entries are not removed, so a number keeps its meaning for the life of the map.
    for (size_t i = 0; i < uris.size(); ++i)
        if (*uris[i] == uri)
            return (LV2_URID) (i + 1);

    // Each string sits in its own allocation: the pointers unmap gives out stay valid when the
    // vector grows and moves its elements.
    uris.push_back (std::make_unique<std::string> (uri));
    return (LV2_URID) uris.size();
}

const char* UridMap::unmap (LV2_URID urid) const
{
    const std::lock_guard<std::mutex> guard (lock);
    // Zero and numbers not yet given out yield null. The string belongs to the map and lives as
    // long as it does.
    return urid >= 1 && urid <= uris.size() ? uris[urid - 1]->c_str() : nullptr;
}

//==============================================================================
namespace
{
    struct LilvNodeDeleter
    {
        void operator() (LilvNode* node) const { lilv_node_free (node); }
    };

    using Node = std::unique_ptr<LilvNode, LilvNodeDeleter>;

    // The output sequence's capacity: well above the size the plug-ins ask for.
    constexpr size_t outputCapacityBytes = 64 * 1024;
    constexpr size_t inputCapacityBytes = 256 * 1024;
} // namespace

Lv2Plugin::Lv2Plugin (const std::string& bundlePath, const std::string& uri, double rate, int maxBlock)
    : maxBlockSize (maxBlock),
      sampleRate (rate)
{
    world = lilv_world_new();
    const auto bundleUriText = "file://" + bundlePath + (bundlePath.back() == '/' ? "" : "/");
    const Node bundleUri { lilv_new_uri (world, bundleUriText.c_str()) };
    lilv_world_load_bundle (world, bundleUri.get());

    const Node pluginUri { lilv_new_uri (world, uri.c_str()) };
    // The plug-in description belongs to the world and is not freed on its own.
    plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), pluginUri.get());

    if (plugin == nullptr)
    {
        lilv_world_free (world);
        throw std::runtime_error ("no plug-in " + uri + " in " + bundlePath);
    }

    // The options below hold the addresses of these members rather than copies of their values, so
    // they are set before the plug-in is instantiated and live as long as it does.
    optionMaxBlock = maxBlockSize;
    optionNominalBlock = maxBlockSize;
    optionSampleRate = (float) sampleRate;
    const auto intType = map (LV2_ATOM__Int);
    const auto floatType = map (LV2_ATOM__Float);
    // The entry of zeros ends the array, as the options feature passes no length. The smallest
    // block announced is the member's default of 1.
    options = {
        { LV2_OPTIONS_INSTANCE, 0, map (LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), intType, &optionMaxBlock },
        { LV2_OPTIONS_INSTANCE, 0, map (LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), intType, &optionMinBlock },
        { LV2_OPTIONS_INSTANCE, 0, map (LV2_BUF_SIZE__nominalBlockLength), sizeof (int32_t), intType, &optionNominalBlock },
        { LV2_OPTIONS_INSTANCE, 0, map (LV2_PARAMETERS__sampleRate), sizeof (float), floatType, &optionSampleRate },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };

    mapFeature = { LV2_URID__map, &urids.mapFeatureData };
    unmapFeature = { LV2_URID__unmap, &urids.unmapFeatureData };
    optionsFeature = { LV2_OPTIONS__options, options.data() };
    boundedBlockFeature = { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    // The list ends with a null pointer. It is kept as a member because the state calls pass the
    // same features again later.
    features = { &mapFeature, &unmapFeature, &optionsFeature, &boundedBlockFeature, nullptr };

    instance = lilv_plugin_instantiate (plugin, sampleRate, features.data());

    if (instance == nullptr)
    {
        lilv_world_free (world);
        throw std::runtime_error ("the plug-in " + uri + " did not instantiate");
    }

    // Elements of 64 bits give the sequences the 8-byte alignment atoms need: 256 KiB makes 32768
    // elements. Both get their final size before the port loop below connects their addresses.
    inputSequence.assign (inputCapacityBytes / sizeof (uint64_t), 0);
    outputSequenceStorage.assign (outputCapacityBytes / sizeof (uint64_t), 0);

    const Node audioClass { lilv_new_uri (world, LV2_CORE__AudioPort) };
    const Node controlClass { lilv_new_uri (world, LV2_CORE__ControlPort) };
    const Node atomClass { lilv_new_uri (world, LV2_ATOM__AtomPort) };
    const Node inputClass { lilv_new_uri (world, LV2_CORE__InputPort) };

    for (uint32_t index = 0, end = lilv_plugin_get_num_ports (plugin); index < end; ++index)
    {
        const auto* port = lilv_plugin_get_port_by_index (plugin, index);
        const auto isInput = lilv_port_is_a (plugin, port, inputClass.get());
        const std::string symbol = lilv_node_as_string (lilv_port_get_symbol (plugin, port));

        if (lilv_port_is_a (plugin, port, audioClass.get()))
        {
            auto& ports = isInput ? audioInputs : audioOutputs;
            // The guard samples come on top of the largest block: with a maximum of 512 the buffer
            // holds 576 floats, and the plug-in is told only of the 512.
            ports.push_back ({ index, std::vector<float> ((size_t) (maxBlockSize + guardSamples), 0.0f) });
        }
        else if (lilv_port_is_a (plugin, port, atomClass.get()))
        {
            lilv_instance_connect_port (instance, index, isInput ? inputSequence.data() : outputSequenceStorage.data());
        }
        else if (lilv_port_is_a (plugin, port, controlClass.get()))
        {
            // Control ports whose symbol is not known below share this one float, so that they too
            // are connected to valid memory before the first run.
            float* value = &unusedControl;

            if (symbol == "latency")
                value = &latency;
            else if (symbol == "freeWheeling")
                value = &freeWheeling;
            else if (symbol == "enabled")
                value = &enabled;

            // This table is what portValue and setPortValue search, so an output such as the
            // latency takes no part in saved port values.
            if (isInput)
                inputControls[symbol] = value;

            lilv_instance_connect_port (instance, index, value);
        }
    }

    // Audio buffers stay where they are: a vector is connected once it has its final size.
    for (auto* ports : { &audioInputs, &audioOutputs })
        for (auto& port : *ports)
            lilv_instance_connect_port (instance, port.index, port.buffer.data());

    // The buffers were made with zeros throughout, so the tails get their marker value here,
    // before the plug-in can run.
    fillGuards();
}

Lv2Plugin::~Lv2Plugin()
{
    // An instance still active is deactivated before it is freed, and the world goes last because
    // the instance and the plug-in description depend on it.
    if (active)
        lilv_instance_deactivate (instance);

    lilv_instance_free (instance);
    lilv_world_free (world);
}

bool Lv2Plugin::isA (const std::string& classUri) const
{
    const Node type { lilv_new_uri (world, LILV_NS_RDF "type") };
    const Node pluginClass { lilv_new_uri (world, classUri.c_str()) };
    // Asks whether the loaded data holds the statement "plug-in, rdf:type, class". A class counts
    // only if it is stated, not if it merely follows from a subclass.
    return lilv_world_ask (world, lilv_plugin_get_uri (plugin), type.get(), pluginClass.get());
}

void Lv2Plugin::activate()
{
    lilv_instance_activate (instance);
    active = true;
}

void Lv2Plugin::deactivate()
{
    lilv_instance_deactivate (instance);
    active = false;
}

void Lv2Plugin::fillGuards()
{
    // This is called from the constructor alone, so an overwritten guard stays overwritten and
    // guardsIntact speaks for every run since then, not just the last.
    for (auto* ports : { &audioInputs, &audioOutputs })
        for (auto& port : *ports)
            std::fill (port.buffer.end() - guardSamples, port.buffer.end(), guardValue);
}

bool Lv2Plugin::guardsIntact() const
{
    // An exact comparison is right here, as an untouched guard still holds the very bits that were
    // stored.
    for (const auto* ports : { &audioInputs, &audioOutputs })
        for (const auto& port : *ports)
            if (! std::all_of (port.buffer.end() - guardSamples, port.buffer.end(), [] (float sample)
                               { return std::equal_to<float>() (sample, guardValue); }))
                return false;

    return true;
}

void Lv2Plugin::writeInputSequence (const std::vector<AtomEvent>& events)
{
    auto* bytes = reinterpret_cast<uint8_t*> (inputSequence.data());
    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*> (bytes);
    sequence->atom.type = map (LV2_ATOM__Sequence);
    // Unit 0 means the events' time stamps are in frames.
    sequence->body.unit = 0;
    sequence->body.pad = 0;
    // The header takes 16 bytes: 8 for the atom's size and type, 8 for the unit and padding. The
    // first event starts right after it.
    size_t used = sizeof (LV2_Atom_Sequence);

    for (const auto& event : events)
    {
        // A three-byte MIDI message takes 16 bytes of event header plus 3, so 19.
        const auto eventSize = sizeof (LV2_Atom_Event) + event.body.size();

        // Testing the unpadded size is enough: the capacity and the bytes used are both multiples
        // of 8, so an event that fits still fits after padding.
        if (used + eventSize > inputCapacityBytes)
            throw std::runtime_error ("more events than the test host's input sequence holds");

        auto* written = reinterpret_cast<LV2_Atom_Event*> (bytes + used);
        // Events are written in the order given, without sorting, so the caller must pass them by
        // rising frame.
        written->time.frames = event.frame;
        written->body.type = event.type;
        written->body.size = (uint32_t) event.body.size();

        if (! event.body.empty())
            std::memcpy (written + 1, event.body.data(), event.body.size());

        // The next event must start on an 8-byte boundary: 19 bytes advance the position by 24,
        // while the body's own size above stays at 3.
        used += lv2_atom_pad_size ((uint32_t) eventSize);
    }

    // An atom's size leaves out its own 8-byte header, so a sequence without events has size 8,
    // for the unit and padding.
    sequence->atom.size = (uint32_t) (used - sizeof (LV2_Atom));
}

void Lv2Plugin::run (int numSamples, const std::vector<AtomEvent>& events)
{
    // Refused before anything is written, as the buffers and the options given to the plug-in are
    // both sized for maxBlockSize.
    if (numSamples > maxBlockSize)
        throw std::runtime_error ("a block longer than the plug-in was told of");

    writeInputSequence (events);

    // The output sequence's capacity, as a host gives it: a chunk of the buffer's size.
    auto* output = reinterpret_cast<LV2_Atom*> (outputSequenceStorage.data());
    // The plug-in replaces this type and size with those of the sequence it writes, so both must
    // be set anew before each run.
    output->type = map (LV2_ATOM__Chunk);
    output->size = (uint32_t) (outputCapacityBytes - sizeof (LV2_Atom));

    // The outputs start at half the guard value, 6172.5, so a sample the plug-in leaves unwritten
    // stands out and is not mistaken for silence. The guards past the block are not touched.
    for (auto& port : audioOutputs)
        std::fill (port.buffer.begin(), port.buffer.begin() + numSamples, guardValue / 2);

    lilv_instance_run (instance, (uint32_t) numSamples);
}

const LV2_Atom_Sequence& Lv2Plugin::outputSequence() const
{
    // Refers straight into the storage, so the next run overwrites what a caller still holds. Copy
    // whatever has to last longer.
    return *reinterpret_cast<const LV2_Atom_Sequence*> (outputSequenceStorage.data());
}

//==============================================================================
AtomEvent Lv2Plugin::midi (int64_t frame, std::vector<uint8_t> bytes)
{
    return { frame, map (LV2_MIDI__MidiEvent), std::move (bytes) };
}

namespace
{
    /** An atom written with the forge into a buffer of its own, as an event's body. */
    template <typename Write>
    AtomEvent forgeEvent (int64_t frame, UridMap& urids, Write&& write)
    {
        LV2_Atom_Forge forge;
        lv2_atom_forge_init (&forge, &urids.mapFeatureData);
        // Room for 4096 bytes, aligned for atoms. The writer must put a single atom at the start,
        // since only that one is read back.
        std::vector<uint64_t> storage (512, 0);
        lv2_atom_forge_set_buffer (&forge, reinterpret_cast<uint8_t*> (storage.data()), storage.size() * sizeof (uint64_t));
        write (forge);

        const auto* atom = reinterpret_cast<const LV2_Atom*> (storage.data());
        // Only what follows the atom's header is copied as the body; writeInputSequence makes the
        // header again from the type and size. The copy lets the event outlive this buffer.
        const auto* body = reinterpret_cast<const uint8_t*> (atom + 1);
        return { frame, atom->type, std::vector<uint8_t> (body, body + atom->size) };
    }
} // namespace

AtomEvent Lv2Plugin::patchSet (int64_t frame, const std::string& propertyUri, float value)
{
    const auto property = map (propertyUri);
    return forgeEvent (frame, urids, [&] (LV2_Atom_Forge& forge)
                       {
        // The frame keeps the object open: the forge adds each key and value to the object's size
        // until the pop closes it. Each value must directly follow its key.
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_object (&forge, &object, 0, map (LV2_PATCH__Set));
        lv2_atom_forge_key (&forge, map (LV2_PATCH__property));
        lv2_atom_forge_urid (&forge, property);
        lv2_atom_forge_key (&forge, map (LV2_PATCH__value));
        lv2_atom_forge_float (&forge, value);
        lv2_atom_forge_pop (&forge, &object); });
}

AtomEvent Lv2Plugin::timePosition (int64_t frame, float beatsPerMinute, int64_t bar)
{
    return forgeEvent (frame, urids, [&] (LV2_Atom_Forge& forge)
                       {
        // The atom types matter to the reader: tempo and speed are floats, the bar is a 64-bit
        // integer. Speed 1 means the transport is rolling at normal pace.
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_object (&forge, &object, 0, map (LV2_TIME__Position));
        lv2_atom_forge_key (&forge, map (LV2_TIME__beatsPerMinute));
        lv2_atom_forge_float (&forge, beatsPerMinute);
        lv2_atom_forge_key (&forge, map (LV2_TIME__bar));
        lv2_atom_forge_long (&forge, bar);
        lv2_atom_forge_key (&forge, map (LV2_TIME__speed));
        lv2_atom_forge_float (&forge, 1.0f);
        lv2_atom_forge_pop (&forge, &object); });
}

//==============================================================================
State Lv2Plugin::saveState()
{
    const auto* interface = static_cast<const LV2_State_Interface*> (lilv_instance_get_extension_data (instance, LV2_STATE__interface));

    if (interface == nullptr)
        throw std::runtime_error ("the plug-in has no state interface");

    State state;
    // The callback captures nothing, as it must be a C function pointer, so the State travels
    // through the handle. The bytes are copied because the plug-in's value need not outlive the
    // call, and a key stored twice keeps its last value.
    const auto store = [] (LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type, uint32_t flags)
    {
        const auto* bytes = static_cast<const uint8_t*> (value);
        (*static_cast<State*> (handle))[key] = { type, std::vector<uint8_t> (bytes, bytes + size), flags };
        return LV2_STATE_SUCCESS;
    };

    // The interface works on the plug-in's own handle, not on lilv's wrapper around it.
    interface->save (lilv_instance_get_handle (instance), store, &state, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.data());
    return state;
}

LV2_State_Status Lv2Plugin::restoreState (const State& state)
{
    const auto* interface = static_cast<const LV2_State_Interface*> (lilv_instance_get_extension_data (instance, LV2_STATE__interface));

    if (interface == nullptr)
        throw std::runtime_error ("the plug-in has no state interface");

    // The pointer returned leads into the caller's State without a copy, so it holds only while
    // that State exists unchanged. An unknown key gives null, LV2's sign for a property that is
    // absent.
    const auto retrieve = [] (LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void*
    {
        const auto& properties = *static_cast<const State*> (handle);
        const auto found = properties.find (key);

        if (found == properties.end())
            return nullptr;

        *size = found->second.bytes.size();
        *type = found->second.type;
        *flags = found->second.flags;
        return found->second.bytes.data();
    };

    // The cast is needed only because the handle is not const; the callback turns it back into a
    // const State and just reads.
    return interface->restore (lilv_instance_get_handle (instance), retrieve, const_cast<State*> (&state), 0, features.data());
}

const void* Lv2Plugin::portValue (const char* symbol, void* host, uint32_t* size, uint32_t* type)
{
    // lilv passes back the pointer it was given with the callback, which is how a static function
    // reaches this object's controls.
    auto& self = *static_cast<Lv2Plugin*> (host);
    const auto found = self.inputControls.find (symbol);

    if (found == self.inputControls.end())
        return nullptr;

    *size = sizeof (float);
    *type = self.map (LV2_ATOM__Float);
    return found->second;
}

void Lv2Plugin::setPortValue (const char* symbol, void* host, const void* value, uint32_t size, uint32_t)
{
    auto& self = *static_cast<Lv2Plugin*> (host);
    const auto found = self.inputControls.find (symbol);

    // A symbol without an input control, or a value that is not the size of a float, leaves the
    // controls as they are.
    if (found != self.inputControls.end() && size == sizeof (float))
        std::memcpy (found->second, value, sizeof (float));
}

std::string Lv2Plugin::saveStateAsTurtle()
{
    // Unlike saveState, this also records the input controls, which lilv reads through portValue.
    auto* state = lilv_state_new_from_instance (plugin, instance, &urids.mapFeatureData, nullptr, nullptr, nullptr, nullptr, portValue, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.data());

    if (state == nullptr)
        return {};

    // The text is allocated by lilv, so it is copied into the result and then given back with
    // lilv_free. If no state or no text could be made, the result is an empty string.
    auto* text = lilv_state_to_string (world, &urids.mapFeatureData, &urids.unmapFeatureData, state, "urn:vexlo:test:state", nullptr);
    std::string result = text != nullptr ? text : "";
    lilv_free (text);
    lilv_state_free (state);
    return result;
}

bool Lv2Plugin::restoreStateFromTurtle (const std::string& turtle)
{
    // Parsing with the plug-in's own map makes the keys and types in the state the same numbers
    // the instance already knows.
    auto* state = lilv_state_new_from_string (world, &urids.mapFeatureData, turtle.c_str());

    if (state == nullptr)
        return false;

    // Control values arrive through setPortValue and are seen by the plug-in at its next run. The
    // true returned below says that the text was parsed, not that the plug-in accepted each
    // property.
    lilv_state_restore (state, instance, setPortValue, this, 0, features.data());
    lilv_state_free (state);
    return true;
}
} // namespace vexlo::lv2host
