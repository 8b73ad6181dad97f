# Fuzz targets and sanitizer builds.
#
# Every parser of bytes from outside has a libFuzzer target under fuzz/,
# declared there with the other targets of its component:
#
#   ostrel_fuzz_targets(<name>... DEPS <libraries>)
#
# (each <name> built from <name>.cc), or on its own with
# ostrel_fuzz_target(<name> SOURCES <sources> DEPS <libraries>).
# Its seed corpus is fuzz/corpus/<name>/ and its dictionary, if any,
# fuzz/<name>.dict. A target defines LLVMFuzzerTestOneInput (and may define
# LLVMFuzzerInitialize) and aborts on a finding (see fuzz/fuzz.h).
#
# Three ways to build the tree:
# - ordinary (g++): each target links the replay driver and its seed corpus
#   replays as the CTest test "fuzz.<name>" (label "fuzz"), so an input that
#   once found a fault stays a regression test;
# - OSTREL_FUZZ=ON (clang-19 only): everything is compiled with coverage
#   instrumentation, ASan and UBSan, the targets link libFuzzer, and the
#   target "ostrel_fuzz" builds them all; scripts/fuzz.sh (make fuzz) runs
#   them from the list this module writes to <build>/fuzz_targets.txt;
# - OSTREL_SANITIZE=ON: everything, tests included, under ASan and UBSan
#   (make test-sanitize).

option(OSTREL_FUZZ "Build the fuzz targets with libFuzzer (clang only)" OFF)
option(OSTREL_SANITIZE "Build everything under AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

# Line tables are all a report needs: full debug information would make
# these builds several times the size of the ordinary one.
set(_ostrel_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1)

if(OSTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OSTREL_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link ${_ostrel_sanitizers})
  add_link_options(${_ostrel_sanitizers})
  add_custom_target(ostrel_fuzz)
elseif(OSTREL_SANITIZE)
  add_compile_options(-O1 ${_ostrel_sanitizers})
  add_link_options(${_ostrel_sanitizers})
endif()

set_property(GLOBAL PROPERTY OSTREL_FUZZ_TARGETS "")

# ostrel_fuzz_target(<name> SOURCES ... DEPS ...): the fuzz target <name>
# (executable fuzz_<name>).
function(ostrel_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target fuzz_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  ostrel_link_schema(${target})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
  if(NOT EXISTS ${dict})
    set(dict "")
  endif()
  if(OSTREL_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(ostrel_fuzz ${target})
    set_property(GLOBAL APPEND PROPERTY OSTREL_FUZZ_TARGETS "${name}\t$<TARGET_FILE:${target}>\t${corpus}\t${dict}")
  else()
    target_link_libraries(${target} PRIVATE ostrel_fuzz_replay)
    add_test(NAME fuzz.${name} COMMAND ${target} ${corpus} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
  endif()
endfunction()

# ostrel_fuzz_targets(<name>... DEPS ...): a fuzz target for each <name>,
# from <name>.cc, all linking the same libraries.
function(ostrel_fuzz_targets)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  foreach(name IN LISTS ARG_UNPARSED_ARGUMENTS)
    ostrel_fuzz_target(${name} SOURCES ${name}.cc DEPS ${ARG_DEPS})
  endforeach()
endfunction()

# Lists the fuzz targets, once every directory has declared its own.
function(_ostrel_fuzz_write_list)
  get_property(targets GLOBAL PROPERTY OSTREL_FUZZ_TARGETS)
  list(JOIN targets "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${text}\n")
endfunction()
if(OSTREL_FUZZ)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _ostrel_fuzz_write_list)
endif()
