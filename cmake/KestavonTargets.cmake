# Helpers that give every library, test and benchmark the same settings.

set(KESTAVON_WARNINGS -Wall -Wextra)
if(KESTAVON_SANITIZE)
  add_compile_options(-fsanitize=${KESTAVON_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KESTAVON_SANITIZE})
  # The sanitizers' instrumentation defeats g++'s flow analysis: it then
  # reports fields of moved std::variant alternatives as maybe uninitialized.
  list(APPEND KESTAVON_WARNINGS -Wno-maybe-uninitialized)
endif()

# kestavon_library(<name> SOURCES ... [DEPS ...])
# One library per subsystem folder; headers are included as "<folder>/<file>.h"
# relative to the folder's parent (core/ or apps/desktop/).
function(kestavon_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  get_filename_component(parent "${CMAKE_CURRENT_SOURCE_DIR}" DIRECTORY)
  target_include_directories(${name} PUBLIC "${parent}")
  target_compile_options(${name} PRIVATE ${KESTAVON_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# kestavon_test(<name> SOURCES ... DEPS ... [LABELS ...] [ENV ...])
# One GoogleTest program; every test case becomes one ctest test.
function(kestavon_test name)
  if(NOT KESTAVON_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KESTAVON_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# kestavon_bench(<name> SOURCES ... DEPS ...)
function(kestavon_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KESTAVON_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
