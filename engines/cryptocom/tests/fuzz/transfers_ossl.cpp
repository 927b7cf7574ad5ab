// The OpenSSL engine's part of the transfers target: an engine with a key and certificate of the
// target's own (made at start), whose stores hold that certificate and the seed transfers' signer.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/engine_param_def.h"
#include "platform/text.h"
#include "ossl_engine.h"
#include "testsupport/fuzz_files.h"
#include "transfer_checks.h"

namespace transfers_fuzz {
namespace {
zrs::TOSSLEngine* gOssl = nullptr;

// ZRS_FUZZ_DEBUG=1: the engines' debug log on standard error, to see how far an input got.
void ZRS_STDCALL DebugToStderr(const char16_t* text) { std::fprintf(stderr, "%s\n", plat::Utf16ToUtf8(text).c_str()); }
}  // namespace

void InitOsslEngine(const std::string& dir, const fuzzpki::TPki& pki) {
  for (const char* d : {"keys", "abon", "ca", "crl"}) fuzzsupport::MakeDirs(dir + "/" + d);
  // The signer of the seed transfers, as the own certificate, a partner and its own authority:
  // the content of its transfers is read.
  const std::string signer = fuzzsupport::ReadFile(ZRS_FUZZ_TRANSFER_SIGNER);
  fuzzsupport::WriteFile(dir + "/abon/partner.cer", signer);
  fuzzsupport::WriteFile(dir + "/ca/partner.cer", signer);
  // The target's own user key (base64 lines, no password) and certificate, of an authority the
  // stores trust: it signs transfers.
  fuzzsupport::WriteFile(dir + "/keys/" + pki.userUid + ".key",
                         zrs::TOpenSSL_DLL::EncodeBase64Lines(pki.userKeyDer.data(), pki.userKeyDer.size()));
  fuzzsupport::WriteFile(dir + "/self.cer", pki.userDer);
  fuzzsupport::WriteFile(dir + "/abon/self.cer", pki.userDer);
  fuzzsupport::WriteFile(dir + "/ca/authority.cer", pki.caDer);
  if (std::getenv("ZRS_FUZZ_DEBUG")) zrs::SetCryptDebugCallBackProc(DebugToStderr);
  gOssl = new zrs::TOSSLEngine();
  auto set = [&](int index0, const std::string& v) {
    const std::u16string text(v.begin(), v.end());
    gOssl->SetCryptoParamValue(index0 + 1, text.c_str());
  };
  set(zrs::opUserSecretKey, dir + "/keys/");
  set(zrs::opUserCertificate, dir + "/self.cer");
  set(zrs::opAbonentsDir, dir + "/abon");
  set(zrs::opCADir, dir + "/ca");
  set(zrs::opCRLDir, dir + "/crl");
}

void OsslTransfer(std::string_view input) { EngineTransfer(*gOssl, std::string(input)); }

void OsslSignedTransfer(std::string_view content) {
  if (content.size() > 8192) return;
  std::vector<uint8_t> buf(content.size() + size_t(gOssl->GetMaxSignAddition()));
  std::copy(content.begin(), content.end(), buf.begin());
  int32_t size = int32_t(content.size());
  if (gOssl->AddSign(buf.data(), size, nullptr) != 0) std::abort();  // the key is the target's own
  EngineTransfer(*gOssl, zrs::EncodeBase64(buf.data(), size_t(size)));
}

}  // namespace transfers_fuzz
