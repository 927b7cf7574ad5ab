add_custom_target(zrs_tsan_tests)

# Helpers shared by every module.

# A deliverable shared library: keeps its Windows-era name (no "lib" prefix added),
# exports only what is marked with the export macro, and carries a version record.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version_record.cpp.in ${CMAKE_BINARY_DIR}/generated/version_record.cpp @ONLY)
set(ZRS_VERSION_SOURCE ${CMAKE_BINARY_DIR}/generated/version_record.cpp)

function(zrs_add_shared_library name)
  add_library(${name} SHARED ${ARGN} ${ZRS_VERSION_SOURCE})
  target_link_libraries(${name} PRIVATE platform)
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  zrs_shared_link_options(${name})
endfunction()

# The link options of every shared library we ship or stand in: no undefined names, and the
# static libraries' names kept inside. clang keeps the sanitizer runtime in the executable: a
# sanitized library leaves its hooks for the program that loads it to resolve.
function(zrs_shared_link_options name)
  if(ZRS_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  else()
    target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL)
  endif()
endfunction()

# GoogleTest's header costs a test source more than most of its own code: it is compiled once
# per tree, and every test program reuses that copy (the flags of all test programs match).
function(zrs_test_pch_target)
  if(TARGET zrs_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/generated/test_pch_main.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "int main() { return 0; }\n")
  endif()
  add_executable(zrs_test_pch ${src})
  target_link_libraries(zrs_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(zrs_test_pch PRIVATE <gtest/gtest.h>)
endfunction()

# A GoogleTest executable of a module, registered with CTest, with the tests' support library.
# zrs_add_test(<name> [NO_PCH] SOURCES ... LIBS ... [LABELS ...] [LOCKS ...])
function(zrs_add_test name)
  if(NOT ZRS_TESTS)
    return()
  endif()
  # LOCKS: resources the tests hold while they run; ctest never runs two tests that name one at once.
  # NO_PCH: a program compiled with other code-generation flags (Qt's users get -fPIC) parses
  # GoogleTest's header itself.
  cmake_parse_arguments(T "NO_PCH" "" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zrs_testsupport GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_NO_PCH)
    zrs_test_pch_target()
    target_precompile_headers(${name} REUSE_FROM zrs_test_pch)
  endif()
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_LOCKS)
    list(APPEND props RESOURCE_LOCK "${T_LOCKS}")
  endif()
  if(props)
    list(PREPEND props PROPERTIES)
  endif()
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(zrs_tsan_tests ${name})
  endif()
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# A deliverable program, with its version record.
function(zrs_add_program name)
  add_executable(${name} ${ARGN} ${ZRS_VERSION_SOURCE})
  target_link_libraries(${name} PRIVATE platform)
endfunction()

# Includes every cmake/*.cmake of the current module (its further targets), in the module's scope.
macro(zrs_include_module_parts)
  file(GLOB _zrs_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/*.cmake)
  foreach(_zrs_part IN LISTS _zrs_parts)
    include(${_zrs_part})
  endforeach()
endmacro()

# A module that is one static library of src/*.cpp (headers in include/) with one test
# program of tests/*_test.cpp, plus the parts in cmake/*.cmake.
function(zrs_add_module_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC include)
  target_link_libraries(${name} PUBLIC platform)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(tests)
    zrs_add_test(${name}_tests SOURCES ${tests} ${ZRS_VERSION_SOURCE} LIBS ${name})
  endif()
endfunction()

# Limits a shared library's exports to the names given, less those in OMIT, through a linker
# version script: test builds of a stand-in drop chosen entry points this way.
# zrs_limit_exports(<target> EXPORTS <names...> [OMIT <names...>])
function(zrs_limit_exports target)
  cmake_parse_arguments(E "" "" "EXPORTS;OMIT" ${ARGN})
  set(names ${E_EXPORTS})
  if(E_OMIT)
    list(REMOVE_ITEM names ${E_OMIT})
  endif()
  list(JOIN names ";\n    " exported)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(WRITE ${map}.in "{\n  global:\n    ${exported};\n  local: *;\n};\n")
  configure_file(${map}.in ${map} COPYONLY)
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
endfunction()

# A libFuzzer target of a module, built only with ZRS_FUZZ: bin/fuzz_<name> from
# tests/fuzz/<name>_fuzz.cpp, with its seed corpus in tests/fuzz/corpus/<name>/.
# zrs_add_fuzz_target(<name> [PKI] LIBS ...)
function(zrs_add_fuzz_target name)
  if(NOT ZRS_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "PKI" "" "LIBS" ${ARGN})
  add_executable(fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/${name}_fuzz.cpp)
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  # testsupport/fuzz_files.h: the per-process folder and input parts of targets over files.
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/testsupport/include)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(zrs_fuzz_targets fuzz_${name})
  # PKI: the target makes its authority and certificates at start (testsupport/fuzz_pki.h).
  if(F_PKI)
    target_sources(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/testsupport/fuzz/fuzz_pki.cpp)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/testsupport/fuzz/fuzz_pki.cpp TARGET_DIRECTORY fuzz_${name}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    target_link_libraries(fuzz_${name} PRIVATE OpenSSL::Crypto)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZRS_FUZZ_TARGETS "${name} ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/${name}")
endfunction()
