# Helpers that keep every component's CMakeLists to a few lines.

# Warnings are errors in our own code only; library headers come in through -isystem.
function(kavro_warnings target)
  # Designated initializers leave fields out on purpose, so that warning stays off.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  # The g++ builds enforce warnings. The clang fuzz build only shows them: a warning that only
  # clang gives must not stop the search for crashes.
  if(NOT KAVRO_FUZZ)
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

# kavro_library(<name> SOURCES ... DEPS ...): a static library of one component, named kavro_<name>.
function(kavro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kavro_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kavro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kavro_${name} PUBLIC ${ARG_DEPS})
  kavro_warnings(kavro_${name})
  # Fuzz targets and benchmarks link every component library.
  set_property(GLOBAL APPEND PROPERTY KAVRO_LIBRARIES kavro_${name})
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
  # Each test carries its component's name as a label, so a build can run some components only.
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 300 LABELS ${name})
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
