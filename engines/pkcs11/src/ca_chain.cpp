// The CA folder check of a signer's certificate.
#include "ca_chain.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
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

}  // namespace

bool ChainsToCaDir(const std::vector<uint8_t>& signerDer, std::u16string_view caDir) {
  if (signerDer.empty() || caDir.empty()) return false;
  plat::ossl::TGostEngine::Instance();
  plat::ossl::Ptr<X509> signer = ReadCertificate(std::string(signerDer.begin(), signerDer.end()));
  bool trusted = false;
  if (signer) {
    for (const auto& e : plat::ListDirectory(caDir)) {
      if (e.isDirectory || e.name.size() <= 4 || !plat::SameText16(e.name.substr(e.name.size() - 4), u".cer")) continue;
      std::string bytes;
      if (!plat::ReadFileBytes(plat::IncludeTrailingBackslash(caDir) + e.name, bytes)) continue;
      plat::ossl::Ptr<X509> ca = ReadCertificate(bytes);
      EVP_PKEY* key = ca ? X509_get0_pubkey(ca.get()) : nullptr;
      if (key && X509_check_issued(ca.get(), signer.get()) == X509_V_OK && X509_verify(signer.get(), key) == 1) {
        trusted = true;
        break;
      }
    }
  }
  ERR_clear_error();
  return trusted;
}

void InitCryptoLibrary() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

}  // namespace zrs::ard
