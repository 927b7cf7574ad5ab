// The CryptoCom engine's own signature and envelope readers over any bytes, with the CryptoCom
// library. The target makes a key set of its own at start (under its own $ZRS_CCOM_HOME), so
// that content it signs or seals reaches the readers behind the signature and the key checks.
// The first byte picks the reader:
//   0  the content signed (sign mode 0, then 1) and verified, detached and attached;
//   1  the rest as a detached signature over a fixed text (either sign mode's form);
//   2  the rest as data with an attached signature (RemoveSignature);
//   3  the content sealed for the key set's owner (both encryption methods) and opened;
//   4  the rest as an envelope opened;
//   5  the rest as a signature whose bare value is read (GetPureSign, both outputs).
// Beyond ending in a result: what was signed verifies as signed by the owner, what was sealed
// opens to the content, and nothing is written past a caller's buffer or the UID's capacity.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ccom_keyed_engine.h"
#include "ce_ccm3x.h"
#include "platform/text.h"
#include "testsupport/fuzz_checks.h"
#include "testsupport/fuzz_files.h"

namespace {

zrs::TCryptoCom3xEngine* gEngine[2] = {nullptr, nullptr};  // sign mode 0 and 1, one key set
const std::string kData = "data the signature covers";
const std::u16string& kOwner = ccomfuzz::kOwner;
const char16_t* const kEncryptModes[] = {u"GAMMA", u"GFB"};

// Verifies; the UID written stays within its 255 characters and its end.
int32_t Verify(zrs::TCryptoCom3xEngine& e, std::string_view data, std::string_view sig, std::u16string* signer) {
  std::vector<char16_t> uid(256 + 16, 0xA5A5);
  const int32_t r = e.VerifyData(data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid.data());
  for (size_t i = 256; i < uid.size(); ++i) ZRS_FUZZ_REQUIRE(uid[i] == 0xA5A5);
  if (signer && r == 0) *signer = plat::FromPtr16(uid.data());
  return r;
}

void SignedContent(std::string_view input) {
  if (input.empty()) return;  // an empty document is refused before it is signed
  for (zrs::TCryptoCom3xEngine* e : gEngine) {
    std::string sig(size_t(e->GetMaxSignatureLength()) + zrsfuzz::kGuardBytes, char(zrsfuzz::kGuard));
    int32_t size = e->GetMaxSignatureLength();
    ZRS_FUZZ_REQUIRE(e->SignData(input.data(), int32_t(input.size()), sig.data(), size, u"") == 0);
    ZRS_FUZZ_REQUIRE(size > 0 && size <= e->GetMaxSignatureLength());
    for (size_t i = size_t(e->GetMaxSignatureLength()); i < sig.size(); ++i)
      ZRS_FUZZ_REQUIRE(sig[i] == char(zrsfuzz::kGuard));
    sig.resize(size_t(size));
    std::u16string signer;
    ZRS_FUZZ_REQUIRE(Verify(*e, input, sig, &signer) == 0 && signer == kOwner);
    // Attached: the buffer holds the content and room for the signature the engine promises.
    std::string attached(input);
    attached.resize(input.size() + size_t(e->GetMaxSignAddition()));
    int32_t n = int32_t(input.size());
    ZRS_FUZZ_REQUIRE(e->AddSign(attached.data(), n, u"") == 0 && n <= int32_t(attached.size()));
    ZRS_FUZZ_REQUIRE(e->RemoveSignature(attached.data(), n, u"") == 0 && n == int32_t(input.size()));
    ZRS_FUZZ_REQUIRE(std::string_view(attached.data(), size_t(n)) == input);
  }
}

void RawSignature(std::string_view input) {
  if (input.empty()) return;
  Verify(*gEngine[uint8_t(input[0]) % 2], kData, input.substr(1), nullptr);
}

void AttachedSignature(std::string_view input) {
  std::string buf(input);
  int32_t n = int32_t(buf.size());
  if (gEngine[0]->RemoveSignature(buf.data(), n, u"") == 0) ZRS_FUZZ_REQUIRE(n > 0 && size_t(n) < input.size());
}

void SealedContent(std::string_view input) {
  if (input.empty() || input.size() > 16384) return;
  zrs::TCryptoCom3xEngine& e = *gEngine[0];
  for (const char16_t* mode : kEncryptModes) {
    ZRS_FUZZ_REQUIRE(e.SetCryptoParamValue(5, mode) == 0);
    std::string buf(input);
    buf.resize(input.size() + size_t(e.GetMaxAdditionEx(kOwner.c_str())) + zrsfuzz::kGuardBytes, char(zrsfuzz::kGuard));
    const size_t capacity = buf.size() - zrsfuzz::kGuardBytes;
    int32_t size = int32_t(input.size());
    ZRS_FUZZ_REQUIRE(e.EncodeData(buf.data(), size, kOwner.c_str()) == 0 && size > 0 && size_t(size) <= capacity);
    for (size_t i = capacity; i < buf.size(); ++i) ZRS_FUZZ_REQUIRE(buf[i] == char(zrsfuzz::kGuard));
    ZRS_FUZZ_REQUIRE(e.DecodeData(buf.data(), size, u"") == 0);
    ZRS_FUZZ_REQUIRE(std::string_view(buf.data(), size_t(size)) == input);
  }
  e.SetCryptoParamValue(5, u"GAMMA");
}

void RawEnvelope(std::string_view input) {
  std::string buf(input);
  int32_t size = int32_t(buf.size());
  if (gEngine[0]->DecodeData(buf.data(), size, u"") == 0) ZRS_FUZZ_REQUIRE(size >= 0 && size_t(size) <= input.size());
}

void PureSign(std::string_view input) {
  for (int32_t outType = 0; outType < 2; ++outType) {
    zrsfuzz::GuardedBuffer out{256};
    int32_t size = 256;
    if (gEngine[0]->GetPureSign(input.data(), int32_t(input.size()), outType, out.Data(), size) == 0)
      ZRS_FUZZ_REQUIRE(size > 0 && size <= 256);
    ZRS_FUZZ_REQUIRE(out.GuardsIntact());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = fuzzsupport::TempDir("fuzz-ccom-messages");
  ccomfuzz::UseHome(dir);
  gEngine[0] = ccomfuzz::MakeEngine(dir, u"0");
  gEngine[1] = ccomfuzz::MakeEngine(dir, u"1");
  ccomfuzz::MakeKeySet(*gEngine[0], "ccom_messages");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  static const fuzzsupport::Reader readers[] = {SignedContent, RawSignature, AttachedSignature,
                                                SealedContent, RawEnvelope,  PureSign};
  return fuzzsupport::RunPickedReader(data, size, readers);
}
