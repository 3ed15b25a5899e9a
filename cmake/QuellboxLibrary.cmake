# quellbox_library(NAME [PUBLIC_DEPS ...] [DEPS ...])
# A static library from src/**/*.cpp of the current folder with include/ public.
# DEPS are linked PRIVATE: a library's users see only what its public headers
# include, listed in PUBLIC_DEPS, so reaching past a layer fails to build.
# (PRIVATE_DEPS is an older spelling of DEPS.)
# The glob keeps the build files still while modules are added.
function(quellbox_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)
    set(sources ${CMAKE_CURRENT_SOURCE_DIR}/src/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
endfunction()

# quellbox_module(NAME MODULE SOURCES files... HEADERS files... [PUBLIC_DEPS ...] [DEPS ...])
# A static library for one module of src/ whose headers stay beside its
# sources. Its include root is generated: build/include/NAME/MODULE/ holds a
# link to each of HEADERS, so `#include "MODULE/x.h"` resolves only in
# targets that link NAME, and only for the headers NAME owns.
function(quellbox_module name module)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;PUBLIC_DEPS;DEPS" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${module})
  foreach(header IN LISTS ARG_HEADERS)
    get_filename_component(file ${header} NAME)
    file(CREATE_LINK ${header} ${root}/${module}/${file} SYMBOLIC)
  endforeach()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# quellbox_test(NAME FOLDER LIBS...): one GoogleTest executable from FOLDER/*.cpp.
function(quellbox_test name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    QUELLBOX_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared"
    QUELLBOX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The sanitizers make a test several times slower; the few that run the
  # engine and the outside readers over every layout need the room there.
  set(timeout 300)
  if(QUELLBOX_SANITIZE)
    set(timeout 900)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout} ENVIRONMENT "${QUELLBOX_TEST_ENVIRONMENT}")
endfunction()

# quellbox_write_target_links(FILE DIRS...): every target made below DIRS and
# its direct links (LINK_LIBRARIES), as JSON, for the check that the READMEs'
# "may include" tables say what the build links.
function(quellbox_write_target_links file)
  set(pending ${ARGN})
  set(entries)
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "UTILITY")
        continue()
      endif()
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
      else()
        get_target_property(links ${target} LINK_LIBRARIES)
      endif()
      set(quoted)
      if(links)
        foreach(link IN LISTS links)
          string(REPLACE "\"" "" link "${link}")
          list(APPEND quoted "\"${link}\"")
        endforeach()
      endif()
      list(JOIN quoted ", " joined)
      list(APPEND entries "  \"${target}\": [${joined}]")
    endforeach()
  endwhile()
  list(JOIN entries ",\n" body)
  file(WRITE ${file} "{\n${body}\n}\n")
endfunction()
