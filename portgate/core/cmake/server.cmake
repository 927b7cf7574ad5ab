# The listeners, the TLS material and the Local Storage writer use the system's OpenSSL and SQLite.
find_package(SQLite3 REQUIRED)
target_link_libraries(portgate_core PUBLIC OpenSSL::SSL OpenSSL::Crypto SQLite::SQLite3 Threads::Threads)
# Questions to the user are bounded per site: libpsl over Debian's public suffix list.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPSL REQUIRED IMPORTED_TARGET libpsl)
target_link_libraries(portgate_core PRIVATE PkgConfig::LIBPSL)
if(TARGET portgate_core_tests)
  # The tests load the command library from the program's folder, as the gateway does.
  add_dependencies(portgate_core_tests signbridge)
  # The browser test makes its certificates with the start script, as users do.
  target_compile_definitions(portgate_core_tests PRIVATE ZRS_RUN_GATEWAY="${CMAKE_SOURCE_DIR}/scripts/run-gateway")
endif()

# The concurrency test, also run under ThreadSanitizer.
zrs_add_test(portgate_server_tsan_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/tsan/server_concurrency_test.cpp
             LIBS portgate_core LABELS tsan)
if(TARGET portgate_server_tsan_tests)
  add_dependencies(portgate_server_tsan_tests signbridge)
endif()

# The key's pass phrase goes to the user's Secret Service, or sealed with the user's data
# protection to a file.
target_link_libraries(portgate_core PRIVATE platform_protect)
