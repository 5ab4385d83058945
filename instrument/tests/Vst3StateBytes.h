#pragma once

// The bytes of Vexlo's VST3 component state, as the tests write them: the plug-in's own blob
// (its parameters as XML, behind a magic number and a length), then the framework's trailer
// (eight zero bytes, its private data, that data's size and the identifier).

#include <cstdint>
#include <cstring>
#include <string>

namespace vexlo::statebytes
{
inline std::string littleEndian (uint64_t value, int numBytes)
{
    std::string bytes;

    for (int i = 0; i < numBytes; ++i)
        bytes += static_cast<char> ((value >> (8 * i)) & 0xff);

    return bytes;
}

inline std::string littleEndian32 (uint32_t value)
{
    return littleEndian (value, 4);
}

inline std::string blob (const std::string& xmlText)
{
    return std::string ("VC2!") + littleEndian32 (static_cast<uint32_t> (xmlText.size())) + xmlText + std::string (1, '\0');
}

inline const std::string xmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";

inline std::string paramsDocument (const std::string& gain, const std::string& polarity, const std::string& velocity)
{
    return xmlHeader + "<PARAMS><PARAM id=\"gain\" value=\"" + gain + "\"/><PARAM id=\"polarity\" value=\"" + polarity
           + "\"/><PARAM id=\"velocity\" value=\"" + velocity + "\"/></PARAMS>";
}

inline const std::string defaultBlob = blob (paramsDocument ("0.0", "0.0", "0.0"));

inline const std::string trailerIdentifier = "JUCEPrivateData";

/** The plug-in's own blob followed by a trailer that holds the given private data. */
inline std::string withTrailer (const std::string& ownBlob, const std::string& privateData)
{
    return ownBlob + std::string (8, '\0') + privateData + littleEndian (privateData.size(), 8) + trailerIdentifier;
}

/** The component's state with the private-data size field (the 8 bytes before the trailer's
    identifier) replaced. */
inline std::string withPrivateDataSize (std::string state, uint64_t size)
{
    std::memcpy (state.data() + state.size() - trailerIdentifier.size() - 8, &size, 8);
    return state;
}

constexpr uint32_t gainId = 3165055;
constexpr uint32_t polarityId = 539953328;
constexpr uint32_t velocityId = 2134260957;
constexpr uint32_t bypassId = 1652125811;
} // namespace vexlo::statebytes
