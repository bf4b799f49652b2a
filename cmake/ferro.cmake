# Shared build settings and the one helper every folder uses.

find_program(FERRO_CCACHE ccache)
if(FERRO_CCACHE)
  # BASEDIR makes paths relative so that a clone in another folder still
  # hits the cache; NOHASHDIR keeps the working directory out of the hash.
  set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${FERRO_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

add_compile_options(-Wall -Wextra)
if(FERRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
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

if(FERRO_TESTS)
  # The test executables of the folders marked CONCURRENCY (see below).
  add_custom_target(concurrency_tests)
endif()

# ferro_library(<name> [CONCURRENCY] [DEPS public libs...] [PRIVATE_DEPS libs...] [TEST_DEPS libs...])
#
# One static library per folder: every .cpp of the folder except *_test.cpp,
# *_fuzz.cpp and *_main.cpp. The *_test.cpp files of the folder become one
# test executable, registered with CTest.
#
# CONCURRENCY marks a folder whose tests run threads against its code: its
# tests get the CTest label "concurrency", and its test executable joins the
# target concurrency_tests, which is what the tsan preset builds and runs
# under ThreadSanitizer.
function(ferro_library name)
  cmake_parse_arguments(ARG "CONCURRENCY" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_srcs ${_all})
  list(FILTER _srcs EXCLUDE REGEX "(_test|_fuzz|_main)\\.cpp$")
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(FERRO_TESTS)
    set(_tests ${_all})
    list(FILTER _tests INCLUDE REGEX "_test\\.cpp$")
    if(_tests)
      add_executable(${name}_tests ${_tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      set(_labels "")
      if(ARG_CONCURRENCY)
        set(_labels LABELS concurrency)
        add_dependencies(concurrency_tests ${name}_tests)
      endif()
      gtest_discover_tests(${name}_tests
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 ${_labels})
    endif()
  endif()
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
