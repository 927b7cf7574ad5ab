#pragma once
/* The record that the one-time-password engines ("eToken Pass", "Password", "SMS") share with
   the host's four password callbacks, and the callback types. Plain C, so that hosts in any
   language compile against it.

   Flow of one signature: the engine fills version, otpType, UID, VisualInfo and CryptoEngine and
   calls the host's get-password callback, which writes pswID (the identifier of the one-time
   password). The engine then calls the input callback, which asks the user, writes psw and may
   call the check callback it is given; that one fills PasswordCert with the certificate of the
   typed password for the host's check callback. A host reports failures in Error.

   Set the callbacks with Import(engine, 15, kind, function, 0), kind 1 to 4 below. */
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define OTP_STDCALL __stdcall
#else
#define OTP_STDCALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TOTPPasswordInput {
  int32_t version;               /* 1 */
  const char* otpType;           /* the engine's sign-type tag: "ETOKEN", "TANKEY" or "SMS" */
  const char16_t* UID;           /* the signer's UID */
  const char16_t* VisualInfo;    /* the text the user confirms */
  int32_t SignTimeOut;           /* always 0 */
  char pswID[129];               /* host: identifier of the one-time password, zero-terminated */
  char psw[35];                  /* host: the typed password, zero-terminated */
  const char* PasswordCert;      /* during the check callback: base64 certificate of psw */
  void* CryptoEngine;            /* the engine object */
  char16_t Error[256];           /* host: an error text, zero-terminated */
} TOTPPasswordInput;

typedef TOTPPasswordInput* POTPPasswordInput;

typedef int32_t(OTP_STDCALL* TOTPGetPassword)(POTPPasswordInput pPswInput);
typedef int32_t(OTP_STDCALL* TOTPFreePassword)(POTPPasswordInput pPswInput);
typedef int32_t(OTP_STDCALL* TOTPCheckPassword)(POTPPasswordInput pPswInput);
typedef int32_t(OTP_STDCALL* TOTPCheckPasswordCallBack)(POTPPasswordInput pPswInput);
typedef int32_t(OTP_STDCALL* TOTPInputPassword)(POTPPasswordInput pPswInput,
                                                 TOTPCheckPasswordCallBack otpCheckPasswordCallBack);

/* Kinds of Import key 15 (SetCallBackFunction). */
enum {
  OTP_CALLBACK_GET_PASSWORD = 1,
  OTP_CALLBACK_FREE_PASSWORD = 2,
  OTP_CALLBACK_INPUT_PASSWORD = 3,
  OTP_CALLBACK_CHECK_PASSWORD = 4
};

/* An input callback that returns this value means the user cancelled. */
#define OTP_INPUT_CANCELLED 1

#ifdef __cplusplus
}
#endif

#if defined(_WIN32) && !defined(_WIN64)
/* The 32-bit Windows record is fixed at 704 bytes. */
#include <stddef.h>
#ifdef __cplusplus
#define OTP_STATIC_ASSERT static_assert
#else
#define OTP_STATIC_ASSERT _Static_assert
#endif
OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, version) == 0, "version");
OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, otpType) == 4, "otpType");
OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, UID) == 8, "UID");
OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, VisualInfo) == 12, "VisualInfo");
OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, SignTimeOut) == 16, "SignTimeOut");
OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, pswID) == 20, "pswID");
OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, psw) == 149, "psw");
OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, PasswordCert) == 184, "PasswordCert");
OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, CryptoEngine) == 188, "CryptoEngine");
OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, Error) == 192, "Error");
OTP_STATIC_ASSERT(sizeof(TOTPPasswordInput) == 704, "size");
#undef OTP_STATIC_ASSERT
#endif
