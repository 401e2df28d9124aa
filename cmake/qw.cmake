# qw_warnings_are_errors(target): with QW_WERROR, a warning in the target's
# own sources stops the build (libraries and programs; tests and benches stay
# warning-clean by review).
function(qw_warnings_are_errors target)
  if(QW_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# qw_library(name DEPS ...): a static library from every .cpp under the calling folder.
function(qw_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  qw_warnings_are_errors(${name})
  if(QW_FAST_BUILD)
    # Sixteen sources a compile: each batch instantiates the shared templates
    # once instead of once per file, which is most of the compile time.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# qw_test_binary(name [SHARDS n] DEPS ...): one GoogleTest binary from every .cpp under the
# calling folder.
function(qw_test_binary name)
  cmake_parse_arguments(ARG "" "SHARDS" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(environment "QW_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(NOT QW_FAST_BUILD)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ENVIRONMENT "${environment}")
    return()
  endif()
  # Test bodies are straight-line calls into the libraries: optimising them
  # costs compile time and buys no run time.
  target_compile_options(${name} PRIVATE -O0)
  # Eight test files a compile: the test framework's and our headers are
  # parsed once per batch instead of once per file.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # The test framework and the standard headers every test reaches, parsed
  # once per binary instead of once per batch (a few seconds each).
  target_precompile_headers(${name} PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h>
    <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
    <optional> <span> <string> <string_view> <unordered_map> <variant> <vector>)
  # A sanitized process spends about two CPU-seconds starting and stopping;
  # a process per test would pay that a thousand times. A few shards per
  # binary pay it a few times and still run side by side.
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${name}.shard${index} COMMAND ${name})
    set_tests_properties(${name}.shard${index} PROPERTIES ENVIRONMENT
      "${environment};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# qw_link_allocator(target): mimalloc in the shipped programs, with its settings.
function(qw_link_allocator target)
  if(NOT QW_SANITIZE)
    target_link_libraries(${target} PRIVATE mimalloc)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/apps/allocator_settings.cpp)
  endif()
endfunction()
