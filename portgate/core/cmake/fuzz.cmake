# Fuzz targets of what the gateway reads from pages and settings (ZRS_FUZZ builds only).
zrs_add_fuzz_target(http_request LIBS portgate_core)
zrs_add_fuzz_target(domains LIBS portgate_core)
# The gateway's own settings: its INI file and its sealed pass-phrase file.
zrs_add_fuzz_target(gateway_files LIBS portgate_core)
# Files read back from disk: the OpenSSL engine's secret-key files (its part is a unit of its
# own, over the headers of the library it binds), the registry's value files, the TLS material
# and the browser's Local Storage records.
if(TARGET osslengine)
  zrs_add_fuzz_target(stored_files PKI LIBS portgate_core osslengine)
  if(TARGET fuzz_stored_files)
    target_sources(fuzz_stored_files PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/stored_files_ossl.cpp)
    target_include_directories(fuzz_stored_files PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz)
    if(TARGET libeay32)
      add_dependencies(fuzz_stored_files libeay32)
    endif()
  endif()
endif()
