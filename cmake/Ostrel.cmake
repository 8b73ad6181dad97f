# Helpers shared by every component's CMakeLists.txt.
#
# A component is the directory it lives in: internal/git/catfile builds the
# library target ostrel_git_catfile and its tests carry the CTest label
# "catfile".

# ostrel_component_name(<out> [<dir>]): the target name of a component directory.
function(ostrel_component_name out)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 1)
    set(dir ${ARGV1})
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "^internal/" "" rel ${rel})
  string(REPLACE "/" "_" rel ${rel})
  string(REPLACE "-" "_" rel ${rel})
  set(${out} ostrel_${rel} PARENT_SCOPE)
endfunction()

# ostrel_library(SOURCES ... DEPS ...): the component's library, static unless
# BUILD_SHARED_LIBS is on. The sanitizer build turns it on: with static
# components each of its few hundred test binaries carries its own
# instrumented copy of nearly the whole project, some 30 GB in all.
# Test support (testhelper and the components named *test) links GoogleTest,
# which this machine has only as a static library: it stays static, so that a
# test binary holds one copy of GoogleTest and its registry of tests.
function(ostrel_library)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  ostrel_component_name(name)
  set(type)
  if(name MATCHES "^ostrel_testhelper|test$")
    set(type STATIC)
  endif()
  add_library(${name} ${type} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# Every program links the whole generated schema code, so that every schema
# file is registered in the generated descriptor pool at start: tests,
# benchmarks and test tools through the shared library, shipped programs as
# objects (ostrel_executable), so they stand alone.
# The static libraries that use the schema come after the shared one on the
# link line, so it must not be dropped as unneeded where it first appears.
function(ostrel_link_schema target)
  target_link_libraries(${target} PRIVATE ostrelpb)
  target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
endfunction()

# ostrel_test(SOURCES ... DEPS ... [LABELS ...] [NAME <name>] [FIXTURES ...]):
# a GoogleTest binary of the component, labelled with the component's name
# (and any extra labels, such as "slow" for suites a developer may want to
# skip). A component's second binary (its slow suite, say) needs a NAME.
# FIXTURES names CTest fixtures its tests require (such as "postgres", the
# run's throw-away database cluster), which CTest then sets up first.
function(ostrel_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  ostrel_component_name(lib)
  get_filename_component(label ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(name ${lib}_test)
  if(ARG_NAME)
    set(name ${lib}_${ARG_NAME}_test)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  if(TARGET ${lib})
    target_link_libraries(${name} PRIVATE ${lib})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  ostrel_link_schema(${name})
  set(fixtures)
  if(ARG_FIXTURES)
    set(fixtures FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    PROPERTIES LABELS "${label};${ARG_LABELS}" ${fixtures}
    ENVIRONMENT "OSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# ostrel_executable(<name> SOURCES ... DEPS ...): a program, built into _build/bin
# (with shared components it loads the shared schema as they do).
function(ostrel_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(BUILD_SHARED_LIBS)
    ostrel_link_schema(${name})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} ostrelpb_objects)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${OSTREL_BIN_DIR})
endfunction()
