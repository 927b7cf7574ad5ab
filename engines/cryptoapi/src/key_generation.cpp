// key_generation: key generation in provider containers. The generation and the request
// encoding are not built yet: every call answers "not supported", so that the engine's
// generation flow ends in an orderly way.
#include "key_generation.h"

#include "framework/crypto_engine.h"
#include "framework/debug_log.h"

namespace zrs {

int32_t GenerateNewKeys(TCryptoAPI20_DLL&, TKeyGenParameters&, uint32_t, std::string& request, const std::u16string&,
                        int32_t) {
  request.clear();
  CryptDebugOut(u"GenerateNewKeys - key generation in containers is not available");
  return kNotSupported;
}

int32_t GenerateNewKeysForCurrentUser(TCryptoAPI20_DLL&, const std::u16string&, TKeyGenParameters&,
                                      const TPubKeyIdentifiers&, int32_t, int32_t, bool, std::string& request,
                                      std::u16string& keyReport) {
  request.clear();
  keyReport.clear();
  CryptDebugOut(u"GenerateNewKeysForCurrentUser - key generation in containers is not available");
  return kNotSupported;
}

uint32_t GetFreeContainerNameIteratorInThread(TCryptoAPI20_DLL&, const TKeyGenParameters&, const std::u16string&) {
  return 1;
}

int32_t CheckNewKeyReady(TCryptoAPI20_DLL&, const void*, int32_t, const TPubKeyIdentifiers&, bool) {
  return kNotSupported;
}

std::u16string MakeNameFromCN(const std::u16string& cn) { return cn; }

}  // namespace zrs
