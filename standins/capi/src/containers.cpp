// containers: persistent key containers. One file per container under the state folder
// (user/ or machine/, then the reader's folder), owner-only, replaced atomically. The file
// names are hexadecimal forms of the container names, so no name can leave the folder.
// Every change is made under the folder's lock across processes on the file as read again
// under it, so that two processes changing one container keep each other's keys. Private keys
// are sealed with the user's data protection, as Windows keeps them under the user's logon.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "objects.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"

namespace capi {

namespace {

std::string HexOf(std::u16string_view s) {
  std::string u = ToUtf8(s);
  return Hex(reinterpret_cast<const uint8_t*>(u.data()), u.size());
}

bool UnHex(std::string_view h, std::string& out) {
  if (h.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = v(h[i]), b = v(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out += static_cast<char>(a * 16 + b);
  }
  return true;
}

std::u16string ReaderDir(const std::u16string& reader, bool machine) {
  std::u16string base = HomeSubDir(machine ? u"machine" : u"user");
  std::u16string sub = reader.empty() ? u"local" : u"r_" + FromUtf8(HexOf(plat::UpperCase16(reader)));
  std::u16string d = base + u"/" + sub;
  if (!plat::DirectoryExists(d)) plat::ForceDirectories(d, 0700);
  return d;
}

std::string B64(const Bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(n);
  return out;
}

Bytes UnB64(std::string_view s) {
  Bytes out(3 * s.size() / 4 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) Fail(NTE_KEYSET_ENTRY_BAD);
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = (s.size() > 1 && s[s.size() - 2] == '=') ? 2 : 1;
  out.resize(n - pad);
  return out;
}

// What a sealed key is bound to: a key sealed for one key spec does not open as the other.
std::string SealPurpose(unsigned spec) { return "ZRSCAPI key " + std::to_string(spec); }

// Header lines: version 1 files hold their keys in clear (read, and sealed when next written);
// version 2 files hold them sealed.
constexpr char kClearHeader[] = "ZRSCAPI 1";
constexpr char kSealedHeader[] = "ZRSCAPI 2";

[[noreturn]] void FailEntry(const char* why) {
  if (std::getenv("ZRS_CAPI_TRACE")) std::fprintf(stderr, "capi: container: %s\n", why);
  Fail(NTE_KEYSET_ENTRY_BAD);
}

}  // namespace

void Container::ParseName(std::u16string_view full, std::u16string& reader, std::u16string& name) {
  reader.clear();
  if (full.substr(0, 4) == u"\\\\.\\") {
    std::u16string_view rest = full.substr(4);
    size_t sep = rest.find(u'\\');
    std::u16string_view r = rest.substr(0, sep);
    name = sep == std::u16string_view::npos ? std::u16string() : std::u16string(rest.substr(sep + 1));
    bool known = false;
    for (auto& cfg : ConfiguredReaders())
      if (plat::SameText16(cfg, r)) {
        reader = cfg;
        known = true;
      }
    Check(known, NTE_BAD_KEYSET);
    return;
  }
  name = std::u16string(full);
}

std::u16string Container::FilePath() const {
  return ReaderDir(reader, machine) + u"/" + FromUtf8(HexOf(name)) + u".key";
}

std::u16string Container::FullyQualifiedName() const {
  return reader.empty() ? name : u"\\\\.\\" + reader + u"\\" + name;
}

// The containers' folder itself is the lock: no file is added beside the containers.
std::u16string Container::LockPath() const { return ReaderDir(reader, machine); }

void Container::RemoveStaleFiles(const std::u16string& reader, bool machine) {
  plat::RemoveStaleTempFiles(ReaderDir(reader, machine));
}

// File: "ZRSCAPI 2", "type N", "unique HEX", then "key SPEC ALG EXPORTABLE BASE64-SEALED-PKCS8"
// lines and "cert SPEC BASE64-DER" lines for the certificates stored with the keys. A
// "ZRSCAPI 1" file has the same lines with the PKCS#8 in clear.
bool Container::Load() {
  std::string raw;
  if (!plat::ReadFileBytes(FilePath(), raw)) return false;
  plat::TWiped<std::string> wiped{std::move(raw)};
  const std::string& text = *wiped;
  keys[0] = StoredKey{};
  keys[1] = StoredKey{};
  size_t pos = 0;
  int version = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    if (line == kClearHeader) {
      version = 1;
    } else if (line == kSealedHeader) {
      version = 2;
    } else if (line.rfind("type ", 0) == 0) {
      provType = static_cast<DWORD>(std::strtoul(std::string(line.substr(5)).c_str(), nullptr, 10));
    } else if (line.rfind("unique ", 0) == 0) {
      uniqueId = std::string(line.substr(7));
    } else if (line.rfind("cert ", 0) == 0) {
      // "cert SPEC BASE64-DER", after the key of that spec.
      Check(line.size() > 7 && (line[5] == '1' || line[5] == '2') && line[6] == ' ', NTE_KEYSET_ENTRY_BAD);
      keys[line[5] - '1'].certificate = UnB64(line.substr(7));
    } else if (line.rfind("key ", 0) == 0) {
      unsigned spec = 0, alg = 0, exp = 0;
      char b64[8192];
      std::string l(line);
      if (version == 0 || l.size() >= sizeof b64 ||
          std::sscanf(l.c_str(), "key %u %u %u %8191s", &spec, &alg, &exp, b64) != 4)
        FailEntry("a key line that does not read");
      plat::SecureWipe(l.data(), l.size());
      Check(spec == AT_KEYEXCHANGE || spec == AT_SIGNATURE, NTE_KEYSET_ENTRY_BAD);
      SecureBytes stored{UnB64(b64)};
      plat::SecureWipe(b64, sizeof b64);
      SecureBytes der;
      if (version == 1) {
        der.b = std::move(stored.b);
      } else {
        plat::TWiped<std::string> clear;
        std::string_view sealed(reinterpret_cast<const char*>(stored.b.data()), stored.b.size());
        if (!plat::UnprotectData(sealed, SealPurpose(spec), *clear))
          FailEntry("a sealed key does not open under this user's data protection");
        der.b.assign(clear->begin(), clear->end());
      }
      StoredKey& k = keys[spec - 1];
      k.pkey = KeyFromPrivateKeyDer(der.b.data(), der.b.size());
      k.alg = alg;
      k.exportable = exp != 0;
    }
  }
  Check(version != 0, NTE_KEYSET_ENTRY_BAD);
  return true;
}

std::shared_ptr<Container> Container::NewEphemeral(DWORD provType) {
  auto c = std::make_shared<Container>();
  c->ephemeral = true;
  c->provType = provType;
  uint8_t rnd[16];
  Check(plat::GetRandomBytes(rnd, sizeof rnd), NTE_FAIL);
  c->uniqueId = Hex(rnd, sizeof rnd);
  return c;
}

void Container::Write() const {
  std::string text = std::string(kSealedHeader) + "\ntype " + std::to_string(provType) + "\nunique " + uniqueId + "\n";
  for (DWORD spec = 1; spec <= 2; ++spec) {
    const StoredKey& k = keys[spec - 1];
    if (!k.pkey) continue;
    SecureBytes der{PrivateKeyDer(k.pkey.get())};
    std::string sealed;
    Check(plat::ProtectData(std::string_view(reinterpret_cast<const char*>(der.b.data()), der.b.size()),
                            SealPurpose(spec), sealed),
          NTE_FAIL);
    text += "key " + std::to_string(spec) + " " + std::to_string(k.alg) + " " + (k.exportable ? "1" : "0") + " " +
            B64(Bytes(sealed.begin(), sealed.end())) + "\n";
    if (!k.certificate.empty()) text += "cert " + std::to_string(spec) + " " + B64(k.certificate) + "\n";
  }
  bool ok = plat::WriteFileAtomic(FilePath(), text, 0600);
  Check(ok, NTE_FAIL);
}

void Container::Update(const std::function<void(Container&)>& change) {
  if (ephemeral) return change(*this);
  plat::FileLock lock(LockPath());
  Check(lock.Held(), NTE_FAIL);
  // What other processes wrote since this copy was read is the base of the change. A keyset
  // that another process deleted meanwhile stays deleted, and one that cannot be read now is
  // not written over.
  Container fresh;
  fresh.name = name;
  fresh.reader = reader;
  fresh.machine = machine;
  if (!fresh.Load()) Fail(plat::FileExists(FilePath()) ? NTE_FAIL : NTE_BAD_KEYSET);
  provType = fresh.provType;
  uniqueId = fresh.uniqueId;
  for (int i = 0; i < 2; ++i) keys[i] = std::move(fresh.keys[i]);
  change(*this);
  Write();
}

bool Container::CreateNew() {
  uint8_t rnd[16];
  Check(plat::GetRandomBytes(rnd, sizeof rnd), NTE_FAIL);
  uniqueId = Hex(rnd, sizeof rnd);
  if (ephemeral) return true;
  plat::FileLock lock(LockPath());
  Check(lock.Held(), NTE_FAIL);
  if (plat::FileExists(FilePath())) return false;
  Write();
  return true;
}

bool Container::Delete() const {
  if (ephemeral) return false;
  plat::FileLock lock(LockPath());
  return plat::DeleteFile(FilePath());
}

std::vector<std::u16string> Container::List(const std::u16string& reader, bool machine) {
  std::vector<std::u16string> names;
  for (auto& e : plat::ListDirectory(ReaderDir(reader, machine))) {
    if (e.isDirectory) continue;
    std::string file = ToUtf8(e.name);
    if (file.size() < 4 || file.compare(file.size() - 4, 4, ".key") != 0) continue;
    std::string name;
    if (UnHex(std::string_view(file).substr(0, file.size() - 4), name)) names.push_back(FromUtf8(name));
  }
  return names;
}

}  // namespace capi
