// cert_selection: certificate export from containers, store filtering, counting and selection.
#include "cert_selection.h"

#include <chrono>
#include <vector>

#include "cert_loading.h"
#include "capi_common.h"
#include "container_names.h"
#include "signing_context.h"
#include "framework/base64.h"
#include "framework/crypto_engine.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "winprov_utils.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs {

namespace {

std::u16string CommonName(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT c) {
  return GetNameAttributeByOID(dll, c->pCertInfo->Subject, "2.5.4.3");
}

// Only the Latin letters fold: other letters compare as they are.
std::u16string UpperLatin(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& ch : out)
    if (ch >= u'a' && ch <= u'z') ch = char16_t(ch - u'a' + u'A');
  return out;
}

// Returns the first extension with this OID as a pointer into the context, valid only while the
// context lives. Entries without an OID are skipped, because comparing a string_view with a null
// pointer is undefined.
const CERT_EXTENSION* FindExtension(PCCERT_CONTEXT c, std::string_view oid) {
  for (DWORD i = 0; i < c->pCertInfo->cExtension; ++i)
    if (c->pCertInfo->rgExtension[i].pszObjId && oid == c->pCertInfo->rgExtension[i].pszObjId)
      return &c->pCertInfo->rgExtension[i];
  return nullptr;
}

// The first call asks for the size and the second decodes. Pointers in the decoded structure lead
// into out, so out must stay alive and unchanged while the result is read.
bool Decode(TCryptoAPI20_DLL& dll, const char* type, const CERT_EXTENSION& ext, std::vector<uint64_t>& out) {
  DWORD n = 0;
  TCapiCrypt32& c = *dll.Crypt();
  if (!c.CryptDecodeObject(kCapiEncoding, type, ext.Value.pbData, ext.Value.cbData, 0, nullptr, &n)) return false;
  // Elements of 64 bits give the alignment that structures with pointers need. The extra element
  // rounds up: 20 bytes give 20 / 8 + 1 = 3 elements, or 24 bytes.
  out.assign(n / sizeof(uint64_t) + 1, 0);
  return c.CryptDecodeObject(kCapiEncoding, type, ext.Value.pbData, ext.Value.cbData, 0, out.data(), &n);
}

std::vector<std::u16string> SplitItems(std::u16string_view s) {
  std::vector<std::u16string> items;
  DecodeUIDsList(s, items);
  return items;
}

bool CertMatchSubject(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT c, const char* oid, const std::u16string& wanted) {
  // An empty wanted value sets no condition, so only the filled fields of the parameters restrict
  // the selection.
  if (wanted.empty()) return true;
  std::u16string have = GetNameAttributeByOID(dll, c->pCertInfo->Subject, oid);
  // The whole value must be equal, with Latin letters compared regardless of case; a partial match
  // is not enough.
  const bool match = UpperLatin(have) == UpperLatin(wanted);
  CryptDebugOut(u"CertMatchSubject - \"" + plat::Utf8ToUtf16(oid) + u"\":\"" + have + (match ? u"\" match \"" : u"\" not match \"") +
                wanted + u"\"");
  return match;
}

bool CheckPolicies(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT c, const std::u16string& policies) {
  std::vector<std::u16string> wanted;
  // Empty items are dropped, since one would stay in the list and refuse certificates with
  // ordinary policies.
  for (auto& item : SplitItems(policies))
    if (!item.empty()) wanted.push_back(item);
  if (wanted.empty()) return true;
  const CERT_EXTENSION* ext = FindExtension(c, szOID_CERT_POLICIES);
  std::vector<uint64_t> buf;
  // Once at least one policy is wanted, a certificate without a readable policies extension is
  // refused.
  if (!ext || !Decode(dll, szOID_CERT_POLICIES, *ext, buf)) return false;
  const auto* info = reinterpret_cast<const CERT_POLICIES_INFO*>(buf.data());
  for (DWORD i = 0; i < info->cPolicyInfo; ++i) {
    std::u16string have = plat::Utf8ToUtf16(info->rgPolicyInfo[i].pszPolicyIdentifier ? info->rgPolicyInfo[i].pszPolicyIdentifier : "");
    CryptDebugOut(u"CheckPolicies - have \"" + have + u"\"");
    // Found policies are struck off, and the certificate matches when none is left. With 1.2.3 and
    // 1.2.4 wanted, a certificate holding 1.2.3 and 1.2.5 leaves 1.2.4 and fails. Extra policies
    // do no harm, and a policy wanted twice is removed in one go.
    std::erase(wanted, have);
  }
  CryptDebugOut(std::u16string(wanted.empty() ? u"CheckPolicies - match to \"" : u"CheckPolicies - not match to \"") +
                policies + u"\"");
  return wanted.empty();
}

// The signing-tool text of extension 1.2.643.100.111 (a UTF8String).
std::u16string SignToolText(PCCERT_CONTEXT c) {
  const CERT_EXTENSION* ext = FindExtension(c, "1.2.643.100.111");
  // At least the tag and one length byte must be there before p[1] is read.
  if (!ext || ext->Value.cbData < 2) return {};
  const BYTE* p = ext->Value.pbData;
  size_t len = p[1], off = 2;
  // With the high bit set, the low seven bits count the length bytes that follow. A length byte of
  // 05 gives 5 bytes of text at offset 2; 82 01 2C gives 0x012C = 300 bytes at offset 4.
  if (len & 0x80) {
    size_t bytes = len & 0x7F;
    // A zero count is the indefinite form and is refused, as are more than two length bytes. The
    // size test must come before the loop reads those bytes.
    if (bytes == 0 || bytes > 2 || ext->Value.cbData < 2 + bytes) return {};
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = (len << 8) | p[2 + i];
    off = 2 + bytes;
  }
  // The length is at most 65535, so the sum cannot overflow; a text that would run past the
  // extension gives an empty result.
  if (off + len > ext->Value.cbData) return {};
  return plat::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(p + off), len));
}

bool CheckSignTool(PCCERT_CONTEXT c, const std::u16string& signTool) {
  if (signTool.empty()) return true;
  std::u16string have = UpperLatin(SignToolText(c));
  for (auto& item : SplitItems(signTool)) {
    // One item found anywhere inside the tool text is enough, whereas CheckPolicies needs all of
    // its items. Both sides are folded to upper case first.
    if (!item.empty() && have.find(UpperLatin(item)) != std::u16string::npos) {
      CryptDebugOut(u"CheckSignTool - " + have + u" match " + signTool);
      return true;
    }
  }
  CryptDebugOut(u"CheckSignTool - " + have + u" not match " + signTool);
  return false;
}

bool CheckIssuerSKI(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT c, const std::u16string& issuers) {
  if (issuers.empty()) return true;
  const CERT_EXTENSION* ext = FindExtension(c, szOID_AUTHORITY_KEY_IDENTIFIER2);
  std::vector<uint64_t> buf;
  if (!ext || !Decode(dll, szOID_AUTHORITY_KEY_IDENTIFIER2, *ext, buf)) return false;
  const auto* info = reinterpret_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(buf.data());
  // An empty key identifier is refused here, as it could otherwise match an empty item in the
  // list.
  if (info->KeyId.cbData == 0) return false;
  std::u16string id = plat::Utf8ToUtf16(BufferToHex(info->KeyId.pbData, info->KeyId.cbData, 0, 0));
  // The added semicolons force a match of whole items: "AB12" is not found in "00AB12;CD34",
  // because ";AB12;" does not occur in ";00AB12;CD34;". Letter case counts in this comparison.
  const bool match = (u";" + issuers + u";").find(u";" + id + u";") != std::u16string::npos;
  CryptDebugOut(u"CheckIssuerSKI - " + id + (match ? u" match " : u" not match ") + issuers);
  return match;
}

uint64_t NowFileTime() {
  using namespace std::chrono;
  // FILETIME counts steps of 100 nanoseconds from 1601, while the system clock counts from 1970.
  // The constant is the distance between the two, so the moment 1970-01-01 00:00 UTC gives exactly
  // that value.
  return uint64_t(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100) +
         116444736000000000ull;
}

// The high half is widened before the shift, or its bits would be lost. High 1 and low 2 give
// 4294967298.
uint64_t FileTimeValue(const FILETIME& ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// Applies the key, subject and date conditions in turn and stops at the first that fails. A
// condition whose flag is off is skipped.
bool PassesFilter(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT c, const TSelectCertParams& p, const TKeyGenParameters& kg) {
  std::u16string cn = CommonName(dll, c);
  if (p.bCheckKey) {
    std::u16string container, prov;
    // The result code is not needed: GetCertKeyProvInfo clears its outputs first, so a failed
    // lookup leaves container empty and the certificate is refused.
    GetCertKeyProvInfo(dll, c, container, prov);
    if (container.empty()) {
      CryptDebugOut(u"PrepareSelectCertStore - certificate have not keys " + cn);
      return false;
    }
  }
  if (p.bCheckSubject) {
    // The table pairs each subject OID with a pointer to the wanted text, so nothing is copied. A
    // new subject condition needs just another row here.
    const std::pair<const char*, const std::u16string*> fields[] = {
        {"2.5.4.3", &kg.CN},         {"2.5.4.6", &kg.C},           {"2.5.4.8", &kg.S},
        {"2.5.4.7", &kg.L},          {"2.5.4.10", &kg.O},          {"2.5.4.11", &kg.OU},
        {"1.2.840.113549.1.9.1", &kg.E}, {"2.5.4.12", &kg.T},      {"1.2.643.100.1", &kg.OGRN},
        {"1.2.643.100.5", &kg.OGRNIP}, {"1.2.643.100.3", &kg.SNILS}, {"1.2.643.3.131.1.1", &kg.INN},
        {"1.2.643.100.4", &kg.INNLE}, {"2.5.4.9", &kg.ST},          {"2.5.4.41", &kg.FIO},
        {"2.5.4.4", &kg.SurName},    {"2.5.4.42", &kg.GivenName}};
    bool ok = true;
    for (const auto& [oid, wanted] : fields)
      if (!CertMatchSubject(dll, c, oid, *wanted)) {
        ok = false;
        break;
      }
    // The extension checks run only if all subject fields matched, and each one only if the check
    // before it passed.
    ok = ok && CheckPolicies(dll, c, kg.aCertPolicies) && CheckSignTool(c, kg.aSignTool) &&
         CheckIssuerSKI(dll, c, kg.IssuersSKI);
    if (!ok) {
      CryptDebugOut(u"PrepareSelectCertStore - certificate not match subject " + cn);
      return false;
    }
  }
  // The time is read once, so both ends of the period are compared with the same moment.
  const uint64_t now = NowFileTime();
  const uint64_t notBefore = FileTimeValue(c->pCertInfo->NotBefore), notAfter = FileTimeValue(c->pCertInfo->NotAfter);
  bool actual = true;
  // This flag overrides the two separate date flags. Both ends are inclusive, and a zero date is
  // compared like any other, so a zero NotAfter refuses the certificate.
  if (p.bActual) {
    // The full chain check belongs to the chain engines; the period of validity is checked here.
    actual = now >= notBefore && now <= notAfter;
  } else {
    // Here each end is tested only if its flag is set, and a zero date means no limit on that
    // side.
    if (p.bCheckNotBefore && notBefore != 0 && notBefore > now) actual = false;
    if (p.bCheckNotAfter && notAfter != 0 && notAfter < now) actual = false;
  }
  if (!actual) CryptDebugOut(u"PrepareSelectCertStore - certificate is not actual " + cn);
  return actual;
}

}  // namespace

// Both names are empty after a failure, which lets callers ignore the result and test the texts.
int32_t GetCertKeyProvInfo(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT pCert, std::u16string& ContainerName,
                           std::u16string& ProvName) {
  ContainerName.clear();
  ProvName.clear();
  TCapiCrypt32& c = *dll.Crypt();
  DWORD n = 0;
  // A certificate without a link to a private key lacks this property, so the call fails and its
  // error code is returned.
  if (!c.CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n))
    return LastCryptoError(u"GetCertKeyProvInfo - FCertGetCertificateContextProperty len");
  std::vector<uint64_t> buf(n / sizeof(uint64_t) + 1);
  if (!c.CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n))
    return LastCryptoError(u"GetCertKeyProvInfo - FCertGetCertificateContextProperty");
  // The name pointers in this structure lead into buf, so they are turned into strings before buf
  // goes out of scope.
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  if (info->pwszContainerName) ContainerName = plat::FromPtr16(info->pwszContainerName);
  if (info->pwszProvName) ProvName = plat::FromPtr16(info->pwszProvName);
  return 0;
}

int32_t GetOneCertTextForSelect(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT pCert, std::string& Base64Cert) {
  std::u16string container, prov;
  // A missing key link does not stop the output: the container and provider parts keep their
  // places ahead of the PEM text.
  GetCertKeyProvInfo(dll, pCert, container, prov);
  std::string pem = CertToPEM(pCert);
  // A zero at the end of the PEM text would otherwise end up inside the joined result.
  if (!pem.empty() && pem.back() == '\0') pem.pop_back();
  Base64Cert = EncodeStringBase64(container) + "\r\n" + EncodeStringBase64(prov) + "\r\n" + pem;
  return 0;
}

// On success the caller owns store and must close it, whether it is the system store itself or a
// filtered copy in memory. On failure it stays null.
int32_t PrepareSelectCertStore(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers&, const TSelectCertParams& Params,
                               HCERTSTORE& store, const std::u16string& StoreName, const TKeyGenParameters& KGParam) {
  store = nullptr;
  TCapiCrypt32& c = *dll.Crypt();
  HCERTSTORE sys = c.CertOpenSystemStore(0, StoreName.c_str());
  if (!sys) return LastCryptoError(u"SelectCertificate - FCertOpenStore " + StoreName);
  // With no condition set there is nothing to filter, so the open system store is handed over
  // directly.
  if (!Params.bCheckKey && !Params.bCheckSubject && !Params.bActual && !Params.bCheckNotBefore &&
      !Params.bCheckNotAfter) {
    store = sys;
    return 0;
  }
  // The matches are collected in a memory store, so filtering leaves the system store unchanged.
  HCERTSTORE mem = c.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0,
                                   CERT_STORE_CREATE_NEW_FLAG | CERT_STORE_UPDATE_KEYID_FLAG, nullptr);
  if (!mem) {
    int32_t r = LastCryptoError(u"SelectCertificate - FCertOpenStore (mem)");
    c.CertCloseStore(sys, 0);
    return r;
  }
  PCCERT_CONTEXT cert = nullptr;
  // The enumeration frees the context passed in before it returns the next one. The loop body must
  // therefore not free cert, and continue is enough to skip it.
  while ((cert = c.CertEnumCertificatesInStore(sys, cert)) != nullptr) {
    std::u16string cn = CommonName(dll, cert);
    CryptDebugOut(u"PrepareSelectCertStore - Start certificate " + cn);
    if (!PassesFilter(dll, cert, Params, KGParam)) {
      CryptDebugOut(u"PrepareSelectCertStore - Certificate is not in select criteria " + cn);
      continue;
    }
    if (!c.CertAddCertificateContextToStore(mem, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      int32_t r = LastCryptoError(u"IncludeCertificate - FCertAddCertificateContextToStore");
      // Leaving the loop early means no further enumeration call will free this context, so it is
      // freed here, before the stores are closed.
      c.CertFreeCertificateContext(cert);
      c.CertCloseStore(mem, 0);
      c.CertCloseStore(sys, 0);
      return r;
    }
    CryptDebugOut(u"PrepareSelectCertStore - Add certificate " + cn);
  }
  // The memory store holds its own contexts, so the system store can be closed before the result
  // is used.
  c.CertCloseStore(sys, 0);
  store = mem;
  return 0;
}

int32_t CalcCertsInSysStore(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent,
                            const std::u16string& StoreName, int32_t& CertCount, const TSelectCertParams& Params,
                            const TKeyGenParameters& KGParam) {
  CertCount = 0;
  HCERTSTORE store = nullptr;
  if (int32_t r = PrepareSelectCertStore(dll, PubKeyIdent, Params, store, StoreName, KGParam)) return r;
  TCapiCrypt32& c = *dll.Crypt();
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = c.CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (Params.bCheckKey) {
      DWORD n = 0;
      // A null buffer asks only for the size, which is enough to tell whether the store's
      // certificate carries a key link. Those without one are not counted.
      if (!c.CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) continue;
    }
    ++CertCount;
  }
  c.CertCloseStore(store, 0);
  return 0;
}

int32_t SelectCertificate(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& PubKeyIdent, HWND hWindow,
                          const TSelectCertParams& Params, const TKeyGenParameters& KGParam,
                          const std::u16string& StoreName, const std::u16string& Title,
                          const std::u16string& DisplayString, std::string& Base64Cert) {
  Base64Cert.clear();
  HCERTSTORE store = nullptr;
  if (int32_t r = PrepareSelectCertStore(dll, PubKeyIdent, Params, store, StoreName, KGParam)) return r;
  TCapiCrypt32& c = *dll.Crypt();
  int32_t result = 0;
  // Either the user picks one certificate in the system dialog, or the texts of all certificates
  // that passed the filter are returned together.
  if (Params.bSelectOneCert) {
    // The library is loaded at run time, so a system without it gets kNotSupported from this mode
    // while the rest keeps working.
    plat::HMODULE ui = plat::LoadLibrary(u"Cryptui.dll");
    auto dialog = ui ? reinterpret_cast<PFN_CryptUIDlgSelectCertificateFromStore>(
                           plat::GetProcAddress(ui, "CryptUIDlgSelectCertificateFromStore"))
                     : nullptr;
    if (!ui) CryptDebugOut(u"Can not load Cryptui.dll");
    // A null pointer covers both a missing library and a missing function.
    if (!dialog) {
      result = kNotSupported;
    } else {
      // Without an owner window of the caller the dialog has no owner.
      PCCERT_CONTEXT chosen = dialog(store, hWindow, Title.empty() ? nullptr : Title.c_str(),
                                     DisplayString.empty() ? nullptr : DisplayString.c_str(), 0, 0, nullptr);
      // Closing the dialog without a choice gives null, which is no error: the result is 0 and
      // Base64Cert stays empty.
      if (chosen) {
        GetOneCertTextForSelect(dll, chosen, Base64Cert);
        // The dialog passes ownership of the chosen context to its caller.
        c.CertFreeCertificateContext(chosen);
      }
    }
    if (ui) plat::FreeLibrary(ui);
  } else {
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = c.CertEnumCertificatesInStore(store, cert)) != nullptr) {
      std::string one;
      GetOneCertTextForSelect(dll, cert, one);
      // The separator goes only between certificates, so a single one has no blank line before or
      // after it.
      if (!Base64Cert.empty()) Base64Cert += "\r\n\r\n";
      Base64Cert += one;
    }
  }
  c.CertCloseStore(store, 0);
  return result;
}

int32_t ExportCertificates(TCryptoAPI20_DLL& dll, const std::u16string& ContainerName, std::string& Base64Cert) {
  Base64Cert.clear();
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  // With flags 0 and a container name this opens the existing key container, unlike a verification
  // context.
  if (!a.CryptAcquireContext(&prov, ContainerName.c_str(), dll.ProviderNameOrNil(), dll.FProviderType, 0))
    return LastCryptoError(u"ExportCertificates - FCryptAcquireContext ");
  PCCERT_CONTEXT cert = nullptr;
  int32_t result = GetCertificateFromContainer(dll, prov, GetDefaultKeySpec(dll, ""), cert);
  // A result of 0 with a null cert is possible and returns success with an empty text.
  if (result == 0 && cert) {
    Base64Cert = CertToPEM(cert);
    if (!Base64Cert.empty() && Base64Cert.back() == '\0') Base64Cert.pop_back();
    dll.Crypt()->CertFreeCertificateContext(cert);
  }
  // Reached on success and on failure alike once the container has been opened, so the provider
  // context is released in both cases.
  a.CryptReleaseContext(prov, 0);
  return result;
}

}  // namespace zrs
