// The token engine's readers of signatures and signers over any bytes; the first byte picks:
//   0  the raw "ZrSIGN:1;" signature form: its header read, the signature's place within the
//      input, and the hash and signature mechanisms it names;
//   1  the CA folder check of a signer: a CA file (DER or PEM) and the signer's certificate,
//      cut at the part separator;
//   2  the same check of the input certificate issued and signed again by the target's own
//      authority (made at start), whose certificate alone is in the folder: the check must
//      hold, as OpenSSL's does, whatever the mutation OpenSSL still reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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
  zrs::ard::ChainsToCaDir(Bytes(parts[1]), plat::Utf8ToUtf16(folder));
}

void IssuedByOwnAuthority(std::string_view input) {
  const std::string cert = fuzzpki::IssueAgain(input);
  if (cert.empty()) return;
  const std::string folder = gDir + "/own-ca";
  if (!zrs::ard::ChainsToCaDir(Bytes(cert), plat::Utf8ToUtf16(folder))) std::abort();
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
