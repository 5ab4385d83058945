# The formats each plug-in is built in: VST3 everywhere, and LV2 on Linux, where most hosts load
# LV2 first and several load nothing else.
set(VEXLO_PLUGIN_FORMATS VST3)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(APPEND VEXLO_PLUGIN_FORMATS LV2)
endif()

# A bundle exports the entry points of its format and platform and nothing else, so that a host
# that loads several plug-ins into one process never binds another plug-in's template instances
# to ours; and the linker drops the code that the bundle never reaches. For the instrument and
# for the companion effect.
function(vexlo_export_entry_points_only plugin)
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
        # VST3: GetPluginFactory, ModuleEntry, ModuleExit; LV2: lv2_descriptor, lv2ui_descriptor.
        # A GNU ld version script each. Every function and object sits in a section of its own,
        # which section garbage collection can drop.
        target_compile_options(${plugin} PRIVATE -ffunction-sections -fdata-sections)
        foreach(format IN ITEMS VST3 LV2)
            if(NOT TARGET ${plugin}_${format})
                continue()
            endif()
            string(TOLOWER "${format}" exports)
            set(exports "${PROJECT_SOURCE_DIR}/cmake/${exports}-exports.map")
            target_link_options(${plugin}_${format}
                PRIVATE
                    "LINKER:--gc-sections"
                    "LINKER:--version-script=${exports}")
            set_property(TARGET ${plugin}_${format} APPEND PROPERTY LINK_DEPENDS "${exports}")

            if(VEXLO_SANITIZERS)
                # The sanitizer runtime lives in the host executable, so the bundle leaves its symbols undefined.
                target_link_options(${plugin}_${format} PRIVATE "LINKER:-z,undefs")
            endif()
        endforeach()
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
    foreach(format IN LISTS VEXLO_PLUGIN_FORMATS)
        vexlo_link_with_lto(${plugin}_${format})
    endforeach()

    # The LV2 URI given to juce_add_plugin, also on the client's command line: Debian's framework
    # tree reads its own settings before the header that holds the URI, and would otherwise name
    # the plug-in's URI after its name.
    if(TARGET ${plugin}_LV2)
        get_target_property(lv2_uri ${plugin} JUCE_LV2URI)
        target_compile_definitions(${plugin}_LV2 PRIVATE "JucePlugin_LV2URI=\"${lv2_uri}\"")
    endif()

    vexlo_export_entry_points_only(${plugin})
endfunction()
