# Helpers shared by every folder, so that each subsystem's CMakeLists.txt
# stays a few lines long.

# kestrune_runtime_library(<target> FILE <bare file name> SOURCES ... [LIBS ...])
# A run-time library that the engine binds by its bare file name (halvor.bin,
# Nolvari.dll, ...).  Built as a shared object named exactly FILE under
# build/lib, with that name as its soname and $ORIGIN as its search path so
# that add-ons find the core beside them.  Installed under lib/kestrune/, so
# the installed copy also searches $ORIGIN/.. for libkplatform.so.2.
function(kestrune_runtime_library target)
  cmake_parse_arguments(ARG "" "FILE" "SOURCES;LIBS" ${ARGN})
  string(REGEX MATCH "\\.[^.]+$" suffix "${ARG_FILE}")
  string(REGEX REPLACE "\\.[^.]+$" "" stem "${ARG_FILE}")
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${stem}" SUFFIX "${suffix}"
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN;$ORIGIN/..")
  target_link_libraries(${target} PRIVATE kplatform kestrune_runtime_headers ${ARG_LIBS})
  # -z nodelete: a library stays mapped once loaded, even after the engine
  # frees it.  Threads of the libraries below (FluidSynth's OpenMP workers,
  # GLib) and the thread-local data of every thread would otherwise point into
  # unmapped code, which crashes at exit and under the leak checker.
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined -Wl,-z,nodelete)
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_RUNTIME_TARGETS ${target})
endfunction()

# kestrune_test(<name> SOURCES ... [LIBS ...] [TIMEOUT seconds] [THREADS gtest-filter])
# A GoogleTest program registered with CTest.  THREADS names the cases that
# run threads of their own or of the engine ("*" for all of them): CTest
# labels them "threads", the ThreadSanitizer build builds the program
# (target kestrune_threads_tests) and CI repeats them.
function(kestrune_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;THREADS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main kestrune_test_support ${ARG_LIBS})
  target_precompile_headers(${name} REUSE_FROM kestrune_test_headers)
  target_compile_definitions(${name} PRIVATE ${KESTRUNE_TEST_HEADER_DEFINITIONS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The build and source directories are compiled into the test support
  # library (BuildLibDir(), SourceDir(), ...), so no environment is needed.
  if(ARG_THREADS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_THREADS}"
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS threads)
    if(NOT ARG_THREADS STREQUAL "*")
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_THREADS}" PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    endif()
    set_property(GLOBAL APPEND PROPERTY KESTRUNE_THREAD_TESTS ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt,
# so a new subsystem's tests, benchmarks or fuzz targets need no edit here.
function(kestrune_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  # "support" holds what the others link, so it comes first.
  list(FIND children support at)
  if(at GREATER -1)
    list(REMOVE_AT children ${at})
    list(PREPEND children support)
  endif()
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
