// One input's host: saving states and checking what they hold; restoring them intact, damaged
// or made up, on the component and on the controller.

#include "FuzzHostCalls.h"

namespace vexlo::hostcalls
{
// Nothing is stored until the saved bytes have been parsed and compared with the values the host
// knows, so a later restore starts from a state that went through both checks.
void Session::getState()
{
    if (! componentReady())
        return;

    MemoryStream stream;

    if (component->getState (&stream) != kResultOk)
        fail ("getState failed");

    const auto bytes = bytesOf (stream);
    trace ("getState: %zu bytes", bytes.size());
    checkSavedValues (checkSavedState (bytes));
    // The bytes and the host's values are kept as a pair: setComponentState must expect the values
    // as they were at this save, which later calls may have changed since.
    saved = Saved { bytes, values };
}

// Takes the numbers parsed by checkSavedState, indexed by gain, polarity and velocity, so those
// three constants must stay below 3. Bypass is not compared.
void Session::checkSavedValues (const std::array<double, 3>& stored) const
{
    for (const auto index : { gain, polarity, velocity })
    {
        const auto& v = values[index];

        // With an unknown or non-finite value there is no number to expect, so the parameter is
        // skipped.
        if (! v.known || ! std::isfinite (v.value))
            continue;

        // The state holds gain in decibels and the switches as 1 or 0, while the host holds
        // normalised values, so these are converted before comparing.
        const auto wanted = index == gain ? double (framework::gainDb (v.value))
                                          : (framework::switchIsOn (v.value) ? 1.0 : 0.0);

        // Written as a negated "<=" so that a NaN on either side fails too; "> 1.0e-3" would let
        // it pass.
        if (! (std::abs (stored[index] - wanted) <= 1.0e-3))
            fail ("a saved state holds %s = %.9g, the host set %.9g", parameterNames[index], stored[index], wanted);
    }
}

std::array<double, 3> Session::checkSavedState (const std::string& bytes)
{
    static const std::string trailer = "JUCEPrivateData";

    // The length is tested first, so the subtraction cannot wrap and the size fields read below
    // lie inside the bytes.
    if (bytes.size() < 8 + 8 + 8 + trailer.size() || bytes.compare (0, 4, "VC2!") != 0
        || bytes.compare (bytes.size() - trailer.size(), trailer.size(), trailer) != 0)
        fail ("a saved state of %zu bytes is not a blob followed by the private trailer", bytes.size());

    uint32_t textSize = 0;
    std::memcpy (&textSize, bytes.data() + 4, sizeof (textSize));
    uint64_t privateSize = 0;
    std::memcpy (&privateSize, bytes.data() + bytes.size() - trailer.size() - 8, sizeof (privateSize));

    // The parts in order: an 8-byte header, the text, one byte after it, 8 bytes, the private
    // data, its 8-byte size and the 15-byte trailer. A text of 200 and private data of 50 make 8 +
    // 200 + 1 + 8 + 50 + 8 + 15 = 290 bytes.
    if (8 + uint64_t (textSize) + 1 + 8 + privateSize + 8 + trailer.size() != bytes.size())
        fail ("a saved state's sizes (text %u, private %llu) do not add up to its %zu bytes",
              textSize,
              static_cast<unsigned long long> (privateSize),
              bytes.size());

    const auto text = bytes.substr (8, textSize);

    // The framework escapes '<', '>' and '"' in attribute text, so each '<' opens an
    // element and an attribute's text ends at the next '"'.
    const auto attribute = [] (const std::string& element, const char* name) -> std::optional<std::string>
    {
        // The leading space and the =" make the whole name match: "id" is not found inside
        // uid="x".
        const auto key = std::string (" ") + name + "=\"";
        const auto at = element.find (key);

        if (at == std::string::npos)
            return std::nullopt;

        const auto start = at + key.size();
        return element.substr (start, element.find ('"', start) - start);
    };

    // An unset entry means no element had that id; an empty string means one did but had no value.
    // The two fail with different messages below, and the last of several elements with the same
    // id counts.
    std::array<std::optional<std::string>, 3> followed;

    for (auto at = text.find ('<'); at != std::string::npos;)
    {
        const auto next = text.find ('<', at + 1);
        // Cutting the element off at the next '<' keeps a missing attribute from being found in
        // its neighbour.
        const auto element = text.substr (at, next == std::string::npos ? std::string::npos : next - at);
        at = next;

        const auto id = attribute (element, "id");

        for (const auto index : { gain, polarity, velocity })
            if (id == std::string (parameterNames[index]))
                followed[index] = attribute (element, "value").value_or ("");
    }

    std::array<double, 3> values {};

    for (const auto index : { gain, polarity, velocity })
    {
        if (! followed[index].has_value())
            fail ("a saved state has no child for %s", parameterNames[index]);

        const auto& number = *followed[index];
        char* parsedEnd = nullptr;
        values[index] = std::strtod (number.c_str(), &parsedEnd);

        // Empty text needs its own test, as strtod then stops at the terminating zero and looks
        // like a full parse. The end pointer catches trailing characters, as in "1.0x".
        if (number.empty() || *parsedEnd != 0 || ! std::isfinite (values[index]))
            fail ("a saved state holds %s = \"%s\"", parameterNames[index], number.c_str());
    }

    return values;
}

// The flag is true only for the saved bytes returned untouched. Damaged bytes count as not intact
// even if an edit happens to change nothing, which merely loosens the checks that follow. Until a
// state has been saved, the bytes are always made up.
std::pair<std::string, bool> Session::stateToRestore()
{
    const auto kind = in.below (6);

    if (! saved.has_value() || kind == 5)
        return { in.bytes (in.below (512)), false };

    auto bytes = saved->bytes;

    switch (kind)
    {
        case 0:
            return { bytes, true };
        case 1:
            return { bytes.substr (0, in.below (static_cast<uint32_t> (bytes.size()))), false };

        case 2:
        {
            // The 64-bit size of the private data, just before its name at the end.
            const auto field = bytes.size() - 15 - 8;
            // For a blob of 290 bytes the field starts at 267, so the sizes tried include 267,
            // exactly what lies before the field, and 290, the whole blob. The values with the top
            // bit set turn negative if read as signed.
            const auto size = in.pick (std::array<uint64_t, 8> { 0, 1, 0xffffffffffffffff, 0x8000000000000000, 0xffffffff, bytes.size(), bytes.size() - 23, 23 }, [&] (uint8_t)
                                       { return in.raw<uint64_t>(); });
            std::memcpy (&bytes[field], &size, sizeof (size));
            return { bytes, false };
        }

        case 3:
        {
            const auto count = 1 + in.below (4);

            for (uint32_t i = 0; i < count; ++i)
                bytes[in.below (static_cast<uint32_t> (bytes.size()))] = static_cast<char> (in.byte());

            return { bytes, false };
        }

        default:
        {
            const auto at = in.below (static_cast<uint32_t> (bytes.size()));
            // The bytes are inserted, not written over, so everything after the cut moves while
            // the sizes stored in the blob stay as they were.
            return { bytes.substr (0, at) + in.bytes (in.below (64)) + bytes.substr (at), false };
        }
    }
}

void Session::setComponentState()
{
    if (! componentReady())
        return;

    const auto [bytes, intact] = stateToRestore();
    traceCall ("setState (%s, %zu bytes)", intact ? "own state" : "other bytes", bytes.size());
    const auto result = traced (component->setState (streamOf (bytes)));

    // The component may take or refuse such bytes, so the result is not judged and the host no
    // longer knows any value until it is set or learned again, as in setControllerState.
    if (! intact)
    {
        for (auto& v : values)
            v.known = false;

        return;
    }

    if (result != kResultTrue)
        fail ("the component refused its own state");

    // A switch restores as on or off; a value that could not be saved as it was is unknown.
    for (size_t i = 0; i < values.size(); ++i)
    {
        // An intact state is returned only when one has been saved, so saved holds a value here.
        const auto& before = saved->values[i];
        auto& after = values[i];
        after.known = before.known && std::isfinite (before.value);

        if (i == gain)
            after.value = before.value;
        else if (i == bypass)
            after.value = before.value >= 0.5f ? 1.0f : 0.0f;
        else
            after.value = framework::switchIsOn (before.value) ? 1.0f : 0.0f;
    }

    // Saving right after the restore must give back the same bytes, a comparison made only while
    // no view is open.
    if (views.empty())
    {
        MemoryStream stream;
        component->getState (&stream);

        if (bytesOf (stream) != bytes)
            fail ("a restored state saves differently (%zu bytes restored, %zu saved)", bytes.size(), stream.getSize());
    }
}

void Session::setControllerState()
{
    if (controller == nullptr)
        return;

    // The intact flag is dropped because the controller is compared with the values held for the
    // component, not with the bytes passed in: damaged bytes must not lead it astray either.
    const auto bytes = stateToRestore().first;
    traceCall ("setComponentState (%zu bytes)", bytes.size());
    traced (controller->setComponentState (streamOf (bytes)));

    if (! controllerFollowsComponent())
        return;

    // The controller takes its values from the component's processor: where the host
    // knows them they must agree, and where it does not it learns them here.
    for (size_t i = 0; i < values.size(); ++i)
    {
        const auto reported = controller->getParamNormalized (parameterIds[i]);
        auto& v = values[i];

        if (v.known)
        {
            // The host's value may lie outside 0 to 1, but the controller is expected to report it
            // held to that range: 1.5 is expected as 1.
            const auto wanted = framework::limit (0.0, 1.0, double (v.value));

            // An expected NaN must be reported as NaN; otherwise the negated comparison also fails
            // a NaN reported for a real number.
            if (! (std::isnan (wanted) ? std::isnan (reported) : std::abs (reported - wanted) <= 1.0e-6))
                fail ("after setComponentState the controller reports %s = %.9g, the component holds %.9g",
                      parameterNames[i],
                      reported,
                      wanted);
        }
        else
        {
            // From here on the learned value is treated like one the host set, so later checks
            // hold the plug-in to it.
            v.known = true;
            v.value = static_cast<float> (reported);
            trace ("    the host learns %s = %.9g", parameterNames[i], reported);
        }
    }
}
} // namespace vexlo::hostcalls
