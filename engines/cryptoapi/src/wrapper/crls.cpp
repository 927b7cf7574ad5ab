// crls: reading and including CRLs, the engine's revocation checks and the CRL report.
#include "crls.h"

#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <vector>

#include "cert_loading.h"
#include "chain_engines.h"
#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "folder_writer.h"
#include "framework/rgen_util.h"
#include "capi_texts.h"
#include "signing_context.h"
#include "local_stores.h"
#include "report_fields.h"
#include "winprov_utils.h"
#include "wrapper_cert_ops.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Turns CRLs from files, buffers or the engine's issuer store into contexts, then adds them to
// that store, judges certificates by them or writes them out as report text and files. Outside
// input is tried as binary DER first and as Base64 text second. The including and reporting paths
// take the recursive CertStoreLock and call InitPublicKeyObjects before they use the store or CA
// list held in dll. CheckCRLComplete walks a chain and relies either on CheckCertRevokeStatus or
// on the revocation information already in the chain. A context is freed by the function that
// obtained it, except that store enumeration frees the previous one itself.
constexpr DWORD kCRLFlags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG | CERT_STORE_BASE_CRL_FLAG |
                            CERT_STORE_DELTA_CRL_FLAG;
constexpr int32_t kReasonRemoveFromCRL = 8;

// dd-mm-yy (or yyyy) hh:nn:ss of a FILETIME, in UTC.
std::u16string CrlTimeText(const FILETIME& t, bool fourDigitYear) {
  uint64_t ticks = (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // A FILETIME counts 100-nanosecond ticks from 1601, and 11644473600 is the number of seconds
  // from there to 1970. So 116444736000000000 ticks give 11644473600 seconds, then 0, which prints
  // as 01-01-1970 00:00:00.
  time_t unix = time_t(ticks / 10000000ULL) - time_t(11644473600LL);
  struct tm tm {};
  gmtime_r(&unix, &tm);
  char buf[64];
  int year = tm.tm_year + 1900;
  if (fourDigitYear)
    snprintf(buf, sizeof buf, "%02d-%02d-%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, year, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
  else
    snprintf(buf, sizeof buf, "%02d-%02d-%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, year % 100, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
  return AnsiText(buf);
}

int32_t YearOf(const FILETIME& t) {
  uint64_t ticks = (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  time_t unix = time_t(ticks / 10000000ULL) - time_t(11644473600LL);
  struct tm tm {};
  gmtime_r(&unix, &tm);
  return tm.tm_year + 1900;
}

// Asks for the size, then decodes; an empty vector means failure. The decoded structure may hold
// pointers into this same buffer, so the vector may be moved but not copied and then read after
// the original is gone. The final resize only shrinks and leaves the data in place.
std::vector<uint8_t> Decode(TCryptoAPI20_DLL& dll, LPCSTR type, const CRYPT_DATA_BLOB& value) {
  DWORD size = 0;
  if (!dll.Crypt()->CryptDecodeObject(kCapiEncoding, type, value.pbData, value.cbData, 0, nullptr, &size)) return {};
  std::vector<uint8_t> out(size);
  if (!dll.Crypt()->CryptDecodeObject(kCapiEncoding, type, value.pbData, value.cbData, 0, out.data(), &size)) return {};
  out.resize(size);
  return out;
}

const CERT_EXTENSION* FindExtension(DWORD count, CERT_EXTENSION* exts, std::string_view oid) {
  for (DWORD i = 0; i < count; ++i)
    if (exts[i].pszObjId && oid == exts[i].pszObjId) return &exts[i];
  return nullptr;
}

// The reason code of a CRL entry; false when the entry carries none.
bool EntryReason(TCryptoAPI20_DLL& dll, const CRL_ENTRY& entry, int32_t& reason) {
  const CERT_EXTENSION* ext = FindExtension(entry.cExtension, entry.rgExtension, "2.5.29.21");
  if (!ext) return false;
  std::vector<uint8_t> v = Decode(dll, X509_ENUMERATED, ext->Value);
  if (v.size() < sizeof(int32_t)) return false;
  std::memcpy(&reason, v.data(), sizeof reason);
  return true;
}

std::u16string CrlDescription(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT issuer, PCCRL_CONTEXT crl) {
  // A zero time is shown as NULL, since a CRL may leave out NextUpdate and converting zero would
  // print a date in 1601.
  auto when = [](const FILETIME& t) {
    return IsZeroFileTime(t) ? std::u16string(u"NULL") : CrlTimeText(t, true) + u" (GMT)";
  };
  return u"Issuer=" + CertName(dll, issuer) + u"\r\nThisUpdate=" + when(crl->pCrlInfo->ThisUpdate) +
         u", NextUpdate=" + when(crl->pCrlInfo->NextUpdate);
}

// The name's report lines, each value through the report-value writer, so that no value of an
// outside name adds or forges a line; an undecodable name gives none.
std::u16string NameLines(TCryptoAPI20_DLL& dll, const CERT_NAME_BLOB& name, std::u16string_view prefix) {
  std::u16string out;
  if (GetNameKeyLines(dll, name, prefix, out) != 0) out.clear();
  return out;
}

// A CRL number: the hexadecimal of its bytes, most significant first; in decimal as a signed
// 32-bit value when asked and it fits 32 bits, else "$" and the hexadecimal.
std::u16string CrlNumberText(const CRYPT_INTEGER_BLOB& n, bool bHexNum) {
  std::u16string hex = ReversedBufferToHex(n.pbData, n.cbData);
  if (bHexNum) return hex;
  size_t first = 0;
  while (first < hex.size() && hex[first] == u'0') ++first;
  // Leading zeros are dropped before the size test, so padding does not push a small number into
  // the "$" form. Bytes 2C 01 give "012C", then "12C", then 300. FFFFFFFF still fits in eight
  // digits and comes out as -1.
  std::u16string digits = hex.substr(first);
  if (hex.empty() || digits.size() > 8) return u"$" + hex;
  // All zeros leave no digits, and stoul throws on an empty text, so that case is answered with 0
  // directly.
  uint32_t v = digits.empty() ? 0 : uint32_t(std::stoul(plat::Utf16ToUtf8(digits), nullptr, 16));
  return plat::DecimalText(int32_t(v));
}

std::u16string ExtensionLines(TCryptoAPI20_DLL& dll, const CRL_INFO& ci, bool bHexNum) {
  std::u16string out;
  for (DWORD i = 0; i < ci.cExtension; ++i) {
    const CERT_EXTENSION& e = ci.rgExtension[i];
    std::string_view oid = e.pszObjId ? e.pszObjId : "";
    bool number = oid == "2.5.29.20", base = oid == "2.5.29.27";
    if (number || base) {
      std::vector<uint8_t> v = Decode(dll, X509_MULTI_BYTE_INTEGER, e.Value);
      if (v.empty()) {
        CryptDebugOut(u"GetCRLReport - cannot decode " + AnsiText(oid));
        // An extension that cannot be decoded costs only its own line; the rest of the report is
        // still written.
        continue;
      }
      out += (number ? u"CRLSN=" : u"BaseCRLSN=") +
             CrlNumberText(*reinterpret_cast<const CRYPT_INTEGER_BLOB*>(v.data()), bHexNum) + u"\r\n";
    } else if (oid == "2.5.29.35") {
      std::vector<uint8_t> v = Decode(dll, X509_AUTHORITY_KEY_ID2, e.Value);
      if (v.empty()) {
        CryptDebugOut(u"GetCRLReport - cannot decode " + AnsiText(oid));
        continue;
      }
      const auto* aki = reinterpret_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(v.data());
      if (aki->AuthorityCertSerialNumber.cbData)
        out += u"IAkiSN=" +
               ReversedBufferToHex(aki->AuthorityCertSerialNumber.pbData, aki->AuthorityCertSerialNumber.cbData) +
               u"\r\n";
      // The key identifier is a byte string and is printed in stored order, while the serial
      // number above is an integer that CryptoAPI keeps with its lowest byte first and so is
      // reversed.
      if (aki->KeyId.cbData) out += u"IAkiKId=" + BufferToHexStr(aki->KeyId.pbData, aki->KeyId.cbData, 2, 200) + u"\r\n";
      for (DWORD k = 0; k < aki->AuthorityCertIssuer.cAltEntry; ++k) {
        const CERT_ALT_NAME_ENTRY& n = aki->AuthorityCertIssuer.rgAltEntry[k];
        // The issuer may be given in several name forms; only directory names have the parts that
        // NameLines can print.
        if (n.dwAltNameChoice == CERT_ALT_NAME_DIRECTORY_NAME) out += NameLines(dll, n.DirectoryName, u"IAkiSubject");
      }
    } else if (oid == "1.3.6.1.4.1.311.21.4") {
      std::vector<uint8_t> v = Decode(dll, X509_CHOICE_OF_TIME, e.Value);
      if (v.size() < sizeof(FILETIME)) {
        CryptDebugOut(u"GetCRLReport - cannot decode " + AnsiText(oid));
        continue;
      }
      FILETIME t;
      std::memcpy(&t, v.data(), sizeof t);
      out += u"NextPublish=" + CrlTimeText(t, true) + u" (GMT)\r\n";
    }
  }
  return out;
}

bool SameName(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b) {
  // Compares the encoded bytes, so the same text in another string encoding counts as a different
  // name. The zero-length test keeps memcmp away from pointers that may be null.
  return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// True when a trusted CA named as the CRL's issuer signed it: the listed CA certificates
// include partners' certificates with keyCertSign, so the name must match and the CA itself
// must pass the chain check of the local stores (without revocation: the CRL is what is shown).
bool CrlSignedByListedCA(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, PCCRL_CONTEXT crl) {
  if (!dll.FIssuerCertificateList) return false;
  // The settings are changed on a copy, so the caller's own checks keep their options.
  TPubKeyIdentifiers trust = ident;
  trust.aCRLVerifyChain = trust.aCRLVerifyDir = trust.aCRLVerifyComplete = false;
  trust.aRemoveBadCertFromStore = false;
  trust.aVerifyCertIgnoreUntrustedRoot = false;
  for (const TNamedCert& e : *dll.FIssuerCertificateList) {
    // The cheap name comparison comes first, then the signature, and the costly chain check last.
    if (!SameName(e.cert->pCertInfo->Subject, crl->pCrlInfo->Issuer)) continue;
    CERT_PUBLIC_KEY_INFO& key = e.cert->pCertInfo->SubjectPublicKeyInfo;
    if (!dll.Crypt()->CryptVerifyCertificateSignature(dll.FProviderHandle, kCapiEncoding, crl->pbCrlEncoded,
                                                      crl->cbCrlEncoded, &key))
      continue;
    // A CA that fails the chain check does not end the loop: another listed certificate with the
    // same name and key may still pass.
    if (VerifyCertByChainEngine(dll, e.cert, trust) == 0) return true;
    CryptDebugOut(u"CrlSignedByListedCA - the CRL's signer is no trusted CA: " + CertName(dll, e.cert));
  }
  return false;
}

std::u16string GetCRLReportByContext(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, PCCRL_CONTEXT crl,
                                     bool bAddRList, bool bHexNum) {
  const CRL_INFO& ci = *crl->pCrlInfo;
  std::u16string out = NameLines(dll, ci.Issuer, u"I");
  auto dateLine = [&](const char16_t* key, const FILETIME& t) {
    // Years are normally written with two digits. From 2100 on four are used, because 2100 would
    // otherwise print as "00", just like 2000.
    if (!IsZeroFileTime(t)) out += key + CrlTimeText(t, YearOf(t) >= 2100) + u" (GMT)\r\n";
  };
  dateLine(u"NotBefore=", ci.ThisUpdate);
  dateLine(u"NotAfter=", ci.NextUpdate);
  out += ExtensionLines(dll, ci, bHexNum);
  if (bAddRList) {
    if (ci.cCRLEntry) {
      out += u"RList=\r\n";
      for (DWORD i = 0; i < ci.cCRLEntry; ++i) {
        const CRL_ENTRY& e = ci.rgCRLEntry[i];
        // Each entry is one line: the serial number, then the date and the reason code where the
        // entry has them.
        out += ReversedBufferToHex(e.SerialNumber.pbData, e.SerialNumber.cbData);
        if (!IsZeroFileTime(e.RevocationDate)) out += u" RDate=" + CrlTimeText(e.RevocationDate, false);
        int32_t reason = 0;
        if (EntryReason(dll, e, reason)) out += u" RCode=" + plat::DecimalText(reason);
        out += u"\r\n";
      }
    }
    out += u"\r\n";
  }
  // The lock must be recursive, as GetCRLsReport already holds it when it calls this function for
  // each CRL.
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  // CheckRes is 0 when a trusted listed CA signed the CRL and 7 when none did. If the engine's
  // objects cannot be set up the line is left out, so a missing line means that nothing was
  // checked.
  if (InitPublicKeyObjects(dll, ident, false) == 0)
    out += std::u16string(u"\r\nCheckRes=") + (CrlSignedByListedCA(dll, ident, crl) ? u"0" : u"7") + u"\r\n";
  return out;
}

int32_t CrlFromBuffer(TCryptoAPI20_DLL& dll, const void* data, size_t size, PCCRL_CONTEXT& crl) {
  crl = dll.Crypt()->CertCreateCRLContext(kCapiEncoding, static_cast<const BYTE*>(data), DWORD(size));
  if (crl) return 0;
  // Reached only when the bytes are no DER CRL; the error the caller then sees is that of the
  // Base64 attempt.
  return FCreateCRLContextByBase64Buffer(dll, data, size, crl);
}

}  // namespace

int32_t LoadCRLFromFile(TCryptoAPI20_DLL& dll, std::u16string_view aFileName, PCCRL_CONTEXT& crl) {
  crl = nullptr;
  std::string bytes;
  // An empty file is reported in the same way as one that cannot be read.
  if (!plat::ReadFileBytes(aFileName, bytes) || bytes.empty()) return kCapiCRLReadError;
  return CrlFromBuffer(dll, bytes.data(), bytes.size(), crl);
}

int32_t FCreateCRLContextByBase64Buffer(TCryptoAPI20_DLL& dll, const void* aBuffer, size_t aLen, PCCRL_CONTEXT& crl) {
  crl = nullptr;
  std::vector<uint8_t> der;
  if (!aBuffer || !DecodePemBuffer(aBuffer, aLen, der)) return kCapiBadCRL;
  crl = dll.Crypt()->CertCreateCRLContext(kCapiEncoding, der.data(), DWORD(der.size()));
  if (crl) return 0;
  return LastCryptoError(u"FCreateCRLContextByBase64Buffer - FCertCreateCRLContext", kCapiZeroError);
}

int32_t FGetCRLIssuer(PCCRL_CONTEXT aCRL, void* aIssuerBlob, int32_t& aIssuerBlobSize) {
  if (!aCRL) return 23;
  const CERT_NAME_BLOB& issuer = aCRL->pCrlInfo->Issuer;
  return CopyToOutBuffer(5, issuer.pbData, issuer.cbData, aIssuerBlob, &aIssuerBlobSize);
}

namespace {

// The shared part of both include functions: make supplies the context, and this function owns and
// frees it. make runs only after the lock is taken and the objects are ready, so a failed setup
// never touches the input.
int32_t IncludeCRL(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident,
                   const std::function<int32_t(PCCRL_CONTEXT&)>& make) {
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  if (int32_t r = InitPublicKeyObjects(dll, ident, false)) return r;
  PCCRL_CONTEXT crl = nullptr;
  if (int32_t r = make(crl)) return r;
  // The chain engine is rebuilt only after the store took the CRL, so that later chain checks work
  // with the changed store.
  if (dll.FIssuerCertificateStore && FAddCRLToLocalStore(dll, dll.FIssuerCertificateStore, crl) == 0)
    RebuildChainEngine(dll);
  dll.Crypt()->CertFreeCRLContext(crl);
  return 0;
}

}  // namespace

int32_t IncludeCRLinCash(TCryptoAPI20_DLL& dll, const std::u16string& CRLFileName, const TPubKeyIdentifiers& ident) {
  CryptDebugOut(u"Include CRL - Start " + CRLFileName);
  return IncludeCRL(dll, ident, [&](PCCRL_CONTEXT& crl) { return LoadCRLFromFile(dll, CRLFileName, crl); });
}

int32_t IncludeCRLBuffer(TCryptoAPI20_DLL& dll, const void* aCRLBuffer, size_t aCRLLen,
                         const TPubKeyIdentifiers& ident) {
  return IncludeCRL(dll, ident, [&](PCCRL_CONTEXT& crl) {
    // The cast gives both returns the same type, which the lambda's deduced return type requires.
    if (!aCRLBuffer || !aCRLLen) return int32_t(kCapiBadCRL);
    return CrlFromBuffer(dll, aCRLBuffer, aCRLLen, crl);
  });
}

bool IsCertRevoked(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, PCCRL_CONTEXT crl) {
  CRL_ENTRY* entry = nullptr;
  // CertFindCertificateInCRL also succeeds when the certificate is not listed and then leaves
  // entry null, so both must be tested. The entry points into the CRL context and is not freed
  // here.
  if (!dll.Crypt()->CertFindCertificateInCRL(cert, crl, 0, nullptr, &entry) || !entry) return false;
  // Every listed certificate is revoked, with or without a reason; only removeFromCRL, which
  // a delta CRL uses to lift a hold, leaves it valid.
  int32_t reason = -1;
  bool hasReason = EntryReason(dll, *entry, reason);
  if (hasReason && reason == kReasonRemoveFromCRL) return false;
  CryptDebugOut(u"IsCertRevoked - Cert is revoked (RCode=" + plat::DecimalText(hasReason ? reason : -1) + u"): " +
                CertName(dll, cert));
  return true;
}

// Returns kCapiChainRevoked as soon as one correctly signed CRL lists the certificate, 0 when none
// does and a full CRL was seen, and kCapiNoCompleteCRL otherwise. Finding a full CRL does not stop
// the loop, because a later one may still list the certificate.
int32_t CheckCertRevokeStatus(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, bool bTimeCheck,
                              HCERTSTORE store) {
  TCapiCrypt32& c = *dll.Crypt();
  int32_t result = kCapiNoCompleteCRL;
  bool fullSeen = false;
  PCCRL_CONTEXT crl = nullptr;
  try {
    for (;;) {
      // The flags go in as the checks wanted and come back as the checks that failed, so they must
      // be set anew for every call.
      DWORD flags = kCRLFlags;
      // The call frees the context passed as the previous one, which is why the loop may continue
      // without freeing. Only leaving early, by return or exception, needs an explicit free.
      crl = c.CertGetCRLFromStore(store, issuer, crl, &flags);
      if (!crl) break;
      std::u16string description = CrlDescription(dll, issuer, crl);
      CryptDebugOut(u"CheckCertRevokeStatus - found CRL:\r\n" + description);
      // A CRL counts only when the issuer signed it: a list under the issuer's name that
      // another key signed neither revokes nor stands for the issuer's full CRL.
      if (flags & CERT_STORE_SIGNATURE_FLAG) {
        CryptDebugOut(u"CheckCertRevokeStatus - CRL signature is not valid");
        continue;
      }
      // An outdated CRL does not count as the full one, but its entries are still examined below:
      // it can revoke a certificate, not clear it. With bTimeCheck off its age is ignored.
      if (bTimeCheck && (flags & CERT_STORE_TIME_VALIDITY_FLAG)) {
        CryptDebugOut(u"CheckCertRevokeStatus - CRL is not time valid");
      } else if (flags & CERT_STORE_BASE_CRL_FLAG) {
        CryptDebugOut(u"CheckCertRevokeStatus - CRL is delta");
      } else {
        CryptDebugOut(u"CheckCertRevokeStatus - CRL is full");
        fullSeen = true;
      }
      if (IsCertRevoked(dll, cert, crl)) {
        c.CertFreeCRLContext(crl);
        return kCapiChainRevoked;
      }
    }
  } catch (const std::exception& e) {
    if (crl) c.CertFreeCRLContext(crl);
    throw std::runtime_error(plat::Utf16ToUtf8(WrapperExceptionText("CheckCertRevokeStatus", e)));
  }
  if (fullSeen) result = 0;
  return result;
}

int32_t CheckCRLComplete(TCryptoAPI20_DLL& dll, PCCERT_CHAIN_CONTEXT chain, bool bThroughStore, bool bTimeCheck) {
  if (!chain || chain->cChain == 0) return kCapiNoCompleteCRL;
  const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
  CryptDebugOut(u"CheckCRLComplete - chain Elements count is " + plat::DecimalText(simple.cElement));
  if (simple.cElement == 0) return 0;
  CryptDebugOut(u"CheckCRLComplete - End cert: " + CertName(dll, simple.rgpElement[0]->pCertContext));
  // A lone certificate has no issuer above it in the chain, so there is no CRL to ask for.
  if (simple.cElement < 2) return 0;
  // Element 0 is the end certificate and each following one is the issuer of the one before. With
  // three elements, i = 1 checks the end certificate against the intermediate CA and i = 2 the
  // intermediate against the root; the root itself is not checked.
  for (DWORD i = 1; i < simple.cElement; ++i) {
    PCCERT_CONTEXT ca = simple.rgpElement[i]->pCertContext;
    PCCERT_CONTEXT subject = simple.rgpElement[i - 1]->pCertContext;
    CryptDebugOut(u"CheckCRLComplete - CA cert: " + CertName(dll, ca));
    if (bThroughStore) {
      // The first failure ends the walk, so a revoked or uncovered certificate near the end of the
      // chain is reported before one higher up.
      if (int32_t r = CheckCertRevokeStatus(dll, subject, ca, bTimeCheck, dll.FIssuerCertificateStore)) return r;
      continue;
    }
    // The revocation information of an element is that of its own certificate, judged by its
    // issuer's CRL: the subject's element tells whether this CA's CRL was found.
    const CERT_REVOCATION_INFO* info = simple.rgpElement[i - 1]->pRevocationInfo;
    if (!info) {
      CryptDebugOut(u"CheckCRLComplete - no RevocationInfo for " + CertName(dll, subject));
      return kCapiNoCompleteCRL;
    }
    // Both the CRL information and a freshness time are needed to accept that a CRL was really
    // used for this certificate.
    if (!info->pCrlInfo || !info->fHasFreshnessTime) {
      CryptDebugOut(u"CheckCRLComplete - no CrlInfo for " + CertName(dll, subject));
      return kCapiNoCompleteCRL;
    }
  }
  return 0;
}

int32_t GetCRLReportByFile(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, const std::u16string& UserCRLFile,
                           bool bAddRList, bool bHexNum, std::u16string& Report) {
  PCCRL_CONTEXT crl = nullptr;
  if (int32_t r = LoadCRLFromFile(dll, UserCRLFile, crl)) return r;
  if (!crl) return kCapiBadCRL;
  Report = GetCRLReportByContext(dll, ident, crl, bAddRList, bHexNum);
  dll.Crypt()->CertFreeCRLContext(crl);
  return 0;
}

int32_t GetCRLReportByBuffer(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, const void* CrlBuffer,
                             size_t CrlSize, bool bAddRList, bool bHexNum, std::u16string& Report) {
  if (!CrlBuffer || !CrlSize) return kCapiBadCRL;
  PCCRL_CONTEXT crl =
      dll.Crypt()->CertCreateCRLContext(kCapiEncoding, static_cast<const BYTE*>(CrlBuffer), DWORD(CrlSize));
  if (!crl) {
    // The error is read before the Base64 attempt, which would overwrite it. If both attempts fail
    // the caller gets this DER error.
    int32_t derError = LastCryptoError(u"GetCRLReportByBuffer - FCertCreateCRLContext", kCapiZeroError);
    if (FCreateCRLContextByBase64Buffer(dll, CrlBuffer, CrlSize, crl)) return derError;
  }
  Report = GetCRLReportByContext(dll, ident, crl, bAddRList, bHexNum);
  dll.Crypt()->CertFreeCRLContext(crl);
  return 0;
}

int32_t GetCRLsReport(TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, bool bAddRList, bool bHexNum,
                      std::u16string& Report) {
  TCapiCrypt32& c = *dll.Crypt();
  if (!c.CertEnumCRLsInStore) return -1;
  std::lock_guard<std::recursive_mutex> g(CertStoreLock());
  if (InitPublicKeyObjects(dll, ident, false) != 0) return 0;
  Report.clear();
  bool first = true;
  for (PCCRL_CONTEXT crl = c.CertEnumCRLsInStore(dll.FIssuerCertificateStore, nullptr); crl;
       crl = c.CertEnumCRLsInStore(dll.FIssuerCertificateStore, crl)) {
    // The separator stands between reports only: one CRL gives none, three give two, and an empty
    // store leaves the report empty.
    if (!first) Report += u"\r\n\r\nEND_OF_CRL\r\n\r\n";
    first = false;
    Report += GetCRLReportByContext(dll, ident, crl, bAddRList, bHexNum);
  }
  return 0;
}

bool SaveCRLsToDisk(TCryptoAPI20_DLL& dll, const std::u16string& DestPath) {
  TCapiCrypt32& c = *dll.Crypt();
  // With nothing to enumerate or nowhere to write, the function reports success and creates no
  // writer.
  if (!c.CertEnumCRLsInStore || DestPath.empty() || !dll.FIssuerCertificateStore) return true;
  TFolderWriter writer(dll, DestPath, u"crl");
  // Each step of the enumeration frees the context before it, so the body must not free crl or
  // keep it beyond its own pass.
  for (PCCRL_CONTEXT crl = c.CertEnumCRLsInStore(dll.FIssuerCertificateStore, nullptr); crl;
       crl = c.CertEnumCRLsInStore(dll.FIssuerCertificateStore, crl))
    writer.Add(u"crl", crl->pbCrlEncoded, crl->cbCrlEncoded, CrlToPEM(crl), true);
  return writer.Ok();
}

}  // namespace zrs
