# Build speed. In a test file, parsing GoogleTest, the JSON library and the
# standard headers took about a third of the time, and generating the tests'
# own code at -O2 about half, so every test binary compiles
# - with one precompiled header of those, made once with zelvo_test_main;
# - without optimisation (ZELVO_TEST_COMPILE_OPTIONS): the libraries under
#   test keep the build type's flags, and the sanitizer build compiles
#   everything so already;
# - with line tables only as debug information (-g1): enough for a
#   sanitizer's report and a debugger's stack, and an eighth less time than
#   full -g. The libraries under test keep full debug information.
# - with ZELVO_UNITY_TESTS (the test command's default), a test binary's
#   files compiled together in batches of ZELVO_UNITY_TESTS_BATCH: each
#   batch loads the precompiled header and instantiates GoogleTest's and
#   the JSON library's templates once instead of once a file (a whole
#   build on 2 cores: about 90 s less, under the sanitizers 200 s less).
#   Test files of one binary therefore share one namespace scope: helpers
#   in their anonymous namespaces need names of their own.
# The libraries get no precompiled header: loading one cost a library file
# more than the parsing it saved. Only outside headers are precompiled,
# never the project's own, so a change to one of ours rebuilds no more than
# it did. A precompiled header is seen by every file of the target, so a
# missing #include of one of these goes unnoticed; configure once with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON to find such a file.
set(ZELVO_TEST_PCH
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
  <optional> <string> <string_view> <utility> <vector>
  <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)
set(ZELVO_TEST_COMPILE_OPTIONS -O0 -g1)

# Test code: compiled unoptimised with the tests' precompiled header, which
# zelvo_test_main makes.
function(zelvo_use_test_pch target)
  target_compile_options(${target} PRIVATE ${ZELVO_TEST_COMPILE_OPTIONS})
  if(target STREQUAL "zelvo_test_main")
    target_precompile_headers(${target} PRIVATE ${ZELVO_TEST_PCH})
  else()
    target_precompile_headers(${target} REUSE_FROM zelvo_test_main)
    if(ZELVO_UNITY_TESTS)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZELVO_UNITY_TESTS_BATCH})
    endif()
  endif()
endfunction()

# zelvo_module(NAME DEPS dep... [TEST_DEPS dep...])
#
# One static library per source folder: every *.cc in the folder except
# *_test.cc and *_main.cc. The *_test.cc files form one GoogleTest binary,
# <NAME>_tests, registered with CTest.
function(zelvo_module name)
  cmake_parse_arguments(ZM "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    elseif(NOT src MATCHES "_main\\.cc$")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  add_library(zelvo_${name} STATIC ${lib_sources})
  target_include_directories(zelvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zelvo_${name} PUBLIC ${ZM_DEPS})
  if(test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE zelvo_${name} zelvo_test_main ${ZM_TEST_DEPS})
    zelvo_use_test_pch(${name}_tests)
    set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${name}_tests
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES ENVIRONMENT "ZELVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZELVO_BINARY_DIR=${CMAKE_BINARY_DIR}"
      NO_PRETTY_VALUES
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
