// The CA folder check of a signer's certificate.
#include "ca_chain.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/files.h"
#include "platform/gost_engine.h"
#include "platform/text.h"

namespace zrs::ard {
namespace {

plat::ossl::Ptr<X509> ReadCertificate(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  plat::ossl::Ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  if (x) return x;
  plat::ossl::Ptr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (bio) x.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  return x;
}

// X509_verify_cert of the signer over the anchors in `store`, now; `why` names a refusal.
bool VerifyPath(X509* signer, X509_STORE* store, STACK_OF(X509)* untrusted, unsigned long flags, std::string& why) {
  plat::ossl::Ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  bool trusted = false;
  why = "no memory";
  if (ctx && X509_STORE_CTX_init(ctx.get(), store, signer, untrusted) == 1) {
    if (flags) X509_STORE_CTX_set_flags(ctx.get(), flags);
    trusted = X509_verify_cert(ctx.get()) == 1;
    why = trusted ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  }
  ERR_clear_error();
  return trusted;
}

}  // namespace

bool ChainsToCaDir(const std::vector<uint8_t>& signerDer, const void* message, size_t messageSize,
                   std::u16string_view caDir, std::string& why) {
  why = "no certificate or no CA folder";
  if (signerDer.empty() || caDir.empty()) return false;
  plat::ossl::TGostEngine::Instance();
  plat::ossl::Ptr<X509> signer = ReadCertificate(std::string(signerDer.begin(), signerDer.end()));
  plat::ossl::Ptr<X509_STORE> store(X509_STORE_new());
  if (!signer || !store) return false;
  // The CA folder's certificates are the only trust anchors.
  for (const auto& e : plat::ListDirectory(caDir)) {
    if (e.isDirectory || e.name.size() <= 4 || !plat::SameText16(e.name.substr(e.name.size() - 4), u".cer")) continue;
    std::string bytes;
    if (!plat::ReadFileBytes(plat::IncludeTrailingBackslash(caDir) + e.name, bytes)) continue;
    plat::ossl::Ptr<X509> ca = ReadCertificate(bytes);
    if (ca) X509_STORE_add_cert(store.get(), ca.get());
  }
  // The certificates the message carries may complete the path, never anchor it.
  const auto* p = static_cast<const unsigned char*>(message);
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
      message ? d2i_PKCS7(nullptr, &p, static_cast<long>(messageSize)) : nullptr, PKCS7_free);
  STACK_OF(X509)* carried = p7 && PKCS7_type_is_signed(p7.get()) && p7->d.sign ? p7->d.sign->cert : nullptr;
  return VerifyPath(signer.get(), store.get(), carried, 0, why);
}

bool KnownCertificateValid(const std::vector<uint8_t>& signerDer, std::string& why) {
  why = "no certificate";
  plat::ossl::TGostEngine::Instance();
  plat::ossl::Ptr<X509> signer = ReadCertificate(std::string(signerDer.begin(), signerDer.end()));
  plat::ossl::Ptr<X509_STORE> store(X509_STORE_new());
  if (!signer || !store || X509_STORE_add_cert(store.get(), signer.get()) != 1) return false;
  return VerifyPath(signer.get(), store.get(), nullptr, X509_V_FLAG_PARTIAL_CHAIN, why);
}

void InitCryptoLibrary() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

}  // namespace zrs::ard
