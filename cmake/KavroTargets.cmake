# Helpers that keep every component's CMakeLists to a few lines.

# Warnings are errors in our own code only; library headers come in through -isystem.
function(kavro_warnings target)
  # Designated initializers leave fields out on purpose, so that warning stays off.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  # The g++ builds enforce warnings (unless KAVRO_WERROR is off). The clang fuzz build only shows
  # them: a warning that only clang gives must not stop the search for crashes.
  if(KAVRO_WERROR AND NOT KAVRO_FUZZ)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # g++ 12 reports std::optional<std::vector> members as maybe-uninitialized once inlined at -O2
  # and above; the reports are false and would fail only the optimised builds.
  # Likewise -Wrestrict for `"[" + std::string(...)` once libstdc++'s operator+ is inlined at -O3
  # (a known false report of g++ 12's string code).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized -Wno-restrict)
  endif()
endfunction()

# Threads of the router's C library get 128 KiB stacks, so the daemon's code keeps any frame of
# 16 KiB or more off them: large buffers belong on the heap. The sanitizer builds are left out,
# since their instrumentation grows every frame.
function(kavro_frame_limit target)
  if(NOT KAVRO_SANITIZE AND NOT KAVRO_TSAN AND NOT KAVRO_FUZZ)
    target_compile_options(${target} PRIVATE -Wframe-larger-than=16383)
  endif()
endfunction()

# kavro_library(<name> SOURCES ... DEPS ...): a static library of one component, named kavro_<name>.
function(kavro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kavro_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kavro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kavro_${name} PUBLIC ${ARG_DEPS})
  kavro_warnings(kavro_${name})
  kavro_frame_limit(kavro_${name})
  # Fuzz targets and benchmarks link every component library.
  set_property(GLOBAL APPEND PROPERTY KAVRO_LIBRARIES kavro_${name})
endfunction()

# The GoogleTest header, compiled once for every test program (KAVRO_PCH): each test file
# otherwise parses it anew, about a third of a small test file's compile time. The test programs
# reuse this target's precompiled header, so it is built with their flags.
function(kavro_gtest_pch)
  if(TARGET kavro_gtest_pch)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/kavro_gtest_pch.cc)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "")
  endif()
  add_library(kavro_gtest_pch OBJECT ${source})
  target_link_libraries(kavro_gtest_pch PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(kavro_gtest_pch PRIVATE <gtest/gtest.h>)
  kavro_warnings(kavro_gtest_pch)
  if(CMAKE_CROSSCOMPILING)
    target_compile_options(kavro_gtest_pch PRIVATE -fno-lto)
  endif()
endfunction()

# kavro_test(<name> SOURCES ... DEPS ...): one GoogleTest executable per component, run by ctest.
function(kavro_test name)
  if(NOT KAVRO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} kavro_testing GTest::gtest GTest::gtest_main
                        Threads::Threads)
  kavro_warnings(${name}_test)
  # Only the daemon is linked with link-time optimisation (see the top CMakeLists); test programs
  # link the libraries' machine code, so their own objects need no intermediate code.
  if(CMAKE_CROSSCOMPILING)
    target_compile_options(${name}_test PRIVATE -fno-lto)
  endif()
  if(KAVRO_PCH)
    kavro_gtest_pch()
    target_precompile_headers(${name}_test REUSE_FROM kavro_gtest_pch)
  endif()
  # Each test carries its component's name as a label, so a build can run some components only.
  if(KAVRO_TEST_PER_PROGRAM)
    # One ctest entry runs the whole program: under an emulator every process start costs about
    # as much as a test. --gtest_brief keeps a failure's output to the failing tests.
    add_test(NAME ${name}_test COMMAND ${name}_test --gtest_brief=1)
    set_tests_properties(${name}_test PROPERTIES TIMEOUT 900 LABELS ${name})
  else()
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 300 LABELS ${name})
  endif()
endfunction()

# kavro_component(<name> DEPS ...): the component in the calling directory. Every *.cc there
# belongs to its library kavro_<name>, except *_test.cc, which make its test executable
# <name>_test. A new file is picked up when cmake runs again.
function(kavro_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  kavro_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  kavro_test(${name} SOURCES ${tests} DEPS kavro_${name})
endfunction()
