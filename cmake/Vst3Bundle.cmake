# A bundle exports the three VST3 entry points of its platform and nothing else, so that a host
# that loads several plug-ins into one process never binds another plug-in's template instances
# to ours; and the linker drops the code that the bundle never reaches. For the instrument and
# for the companion effect.
function(vexlo_export_entry_points_only plugin)
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
        # GetPluginFactory, ModuleEntry, ModuleExit: a GNU ld version script. Every function and
        # object sits in a section of its own, which section garbage collection can drop.
        target_compile_options(${plugin} PRIVATE -ffunction-sections -fdata-sections)
        target_link_options(${plugin}_VST3
            PRIVATE
                "LINKER:--gc-sections"
                "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/vst3-exports.map")
        set_property(TARGET ${plugin}_VST3 APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/vst3-exports.map")

        if(VEXLO_SANITIZERS)
            # The sanitizer runtime lives in the host executable, so the bundle leaves its symbols undefined.
            target_link_options(${plugin}_VST3 PRIVATE "LINKER:-z,undefs")
        endif()
    elseif(APPLE)
        # GetPluginFactory, bundleEntry, bundleExit: the Apple linker's exported-symbols list (C
        # names, with the leading underscore). -dead_strip drops every unreferenced function and
        # object; Mach-O needs no sections per function for it.
        target_link_options(${plugin}_VST3
            PRIVATE
                "LINKER:-exported_symbols_list,${PROJECT_SOURCE_DIR}/cmake/vst3-exports-macos.txt"
                "LINKER:-dead_strip")
        set_property(TARGET ${plugin}_VST3 APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/vst3-exports-macos.txt")
    elseif(WIN32)
        # GetPluginFactory, InitDll, ExitDll: the framework's VST3 client marks exactly these
        # __declspec(dllexport) and the DLL exports nothing else, so no .def file is needed. With
        # MSVC the framework's recommended flags (/Ox, link-time code generation) apply as linked
        # above, and an optimised link drops unreferenced functions by default (/OPT:REF).
    endif()
endfunction()

# The settings every Vexlo plug-in shares: the framework library, the plug-in client compiled
# with the plug-in's own settings, link-time optimisation for the bundle, and the entry points.
function(vexlo_plugin_uses_framework plugin)
    target_link_libraries(${plugin}
        PRIVATE
            juce::juce_audio_plugin_client
            juce::juce_audio_processors
            juce::juce_gui_extra
        PUBLIC
            VexloFramework)

    target_compile_definitions(${plugin}
        PUBLIC
            JUCE_VST3_CAN_REPLACE_VST2=0
            JUCE_FORCE_USE_LEGACY_PARAM_IDS=0)

    # Only the bundle's own link is a link-time optimisation; the tests link the same objects' machine code.
    vexlo_compile_for_lto(${plugin})
    vexlo_link_with_lto(${plugin}_VST3)

    vexlo_export_entry_points_only(${plugin})
endfunction()
