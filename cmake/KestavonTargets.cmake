# Helpers that give every library, test and benchmark the same settings.

set(KESTAVON_WARNINGS -Wall -Wextra)
# Builds with the tests keep the tree warning-free: a warning fails them.
if(KESTAVON_WERROR)
  list(APPEND KESTAVON_WARNINGS -Werror)
endif()
# The fuzz build (clang): everything it compiles is instrumented for
# libFuzzer's coverage and checked by ASan and UBSan, so that the libraries a
# target links are fuzzed as much as the target itself. clang 14 with
# libstdc++ 12 needs asio told that co_await is there; -fsanitize=function
# trips over the C callbacks' casts.
if(KESTAVON_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTAVON_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KESTAVON_SANITIZE)
  add_compile_options(-fsanitize=${KESTAVON_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KESTAVON_SANITIZE})
  if(KESTAVON_NO_SANITIZE)
    add_compile_options(-fno-sanitize=${KESTAVON_NO_SANITIZE})
  endif()
  # The sanitizers' instrumentation defeats g++'s flow analysis: it then
  # reports fields of moved std::variant alternatives as maybe uninitialized.
  list(APPEND KESTAVON_WARNINGS -Wno-maybe-uninitialized)
endif()

# LLVM's linker where the machine has it: the sanitizer build's test programs
# are several hundred megabytes each, which GNU ld takes about twenty seconds
# apiece to write and lld about three. KESTAVON_LINKER=default keeps the
# compiler's own.
set(KESTAVON_LINKER "auto" CACHE STRING "Linker: auto (lld where it works), lld or default")
if(NOT KESTAVON_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KESTAVON_HAVE_LLD)
  if(KESTAVON_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  elseif(KESTAVON_LINKER STREQUAL "lld")
    message(FATAL_ERROR "KESTAVON_LINKER=lld, but the compiler cannot link with lld")
  endif()
endif()

# Extra options for the test programs' own files, after the build type's:
# the test command compiles them at -O1 in its optimised pass and at -O0 in
# its sanitizer pass, because these coroutine-heavy drivers are the slowest
# files to compile while the libraries they test keep the pass's optimisation.
set(KESTAVON_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options added to the test programs' own files")

# The test command compiles the test programs' own files at -O0 and -O1
# only, and some of g++ 12's warnings (array bounds, uninitialised use) come
# from -O2's analysis alone: a plain default build (RelWithDebInfo, -O2 -g
# -DNDEBUG, warnings as errors) could fail where every pass of the test
# command compiles. With this option the target kestavon_default_flags_check
# compiles every test program's files, of every kind, once more as the
# default build compiles them, as object files that are neither linked nor
# run (not part of "all"). Without -g: debug information changes neither the
# code g++ generates nor its warnings, and adds a third to half to the
# compile time.
option(KESTAVON_DEFAULT_FLAGS_CHECK "Also compile every test file with the default build's flags (-O2 -DNDEBUG)" OFF)

# The include root of the folder being configured: core/, apps/desktop/ or
# tests/, so that every header is included by its path below the root
# ("net/quic/endpoint.h", "remote/x11/x11_backend.h", "support/general/hex.h"),
# however deep its folder sits.
function(kestavon_include_root out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(rel MATCHES "^(core|tests)(/|$)")
    set(${out} "${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(rel MATCHES "^apps/desktop(/|$)")
    set(${out} "${PROJECT_SOURCE_DIR}/apps/desktop" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "no include root for ${rel}: libraries live under core/, apps/desktop/ or tests/")
  endif()
endfunction()

# Static libraries copy every library a program uses into it. In the
# sanitizer build that is a hundred to four hundred megabytes per test
# program; shared libraries there keep one copy of each on the disk.
if(KESTAVON_SHARED_LIBRARIES)
  set(KESTAVON_LIBRARY_TYPE SHARED)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
else()
  set(KESTAVON_LIBRARY_TYPE STATIC)
endif()

# kestavon_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One library per folder, nested folders included (core/net/quic is its own
# library); headers are included relative to the include root above.
function(kestavon_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} ${KESTAVON_LIBRARY_TYPE} ${ARG_SOURCES})
  kestavon_include_root(root)
  target_include_directories(${name} PUBLIC "${root}")
  target_compile_options(${name} PRIVATE ${KESTAVON_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# kestavon_test(<name> SOURCES ... DEPS ... [KIND unit|shell|program] [LABELS ...] [ENV ...])
# One GoogleTest program; every test case becomes one ctest test. KIND says
# what it drives: the libraries (unit, the default), a web engine of the Qt
# shell in its own process (shell), or whole programs it starts (program);
# only the kinds in KESTAVON_TEST_KINDS are built. The last two are slow to
# start and run first, so that a parallel run does not end waiting on them.
function(kestavon_test name)
  if(NOT KESTAVON_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;KIND" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  if(NOT ARG_KIND)
    set(ARG_KIND unit)
  endif()
  if(NOT ARG_KIND MATCHES "^(unit|shell|program)$")
    message(FATAL_ERROR "kestavon_test(${name}): KIND ${ARG_KIND} is none of unit, shell, program")
  endif()
  set(selected TRUE)
  if(NOT ARG_KIND IN_LIST KESTAVON_TEST_KINDS)
    if(NOT KESTAVON_DEFAULT_FLAGS_CHECK)
      return()
    endif()
    # Not built nor run here, but there for its check below, with the
    # definitions the caller gives it.
    set(selected FALSE)
  endif()
  if(selected)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${KESTAVON_WARNINGS} ${KESTAVON_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock kestavon_test_main)
  if(KESTAVON_DEFAULT_FLAGS_CHECK)
    add_library(${name}_default_flags OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCES})
    if(NOT TARGET kestavon_default_flags_check)
      add_custom_target(kestavon_default_flags_check)
    endif()
    add_dependencies(kestavon_default_flags_check ${name}_default_flags)
    target_compile_options(${name}_default_flags PRIVATE ${KESTAVON_WARNINGS} -O2 -DNDEBUG)
    target_compile_definitions(${name}_default_flags PRIVATE $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
    target_link_libraries(${name}_default_flags PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock kestavon_test_main)
  endif()
  if(NOT selected)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # gtest_discover_tests flattens its properties into one list, so a second
  # label would be read as the next property's name and shift every property
  # after it: one label per test program.
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "kestavon_test(${name}): one label only, not '${ARG_LABELS}'")
  endif()
  list(LENGTH ARG_ENV env_count)
  if(env_count GREATER 1)
    message(FATAL_ERROR "kestavon_test(${name}): one ENV setting only, not '${ARG_ENV}'")
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(NOT ARG_KIND STREQUAL "unit")
    list(APPEND props COST 1000)
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  # Listing the tests of a big sanitizer build under load can take seconds.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# kestavon_bench(<name> SOURCES ... DEPS ...)
function(kestavon_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KESTAVON_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# kestavon_fuzz(<name> SOURCES ... CORPUS <dir> [DEPS ...])
# A libFuzzer target for a parser fed from outside, built only with
# -DKESTAVON_FUZZ=ON and clang; `scripts/test` replays its corpus and runs it
# for a few seconds. The libraries it links (DEPS) are built with the same
# instrumentation (see the KESTAVON_FUZZ settings above). Built into
# <build>/fuzz/, listed with its corpus in <build>/fuzz_targets.txt. Write the
# harness body as a plain function, not a coroutine lambda inside extern "C",
# so g++ builds it too.
function(kestavon_fuzz name)
  if(NOT KESTAVON_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  get_filename_component(parent "${CMAKE_CURRENT_SOURCE_DIR}" DIRECTORY)
  kestavon_include_root(root)
  target_include_directories(${name} PRIVATE "${root}" "${parent}" "${CMAKE_CURRENT_SOURCE_DIR}"
                                             "${CMAKE_SOURCE_DIR}/core")
  target_compile_options(${name} PRIVATE ${KESTAVON_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(NOT TARGET kestavon_fuzz_targets)
    add_custom_target(kestavon_fuzz_targets)
  endif()
  add_dependencies(kestavon_fuzz_targets ${name})
  file(APPEND "${CMAKE_BINARY_DIR}/fuzz_targets.txt" "${name} ${ARG_CORPUS}\n")
endfunction()
