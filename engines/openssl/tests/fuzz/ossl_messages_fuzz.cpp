// The OpenSSL engine's readers of signatures, envelopes and CRLs over any bytes. The engine has
// the user key and certificate of the target's own authority (made at start); its stores hold
// the authority and the user. The first byte picks:
//   0  a signature of fixed data, verified (VerifyData);
//   1  an envelope, opened (DecodeData);
//   2  the input signed by the engine and verified: the signer is the user;
//   3  the input sealed to the user and opened again: the same bytes;
//   4  a CRL (DER) issued and signed again by the authority, included through the engine's CRL
//      folder (IncludeCRL), then a signature of the user verified: never valid when OpenSSL
//      finds an entry of the user in force, valid when it finds none in a list in force;
//   5  a CRL file as it is, included.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/debug_log.h"
#include "framework/engine_param_def.h"
#include "ossl_dll.h"
#include "ossl_engine.h"
#include "platform/text.h"
#include "testsupport/fuzz_files.h"
#include "testsupport/fuzz_pki.h"

namespace {

zrs::TOSSLEngine* gEngine = nullptr;
std::string gDir;
const std::string kData = "data the user signed";
std::string gSignature;  // of kData by the user

// ZRS_FUZZ_DEBUG=1: the engine's debug log on standard error, to see how far an input got.
void ZRS_STDCALL DebugToStderr(const char16_t* text) { std::fprintf(stderr, "%s\n", plat::Utf16ToUtf8(text).c_str()); }

std::u16string Uid16(const char16_t* uid) { return plat::FromPtr16(uid); }

int32_t Verify(std::string_view data, std::string_view sig, std::u16string* signer = nullptr) {
  std::vector<char16_t> uid(size_t(gEngine->GetMaxUIDLength()) + 1, 0);
  const int32_t rc = gEngine->VerifyData(data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid.data());
  if (signer) *signer = Uid16(uid.data());
  return rc;
}

std::string Sign(std::string_view data) {
  std::string sig(size_t(gEngine->GetMaxSignatureLength()), '\0');
  int32_t size = int32_t(sig.size());
  if (int32_t rc = gEngine->SignData(data.data(), int32_t(data.size()), sig.data(), size, u"")) {
    std::fprintf(stderr, "the engine does not sign with the target's key: %d\n", rc);
    std::abort();
  }
  sig.resize(size_t(size));
  return sig;
}

void VerifyInput(std::string_view input) { Verify(kData, input); }

void DecodeInput(std::string_view input) {
  std::string buf(input);
  buf.resize(input.size() + 16);
  int32_t size = int32_t(input.size());
  if (gEngine->DecodeData(buf.data(), size, u"") == 0 && (size < 0 || size_t(size) > input.size())) std::abort();
}

void SignedByUser(std::string_view input) {
  if (input.size() > 8192) return;
  std::u16string signer;
  if (Verify(input, Sign(input), &signer) != 0 || signer != plat::Utf8ToUtf16(fuzzpki::Pki().userUid)) std::abort();
}

void SealedToUser(std::string_view input) {
  if (input.size() > 8192) return;
  std::string buf(input);
  buf.resize(input.size() + size_t(gEngine->GetMaxEncodeAddition()));
  int32_t size = int32_t(input.size());
  const std::u16string uid = plat::Utf8ToUtf16(fuzzpki::Pki().userUid);
  if (gEngine->EncodeData(buf.data(), size, uid.c_str()) != 0) std::abort();
  if (gEngine->DecodeData(buf.data(), size, u"") != 0 || buf.substr(0, size_t(size)) != input) std::abort();
}

// Each input starts from an empty CRL folder: what was included is retired beside it.
int32_t IncludeCrl(std::string_view crl) {
  const std::string folder = gDir + "/crl";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().extension() == ".old") std::filesystem::remove(e.path(), ec);
  const std::string file = gDir + "/incoming.crl";
  fuzzsupport::WriteFile(file, crl);
  return gEngine->IncludeCRL(plat::Utf8ToUtf16(file).c_str());
}

void CrlOfAuthority(std::string_view input) {
  const std::string crl = fuzzpki::ResignCrl(input);
  if (crl.empty()) return;
  if (IncludeCrl(crl) != 0) return;
  // Listed is revoked once the revocation date has come, unless the entry lifts a hold; a list
  // that is not in force vouches for nothing.
  const fuzzpki::TCrlEntry entry = fuzzpki::UserEntry(crl);
  const bool revoked = entry.listed && entry.dateHasCome && entry.reason != fuzzpki::kRemoveFromCrl;
  const int32_t verified = Verify(kData, gSignature);
  if ((revoked && verified == 0) || (!revoked && entry.listInForce && verified != 0)) std::abort();
  // The next input finds the user in force again: a list that names nobody replaces this one.
  if (IncludeCrl(fuzzpki::EmptyCrl()) != 0 || Verify(kData, gSignature) != 0) std::abort();
}

void CrlFile(std::string_view input) { IncludeCrl(input); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = fuzzsupport::TempDir("fuzz-ossl-messages");
  const fuzzpki::TPki& pki = fuzzpki::Pki();
  for (const char* d : {"/keys", "/abon", "/ca", "/crl"}) fuzzsupport::MakeDirs(gDir + d);
  fuzzsupport::WriteFile(gDir + "/keys/" + pki.userUid + ".key",
                         zrs::TOpenSSL_DLL::EncodeBase64Lines(pki.userKeyDer.data(), pki.userKeyDer.size()));
  fuzzsupport::WriteFile(gDir + "/self.cer", pki.userDer);
  fuzzsupport::WriteFile(gDir + "/abon/user.cer", pki.userDer);
  fuzzsupport::WriteFile(gDir + "/ca/authority.cer", pki.caDer);
  if (std::getenv("ZRS_FUZZ_DEBUG")) zrs::SetCryptDebugCallBackProc(DebugToStderr);
  gEngine = new zrs::TOSSLEngine();
  auto set = [](int index0, const std::string& v) {
    const std::u16string text = plat::Utf8ToUtf16(v);
    gEngine->SetCryptoParamValue(index0 + 1, text.c_str());
  };
  set(zrs::opUserSecretKey, gDir + "/keys/");
  set(zrs::opUserCertificate, gDir + "/self.cer");
  set(zrs::opAbonentsDir, gDir + "/abon");
  set(zrs::opCADir, gDir + "/ca");
  set(zrs::opCRLDir, gDir + "/crl");
  gSignature = Sign(kData);
  if (int32_t rc = Verify(kData, gSignature)) {
    std::fprintf(stderr, "the engine does not verify the target's signature: %d\n", rc);
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzsupport::Reader readers[] = {VerifyInput, DecodeInput, SignedByUser,
                                                SealedToUser, CrlOfAuthority, CrlFile};
  if (size > 65536) return 0;
  return fuzzsupport::RunPickedReader(data, size, readers);
}
