// Text made safe for HTML, and a picture inside the page.

#include "Html.h"

#include <juce_graphics/juce_graphics.h>

namespace vexlo::kit::html
{
const char* const baseStyle = R"(
body { font-family: sans-serif; margin: 2em; color: #202020; max-width: 1100px; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border: 1px solid #c0c0c0; padding: 0.3em 0.6em; text-align: left; vertical-align: top; }
th { background: #eeeeee; }
code, .mono { font-family: monospace; }
img { border: 1px solid #c0c0c0; max-width: 100%; }
)";

std::string escape (const std::string& text)
{
    std::string out;

    // One pass that appends to a separate string, so the & of an entity just written is not
    // escaped again: <& gives &lt;&amp;. Text that is already escaped gains a second layer.
    for (const auto c : text)
    {
        switch (c)
        {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            // The bytes of a multi-byte UTF-8 character all lie above ASCII, so they match no case
            // and pass through in order.
            default:
                out += c;
        }
    }

    return out;
}

std::string pngUri (const juce::Image& image)
{
    juce::MemoryOutputStream bytes;
    juce::PNGImageFormat png;
    png.writeImageToStream (image, bytes);
    // Base64 uses only letters, digits, +, / and =, so the URI can stand in a quoted attribute
    // without going through escape.
    return "data:image/png;base64," + juce::Base64::toBase64 (bytes.getData(), bytes.getDataSize()).toStdString();
}
} // namespace vexlo::kit::html
