// The readers of public-key transfers of the five engines that read them, over any bytes. The
// first byte picks the reader:
//   0  the OpenSSL engine (its stores hold the seed transfers' signer, so that their content is
//      read): the transfer's UID, its report and its content by the size query;
//   1  the token engine (a transfer is a PEM certificate or request): UID, report, content;
//   2  the token engine's match of a certificate transfer with a request transfer (two parts);
//   3  the CryptoAPI engine's unsigned block (own, Message-PRO or SafeTouch form);
//   4  the Message-PRO engine's unsigned block (the same three forms);
//   5  the CryptoCom engine's signed block and the public-key file it carries;
//   6  the OpenSSL engine again, the input being the transfer's content, which the engine signs
//      with the target's own user key (testsupport/fuzz_pki.h): the readers behind the signature
//      are reached whatever the mutation;
//   7  the CryptoAPI engine's transfer entry points (UID, report, content);
//   8  the Message-PRO engine's;
//   9  the CryptoCom engine's (the target's own key set signs its seed transfer, so that a
//      mutation that keeps the signature reaches the key-file reader behind it);
//  10  the CryptoCom engine again, the input being the public-key file of a transfer that the
//      engine makes and signs with the target's key set: the key-file reader, and the readers
//      behind the signature, whatever the mutation.
// Fixed-size outputs are checked against guard bytes past the engine's stated maximum; a size
// answered by a size query must be the size then written, and one byte less must be refused
// without a write. A block packed again from what was read must read back the same.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ccm3x_ops.h"
#include "ccom_keyed_engine.h"
#include "ce_altok.h"
#include "ce_ccm3x.h"
#include "engine_cms.h"
#include "mpro_transfer.h"
#include "platform/text.h"
#include "public_key_transfer.h"
#include "testsupport/fuzz_files.h"
#include "testsupport/fuzz_pki.h"
#include "transfer_checks.h"

namespace {

using namespace transfers_fuzz;

zrs::TARDTokenEngine* gArd = nullptr;
zrs::TCryptoEngine* gCapi = nullptr;
zrs::TCryptoEngine* gMpro = nullptr;
zrs::TCryptoCom3xEngine* gCcom = nullptr;
std::string gCcomDir;

void ArdTransfer(std::string_view input) { EngineTransfer(*gArd, std::string(input)); }

void CapiTransfer(std::string_view input) { EngineTransfer(*gCapi, std::string(input)); }
void MproTransfer(std::string_view input) { EngineTransfer(*gMpro, std::string(input)); }
void CcomTransfer(std::string_view input) { EngineTransfer(*gCcom, std::string(input)); }

void ArdMatch(std::string_view input) {
  auto parts = fuzzsupport::SplitParts(input, 2);
  const std::string cert(parts[0]), request(parts[1]);
  int32_t match = 0;
  gArd->CertAndRequestTransferMatch(cert.c_str(), request.c_str(), match);
  if (match != 0 && match != -1) std::abort();
}

bool SameBlock(const zrs::TPublicKeyBlock& a, const zrs::TPublicKeyBlock& b) {
  return a.name == b.name && a.fileName == b.fileName && a.content == b.content && a.signedRequest == b.signedRequest;
}

void CapiBlock(std::string_view input) {
  using L = zrs::TCrProBlockLayout;
  zrs::TPublicKeyBlock block;
  std::u16string logCase;
  if (zrs::UnpackPublicKeyBlock(input, block, logCase) != 0) return;
  if (block.name.size() > L::kNameSize || block.fileName.size() > L::kNameSize || block.content.size() > L::kMaxContent ||
      block.signedRequest.size() > L::kSignedRequestSize)
    std::abort();
  // Packed into the engine's own block and read again: the same values, where they fit the
  // packer's fields (a name or request that fills its field loses its last byte to the zero).
  const std::string packed = zrs::PackCrProBlock(block);
  zrs::TPublicKeyBlock again;
  if (packed.size() != L::kSize || zrs::UnpackPublicKeyBlock(packed, again, logCase) != 0) std::abort();
  if (block.name.size() < L::kNameSize && block.fileName.size() < L::kNameSize &&
      block.signedRequest.size() < L::kSignedRequestSize && !SameBlock(block, again))
    std::abort();
}

void MproBlock(std::string_view input) {
  zrs::TMProTransferRecord record;
  if (!zrs::UnpackPublicKeyBlock(input.data(), int32_t(input.size()), record)) return;
  if (record.Content.size() > zrs::kMPro1PublicKeyBlockSize) std::abort();
  const std::string pem = zrs::ExtractPemBlock(record.Content);
  if (pem.size() > record.Content.size() || record.Content.find(pem) == std::string::npos) std::abort();
  for (bool visual : {false, true}) {
    std::string packed;
    if (zrs::PackPublicKeyBlock(record.Name, record.Content, visual, packed) != 0) continue;
    if (packed.size() != (visual ? zrs::kVisualPublicKeyBlockSize : zrs::kMPro1PublicKeyBlockSize)) std::abort();
    zrs::TMProTransferRecord again;
    if (!zrs::UnpackPublicKeyBlock(packed.data(), int32_t(packed.size()), again) || again.Content != record.Content)
      std::abort();
    // The name went through the 8-bit code page once: a second trip keeps it.
    std::string packedAgain;
    if (zrs::PackPublicKeyBlock(again.Name, again.Content, visual, packedAgain) != 0 || packedAgain != packed)
      std::abort();
  }
}

void CcomBlock(std::string_view input) {
  std::string file, uid;
  if (zrs::ReadPublicKeyBlock(reinterpret_cast<const uint8_t*>(input.data()), input.size(), file, uid) != 0) return;
  if (uid.size() > 255 || file.size() > zrs::kMaxPKeyFile) std::abort();
  zrs::TCCom3x_CashNode node;
  zrs::InitCashNodeByBuffer(file.data(), file.size(), node);
}

// A transfer the CryptoCom engine makes of the public-key file; empty when it refuses the file.
std::string CcomTransferOfFile(std::string_view file) {
  const std::string path = gCcomDir + "/input.pub";
  if (!fuzzsupport::WriteFile(path, file)) std::abort();
  const size_t max = size_t(gCcom->GetMaxPublicKeyTransferSize()) + 1;
  std::vector<char> out(max + 16, char(kGuard));
  if (gCcom->GetPublicKeyTransferByFile(out.data(), plat::Utf8ToUtf16(path).c_str()) != 0) return {};
  for (size_t i = max; i < out.size(); ++i)
    if (out[i] != char(kGuard)) std::abort();
  if (!std::memchr(out.data(), 0, max)) std::abort();
  return out.data();
}

void CcomSignedTransfer(std::string_view file) {
  const std::string transfer = CcomTransferOfFile(file);
  if (transfer.empty()) return;
  // Signed by the target's key set a moment ago: the engine reads it back.
  TextOut uid(gCcom->GetMaxUIDLength());
  if (gCcom->GetUIDByPublicKeyTransfer(transfer.c_str(), uid.data()) != 0) std::abort();
  uid.Check();
  EngineTransfer(*gCcom, transfer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string dir = fuzzsupport::TempDir("fuzz-transfers");
  const fuzzpki::TPki& pki = fuzzpki::Pki();
  InitOsslEngine(dir, pki);
  gArd = new zrs::TARDTokenEngine();
  gCapi = enginecms::MakeCapiEngine(dir);
  gMpro = enginecms::MakeMproEngine(dir);
  gCcomDir = dir + "/ccom";
  ccomfuzz::UseHome(gCcomDir);
  gCcom = ccomfuzz::MakeEngine(gCcomDir, u"0");
  ccomfuzz::MakeKeySet(*gCcom, "transfers");
  // The key set's own public-key file (the library names its files in capitals), and the
  // transfer the engine makes of it.
  std::string own;
  for (const auto& entry : std::filesystem::directory_iterator(gCcomDir))
    if (strcasecmp(entry.path().filename().c_str(), "self.pub") == 0) own = fuzzsupport::ReadFile(entry.path());
  const std::string transfer = CcomTransferOfFile(own);
  fuzzsupport::MakeDirs(dir + "/seeds");
  if (own.empty() || transfer.empty() || !fuzzsupport::WriteFile(dir + "/seeds/ccom-own-transfer", "\x09" + transfer) ||
      !fuzzsupport::WriteFile(dir + "/seeds/ccom-own-key-file", "\x0A" + own))
    std::abort();
  fuzzsupport::AddSeedFolder(argc, argv, dir + "/seeds");
  return 0;
}

// The CryptoAPI stand-in keeps its provider for the life of the process (see crl_reports).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:zrs::TCryptoAPI20Engine::GetCryptoAPI\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzsupport::Reader readers[] = {OsslTransfer,       ArdTransfer,  ArdMatch,     CapiBlock,
                                                    MproBlock,          CcomBlock,    OsslSignedTransfer,
                                                    CapiTransfer,       MproTransfer, CcomTransfer,
                                                    CcomSignedTransfer};
  return fuzzsupport::RunPickedReader(data, size, readers);
}
