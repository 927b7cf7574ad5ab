# Smart-card readers: the unit binds PC/SC at run time and takes only pcsclite's headers; its
# tests run a private PC/SC stack (scripts/pcsc-stack) and a test build of the unit that binds
# a winscard shim answering the reader attributes virtual readers lack.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCSCLITE REQUIRED libpcsclite)
target_include_directories(framework PRIVATE ${PCSCLITE_INCLUDE_DIRS})
# pcsclite's DWORD and BOOL are not the CryptoAPI stand-in's that the certificate sources use:
# the unit is compiled on its own, outside the unity batches.
set_source_files_properties(src/scard_info.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

set_property(GLOBAL PROPERTY ZRS_PCSCLITE_INCLUDE_DIRS ${PCSCLITE_INCLUDE_DIRS})

if(ZRS_TESTS)
  set(SCARD_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/scard)

  add_library(winscard_shim SHARED ${SCARD_TEST_DIR}/winscard_shim.cpp)
  target_include_directories(winscard_shim PRIVATE ${PCSCLITE_INCLUDE_DIRS})
  target_link_libraries(winscard_shim PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(winscard_shim PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET default)

  # The unit over the real stack.
  zrs_add_test(scard_tests SOURCES ${SCARD_TEST_DIR}/scard_stack_test.cpp ${SCARD_TEST_DIR}/pcsc_stack.cpp
                       ${SCARD_TEST_DIR}/lsan_suppressions.cpp
               LIBS framework ${PCSCLITE_LINK_LIBRARIES})
  if(TARGET scard_tests)
    target_include_directories(scard_tests PRIVATE ${PCSCLITE_INCLUDE_DIRS} ${SCARD_TEST_DIR})
    target_compile_definitions(scard_tests PRIVATE ZRS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()
endif()

# The tests with the Message-PRO stand-in (the unit as shipped, and the unit built to bind the
# shim in place of pcsclite): registered at the end of the configuration, when the stand-in's
# target exists (it lives in a later module).
function(zrs_scard_mespro_tests)
  if(NOT ZRS_TESTS OR NOT TARGET mespro3 OR NOT TARGET framework)
    return()
  endif()
  set(dir ${CMAKE_SOURCE_DIR}/framework/tests/scard)
  get_property(pcsc_include GLOBAL PROPERTY ZRS_PCSCLITE_INCLUDE_DIRS)
  zrs_add_test(scard_mespro_tests SOURCES ${dir}/scard_mespro_test.cpp ${dir}/pcsc_stack.cpp ${dir}/lsan_suppressions.cpp
               LIBS framework)
  zrs_add_test(scard_shim_tests
               SOURCES ${dir}/scard_attributes_test.cpp ${dir}/pcsc_stack.cpp ${dir}/lsan_suppressions.cpp
                       ${CMAKE_SOURCE_DIR}/framework/src/scard_info.cpp
               LIBS framework)
  foreach(t scard_mespro_tests scard_shim_tests)
    target_include_directories(${t} PRIVATE ${pcsc_include} ${dir})
    target_compile_definitions(${t} PRIVATE ZRS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_dependencies(${t} mespro3)
  endforeach()
  target_compile_definitions(scard_shim_tests PRIVATE ZRS_WINSCARD_LIBRARY=u"winscard_shim")
  add_dependencies(scard_shim_tests winscard_shim)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zrs_scard_mespro_tests)
