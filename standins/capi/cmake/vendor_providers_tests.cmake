# Tests of the vendor provider types (Tumar CSP, Avest): their key families, the Avest keyed
# hash against OpenSSL's HMAC, and the Tumar key parameter.
zrs_add_test(capi_vendor_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/vendor_providers_test.cpp ${ZRS_VERSION_SOURCE}
             LIBS platform capi_headers)
if(TARGET capi_vendor_tests)
  add_dependencies(capi_vendor_tests advapi32 crypt32)
endif()
