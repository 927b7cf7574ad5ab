# The one-time-password engine libraries: one engine code base (otpengine) built three times,
# each library with its own engine class.
if(NOT TARGET framework)
  return()
endif()
set(OTP_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

file(GLOB OTP_ENGINE_SOURCES CONFIGURE_DEPENDS ${OTP_DIR}/src/engine/*.cpp)
add_library(otpengine STATIC ${OTP_ENGINE_SOURCES})
target_include_directories(otpengine PUBLIC ${OTP_DIR}/include ${OTP_DIR}/src/engine)
target_link_libraries(otpengine PUBLIC otpmath framework)
set_target_properties(otpengine PROPERTIES POSITION_INDEPENDENT_CODE ON)

set(OTP_ENGINE_LIBRARIES otptokeng pwdeng textcodeeng)
set(OTP_ENGINE_CLASS_otptokeng TEPassEngine)
set(OTP_ENGINE_CLASS_pwdeng TPassEngine)
set(OTP_ENGINE_CLASS_textcodeeng TSMSEngine)
foreach(lib IN LISTS OTP_ENGINE_LIBRARIES)
  zrs_add_shared_library(${lib} ${OTP_DIR}/src/libs/otp_exports.cpp)
  target_compile_definitions(${lib} PRIVATE OTP_ENGINE_CLASS=${OTP_ENGINE_CLASS_${lib}})
  target_link_libraries(${lib} PRIVATE otpengine)
  zrs_engine_library_exports(${lib})
endforeach()

if(ZRS_TESTS)
  # Unit tests of the formats and the engine object, linked with the engine code.
  file(GLOB OTP_ENGINE_UNIT_TESTS CONFIGURE_DEPENDS ${OTP_DIR}/tests/engine/unit_*.cpp)
  if(OTP_ENGINE_UNIT_TESTS)
    zrs_add_test(otp_engine_unit_tests SOURCES ${OTP_ENGINE_UNIT_TESTS} LIBS otpengine)
  endif()
  # Signing and verifying from several threads, also run under ThreadSanitizer.
  zrs_add_test(otp_engine_concurrency_tests SOURCES ${OTP_DIR}/tests/engine/tsan/otp_engine_concurrency.cpp
               LIBS otpengine LABELS tsan)
  # The host tests know only the exports of signhub and of the three libraries.
  file(GLOB OTP_HOST_TESTS CONFIGURE_DEPENDS ${OTP_DIR}/tests/engine/host_*.cpp)
  if(OTP_HOST_TESTS AND TARGET signhub)
    zrs_add_test(otp_host_tests SOURCES ${OTP_HOST_TESTS} LIBS signhub_api otpmath OpenSSL::Crypto)
    target_include_directories(otp_host_tests PRIVATE ${OTP_DIR}/include ${OTP_DIR}/tests ${CMAKE_SOURCE_DIR}/framework/tests)
    # The GOST digest of the reference comes through OpenSSL's ENGINE interface.
    target_compile_definitions(otp_host_tests PRIVATE OPENSSL_SUPPRESS_DEPRECATED)
    add_dependencies(otp_host_tests signhub ${OTP_ENGINE_LIBRARIES})
  endif()
endif()
