// cms_signatures: low-level message operations on signer 0 of a signed message.
#include "cms_signatures.h"

#include <cstring>
#include <vector>

#include "capi_common.h"
#include "cert_loading.h"
#include "cert_reports.h"
#include "chain_engines.h"
#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "capi_texts.h"
#include "signing_context.h"
#include "local_stores.h"

namespace zrs {

namespace {

// Opens signed messages with the low-level CryptMsg functions and works with signer 0: checks a
// signature whose certificate must come from the local store, strips the signature off attached
// content, and reads the signer's UID, device name or certificate. Functions that look inside a
// message wrap its handle in TMsg, feed it the data and then query parameters. Verifying and
// unwrapping share CheckSignerFromStore, which hands back an owned certificate that the caller
// turns into a name and frees. The reading functions open the message as detached and feed only
// the signature, so they verify nothing.
constexpr size_t kMaxDeviceName = 1024;

// An open message that closes itself.
class TMsg {
 public:
  // No check here: h_ stays null when the open fails, so callers test the object before the first
  // Update. The flags choose between a message with its content inside (0) and a detached one.
  TMsg(TCryptoAPI20_DLL& dll, DWORD flags) : dll_(dll) {
    h_ = dll.Crypt()->CryptMsgOpenToDecode(kCapiEncoding, flags, 0, dll.FProviderHandle, nullptr, nullptr);
  }
  ~TMsg() {
    if (h_) dll_.Crypt()->CryptMsgClose(h_);
  }
  TMsg(const TMsg&) = delete;
  TMsg& operator=(const TMsg&) = delete;
  explicit operator bool() const { return h_ != nullptr; }
  HCRYPTMSG get() const { return h_; }
  // Passes the final flag (1) each time, so one call must carry a whole part. A detached message
  // takes two such calls in a fixed order: the signature first, then the signed data; only then
  // can the signature be checked.
  bool Update(const void* data, uint32_t size) {
    return dll_.Crypt()->CryptMsgUpdate(h_, static_cast<const BYTE*>(data), size, 1) != 0;
  }
  // A parameter with its length queried first; false when either call fails.
  bool Param(DWORD type, DWORD index, std::vector<uint8_t>& out) {
    DWORD size = 0;
    if (!dll_.Crypt()->CryptMsgGetParam(h_, type, index, nullptr, &size)) return false;
    out.resize(size);
    if (!dll_.Crypt()->CryptMsgGetParam(h_, type, index, out.data(), &size)) return false;
    // The second call may report fewer bytes than the first one asked for; the vector is cut to
    // what was really written.
    out.resize(size);
    return true;
  }

 private:
  TCryptoAPI20_DLL& dll_;
  HCRYPTMSG h_ = nullptr;
};

// The signer's certificate from the local store and the signature checked with it: the
// shared steps of verifying and unwrapping a message without signer certificate.
int32_t CheckSignerFromStore(TCryptoAPI20_DLL& dll, TMsg& msg, const TPubKeyIdentifiers& ident, const char16_t* who,
                             PCCERT_CONTEXT& cert) {
  // Cleared first, so each error return leaves the caller with nothing to free; on 0 the caller
  // owns the context.
  cert = nullptr;
  std::vector<uint8_t> info;
  if (!msg.Param(CMSG_SIGNER_CERT_INFO_PARAM, 0, info))
    return LastCryptoError(std::u16string(who) + u" - FCryptMsgOpenToDecode ", kCapiZeroError);
  // CERT_INFO is laid over the byte buffer and its blobs point back into it, so info must outlive
  // signer. Only the issuer and serial number are filled in for this parameter, enough to look the
  // certificate up.
  auto* signer = reinterpret_cast<CERT_INFO*>(info.data());
  if (int32_t r = GetPublicKeyObjectsBySNandIssuer(dll, ident, *signer, cert)) return r;
  // The check needs the public key, so it takes the CERT_INFO of the certificate found, not the
  // one read from the message.
  if (!VerifyMessageSignature(dll, msg.get(), cert->pCertInfo)) {
    int32_t r = LastCryptoError(std::u16string(who) + u" - FCryptMsgControl ", kCapiZeroError);
    dll.Crypt()->CertFreeCertificateContext(cert);
    cert = nullptr;
    return r;
  }
  return 0;
}

}  // namespace

int32_t SignerNameByOutType(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert, const TPubKeyIdentifiers& ident,
                            int32_t aOutType, std::u16string& aSignerName) {
  if (aOutType == 3) return -1;
  if (aOutType == 2) {
    // The signer's certificate properties: its report header, then its public-key report.
    std::u16string header, body;
    if (int32_t r = GetPublicKeyReportHeaderByCertBuffer(dll, ident, cert->pbCertEncoded, cert->cbCertEncoded, header))
      return r;
    if (int32_t r = GetPublicKeyReportByContext(dll, cert, body)) return r;
    aSignerName = header + body;
    return 0;
  }
  aSignerName = GetUIDFromCertContext(dll, cert, ident.aUIDLocation);
  return aSignerName.empty() ? LastCryptoError(u"VerifySign - GetUIDFromCertContext", 31) : 0;
}

// The message picks the signer whose issuer and serial number match those in signer and checks
// with the public key held there; zero means a mismatch or a failed call.
BOOL VerifyMessageSignature(TCryptoAPI20_DLL& dll, HCRYPTMSG msg, CERT_INFO* signer) {
  return dll.Crypt()->CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, signer);
}

bool MessageHasCertificates(TCryptoAPI20_DLL& dll, const void* aMessage, uint32_t aSize) {
  HCERTSTORE store = dll.Crypt()->CryptGetMessageCertificates(kCapiEncoding, dll.FProviderHandle, 0x2001,
                                                              static_cast<const BYTE*>(aMessage), aSize);
  if (!store) return false;
  PCCERT_CONTEXT first = dll.Crypt()->CertEnumCertificatesInStore(store, nullptr);
  bool has = first != nullptr;
  // An enumeration stopped after its first item leaves that context with the caller, so it is
  // freed before the store closes.
  if (first) dll.Crypt()->CertFreeCertificateContext(first);
  dll.Crypt()->CertCloseStore(store, 0);
  return has;
}

int32_t VerifySignWOSignerCert(TCryptoAPI20_DLL& dll, const void* aBuffer, uint32_t aBufSize, const void* aSign,
                               uint32_t aSignSize, const TPubKeyIdentifiers& ident, int32_t aOutType,
                               std::u16string& aSignerName) {
  TMsg msg(dll, CMSG_DETACHED_FLAG);
  if (!msg || !msg.Update(aSign, aSignSize) || !msg.Update(aBuffer, aBufSize))
    return LastCryptoError(u"VerifySignWOSignerCert - FCryptMsgOpenToDecode ", kCapiZeroError);
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = CheckSignerFromStore(dll, msg, ident, u"VerifySignWOSignerCert", cert)) return r;
  int32_t result = SignerNameByOutType(dll, cert, ident, aOutType, aSignerName);
  dll.Crypt()->CertFreeCertificateContext(cert);
  return result;
}

int32_t RemoveSignWOSignerCert(TCryptoAPI20_DLL& dll, void* aBuffer, uint32_t& aBufSize,
                               const TPubKeyIdentifiers& ident, std::u16string& aSignerName) {
  TMsg msg(dll, 0);
  if (!msg || !msg.Update(aBuffer, aBufSize))
    return LastCryptoError(u"RemoveSignWOSignerCert - FCryptMsgOpenToDecode ", kCapiZeroError);
  PCCERT_CONTEXT cert = nullptr;
  if (int32_t r = CheckSignerFromStore(dll, msg, ident, u"RemoveSignWOSignerCert", cert)) return r;
  aSignerName = GetUIDFromCertContext(dll, cert, ident.aUIDLocation);
  dll.Crypt()->CertFreeCertificateContext(cert);
  if (aSignerName.empty()) return LastCryptoError(u"RemoveSignWOSignerCert - GetUIDFromCertContext", 31);
  std::vector<uint8_t> content;
  if (!msg.Param(CMSG_CONTENT_PARAM, 0, content))
    return LastCryptoError(u"RemoveSignWOSignerCert - FCryptMsgOpenToDecode ", kCapiZeroError);
  // aBufSize is the message length on entry and also the room for the result. A 3000-byte message
  // with 2400 bytes of content leaves 2400 in it; content that does not fit returns 5 with buffer
  // and size untouched, though aSignerName is already set.
  if (aBufSize < content.size()) return 5;
  std::memmove(aBuffer, content.data(), content.size());
  aBufSize = uint32_t(content.size());
  return 0;
}

int32_t GetSignerUID(TCryptoAPI20_DLL& dll, const void* aSign, uint32_t aSignSize, const TPubKeyIdentifiers& ident,
                     std::u16string& SignerUID) {
  SignerUID.clear();
  TMsg msg(dll, CMSG_DETACHED_FLAG);
  if (!msg) return LastCryptoError(u"GetSignerUID - FCryptMsgOpenToDecode ", kCapiZeroError);
  // A failed update is only logged; the signer info query below then decides whether the call
  // fails.
  if (!msg.Update(aSign, aSignSize)) TCryptoAPI20_DLL::LogLastError(u"GetSignerUID - CryptMsgUpdate");
  std::vector<uint8_t> info;
  if (!msg.Param(CMSG_SIGNER_CERT_INFO_PARAM, 0, info))
    return LastCryptoError(u"GetSignerUID - FCryptMsgOpenToDecode ", kCapiZeroError);
  auto* signer = reinterpret_cast<CERT_INFO*>(info.data());
  // For these two locations the serial number in the message is answer enough, and no store is
  // searched. CryptoAPI holds it least significant byte first, hence the reversing helper. Other
  // locations, or an empty serial number, go on to the certificate lookup.
  if (ident.aUIDLocation == u"SN" || ident.aUIDLocation == u"Ovl_SN")
    SignerUID = ReversedBufferToHex(signer->SerialNumber.pbData, signer->SerialNumber.cbData);
  if (SignerUID.empty()) {
    PCCERT_CONTEXT cert = nullptr;
    if (int32_t r = GetPublicKeyObjectsBySNandIssuer(dll, ident, *signer, cert)) return r;
    SignerUID = GetUIDFromCertContext(dll, cert, ident.aUIDLocation);
    dll.Crypt()->CertFreeCertificateContext(cert);
  }
  return SignerUID.empty() ? 31 : 0;
}

std::string GetSignDeviceFromSign(TCryptoAPI20_DLL& dll, const void* aSign, uint32_t aSignSize) {
  TMsg msg(dll, CMSG_DETACHED_FLAG);
  if (!msg) {
    TCryptoAPI20_DLL::LogLastError(u"GetSignDeviceFromSign - FCryptMsgOpenToDecode");
    return {};
  }
  if (!msg.Update(aSign, aSignSize)) {
    TCryptoAPI20_DLL::LogLastError(u"GetSignDeviceFromSign - FCryptMsgUpdate");
    return {};
  }
  std::vector<uint8_t> attrs;
  // Fails as well when the signer has no unauthenticated attributes, so an unmarked signature ends
  // here with an empty name.
  if (!msg.Param(CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, attrs)) {
    TCryptoAPI20_DLL::LogLastError(u"GetSignDeviceFromSign - FCryptMsgGetParam");
    return {};
  }
  const auto* list = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
  // Only the first attribute may carry the device name.
  if (list->cAttr == 0 || !list->rgAttr[0].pszObjId || std::string_view(list->rgAttr[0].pszObjId) != "2.5.4.5" ||
      list->rgAttr[0].cValue == 0)
    return {};
  const CRYPT_ATTR_BLOB& v = list->rgAttr[0].rgValue[0];
  DWORD size = 0;
  if (!dll.Crypt()->CryptDecodeObject(kCapiEncoding, X509_OCTET_STRING, v.pbData, v.cbData, 0, nullptr, &size)) {
    TCryptoAPI20_DLL::LogLastError(u"GetSignDeviceFromSign - FCryptDecodeObject (len)");
    return {};
  }
  std::vector<uint8_t> out(size);
  if (!dll.Crypt()->CryptDecodeObject(kCapiEncoding, X509_OCTET_STRING, v.pbData, v.cbData, 0, out.data(), &size)) {
    TCryptoAPI20_DLL::LogLastError(u"GetSignDeviceFromSign - FCryptDecodeObject");
    return {};
  }
  // The decoded blob's header and its bytes share this buffer, so blob stays valid only while out
  // does.
  const auto* blob = reinterpret_cast<const CRYPT_DATA_BLOB*>(out.data());
  // The length counts a closing zero byte, which must be there: 1 to 1024 bytes give names of 0 to
  // 1023 characters. The bytes 41 42 00 have cbData 3 and give "AB".
  if (blob->cbData < 1 || blob->cbData > kMaxDeviceName || blob->pbData[blob->cbData - 1] != 0) return {};
  std::string name(reinterpret_cast<const char*>(blob->pbData), blob->cbData - 1);
  CryptDebugOut(u"GetSignDeviceFromSign - Result=" + AnsiText(name));
  return name;
}

int32_t GetSignCert(TCryptoAPI20_DLL& dll, const void* aSign, uint32_t aSignSize, std::string& CertString) {
  CertString.clear();
  TMsg msg(dll, CMSG_DETACHED_FLAG);
  if (!msg || !msg.Update(aSign, aSignSize)) return LastCryptoError(u"GetSignCert - FCryptMsgOpenToDecode", kCapiZeroError);
  // The signer's certificate is the one its signer info names, wherever it stands in the message.
  std::vector<uint8_t> info, count;
  if (!msg.Param(CMSG_SIGNER_CERT_INFO_PARAM, 0, info) || !msg.Param(CMSG_CERT_COUNT_PARAM, 0, count) ||
      count.size() < sizeof(DWORD))
    return LastCryptoError(u"GetSignCert - FCryptMsgGetParam", kCapiZeroError);
  auto* signer = reinterpret_cast<CERT_INFO*>(info.data());
  DWORD n = 0;
  std::memcpy(&n, count.data(), sizeof n);
  for (DWORD i = 0; i < n; ++i) {
    std::vector<uint8_t> der;
    if (!msg.Param(CMSG_CERT_PARAM, i, der)) return LastCryptoError(u"GetSignCert - FCryptMsgGetParam", kCapiZeroError);
    PCCERT_CONTEXT cert = nullptr;
    if (int32_t r = FCreateCertContextByBuffer(dll, der.data(), der.size(), cert)) return r;
    bool match = dll.Crypt()->CertCompareCertificate(kCapiEncoding, signer, cert->pCertInfo) != 0;
    if (match) CertString = CertToPEM(cert);
    dll.Crypt()->CertFreeCertificateContext(cert);
    if (match) return 0;
  }
  CryptDebugOut(u"GetSignCert - no certificate of the signer in the message");
  return kCapiCertCheckFailed;
}

}  // namespace zrs
