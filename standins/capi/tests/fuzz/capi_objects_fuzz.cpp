// The CryptoAPI stand-in's decoders of outside bytes: the first byte picks the reader (structure
// decoder, CMS message, CRL and certificate, PFX), the second its structure type or flags.
// Beyond ending in a result: every size query answers the size then written, a buffer one byte
// short fails without a write past it, what the stand-in encodes decodes again to the same
// encoding, and a message's own encoding reads back as the same message.
// A PFX input may instead be a private key (PKCS#8 DER) and a certificate (DER), cut at the part
// separator, that the target packs into a PFX under its own password (the MAC and encryption a
// mutated PFX would fail), so that the key import behind them is reached. The target's own RSA
// key and certificate join the seeds in both forms.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "capi_fuzz.h"
#include "testsupport/fuzz_files.h"
#include "testsupport/fuzz_pki.h"

using namespace capifuzz;

namespace {

Api* gApi = nullptr;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct TypeCase {
  uintptr_t type;
  bool encodes;  // the stand-in has an encoder of the type too
};
constexpr TypeCase kTypes[] = {
    {1, true},   {2, true},   {3, false},  {4, true},   {5, true},   {6, true},    {7, true},   {8, true},
    {10, true},  {12, true},  {14, true},  {15, true},  {16, true},  {19, false},  {20, true},  {22, true},
    {23, false}, {24, true},  {25, true},  {26, true},  {27, true},  {28, true},   {29, true},  {30, true},
    {31, true},  {33, true},  {34, true},  {35, true},  {36, true},  {42, true},   {46, false}, {59, false},
    {64, true},  {102, true}, {500, false},
};

LPCSTR TypeName(uintptr_t type) { return reinterpret_cast<LPCSTR>(type); }

Output Decode(uintptr_t type, const uint8_t* p, DWORD n, DWORD flags) {
  return SizeQuery([&](void* out, DWORD* size) {
    return gApi->CryptDecodeObject(kEncoding, TypeName(type), p, n, flags, out, size);
  });
}

Output Encode(uintptr_t type, const void* info) {
  return SizeQuery([&](void* out, DWORD* size) {
    return gApi->CryptEncodeObject(kEncoding, TypeName(type), info, static_cast<BYTE*>(out), size);
  });
}

void Structure(uint8_t pick, const uint8_t* p, size_t n) {
  const TypeCase& t = kTypes[(pick & 0x7F) % std::size(kTypes)];
  const DWORD flags = (pick & 0x80) ? CRYPT_DECODE_TO_BE_SIGNED_FLAG : 0;
  Output decoded = Decode(t.type, p, static_cast<DWORD>(n), flags);
  if (!decoded || !t.encodes) return;
  Output encoded = Encode(t.type, decoded.Data());
  if (!encoded) return;
  // What the stand-in wrote itself decodes, and encodes to the same bytes again. The encoding of
  // a to-be-signed part is that part alone.
  const bool toBeSigned = t.type == 2 || t.type == 3 || t.type == 4;
  const std::vector<uint8_t> first = encoded.Bytes();
  Output again = Decode(t.type, first.data(), static_cast<DWORD>(first.size()),
                        toBeSigned ? CRYPT_DECODE_TO_BE_SIGNED_FLAG : 0);
  Require(static_cast<bool>(again));
  Output second = Encode(t.type, again.Data());
  Require(second && second.Bytes() == first);
}

HCRYPTMSG OpenMessage(const uint8_t* p, size_t n, DWORD flags) {
  HCRYPTMSG msg = gApi->CryptMsgOpenToDecode(kEncoding, flags, 0, 0, nullptr, nullptr);
  Require(msg != nullptr);
  if (!gApi->CryptMsgUpdate(msg, p, static_cast<DWORD>(n), 1)) {
    gApi->CryptMsgClose(msg);
    return nullptr;
  }
  return msg;
}

Output Param(HCRYPTMSG msg, DWORD param, DWORD index) {
  return SizeQuery([&](void* out, DWORD* size) { return gApi->CryptMsgGetParam(msg, param, index, out, size); });
}

DWORD Count(HCRYPTMSG msg, DWORD param) {
  Output c = Param(msg, param, 0);
  return c && c.size == sizeof(DWORD) ? *c.As<DWORD>() : 0;
}

void Message(uint8_t pick, const uint8_t* p, size_t n) {
  const DWORD flags = (pick & 1) ? CMSG_DETACHED_FLAG : 0;
  HCRYPTMSG msg = OpenMessage(p, n, flags);
  if (!msg) return;
  for (DWORD param : {CMSG_TYPE_PARAM, CMSG_CONTENT_PARAM, CMSG_INNER_CONTENT_TYPE_PARAM, CMSG_SIGNER_COUNT_PARAM,
                      CMSG_CERT_COUNT_PARAM, CMSG_CRL_COUNT_PARAM, CMSG_RECIPIENT_COUNT_PARAM})
    Param(msg, param, 0);
  const DWORD certs = Count(msg, CMSG_CERT_COUNT_PARAM), crls = Count(msg, CMSG_CRL_COUNT_PARAM);
  for (DWORD i = 0; i < certs && i < 4; ++i) Param(msg, CMSG_CERT_PARAM, i);
  for (DWORD i = 0; i < crls && i < 4; ++i) Param(msg, CMSG_CRL_PARAM, i);
  Param(msg, CMSG_CERT_PARAM, certs);
  const DWORD signers = Count(msg, CMSG_SIGNER_COUNT_PARAM);
  for (DWORD i = 0; i <= signers && i < 4; ++i)
    for (DWORD param : {CMSG_SIGNER_INFO_PARAM, CMSG_SIGNER_CERT_INFO_PARAM, CMSG_SIGNER_HASH_ALGORITHM_PARAM,
                        CMSG_SIGNER_AUTH_ATTR_PARAM, CMSG_SIGNER_UNAUTH_ATTR_PARAM, CMSG_ENCODED_SIGNER,
                        CMSG_ENCRYPTED_DIGEST})
      Param(msg, param, i);

  // The message's own encoding is read back as the same message.
  Output encoded = Param(msg, CMSG_ENCODED_MESSAGE, 0);
  if (encoded) {
    const std::vector<uint8_t> bytes = encoded.Bytes();
    HCRYPTMSG again = OpenMessage(bytes.data(), bytes.size(), flags);
    Require(again != nullptr);
    Output twice = Param(again, CMSG_ENCODED_MESSAGE, 0);
    Require(twice && twice.Bytes() == bytes);
    gApi->CryptMsgClose(again);
  }

  // An unauthenticated attribute added to the first signer is its last one; taken away again,
  // the signer is as it was.
  Output attrsBefore = Param(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0);
  Output signerBefore = Param(msg, CMSG_ENCODED_SIGNER, 0);
  if (attrsBefore && signerBefore) {
    const DWORD had = attrsBefore.As<CRYPT_ATTRIBUTES>()->cAttr;
    static uint8_t attr[] = {0x30, 0x0D, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x31, 0x06, 0x04, 0x04, 'f', 'u', 'z', 'z'};
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA add{};
    add.cbSize = sizeof add;
    add.blob = {sizeof attr, attr};
    Require(gApi->CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &add));
    Output attrs = Param(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0);
    Require(attrs && attrs.As<CRYPT_ATTRIBUTES>()->cAttr == had + 1);
    const CRYPT_ATTRIBUTE& last = attrs.As<CRYPT_ATTRIBUTES>()->rgAttr[had];
    Require(last.pszObjId && std::string(last.pszObjId) == "1.2.3.4" && last.cValue == 1 &&
            last.rgValue[0].cbData == 6 && std::memcmp(last.rgValue[0].pbData, attr + 9, 6) == 0);
    struct {
      DWORD cbSize, dwSignerIndex, dwUnauthAttrIndex;
    } del{sizeof del, 0, had};
    Require(gApi->CryptMsgControl(msg, 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &del));
    if (had > 0) {
      Output signerAfter = Param(msg, CMSG_ENCODED_SIGNER, 0);
      Require(signerAfter && signerAfter.Bytes() == signerBefore.Bytes());
    }
  }
  gApi->CryptMsgClose(msg);
}

void CrlAndCertificate(const uint8_t* p, size_t n) {
  if (PCCRL_CONTEXT crl = gApi->CertCreateCRLContext(kEncoding, p, static_cast<DWORD>(n))) {
    Require(crl->pCrlInfo != nullptr && crl->cbCrlEncoded <= n);
    gApi->CertFreeCRLContext(crl);
  }
  if (PCCERT_CONTEXT cert = gApi->CertCreateCertificateContext(kEncoding, p, static_cast<DWORD>(n))) {
    for (DWORD prop : {CERT_SHA1_HASH_PROP_ID, CERT_KEY_IDENTIFIER_PROP_ID, CERT_KEY_PROV_INFO_PROP_ID})
      SizeQuery([&](void* out, DWORD* size) { return gApi->CertGetCertificateContextProperty(cert, prop, out, size); });
    gApi->CertFreeCertificateContext(cert);
  }
}

template <class T, void (*Free)(T*)>
struct Owned {
  T* p;
  explicit Owned(T* v) : p(v) {}
  ~Owned() { Free(p); }
};

// A PFX of the key and certificate under password "1" (few rounds: the file is read, not
// attacked), or nothing when OpenSSL takes neither.
std::string PackPfx(std::string_view keyDer, std::string_view certDer) {
  const auto* k = reinterpret_cast<const unsigned char*>(keyDer.data());
  Owned<EVP_PKEY, EVP_PKEY_free> key(d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(keyDer.size())));
  const auto* c = reinterpret_cast<const unsigned char*>(certDer.data());
  Owned<X509, X509_free> cert(d2i_X509(nullptr, &c, static_cast<long>(certDer.size())));
  if (!key.p && !cert.p) return {};
  Owned<PKCS12, PKCS12_free> p12(PKCS12_create("1", "fuzz", key.p, cert.p, nullptr, 0, 0, 1, 1, 0));
  if (!p12.p) return {};
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12.p, &der);
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

void Pfx(uint8_t pick, const uint8_t* p, size_t n) {
  std::string packed;
  if (pick & 4) {
    const auto parts = fuzzsupport::SplitParts(std::string_view(reinterpret_cast<const char*>(p), n), 2);
    packed = PackPfx(parts[0], parts[1]);
    if (packed.empty()) return;
    p = reinterpret_cast<const uint8_t*>(packed.data());
    n = packed.size();
    pick |= 1;  // its password
  }
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(n), const_cast<BYTE*>(p)};
  if (!gApi->PFXIsPFXBlob(&blob)) return;
  const char16_t* password = (pick & 1) ? u"1" : u"";
  HCERTSTORE store = gApi->PFXImportCertStore(&blob, password, (pick & 2) ? CRYPT_EXPORTABLE : 0);
  if (!store) return;
  for (PCCERT_CONTEXT c = gApi->CertEnumCertificatesInStore(store, nullptr); c;
       c = gApi->CertEnumCertificatesInStore(store, c)) {
    Output info = SizeQuery([&](void* out, DWORD* size) {
      return gApi->CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, out, size);
    });
    if (!info) continue;
    // The key went into a container of its own: it is taken away again, so that the state
    // folder does not grow with the inputs.
    const auto* kp = info.As<CRYPT_KEY_PROV_INFO>();
    HCRYPTPROV h = 0;
    gApi->CryptAcquireContextW(&h, kp->pwszContainerName, kp->pwszProvName, kp->dwProvType, CRYPT_DELETEKEYSET);
  }
  gApi->CertCloseStore(store, 0);
}

// The target's user key and certificate (testsupport/fuzz_pki.h), an RSA pair, as a PFX under
// password "1" (exportable or not) and as the parts the target packs itself.
void MakeSeeds(const std::string& folder) {
  fuzzsupport::MakeDirs(folder);
  const fuzzpki::TPki& pki = fuzzpki::Pki();
  const std::string pfx = PackPfx(pki.userKeyDer, pki.userDer);
  for (char pick : {1, 3}) fuzzsupport::WriteFile(folder + "/made-rsa-pfx-" + char('0' + pick), std::string("\3", 1) + pick + pfx);
  fuzzsupport::WriteFile(folder + "/made-rsa-parts",
                         std::string("\3\6", 2) + fuzzsupport::JoinParts({pki.userKeyDer, pki.userDer}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string home = StateFolder();
  gApi = new Api();
  MakeSeeds(home + "/seeds");
  fuzzsupport::AddSeedFolder(argc, argv, home + "/seeds");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gApi->CryptDecodeObject || !gApi->PFXImportCertStore || size < 2 || size > 65536) return 0;
  const uint8_t* p = data + 2;
  const size_t n = size - 2;
  switch (data[0] % 4) {
    case 0: Structure(data[1], p, n); break;
    case 1: Message(data[1], p, n); break;
    case 2: CrlAndCertificate(p, n); break;
    case 3: Pfx(data[1], p, n); break;
  }
  return 0;
}
