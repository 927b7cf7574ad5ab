// sign_alg_compat: CheckSignAlgCompatible and the public-key algorithm OIDs it reads.
#include "sign_alg_compat.h"

#include <algorithm>
#include <initializer_list>

#include "cert_loading.h"
#include "framework/debug_log.h"
#include "capi_texts.h"
#include "platform/text.h"
#include "signing_context.h"
#include "local_stores.h"
#include "wrapper_cert_ops.h"

namespace zrs {

namespace {

// Decides whether signatures of the current user's key suit a partner's engine type, by sorting
// public-key algorithm OIDs into RSA, Message-PRO GOST and GOST families. CheckSignAlgCompatible
// finds the user's own certificate name, reads the key OID of that certificate and then that of
// the partner's UID, and passes both to SignAlgCompatible. Each lookup owns the certificate
// context it obtains and frees it once the OID is copied. Nonzero codes from the lookups are
// passed up unchanged.
bool In(std::string_view oid, std::initializer_list<std::string_view> family) {
  return std::find(family.begin(), family.end(), oid) != family.end();
}
bool IsRsa(std::string_view o) {
  return In(o, {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.2", "1.2.840.113549.1.1.3", "1.2.840.113549.1.1.4"});
}
bool IsMproGost(std::string_view o) { return In(o, {"1.3.6.1.4.1.5849.1.1.5", "1.3.6.1.4.1.5849.1.6.2"}); }
bool IsGost2001(std::string_view o) { return In(o, {"1.2.643.2.2.19", "1.2.643.2.2.20"}); }
bool IsGost2012(std::string_view o) { return In(o, {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.1.2"}); }
bool IsGost(std::string_view o) { return IsGost2001(o) || IsGost2012(o); }

// Returns a copy, so the OID outlives the certificate context that the callers free right
// afterwards. A null OID becomes an empty string.
std::string KeyOid(PCCERT_CONTEXT cert) {
  const char* oid = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  return oid ? oid : "";
}

}  // namespace

// Engine names must match exactly, and an unknown one gives false. Under "Ms Crypto API 2.0", Self
// 1.2.643.2.2.19 with Dest 1.2.643.7.1.1.1.1 passes because both are in the GOST family, while an
// RSA Self with that Dest fails. "Message-PRO" accepts a GOST Self whatever Dest is, "OpenSSL"
// looks at Self alone, and "ARD Token GOST" looks at neither.
bool SignAlgCompatible(std::u16string_view EngineName, std::string_view Self, std::string_view Dest) {
  if (EngineName == u"Message-PRO") return (IsMproGost(Self) && IsMproGost(Dest)) || IsGost(Self);
  if (EngineName == u"Ms Crypto API 2.0")
    return Self == Dest || (IsRsa(Self) && IsRsa(Dest)) || (IsMproGost(Self) && IsMproGost(Dest)) ||
           (IsGost(Self) && IsGost(Dest));
  if (EngineName == u"OpenSSL") return IsRsa(Self);
  return EngineName == u"ARD Token GOST";
}

int32_t GetPKeyAlgOIDByUID(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& Identifier, const std::u16string& UID,
                           std::string& PKeyAlgOID) {
  PKeyAlgOID.clear();
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = GetPublicKeyObjects(dll, Identifier, &UID, false, cert)) return r;
  PKeyAlgOID = KeyOid(cert);
  dll.Crypt()->CertFreeCertificateContext(cert);
  return 0;
}

// An empty name from a successful lookup is an error of its own, 31, so the certificate search
// never runs with an empty UID.
int32_t GetSelfPKeyAlgOID(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& Identifier, std::string& PKeyAlgOID) {
  PKeyAlgOID.clear();
  std::u16string self;
  int32_t r = GetCurrentCertName(dll, Identifier, self);
  CryptDebugOut(u"GetSelfPKeyAlgOID - GetCurrentCertName Result=" + plat::DecimalText(r));
  if (r) return r;
  if (self.empty()) {
    CryptDebugOut(u"GetSelfPKeyAlgOID - no SelfUID");
    return 31;
  }
  CryptDebugOut(u"GetSelfPKeyAlgOID - SelfUID=" + self);
  r = GetPKeyAlgOIDByUID(dll, Identifier, self, PKeyAlgOID);
  CryptDebugOut(u"GetSelfPKeyAlgOID - self GetPKeyAlgOIDByUID Result=" + plat::DecimalText(r) + u", SelfPKeyAlg=" +
                AnsiText(PKeyAlgOID));
  return r;
}

// Takes the OID from an encoded certificate in memory, with no lookup by UID. PKeyAlgOID is empty
// after a failure.
int32_t GetPKeyAlgOIDByCert(TCryptoAPI20_DLL& dll, const void* CertBuff, size_t CertSize, std::string& PKeyAlgOID) {
  PKeyAlgOID.clear();
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = FCreateCertContextByBuffer(dll, CertBuff, CertSize, cert)) return r;
  PKeyAlgOID = KeyOid(cert);
  dll.Crypt()->CertFreeCertificateContext(cert);
  return 0;
}

// bCompatible is false on every error too, so it is a verdict only when the result is 0. The
// user's own key is resolved first, and a failure there ends the check before the partner's
// certificate is looked up.
int32_t CheckSignAlgCompatible(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& Identifier,
                               const std::u16string& EngineName, const std::u16string& UID, bool& bCompatible) {
  bCompatible = false;
  CryptDebugOut(u"CheckSignAlgCompatible - Start EngineName=" + EngineName + u", UID=" + UID);
  std::string self, dest;
  if (int32_t r = GetSelfPKeyAlgOID(dll, Identifier, self)) return r;
  int32_t r = GetPKeyAlgOIDByUID(dll, Identifier, UID, dest);
  CryptDebugOut(u"CheckSignAlgCompatible - dest GetPKeyAlgOIDByUID Result=" + plat::DecimalText(r));
  if (r) return r;
  CryptDebugOut(u"CheckSignAlgCompatible - SelfPKeyAlg=" + AnsiText(self) + u",DestPKeyAlg=" + AnsiText(dest));
  bCompatible = SignAlgCompatible(EngineName, self, dest);
  CryptDebugOut(std::u16string(u"CheckSignAlgCompatible - Compatible=") + (bCompatible ? u"True" : u"False"));
  return 0;
}

}  // namespace zrs
