#pragma once

// What the kit's web pages share: text made safe for HTML, and a picture inside the page.

#include <string>

namespace juce
{
class Image;
}

namespace vexlo::kit::html
{
/** The text with &, <, >, " and ' written as entities. */
std::string escape (const std::string& text);

/** The rules both pages start from: the text, the tables, monospaced text and the plots. */
extern const char* const baseStyle;

/** The image as a PNG data URI, for an img element that needs no other file. */
std::string pngUri (const juce::Image& image);
} // namespace vexlo::kit::html
