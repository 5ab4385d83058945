# The libFuzzer targets, in a clang tree built with sanitizers (-DVEXLO_FUZZERS=ON). Every module
# is compiled with coverage callbacks that testing/FuzzCoverage.cpp answers, counting only on the
# thread that loaded the module: what the framework's own threads run beside the fuzzer never
# steers it, so a run from a fixed seed keeps the same inputs on every machine.
option(VEXLO_FUZZERS "Build the libFuzzer targets (clang, with VEXLO_SANITIZERS)" OFF)

if(VEXLO_FUZZERS)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT VEXLO_SANITIZERS)
        message(FATAL_ERROR "VEXLO_FUZZERS needs clang and VEXLO_SANITIZERS")
    endif()

    # Compiled before the coverage flags below are added, and without the sanitizers' checks.
    add_library(VexloFuzzCoverage STATIC "${PROJECT_SOURCE_DIR}/testing/FuzzCoverage.cpp")
    target_compile_options(VexloFuzzCoverage PRIVATE -fno-sanitize=all -Wall -Wextra -Werror)
    set_target_properties(VexloFuzzCoverage PROPERTIES POSITION_INDEPENDENT_CODE TRUE)

    # The framework's messaging and thread primitives are not counted (the list says why). The
    # list's digest is part of every command line, so that the compiler cache sees it change.
    # Ninja compiles in the build tree's top folder, so there the list is named relative to it:
    # the command lines of two clones are the same, and one clone's cache serves the other.
    set(vexlo_coverage_ignored "${PROJECT_SOURCE_DIR}/testing/fuzz-coverage-ignore.txt")
    file(MD5 "${vexlo_coverage_ignored}" vexlo_coverage_ignored_digest)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${vexlo_coverage_ignored}")
    if(CMAKE_GENERATOR MATCHES "Ninja")
        file(RELATIVE_PATH vexlo_coverage_ignored "${CMAKE_BINARY_DIR}" "${vexlo_coverage_ignored}")
    endif()
    # UndefinedBehaviorSanitizer's check of a call's dynamic type looks its answer up in a cache
    # that every thread shares, and branches on whether the entry is there: whether it is depends
    # on what other threads checked since. Counted, that branch too would steer the fuzzer; the
    # fuzzing tree does without that one check.
    add_compile_options(-fno-sanitize=vptr)
    add_link_options(-fno-sanitize=vptr)
    add_compile_options(-fsanitize-coverage=trace-pc-guard,pc-table,trace-cmp
                        "-fsanitize-coverage-ignorelist=${vexlo_coverage_ignored}"
                        -DVEXLO_COVERAGE_IGNORED=${vexlo_coverage_ignored_digest})
    foreach(callback IN ITEMS trace_pc_guard trace_pc_guard_init
                              trace_cmp1 trace_cmp2 trace_cmp4 trace_cmp8
                              trace_const_cmp1 trace_const_cmp2 trace_const_cmp4 trace_const_cmp8
                              trace_switch)
        add_link_options("LINKER:--wrap=__sanitizer_cov_${callback}")
    endforeach()
    link_libraries(VexloFuzzCoverage)
endif()
