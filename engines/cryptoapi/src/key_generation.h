#pragma once
// key_generation: the wrapper's key generation in provider containers, for the engine's local
// and remote generation: a new key pair with its request, the re-keying of the current user,
// the free container number, and the check that an issued certificate fits the waiting key.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "keygen_params.h"
#include "pubkey_identifiers.h"

namespace zrs {

int32_t GenerateNewKeys(TCryptoAPI20_DLL& dll, TKeyGenParameters& params, uint32_t number, std::string& request,
                        const std::u16string& aContainerNameLocation, int32_t aIteratorLocation);
int32_t GenerateNewKeysForCurrentUser(TCryptoAPI20_DLL& dll, const std::u16string& aNewUID, TKeyGenParameters& params,
                                      const TPubKeyIdentifiers& ident, int32_t InLastReq, int32_t InLastLoad,
                                      bool bMakeNewSubject, std::string& request, std::u16string& keyReport);
uint32_t GetFreeContainerNameIteratorInThread(TCryptoAPI20_DLL& dll, const TKeyGenParameters& params,
                                              const std::u16string& aContainerNameLocation);
int32_t CheckNewKeyReady(TCryptoAPI20_DLL& dll, const void* cert, int32_t certLen, const TPubKeyIdentifiers& ident,
                         bool bInstall);
// The first word of a common name, upper-cased in Latin letters, with the date suffix of now.
std::u16string MakeNameFromCN(const std::u16string& cn);

}  // namespace zrs
