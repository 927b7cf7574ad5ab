# The one-time-password arithmetic against outside references: the OpenSSL GOST engine and
# librhash for the hash, OpenSSL BN for the modular power.
if(TARGET otpmath)
  find_library(ZRS_RHASH_LIB rhash REQUIRED)
  zrs_add_bench(otp SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/otp_bench.cpp
    LIBS otpmath OpenSSL::Crypto ${ZRS_RHASH_LIB})
endif()
