#pragma once
// gost_key_transfer: a key for a GOST token container made outside it and handed in. The key
// pair is generated exportable in a verification context and moved into the target container
// under a key agreed between two ephemeral keys, one on each side, so that the token only ever
// receives a wrapped private key.
#include <cstdint>

#include "capi2_h.h"

namespace zrs {

// CryptGetKeyParam of the parameter from the source key (size query, then the value) and
// CryptSetKeyParam of it on the destination: 0 or the CryptoAPI error.
int32_t CopyDHKeyParam(TCryptoAPI20_DLL& dll, DWORD Param, HCRYPTKEY Src, HCRYPTKEY Dst);

// The exchange key of the target context's container, made by the transfer with the
// generation flags (the container key is exportable only when the flags say so): 0 or the
// CryptoAPI error of the failed step.
int32_t GenerateKeyAndWriteItInContext(TCryptoAPI20_DLL& dll, HCRYPTPROV Target, HCRYPTKEY& Key, DWORD Flags);

// Key generation goes through the transfer: the wrapper's worker-thread rule holds (need-thread
// flag, "TOKEN" in the provider name) and the provider is a GOST R 34.10-2001/2012 one.
bool GeneratesKeyThroughTransfer(const TCryptoAPI20_DLL& dll);

}  // namespace zrs
