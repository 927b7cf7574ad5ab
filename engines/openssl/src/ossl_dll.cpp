// TOpenSSL_DLL: loading and binding of "libeay32.dll", the library version check, the error
// queue and the reset of a wrapper's caches.
#include "ossl_dll.h"

#include "framework/debug_log.h"
#include "framework/engine_loader.h"
#include "framework/exceptions.h"
#include "ossl_library_state.h"
#include "platform/library.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"

namespace zrs {

namespace {

bool IsRefusedVersion(unsigned long v) {
  // 0.9.0 to 0.9.6: the top four bits 0, bits 20-27 equal 9, bits 12-19 at most 6.
  return (v >> 28) == 0 && ((v >> 20) & 0xFF) == 9 && ((v >> 12) & 0xFF) <= 6;
}

}  // namespace

void TX509Free::operator()(X509* p) const {
  if (p && api && api->Lib().X509_free) api->Lib().X509_free(p);
}
void TCRLFree::operator()(X509_CRL* p) const {
  if (p && api && api->Lib().X509_CRL_free) api->Lib().X509_CRL_free(p);
}
void TPKeyFree::operator()(EVP_PKEY* p) const {
  if (p && api && api->Lib().EVP_PKEY_free) api->Lib().EVP_PKEY_free(p);
}
void TRSAFree::operator()(RSA* p) const {
  if (p && api && api->Lib().RSA_free) api->Lib().RSA_free(p);
}

void WipeSecret(std::string& s) {
  plat::SecureWipe(s.data(), s.size());
  s.clear();
}
void WipeSecret(std::vector<uint8_t>& v) {
  plat::SecureWipe(v.data(), v.size());
  v.clear();
}

TOpenSSL_DLL::TOpenSSL_DLL() : FLib(LibeayLibrary()) {
  LastKeyRequestTime = LastLoadKeyTime = Clock::now();
  if (!IsLibraryLoaded() || CheckLibraryVersion() != osslOk) return;
  if (!IsAllFunctionInited()) {
    CryptDebugOut(u"TOpenSSL_DLL.Create - libeay32.dll lacks required functions");
    return;
  }

  if (Lib().SSL_library_init) Lib().SSL_library_init();
  try {
    if (Lib().OPENSSL_add_all_algorithms_noconf)
      Lib().OPENSSL_add_all_algorithms_noconf();
    else if (Lib().OpenSSL_add_all_algorithms)
      Lib().OpenSSL_add_all_algorithms();
    else
      throw Exception(u"OpenSSL_add_all_algorithms procedure not defined in libeay32.dll");
  } catch (const Exception& e) {
    CryptDebugOut(u"OpenSSL_add_all_algorithms " + plat::Utf8ToUtf16(e.ClassName()) + u" exception: " + e.Message());
  }
  Lib().OpenSSL_add_all_ciphers();
  Lib().OpenSSL_add_all_digests();
  Lib().ERR_load_crypto_strings();
}

TOpenSSL_DLL::~TOpenSSL_DLL() {
  try {
    ResetCash();
  } catch (...) {
  }
}

int32_t TOpenSSL_DLL::CheckLibraryVersion() {
  if (!Lib().SSLeay) return osslBadVersion;
  return IsRefusedVersion(Lib().SSLeay()) ? osslBadVersion : osslOk;
}

unsigned long TOpenSSL_DLL::LibraryVersion() const { return Lib().SSLeay ? Lib().SSLeay() : 0; }

int32_t TOpenSSL_DLL::CheckRC5Support() const {
  return Lib().RC5_32_set_key && Lib().RC5_32_ecb_encrypt && Lib().RC5_32_cbc_encrypt ? osslOk : osslFuncsMissing;
}

int32_t TOpenSSL_DLL::GetLastLibraryError() const {
  if (!Lib().ERR_get_error) return 0;
  unsigned long last = 0;
  // Bounded: a queue never holds more than a few entries.
  for (int i = 0; i < 64; ++i) {
    unsigned long e = Lib().ERR_get_error();
    if (e == 0) break;
    last = e;
  }
  // The positive 31-bit code (OpenSSL 3 codes fit: library in bits 23-30, reason below).
  return static_cast<int32_t>(last & 0x7FFFFFFF);
}

int32_t TOpenSSL_DLL::LibraryErrorOr(int32_t aFallback) const {
  int32_t e = GetLastLibraryError();
  return e ? e : aFallback;
}

std::string TOpenSSL_DLL::LibraryErrorText(uint32_t code) const {
  if (!Lib().ERR_error_string) return {};
  char buf[256] = {};
  Lib().ERR_error_string(code, buf);
  buf[255] = 0;
  return buf;
}

void TOpenSSL_DLL::ResetCash() {
  {
    std::lock_guard<std::recursive_mutex> g(FSKSection);
    ClearSecretKeyCache();
  }
  std::lock_guard<std::recursive_mutex> g(FOtherCertSection);
  ClearCertificateStores(true);
  FSelfCertificate.reset();
  FSelfCertFilename.clear();
}

// ---- Signature types ----------------------------------------------------------------------------

int TOpenSSL_DLL::RSA_verifyTypeByVersion() const {
  if (!Lib().SSLeay) return 0;
  unsigned long v = Lib().SSLeay();
  if ((v >> 28) != 0 || ((v >> 20) & 0xFF) != 9) return 0;
  unsigned long minor = (v >> 12) & 0xFF;
  if (minor == 7) return LIBEAY32_NID_CCITT;
  if (minor == 8) return LIBEAY32_NID_ITU_T;
  return 0;
}

int TOpenSSL_DLL::RSA_verifyTypeByHashAlg(int HashAlg) {
  switch (HashAlg) {
    case 3: return LIBEAY32_NID_SHA;
    case 4: return 64;  // SHA-1
    case 5: return 4;   // MD5
    default: return 0;
  }
}

int TOpenSSL_DLL::RSA_verifyType(const unsigned char* sigbuf, unsigned int siglen, RSA* rsa) {
  std::vector<unsigned char> plain(siglen);
  int n = siglen ? Lib().RSA_public_decrypt(static_cast<int>(siglen), sigbuf, plain.data(), rsa, RSA_PKCS1_PADDING) : 0;
  if (n > 0 && Lib().d2i_X509_SIG && Lib().X509_SIG_get0 && Lib().X509_SIG_free && Lib().X509_ALGOR_get0) {
    const unsigned char* p = plain.data();
    X509_SIG* sig = Lib().d2i_X509_SIG(nullptr, &p, n);
    if (sig) {
      const X509_ALGOR* alg = nullptr;
      Lib().X509_SIG_get0(sig, &alg, nullptr);
      const ASN1_OBJECT* obj = nullptr;
      if (alg) Lib().X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
      int nid = obj ? Lib().OBJ_obj2nid(obj) : 0;
      Lib().X509_SIG_free(sig);
      return nid;
    }
  }
  GetLastLibraryError();  // a failed probe leaves nothing in the queue
  return RSA_verifyTypeByVersion();
}

}  // namespace zrs
