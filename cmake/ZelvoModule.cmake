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
    set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${name}_tests
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES ENVIRONMENT "ZELVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZELVO_BINARY_DIR=${CMAKE_BINARY_DIR}"
      NO_PRETTY_VALUES
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
