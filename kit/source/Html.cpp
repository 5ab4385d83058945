// Text made safe for HTML, and a picture inside the page.

#include "Html.h"

#include <juce_graphics/juce_graphics.h>

namespace vexlo::kit::html
{
std::string escape (const std::string& text)
{
    std::string out;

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
    return "data:image/png;base64," + juce::Base64::toBase64 (bytes.getData(), bytes.getDataSize()).toStdString();
}
} // namespace vexlo::kit::html
