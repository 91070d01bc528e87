# Shared build helpers: warnings, sanitizers, shared libraries with an exact
# export list, tests and fuzz targets.

include_guard(GLOBAL)

function(zelk_optional_subdirectory dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endfunction()

# Adds every immediate subfolder that has a CMakeLists.txt (tests, fuzz and
# bench collect their areas this way so each area owns its own list).
function(zelk_add_all_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}"
       "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}"
       AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

add_library(zelk_warnings INTERFACE)
target_compile_options(zelk_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wimplicit-fallthrough -Wno-missing-field-initializers)

if(ZELK_SANITIZE)
  set(_zelk_san_flags -fsanitize=${ZELK_SANITIZE} -fno-omit-frame-pointer)
  if(ZELK_SANITIZE MATCHES "undefined")
    list(APPEND _zelk_san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_zelk_san_flags})
  add_link_options(-fsanitize=${ZELK_SANITIZE})
endif()

# The fuzz build instruments every library for coverage, not only the fuzz
# targets' own files: libFuzzer can only steer towards code it sees. The
# targets themselves link the libFuzzer driver (zelk_add_fuzzer). On top of
# `undefined` (which has float-cast-overflow) it checks what clang leaves
# out of that group but a codec can get wrong with hostile input: division
# of floats by zero (sound transforms, rate arithmetic) and implicit
# conversions to a narrower integer that change the value (sample and pixel
# stores; the code casts where it truncates on purpose, and valid files
# never trip it). unsigned-shift-base stays off: shifting bits out of an
# unsigned value is defined and meant in hashes and bit readers.
# Every check stops the run at the first report.
if(ZELK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZELK_FUZZ needs clang (use the fuzz preset)")
  endif()
  set(_zelk_fuzz_checks float-divide-by-zero,implicit-integer-truncation)
  add_compile_options(-fsanitize=fuzzer-no-link -fsanitize=${_zelk_fuzz_checks}
                      -fno-sanitize-recover=all -fno-omit-frame-pointer -gline-tables-only)
  add_link_options(-fsanitize=${_zelk_fuzz_checks})
endif()

# zelk_internal_library(name SOURCES ... [DEPS ...]): a static, PIC library
# of internal code. Shared deliverables take it whole (see zelk_shared_library).
function(zelk_internal_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/include")
  target_link_libraries(${name} PRIVATE zelk_warnings ${A_DEPS} PUBLIC ${A_PUBLIC_DEPS})
endfunction()

# zelk_shared_library(name EXPORTS file LIBS ...): a deliverable .so that
# exports exactly the names listed in the exports file, one per line.
function(zelk_shared_library name)
  cmake_parse_arguments(A "" "EXPORTS" "LIBS;SOURCES" ${ARGN})
  file(STRINGS "${A_EXPORTS}" _names REGEX "^[A-Za-z_]")
  set(_script "${CMAKE_CURRENT_BINARY_DIR}/${name}.map")
  set(_text "{\n  global:\n")
  foreach(n IN LISTS _names)
    string(APPEND _text "    ${n};\n")
  endforeach()
  string(APPEND _text "  local: *;\n};\n")
  file(WRITE "${_script}" "${_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${A_EXPORTS}")
  # The code comes whole from the internal libraries; the library itself
  # needs at least one source of its own.
  set(_stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_library.cpp")
  if(NOT EXISTS "${_stub}")
    file(WRITE "${_stub}" "// ${name}: everything is linked in from internal libraries.\n")
  endif()
  add_library(${name} SHARED ${A_SOURCES} "${_stub}")
  foreach(lib IN LISTS A_LIBS)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
  target_link_options(${name} PRIVATE "-Wl,--version-script=${_script}")
  # clang leaves the sanitizer runtime to the program, so its symbols stay
  # undefined in a sanitized shared library.
  if(NOT (ZELK_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${name} PROPERTIES LINK_DEPENDS "${_script}")
  set_property(TARGET ${name} PROPERTY ZELK_EXPORTS_FILE "${A_EXPORTS}")
  if(ZELK_BUILD_TESTS AND NOT ZELK_TEST_LABEL)
    add_test(NAME exports.${name}
             COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${name}> -DEXPORTS=${A_EXPORTS}
                     -P "${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake")
  endif()
endfunction()

# zelk_add_test(name SOURCES ... LIBS ... [LABELS ...]): one GoogleTest binary.
function(zelk_add_test name)
  cmake_parse_arguments(A "NO_DISCOVER" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(ZELK_TEST_LABEL AND NOT ZELK_TEST_LABEL IN_LIST A_LABELS)
    return()
  endif()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE zelk_warnings ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/tests")
  set(_props ENVIRONMENT "ZELK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(A_LABELS)
    list(APPEND _props LABELS "${A_LABELS}")
  endif()
  # NO_DISCOVER: the caller registers the program itself (for example
  # under xvfb-run).
  if(NOT A_NO_DISCOVER)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${_props})
  endif()
endfunction()

# zelk_add_fuzzer(name SOURCES ... LIBS ...): a libFuzzer target (clang,
# ZELK_FUZZ=ON) and, in every build, a replay program registered as a test
# that runs the seed corpus in fuzz/corpus/<name>/.
function(zelk_add_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(ZELK_FUZZ)
    add_executable(fuzz_${name} ${A_SOURCES})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${A_LIBS})
    target_include_directories(fuzz_${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/include")
  endif()
  if(ZELK_BUILD_TESTS AND (NOT ZELK_TEST_LABEL OR ZELK_TEST_LABEL STREQUAL "fuzz"))
    add_executable(replay_${name} ${A_SOURCES} "${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp")
    target_link_libraries(replay_${name} PRIVATE ${A_LIBS})
    target_include_directories(replay_${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/include")
    add_test(NAME fuzz_replay.${name}
             COMMAND replay_${name} "${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}")
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz)
  endif()
endfunction()
