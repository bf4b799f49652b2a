# Shared build settings and the one helper every folder uses.

find_program(FERRO_CCACHE ccache)
if(FERRO_THREAD_SAFETY)
  # A check for syntax only leaves nothing for ccache to keep.
  set(CMAKE_CXX_COMPILER_LAUNCHER sh ${PROJECT_SOURCE_DIR}/cmake/syntax-only.sh)
  set(CMAKE_C_COMPILER_LAUNCHER sh ${PROJECT_SOURCE_DIR}/cmake/syntax-only.sh)
elseif(FERRO_CCACHE)
  # BASEDIR makes paths relative so that a clone in another folder still
  # hits the cache; NOHASHDIR keeps the working directory out of the hash.
  set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${FERRO_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

add_compile_options(-Wall -Wextra)
if(FERRO_WERROR)
  add_compile_options(-Werror)
endif()

# Clang checks the locks: fields and functions annotated with the macros of
# platform/core/Mutex.h (GUARDED_BY, REQUIRES, ...) against where the code
# holds each Mutex. GCC has no such analysis; the macros are empty there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wthread-safety)
endif()
if(FERRO_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FERRO_THREAD_SAFETY needs clang: cmake --preset thread-safety")
  endif()
  if(FERRO_TESTS OR FERRO_SANITIZE OR FERRO_TSAN OR FERRO_FUZZ OR FERRO_BENCH)
    message(FATAL_ERROR "FERRO_THREAD_SAFETY builds no programs: use its own build folder (cmake --preset thread-safety)")
  endif()
  add_compile_options(-Werror=thread-safety)
  # The check needs no code: every compile runs for syntax only (and the
  # analysis), which takes a fraction of a compile. Only the libraries are
  # built (ferro_libraries): with no code there is nothing to link.
  add_custom_target(ferro_libraries)
endif()

# The test and tsan presets build with -Og -g1: -Og keeps the sanitized
# code fast enough for the tests while compiling a third to a half faster
# than -O1 (the compile is most of a test run), and -g1 keeps the line
# tables that sanitizer reports and backtraces need, without the types and
# locals of full debug information. To step through code with every local,
# configure with -DCMAKE_CXX_FLAGS_DEBUG="-g -O0". GCC's variable tracking
# (location lists for locals held in registers) would take a third to two
# fifths of each optimised compile; without it a local the optimiser keeps
# in a register shows as "optimized out".
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<CONFIG:Debug>:-fno-var-tracking>)
endif()

# Link with mold, or else lld, when the system has one: every test binary
# links all the libraries below its folder, and the default linker is the
# slowest of the three by far.
include(CheckLinkerFlag)
foreach(_linker mold lld)
  check_linker_flag(CXX -fuse-ld=${_linker} FERRO_HAVE_LD_${_linker})
  if(FERRO_HAVE_LD_${_linker})
    add_link_options(-fuse-ld=${_linker})
    break()
  endif()
endforeach()

# A program records only the shared libraries its code calls: the folders'
# libraries name everything any of their files needs (cairo and pango for
# the screens, ICU for collation), and the command-line program, which
# links a few files of them, must not load the rest at start. Debian's GCC
# passes this by default; said here so that no other driver decides it.
add_link_options(LINKER:--as-needed)

# An optimised unity build makes a library one object a batch, and a
# program that links any of a batch gets all of it. The command uses a few
# functions of libraries that draw, reach the screens' kit or link ICU, and
# must load none of those (scripts/check-packages checks it). There every
# function and datum gets a section of its own, and the command is linked
# by lld with --gc-sections (FERRO_COMMAND_SECTIONS, see CMakeLists.txt):
# lld records a shared library only when a section it keeps calls it, where
# mold and the default linker record every library a linked object names.
# Without lld, those libraries compile file by file instead, as people
# build them: that took half as much again of the release build.
set(FERRO_COMMAND_SECTIONS OFF)
if(FERRO_UNITY AND CMAKE_BUILD_TYPE STREQUAL "Release")
  check_linker_flag(CXX -fuse-ld=lld FERRO_HAVE_LD_lld)
  if(FERRO_HAVE_LD_lld)
    set(FERRO_COMMAND_SECTIONS ON)
    add_compile_options(-ffunction-sections -fdata-sections)
  endif()
endif()

# Unity builds (FERRO_UNITY): each target compiles its sources in batches of
# FERRO_UNITY_BATCH_SIZE files, one compiler run per batch, so the headers
# and the inline code they instantiate are compiled once per batch instead
# of once per file. A batch is simply the files included one after another,
# so files of one folder must not clash when they share a translation unit:
# the README's build notes list what a source file must not do.
set(CMAKE_UNITY_BUILD ${FERRO_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${FERRO_UNITY_BATCH_SIZE})
# _ferro_link_closure(<target> <out>): the targets <target> links, directly
# or through others, and <target> itself.
function(_ferro_link_closure start out)
  set(todo ${start})
  set(seen "")
  while(todo)
    list(POP_FRONT todo name)
    # A private dependency of a static library reaches its users as
    # $<LINK_ONLY:name>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" name "${name}")
    if(NOT TARGET "${name}" OR name IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${name}")
    get_target_property(type "${name}" TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links "${name}" LINK_LIBRARIES)
    endif()
    get_target_property(interface "${name}" INTERFACE_LINK_LIBRARIES)
    foreach(list links interface)
      if(${list})
        list(APPEND todo ${${list}})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# ferro_static_libraries_file_by_file(<target> REACHING <libraries>...
#                                     LINKING <libraries>...)
# Of the static libraries <target> links, directly or through others, those
# that reach one of the REACHING libraries (directly or through others) or
# link one of the LINKING libraries themselves compile file by file; the
# others stay in batches. A program that links any of a batch gets all of
# it and what its code calls: a batch that can reach neither brings only
# more of the code and libraries the program loads already.
function(ferro_static_libraries_file_by_file target)
  cmake_parse_arguments(ARG "" "" "REACHING;LINKING" ${ARGN})
  _ferro_link_closure(${target} libraries)
  foreach(name IN LISTS libraries)
    get_target_property(type "${name}" TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    _ferro_link_closure(${name} reached)
    get_target_property(own "${name}" LINK_LIBRARIES)
    set(apart FALSE)
    foreach(library IN LISTS ARG_REACHING)
      if(library IN_LIST reached)
        set(apart TRUE)
      endif()
    endforeach()
    foreach(library IN LISTS ARG_LINKING)
      if(library IN_LIST own)
        set(apart TRUE)
      endif()
    endforeach()
    if(apart)
      set_target_properties("${name}" PROPERTIES UNITY_BUILD OFF)
    endif()
  endforeach()
endfunction()
if(FERRO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC warns about a class with linkage that holds a type from an anonymous
  # namespace unless the class is in the main file of the compile, to catch
  # such classes in headers. In a unity build no .cpp file is the main file,
  # so the usual pimpl (a class declared in the header, defined in the .cpp
  # with helper types of that .cpp) would warn; headers are still checked by
  # the builds without unity batches.
  add_compile_options(-Wno-subobject-linkage)
endif()
if(FERRO_SANITIZE OR FERRO_TSAN)
  # The sanitized executables link at fixed addresses. A position-independent
  # one carries a relocation for every pointer in its data, and the
  # sanitizers' descriptors of each global and string made that about two
  # million (46 MB) in ferrovane-ui: each start applied them all, about half
  # of the 0.4 s a sanitized program took to print its version, and the
  # tests start such programs hundreds of times. The release build, which
  # the packages ship, stays position-independent.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(FERRO_SANITIZE)
  # Every undefined-behaviour check but the alignment of each load and
  # store: that one alone was about 30 % of a sanitized compile of the
  # server's connection code (44 CPU-seconds with it, 31 without, and 25
  # for the address sanitizer alone). Our code reads binary formats with
  # memcpy, never through a cast pointer to a wider type, so it has little
  # to find here, and the processors we build for load unaligned words.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(FERRO_TSAN)
  if(FERRO_SANITIZE OR FERRO_FUZZ)
    message(FATAL_ERROR "FERRO_TSAN cannot be combined with AddressSanitizer: use its own build folder (cmake --preset tsan)")
  endif()
  # GCC's uninitialised-use analysis misreads the instrumented code (false
  # reports in std::vector moves); the other builds keep the warning.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=thread)
  # Boost.Asio fences each handler's call with std::atomic_thread_fence,
  # which ThreadSanitizer cannot model (GCC warns, -Wtsan); a handler posted
  # from another thread is already ordered by the scheduler's mutex, which
  # it does see.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()

if(FERRO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FERRO_FUZZ needs clang: CC=clang CXX=clang++ cmake -B build/fuzz -G Ninja -DFERRO_FUZZ=ON")
  endif()
  # Everything is instrumented for coverage; only the fuzz targets link the
  # fuzzer's own main().
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address)
endif()

# The product's own libraries (every library but the test stand-ins of
# testing/) and the programs the packages hold: what the release check
# builds, leaving out what only the tests and the tour run.
add_custom_target(ferro_product)

if(FERRO_TESTS)
  # The test executables of the folders marked CONCURRENCY (see below).
  add_custom_target(concurrency_tests)
  # Everything the tests of this build run (test executables, the programs
  # they start, the tour's binaries) and, in the test preset, the unity
  # checks: what the test and tsan presets build, rather than every tool.
  add_custom_target(all_tests)
endif()


# _ferro_unity_check(<target> <libraries it links>...)
#
# Two files that clash in one translation unit fail a unity build only when
# they land in the same batch, and batches shift as files come and go: a
# clash written today could break a build of untouched files next month. So
# each target of a unity build gets a check that reads all of its sources as
# one translation unit, syntax only (no code, a few seconds a folder): a
# clash anywhere in a folder fails the build the day it is written, whatever
# the batches are.
function(_ferro_unity_check target)
  # The race detector's build compiles the same sources in the same batches;
  # the test preset's check covers it.
  if(NOT FERRO_UNITY OR FERRO_UNITY_BATCH_SIZE EQUAL 0 OR FERRO_TSAN)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  add_library(${target}_unity_check OBJECT ${_sources})
  target_link_libraries(${target}_unity_check PRIVATE ${ARGN})
  target_include_directories(${target}_unity_check PRIVATE ${PROJECT_SOURCE_DIR})
  # Definitions the folder adds to the target after ferro_library().
  target_compile_definitions(${target}_unity_check PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  set_target_properties(${target}_unity_check PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE 0
    CXX_COMPILER_LAUNCHER "sh;${PROJECT_SOURCE_DIR}/cmake/syntax-only.sh")
  if(FERRO_TESTS)
    add_dependencies(all_tests ${target}_unity_check)
  endif()
endfunction()

# ferro_library(<name> [CONCURRENCY] [DEPS public libs...] [PRIVATE_DEPS libs...] [TEST_DEPS libs...]
#               [SOURCE_DIRS subfolders...])
#
# One static library per folder: every .cpp of the folder except *_test.cpp,
# *_fuzz.cpp and *_main.cpp. The *_test.cpp files of the folder become one
# test executable, registered with CTest. SOURCE_DIRS names subfolders whose
# files belong to the same library and test executable (code kept apart for
# reading that the folder's own code calls, so it cannot be a library above it).
#
# CONCURRENCY marks a folder whose tests run threads against its code: its
# test executable joins the target concurrency_tests, which is what the tsan
# preset builds, and its whole run gets the CTest label "concurrency", which
# is what the tsan preset runs under ThreadSanitizer (see ferro_add_tests).
function(ferro_library name)
  cmake_parse_arguments(ARG "CONCURRENCY" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;SOURCE_DIRS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_dir ${ARG_SOURCE_DIRS})
    file(GLOB _more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/*.cpp)
    list(APPEND _all ${_more})
  endforeach()
  set(_srcs ${_all})
  list(FILTER _srcs EXCLUDE REGEX "(_test|_fuzz|_main)\\.cpp$")
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  _ferro_unity_check(${name} ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  if(FERRO_THREAD_SAFETY)
    add_dependencies(ferro_libraries ${name})
  endif()
  if(NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/testing(/|$)")
    add_dependencies(ferro_product ${name})
  endif()
  if(FERRO_TESTS)
    set(_tests ${_all})
    list(FILTER _tests INCLUDE REGEX "_test\\.cpp$")
    # The race detector's build holds only the folders marked CONCURRENCY.
    if(_tests AND (ARG_CONCURRENCY OR NOT FERRO_TSAN))
      add_executable(${name}_tests ${_tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      _ferro_unity_check(${name}_tests ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      set(_concurrency "")
      if(ARG_CONCURRENCY)
        set(_concurrency CONCURRENCY)
      endif()
      list(LENGTH _tests _files)
      ferro_add_tests(${name}_tests ${_concurrency} COST ${_files})
    endif()
  endif()
endfunction()

# ferro_test_support(<name> HEADERS headers... [DEPS libs...])
#
# A folder's test support (its <Folder>TestSupport.h): a target of headers
# alone that only test targets link (TEST_DEPS), never a library, so that
# the shipped code cannot reach it. DEPS are the libraries the headers use;
# a test that links the support links them too. scripts/check-layers holds
# every include of a test-support header to these links.
function(ferro_test_support name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  add_library(${name} INTERFACE ${ARG_HEADERS})
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} INTERFACE ${ARG_DEPS})
endfunction()

# ferro_fuzz_target(<name> <source> [DEPS libs...])
#
# A libFuzzer executable, built only when FERRO_FUZZ is on.
function(ferro_fuzz_target name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(FERRO_FUZZ)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  endif()
endfunction()

# ferro_add_tests(<test executable> [CONCURRENCY] [COST n])
#
# Registers a GoogleTest executable with CTest twice over:
#
# - <target>, label "whole": the executable run whole in one process, its
#   tests in a shuffled order (scripts/test-whole, which prints the seed and,
#   when something fails, the failed tests and the first lines of each
#   failure). One process per binary rather than per test: starting a
#   sanitized process for each of two thousand tests took longer than the
#   tests. A whole run also shows what one process per test hides: a test
#   that changes something process-wide and breaks a later one, or one that
#   passes only after another (the shuffle). This is what CI runs.
# - one entry per test, label "each" (gtest_discover_tests): for a developer
#   who wants a test alone (`ctest --preset test-each -R Name`); not in CI.
#
# Tests named by ferro_tests_alone() leave the whole run for entries of
# their own. CONCURRENCY adds the label "concurrency" to the whole run (the
# tsan preset runs those) and joins the target concurrency_tests. COST
# orders the whole runs, the longest first (CTest has no timings on a first
# run); the number of test files is a fair guess.
function(ferro_add_tests target)
  cmake_parse_arguments(ARG "CONCURRENCY" "COST" "" ${ARGN})
  set(_labels whole)
  if(ARG_CONCURRENCY)
    list(APPEND _labels concurrency)
    add_dependencies(concurrency_tests ${target})
  endif()
  add_dependencies(all_tests ${target})
  set_property(TARGET ${target} PROPERTY FERRO_LABELS ${_labels})
  # A test executable's own code compiles unoptimised, and without the
  # undefined-behaviour checks in the address-sanitizer build: the code
  # under test keeps both (its libraries are built as the preset says), and
  # the tests' code, which runs little, compiled in half the time (-Og with
  # those checks took twice as long as -O0 without them; the tests'
  # executables are about half of a cold build).
  # Nor does it put red zones around its own stack variables: most of the
  # address sanitizer's compile time in test code went to those (the social
  # tests' batch 92 s with them, 57 s without). Every heap block and global
  # keeps its checks and the libraries' stacks keep theirs; what goes unseen
  # is code under test overrunning an array on a test's own stack, where the
  # tests hand it strings and vectors, which are on the heap.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND (FERRO_SANITIZE OR FERRO_TSAN))
    target_compile_options(${target} PRIVATE -O0)
    if(FERRO_SANITIZE)
      target_compile_options(${target} PRIVATE -fno-sanitize=undefined --param=asan-stack=0)
    endif()
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 1)
  endif()
  set(_skip "--skip=$<JOIN:$<TARGET_PROPERTY:${target},FERRO_TESTS_ALONE>,:>")
  if(FERRO_TSAN)
    # The replays of fuzz corpora run one thread; the sanitizer build has
    # checked them.
    list(APPEND _skip "--skip=*FuzzCorpus.*")
  endif()
  add_test(NAME ${target}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/test-whole $<TARGET_FILE:${target}> ${_skip} --timeout=1700)
  set_tests_properties(${target} PROPERTIES TIMEOUT 1800 LABELS "${_labels}" COST ${ARG_COST})
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS each)
endfunction()

# ferro_tests_alone(<test executable> <test pattern>...)
#
# Tests that must have a process of their own even in CI (a test of what a
# fresh process does on first use, which no other test may have done
# before it): each pattern (a --gtest_filter pattern, such as
# "Suite.Name" or "Suite.*") leaves the binary's whole run and becomes an
# entry of its own, <target>[<pattern>], label "alone". Keep this short:
# a test that merely forgets to restore what it changed is to be mended,
# not listed here.
function(ferro_tests_alone target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(_labels ${target} FERRO_LABELS)
  list(REMOVE_ITEM _labels whole)
  foreach(_pattern ${ARGN})
    set_property(TARGET ${target} APPEND PROPERTY FERRO_TESTS_ALONE "${_pattern}")
    add_test(NAME "${target}[${_pattern}]"
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/test-whole $<TARGET_FILE:${target}> "--gtest_filter=${_pattern}"
              "--name=${target}[${_pattern}]" --timeout=280)
    set_tests_properties("${target}[${_pattern}]" PROPERTIES TIMEOUT 300 LABELS "alone;${_labels}")
  endforeach()
endfunction()
