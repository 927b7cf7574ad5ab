// mpro_checks: whether the own key is ready for use without loading it, and whether a signature of
// the own key can be checked by another engine type (by the algorithms of the two certificates).
#include <string>

#include "framework/cr_types.h"
#include "mpro_h.h"
#include "platform/text.h"

namespace zrs {

namespace {
// The library's names of GOST public keys and their OIDs (Message-PRO and CryptoPro numbering).
struct TAlgOID {
  const char* name;
  const char* oid;
};
constexpr TAlgOID kAlgOIDs[] = {{"R3410", "1.3.6.1.4.1.5849.1.1.5"},
                                {"R3410-CP", "1.2.643.2.2.20"},
                                {"ECR3410", "1.3.6.1.4.1.5849.1.6.2"},
                                {"ECR3410-CP", "1.2.643.2.2.19"}};
}  // namespace

std::string MProAlgorithmOID(const std::string& libraryName) {
  const std::string upper = plat::Cp1251UpperStr(libraryName);
  for (const auto& a : kAlgOIDs)
    if (upper == a.name) return a.oid;
  return upper;
}

bool MProSignAlgCompatible(const std::u16string& engineType, const std::string& own, const std::string& other) {
  if (engineType == u"Message-PRO") return own == other || IsMProGostAlgOID(own) || IsCProGostAlgOID(own);
  if (engineType == u"Ms Crypto API 2.0") return IsCProGostAlgOID(own) || (IsMProGostAlgOID(own) && IsMProGostAlgOID(other));
  return engineType == u"ARD Token GOST";
}

int32_t TMProDLL::GetCheckedUID(TTime, std::u16string& UID) {
  TMProLibrary& f = MPro();
  Log(u"Try MesproCache.BeginRead. GetCheckedUID");
  TReadLock lock(MesproCache);
  Log(u"MesproCache.BeginRead. GetCheckedUID");
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  if (int32_t r = InitializeThreadData()) return r;
  // The key and the certificate belong together and the device is usable; nothing is loaded.
  if (int32_t r = RepaireCryptoParamsForContext(true)) return r;
  if (int32_t r = CheckSelfPrivateKeyPresent(nullptr)) return r;
  if (int32_t r = CheckHardwareDigestReader()) return r;
  std::u16string uid;
  if (int32_t r = GetCurrentUID(uid)) return r;
  UID = uid;
  return 0;
}

int32_t TMProDLL::GetCertAlgOID(const std::u16string& UID, std::string& OID, TTime NewSKeyTimeOut) {
  std::string cert;
  if (int32_t r = GetCertificateByUID(NewSKeyTimeOut, UID, cert)) return r;
  TMProLibrary& f = MPro();
  char* name = ZRS_OUTSIDE_CALL(f, GetCertPublicKeyAlgorithmBuffer, cert.data(), static_cast<int32_t>(cert.size()));
  if (!name) return ZRS_OUTSIDE_CALL(f, GetMessageProLastError);
  const std::string text = name;
  ZRS_OUTSIDE_CALL(f, FreeBuffer, name);
  OID = MProAlgorithmOID(text);
  return 0;
}

int32_t TMProDLL::CheckSignAlgCompatible(TTime NewSKeyTimeOut, const std::u16string& EngineName,
                                         const std::u16string& UID, bool& bCompatible) {
  bCompatible = false;
  if (EngineName == u"OpenSSL") return 0;
  std::u16string own;
  if (int32_t r = GetCurrentUID(own)) return r;
  std::string a, b;
  if (int32_t r = GetCertAlgOID(own, a, NewSKeyTimeOut)) return r;
  if (int32_t r = GetCertAlgOID(UID, b, NewSKeyTimeOut)) return r;
  bCompatible = MProSignAlgCompatible(EngineName, a, b);
  return 0;
}

}  // namespace zrs
