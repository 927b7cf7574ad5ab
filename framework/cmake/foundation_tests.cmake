# Libraries and executables for the loader, debug-log and lock tests.
if(NOT ZRS_TESTS)
  return()
endif()

zrs_add_shared_library(dbgtest_a ${CMAKE_CURRENT_SOURCE_DIR}/tests/libs/loader_lib_a.cpp)
target_link_libraries(dbgtest_a PRIVATE framework)
zrs_add_shared_library(dbgtest_b ${CMAKE_CURRENT_SOURCE_DIR}/tests/libs/loader_lib_b.cpp)
target_link_libraries(dbgtest_b PRIVATE framework)
# A second copy of B with another identity, placed by the tests under the root's EXE folder.
zrs_add_shared_library(dbgtest_b_alt ${CMAKE_CURRENT_SOURCE_DIR}/tests/libs/loader_lib_b.cpp)
target_link_libraries(dbgtest_b_alt PRIVATE framework)
target_compile_definitions(dbgtest_b_alt PRIVATE LIB_B_IDENTITY=2)
if(TARGET framework_tests)
  add_dependencies(framework_tests dbgtest_a dbgtest_b dbgtest_b_alt)
endif()

zrs_add_test(framework_lock_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/locks/rw_sync_test.cpp
  LIBS framework
  LABELS tsan)
