// TOpenSSL_DLL: certificate and request reports, request reading, the comparison of a
// certificate with a request, key-generation values of a certificate and key regeneration.
#include <cstring>

#include "framework/report_value.h"
#include "framework/rgen_util.h"
#include "ossl_dll.h"
#include "ossl_utils.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zrs {

namespace {

struct TNameKey {
  int nid;
  const char16_t* key;
};
constexpr TNameKey kNameKeys[] = {{NID_commonName, u"CN="},         {NID_countryName, u"C="},
                                  {NID_localityName, u"L="},        {NID_stateOrProvinceName, u"S="},
                                  {NID_organizationName, u"O="},    {NID_organizationalUnitName, u"OU="},
                                  {NID_pkcs9_emailAddress, u"E="}};

const char16_t* KeyOfNid(int nid) {
  for (const auto& k : kNameKeys)
    if (k.nid == nid) return k.key;
  return nullptr;
}

std::u16string CrLf(std::string_view text) {
  std::u16string out;
  for (char c : text) {
    if (c == '\n') out += u"\r\n";
    else out += plat::Cp1251ToUtf16(std::string_view(&c, 1));
  }
  return out;
}

}  // namespace

std::string TOpenSSL_DLL::BioText(BIO* Bio) {
  char* data = nullptr;
  long n = Lib().BIO_ctrl(Bio, BIO_CTRL_INFO, 0, &data);
  return n > 0 && data ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::u16string TOpenSSL_DLL::NameEntryText(X509_NAME_ENTRY* Entry) {
  // A value goes into report lines: the framework's report-value writer keeps it on its line.
  return ReportValue(RawNameEntryText(Entry));
}

std::u16string TOpenSSL_DLL::RawNameEntryText(X509_NAME_ENTRY* Entry) {
  ASN1_STRING* v = Lib().X509_NAME_ENTRY_get_data(Entry);
  if (!v || !Lib().ASN1_STRING_type || !Lib().ASN1_STRING_get0_data || !Lib().ASN1_STRING_length) return {};
  const unsigned char* d = Lib().ASN1_STRING_get0_data(v);
  int n = Lib().ASN1_STRING_length(v);
  if (!d || n <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
  switch (Lib().ASN1_STRING_type(v)) {
    case V_ASN1_UTF8STRING: return plat::Utf8ToUtf16(bytes);
    case V_ASN1_BMPSTRING: {
      std::u16string out;
      for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1])));
      return out;
    }
    default:
      bytes = bytes.substr(0, bytes.find('\0'));
      return plat::Cp1251ToUtf16(bytes);
  }
}

std::u16string TOpenSSL_DLL::ASN1TimeText(const ASN1_TIME* Time) {
  if (!Time || !Lib().ASN1_STRING_length || !Lib().ASN1_STRING_get0_data) return {};
  int n = Lib().ASN1_STRING_length(Time);
  const unsigned char* d = Lib().ASN1_STRING_get0_data(Time);
  if (n > 13 && d) {
    std::string t(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
    // YYYYMMDDhhmmssZ
    return ReportValue(plat::Cp1251ToUtf16(t.substr(6, 2) + "-" + t.substr(4, 2) + "-" + t.substr(0, 4) + " " +
                                           t.substr(8, 2) + ":" + t.substr(10, 2) + ":" + t.substr(12, 2)));
  }
  BIO* bio = Lib().BIO_new(Lib().BIO_s_mem());
  if (!bio) return {};
  std::u16string out;
  if (Lib().ASN1_UTCTIME_print(bio, Time) == 1) {
    try {
      out = ReportValue(FormatASN1TimeText(BioText(bio)));
    } catch (...) {
      out.clear();
    }
  }
  GetLastLibraryError();
  Lib().BIO_free(bio);
  return out;
}

std::string TOpenSSL_DLL::PrintRSAKey(EVP_PKEY* Key) {
  TRSAPtr rsa = GetRSAKey(Key);
  if (!rsa) return {};
  BIO* bio = Lib().BIO_new(Lib().BIO_s_mem());
  if (!bio) return {};
  std::string text = Lib().RSA_print(bio, rsa.get(), 0) == 1 ? BioText(bio) : std::string();
  Lib().BIO_free(bio);
  return text;
}

namespace {

void AppendNameLines(TOpenSSL_DLL& api, X509_NAME* name, std::u16string_view prefix, std::u16string& out) {
  for (int i = 0;; ++i) {
    X509_NAME_ENTRY* e = api.Lib().X509_NAME_get_entry(name, i);
    if (!e) break;
    const char16_t* key = KeyOfNid(api.Lib().OBJ_obj2nid(api.Lib().X509_NAME_ENTRY_get_object(e)));
    if (!key) continue;
    out += std::u16string(prefix) + key + api.NameEntryText(e) + u"\r\n";
  }
}

int32_t AppendKeyBlock(TOpenSSL_DLL& api, EVP_PKEY* key, bool request, std::u16string& out) {
  std::string text = api.PrintRSAKey(key);
  out += u"PKey=\r\n";
  if (text.empty())
    out += request ? u"No RSA Key or Certificate Request Format Error" : u"No RSA Key or Certificate Format Error";
  else
    out += CrLf(text);
  out += u"\r\n\r\n";
  return osslOk;
}

}  // namespace

int32_t TOpenSSL_DLL::BuildCertReport(X509* Cert, std::u16string& Report) {
  if (!Lib().X509_get0_notBefore || !Lib().X509_get0_notAfter) return osslFuncsMissing;
  std::u16string out;
  ASN1_INTEGER* serial = Lib().X509_get_serialNumber(Cert);
  if (!serial) return LibraryErrorOr(osslNoSerial);
  std::string uid = GetCertSerialHex(Cert);
  if (uid.empty()) return osslNoSerial;
  out += u"UID=" + plat::Cp1251ToUtf16(uid) + u"\r\n";
  int n = Lib().i2c_ASN1_INTEGER(serial, nullptr);
  if (n <= 0) return LibraryErrorOr(osslNoSerial);
  std::vector<uint8_t> content(static_cast<size_t>(n));
  unsigned char* p = content.data();
  Lib().i2c_ASN1_INTEGER(serial, &p);
  out += u"SN=" + plat::Cp1251ToUtf16(BufferToHex(content.data(), content.size(), 0, 0)) + u"\r\n";
  X509_NAME* issuer = Lib().X509_get_issuer_name(Cert);
  X509_NAME* subject = Lib().X509_get_subject_name(Cert);
  if (!issuer || !subject) return osslBadCertFormat;
  AppendNameLines(*this, issuer, u"I", out);
  AppendNameLines(*this, subject, u"", out);
  std::u16string from = ASN1TimeText(Lib().X509_get0_notBefore(Cert)), to = ASN1TimeText(Lib().X509_get0_notAfter(Cert));
  if (!from.empty()) out += u"NotBefore=" + from + u" (GMT)\r\n";
  if (!to.empty()) out += u"NotAfter=" + to + u" (GMT)\r\n";
  TPKeyPtr key(Lib().X509_get_pubkey(Cert), {this});
  if (!key) return osslNoPublicKey;
  if (!GetRSAKey(key.get())) {
    GetLastLibraryError();
    return osslNoRSAKey;
  }
  AppendKeyBlock(*this, key.get(), false, out);
  Report = std::move(out);
  return osslOk;
}

int32_t TOpenSSL_DLL::BuildRequestReport(X509_REQ* Req, std::u16string& Report) {
  if (!Lib().X509_REQ_get_subject_name) return osslFuncsMissing;
  X509_NAME* subject = Lib().X509_REQ_get_subject_name(Req);
  if (!subject) return osslBadCertFormat;
  std::u16string out;
  AppendNameLines(*this, subject, u"", out);
  TPKeyPtr key(Lib().X509_REQ_get_pubkey(Req), {this});
  if (!key) return osslNoPublicKey;
  if (!GetRSAKey(key.get())) {
    GetLastLibraryError();
    return osslNoRSAKey;
  }
  AppendKeyBlock(*this, key.get(), true, out);
  Report = std::move(out);
  return osslOk;
}

int32_t TOpenSSL_DLL::ReadRequestBuffer(const void* Buf, int32_t Size, X509_REQ*& Req) {
  Req = nullptr;
  if (!Buf || Size <= 0) return osslBadCertFormat;
  const unsigned char* p = static_cast<const unsigned char*>(Buf);
  Req = Lib().d2i_X509_REQ(nullptr, &p, Size);
  if (Req) return osslOk;
  GetLastLibraryError();
  std::vector<uint8_t> der =
      DecodeMarkedText(std::string_view(static_cast<const char*>(Buf), static_cast<size_t>(Size)), kReqBegin, kReqEnd);
  const unsigned char* q = der.data();
  Req = der.empty() ? nullptr : Lib().d2i_X509_REQ(nullptr, &q, static_cast<long>(der.size()));
  if (!Req) GetLastLibraryError();
  return Req ? osslOk : osslBadCertFormat;
}

int32_t TOpenSSL_DLL::GetCertReportByBuffer(const void* CertBuf, int32_t CertBufLen, std::u16string& CertDump) {
  TX509Ptr cert(nullptr, {this});
  int32_t rc = ReadCertificateBuffer(CertBuf, CertBufLen, cert);
  return rc != osslOk ? rc : BuildCertReport(cert.get(), CertDump);
}

int32_t TOpenSSL_DLL::GetCertReportByFile(std::u16string_view Filename, std::u16string& CertDump) {
  TX509Ptr cert(nullptr, {this});
  int32_t rc = ReadCertificateFile(Filename, cert);
  return rc != osslOk ? rc : BuildCertReport(cert.get(), CertDump);
}

int32_t TOpenSSL_DLL::GetCertReportBySN(const TOSSLParam& Param, std::string_view SN, std::u16string& CertDump) {
  TX509Ptr cert(nullptr, {this});
  int32_t rc = GetCertificateByUID(Param, SN, cert, false);
  return rc != osslOk ? rc : BuildCertReport(cert.get(), CertDump);
}

int32_t TOpenSSL_DLL::GetReqReportByBuffer(const void* ReqBuf, int32_t ReqBufLen, std::u16string& ReqDump) {
  X509_REQ* req = nullptr;
  int32_t rc = ReadRequestBuffer(ReqBuf, ReqBufLen, req);
  if (rc != osslOk) return rc;
  rc = BuildRequestReport(req, ReqDump);
  Lib().X509_REQ_free(req);
  return rc;
}

int32_t TOpenSSL_DLL::GetReqReportByFile(std::u16string_view Filename, std::u16string& ReqDump) {
  std::string buf(kMaxCertFileSize, '\0');
  uint32_t size = kMaxCertFileSize;
  if (Filename.empty() || !plat::FileExists(Filename) || !ReadFileToBuffer(Filename, buf.data(), size))
    return osslCertFileError;
  return GetReqReportByBuffer(buf.data(), static_cast<int32_t>(size), ReqDump);
}

int32_t TOpenSSL_DLL::CertAndRequestMatch(const void* CertBuffer, int32_t CertBufSize, const void* ReqBuffer,
                                          int32_t ReqBufSize, bool& aMatchResult) {
  TX509Ptr cert(nullptr, {this});
  int32_t rc = ReadCertificateBuffer(CertBuffer, CertBufSize, cert);
  if (rc != osslOk) return rc;
  X509_REQ* req = nullptr;
  rc = ReadRequestBuffer(ReqBuffer, ReqBufSize, req);
  if (rc != osslOk) return rc;
  TPKeyPtr certKey(Lib().X509_get_pubkey(cert.get()), {this});
  TPKeyPtr reqKey(Lib().X509_REQ_get_pubkey(req), {this});
  Lib().X509_REQ_free(req);
  if (!certKey || !reqKey) return osslNoPublicKey;
  std::string a = PrintRSAKey(certKey.get());
  if (a.empty()) return osslBadCertFormat;
  std::string b = PrintRSAKey(reqKey.get());
  if (b.empty()) return osslBadRequest;
  aMatchResult = a == b;
  return osslOk;
}

int32_t TOpenSSL_DLL::GetCertKeyGenParams(const void* CertBuf, int32_t CertLen,
                                          const std::vector<std::u16string>& ParamNames, std::string& sInfo) {
  TX509Ptr cert(nullptr, {this});
  int32_t rc = ReadCertificateBuffer(CertBuf, CertLen, cert);
  if (rc != osslOk) return rc;
  X509_NAME* subject = Lib().X509_get_subject_name(cert.get());
  if (!subject) return osslBadCertFormat;
  // NID -> position of the key-generation parameter.
  static const std::pair<int, int> kMap[] = {{13, 12}, {14, 18}, {15, 16}, {16, 17}, {17, 14}, {18, 15}, {48, 13}};
  sInfo.clear();
  for (int i = 0;; ++i) {
    X509_NAME_ENTRY* e = Lib().X509_NAME_get_entry(subject, i);
    if (!e) break;
    int nid = Lib().OBJ_obj2nid(Lib().X509_NAME_ENTRY_get_object(e));
    for (const auto& [n, index] : kMap) {
      if (n != nid) continue;
      std::u16string value = NameEntryText(e);
      if (!value.empty() && static_cast<size_t>(index) < ParamNames.size())
        sInfo += plat::Utf16ToUtf8(ParamNames[index]) + "=" + plat::Utf16ToUtf8(value) + "\r\n";
    }
  }
  return osslOk;
}

int32_t TOpenSSL_DLL::GetKeyAlgOIDBySN(const TOSSLParam& Param, std::string_view SN, std::string& OID) {
  if (!Lib().X509_get_X509_PUBKEY || !Lib().X509_PUBKEY_get0_param) return osslFuncsMissing;
  TX509Ptr cert(nullptr, {this});
  int32_t rc = GetCertificateByUID(Param, SN, cert, false);
  if (rc != osslOk) return rc;
  ASN1_OBJECT* alg = nullptr;
  if (Lib().X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, Lib().X509_get_X509_PUBKEY(cert.get())) != 1 || !alg)
    return LibraryErrorOr(osslNoPublicKey);
  char buf[80] = {};
  int n = Lib().OBJ_obj2txt(buf, sizeof buf, alg, 1);
  if (n >= static_cast<int>(sizeof buf)) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    Lib().OBJ_obj2txt(big.data(), n + 1, alg, 1);
    OID = big.c_str();
  } else {
    OID = buf;
  }
  return osslOk;
}

int32_t TOpenSSL_DLL::RegenerateRSAKey(const TOSSLParam& Param, int32_t KeyLength, std::u16string_view SKDir,
                                       std::string& Request) {
  TX509Ptr cert(nullptr, {this});
  int32_t rc = GetCertificateByUID(Param, kSelfUID, cert, false);
  if (rc != osslOk) return rc;
  return CreateKeyAndRequest(Lib().X509_get_subject_name(cert.get()), KeyLength, Request, u"__newsec.key", SKDir,
                             Param.PassReq);
}

}  // namespace zrs
