# Off by default so that a newer compiler's new warnings cannot break a user's
# build; the test command turns it on.
option(TESSARO_WERROR "Treat the project's warnings as errors" OFF)

# A machine that built once rebuilds in minutes: compile through ccache when
# it is installed (the setup installs it). Paths are hashed relative to the
# source tree, so a fresh clone elsewhere on the machine finds the same entries.
find_program(TESSARO_CCACHE ccache)
if(TESSARO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(tessaro_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
                         CCACHE_NOHASHDIR=1 ${TESSARO_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${tessaro_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${tessaro_launcher})
endif()

# Warnings for the project's own code only. Beyond -Wall -Wextra: a local that
# hides a member or another local, a format string that is not a literal, a
# polymorphic class without a virtual destructor, an overload that hides a
# virtual function, and a switch case that falls through unmarked.
function(tessaro_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wformat=2 -Wnon-virtual-dtor
                                             -Woverloaded-virtual -Wimplicit-fallthrough)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # Checks the lock annotations of platform/ThreadAnnotations.h.
        target_compile_options(${target} PRIVATE -Wthread-safety)
        if(TESSARO_WERROR)
            target_compile_options(${target} PRIVATE -Werror=thread-safety)
        endif()
    endif()
    if(TESSARO_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# tessaro_library(<name> SOURCES ... DEPS ...): one library per layer of the system.
function(tessaro_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    tessaro_warnings(${name})
endfunction()

# tessaro_executable(<name> SOURCES ... DEPS ...): a program, tool or benchmark.
function(tessaro_executable name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    tessaro_warnings(${name})
endfunction()

# tessaro_test(<name> SOURCES ... DEPS ... [LABELS ...]): one GoogleTest executable.
# Tests labelled "tsan" are also built and run by the ThreadSanitizer stage of scripts/test.
function(tessaro_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    tessaro_warnings(${name})
    # Discovered tests carry the first label (the layer); a list of labels
    # does not survive the discovery script's argument passing.
    list(GET ARG_LABELS 0 layer)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${layer} TIMEOUT 300)
    if("tsan" IN_LIST ARG_LABELS)
        set_property(GLOBAL APPEND PROPERTY TESSARO_TSAN_TESTS ${name})
        if(TESSARO_SANITIZE STREQUAL "thread")
            # The ThreadSanitizer stage runs the whole executable as one test.
            add_test(NAME ${name}.tsan COMMAND ${name})
            set_tests_properties(${name}.tsan PROPERTIES LABELS tsan TIMEOUT 1200)
        endif()
    endif()
endfunction()
