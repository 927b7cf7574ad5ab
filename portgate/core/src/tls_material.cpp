#include "portgate/tls_material.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <stdexcept>

#include "platform/files.h"
#include "platform/openssl_call.h"
#include "platform/text.h"
#include "portgate/server_log.h"

namespace portgate {
namespace {

class ETlsMaterial : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Key texts and pass phrases are wiped before their memory is given back.
using TWipedString = plat::TWiped<std::string>;

std::string OpenSslErrorText() { return plat::ossl::ErrorQueueText(); }

void ReadSource(const std::u16string& path, const char* what, std::string& out) {
  if (path.empty()) throw ETlsMaterial(std::string(what) + " is not configured");
  if (!plat::ReadFileBytes(path, out)) throw ETlsMaterial(std::string(what) + " cannot be read: " + plat::Utf16ToUtf8(path));
}

using BioPtr = plat::ossl::Ptr<BIO>;
BioPtr MemBio(const std::string& text) {
  return BioPtr(ZRS_OPENSSL_CALL(BIO_new_mem_buf, text.data(), static_cast<int>(text.size())));
}

int PassPhraseCallback(char* buf, int size, int, void* u) {
  const std::string* pw = static_cast<const std::string*>(u);
  if (!pw || size <= 0) return 0;
  size_t n = std::min(pw->size(), static_cast<size_t>(size));
  std::memcpy(buf, pw->data(), n);
  return static_cast<int>(n);
}

// Adds every certificate of a PEM text to the chain sent after the server certificate,
// except the server certificate itself.
void AddChain(SSL_CTX* ctx, const std::string& pem, X509* leaf) {
  BioPtr bio = MemBio(pem);
  while (X509* read = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    plat::ossl::Ptr<X509> c(read);
    if (X509_cmp(c.get(), leaf) != 0 && SSL_CTX_add0_chain_cert(ctx, c.get()) == 1) c.release();  // the chain owns it
  }
  ERR_clear_error();  // the end of the text reads as an error
}

std::shared_ptr<SSL_CTX> BuildContext(const TTlsSources& src) {
  std::string certPem, caPem;
  TWipedString keyPem;
  ReadSource(src.CertificateFile, "Certificate file", certPem);
  ReadSource(src.PrivateKeyFile, "Private key file", *keyPem);
  if (!src.CertCAFile.empty()) ReadSource(src.CertCAFile, "CA certificate file", caPem);

  std::shared_ptr<SSL_CTX> ctx = plat::ossl::Share(ZRS_OPENSSL_CALL(SSL_CTX_new, TLS_server_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Under TLS 1.2 only forward-secret key exchange with AEAD ciphers (TLS 1.3 suites as OpenSSL
  // sets them, all of that kind).
  if (SSL_CTX_set_cipher_list(ctx.get(), "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL") != 1)
    throw ETlsMaterial("Cipher list refused: " + OpenSslErrorText());
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);  // clients are not asked for certificates

  BioPtr certBio = MemBio(certPem);
  plat::ossl::Ptr<X509> leafHolder(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  X509* leaf = leafHolder.get();
  if (!leaf) throw ETlsMaterial("Certificate file holds no PEM certificate: " + OpenSslErrorText());
  if (SSL_CTX_use_certificate(ctx.get(), leaf) != 1) throw ETlsMaterial("Certificate refused: " + OpenSslErrorText());
  AddChain(ctx.get(), certPem, leaf);
  if (!caPem.empty()) AddChain(ctx.get(), caPem, leaf);

  TWipedString pw(src.KeyPassword);
  BioPtr keyBio = MemBio(*keyPem);
  plat::ossl::Ptr<EVP_PKEY> keyHolder(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, PassPhraseCallback, &*pw));
  EVP_PKEY* key = keyHolder.get();
  if (!key) throw ETlsMaterial("Private key cannot be read (wrong pass phrase?): " + OpenSslErrorText());
  if (SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    throw ETlsMaterial("Private key does not match the certificate: " + OpenSslErrorText());
  return ctx;
}

}  // namespace

void WipeSecret(std::string& secret) {
  plat::SecureWipe(secret.data(), secret.size());
  secret.clear();
}

TTlsMaterial::~TTlsMaterial() = default;

bool TTlsMaterial::PrepareSSLData(const TTlsSources& sources) {
  ServerLog(this, "Preparing SSL data...", 2);
  std::shared_ptr<SSL_CTX> ctx;
  try {
    ctx = BuildContext(sources);
  } catch (const std::exception& e) {
    ServerLogException(this, "Preparing SSL data", e);
  }
  ERR_clear_error();
  {
    std::lock_guard<std::mutex> lock(lock_);
    ctx_ = ctx;
  }
  if (ctx) ServerLog(this, "SSL data prepared!", 2);
  return ctx != nullptr;
}

std::shared_ptr<SSL_CTX> TTlsMaterial::Context() const {
  std::lock_guard<std::mutex> lock(lock_);
  return ctx_;
}

void TTlsMaterial::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  ctx_.reset();
}

}  // namespace portgate
