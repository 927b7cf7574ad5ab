// cert_loading: certificate contexts from buffers and files, subject attributes and UIDs.
#include "cert_loading.h"

#include "capi_common.h"
#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/text.h"
#include "signing_context.h"
#include "winprov_utils.h"

namespace zrs {

namespace {

// Makes certificate contexts from DER, PEM or base64 input, reads UIDs from them, finds
// certificates by serial number and writes PEM text. A file's bytes go to
// FCreateCertContextByBuffer, which tries DER first and then the base64 route through
// DecodePemBuffer. A UID is either the serial number in hexadecimal or a subject attribute, as the
// location decides. FindCertBySerialNumber also relies on wrapper state: the issuer list and, when
// loaded, the current user's certificate.
bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

bool DecodePemBuffer(const void* data, size_t size, std::vector<uint8_t>& out) {
  // Closing NULs are cut off first, since text from CertToPEM ends with one and it would fail the
  // character test below.
  std::string_view text(static_cast<const char*>(data), size);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::string body;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Steps over one break character. In a CR LF pair the LF then ends an empty line, which adds
    // nothing.
    pos = end + 1;
    // Armour lines of any kind ("-----BEGIN ...-----", "-----END ...-----") carry no data.
    if (line.rfind("-----", 0) == 0) continue;
    for (char c : line) {
      if (c == ' ' || c == '\t') continue;
      // One character outside the alphabet rejects the whole text, so header lines such as
      // "Proc-Type:" inside the armour are refused as well.
      if (!IsBase64Char(c)) return false;
      body.push_back(c);
    }
  }
  // Base64 comes in groups of four with padding included: 12 characters pass, 10 do not.
  if (body.empty() || body.size() % 4 != 0) return false;
  out = DecodeBase64(body);
  return !out.empty();
}

int32_t FCreateCertContextByBase64Buffer(TCryptoAPI20_DLL& dll, const void* data, size_t size, PCCERT_CONTEXT& cert) {
  cert = nullptr;
  std::vector<uint8_t> der;
  if (!DecodePemBuffer(data, size, der)) {
    CryptDebugOut(u"FCreateCertContextByBase64Buffer - Error decode buffer");
    return kCapiFileUnreadable;
  }
  cert = dll.Crypt()->CertCreateCertificateContext(kCapiEncoding, der.data(), DWORD(der.size()));
  if (!cert) return LastCryptoError(u"FCreateCertContextByBase64Buffer - CertCreateCertificateContext = Nil");
  return 0;
}

int32_t FCreateCertContextByBuffer(TCryptoAPI20_DLL& dll, const void* data, size_t size, PCCERT_CONTEXT& cert) {
  cert = dll.Crypt()->CertCreateCertificateContext(kCapiEncoding, static_cast<const BYTE*>(data), DWORD(size));
  if (cert) return 0;
  // The DER error is only logged; when neither form fits, the caller gets the code of the base64
  // attempt.
  TCryptoAPI20_DLL::LogLastError(u"FCreateCertContextByBuffer - UserCert = Nil");
  int32_t result = FCreateCertContextByBase64Buffer(dll, data, size, cert);
  CryptDebugOut(u"FCreateCertContextByBuffer - FCreateCertContextByBase64Buffer Result=" + plat::DecimalText(result));
  return result;
}

int32_t LoadCertContextFromFile(TCryptoAPI20_DLL& dll, std::u16string_view fileName, PCCERT_CONTEXT& cert) {
  cert = nullptr;
  std::string bytes;
  // An empty file counts as unreadable.
  if (!plat::ReadFileBytes(fileName, bytes) || bytes.empty()) return kCapiFileUnreadable;
  return FCreateCertContextByBuffer(dll, bytes.data(), bytes.size(), cert);
}

std::u16string GetNameAttributeByOID(TCryptoAPI20_DLL& dll, const CERT_NAME_BLOB& name, std::string_view oid) {
  TCapiCrypt32& c = *dll.Crypt();
  DWORD size = 0;
  if (!c.CryptDecodeObject(kCapiEncoding, X509_UNICODE_NAME, name.pbData, name.cbData, 0, nullptr, &size)) return {};
  std::vector<uint8_t> buf(size);
  if (!c.CryptDecodeObject(kCapiEncoding, X509_UNICODE_NAME, name.pbData, name.cbData, 0, buf.data(), &size)) return {};
  const auto* info = reinterpret_cast<const CERT_NAME_INFO*>(buf.data());
  std::u16string value;
  for (DWORD i = 0; i < info->cRDN; ++i)
    for (DWORD j = 0; j < info->rgRDN[i].cRDNAttr; ++j) {
      const CERT_RDN_ATTR& a = info->rgRDN[i].rgRDNAttr[j];
      // There is no early exit, so of two attributes with this OID the later one wins. The text is
      // copied because buf ends with the function.
      if (a.pszObjId && oid == a.pszObjId)
        value.assign(reinterpret_cast<const char16_t*>(a.Value.pbData), a.Value.cbData / sizeof(char16_t));
    }
  while (!value.empty() && value.back() == u'\0') value.pop_back();
  return value;
}

std::u16string ReversedBufferToHex(const uint8_t* data, size_t size) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string out;
  // Walks from the last byte down, as CryptoAPI keeps serial numbers little-endian: bytes 34 12
  // become "1234".
  for (size_t i = size; i > 0; --i) {
    out.push_back(kHex[data[i - 1] >> 4]);
    out.push_back(kHex[data[i - 1] & 15]);
  }
  return out;
}

std::u16string GetUIDFromCertInfo(TCryptoAPI20_DLL& dll, const CERT_INFO& info, std::u16string_view location) {
  if (IsSerialLocation(location)) return ReversedBufferToHex(info.SerialNumber.pbData, info.SerialNumber.cbData);
  // The location is compared with the attribute OIDs as it stands, so it must be dotted by now;
  // UIDLocationToOID turns "CN" into such a form.
  return GetNameAttributeByOID(dll, info.Subject, plat::Utf16ToUtf8(location));
}

std::u16string GetUIDFromCertContext(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, std::u16string_view location) {
  if (!cert || !cert->pCertInfo) return {};
  return GetUIDFromCertInfo(dll, *cert->pCertInfo, location);
}

PCCERT_CONTEXT FindCertBySerialNumber(TCryptoAPI20_DLL& dll, std::u16string_view SN, HCERTSTORE store) {
  // Without an issuer list nothing is searched, even if the current user's certificate could
  // supply an issuer.
  if (!dll.FIssuerCertificateList || !store) return nullptr;
  const std::u16string sn(SN);
  CryptDebugOut(u"FIND CERT BY SN=" + sn + u" - Start!");
  size_t size = 0;
  // The call with null obtains the byte count; the second one below fills serial in CryptoAPI's
  // little-endian order.
  HexToReversedBytes(SN, nullptr, size);
  std::vector<uint8_t> serial(size);
  if (size == 0 || !HexToReversedBytes(SN, serial.data(), size)) {
    CryptDebugOut(u"FIND CERT BY SN=" + sn + u" - not a serial number");
    return nullptr;
  }
  CryptDebugOut(u"FIND CERT BY SN - Get SN Size Ok: " + plat::DecimalText(int64_t(size)));
  CryptDebugOut(u"FIND CERT BY SN - Get SN Blob Ok!");
  TCapiCrypt32& c = *dll.Crypt();
  // CERT_FIND_SUBJECT_CERT matches on issuer and serial number alone, so the other fields stay
  // zero. Both blobs only borrow memory, from serial and from the issuer certificates, which must
  // live through the search.
  CERT_INFO key{};
  key.SerialNumber.cbData = DWORD(serial.size());
  key.SerialNumber.pbData = serial.data();
  // A hit with this issuer returns before the list is walked.
  if (dll.FFileUserCert) {
    CryptDebugOut(u"FIND CERT BY SN - CertFindCertificateInStore Start (issuer = current user cert issuer)!");
    key.Issuer = dll.FFileUserCert->pCertInfo->Issuer;
    if (PCCERT_CONTEXT found =
            c.CertFindCertificateInStore(store, kCapiEncoding, 0, CERT_FIND_SUBJECT_CERT, &key, nullptr)) {
      CryptDebugOut(u"FIND CERT BY SN - Cert found for (issuer = current user cert issuer)!");
      return found;
    }
  }
  const TNamedCertList& issuers = *dll.FIssuerCertificateList;
  CryptDebugOut(u"FIND CERT BY SN - Issuer Count: " + plat::DecimalText(int64_t(issuers.size())));
  PCCERT_CONTEXT found = nullptr;
  // Stops at the first hit. The context found is a reference that the caller has to free.
  for (size_t i = 0; i < issuers.size() && !found; ++i) {
    const CERT_INFO& issuer = *issuers[i].cert->pCertInfo;
    if (IsCryptDebugOn())
      CryptDebugOut(u"FIND CERT BY SN - Assign Issuer " + plat::DecimalText(int64_t(i)) + u" (SN=" +
                    ReversedBufferToHex(issuer.SerialNumber.pbData, issuer.SerialNumber.cbData) + u")!");
    // The subject of a CA certificate is the issuer name in the certificates it signed.
    key.Issuer = issuer.Subject;
    CryptDebugOut(u"FIND CERT BY SN - CertFindCertificateInStore Start !");
    found = c.CertFindCertificateInStore(store, kCapiEncoding, 0, CERT_FIND_SUBJECT_CERT, &key, nullptr);
    CryptDebugOut(u"FIND CERT BY SN - CertFindCertificateInStore Done(" + plat::DecimalText(int64_t(i)) + u")!");
  }
  if (!issuers.empty())
    CryptDebugOut(u"FIND CERT BY SN=" + sn + (found ? u" - Finish Result - NOT NULL." : u" - Finish Result - NULL."));
  return found;
}

bool EncodeBase64Lines(const void* data, size_t size, char* out, uint32_t& outSize) {
  std::string text = EncodeBase64Lines(data, size);
  return out && CopyToOutBuffer(1, text.data(), text.size(), out, &outSize) == 0;
}

std::string EncodeBase64Lines(const void* data, size_t size) {
  constexpr size_t kLine = 76;
  std::string flat = EncodeBase64(data, size);
  std::string text;
  // Two more characters per full line cover the breaks: 100 bytes give 136 characters of base64,
  // and one CR LF makes 138.
  text.reserve(flat.size() + flat.size() / kLine * 2);
  for (size_t i = 0; i < flat.size(); i += kLine) {
    // The break goes before each line but the first, so none follows the last; ToPEM adds its own
    // ahead of the END line.
    if (i) text += "\r\n";
    text.append(flat, i, kLine);
  }
  return text;
}

namespace {
std::string ToPEM(const BYTE* der, DWORD size, const char* kind) {
  // The NUL is added as a one-character string so that it counts in the length; appending the
  // literal "\0" would add nothing.
  return std::string("-----BEGIN ") + kind + "-----\r\n" + EncodeBase64Lines(der, size) + "\r\n-----END " + kind +
         "-----" + std::string(1, '\0');
}
}  // namespace

std::string CertToPEM(PCCERT_CONTEXT cert) { return ToPEM(cert->pbCertEncoded, cert->cbCertEncoded, "CERTIFICATE"); }

std::string CrlToPEM(PCCRL_CONTEXT crl) { return ToPEM(crl->pbCrlEncoded, crl->cbCrlEncoded, "X509 CRL"); }

}  // namespace zrs
