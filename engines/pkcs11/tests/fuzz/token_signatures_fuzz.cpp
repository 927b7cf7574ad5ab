// The token engine's readers of signatures and signers over any bytes; the first byte picks:
//   0  the raw "ZrSIGN:1;" signature form: its header read, the signature's place within the
//      input, and the hash and signature mechanisms it names;
//   1  the CA folder check of a signer: a CA file (DER or PEM) and the signer's certificate,
//      cut at the part separator;
//   2  the same check of the input certificate issued and signed again by the target's own
//      authority (made at start), whose certificate alone is in the folder: the check must
//      answer as X509_verify_cert over that authority does, whatever the mutation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "altok_token.h"
#include "ca_chain.h"
#include "platform/text.h"
#include "testsupport/fuzz_files.h"
#include "testsupport/fuzz_pki.h"

namespace {

std::string gDir;

void RawSignature(std::string_view input) {
  zrs::ard::TZr1Header h;
  const int32_t size = int32_t(input.size());
  const bool raw = zrs::ard::IsSignZr1(input.data(), size);
  if (zrs::ard::ParseSignZr1(input.data(), size, h) != 0) return;
  if (h.SigStart > input.size() || h.SigStart + h.SigLen != input.size()) std::abort();
  if (raw && h.SigStart < 11) std::abort();  // the header holds the mark and its line end
  CK_MECHANISM_TYPE mech = 0;
  std::string param;
  zrs::ard::HashMechanismByName(h.HashAlg, mech, param);
  zrs::ard::SignMechanismByName(h.SignAlg, mech);
}

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void CaFolder(std::string_view input) {
  auto parts = fuzzsupport::SplitParts(input, 2);
  const std::string folder = gDir + "/ca";
  fuzzsupport::WriteFile(folder + "/ca.cer", parts[0]);
  std::string why;
  zrs::ard::ChainsToCaDir(Bytes(parts[1]), nullptr, 0, plat::Utf8ToUtf16(folder), why);
}

// OpenSSL's own answer for a certificate under the target's authority, now.
bool OpenSslTrusts(const std::string& certDer) {
  const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
  X509* cert = d2i_X509(nullptr, &p, long(certDer.size()));
  const std::string& caDer = fuzzpki::Pki().caDer;
  const auto* q = reinterpret_cast<const unsigned char*>(caDer.data());
  X509* ca = d2i_X509(nullptr, &q, long(caDer.size()));
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool trusted = cert && ca && store && ctx && X509_STORE_add_cert(store, ca) == 1 &&
                 X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(ca);
  X509_free(cert);
  return trusted;
}

void IssuedByOwnAuthority(std::string_view input) {
  const std::string cert = fuzzpki::IssueAgain(input);
  if (cert.empty()) return;
  const std::string folder = gDir + "/own-ca";
  std::string why;
  const bool engine = zrs::ard::ChainsToCaDir(Bytes(cert), nullptr, 0, plat::Utf8ToUtf16(folder), why);
  if (engine != OpenSslTrusts(cert)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = fuzzsupport::TempDir("fuzz-token-signatures");
  fuzzsupport::MakeDirs(gDir + "/ca");
  fuzzsupport::MakeDirs(gDir + "/own-ca");
  fuzzsupport::WriteFile(gDir + "/own-ca/authority.cer", fuzzpki::Pki().caDer);
  zrs::ard::InitCryptoLibrary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzsupport::Reader readers[] = {RawSignature, CaFolder, IssuedByOwnAuthority};
  if (size > 65536) return 0;
  return fuzzsupport::RunPickedReader(data, size, readers);
}
