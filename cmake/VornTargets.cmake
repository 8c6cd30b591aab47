# Helpers that give every target of ours the same flags.
#
#   vorn_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   vorn_test(<name> SOURCES ... [DEPS ...] [LABELS <label>] [TIMEOUT <s>]
#             [COMPILE_OPTIONS ...])
#   vorn_executable(<name> SOURCES ... [DEPS ...])
#   vorn_fuzzer(<name> SOURCES ... [DEPS ...])   (only with VORN_FUZZ, clang)
#
# Include roots: code under components/ is included as "<component>/<path>.h"
# (root components/), code under src/ as "<folder>/<path>.h" (root src/), and
# the engine and the task pool from the repository root ("fulmex/...",
# "dwirl/..."). Every library exports the root its folder lies under.

set(VORN_WARNING_FLAGS -Wall -Wextra -Werror)

# Programs link with lld where it is installed (scripts/packages.txt): a test
# binary links in a quarter of the CPU time of the default linker, and the
# build links about two hundred of them.
find_program(VORN_LLD ld.lld)
option(VORN_USE_LLD "Link with lld when it is installed" ON)
if(VORN_USE_LLD AND VORN_LLD AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # lld's default build id is 8 bytes; the profiles and the symbolizer name
  # binaries by the 20-byte SHA-1 id the default linker writes.
  add_link_options(-fuse-ld=lld -Wl,--build-id=sha1)
endif()

# Test targets compile as unity builds: their sources include the same heavy
# headers (gtest, Asio, gRPC), which a batch parses once instead of once per
# file. Off for quick edit-compile cycles on one test file.
option(VORN_UNITY_BUILD_TESTS "Compile each test target's sources in batches (unity build)" ON)
set(VORN_UNITY_TEST_BATCH 8 CACHE STRING "Sources per unity batch of a test target")
option(VORN_UNITY_BUILD_LIBS "Compile each library's sources in batches (unity build)" ON)
set(VORN_UNITY_LIB_BATCH 8 CACHE STRING "Sources per unity batch of a library")

if(VORN_SANITIZE)
  set(VORN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14's function-type check (part of "undefined" there, unknown to
    # g++) writes a prologue offset that the split-off parts of a coroutine
    # cannot encode, so the assembler refuses the Asio coroutine files with
    # "Cannot represent a difference across sections".
    list(APPEND VORN_SANITIZER_FLAGS -fno-sanitize=function)
  endif()
  add_compile_options(${VORN_SANITIZER_FLAGS})
  add_link_options(${VORN_SANITIZER_FLAGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # With ASan's instrumentation g++ 12 loses track of which alternative a
    # just-built std::variant holds, and flags each move of one into a Result
    # as reading the others' storage. The normal build keeps this warning an
    # error, so a real uninitialized read still fails there.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

# How test sources and the fuzz replays compile in RelWithDebInfo (see
# vorn_test). -Wno-maybe-uninitialized is g++'s alone: clang 14 refuses an
# option it does not know.
set(VORN_TEST_OPT_FLAGS
    $<$<CONFIG:RelWithDebInfo>:-O1 -g1>
    $<$<AND:$<CONFIG:RelWithDebInfo>,$<CXX_COMPILER_ID:GNU>>:-Wno-maybe-uninitialized>)

function(_vorn_include_root out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^components/")
    set(${out} ${PROJECT_SOURCE_DIR}/components PARENT_SCOPE)
  elseif(rel MATCHES "^src/")
    set(${out} ${PROJECT_SOURCE_DIR}/src PARENT_SCOPE)
  else()
    set(${out} ${PROJECT_SOURCE_DIR} PARENT_SCOPE)
  endif()
endfunction()

# A unity batch includes the target's sources into one file, so a type from an
# anonymous namespace (a coroutine frame, a test's lambda) sits in a file that
# is not the main one, which g++ reports as -Wsubobject-linkage: a false alarm
# there, as each batch is still one translation unit. Sources that cannot
# share a batch (file-local helpers of the same name) are listed in
# VornUnityExclusions.cmake.
function(_vorn_unity tgt batch)
  set_target_properties(${tgt} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  target_compile_options(${tgt} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

function(_vorn_common tgt)
  target_compile_options(${tgt} PRIVATE ${VORN_WARNING_FLAGS})
endfunction()

function(vorn_library name)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(NOT ARG_INCLUDE_ROOT)
    _vorn_include_root(ARG_INCLUDE_ROOT)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE_ROOT})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  _vorn_common(${name})
  if(VORN_UNITY_BUILD_LIBS)
    _vorn_unity(${name} ${VORN_UNITY_LIB_BATCH})
  endif()
endfunction()

function(vorn_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  _vorn_common(${name})
  if(NOT VORN_SANITIZE AND TARGET PkgConfig::JEMALLOC)
    target_link_libraries(${name} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()

# A fuzz target. In the fuzz build (VORN_FUZZ, scripts/fuzz.sh) it is a
# libFuzzer program: the libraries it links are instrumented through
# -fsanitize=fuzzer-no-link in CMAKE_CXX_FLAGS, only the target itself gets the
# fuzzer's main. In a build with tests it gets a main that replays its seeds
# (testing/fuzz_replay) and a test "<name>_replay", so every target keeps
# building and passing its seeds with no second build. SEEDS defaults to
# seeds/<name>, else seeds/, of the calling folder.
function(vorn_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SEEDS" ${ARGN})
  if(VORN_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    _vorn_common(${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(VORN_BUILD_TESTS)
    # The replay main is the same for every target: compiled once, linked
    # into each.
    if(NOT TARGET vorn_fuzz_replay_main)
      add_library(vorn_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/testing/fuzz_replay/replay_main.cc)
      _vorn_common(vorn_fuzz_replay_main)
      target_compile_options(vorn_fuzz_replay_main PRIVATE
        ${VORN_TEST_OPT_FLAGS})
    endif()
    add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:vorn_fuzz_replay_main>)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    _vorn_common(${name})
    target_compile_options(${name} PRIVATE
      ${VORN_TEST_OPT_FLAGS})
    if(NOT ARG_SEEDS)
      if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
        set(ARG_SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
      elseif(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/seeds)
        set(ARG_SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds)
      endif()
    endif()
    add_test(NAME ${name}_replay COMMAND ${name} ${ARG_SEEDS})
    set_tests_properties(${name}_replay PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()

function(vorn_test name)
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;COMPILE_OPTIONS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  _vorn_common(${name})
  # Test sources are half of what the test command compiles, and -O2 with
  # full debug info doubles their compile time. They run on -O1 with line
  # tables only (enough for a backtrace); the libraries they test keep the
  # build type's optimisation. g++ 12 at -O1 misreads the destruction of
  # engaged optionals as uninitialised reads, so that one warning is off for
  # test sources; the libraries still have it as an error.
  target_compile_options(${name} PRIVATE
    ${VORN_TEST_OPT_FLAGS})
  # Options go through here because the test target exists only when tests
  # are built (the fuzz build leaves them out).
  target_compile_options(${name} PRIVATE ${ARG_COMPILE_OPTIONS})
  if(VORN_UNITY_BUILD_TESTS)
    _vorn_unity(${name} ${VORN_UNITY_TEST_BATCH})
  endif()
  # One label per test: test discovery hands the properties on as one flat
  # list, so a second label would turn into a property name. A test given
  # LABELS (e.g. "long") is not a unit test.
  set(labels unit)
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 labels)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS ${labels} TIMEOUT ${ARG_TIMEOUT})
endfunction()
