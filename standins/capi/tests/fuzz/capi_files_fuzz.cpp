// The CryptoAPI stand-in's state files over any bytes: the first byte picks a key container file
// (read by acquiring the container) or a certificate store's files (a certificate with its
// properties, or a CRL, read by opening the store). Beyond ending in a result: every size query
// answers the size then written and no write passes the stated size. The files lie in one state
// folder of the process, rewritten by each input.
// A container input may be in clear form with the second byte asking it sealed: each key line's
// key is then sealed under the target's own data-protection key before the file is written, so
// that what lies behind the seal is read as it was mutated. At start the stand-in makes and
// seals a container of its own, which joins the seeds in both forms.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "capi_fuzz.h"
#include "platform/data_protection.h"
#include "testsupport/fuzz_files.h"

using namespace capifuzz;

namespace {

Api* gApi = nullptr;
std::string gContainerFile, gStoreDir;

void Write(const std::string& path, const uint8_t* p, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}

// What a sealed key of a container file is bound to (the stand-in's container format).
std::string SealPurpose(const std::string& spec) { return "ZRSCAPI key " + spec; }

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The bytes of base64 text (padding taken off), or nothing when it does not decode.
std::optional<std::string> Unbase64(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > 65536) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t size = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

// A container file with its key lines' keys sealed (seal) or opened (!seal), "key SPEC ALG EXP
// BASE64"; the header names the form. Lines that do not read are kept as they are.
std::string Reseal(std::string_view text, bool seal) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(text.substr(pos, nl - pos));
    const bool last = nl == text.size();
    pos = nl + 1;
    if (line == (seal ? "ZRSCAPI 1" : "ZRSCAPI 2")) line = seal ? "ZRSCAPI 2" : "ZRSCAPI 1";
    const size_t b64 = line.rfind(' ');
    if (line.rfind("key ", 0) == 0 && line.size() > 6 && b64 != std::string::npos && b64 > 4) {
      const std::string spec = line.substr(4, line.find(' ', 4) - 4);
      if (auto key = Unbase64(std::string_view(line).substr(b64 + 1))) {
        std::string changed;
        const bool ok = seal ? plat::ProtectData(*key, SealPurpose(spec), changed)
                             : plat::UnprotectData(*key, SealPurpose(spec), changed);
        if (ok) line = line.substr(0, b64 + 1) + Base64(changed);
      }
    }
    out += line;
    if (!last) out += '\n';
  }
  return out;
}

void Container(uint8_t pick, const uint8_t* p, size_t n) {
  if (pick & 2) {
    const std::string sealed = Reseal(std::string_view(reinterpret_cast<const char*>(p), n), true);
    Write(gContainerFile, reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size());
  } else {
    Write(gContainerFile, p, n);
  }
  const DWORD type = (pick & 1) ? PROV_GOST_2012_256 : PROV_RSA_FULL;
  HCRYPTPROV h = 0;
  if (!gApi->CryptAcquireContextW(&h, u"A", nullptr, type, 0)) return;
  for (DWORD param : {PP_CONTAINER, PP_UNIQUE_CONTAINER, PP_NAME})
    SizeQuery([&](void* out, DWORD* size) { return gApi->CryptGetProvParam(h, param, static_cast<BYTE*>(out), size, 0); });
  for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    HCRYPTKEY key = 0;
    if (!gApi->CryptGetUserKey(h, spec, &key)) continue;
    for (DWORD param : {KP_ALGID, KP_KEYLEN, KP_CERTIFICATE})
      SizeQuery([&](void* out, DWORD* size) { return gApi->CryptGetKeyParam(key, param, static_cast<BYTE*>(out), size, 0); });
    SizeQuery([&](void* out, DWORD* size) {
      return gApi->CryptExportKey(key, 0, PUBLICKEYBLOB, 0, static_cast<BYTE*>(out), size);
    });
    gApi->CryptDestroyKey(key);
  }
  gApi->CryptReleaseContext(h, 0);
}

// A certificate file with its property file: two bytes give the certificate's length, the
// properties follow it. Or a CRL file.
void Store(uint8_t pick, const uint8_t* p, size_t n) {
  const std::string base = gStoreDir + "/0000000000000000000000000000000000000000";
  std::remove((base + ".cer").c_str());
  std::remove((base + ".prop").c_str());
  std::remove((base + ".crl").c_str());
  if (pick & 1) {
    Write(base + ".crl", p, n);
  } else {
    if (n < 2) return;
    const size_t certSize = std::min<size_t>(n - 2, static_cast<size_t>(p[0]) << 8 | p[1]);
    Write(base + ".cer", p + 2, certSize);
    Write(base + ".prop", p + 2 + certSize, n - 2 - certSize);
  }
  HCERTSTORE store = gApi->CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"FUZZ");
  Require(store != nullptr);
  for (PCCERT_CONTEXT c = gApi->CertEnumCertificatesInStore(store, nullptr); c;
       c = gApi->CertEnumCertificatesInStore(store, c)) {
    for (DWORD prop : {CERT_KEY_PROV_INFO_PROP_ID, CERT_FRIENDLY_NAME_PROP_ID, CERT_ENHKEY_USAGE_PROP_ID,
                       CERT_KEY_IDENTIFIER_PROP_ID, CERT_SHA1_HASH_PROP_ID, CERT_KEY_SPEC_PROP_ID, DWORD{1000}})
      SizeQuery([&](void* out, DWORD* size) { return gApi->CertGetCertificateContextProperty(c, prop, out, size); });
  }
  for (PCCRL_CONTEXT c = gApi->CertEnumCRLsInStore(store, nullptr); c; c = gApi->CertEnumCRLsInStore(store, c))
    Require(c->pCrlInfo != nullptr);
  // The last handle closed lets the next input read the files afresh.
  Require(gApi->CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
}

// A container that the stand-in makes and seals under the target's own key, as two seeds: the
// sealed file, and its clear form to be sealed again by the target.
void MakeSeeds(const std::string& folder) {
  fuzzsupport::MakeDirs(folder);
  for (DWORD type : {DWORD{PROV_RSA_FULL}, DWORD{PROV_GOST_2012_256}}) {
    std::remove(gContainerFile.c_str());
    HCRYPTPROV h = 0;
    if (!gApi->CryptAcquireContextW(&h, u"A", nullptr, type, CRYPT_NEWKEYSET)) continue;
    HCRYPTKEY key = 0;
    for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE})
      // RSA keys of 1024 bits (the length in the flags' upper half): made fast, read the same.
      if (gApi->CryptGenKey(h, spec, (type == PROV_RSA_FULL ? 1024u << 16 : 0u) | CRYPT_EXPORTABLE, &key))
        gApi->CryptDestroyKey(key);
    gApi->CryptReleaseContext(h, 0);
    const std::string file = fuzzsupport::ReadFile(gContainerFile);
    const char pick = type == PROV_RSA_FULL ? 0 : 1;
    const std::string name = folder + (type == PROV_RSA_FULL ? "/made-rsa" : "/made-gost");
    fuzzsupport::WriteFile(name + "-sealed", std::string("\0", 1) + pick + file);
    fuzzsupport::WriteFile(name + "-to-seal", std::string("\0", 1) + char(pick | 2) + Reseal(file, false));
  }
  std::remove(gContainerFile.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string home = StateFolder();
  gApi = new Api();
  for (const char* sub : {"/user", "/user/local", "/stores", "/stores/user", "/stores/user/46555A5A"})
    mkdir((home + sub).c_str(), 0700);
  gContainerFile = home + "/user/local/41.key";
  gStoreDir = home + "/stores/user/46555A5A";
  if (gApi->CryptAcquireContextW && gApi->CryptGenKey) {
    MakeSeeds(home + "/seeds");
    fuzzsupport::AddSeedFolder(argc, argv, home + "/seeds");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gApi->CryptAcquireContextW || !gApi->CertOpenStore || size < 2 || size > 65536) return 0;
  if (data[0] % 2 == 0)
    Container(data[1], data + 2, size - 2);
  else
    Store(data[1], data + 2, size - 2);
  return 0;
}
