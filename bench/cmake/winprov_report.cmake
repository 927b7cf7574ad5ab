# The CryptoAPI engine's certificate report over the CryptoAPI stand-in: 10 000 reports against
# X509_print_ex of OpenSSL over the same DER.
if(TARGET winprovcore AND TARGET crypt32)
  zrs_add_bench(winprov_report SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/winprov_report_bench.cpp LIBS winprovcore framework OpenSSL::Crypto)
  add_dependencies(bench_winprov_report advapi32 crypt32)
endif()
