// crtinfo: TIntelProvider's binding, the process-wide instance and the certificate fields.
#include "framework/crtinfo.h"

#include <cstring>

#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/engine_loader.h"
#include "framework/exceptions.h"
#include "framework/mime_code.h"
#include "framework/rgen_util.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs {

namespace {

void Log(std::string_view text) { CryptDebugOut(plat::Cp1251ToUtf16(text)); }

constexpr char kIdentKindOid[] = "1.2.643.100.114";

struct TNameField {
  const char* oid;
  std::u16string TCertInfoName::*field;
};
const TNameField kNameFields[] = {
    {"2.5.4.3", &TCertInfoName::CN},
    {"1.2.840.113549.1.9.1", &TCertInfoName::E},
    {"2.5.4.10", &TCertInfoName::O},
    {"2.5.4.11", &TCertInfoName::OU},
    {"2.5.4.7", &TCertInfoName::L},
    {"2.5.4.8", &TCertInfoName::S},
    {"2.5.4.6", &TCertInfoName::C},
    {"2.5.4.12", &TCertInfoName::T},
    {"1.2.643.100.1", &TCertInfoName::OGRN},
    {"1.2.643.100.5", &TCertInfoName::OGRNIP},
    {"1.2.643.100.3", &TCertInfoName::SNILS},
    {"1.2.643.3.131.1.1", &TCertInfoName::INN},
    {"1.2.643.100.4", &TCertInfoName::INNLE},
    {"0.9.2342.19200300.100.1.25", &TCertInfoName::DC},
    {"2.5.4.9", &TCertInfoName::STREET},
};

// Removes the PEM markers, the line breaks, and decodes the base64 rest in place.
bool UnMime(TBytes& buf, std::string_view beginMarker, std::string_view endMarker, std::string_view name) {
  const std::string error = std::string(name) + " - ERROR";
  if (buf.empty()) {
    Log(error);
    return false;
  }
  std::string text(buf.begin(), buf.end());
  size_t pos = text.find(beginMarker);
  if (pos != std::string::npos) text.erase(0, pos + beginMarker.size());
  pos = text.find(endMarker);
  if (pos != std::string::npos) text.erase(pos);
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (text[i] != '\n') clean += text[i];
  }
  TBytes decoded;
  try {
    decoded = MimeDecodeBytes(clean);
  } catch (const Exception&) {
    Log(error);
    return false;
  }
  Log(std::string(name) + " - new data length " + std::to_string(decoded.size()));
  buf = std::move(decoded);
  Log(buf.empty() ? error : std::string(name) + " - OK");
  return !buf.empty();
}

}  // namespace

std::string PrivateAttrOid(int32_t n) { return std::string(kPrivateAttrOidArc) + ".4." + std::to_string(n); }
std::string RequestAttrOid(int32_t n) { return std::string(kRequestAttrOidArc) + ".4." + std::to_string(n); }

void RaiseRecordsListNotSet() { throw Exception(u"Start point of TRecordsList not set"); }

// ---- Errors ----

int32_t LogErrorCode(std::string_view context, int64_t code) {
  const auto c = static_cast<int32_t>(code);
  CryptDebugOut(u"Error " + plat::DecimalText(c) + u": " + plat::Cp1251ToUtf16(context) + u". " +
                plat::SysErrorMessage(static_cast<uint32_t>(c)));
  return c;
}
void TraceErrorCode(std::string_view context, int64_t code) { LogErrorCode(context, code); }
int32_t LogLastError(std::string_view context) { return LogErrorCode(context, plat::GetLastError()); }
void TraceLastError(std::string_view context) { LogLastError(context); }

// ---- Times ----

TSystemTime FileTimeToSystemTime(const FILETIME& ft) {
  const uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const uint64_t secs = ticks / 10000000ULL;
  int64_t days = static_cast<int64_t>(secs / 86400);
  const uint64_t rest = secs % 86400;
  TSystemTime t;
  t.wMilliseconds = static_cast<uint16_t>((ticks / 10000ULL) % 1000);
  t.wHour = static_cast<uint16_t>(rest / 3600);
  t.wMinute = static_cast<uint16_t>(rest / 60 % 60);
  t.wSecond = static_cast<uint16_t>(rest % 60);
  t.wDayOfWeek = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
  // Civil date from days since 1601-01-01 (days since 0000-03-01 first).
  int64_t z = days + 584694;  // 1601-01-01 - 0000-03-01
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  t.wYear = static_cast<uint16_t>(y);
  t.wMonth = static_cast<uint16_t>(m);
  t.wDay = static_cast<uint16_t>(d);
  return t;
}

// ---- TAttributes ----

void TAttributes::Add(std::string_view attrib, std::u16string_view value) {
  for (auto it = FValues.begin(); it != FValues.end(); ++it) {
    if (!plat::SameTextCp1251(it->first, attrib)) continue;
    if (value.empty()) {
      FValues.erase(it);
    } else {
      it->second = value;
    }
    return;
  }
  if (!value.empty()) FValues.emplace_back(std::string(attrib), std::u16string(value));
}

std::u16string TAttributes::GetAttributeValue(std::string_view attrib) const {
  for (auto& [name, value] : FValues)
    if (plat::SameTextCp1251(name, attrib)) return value;
  return {};
}

// ---- Binding ----

TCrtAdvapi32::TCrtAdvapi32(std::u16string_view file) : TCapiLibrary(file) {
  if (!IsLibraryLoaded()) return;
  Bind("CryptAcquireContextW", CryptAcquireContextW);
  Bind("CryptReleaseContext", CryptReleaseContext);
}

TCrtCrypt32::TCrtCrypt32(std::u16string_view file) : TCapiLibrary(file) {
  if (!IsLibraryLoaded()) return;
  Bind("CertCreateCertificateContext", CertCreateCertificateContext);
  Bind("CertFreeCertificateContext", CertFreeCertificateContext);
  Bind("CryptEncodeObject", CryptEncodeObject);
  Bind("CryptDecodeObject", CryptDecodeObject);
  Bind("CryptMsgOpenToDecode", CryptMsgOpenToDecode);
  Bind("CryptMsgClose", CryptMsgClose);
  Bind("CryptMsgGetParam", CryptMsgGetParam);
  Bind("CryptMsgUpdate", CryptMsgUpdate);
  Bind("CryptMsgControl", CryptMsgControl);
  Bind("CryptFindOIDInfo", CryptFindOIDInfo);
  Bind("CryptHashMessage", CryptHashMessage);
}


TIntelProvider::TIntelProvider() { FInitialize = LoadCapiLibraries(FDLLHandle, FaddDLLHandle); }

TIntelProvider::~TIntelProvider() {
  const bool bound = FInitialize;
  FInitialize = false;
  if (FCrypto && bound) {
    try {
      ZRS_OUTSIDE_CALL(*FDLLHandle, CryptReleaseContext, FCrypto, 0);
    } catch (const plat::TOutsideCallError& e) {
      TraceErrorCode("TIntelProvider.Destroy - CryptReleaseContext", e.Code());
    }
  }
}

int32_t TIntelProvider::InitCrypto() {
  if (!FInitialize) return kCrtNotBound;
  std::lock_guard<std::mutex> g(cryptoLock_);
  if (FCrypto) return 0;
  try {
    Log("GetRandomFromIntelDRV - FCryptAcquireContext");
    HCRYPTPROV h = 0;
    ZRS_OUTSIDE_CALL(*FDLLHandle, CryptAcquireContextW, &h, nullptr, nullptr, PROV_RSA_FULL, 0);
    FCrypto = h;
    return 0;
  } catch (const plat::TOutsideCallError& e) {
    return LogErrorCode("intelGetCertInfo - FCryptAcquireContext", e.Code());
  } catch (...) {
    return kCrtException;
  }
}

// ---- Small CryptoAPI steps ----

int32_t TIntelProvider::Decode(LPCSTR type, const void* p, DWORD n, TDecoded& out, const char* lenContext,
                               const char* context, DWORD encoding) {
  DWORD size = 0;
  try {
    ZRS_OUTSIDE_CALL(*FaddDLLHandle, CryptDecodeObject, encoding, type, static_cast<const BYTE*>(p), n, 0, nullptr,
                     &size);
  } catch (const plat::TOutsideCallError& e) {
    return LogErrorCode(lenContext, e.Code());
  }
  out.Resize(size);
  try {
    ZRS_OUTSIDE_CALL(*FaddDLLHandle, CryptDecodeObject, encoding, type, static_cast<const BYTE*>(p), n, 0, out.Data(),
                     &size);
  } catch (const plat::TOutsideCallError& e) {
    return LogErrorCode(context, e.Code());
  }
  return 0;
}

int32_t TIntelProvider::Encode(LPCSTR type, const void* info, TBytes& out, const char* context) {
  DWORD size = 0;
  try {
    ZRS_OUTSIDE_CALL(*FaddDLLHandle, CryptEncodeObject, kCrtEncoding, type, info, nullptr, &size);
    out.assign(size, 0);
    ZRS_OUTSIDE_CALL(*FaddDLLHandle, CryptEncodeObject, kCrtEncoding, type, info, out.data(), &size);
    out.resize(size);
  } catch (const plat::TOutsideCallError& e) {
    return LogErrorCode(context, e.Code());
  }
  return 0;
}

std::u16string TIntelProvider::FriendlyOidName(const char* oid) {
  if (!FInitialize || !oid) return {};
  PCCRYPT_OID_INFO info = ZRS_OUTSIDE_CALL(*FaddDLLHandle, CryptFindOIDInfo, CRYPT_OID_INFO_OID_KEY, oid, 0);
  return info && info->pwszName ? plat::FromPtr16(info->pwszName) : std::u16string();
}

// ---- Certificates ----

int32_t TIntelProvider::CreateCertContextByBuffer(TBytes& Buf, PCCERT_CONTEXT& Ctx) {
  Ctx = nullptr;
  if (!FInitialize) return kCrtNotBound;
  constexpr char kContext[] = "CreateCertContextByBuffer - UserCert = Nil";
  auto create = [&]() -> int64_t {
    try {
      Ctx = ZRS_OUTSIDE_CALL(*FaddDLLHandle, CertCreateCertificateContext, kCrtEncoding, Buf.data(),
                             static_cast<DWORD>(Buf.size()));
      return 0;
    } catch (const plat::TOutsideCallError& e) {
      return e.Code();
    }
  };
  int64_t code = create();
  if (code == 0) return 0;
  const int32_t first = LogErrorCode(kContext, code);
  if (!UnMimeCert(Buf)) return first;
  code = create();
  return code == 0 ? 0 : LogErrorCode(kContext, code);
}

void TIntelProvider::FreeCertContext(PCCERT_CONTEXT ctx) {
  if (!ctx || !FInitialize) return;
  try {
    ZRS_OUTSIDE_CALL(*FaddDLLHandle, CertFreeCertificateContext, ctx);
  } catch (const plat::TOutsideCallError& e) {
    TraceErrorCode("CertFreeCertificateContext", e.Code());
  }
}

TCertInfoName TIntelProvider::GetCertInfoName(const CERT_NAME_BLOB& blob) {
  TAttributes attrs;
  TDecoded name;
  if (blob.cbData && Decode(X509_UNICODE_NAME, blob.pbData, blob.cbData, name, "DecodeNameAttributes - CryptDecodeObject",
                            "DecodeNameAttributes - CryptDecodeObject1") == 0) {
    const auto* info = name.As<CERT_NAME_INFO>();
    for (DWORD i = 0; i < info->cRDN; ++i) {
      const CERT_RDN& rdn = info->rgRDN[i];
      for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
        const CERT_RDN_ATTR& a = rdn.rgRDNAttr[j];
        if (!a.pszObjId || a.dwValueType == CERT_RDN_ENCODED_BLOB || a.dwValueType == CERT_RDN_OCTET_STRING) continue;
        std::u16string value(reinterpret_cast<const char16_t*>(a.Value.pbData), a.Value.cbData / 2);
        attrs.Add(a.pszObjId, value);
      }
    }
  }
  TCertInfoName out;
  for (auto& f : kNameFields) out.*f.field = attrs.GetAttributeValue(f.oid);
  return out;
}

void TIntelProvider::FillCryptAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& alg, TCryptAlgorithm& out) {
  out.OID = alg.pszObjId ? alg.pszObjId : "";
  if (alg.Parameters.pbData && alg.Parameters.cbData >= 1 && alg.Parameters.cbData <= 200)
    out.Parameters = BufferToHexStr(alg.Parameters.pbData, alg.Parameters.cbData, 2, 200);
}

namespace {

// The key inside the public-key bit string: its content less its own DER header. Empty when the
// header is not a single-byte tag with a definite length that fits in the bit string.
TBytes PubDataOf(const CRYPT_BIT_BLOB& key) {
  const uint8_t* p = key.pbData;
  const size_t n = p ? key.cbData : 0;
  if (n < 3 || (p[0] & 0x1F) == 0x1F) return {};
  size_t header = 2, len = p[1];
  if (p[1] >= 0x80) {
    const size_t count = p[1] - 0x80;
    if (count == 0 || count > 4) return {};
    header = 2 + count;
    if (header > n) return {};
    len = 0;
    for (size_t i = 0; i < count; ++i) len = (len << 8) | p[2 + i];
  }
  if (header > n || len > n - header) return {};
  return TBytes(p + header, p + header + len);
}

}  // namespace

int32_t TIntelProvider::GetCertInfoByContext(const CERT_INFO* pCertInfo, TCertInfo& Info) {
  if (!pCertInfo) return 0;
  const CERT_INFO& ci = *pCertInfo;
  const uint8_t* serial = ci.SerialNumber.pbData;
  Info.derSerial.assign(serial, serial ? serial + ci.SerialNumber.cbData : serial);
  Info.UID = ReversedBufferToHex(Info.derSerial.data(), Info.derSerial.size());
  Info.derSubject.assign(ci.Subject.pbData, ci.Subject.pbData ? ci.Subject.pbData + ci.Subject.cbData : nullptr);
  Info.Subject = GetCertInfoName(ci.Subject);
  Info.Issuer = GetCertInfoName(ci.Issuer);
  Info.NotBefore = FileTimeToSystemTime(ci.NotBefore);
  Info.NotAfter = FileTimeToSystemTime(ci.NotAfter);
  FillCryptAlgorithm(ci.SignatureAlgorithm, Info.SignAlg);
  FillCryptAlgorithm(ci.SubjectPublicKeyInfo.Algorithm, Info.PKeyAlg);
  Info.PubData = PubDataOf(ci.SubjectPublicKeyInfo.PublicKey);
  return 0;
}

int32_t TIntelProvider::GetCertInfo(TBytes& PubBuf, TCertInfo& Info) {
  PCCERT_CONTEXT ctx = nullptr;
  int32_t rc = CreateCertContextByBuffer(PubBuf, ctx);
  if (rc) return rc;
  rc = GetCertInfoByContext(ctx->pCertInfo, Info);
  FreeCertContext(ctx);
  return rc;
}

int32_t TIntelProvider::GetPublicKeyFromCertificate(PCCERT_CONTEXT pUserCert, void* aPKeyBuffer,
                                                    uint32_t& aPKeyBufferSize) {
  if (!pUserCert || !pUserCert->pCertInfo) return kCrtNotBound;
  const CRYPT_BIT_BLOB& key = pUserCert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  // A short buffer keeps the size the caller gave.
  if (aPKeyBuffer && aPKeyBufferSize < key.cbData) return kCrtBufferSmall;
  return CopyToOutBuffer(kCrtBufferSmall, key.pbData, key.cbData, aPKeyBuffer, &aPKeyBufferSize);
}

int32_t TIntelProvider::GetIdentificationKind(const CERT_INFO* info) {
  int32_t kind = -1;
  for (DWORD i = 0; info && i < info->cExtension; ++i) {
    const CERT_EXTENSION& e = info->rgExtension[i];
    if (!e.pszObjId || std::strcmp(e.pszObjId, kIdentKindOid) != 0) continue;
    TDecoded v;
    kind = Decode(X509_INTEGER, e.Value.pbData, e.Value.cbData, v, "GetASN1ObjAsInteger", "GetASN1ObjAsInteger") == 0
               ? *v.As<int32_t>()
               : -1;
  }
  return kind;
}

int32_t TIntelProvider::GetCertIdentKindByBuf(const TBytes& Cert) {
  TBytes copy = Cert;
  PCCERT_CONTEXT ctx = nullptr;
  if (CreateCertContextByBuffer(copy, ctx) != 0) return -1;
  const int32_t kind = GetIdentificationKind(ctx->pCertInfo);
  FreeCertContext(ctx);
  return kind;
}

int32_t TIntelProvider::GetAttribFromExtension(const CERT_INFO* pCertInfo, const char* OID, DWORD& Len,
                                               void* Buffer) {
  if (!FInitialize) return kCrtNotBound;
  if (!pCertInfo || !OID || pCertInfo->cExtension == 0) {
    Len = 0;
    return 0;
  }
  TRecordsList<CERT_EXTENSION> list(pCertInfo->rgExtension);
  for (DWORD i = 0; i < pCertInfo->cExtension; ++i) {
    const CERT_EXTENSION e = list.GetItem(i);
    if (!e.pszObjId || std::strcmp(e.pszObjId, OID) != 0) continue;
    DWORD size = 0;
    try {
      ZRS_OUTSIDE_CALL(*FaddDLLHandle, CryptDecodeObject, kCrtEncoding, OID, e.Value.pbData, e.Value.cbData, 0, nullptr,
                       &size);
    } catch (const plat::TOutsideCallError& x) {
      return LogErrorCode("GetAttribFromExtension - CryptDecodeObject", x.Code());
    }
    if (!Buffer) {
      Len = size;
      return 0;
    }
    if (Len < size) {
      Len = size;
      return kCrtExtTooSmall;
    }
    try {
      // The decoded structure points into itself, so it is decoded in place, bounded by Len.
      ZRS_OUTSIDE_CALL(*FaddDLLHandle, CryptDecodeObject, kCrtEncoding, OID, e.Value.pbData, e.Value.cbData, 0, Buffer,
                       &Len);
    } catch (const plat::TOutsideCallError& x) {
      return LogErrorCode("GetAttribFromExtension - CryptDecodeObject2", x.Code());
    }
    return 0;
  }
  Len = 0;
  return 0;
}

int32_t TIntelProvider::GetAltNameExtension(const CERT_INFO* pCertInfo, DWORD& Len, void* Buffer) {
  return GetAttribFromExtension(pCertInfo, szOID_SUBJECT_ALT_NAME2, Len, Buffer);
}

int32_t TIntelProvider::HashDataByOID(const void* Data, uint32_t DataSize, int32_t& OutSize, void* OutBuffer,
                                      int32_t Mode, const std::string& HashOID) {
  if (HashOID.empty()) return kCrtNotBound;
  if (!Data || DataSize == 0) return kCrtNoData;
  if (!FInitialize) return kCrtNotBound;
  char oid[65] = {};
  std::memcpy(oid, HashOID.data(), std::min<size_t>(HashOID.size(), 64));
  CRYPT_HASH_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgEncodingType = kCrtEncoding;
  para.hCryptProv = FCrypto;
  para.HashAlgorithm.pszObjId = oid;
  const BYTE* parts[] = {static_cast<const BYTE*>(Data)};
  DWORD sizes[] = {DataSize};
  DWORD hashSize = 0;
  TBytes hash;
  try {
    ZRS_OUTSIDE_CALL(*FaddDLLHandle, CryptHashMessage, &para, BOOL(1), 1, parts, sizes, nullptr, nullptr, nullptr,
                     &hashSize);
    hash.assign(hashSize, 0);
    ZRS_OUTSIDE_CALL(*FaddDLLHandle, CryptHashMessage, &para, BOOL(1), 1, parts, sizes, nullptr, nullptr, hash.data(),
                     &hashSize);
    hash.resize(hashSize);
  } catch (const plat::TOutsideCallError& e) {
    return static_cast<int32_t>(e.Code());
  }
  std::string out;
  if (Mode == 1) {
    void* b64 = nullptr;
    int32_t n = 0;
    SafeEncodeBuffer(hash.data(), static_cast<int32_t>(hash.size()), b64, n);
    if (!b64) return kCrtBufferSmall;
    out.assign(static_cast<const char*>(b64), static_cast<size_t>(n));
    FreeMimeBuffer(b64);
  } else if (Mode == 2) {
    out = BufferToHex(hash.data(), hash.size(), 255, 255);
  } else {
    out.assign(hash.begin(), hash.end());
  }
  return CopyToOutBuffer(kCrtBufferSmall, out.data(), out.size(), OutBuffer, &OutSize);
}

// ---- Unit routines ----

bool UnMimeCert(TBytes& Buf) {
  return UnMime(Buf, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----", "UnMimeCert");
}

bool UnMimeReq(TBytes& Buf) {
  return UnMime(Buf, "-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----", "UnMimeReq");
}

// ---- The process-wide instance ----

namespace {
std::mutex gProviderLock;
TIntelProvider* gProvider = nullptr;
}  // namespace

void LoadProvider() {
  std::lock_guard<std::mutex> g(gProviderLock);
  if (gProvider) return;
  Log("CrtInfo - LoadProvider");
  gProvider = new TIntelProvider();
  gProvider->InitCrypto();
}

void FreeProvider() {
  std::lock_guard<std::mutex> g(gProviderLock);
  if (gProvider) {
    Log("crtinfo - FreeProvider");
    delete gProvider;
  }
  gProvider = nullptr;
}

TIntelProvider& IntelProvider() {
  {
    std::lock_guard<std::mutex> g(gProviderLock);
    if (gProvider) return *gProvider;
  }
  LoadProvider();
  std::lock_guard<std::mutex> g(gProviderLock);
  return *gProvider;
}

int32_t IntelGetCertIdentKind(const TBytes& Cert) { return IntelProvider().GetCertIdentKindByBuf(Cert); }

}  // namespace zrs
