# Base64: our coders against OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock.
if(TARGET framework)
  zrs_add_bench(base64 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/base64_bench.cpp LIBS framework OpenSSL::Crypto)
endif()
