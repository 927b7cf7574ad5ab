#pragma once
// cms_messages: verification of detached PKCS#7 signatures and removal of attached ones.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "pubkey_identifiers.h"

namespace zrs {

int32_t VerifySign(TCryptoAPI20_DLL& dll, const void* aBuffer, uint32_t aBufSize, const void* aSign,
                   uint32_t aSignSize, const TPubKeyIdentifiers& ident, int32_t aOutType, std::u16string& aSignerName,
                   bool& aSignWOCert);
int32_t RemoveSign(TCryptoAPI20_DLL& dll, void* aBuffer, uint32_t& aBufSize, const TPubKeyIdentifiers& ident,
                   std::u16string& aSignerName);

}  // namespace zrs
