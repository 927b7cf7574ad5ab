#pragma once
// cms_hashing: hashing, the content and the raw signature of CMS messages.
#include <cstdint>
#include <string>

#include "capi2_h.h"

namespace zrs {

// Hash of the buffer with the algorithm OID; output type 1 base64, 2 upper-case hex, other raw;
// size-query protocol on hashBuffer (5 when too small). 10 without OID, 23 without data.
int32_t HashData(TCryptoAPI20_DLL& dll, const void* data, uint32_t size, const std::string& hashOid, int32_t outType,
                 void* hashBuffer, int32_t& hashSize);
// SHA-1 of the bytes as 40 upper-case hex digits; empty when hashing fails.
std::u16string HashBufferSHA1Hex(TCryptoAPI20_DLL& dll, const void* data, uint32_t size);
// The content of a DER (or, for RemoveSignFromCMS, also base64) signed message, in place; 5 when
// it is longer than size. The signature is not verified.
int32_t RemoveSignFromCMSDer(TCryptoAPI20_DLL& dll, void* buffer, uint32_t& size);
int32_t RemoveSignFromCMS(TCryptoAPI20_DLL& dll, void* buffer, uint32_t& size);
// The encrypted digest of signer 0 under the size-query protocol (output type 1 raw, else hex).
int32_t GetPureSign(TCryptoAPI20_DLL& dll, const void* sign, uint32_t signSize, int32_t outType, void* out,
                    int32_t& outSize);

}  // namespace zrs
