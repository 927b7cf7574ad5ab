// mpro_intpro: the match of a bank-client signer's certificate against a subject.
#include <string>
#include <utility>

#include "mpro_h.h"
#include "mpro_keygen.h"
#include "mpro_lib_blocks.h"
#include "platform/text.h"

namespace zrs {

namespace {
// Decides whether the wrapper's own certificate carries the same common name and organisation as a
// given subject. IntProMatchRequest reads both attributes from a request held in memory and passes
// them on as a key generation record; IntProMatchParams reads the same two from the own
// certificate and compares them. Both use ReadNameAndOrganization, so the attributes are fetched
// alike on each side. A second answer, by reference, tells whether the certificate's extended key
// usage passes the configured restriction.
constexpr char kOidCommonName[] = "2.5.4.3";
constexpr char kOidOrganization[] = "2.5.4.10";

// The common name and the organisation of a DER name; an absent or unreadable one stays empty.
void ReadNameAndOrganization(TMProDLL& w, const std::string& name, const std::u16string& prefix, std::u16string& cn,
                             std::u16string& o) {
  for (auto [oid, value] : {std::pair<const char*, std::u16string*>{kOidCommonName, &cn}, {kOidOrganization, &o}}) {
    const int32_t r = w.GetNameAttribute(name, oid, *value);
    // A missing attribute and a failed read differ only in the log line; in both cases the loop
    // goes on to the next attribute.
    if (r == MP_E_PARAM_NOT_FOUND)
      w.Log(prefix + u" - No X509 Attribute " + plat::Utf8ToUtf16(oid));
    else if (r != 0)
      w.Log(prefix + u" - Error " + plat::DecimalText(r) + u" on FGetX509NameAttribute " + plat::Utf8ToUtf16(oid));
  }
}
}  // namespace

bool TMProDLL::IntProMatchParams(const TMProKeyGenParams& KeyGenParams, bool& bMatchRestritedEKU) {
  const std::u16string prefix = u"IntProMatchParams";
  const TMProSecKeysParams p = Params();
  Log(prefix + u" - Start " + p.SelfCert);
  // Cleared before the first step that can fail, so each early return leaves it false.
  bMatchRestritedEKU = false;
  std::u16string cn, o, eku;
  {
    MP_CERT_CTX* raw = nullptr;
    if (int32_t r = GetSelfCertificateContext(raw)) {
      Log(prefix + u" - Error " + plat::DecimalText(r) + u" on GetSelfCertificateContext");
      return false;
    }
    TCertContext ctx(raw);
    TLibBuffer subject;
    if (int32_t r = ctx.Param(MP_CTX_SUBJECT_NAME, 0, subject)) {
      Log(prefix + u" - Error " + plat::DecimalText(r) + u" on FMP_GetCertificateContextParam");
      return false;
    }
    ReadNameAndOrganization(*this, subject.Bytes(), prefix, cn, o);
    GetExtKeyUsageByContext(ctx.ctx, eku);
  }
  Log(prefix + u" - CN=" + cn);
  Log(prefix + u" - O=" + o);
  const bool match = plat::SameText16(cn, KeyGenParams.CommonName) && plat::SameText16(o, KeyGenParams.Organization);
  // True here means that no restricted usage was found. It is worked out whatever the name
  // comparison gave, so the two answers are independent.
  bMatchRestritedEKU = IsEKUAllowed(p.Sign_EKU_restriction, eku);
  Log(prefix + u" - Finish " + (match ? u"True" : u"False"));
  return match;
}

bool TMProDLL::IntProMatchRequest(const void* reqBuff, int32_t reqSize, bool& bMatchRestritedEKU) {
  const std::u16string prefix = u"IntProMatchRequest";
  TMProLibrary& f = MPro();
  Log(prefix + u" - Start " + Params().SelfCert);
  bMatchRestritedEKU = false;
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  EnsureInitialized();
  // Declared outside the block, because the names copied into it must outlive the request context
  // and the subject buffer.
  TMProKeyGenParams record;
  {
    TRequestContext ctx(ZRS_OUTSIDE_CALL(f, MP_GetRequestContext, MP_ID_BUFFER, reqBuff, reqSize));
    if (!ctx.ctx) {
      Log(prefix + u" - Error " + plat::DecimalText(ZRS_OUTSIDE_CALL(f, GetMessageProLastError)) +
          u" on MP_GetRequestContext");
      return false;
    }
    TLibBuffer subject;
    if (int32_t r = ctx.Param(MP_CTX_SUBJECT_NAME, subject)) {
      Log(prefix + u" - Error " + plat::DecimalText(r) + u" on FMP_GetRequestContextParam");
      return false;
    }
    ReadNameAndOrganization(*this, subject.Bytes(), prefix, record.CommonName, record.Organization);
  }
  Log(prefix + u" - CN=" + record.CommonName);
  Log(prefix + u" - O=" + record.Organization);
  return IntProMatchParams(record, bMatchRestritedEKU);
}

}  // namespace zrs
