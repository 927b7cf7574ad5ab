// TMPro2xCryptoEngine: signers configured in the "СФТ Банк-Клиент" application. The engine
// searches the application's signing contexts for the certificate with the expected subject and
// uses the keys configured there instead of its own.
#include <string>

#include "framework/boundary_guard.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "framework/text_trim.h"
#include "intpro.h"
#include "mpro2x_engine.h"
#include "mpro2x_operation.h"
#include "platform/text.h"

namespace zrs {

namespace {
constexpr int32_t kMProNoSigner = -142;
constexpr int32_t kMProRestrictedEKU = -132;
}  // namespace

TMProSecKeysParams TMPro2xCryptoEngine::IntProParams(const TInterProContext& context) const {
  // The engine's own set supplies the signing options and algorithms; the context the files.
  TMProSecKeysParams p = BuildParams();
  p.SelfCert = context.Certificate;
  p.UseRealSecKey = !Trim16(context.PSeSecretKey).empty();
  p.IniSecDir = p.UseRealSecKey ? context.PSeSecretKey : context.PSeDir;
  p.RealSecKey = p.UseRealSecKey ? context.PSeSecretKey : std::u16string();
  p.TokenPrefix = GetTokenPrefix(p.IniSecDir);
  p.TokenSlot = -1;
  if (!p.UseRealSecKey) p.IniSecDir = p.TokenPrefix.empty() ? ExpandRootDir(p.IniSecDir) : NormalizeTokenPath(p.IniSecDir);
  p.CADir = ExpandRootDir(ParamValue(mpCADirectory));
  p.CRLDir = ExpandRootDir(ParamValue(mpCRLDirectory));
  p.UseHardwareDigest = false;
  p.TokenID.clear();
  p.PubDir.clear();
  p.RealSecDir.clear();
  return p;
}

int32_t TMPro2xCryptoEngine::IntProFindSigner(TMProDLL*& wrapper, TMProSecKeysParams& signerParams,
                                              TMProKeyGenParams* record, const std::u16string& SearchDir,
                                              const void* reqBuff, int32_t reqSize) {
  TInterProConfig config;
  if (int32_t r = config.Initialize(SearchDir)) return r;
  if (record) *record = BuildKeyGenParams();
  int32_t result = kMProNoSigner;
  for (int32_t file = 0; file < config.ConfigCount(); ++file) {
    config.ReadConfig(file);
    for (int32_t n = 1; n <= config.ContextCount(); ++n) {
      config.ReadContext(n);
      if (config.Context().UsePSE != 1) continue;
      signerParams = IntProParams(config.Context());
      if (int32_t r = GetCryptoAPIFor(signerParams, wrapper)) return r;
      TMProOptionsScope options(signerParams);
      bool allowed = false;
      bool match;
      if (reqBuff)
        match = wrapper->IntProMatchRequest(reqBuff, reqSize, allowed);
      else if (record)
        match = wrapper->IntProMatchParams(*record, allowed);
      else
        return result;
      if (match) return allowed ? 0 : kMProRestrictedEKU;
    }
  }
  return result;
}

int32_t TMPro2xCryptoEngine::ExportIntProExist(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void*,
                                               int32_t&) {
  return GuardedCall("ExportIntProExist", this, kMProException, [&] {
    TMProCallbackScope callbacks(Callbacks());
    std::u16string searchDir;
    if (aParamData && aParamDataSize > 1 && aParamDataSize % 2 == 0)
      searchDir.assign(static_cast<const char16_t*>(aParamData), static_cast<size_t>(aParamDataSize / 2));
    TMProKeyGenParams record;
    TMProDLL* signer = nullptr;
    TMProSecKeysParams signerParams;
    int32_t r = IntProFindSigner(signer, signerParams, &record, searchDir, nullptr, 0);
    if (r == 0 && (aFlags & 1) && signer) {
      TMProOptionsScope options(signerParams);
      r = signer->VerifySigner(KeyTimeOut());
      WriteDetailErrors(r);
    }
    return r;
  });
}

int32_t TMPro2xCryptoEngine::ExportPKCS10ToCMS(int32_t aFlags, const void* aParamData, int32_t aParamDataSize,
                                               void* aData, int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return kMProBadArgument;
  return Operation("ExportPKCS10ToCMS", true, [&](TMProDLL& own, TMProDLL::TTime t) {
    if (auto done = CheckOutCapacity(kMProBadArgument, static_cast<int64_t>(aParamDataSize) + GetMaxSignAddition(),
                                     aData, aDataSize))
      return *done;
    TMProDLL* signer = &own;
    TMProSecKeysParams signerParams = BuildParams();
    if (aFlags == 1)
      if (int32_t r = IntProFindSigner(signer, signerParams, nullptr, std::u16string(), aParamData, aParamDataSize))
        return r;
    TMProOptionsScope options(signerParams);
    return signer->CertReqToCMS(t, aParamData, aParamDataSize, aData, aDataSize);
  });
}

}  // namespace zrs
