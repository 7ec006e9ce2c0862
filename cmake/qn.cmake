# Helpers that keep each package's CMakeLists.txt to a few lines.

set(QN_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# The build takes each facility's implementation for its own system: `*_linux.cpp` on
# Linux, `*_windows.cpp` in the Windows cross build; `*_linux_test.cpp` and
# `*_windows_test.cpp` test what only one of them has.
if(WIN32)
  set(QN_OTHER_OS linux)
else()
  set(QN_OTHER_OS windows)
endif()
set(QN_SOURCE_EXCLUDE "_(test|${QN_OTHER_OS})\\.cpp$")
set(QN_TEST_EXCLUDE "_${QN_OTHER_OS}_test\\.cpp$")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports string copies inside libstdc++ as overlapping at -O3 (a false positive).
  list(APPEND QN_WARNINGS -Wno-restrict)
  # In a unity batch every source is an included file, and GCC then takes a class that holds a
  # type of the file's anonymous namespace for one defined in a header.
  list(APPEND QN_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# On Linux the service manager's supervisor program must lie beside every program and test
# that may start a service, so each is built together with it.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(QN_SERVICE_SUPERVISOR qn-service-supervisor)
endif()
function(qn_with_supervisor target)
  if(QN_SERVICE_SUPERVISOR AND NOT target STREQUAL QN_SERVICE_SUPERVISOR)
    add_dependencies(${target} ${QN_SERVICE_SUPERVISOR})
  endif()
endfunction()

# The Windows cross build compiles each target's files in batches (CMake's unity build), as
# the Linux builds of CI do. The files that include the system's headers compile alone: those
# headers' macros (OpenService, CreateService, ...) would rename names in the files after them;
# so do those that include a header of ours that brings them in (`*_windows.h`, the tests' links).
function(qn_unity_isolate_system_files target)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(c|cpp)$")
      continue()
    endif()
    if(IS_ABSOLUTE "${src}")
      set(path "${src}")
    else()
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    file(STRINGS "${path}" system_include LIMIT_COUNT 1
         REGEX "^#include [<\"](windows|winsock2|ws2tcpip)\\.h[>\"]|^#include \"[^\"]*(_windows|plant_link)\\.h\"")
    if(system_include)
      set_source_files_properties("${src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(qn_add_packages)
  foreach(root IN LISTS ARGN)
    file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
    list(SORT lists)
    foreach(l IN LISTS lists)
      get_filename_component(dir ${l} DIRECTORY)
      add_subdirectory(${dir})
    endforeach()
  endforeach()
endfunction()

# qn_library(NAME <target> SOURCES ... [DEPS ...])
# Headers are included from the project root: #include "internal/util/json/json.h".
function(qn_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${A_NAME} STATIC ${A_SOURCES})
    target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${A_NAME} PRIVATE ${QN_WARNINGS})
    string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/internal/" at)
    if(at EQUAL 0)
      target_compile_options(${A_NAME} PRIVATE ${QN_FUZZ_COVERAGE})
    endif()
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} Threads::Threads)
    qn_unity_isolate_system_files(${A_NAME})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
endfunction()

# qn_test(NAME <target> LABEL <package> SOURCES ... [DEPS ...] [TIMEOUT s] [PROGRAMS ...])
# PROGRAMS: the programs the test starts, built before it.
function(qn_test)
  cmake_parse_arguments(A "" "NAME;LABEL;TIMEOUT" "SOURCES;DEPS;PROGRAMS" ${ARGN})
  if(NOT QN_TESTS OR (WIN32 AND A_NAME IN_LIST QN_LINUX_ONLY_TESTS))
    return()
  endif()
  if(NOT A_TIMEOUT OR A_TIMEOUT STREQUAL "")
    set(A_TIMEOUT 120)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${QN_WARNINGS} ${QN_TEST_OPTIONS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  qn_unity_isolate_system_files(${A_NAME})
  if(A_PROGRAMS)
    add_dependencies(${A_NAME} ${A_PROGRAMS})
  endif()
  qn_with_supervisor(${A_NAME})
  if(WIN32)
    set_property(GLOBAL APPEND PROPERTY QN_WINDOWS_TESTS ${A_NAME})
    # Under Wine each process start is slow: one ctest entry per program, not per case.
    add_test(NAME ${A_NAME} COMMAND ${A_NAME} --gtest_brief=1)
    set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABEL};windows" TIMEOUT 600)
    return()
  endif()
  gtest_discover_tests(${A_NAME}
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# qn_program(NAME <target> SOURCES ... [DEPS ...])
function(qn_program)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${QN_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} Threads::Threads)
  qn_unity_isolate_system_files(${A_NAME})
  qn_with_supervisor(${A_NAME})
endfunction()

# qn_package(NAME <pkg> [LABEL <label>] [DEPS ...] [TEST_DEPS ...] [TIMEOUT s])
# The usual package: every *.cpp of the folder except tests and the other system's parts goes into the
# library qn_<pkg>; every *_test.cpp into the test program <pkg>_test with the ctest label
# (default: the package name). Header-only packages get an interface library.
function(qn_package)
  cmake_parse_arguments(A "" "NAME;LABEL;TIMEOUT" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL ${A_NAME})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "${QN_SOURCE_EXCLUDE}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER tests EXCLUDE REGEX "${QN_TEST_EXCLUDE}")
  qn_library(NAME qn_${A_NAME} SOURCES ${sources} DEPS ${A_DEPS})
  if(tests)
    qn_test(NAME ${A_NAME}_test LABEL ${A_LABEL} SOURCES ${tests}
            DEPS qn_${A_NAME} ${A_TEST_DEPS} TIMEOUT ${A_TIMEOUT})
  endif()
endfunction()
