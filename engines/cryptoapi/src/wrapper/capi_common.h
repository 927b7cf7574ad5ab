#pragma once
// capi_common: the result codes that the wrapper's routines and the engine both answer with, the
// encoding of every certificate, CRL and message they handle, and the OID of a UID location.
#include <cstdint>
#include <string>
#include <string_view>

#include "capi/cryptoapi.h"

namespace zrs {

// Result codes shared by the wrapper and the engine.
enum : int32_t {
  kCapiBadParams = 2,
  kCapiException = 3,
  kCapiBufferTooSmall = 5,
  kCapiFileError = 6,
  kCapiProviderNotFound = 9,
  kCapiFileUnreadable = 15,  // a certificate, request or CRL file
  kCapiBadTimeOut = 19,
  kCapiNoUIDLocation = 20,
  kCapiNullPointer = 23,
  kCapiUIDNotRead = 31,
  kCapiNoParamNumber = 61,
  kCapiNoAdvapi32 = 62,
  kCapiNoCrypt32 = 63,
  kCapiMissingFunctions = 64,
};

constexpr DWORD kCapiEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// "CN" and the other short names of a UID location become their OIDs; others stay as they are.
std::u16string UIDLocationToOID(std::u16string_view aLocation);

}  // namespace zrs
