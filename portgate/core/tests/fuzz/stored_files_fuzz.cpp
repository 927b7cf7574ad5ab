// Files that the gateway and the OpenSSL engine read back from disk, over any bytes. The first
// byte picks the reader:
//   0  the OpenSSL engine's secret-key file (PEM under a password, or base64 lines); a key read
//      and written again must read again;
//   1  a registry key's value file; every value read, stored in another key and read there
//      must be the same value;
//   2  the gateway's TLS material: certificate, private key and CA files (cut at the part
//      separator);
//   3  a browser's Local Storage record file met where the gateway writes its port, with the
//      trusted-domain text that names it; every record the gateway could write (a file name the
//      file system can hold) holds the port;
//   4  the TLS material with a private key (DER, cut at the part separator after the
//      certificate) that the target writes PEM-encrypted under the gateway's pass phrase: the
//      readers behind the decryption are reached whatever the mutation. The target's own user
//      certificate, key and authority (testsupport/fuzz_pki.h) join the seeds.
// Every reader must end in a value or an error result, never a fault.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "portgate/local_storage.h"
#include "portgate/tls_material.h"
#include "stored_files_fuzz.h"
#include "testsupport/fuzz_files.h"
#include "testsupport/fuzz_pki.h"

namespace {

std::string gDir;

bool SameValue(const std::optional<plat::RegValue>& a, const std::optional<plat::RegValue>& b) {
  if (!a || !b) return !a && !b;
  return a->type == b->type && a->dword == b->dword && a->text == b->text;
}

void RegistryValues(std::string_view input) {
  plat::RegKey key, again;
  if (!key.Open(plat::HKEY_CURRENT_USER, u"Software\\Fuzz\\Read", true) ||
      !again.Open(plat::HKEY_CURRENT_USER, u"Software\\Fuzz\\Again", true))
    std::abort();
  fuzzsupport::WriteFile(key.Folder() + "/.values", input);
  std::filesystem::remove(again.Folder() + "/.values");
  const std::vector<std::u16string> names = key.ValueNames();
  if (names.size() > 64) return;
  std::vector<std::u16string> stored;
  for (size_t i = 0; i < names.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = plat::SameText16(names[j], names[i]);
    if (seen) continue;  // a later value of the same name is never read
    const auto v = key.GetValue(names[i]);
    if (!v) std::abort();
    const bool ok = v->type == plat::REG_DWORD ? again.SetDWord(names[i], v->dword) : again.SetString(names[i], v->text);
    if (!ok) std::abort();
    stored.push_back(names[i]);
  }
  for (const auto& n : stored)
    if (!SameValue(key.GetValue(n), again.GetValue(n))) std::abort();
}

void TlsMaterial(std::string_view input) {
  auto parts = fuzzsupport::SplitParts(input, 3);
  const char* names[] = {"/server.crt", "/server.key", "/ca.crt"};
  for (size_t i = 0; i < 3; ++i) fuzzsupport::WriteFile(gDir + names[i], parts[i]);
  portgate::TTlsSources sources;
  sources.CertificateFile = plat::Utf8ToUtf16(gDir + names[0]);
  sources.PrivateKeyFile = plat::Utf8ToUtf16(gDir + names[1]);
  sources.CertCAFile = parts[2].empty() ? std::u16string() : plat::Utf8ToUtf16(gDir + names[2]);
  sources.KeyPassword = kFuzzKeyPassword;
  portgate::TTlsMaterial material;
  if (material.PrepareSSLData(sources) != material.SSLReady()) std::abort();
}

// The key (DER) as a PEM file encrypted under the pass phrase, or empty when OpenSSL does not
// read it.
std::string EncryptedKeyPem(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, long(der.size()));
  if (!key) return {};
  std::string out;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio && PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_128_cbc(), kFuzzKeyPassword,
                                           int(std::strlen(kFuzzKeyPassword)), nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0) out.assign(data, size_t(n));
  }
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

void TlsMaterialOwnPassword(std::string_view input) {
  auto parts = fuzzsupport::SplitParts(input, 3);
  const std::string key = EncryptedKeyPem(parts[1]);
  if (key.empty()) return;
  TlsMaterial(fuzzsupport::JoinParts({std::string(parts[0]), key, std::string(parts[2])}));
}

// The port record of a file, or nullopt when it holds none that can be read.
std::optional<std::string> PortRecord(const std::string& file) {
  sqlite3* db = nullptr;
  std::optional<std::string> value;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select value from ItemTable where key = 'portgate_Port'", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      value = std::string(static_cast<const char*>(sqlite3_column_blob(st, 0)), size_t(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

void LocalStorage(std::string_view input) {
  auto parts = fuzzsupport::SplitParts(input, 2);
  const std::string domains(parts[0]);
  const std::vector<std::string> entries = portgate::ExpandDomainList(domains);
  if (entries.size() > 8) return;  // each entry is a database of its own
  const std::string folder = gDir + "/Local Storage";
  std::filesystem::remove_all(folder);
  fuzzsupport::MakeDirs(folder);
  // The first entry's file is already there, as the browser left it.
  std::string existing;
  if (!entries.empty()) existing = portgate::DomainToStorageFileName(entries[0]);
  if (!existing.empty()) fuzzsupport::WriteFile(folder + "/" + existing + ".localstorage", parts[1]);
  portgate::WritePortsToLocalStorage(domains, {8443}, plat::Utf8ToUtf16(folder));
  const std::string port("8\0" "4\0" "4\0" "3\0", 8);
  for (const std::string& e : entries) {
    const std::string name = portgate::DomainToStorageFileName(e);
    if (name.empty()) continue;
    if (name.find('/') != std::string::npos || name == "." || name == "..") std::abort();
    if (name == existing) continue;  // a damaged file may refuse the record
    // A host too long for a file name (the file system's limit, 255 bytes) has no record, nor has
    // one whose database's journal name is too long; the gateway logs it and writes the others.
    if (name.size() + std::strlen(".localstorage-journal") > 255) continue;
    if (PortRecord(folder + "/" + name + ".localstorage") != port) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  gDir = fuzzsupport::TempDir("fuzz-stored-files");
  const fuzzpki::TPki& pki = fuzzpki::Pki();
  fuzzsupport::MakeDirs(gDir + "/seeds");
  fuzzsupport::WriteFile(gDir + "/seeds/own-tls", "\x04" + fuzzsupport::JoinParts({pki.userDer, pki.userKeyDer, pki.caDer}));
  fuzzsupport::AddSeedFolder(argc, argv, gDir + "/seeds");
  const std::string config = gDir + "/config";
  fuzzsupport::MakeDirs(config);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("ZRS_REGISTRY_DIR", (gDir + "/registry").c_str(), 1);
  InitKeyFiles(gDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzsupport::Reader readers[] = {KeyFile, RegistryValues, TlsMaterial, LocalStorage,
                                                TlsMaterialOwnPassword};
  return fuzzsupport::RunPickedReader(data, size, readers);
}
