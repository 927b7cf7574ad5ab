// The Message-PRO stand-in's readers of outside bytes. The first byte picks the reader: a
// certificate (its context, names and information), a request (its context and information), a
// CMS message (type, signatures and the check of a signed one), a key store's mespro.pse file or
// a key file of a store, or a CRL file (its issuer, and the folder's lists taken in). Beyond ending in a result: a request's DER reads back as the same DER,
// the name attributes counted are there, and the content of a checked message follows the output
// protocol (the size needed for a short buffer, nothing written past it).
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mespro3/mespro3.h"
#include "testsupport/fuzz_checks.h"
#include "testsupport/fuzz_files.h"

namespace {

#define Require ZRS_FUZZ_REQUIRE

std::string gHome, gStore, gStoreFile, gKeyFile;

void Write(const std::string& path, const uint8_t* p, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}

int32_t Answer(char* buffer, int32_t size, int32_t, const char*) {
  const char pw[] = "fuzz";
  if (size < static_cast<int32_t>(sizeof pw)) return 0;
  std::memcpy(buffer, pw, sizeof pw);
  return static_cast<int32_t>(sizeof pw - 1);
}

// A text answer of the library, freed; false when there was none.
bool Text(char* s) {
  if (!s) return false;
  Require(std::strlen(s) < (1u << 24));
  FreeBuffer(s);
  return true;
}

std::string Bytes(void* value, int32_t length) {
  Require(length >= 0 && (value || length == 0));
  std::string b(static_cast<const char*>(value), static_cast<size_t>(length));
  FreeBuffer(value);
  return b;
}

// A text answer of the library, taken and freed; `had` says whether there was one.
std::string Take(char* s, bool& had) {
  had = s != nullptr;
  if (!s) return {};
  std::string t(s);
  FreeBuffer(s);
  return t;
}

// Every attribute counted has its OID, and the attribute asked by that OID is the first one of
// it: the same text, or no text for both (a value that has no UTF-8 form).
void Names(const std::string& name) {
  const auto n = static_cast<int32_t>(name.size());
  const int32_t count = GetX509NameAttributeNumber(name.data(), n);
  std::vector<std::string> seen;
  for (int32_t i = 0; i < count && i < 32; ++i) {
    bool hasOid = false, hasValue = false, hasAttribute = false;
    const std::string oid = Take(GetX509NameAttributeOID(name.data(), n, i), hasOid);
    Require(hasOid);
    const std::string value = Take(GetX509NameAttributeValue(name.data(), n, i), hasValue);
    if (std::find(seen.begin(), seen.end(), oid) != seen.end()) continue;
    seen.push_back(oid);
    const std::string attribute = Take(GetX509NameAttribute(name.data(), n, oid.c_str()), hasAttribute);
    Require(hasAttribute == hasValue && attribute == value);
  }
  Text(GetX509NameAttributeOID(name.data(), n, count));
}

void Certificate(const uint8_t* p, int32_t n) {
  if (MP_CERT_CTX* ctx = MP_GetCertificateContext(MP_ID_BUFFER, p, n)) {
    for (int32_t param : {MP_CTX_EXT_KEY_USAGE, MP_CTX_SUBJECT_NAME, MP_CTX_ISSUER_NAME, MP_CTX_SUBJECT_SIGN_TOOL,
                          MP_CTX_ISSUER_SIGN_TOOL}) {
      for (int32_t index = 0; index < 3; ++index) {
        void* value = nullptr;
        int32_t length = 0;
        if (MP_GetCertificateContextParam(ctx, param, index, nullptr, &value, &length) != 0) break;
        const std::string b = Bytes(value, length);
        if (param == MP_CTX_SUBJECT_NAME || param == MP_CTX_ISSUER_NAME) Names(b);
      }
    }
    MP_FreeCertificateContext(ctx);
  }
  MP_CERT_INFO info{};
  if (GetCertificateInfoBufferEx(p, n, &info) == 0) FreeCertificateInfo(&info);
  Text(GetCertificateSerialBuffer(p, n));
  Text(GetCertificateSubjectBuffer(p, n));
  Text(GetCertPublicKeyAlgorithmBuffer(p, n));
  Names(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)));
}

std::string RequestDer(const void* p, int32_t n) {
  MP_REQUEST_CTX* ctx = MP_GetRequestContext(MP_ID_BUFFER, p, n);
  if (!ctx) return {};
  for (int32_t param : {MP_CTX_SUBJECT_NAME, MP_CTX_REQ_SIGN_TOOL}) {
    void* value = nullptr;
    int32_t length = 0;
    if (MP_GetRequestContextParam(ctx, param, 0, nullptr, &value, &length) == 0) Bytes(value, length);
  }
  void* value = nullptr;
  int32_t length = 0;
  std::string der;
  if (MP_GetRequestContextParam(ctx, MP_CTX_REQUEST_DER, 0, nullptr, &value, &length) == 0) der = Bytes(value, length);
  MP_FreeRequestContext(ctx);
  return der;
}

void Request(const uint8_t* p, int32_t n) {
  const std::string der = RequestDer(p, n);
  if (!der.empty()) Require(RequestDer(der.data(), static_cast<int32_t>(der.size())) == der);
  MP_REQUEST_INFO info{};
  if (GetRequestInfoBuffer(p, n, &info) == 0) FreeRequestInfo(&info);
}

void Message(uint8_t pick, const uint8_t* p, int32_t n) {
  int32_t type = -1;
  MP_PKCS7_CTX* p7 = nullptr;
  if (GetPKCS7TypeBufferEx(p, n, &type, &p7) == 0 && p7) {
    const int32_t count = GetPKCS7SignatureNumber(p7);
    for (int32_t i = 0; i <= count && i < 4; ++i) {
      Text(GetPKCS7SignatureSerial(p7, i));
      void* value = nullptr;
      int32_t length = 0;
      if (GetPKCS7Param(p7, MP_PKCS7_PARAM_SIGNATURE, i, nullptr, &value, &length) == 0) Bytes(value, length);
    }
    FreePKCS7CTX(p7);
  }
  MP_SIGN_CTX* ctx = GetSignCTX();
  Require(ctx != nullptr);
  if (pick & 1) {
    const char data[] = "seed content\n";
    CheckBufferSignEx(ctx, p, n, nullptr, nullptr, 0, data, static_cast<int32_t>(sizeof data - 1));
  } else {
    // The content into a buffer the library allocates, then into the caller's own buffers.
    void* out = nullptr;
    int32_t length = 0;
    const int32_t rc = CheckBufferSignEx(ctx, p, n, &out, &length, 1, nullptr, 0);
    if (out) {
      const std::string content = Bytes(out, length);
      if (!content.empty()) {
        zrsfuzz::GuardedBuffer shortBuf(content.size() - 1);
        void* shortOut = shortBuf.Data();
        int32_t shortLength = static_cast<int32_t>(content.size()) - 1;
        Require(CheckBufferSignEx(ctx, p, n, &shortOut, &shortLength, 1, nullptr, 0) == MP_E_BUFFER_TOO_SMALL);
        Require(shortLength == static_cast<int32_t>(content.size()) && shortBuf.UntouchedFrom(0));
      }
      zrsfuzz::GuardedBuffer buf(content.size());
      void* own = buf.Data();
      int32_t ownLength = static_cast<int32_t>(content.size());
      Require(CheckBufferSignEx(ctx, p, n, &own, &ownLength, 1, nullptr, 0) == rc);
      Require(ownLength == static_cast<int32_t>(content.size()) && buf.GuardsIntact() &&
              std::memcmp(buf.Data(), content.data(), content.size()) == 0);
    }
  }
  for (int32_t i = 0; i < GetSignatureCount(ctx) && i < 4; ++i) {
    GetSignatureStatus(ctx, i);
    void* cert = nullptr;
    int32_t length = 0;
    if (GetSignatureCertInBuffer(ctx, i, &cert, &length) == 0) Bytes(cert, length);
  }
  FreeSignCTX(ctx);
  void* plain = nullptr;
  int32_t length = 0;
  if (DecryptBuffer(p, n, &plain, &length) == 0 && plain) Bytes(plain, length);
}

// The input as the store file of a store with no keys, or as the one key file of a store whose
// password is empty.
void StoreFiles(bool keyFile, const uint8_t* p, size_t n) {
  if (keyFile) {
    Write(gKeyFile, p, n);
    AddPSEPrivateKeyEx(gStore.c_str(), 0, "k.key", 0);
    char match[1024];
    CertAndPSEPrivateKeysMatchBuffer(p, static_cast<int32_t>(n), gStore.c_str(), match);
  } else {
    const std::string other = gHome + "/other";
    Write(other + "/mespro.pse", p, n);
    AddPSEPrivateKeys(other.c_str(), 0);
  }
}

void StartLibrary() {
  PKCS7Init(nullptr, 0);
  SetCertificateVerifyFlags(MP_VERIFY_NO_CHAIN | MP_VERIFY_NO_CERT_TIME | MP_VERIFY_CRL_OPTIONAL);
  SetPSEPasswordCallbackFun(Answer);
  SetKeysPasswordCallbackFun(Answer);
}

// The library keeps every list it is given until it ends: each input starts it afresh.
void Crls(const uint8_t* p, size_t n) {
  const std::string dir = gHome + "/crls";
  Write(dir + "/in.crl", p, n);
  if (char* issuer = GetCRLIssuer((dir + "/in.crl").c_str())) FreeBuffer(issuer);
  AddCRLs(dir.c_str());
  PKCS7Final();
  StartLibrary();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gHome = fuzzsupport::TempDir("fuzz-mespro3");
  setenv("ZRS_MESPRO3_HOME", gHome.c_str(), 1);
  StartLibrary();
  mkdir((gHome + "/crls").c_str(), 0700);
  gStore = gHome + "/store";
  Require(PSE_Generation(gStore.c_str(), "", 0, 0) == 0);
  gKeyFile = gStore + "/k.key";
  mkdir((gHome + "/other").c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  const uint8_t* p = data + 2;
  const size_t n = size - 2;
  const auto len = static_cast<int32_t>(n);
  switch (data[0] % 5) {
    case 0: Certificate(p, len); break;
    case 1: Request(p, len); break;
    case 2: Message(data[1], p, len); break;
    case 3: StoreFiles(data[1] & 1, p, n); break;
    case 4: Crls(p, n); break;
  }
  return 0;
}
