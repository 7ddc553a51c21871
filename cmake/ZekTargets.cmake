# The small vocabulary every folder's build file is written in:
#   zek_library(Name [STATIC] [VISIBLE] [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
#   zek_com_server(Name [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...] [EXPORTS ...])
#   zek_program(Name [SOURCES ...] [DEPS ...])
#   zek_tests(Name [SOURCES ...] [DEPS ...])
#   zek_discover_tests(Target LABEL Label [WORKING_DIRECTORY dir])
#   zek_embed_text(Target file symbol)
# Sources default to src/*.cpp (tests: tests/*.cpp) of the calling folder; public
# headers live in include/ and are included as <Name/header.h>.

# g++ 12 reports -Wrestrict falsely inside std::basic_string at -O2/-O3 (its
# own bug 105651), which would break the release build on library code.
set(ZEK_WARNINGS -Wall -Wextra -Werror -Wformat=2 -Wno-format-nonliteral)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ZEK_WARNINGS -Wno-restrict)
endif()
# GNU-unique symbols (template statics of the C++ library) make glibc keep a
# library mapped after its last dlclose: an in-process server, and whatever static
# library ends up inside one (also one made by hand), must be unloadable, so every
# target gets the flag through zek_common_settings. clang emits none (and has no
# such option).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ZEK_COM_SERVER_FLAGS -fno-gnu-unique)
else()
  set(ZEK_COM_SERVER_FLAGS)
endif()
# GCC's undefined group leaves out the check of float-to-integer casts that
# overflow (1e20, inf or NaN into an integer): named here, it fails a test too.
set(ZEK_SANITIZER_FLAGS -fsanitize=address,undefined,float-cast-overflow
    -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer)
# The sanitizers' static data holds millions of pointers that every process of
# a sanitizer build relocates at start; packed relative relocations keep that
# table small.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" ZEK_HAVE_PACKED_RELOCS)
if(ZEK_HAVE_PACKED_RELOCS)
  set(ZEK_PACKED_RELOCS "-Wl,-z,pack-relative-relocs")
else()
  set(ZEK_PACKED_RELOCS)
endif()
set(ZEK_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)

function(zek_common_settings target)
  target_compile_options(${target} PRIVATE ${ZEK_WARNINGS})
  if(ZEK_SANITIZE)
    target_compile_options(${target} PRIVATE ${ZEK_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${ZEK_SANITIZER_FLAGS} ${ZEK_PACKED_RELOCS})
    # The tests start thousands of processes (each test, the servers they
    # start): a position-dependent executable starts without relocating its
    # sanitizer tables, about half of a test process's start-up.
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -no-pie)
    endif()
  endif()
  if(ZEK_TSAN)
    target_compile_options(${target} PRIVATE ${ZEK_TSAN_FLAGS})
    target_link_options(${target} PRIVATE ${ZEK_TSAN_FLAGS})
  endif()
  target_compile_options(${target} PRIVATE ${ZEK_COM_SERVER_FLAGS})
endfunction()

function(_zek_sources out dir)
  set(srcs ${ARGN})
  if(NOT srcs)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

function(_zek_library name kind)
  cmake_parse_arguments(Z "STATIC;VISIBLE" "" "SOURCES;DEPS;PRIVATE_DEPS;EXPORTS" ${ARGN})
  _zek_sources(srcs src ${Z_SOURCES})
  if(Z_STATIC)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} SHARED ${srcs})
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Z_DEPS} PRIVATE ${Z_PRIVATE_DEPS})
  string(TOUPPER ${name} upper)
  target_compile_definitions(${name} PRIVATE ${upper}_BUILD)
  if(NOT Z_VISIBLE)
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  endif()
  zek_common_settings(${name})
  if(kind STREQUAL "COM")
    # An in-process server is loaded by its registered path; no "lib" prefix games.
    set_target_properties(${name} PROPERTIES ZEK_COM_SERVER ON)
    # It exports its entry points and the names it lists (C++ ones by a pattern
    # with "::"), as a module definition file would: the standard library's
    # instantiations it holds, which hidden visibility leaves public, would
    # otherwise bind libraries loaded with it and keep it mapped.
    set(c_names "DllGetClassObject;DllCanUnloadNow;DllRegisterServer;DllUnregisterServer")
    set(cxx_names)
    foreach(export ${Z_EXPORTS})
      if(export MATCHES "::")
        string(APPEND cxx_names "      ${export};\n")
      else()
        list(APPEND c_names ${export})
      endif()
    endforeach()
    list(JOIN c_names ";\n    " c_names)
    if(cxx_names)
      set(cxx_names "    extern \"C++\" {\n${cxx_names}    };\n")
    endif()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
    file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global:\n    ${c_names};\n${cxx_names}  local: *;\n};\n")
    target_link_options(${name} PRIVATE "LINKER:--version-script=${script}")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
endfunction()

function(zek_library name)
  _zek_library(${name} LIB ${ARGN})
endfunction()

function(zek_com_server name)
  _zek_library(${name} COM ${ARGN})
endfunction()

function(zek_program name)
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS" ${ARGN})
  _zek_sources(srcs apps ${Z_SOURCES})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${Z_DEPS})
  zek_common_settings(${name})
endfunction()

# One GoogleTest executable per deliverable, labelled with its name so that
# `ctest -L Name` runs just that deliverable's tests.
function(zek_tests name)
  if(NOT ZEK_TESTS)
    return()
  endif()
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS" ${ARGN})
  _zek_sources(srcs tests ${Z_SOURCES})
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${name} ${Z_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  zek_common_settings(${name}_tests)
  zek_discover_tests(${name}_tests LABEL ${name})
endfunction()

# What every test runs with: the build tree's own registry store, never the
# user's (a test that registers a class would otherwise leave it in ~/.local).
set(ZEK_TEST_ENVIRONMENT "ZEK_REGISTRY_PATH=${CMAKE_BINARY_DIR}/test-registry")

# Registers a GoogleTest executable's tests with CTest, each with the test
# environment and one label (`ctest -L` takes a regular expression, so the label
# "KalvornStudies" is also found by `-L Kalvorn`). One label only: the discovery
# passes its properties on as a flat list, where a list-valued label would eat
# the ENVIRONMENT that follows it.
function(zek_discover_tests target)
  cmake_parse_arguments(Z "" "LABEL;WORKING_DIRECTORY" "" ${ARGN})
  if(NOT Z_LABEL)
    message(FATAL_ERROR "zek_discover_tests(${target}): one LABEL is required")
  endif()
  if(NOT Z_WORKING_DIRECTORY)
    set(Z_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  _zek_batch_test_sources(${target})
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${Z_LABEL} ENVIRONMENT ${ZEK_TEST_ENVIRONMENT}
    WORKING_DIRECTORY ${Z_WORKING_DIRECTORY})
endfunction()

# Gives the test environment to tests declared with add_test in the calling
# folder (discovered tests get it from zek_discover_tests).
function(zek_test_environment)
  foreach(test IN LISTS ARGN)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${ZEK_TEST_ENVIRONMENT})
  endforeach()
endfunction()

# Compiles a test executable's sources a few at a time as one translation unit.
# The GoogleMock classes of the big interfaces and the GoogleTest templates that
# the files share are then generated once per batch instead of once per file,
# which is most of what those files cost to build. The batch files include the
# sources by paths relative to their own folder, so a clone elsewhere writes the
# same batches and the compiler cache still serves them. Every test executable
# gets it through zek_discover_tests; the files of one executable therefore keep
# their file-local names apart.
# A batch of the mock-heavy files takes up to 5 GB to compile: no more than
# two at once, whatever the number of jobs, so a many-core build keeps its memory.
set_property(GLOBAL APPEND PROPERTY JOB_POOLS zek_batches=2)
set(ZEK_TEST_BATCH 10 CACHE STRING "Test sources compiled together as one translation unit")
function(_zek_batch_test_sources target)
  get_target_property(srcs ${target} SOURCES)
  list(FILTER srcs INCLUDE REGEX "\\.cpp$")
  list(LENGTH srcs n)
  if(n LESS 2 OR ZEK_TEST_BATCH LESS 2)
    return()
  endif()
  list(SORT srcs)
  get_target_property(base ${target} SOURCE_DIR)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/zek_batches/${target})
  set(count 0)
  set(last -1)
  foreach(src IN LISTS srcs)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${base})
    file(RELATIVE_PATH rel ${dir} ${abs})
    set_source_files_properties(${abs} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR last "${count} / ${ZEK_TEST_BATCH}")
    string(APPEND batch${last} "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
  endforeach()
  set(batches)
  foreach(index RANGE ${last})
    file(CONFIGURE OUTPUT ${dir}/batch${index}.cpp CONTENT "${batch${index}}" @ONLY)
    list(APPEND batches ${dir}/batch${index}.cpp)
  endforeach()
  target_sources(${target} PRIVATE ${batches})
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE zek_batches)
  # A fixture in an anonymous namespace is fine in a source of its own; included
  # into a batch, g++ would warn that the test class derived from it has linkage.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# A Google Benchmark program under bench/; built by every build, run only by hand.
function(zek_bench name)
  if(NOT ZEK_BENCH)
    return()
  endif()
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Z_SOURCES})
  target_link_libraries(${name} PRIVATE ${Z_DEPS} benchmark::benchmark)
  zek_common_settings(${name})
endfunction()
include(ZekIdl)

# Compiles a text file (a registration script, for one) into a target as a string
# constant: `#include <embedded/<symbol>.h>` gives `inline constexpr char
# <symbol>[]` with the file's bytes. A relative file is taken from the calling
# folder; editing the file rebuilds the target.
function(zek_embed_text target file symbol)
  get_filename_component(src ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(READ ${src} ZEK_EMBED_TEXT)
  string(FIND "${ZEK_EMBED_TEXT}" ")zek_embed\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "zek_embed_text: ${src} holds the raw-string delimiter )zek_embed\"")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/zek_embedded/${target})
  file(CONFIGURE OUTPUT ${dir}/embedded/${symbol}.h
       CONTENT "#pragma once\n// Generated from ${src}; edit that file.\ninline constexpr char ${symbol}[] = R\"zek_embed(@ZEK_EMBED_TEXT@)zek_embed\";\n"
       @ONLY)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

# Fuzzing (ZEK_FUZZ, a clang build of its own, never part of the test build):
# the libraries a fuzzer reaches are instrumented, and each fuzzer is a program
# linked with the libraries given after its source.
function(zek_fuzz_instrument)
  foreach(lib ${ARGN})
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address)
    target_link_options(${lib} PRIVATE -fsanitize=address)
  endforeach()
endfunction()

function(zek_fuzzer name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
endfunction()
