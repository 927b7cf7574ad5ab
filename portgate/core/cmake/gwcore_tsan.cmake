# Lock tests of the log and the trusted-domain list, also run under ThreadSanitizer.
if(TARGET portgate_core)
  zrs_add_test(portgate_core_lock_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/tsan/core_locks.cpp
               LIBS portgate_core LABELS tsan)
endif()
