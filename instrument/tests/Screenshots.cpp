// Renders the editor at its default size and at twice that into PNG files, for the README:
//     VexloScreenshots <output folder>

#include "PluginProcessor.h"

#include <iostream>

namespace
{
// The scale of 1.0 gives one pixel per unit of the editor's size, so a larger picture needs a
// larger editor. An unopened stream and a failed encoding both return false.
bool writeSnapshot (juce::Component& editor, const juce::File& file)
{
    const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);

    // A FileOutputStream appends to an existing file, so without the deletion a second run would
    // leave the old picture at the front.
    file.deleteFile();
    juce::FileOutputStream stream (file);
    juce::PNGImageFormat png;
    return stream.openedOk() && png.writeImageToStream (image, stream);
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: VexloScreenshots <output folder>\n";
        return 2;
    }

    // JUCE's GUI classes need this before the editor exists; declared first, it is also destroyed
    // last.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    folder.createDirectory();

    VexloProcessor processor;
    auto* gain = processor.parameters.getParameter ("gain");
    gain->setValueNotifyingHost (gain->convertTo0to1 (-6.0f));
    processor.parameters.getParameter ("velocity")->setValueNotifyingHost (1.0f);

    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    auto ok = writeSnapshot (*editor, folder.getChildFile ("editor.png"));

    editor->setSize (840, 223);
    ok = ok && writeSnapshot (*editor, folder.getChildFile ("editor@2x.png"));

    editor.reset();
    return ok ? 0 : 1;
}
