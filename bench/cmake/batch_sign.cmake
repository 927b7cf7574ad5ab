# Registries signed on all cores: every engine type through signhub with 1 and 8 threads, one
# object per thread and one shared object, beside OpenSSL's own 8-thread scaling on the same key
# type. Key material comes from testsupport's engine kits, which report through GoogleTest.
if(TARGET signhub AND TARGET signhub_api)
  find_package(GTest REQUIRED)
  zrs_add_bench(batch_sign SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/batch_sign_bench.cpp
    LIBS signhub_api GTest::gtest OpenSSL::Crypto ${CMAKE_DL_LIBS})
  target_include_directories(bench_batch_sign PRIVATE ${CMAKE_SOURCE_DIR}/testsupport/include
    ${CMAKE_SOURCE_DIR}/engines/otp/include ${CMAKE_SOURCE_DIR}/standins/pkcs11/include)
  target_compile_definitions(bench_batch_sign PRIVATE OPENSSL_SUPPRESS_DEPRECATED)
  add_dependencies(bench_batch_sign signhub)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zrs_batch_sign_bench_deps)
endif()

function(zrs_batch_sign_bench_deps)
  foreach(lib libcryptoeng libeay32 ardeng rtPKCS11ECP jcPKCS11 jcPKCS11-2 winprov advapi32 crypt32 Cryptui ZrVK
              mproeng mespro3 ccomeng ccom ccomio otptokeng pwdeng textcodeeng remotesigneng)
    if(TARGET ${lib})
      add_dependencies(bench_batch_sign ${lib})
    endif()
  endforeach()
endfunction()
