#pragma once
// The HTTPS listener's TLS material: CA certificate, server certificate and private key from
// the PEM files that the settings name, held in memory in one server context that connection
// threads share read-only. Preparing again builds a new context and swaps it in whole; no copy
// of the key is ever written anywhere.
#include <memory>
#include <mutex>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace portgate {

struct TTlsSources {
  std::u16string CertCAFile;       // may be empty
  std::u16string CertificateFile;
  std::u16string PrivateKeyFile;   // plain or PEM-encrypted under KeyPassword
  std::string KeyPassword;         // empty for a plain key
};

// Overwrites a secret before its memory is given back.
void WipeSecret(std::string& secret);

class TTlsMaterial {
 public:
  TTlsMaterial() = default;
  ~TTlsMaterial();
  TTlsMaterial(const TTlsMaterial&) = delete;
  TTlsMaterial& operator=(const TTlsMaterial&) = delete;

  // Reads the files and builds a server context. When the material is unusable (missing file,
  // wrong pass phrase, key not matching the certificate) the answer is false, the reason is
  // logged and no context is kept, so every handshake fails while HTTP keeps working.
  bool PrepareSSLData(const TTlsSources& sources);
  // The context for a new connection; null while no usable material is prepared.
  std::shared_ptr<SSL_CTX> Context() const;
  bool SSLReady() const { return Context() != nullptr; }
  // Drops the context (connections that hold it keep their copy until they end).
  void Clear();

 private:
  mutable std::mutex lock_;
  std::shared_ptr<SSL_CTX> ctx_;
};

}  // namespace portgate
