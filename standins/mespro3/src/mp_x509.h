#pragma once
// mp_x509: certificates, requests, CRLs and names as the library reads and describes them, and
// the check of a certificate against the loaded CAs and CRLs.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "mp_core.h"

struct MP_CERT_CTX {
  mp::X509Ptr cert;
};
struct MP_REQUEST_CTX {
  mp::ReqPtr req;
};

namespace mp {

// DER when the bytes start as a DER sequence and decode so (a DER message may carry PEM text
// inside, a signed certificate request for one), else PEM when they hold a PEM marker; nullptr
// when neither decodes.
template <class T>
T* DecodePemOrDer(std::string_view bytes, T* (*pem)(BIO*, T**, pem_password_cb*, void*),
                  T* (*der)(T**, const unsigned char**, long)) {
  if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x30) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (T* t = der(nullptr, &p, static_cast<long>(bytes.size()))) return t;
    ERR_clear_error();
  }
  if (bytes.find("-----BEGIN") != std::string_view::npos) {
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    return bio ? pem(bio.get(), nullptr, NoPassPhrase, nullptr) : nullptr;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return der(nullptr, &p, static_cast<long>(bytes.size()));
}

X509Ptr ParseCert(std::string_view bytes);          // DER or PEM; MP_E_DECODE_CERT
X509Ptr ReadCertFile(const char* path);             // MP_E_READ_CERT when unreadable
X509Ptr CertFromId(int32_t kind, const void* id, int32_t length);  // MP_ID_FILE / MP_ID_SERIAL / MP_ID_BUFFER
ReqPtr ParseRequest(std::string_view bytes);        // DER or PEM; MP_E_DECODE_REQUEST
CrlPtr ParseCrl(std::string_view bytes);            // DER or PEM; MP_E_DECODE_CRL

std::string SerialHex(const X509* cert);            // upper-case hex, most significant first
std::string CertDer(X509* cert);
std::string ReqDer(X509_REQ* req);
std::string NameDer(const X509_NAME* name);
NamePtr ParseName(const void* der, int32_t length);  // MP_E_NAME_FORMAT
std::string NameEntry(const X509_NAME* name, const char* oid);  // UTF-8; empty when absent
std::string OneLine(const X509_NAME* name);
std::string OidText(const ASN1_OBJECT* obj);
std::string KeyAlgorithmName(EVP_PKEY* key);
std::vector<std::string> ExtKeyUsage(X509* cert);
bool SignTool(X509* cert, bool issuer, std::string& out);

void FillCertInfo(X509* cert, MP_CERT_INFO* info);
void ClearCertInfo(MP_CERT_INFO* info);
void FillRequestInfo(X509_REQ* req, MP_REQUEST_INFO* info);
void ClearRequestInfo(MP_REQUEST_INFO* info);

// A certificate added to the library with that serial (own certificates, then CAs).
X509Ptr FindLoadedCert(const std::string& serialHex);
// Checks a certificate against the loaded CAs and CRLs with the verification flags:
// 0 or the MP_E_ code (2..23) of the first failure.
int32_t VerifyCert(X509* cert, STACK_OF(X509)* untrusted, uint32_t flags);

}  // namespace mp
