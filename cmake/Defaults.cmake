# qf_targets_below(<out> <dir>): every target defined in <dir> and the
# folders below it (call it deferred, once the tree is defined).
function(qf_targets_below out dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    qf_targets_below(below "${subdir}")
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Compile settings shared by every target of ours.
function(qf_target_defaults target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wno-missing-field-initializers>)
  if(QF_WERROR)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
  endif()
endfunction()

# The tests' own code is compiled at -O1 with line tables only (the product's
# libraries they link keep the build type's -O2 -g): half the compile time of
# the largest sources of the tree, and a failure still points at its line.
#
# In the address build the tests' own code goes without UBSan, which makes an
# instrumented source take about a third longer to compile: undefined behaviour
# in the product is caught in the product's libraries, built with it.
function(qf_test_code_defaults target)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT QF_SANITIZE)
    target_compile_options(${target} PRIVATE -O1 -g1)
  elseif(QF_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# qf_add_test(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS label ...] [TIMEOUT seconds])
# Builds one GoogleTest executable and registers each of its cases with CTest.
function(qf_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  qf_target_defaults(${T_NAME})
  qf_test_code_defaults(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(QF_SANITIZE)
    # Instrumented code runs several times slower, most of all on a busy machine.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # The suite's program list, with each program's labels (target qf_suite).
  set_property(GLOBAL APPEND PROPERTY QF_TEST_PROGRAMS ${T_NAME})
  set_property(TARGET ${T_NAME} PROPERTY QF_TEST_LABELS "${T_LABELS}")
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
