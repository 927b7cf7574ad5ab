# The CryptoAPI engine's warm SignData through signhub against CryptSignMessage straight on the
# CryptoAPI stand-in, with the same key, certificate and data; VerifyData beside OpenSSL's
# CMS_verify on the same material.
if(TARGET signhub AND TARGET winprov AND TARGET advapi32 AND TARGET crypt32)
  zrs_add_bench(winprov SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/winprov_bench.cpp LIBS platform capi_headers OpenSSL::Crypto)
  target_compile_definitions(bench_winprov PRIVATE OPENSSL_SUPPRESS_DEPRECATED)
  target_include_directories(bench_winprov PRIVATE ${CMAKE_SOURCE_DIR}/framework/include ${CMAKE_SOURCE_DIR}/signhub/include)
  add_dependencies(bench_winprov signhub winprov advapi32 crypt32)
endif()
