// Loads the built Vexlo.vst3 bundle with the VST3 SDK's hosting helpers and checks what a
// host sees through the VST3 interfaces alone.

#include "Vst3BundleFixture.h"
#include "Vst3StateBytes.h"

#include "pluginterfaces/base/iplugincompatibility.h"
#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "pluginterfaces/vst/ivstplugview.h"
#include "pluginterfaces/vst/ivstremapparamid.h"
#include "pluginterfaces/vst/ivstunits.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Steinberg;

using namespace vexlo::statebytes;
using namespace vexlo::testhost;

namespace
{
//==============================================================================
std::string hexOf (const TUID id)
{
    // The id's bytes are written in storage order, two uppercase digits each, so sixteen bytes
    // give a text of 32 digits that compares directly with the class ids spelled out in the tests
    // below.
    std::string hex;
    // Room for two digits and the terminating zero that snprintf adds.
    char digits[3];

    for (int i = 0; i < 16; ++i)
    {
        // TUID holds plain chars, which may be signed. Without the cast a byte of 0xAB would be
        // widened to a negative int, print as FFFFFFAB and be cut by the buffer to "FF".
        std::snprintf (digits, sizeof (digits), "%02X", static_cast<unsigned char> (id[i]));
        hex += digits;
    }

    return hex;
}

std::string fromHex (const char* hex)
{
    std::string bytes;

    // Two digits are taken at a time, and the second is looked at once the first is known not to
    // be the end, so a text with an odd number of digits stops before its last one instead of
    // reading past the terminator.
    for (; hex[0] != 0 && hex[1] != 0; hex += 2)
        bytes += static_cast<char> (std::stoi (std::string (hex, 2), nullptr, 16));

    return bytes;
}

//==============================================================================
// Where each platform keeps the bundle's binary, the entry points its hosts look up, and the
// tool that lists what the binary exports.
#if SMTG_OS_LINUX
const char* const binaryInBundle = "/Contents/x86_64-linux/Vexlo.so";
const std::set<std::string> entryPoints { "GetPluginFactory", "ModuleEntry", "ModuleExit" };
const std::string exportLister = "nm -D --defined-only";
#elif SMTG_OS_MACOS
const char* const binaryInBundle = "/Contents/MacOS/Vexlo";
// Mach-O puts an underscore before C symbol names, and nm prints them that way, so the names carry
// it here although hosts look them up without it.
const std::set<std::string> entryPoints { "_GetPluginFactory", "_bundleEntry", "_bundleExit" };
const std::string exportLister = "nm -gU";
#elif SMTG_OS_WINDOWS
const char* const binaryInBundle = "/Contents/x86_64-win/Vexlo.vst3";
const std::set<std::string> entryPoints { "GetPluginFactory", "InitDll", "ExitDll" };
#ifdef VEXLO_DUMPBIN
// The tool's path is put in quotes of its own because it may contain spaces; the binary's path is
// quoted separately where the command is put together.
const std::string exportLister = "\"" VEXLO_DUMPBIN "\" /nologo /exports";
#else
// Left empty when the build found no dumpbin; the export test takes that as its sign to skip
// instead of running a command that cannot exist.
const std::string exportLister;
#endif
#endif

/** The standard output of a shell command. */
std::string outputOf (const std::string& command)
{
#if SMTG_OS_WINDOWS
    // cmd.exe drops the outermost quotes of the line it runs.
    auto* pipe = _popen (("\"" + command + "\"").c_str(), "r");
#else
    auto* pipe = popen (command.c_str(), "r");
#endif
    std::string output;

    // A command that could not be started gives an empty text. That cannot pass for a good result:
    // no names are found in it, and the comparison with the three entry points fails.
    if (pipe == nullptr)
        return output;

    // The size does not limit the length of a line. fgets hands a longer line over in pieces, and
    // since each is appended as it comes, the newline still ends up in the right place.
    char line[512];

    while (fgets (line, static_cast<int> (sizeof (line)), pipe) != nullptr)
        output += line;

#if SMTG_OS_WINDOWS
    _pclose (pipe);
#else
    pclose (pipe);
#endif
    return output;
}

/** The fields of each line of a tool's output. */
std::vector<std::vector<std::string>> fieldsOfLines (const std::string& text)
{
    std::vector<std::vector<std::string>> result;
    std::istringstream lines (text);

    for (std::string line; std::getline (lines, line);)
    {
        std::istringstream fieldStream (line);
        // The entry is added before a field is read, so a blank line stays in the result as an
        // empty list, and callers must check for that before they index. The reference is used
        // within this pass alone, as the next emplace_back may move the entries.
        auto& fields = result.emplace_back();

        for (std::string field; fieldStream >> field;)
            fields.push_back (field);
    }

    return result;
}

/** The names in the export lister's output: the rows of dumpbin's table ("ordinal hint RVA
    name"), or the third field of nm's lines ("address type name"). */
std::set<std::string> exportedNames (const std::string& listing)
{
    std::set<std::string> names;
#if SMTG_OS_WINDOWS
    // Rows count between the header row and the "Summary" line. Ahead of the table dumpbin prints
    // lines such as "3 number of functions", which also has four fields and starts with a digit;
    // without this flag "functions" would be taken for an exported name.
    bool inTable = false;

    for (const auto& fields : fieldsOfLines (listing))
    {
        if (fields.size() == 4 && fields[0] == "ordinal" && fields[3] == "name")
            inTable = true;
        else if (! fields.empty() && fields[0] == "Summary")
            inTable = false;
        else if (inTable && fields.size() >= 4 && std::isdigit (static_cast<unsigned char> (fields[0][0])) != 0)
            names.insert (fields[3]);
    }
#else
    // A line such as "0000000000001130 T GetPluginFactory" splits into three fields, of which the
    // third is the name. Blank lines and others with a different number of fields are passed over.
    for (const auto& fields : fieldsOfLines (listing))
        if (fields.size() == 3)
            names.insert (fields[2]);
#endif
    return names;
}

// The comparison is between whole sets, so a missing entry point fails the test just as an
// additional exported symbol does, while the order in which the tool lists them makes no
// difference.
TEST_F (Vst3Bundle, ExportsOnlyTheThreeEntryPoints)
{
    const auto binary = bundlePath + binaryInBundle;
    // Checked before the tool runs: without the binary the listing would be empty, and the failure
    // would read as missing exports rather than as a wrong path.
    ASSERT_TRUE (std::ifstream (binary).good()) << "no binary at " << binary;

    if (exportLister.empty())
        GTEST_SKIP() << "no dumpbin next to this build's linker: the exports of " << binary << " are not checked";

    const auto listing = outputOf (exportLister + " \"" + binary + "\"");
    EXPECT_EQ (exportedNames (listing), entryPoints) << listing;
}

TEST_F (Vst3Bundle, FactoryInfo)
{
    auto factory = module->getFactory().get();
    PFactoryInfo info {};
    ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);

    EXPECT_STREQ (info.vendor, "Vexlo Audio");
    EXPECT_STREQ (info.url, "");
    EXPECT_STREQ (info.email, "");
    EXPECT_EQ (info.flags, PFactoryInfo::kUnicode);
}

TEST_F (Vst3Bundle, ThreeClassRecordsInEveryForm)
{
    auto factory = module->getFactory().get();
    ASSERT_EQ (factory->countClasses(), 3);

    // FUnknownPtr queries the factory for the interface and is null where it is not offered, so
    // both are asserted before the loop calls through them.
    FUnknownPtr<IPluginFactory2> factory2 (factory);
    FUnknownPtr<IPluginFactory3> factory3 (factory);
    ASSERT_TRUE (factory2);
    ASSERT_TRUE (factory3);

    // The rows stand in the factory's own order, because the loop compares class i with row i. A
    // change in the order of registration fails here even if the three records themselves are
    // unchanged.
    const struct
    {
        const char* cid;
        const char* category;
        uint32 flags;
        const char* subCategories;
    } expected[] = {
        { "ABCDEF019182FAEB5678617556786C6F", kVstAudioEffectClass, 2, "Instrument|Synth" },
        { "ABCDEF011234ABCD5678617556786C6F", kVstComponentControllerClass, 2, "Instrument|Synth" },
        { "ABCDEF01C0DEF00D5678617556786C6F", kPluginCompatibilityClass, 0, "" },
    };

    for (int32 i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (i);
        const std::string cid = expected[i].cid;

        // Each record is zeroed anew on every pass, so a field the factory leaves unwritten reads
        // as empty or 0 and cannot pass on what the previous class left there.
        PClassInfo info {};
        ASSERT_EQ (factory->getClassInfo (i, &info), kResultOk);
        EXPECT_EQ (hexOf (info.cid), cid);
        EXPECT_STREQ (info.category, expected[i].category);
        EXPECT_STREQ (info.name, "Vexlo");
        EXPECT_EQ (info.cardinality, PClassInfo::kManyInstances);

        PClassInfo2 info2 {};
        ASSERT_EQ (factory2->getClassInfo2 (i, &info2), kResultOk);
        EXPECT_EQ (hexOf (info2.cid), cid);
        EXPECT_STREQ (info2.category, expected[i].category);
        EXPECT_STREQ (info2.name, "Vexlo");
        // This is the value of PClassInfo::kManyInstances, which the first form was compared with
        // by name.
        EXPECT_EQ (info2.cardinality, 0x7FFFFFFF);
        EXPECT_EQ (info2.classFlags, expected[i].flags);
        EXPECT_STREQ (info2.subCategories, expected[i].subCategories);
        EXPECT_STREQ (info2.vendor, "Vexlo Audio");
        EXPECT_STREQ (info2.version, "1.0.0");
        // The SDK of the framework tree the bundle is built from: 3.7.12 with JUCE 8.0.6.
        EXPECT_STREQ (info2.sdkVersion, kVstVersionString);

        PClassInfoW infoW {};
        ASSERT_EQ (factory3->getClassInfoUnicode (i, &infoW), kResultOk);
        EXPECT_EQ (hexOf (infoW.cid), cid);
        EXPECT_STREQ (infoW.category, expected[i].category);
        // In this form the name, vendor and version texts are 16-bit strings and go through
        // toAscii, while the category and subcategories stay 8-bit and are compared as they are.
        EXPECT_EQ (toAscii (infoW.name), "Vexlo");
        EXPECT_EQ (infoW.cardinality, 0x7FFFFFFF);
        EXPECT_EQ (infoW.classFlags, expected[i].flags);
        EXPECT_STREQ (infoW.subCategories, expected[i].subCategories);
        EXPECT_EQ (toAscii (infoW.vendor), "Vexlo Audio");
        EXPECT_EQ (toAscii (infoW.version), "1.0.0");
        EXPECT_EQ (toAscii (infoW.sdkVersion), kVstVersionString);
    }
}

TEST_F (Vst3Bundle, ModuleInfoIsGeneratedIntoTheBundle)
{
    std::ifstream file (bundlePath + "/Contents/Resources/moduleinfo.json");
    ASSERT_TRUE (file.good());
    std::stringstream text;
    text << file.rdbuf();

    // The file is searched for these texts rather than parsed, so its layout and the order of its
    // entries may change. The quotes around the first three keep "Vexlo" from being satisfied by
    // "Vexlo Audio".
    for (const auto* expected : { "\"Vexlo\"", "\"Vexlo Audio\"", "\"1.0.0\"", "ABCDEF019182FAEB5678617556786C6F" })
    {
        EXPECT_NE (text.str().find (expected), std::string::npos) << expected;
    }
}

TEST_F (Vst3Bundle, CompatibilityJsonIsAnEmptyArray)
{
    auto factory = module->getFactory().get();
    PClassInfo info {};
    // Index 2 is the compatibility class in the order that ThreeClassRecordsInEveryForm fixes. Its
    // id is read from the factory here, so this test needs no copy of it.
    ASSERT_EQ (factory->getClassInfo (2, &info), kResultOk);

    void* object = nullptr;
    ASSERT_EQ (factory->createInstance (info.cid, IPluginCompatibility::iid, &object), kResultOk);
    // createInstance hands over a reference that belongs to the caller. owned adopts it without
    // adding another, so the object is released when the pointer goes out of scope.
    auto compatibility = owned (static_cast<IPluginCompatibility*> (object));

    MemoryStream stream;
    ASSERT_EQ (compatibility->getCompatibilityJSON (&stream), kResultOk);

    auto json = bytesOf (stream);
    // White space is removed first, so that "[ ]" or an array spread over lines also counts as
    // empty. The cast is needed because std::isspace is undefined for negative chars.
    json.erase (std::remove_if (json.begin(), json.end(), [] (char c)
                                { return std::isspace (static_cast<unsigned char> (c)); }),
                json.end());
    EXPECT_EQ (json, "[]");
}

TEST_F (Vst3Bundle, ParametersAsTheHostSeesThem)
{
    Instance instance;
    auto& controller = *instance.controller;
    // Four parameters of the plug-in's own, then 130 for each of 16 MIDI channels: controllers 0
    // to 127, channel pressure as 128 and pitch bend as 129. That makes 2084, so the last index is
    // 2083.
    ASSERT_EQ (controller.getParameterCount(), 4 + 16 * 130);

    const struct
    {
        Vst::ParamID id;
        const char* title;
        // Short titles are the first eight characters of the title, wherever that cuts: "Gain
        // (dB)" loses its bracket and "Use Velocity" becomes "Use Velo". "Bypass" fits and stays
        // whole.
        const char* shortTitle;
        int32 steps;
        // Defaults are normalized values. Gain runs from -60 to 0 dB, so its default of 1.0 means
        // 0 dB.
        double defaultValue;
        int32 flags;
    } expected[] = {
        { gainId, "Gain (dB)", "Gain (dB", 0, 1.0, Vst::ParameterInfo::kCanAutomate },
        { polarityId, "Invert Polarity", "Invert P", 1, 0.0, Vst::ParameterInfo::kCanAutomate },
        { velocityId, "Use Velocity", "Use Velo", 1, 0.0, Vst::ParameterInfo::kCanAutomate },
        { bypassId, "Bypass", "Bypass", 1, 0.0, Vst::ParameterInfo::kCanAutomate | Vst::ParameterInfo::kIsBypass },
    };

    for (int32 i = 0; i < 4; ++i)
    {
        SCOPED_TRACE (expected[i].title);
        Vst::ParameterInfo info {};
        ASSERT_EQ (controller.getParameterInfo (i, info), kResultOk);
        EXPECT_EQ (info.id, expected[i].id);
        EXPECT_EQ (toAscii (info.title), expected[i].title);
        EXPECT_EQ (toAscii (info.shortTitle), expected[i].shortTitle);
        EXPECT_EQ (toAscii (info.units), "");
        EXPECT_EQ (info.stepCount, expected[i].steps);
        EXPECT_EQ (info.defaultNormalizedValue, expected[i].defaultValue);
        EXPECT_EQ (info.flags, expected[i].flags);
        EXPECT_EQ (info.unitId, Vst::kRootUnitId);
        EXPECT_EQ (controller.getParamNormalized (info.id), expected[i].defaultValue);
    }

    // A MIDI parameter's index is 4 + channel * 130 + controller, and its id is 0x6D636D00 plus
    // the same offset without the 4. For channel 15, controller 129 the offset is 15 * 130 + 129 =
    // 2079, or 0x81F, which gives index 2083 and id 0x6D63751F.
    const struct
    {
        int32 index;
        Vst::ParamID id;
        const char* title;
    } controllers[] = {
        { 4, 0x6D636D00, "MIDI CC 0|0" },
        { 4 + 7, 0x6D636D07, "MIDI CC 0|7" },
        { 4 + 130 + 129, 0x6D636D00 + 130 + 129, "MIDI CC 1|129" },
        { 2083, 0x6D63751F, "MIDI CC 15|129" },
    };

    for (const auto& c : controllers)
    {
        SCOPED_TRACE (c.title);
        Vst::ParameterInfo info {};
        ASSERT_EQ (controller.getParameterInfo (c.index, info), kResultOk);
        EXPECT_EQ (info.id, c.id);
        EXPECT_EQ (toAscii (info.title), c.title);
        EXPECT_EQ (toAscii (info.shortTitle), "");
        EXPECT_EQ (info.stepCount, 0);
        EXPECT_EQ (info.defaultNormalizedValue, 0.0);
        // No flags, so unlike the four parameters above these are not offered to the host for
        // automation.
        EXPECT_EQ (info.flags, 0);
        EXPECT_EQ (info.unitId, Vst::kRootUnitId);
    }

    // The text is in the parameter's own unit while the value passed is normalized: 0.9 * 60 - 60
    // = -6 dB.
    Vst::String128 text {};
    ASSERT_EQ (controller.getParamStringByValue (gainId, 0.9, text), kResultOk);
    EXPECT_EQ (toAscii (text), "-6.0");
    ASSERT_EQ (controller.getParamStringByValue (polarityId, 1.0, text), kResultOk);
    EXPECT_EQ (toAscii (text), "On");
}

TEST_F (Vst3Bundle, MidiMappingAnswers)
{
    Instance instance;
    FUnknownPtr<Vst::IMidiMapping> mapping (instance.controller);
    ASSERT_TRUE (mapping);

    // The decimal ids follow the same numbering as the parameter list: 1835232519 is 0x6D636D00 +
    // 7, and 1835234591 is 0x6D636D00 + 2079. The mapping and the list must agree, since a host
    // uses the id it gets here to address the parameter.
    const struct
    {
        int16 channel;
        Vst::CtrlNumber controller;
        Vst::ParamID id;
    } cases[] = {
        { 0, 7, 1835232519 },
        { 15, 129, 1835234591 },
        { 0, 0, 0x6D636D00 },
        { 3, Vst::kAfterTouch, 0x6D636D00 + 3 * 130 + 128 },
    };

    for (const auto& c : cases)
    {
        // Starts at 0, which is none of the expected ids, so a call that reports success without
        // writing an answer fails the next check.
        Vst::ParamID id = 0;
        EXPECT_EQ (mapping->getMidiControllerAssignment (0, c.channel, c.controller, id), kResultTrue);
        EXPECT_EQ (id, c.id);
    }
}

TEST_F (Vst3Bundle, BusesUnitsAndProcessingCapabilities)
{
    Instance instance;
    auto& component = *instance.component;

    EXPECT_EQ (component.getBusCount (Vst::kAudio, Vst::kInput), 0);
    EXPECT_EQ (component.getBusCount (Vst::kAudio, Vst::kOutput), 1);
    EXPECT_EQ (component.getBusCount (Vst::kEvent, Vst::kInput), 1);
    EXPECT_EQ (component.getBusCount (Vst::kEvent, Vst::kOutput), 0);

    Vst::BusInfo bus {};
    ASSERT_EQ (component.getBusInfo (Vst::kAudio, Vst::kOutput, 0, bus), kResultOk);
    EXPECT_EQ (toAscii (bus.name), "Output");
    EXPECT_EQ (bus.channelCount, 2);
    EXPECT_EQ (bus.busType, Vst::kMain);
    EXPECT_EQ (bus.flags, Vst::BusInfo::kDefaultActive);

    ASSERT_EQ (component.getBusInfo (Vst::kEvent, Vst::kInput, 0, bus), kResultOk);
    EXPECT_EQ (toAscii (bus.name), "MIDI Input");
    EXPECT_EQ (bus.channelCount, 16);
    EXPECT_EQ (bus.busType, Vst::kMain);
    EXPECT_EQ (bus.flags, Vst::BusInfo::kDefaultActive);

    auto& processor = *instance.processor;
    EXPECT_EQ (processor.canProcessSampleSize (Vst::kSample32), kResultTrue);
    // Compared with "not true" rather than with one particular code, as here it matters that
    // 64-bit processing is refused and not how the refusal is worded.
    EXPECT_NE (processor.canProcessSampleSize (Vst::kSample64), kResultTrue);
    EXPECT_EQ (processor.getLatencySamples(), 0u);
    EXPECT_EQ (processor.getTailSamples(), 0u);

    // With no audio input bus there are no input arrangements to pass, hence the null pointer and
    // the count of 0. One channel is accepted although the bus starts out with two; four are not.
    Vst::SpeakerArrangement mono = Vst::SpeakerArr::kMono;
    EXPECT_EQ (processor.setBusArrangements (nullptr, 0, &mono, 1), kResultTrue);
    Vst::SpeakerArrangement quad = Vst::SpeakerArr::k40Music;
    EXPECT_NE (processor.setBusArrangements (nullptr, 0, &quad, 1), kResultTrue);

    FUnknownPtr<Vst::IProcessContextRequirements> requirements (instance.component);
    ASSERT_TRUE (requirements);
    EXPECT_EQ (requirements->getProcessContextRequirements(), 0x7FFu);

    FUnknownPtr<Vst::IUnitInfo> units (instance.controller);
    ASSERT_TRUE (units);
    ASSERT_EQ (units->getUnitCount(), 1);
    Vst::UnitInfo unit {};
    ASSERT_EQ (units->getUnitInfo (0, unit), kResultOk);
    EXPECT_EQ (unit.id, Vst::kRootUnitId);
    EXPECT_EQ (unit.parentUnitId, Vst::kNoParentUnitId);
    EXPECT_EQ (toAscii (unit.name), "Root Unit");
    // The root unit refers to its program list by this id. The list below has to report the same
    // one, or a host could not find the programs that belong to the unit.
    EXPECT_EQ (unit.programListId, 0x70727374);

    ASSERT_EQ (units->getProgramListCount(), 1);
    Vst::ProgramListInfo list {};
    ASSERT_EQ (units->getProgramListInfo (0, list), kResultOk);
    EXPECT_EQ (list.id, 0x70727374);
    EXPECT_EQ (toAscii (list.name), "Factory Presets");
    EXPECT_EQ (list.programCount, 1);

    Vst::String128 name {};
    // Planted so that the plug-in has to write the empty name itself; a buffer left untouched
    // would come back as "x".
    name[0] = 'x';
    ASSERT_EQ (units->getProgramName (list.id, 0, name), kResultOk);
    EXPECT_EQ (toAscii (name), "");
}

TEST_F (Vst3Bundle, RendersAnImpulseAtTheNoteOnsSampleOffset)
{
    Instance instance;
    // Gain -6 dB, polarity not inverted, velocity in use, so that the two notes below give
    // impulses of different heights.
    instance.setState (blob (paramsDocument ("-6.0", "0.0", "1.0")));

    EventList events;
    auto e = noteOnEvent (37, 0, 100.0f / 127.0f);
    events.addEvent (e);
    e = noteOnEvent (300, 15, 1.0f);
    events.addEvent (e);

    const auto channels = instance.render (512, events);
    // 10 to the power of -6/20, about 0.5012. Dividing by 20 is written as multiplying by 0.05
    // because the samples are compared exactly.
    const auto amplitude = std::pow (10.0f, -6.0f * 0.05f);

    for (const auto& channel : channels)
    {
        for (size_t i = 0; i < channel.size(); ++i)
        {
            // Velocity 100 scales the impulse by 100/127. It is written as 100 * (1/127) because
            // the two forms may round to different floats and the comparison below allows no
            // tolerance. Full velocity leaves the gain alone, and each remaining sample has to be
            // exactly 0.
            const auto expected = i == 37 ? amplitude * (100.0f * (1.0f / 127.0f)) : i == 300 ? amplitude
                                                                                              : 0.0f;
            ASSERT_EQ (channel[i], expected) << "sample " << i;
        }
    }

    // A number worked out apart from the formula above: 0.501187 * 0.787402 = 0.394636. It catches
    // a mistake that the formula and the renderer might share.
    EXPECT_NEAR (channels[0][37], 0.394636f, 1.0e-6f);
}

TEST_F (Vst3Bundle, ComponentStateIsTheBlobFollowedByThePrivateTrailer)
{
    Instance instance;
    const auto state = instance.getState();

    // The fixed parts are the blob, eight zero bytes, an eight-byte size and a mark of 15
    // characters. This must be asserted first, since the offsets counted back from the end below
    // would wrap around on a shorter state.
    ASSERT_GT (state.size(), defaultBlob.size() + 8 + 8 + 15);
    EXPECT_EQ (state.substr (0, defaultBlob.size()), defaultBlob);
    EXPECT_EQ (state.substr (defaultBlob.size(), 8), std::string (8, '\0'));
    EXPECT_EQ (state.substr (state.size() - 15), "JUCEPrivateData");

    uint64_t privateSize = 0;
    // The size stands just before the mark, 8 + 15 = 23 bytes from the end. It is copied out
    // because nothing guarantees its alignment within the string.
    std::memcpy (&privateSize, state.data() + state.size() - 23, 8);
    // Accounts for every byte: what the size field states must fill the gap between the zero bytes
    // and the field itself exactly.
    EXPECT_EQ (defaultBlob.size() + 8 + privateSize + 8 + 15, state.size());

    const auto privateTree = state.substr (defaultBlob.size() + 8, static_cast<size_t> (privateSize));
    EXPECT_NE (privateTree.find ("JUCEPrivateData"), std::string::npos);
    EXPECT_NE (privateTree.find ("Bypass"), std::string::npos);
}

TEST_F (Vst3Bundle, BypassSurvivesSaveAndRestore)
{
    std::string saved;

    {
        // This instance lives in a scope of its own, so it is gone before the next is made and the
        // saved bytes are the one thing that can carry the bypass over.
        Instance instance;
        ASSERT_EQ (instance.controller->setParamNormalized (bypassId, 1.0), kResultOk);
        saved = instance.getState();
        // Bypass is kept in the trailer alone: the blob at the front is still the default one,
        // byte for byte.
        EXPECT_EQ (saved.substr (0, defaultBlob.size()), defaultBlob);
    }

    Instance restored;
    // A new instance starts with bypass off, which shows that the 1.0 found after setState came
    // from the saved bytes.
    EXPECT_EQ (restored.controller->getParamNormalized (bypassId), 0.0);
    restored.setState (saved);
    EXPECT_EQ (restored.controller->getParamNormalized (bypassId), 1.0);
    EXPECT_EQ (restored.getState(), saved);
}

TEST_F (Vst3Bundle, BareBlobWithoutTrailerRestores)
{
    Instance instance;
    const auto bare = blob (paramsDocument ("-30.0", "1.0", "0.0"));
    instance.setState (bare);

    // -30 dB lies halfway along the range: (-30 + 60) / 60 = 0.5.
    EXPECT_DOUBLE_EQ (instance.controller->getParamNormalized (gainId), 0.5);
    EXPECT_EQ (instance.controller->getParamNormalized (polarityId), 1.0);
    EXPECT_EQ (instance.controller->getParamNormalized (velocityId), 0.0);
    EXPECT_EQ (instance.getState().substr (0, bare.size()), bare);
}

//==============================================================================
// Damaged projects and hosts that call in orders or with values nobody planned for.

TEST_F (Vst3Bundle, StateThatHangsTheXmlParserIsRejectedAtOnce)
{
    // Found by fuzzing: a processing instruction followed by text inside an element.
    const auto foundByFuzzing = fromHex ("56433221a08601003c3f786d3ddbaa54462d38223f3e203c50415244414d533e"
                                         "3c2e50273c3f786d3ddbaa54462d38223f3e3a29");

    Instance instance;
    // The instance is first moved away from its defaults. Otherwise a damaged state that reset the
    // parameters would look the same as one that was ignored.
    instance.setState (blob (paramsDocument ("-30.0", "1.0", "0.0")));
    const auto before = instance.getState();

    // The second state is a short, readable case of the same shape: a processing instruction with
    // text after it inside an element.
    for (const auto& damaged : { foundByFuzzing, blob ("<a><?p?>x</a>") })
    {
        // The call reports success for a state it does not take, so the result code does not
        // reveal the rejection; the unchanged state on the next line does.
        EXPECT_EQ (instance.setState (damaged), kResultOk);
        EXPECT_EQ (instance.getState(), before);
    }
}

TEST_F (Vst3Bundle, ControllerThatWasNeverConnectedTakesStateAndQueries)
{
    // Declared before the instance, and so destroyed after it: the controller is given a plain
    // pointer to the handler, which has to stay valid for as long as the controller may call it.
    ComponentHandler handler;
    PluginInstance instance (*module, hostApplication.get(), false);
    ASSERT_EQ (instance.controller->setComponentHandler (&handler), kResultOk);

    instance.controller->setComponentState (streamOf (defaultBlob));
    EXPECT_EQ (handler.takeRestartFlags(), std::vector<int32> { Vst::kParamValuesChanged });

    FUnknownPtr<Vst::IRemapParamID> remap (instance.controller);
    ASSERT_TRUE (remap);
    TUID component {};
    Vst::ParamID newId = 0;
    EXPECT_EQ (remap->getCompatibleParamID (component, gainId, newId), kResultFalse);
}

TEST_F (Vst3Bundle, StateLoadTellsTheHostThatValuesChangedAndNothingElse)
{
    ComponentHandler handler;
    Instance instance;
    ASSERT_EQ (instance.controller->setComponentHandler (&handler), kResultOk);

    instance.setState (blob (paramsDocument ("-30.0", "1.0", "0.0")));
    // The whole list is compared, so a second restart request, or another flag combined with this
    // one, fails the test as well.
    EXPECT_EQ (handler.takeRestartFlags(), std::vector<int32> { Vst::kParamValuesChanged });
}

TEST_F (Vst3Bundle, BypassAutomationAfterTheControllerIsGoneReachesNoController)
{
    // Two ways to lose the controller: terminated while the component is still connected to it,
    // and disconnected from both sides, terminated and then released. Automation of the bypass has
    // to be rendered correctly in both.
    for (const auto released : { false, true })
    {
        SCOPED_TRACE (released ? "controller released" : "controller terminated");
        Instance instance;

        if (released)
        {
            // Each side is told to let go of the other, so that neither keeps a connection to an
            // object about to be released.
            instance.componentConnection->disconnect (instance.controllerConnection);
            instance.controllerConnection->disconnect (instance.componentConnection);
            instance.connected = false;
        }

        instance.controller->terminate();

        if (released)
        {
            instance.controllerConnection = nullptr;
            instance.controller = nullptr;
        }

        // Bypass is switched on and then off again. The first block must be silent; the second
        // must sound at full level, which shows that automation is still being applied and that
        // the silence was not merely a dead instance.
        for (const auto bypass : { 1.0, 0.0 })
        {
            ParameterChanges changes;
            changes.add (bypassId, 0, bypass);
            EventList events;
            auto e = noteOnEvent (7, 0, 1.0f);
            events.addEvent (e);

            const auto channels = instance.render (16, events, &changes);
            // Has to hold before sample 7 is read below.
            ASSERT_EQ (channels[0].size(), 16u);
            EXPECT_EQ (channels[0][7], bypass > 0.5 ? 0.0f : 1.0f);
        }
    }
}

TEST_F (Vst3Bundle, MidiMappingQueriesOutsideTheTableAreRefused)
{
    Instance instance;
    FUnknownPtr<Vst::IMidiMapping> mapping (instance.controller);
    ASSERT_TRUE (mapping);

    // Channels run from 0 to 15 and controllers from 0 to 129; the cases lie just outside those
    // limits and at the ends of the 16-bit range. Both numbers need their own check: channel 0
    // with controller 130 would give the offset 130, which is the valid id of channel 1,
    // controller 0.
    const struct
    {
        int16 channel;
        Vst::CtrlNumber controller;
    } cases[] = { { -1, 7 }, { 16, 7 }, { 32767, 0 }, { 0, -1 }, { 0, 130 }, { 15, 32767 }, { -32768, -32768 } };

    for (const auto& c : cases)
    {
        Vst::ParamID id = 12345;
        EXPECT_EQ (mapping->getMidiControllerAssignment (0, c.channel, c.controller, id), kResultFalse)
            << c.channel << ", " << c.controller;
    }
}

TEST_F (Vst3Bundle, NonFiniteValuesFromTheHostNeverReachASavedProject)
{
    // Channel 0 adds nothing to the offset, so the id is the base plus the controller number
    // alone.
    constexpr Vst::ParamID modulationWheelOnChannel1 = 0x6D636D00 + Vst::kCtrlModWheel;
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto inf = std::numeric_limits<double>::infinity();

    const struct
    {
        const char* name;
        Vst::ParamID id;
        double value;
        // Chooses the route: true sends the value as an automation point in a processed block,
        // false sets it directly on the controller.
        bool throughProcess;
    } cases[] = {
        { "gain NaN from the controller", gainId, nan, false },
        { "polarity NaN from the controller", polarityId, nan, false },
        { "gain NaN automation point", gainId, nan, true },
        { "gain infinite automation point", gainId, inf, true },
        { "velocity NaN automation point", velocityId, nan, true },
        { "MIDI controller NaN automation point", modulationWheelOnChannel1, nan, true },
        { "MIDI controller infinite automation point", modulationWheelOnChannel1, -inf, true },
        { "MIDI controller automation point far outside 0 to 1", modulationWheelOnChannel1, -1.28e302, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Instance instance;

        if (c.throughProcess)
        {
            ParameterChanges changes;
            // The point lies at sample 3 and the note at sample 5, so the bad value arrives ahead
            // of the impulse that is checked for being finite.
            changes.add (c.id, 3, c.value);
            EventList events;
            auto e = noteOnEvent (5, 0, 1.0f);
            events.addEvent (e);

            for (const auto& channel : instance.render (16, events, &changes))
                for (const auto sample : channel)
                    EXPECT_TRUE (std::isfinite (sample));
        }
        else
        {
            instance.controller->setParamNormalized (c.id, c.value);
        }

        const auto saved = instance.getState();
        // Cuts the saved state at the zero bytes that follow the blob, leaving its text to be
        // searched. The search starts at the ninth byte because the blob's first eight are a
        // binary header, which may hold zeros of its own.
        const auto blobPart = saved.substr (0, saved.find (std::string (1, '\0'), 8));
        EXPECT_EQ (blobPart.find ("nan"), std::string::npos) << blobPart;
        EXPECT_EQ (blobPart.find ("inf"), std::string::npos) << blobPart;

        Instance restored;
        restored.setState (saved);
        // Saving, restoring and saving again must give identical bytes, so whatever took the place
        // of the bad value is itself a value that survives the trip.
        EXPECT_EQ (restored.getState(), saved);
    }
}

// Number texts from another program or a damaged file, however long their digits or exponent:
// each reads as the value it means where that is finite (clamped to the parameter's range),
// else as the parameter's default; the rest of the state is kept. The sanitizer build of this
// test stops on any undefined behaviour in reading them.
TEST_F (Vst3Bundle, NumberTextsInAStateReadAsTheyMeanOrAsTheDefault)
{
    // 400 digits, far more than an integer type can hold, whether they stand in the number or in
    // its exponent.
    const auto many = [] (char c)
    { return std::string (400, c); };

    const struct
    {
        const char* name;
        std::string text;
        // The gain expected once clamping or the default has been applied. Neighbouring texts can
        // land at opposite ends: -1.7976931348623157e308 is still finite and is clamped to -60,
        // while -1.8e308 overflows to infinity and gives the default, 0. In "many digits and an
        // exponent" the digits alone exceed a double, yet 400 zeros and e-400 cancel out to -12.
        double decibels;
    } gains[] = {
        { "zero with a long exponent", "-0e" + many ('3'), 0.0 },
        { "a long positive exponent: infinite, the default", "-5e" + many ('3'), 0.0 },
        { "a long negative exponent", "-5e-" + many ('3'), 0.0 },
        { "leading zeros in the exponent", "-1.25e" + many ('0') + "1", -12.5 },
        { "leading zeros in a negative exponent", "-125e-" + many ('0') + "1", -12.5 },
        { "many digits and an exponent", "-12" + many ('0') + "e-400", -12.0 },
        { "many digits after the point", "-6." + many ('0'), -6.0 },
        { "many digits, past any double: the default", "-" + std::string (2000, '7'), 0.0 },
        { "a bare exponent", "-6.5e", -6.5 },
        { "a bare exponent with its sign", "-6.5e-", -6.5 },
        { "a bare exponent alone", "e5", 0.0 },
        { "the largest double, clamped", "-1.7976931348623157e308", -60.0 },
        { "just past the largest double: the default", "-1.8e308", 0.0 },
        { "just past the range, clamped", "-60.04", -60.0 },
    };

    for (const auto& g : gains)
    {
        SCOPED_TRACE (g.name);
        const auto text = blob (xmlHeader + "<PARAMS guiScale=\"2.0\"><PARAM id=\"gain\" value=\"" + g.text
                                + "\"/><PARAM id=\"polarity\" value=\"1.0\"/><PARAM id=\"velocity\" value=\"1.0\"/></PARAMS>");
        Instance instance;
        instance.setState (text);

        // Decibels turned into the normalized value: -12.5 gives 47.5 / 60 = 0.791667, -60 gives 0
        // and the default of 0 dB gives 1.
        EXPECT_NEAR (instance.controller->getParamNormalized (gainId), (g.decibels + 60.0) / 60.0, 1.0e-6);
        // Polarity and velocity are stored as 1.0, not their default of 0.0, so a gain text that
        // made the whole state be dropped would show here.
        EXPECT_EQ (instance.controller->getParamNormalized (polarityId), 1.0);
        EXPECT_EQ (instance.controller->getParamNormalized (velocityId), 1.0);

        const auto saved = instance.getState();
        EXPECT_NE (saved.find ("guiScale=\"2.0\""), std::string::npos);

        // What it saves restores to the same state.
        Instance restored;
        restored.setState (saved);
        EXPECT_EQ (restored.getState(), saved);
    }

    // The editor's stored scale reads the same way: a scale that is not a positive finite
    // number opens the editor at its default size, 420 x 111.
    const struct
    {
        const char* name;
        std::string text;
        int32 width;
    } scales[] = {
        { "leading zeros in the exponent", "2e" + many ('0'), 800 },
        { "a long positive exponent", "2e" + many ('9'), 420 },
        { "a long negative exponent", "2e-" + many ('9'), 420 },
        { "zero with a long exponent", "0e" + many ('9'), 420 },
    };

    for (const auto& scale : scales)
    {
        SCOPED_TRACE (scale.name);
        Instance instance;
        instance.setState (blob (xmlHeader + "<PARAMS guiScale=\"" + scale.text + "\"/>"));

        auto view = owned (instance.controller->createView (Vst::ViewType::kEditor));
        ASSERT_TRUE (view);
        ViewRect size {};
        ASSERT_EQ (view->getSize (&size), kResultOk);
        EXPECT_EQ (size.getWidth(), scale.width);
    }
}

// A host told yes to an arrangement finds that arrangement when it asks; one the plug-in
// would report as another is refused, and the plug-in's proposal is one it can render.
TEST_F (Vst3Bundle, AnArrangementAcceptedIsTheArrangementReported)
{
    namespace Arr = Vst::SpeakerArr;

    struct Case
    {
        const char* name;
        Vst::SpeakerArrangement requested;
        bool accepted;
    };

    // The number of channels does not decide: a centre speaker alone has one channel, as mono
    // does, and a surround pair has two, as stereo does, yet both are refused because the plug-in
    // would report them as mono or stereo.
    const Case cases[] = {
        { "mono", Arr::kMono, true },
        { "stereo", Arr::kStereo, true },
        { "centre alone", Vst::kSpeakerC, false },
        { "left alone", Vst::kSpeakerL, false },
        { "right alone", Vst::kSpeakerR, false },
        { "LFE alone", Vst::kSpeakerLfe, false },
        { "surround alone", Vst::kSpeakerS, false },
        { "surround pair", Arr::kStereoSurround, false },
        { "centre pair", Arr::kStereoCenter, false },
        { "side pair", Arr::kStereoSide, false },
        { "centre and LFE", Arr::kStereoCLfe, false },
        { "top front pair", Arr::kStereoTF, false },
        { "three channels", Arr::k30Cine, false },
    };

    Instance instance;
    auto& processor = *instance.processor;
    // VST3 has hosts change bus arrangements while the component is inactive.
    ASSERT_EQ (instance.component->setActive (false), kResultOk);

    // One instance goes through all the rows in turn, so each request meets whatever arrangement
    // the row before it left in place.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A copy, because setBusArrangements takes a pointer to non-const; the row keeps the
        // original for the comparison.
        auto requested = c.requested;
        const auto result = processor.setBusArrangements (nullptr, 0, &requested, 1);
        Vst::SpeakerArrangement reported = 0;
        ASSERT_EQ (processor.getBusArrangement (Vst::kOutput, 0, reported), kResultTrue);

        EXPECT_EQ (result == kResultTrue, c.accepted);

        if (result == kResultTrue)
            EXPECT_EQ (reported, c.requested);
        else
            EXPECT_TRUE (reported == Arr::kMono || reported == Arr::kStereo) << std::hex << reported;
    }
}

TEST_F (Vst3Bundle, ProcessingWhileInactiveAfterALayoutChangeWritesNothingWild)
{
    Instance instance;
    auto& processor = *instance.processor;

    // The order is the point of this test. The layout is set to mono, processing is set up under
    // it, and the layout then goes to stereo with neither a new setup nor an activation, so the
    // block below brings two channels to a processor that was prepared for one.
    ASSERT_EQ (instance.component->setActive (false), kResultOk);
    Vst::SpeakerArrangement mono = Vst::SpeakerArr::kMono;
    Vst::SpeakerArrangement stereo = Vst::SpeakerArr::kStereo;
    EXPECT_EQ (processor.setBusArrangements (nullptr, 0, &mono, 1), kResultTrue);
    Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, 512, 48000.0 };
    EXPECT_EQ (processor.setupProcessing (setup), kResultOk);
    EXPECT_EQ (processor.setBusArrangements (nullptr, 0, &stereo, 1), kResultTrue);

    EventList events;
    auto e = noteOnEvent (10, 0, 1.0f);
    events.addEvent (e);

    std::array<std::vector<float>, 2> channels;
    instance.process (channels, 64, events);

    // Whatever the framework makes of it, a sample is left alone, cleared or the impulse.
    for (const auto& channel : channels)
    {
        for (size_t i = 0; i < channel.size(); ++i)
        {
            // 0.25 is the value of a sample that was left alone. The impulse, 1.0 at the default
            // gain, is accepted at the note's own position, sample 10, and nowhere else.
            const auto allowed = i == 10 ? std::vector<float> { 0.25f, 0.0f, 1.0f } : std::vector<float> { 0.25f, 0.0f };
            EXPECT_NE (std::find (allowed.begin(), allowed.end(), channel[i]), allowed.end()) << i << ": " << channel[i];
        }
    }
}
} // namespace
