# Key containers and certificate store files under two writing processes and kill -9.
zrs_add_test(capi_container_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/container_files_test.cpp ${ZRS_VERSION_SOURCE}
             LIBS platform capi_headers OpenSSL::Crypto)
if(TARGET capi_container_tests)
  add_dependencies(capi_container_tests advapi32 crypt32)
endif()
