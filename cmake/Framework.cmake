# The framework: a JUCE 8 tree with our mends, and one static library of the modules that the
# plug-ins and the programs share, so that each build tree compiles the framework once.

# JUCE 8: by default the tree that scripts/bootstrap.sh unpacks; any other JUCE 8.0.x
# checkout can be given instead, e.g. -DVEXLO_JUCE_DIR=$HOME/JUCE on macOS.
set(VEXLO_JUCE_DIR "${PROJECT_SOURCE_DIR}/.cache/juce" CACHE PATH "Path to a JUCE 8.0.x source tree")

if(NOT EXISTS "${VEXLO_JUCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "No JUCE tree at ${VEXLO_JUCE_DIR}: run scripts/bootstrap.sh or set VEXLO_JUCE_DIR")
endif()

file(STRINGS "${VEXLO_JUCE_DIR}/CMakeLists.txt" juce_project_line REGEX "^project\\(JUCE VERSION")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" VEXLO_JUCE_VERSION "${juce_project_line}")
if(NOT VEXLO_JUCE_VERSION MATCHES "^8\\.0\\.")
    message(WARNING "Vexlo is built and tested with JUCE 8.0.x, but ${VEXLO_JUCE_DIR} is JUCE '${VEXLO_JUCE_VERSION}'")
endif()

# Our mends of framework faults (patches/, each saying why), which scripts/patch-juce.sh applies
# to a tree. Each marks the code it changes with its number, in the files it changes.
file(GLOB vexlo_mends "${PROJECT_SOURCE_DIR}/patches/*.patch")
foreach(mend IN LISTS vexlo_mends)
    get_filename_component(mend_name "${mend}" NAME)
    string(SUBSTRING "${mend_name}" 0 4 mend_number)
    # A mend that a later framework release makes in its own form says so.
    file(STRINGS "${mend}" mended_from REGEX "^Mended by the framework from JUCE [0-9.]+\\.$")
    string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" mended_from "${mended_from}")
    if(mended_from AND VEXLO_JUCE_VERSION VERSION_GREATER_EQUAL mended_from)
        continue()
    endif()
    set(mend_found FALSE)
    file(STRINGS "${mend}" mended_files REGEX "^\\+\\+\\+ b/")
    foreach(mended_file IN LISTS mended_files)
        string(REGEX REPLACE "^\\+\\+\\+ b/([^\t]*).*" "\\1" mended_file "${mended_file}")
        if(EXISTS "${VEXLO_JUCE_DIR}/${mended_file}")
            file(READ "${VEXLO_JUCE_DIR}/${mended_file}" mended_text)
            string(FIND "${mended_text}" "[vexlo ${mend_number}]" marked_at)
            if(NOT marked_at EQUAL -1)
                set(mend_found TRUE)
            endif()
        endif()
    endforeach()
    if(NOT mend_found)
        message(WARNING "${VEXLO_JUCE_DIR} lacks the mend patches/${mend_name}: "
                        "run scripts/patch-juce.sh ${VEXLO_JUCE_DIR}")
    endif()
endforeach()

# juceaide, the framework's build helper, is built while the framework is configured, in every
# build tree. It is built with the system's default compiler whichever compiler the tree uses,
# so that the compiler cache holds one build of it for all trees of a framework tree.
unset(ENV{CC})
unset(ENV{CXX})

add_subdirectory("${VEXLO_JUCE_DIR}" "${CMAKE_CURRENT_BINARY_DIR}/juce" EXCLUDE_FROM_ALL)

# On Linux the bundles and the programs use the system's zlib, libpng and libjpeg, as a Debian
# package must, not copies of their own. Debian's framework tree is made that way and names
# them in a target of its own; a release tree compiles in its bundled copies unless told not to.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    add_library(VexloSystemImageLibraries INTERFACE)

    if(TARGET juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
        target_link_libraries(VexloSystemImageLibraries INTERFACE juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    else()
        find_package(PkgConfig REQUIRED)
        pkg_check_modules(VEXLO_IMAGE_LIBRARIES REQUIRED IMPORTED_TARGET zlib libpng libjpeg)
        target_compile_definitions(VexloSystemImageLibraries
            INTERFACE
                JUCE_INCLUDE_ZLIB_CODE=0
                JUCE_INCLUDE_PNGLIB_CODE=0
                JUCE_INCLUDE_JPEGLIB_CODE=0)
        target_link_libraries(VexloSystemImageLibraries INTERFACE PkgConfig::VEXLO_IMAGE_LIBRARIES)
    endif()
endif()

# The modules' code, compiled once into VexloFramework. A framework module is a list of sources
# that every target linking it compiles again; here the sources move into this library, and the
# module targets keep only their headers, definitions and system libraries. The plug-in client
# module stays as it is: its code depends on each plug-in's own settings.
set(vexlo_framework_modules
    juce_core
    juce_events
    juce_data_structures
    juce_graphics
    juce_gui_basics
    juce_gui_extra
    juce_audio_basics
    juce_audio_processors)

add_library(VexloFramework STATIC)

foreach(module IN LISTS vexlo_framework_modules)
    get_target_property(module_sources ${module} INTERFACE_SOURCES)
    target_sources(VexloFramework PRIVATE ${module_sources})
    set_property(TARGET ${module} PROPERTY INTERFACE_SOURCES "")
    target_link_libraries(VexloFramework PRIVATE juce::${module})
endforeach()

# Settings that change what the headers declare are public, so that every user of the library
# sees the classes it was compiled with.
target_compile_definitions(VexloFramework
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
    PRIVATE
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        JUCE_STANDALONE_APPLICATION=0
        # The window code is compiled as for a plug-in (on Windows it takes modifier keys from a
        # plug-in host that injects them).
        JUCE_MODULE_AVAILABLE_juce_audio_plugin_client=1)

target_link_libraries(VexloFramework
    PUBLIC
        juce::juce_recommended_config_flags
        $<TARGET_NAME_IF_EXISTS:VexloSystemImageLibraries>)

# Linked into the bundles: position-independent, and nothing exported but what they export.
set_target_properties(VexloFramework PROPERTIES
    POSITION_INDEPENDENT_CODE TRUE
    VISIBILITY_INLINES_HIDDEN TRUE
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)

# The bundles link with link-time optimisation; executables that link the library without it use
# the machine code that the objects carry beside their link-time IR. A static library takes the
# framework's compile options for it, not its link flag: that would pass on to every executable
# that links the library, and make each test program's link a whole-program optimisation too.
# GCC's linker plugin optimises any link whose objects carry IR unless told not to, so a link that
# is not marked VEXLO_LINK_TIME_OPTIMISATION gets -fno-lto.
function(vexlo_compile_for_lto target)
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:juce_recommended_lto_flags,INTERFACE_COMPILE_OPTIONS>)

    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-ffat-lto-objects>)
        target_link_options(${target} INTERFACE
            $<$<AND:$<CONFIG:Release>,$<NOT:$<BOOL:$<TARGET_PROPERTY:VEXLO_LINK_TIME_OPTIMISATION>>>>:-fno-lto>)
    endif()
endfunction()

# What links with link-time optimisation: the framework's flags, and the mark above.
function(vexlo_link_with_lto target)
    target_link_libraries(${target} PRIVATE juce::juce_recommended_lto_flags)
    set_target_properties(${target} PROPERTIES VEXLO_LINK_TIME_OPTIMISATION ON)
endfunction()

vexlo_compile_for_lto(VexloFramework)

# The modules that rendering never reaches build for size. MSVC keeps the framework's /Ox for
# them: a per-file /O1 would only contradict it. Sanitizer trees build them at -O1: the checks
# are the same, and under instrumentation the window and text code (with its shaping library)
# compiles in about a seventh less time than at -O2.
if(NOT MSVC)
    if(VEXLO_SANITIZERS)
        set(vexlo_off_render_path_options -O1)
    else()
        set(vexlo_off_render_path_options "$<$<CONFIG:Release>:-Os>")
    endif()

    foreach(module IN ITEMS juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra)
        file(GLOB module_sources "${VEXLO_JUCE_DIR}/modules/${module}/*.cpp")
        set_source_files_properties(${module_sources} PROPERTIES COMPILE_OPTIONS "${vexlo_off_render_path_options}")
    endforeach()
endif()

# Our own code builds with JUCE's recommended warnings, as errors.
get_target_property(vexlo_warning_flags juce_recommended_warning_flags INTERFACE_COMPILE_OPTIONS)
if(MSVC)
    set(vexlo_warnings_as_errors /WX)
else()
    set(vexlo_warnings_as_errors -Werror)
endif()
