#include "platform/library.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

extern "C" uint32_t* zrs_thread_last_error();
extern "C" char* zrs_thread_last_error_text(uint32_t* capacity);

namespace plat {

namespace {

// The error slot is shared by every module of the process (see last_error_slot.cpp).
uint32_t& LastErrorCode() { return *zrs_thread_last_error(); }
char* LastErrorText(uint32_t& capacity) { return zrs_thread_last_error_text(&capacity); }


struct SystemLibrary {
  const char* winName;  // lower case, without ".dll"
  const char* soName;
};

// Windows names whose Linux counterpart is a system library.
constexpr SystemLibrary kSystemLibraries[] = {
    {"winscard", "libpcsclite.so.1"},
    {"ssleay32", "libssl.so.3"},
    {"libssl", "libssl.so.3"},
    {"libssl-1_1", "libssl.so.3"},
    {"libssl-3", "libssl.so.3"},
    {"libcrypto", "libcrypto.so.3"},
    {"libcrypto-1_1", "libcrypto.so.3"},
    {"libcrypto-3", "libcrypto.so.3"},
    {"sqlite3", "libsqlite3.so.0"},
};

std::string StripDll(std::u16string_view winName) {
  std::string file = Utf16ToUtf8(ExtractFileName(winName));
  if (file.size() > 4 && SameTextCp1251(std::string_view(file).substr(file.size() - 4), ".dll"))
    file.resize(file.size() - 4);
  return file;
}

const SystemLibrary* FindSystemLibrary(std::u16string_view winName) {
  std::string base = Cp1251LowerStr(StripDll(winName));
  for (const auto& s : kSystemLibraries)
    if (base == s.winName) return &s;
  return nullptr;
}

bool HasDirPart(std::u16string_view name) {
  return name.find_first_of(u"\\/") != std::u16string_view::npos;
}

HMODULE OpenPath(const std::string& path) {
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    SetLastError(kErrorModNotFound, e ? e : "The specified module could not be found.");
  }
  return h;
}

// Loads dir + file when the (case-insensitively matched) file exists there: the module, or null
// when it exists but cannot be loaded; nothing when there is no such file.
std::optional<HMODULE> TryDir(std::u16string_view dir, const std::string& file) {
  if (dir.empty()) return std::nullopt;
  std::u16string full = IncludeTrailingBackslash(dir) + Utf8ToUtf16(file);
  if (!FileExists(full)) return std::nullopt;
  return OpenPath(MapPath(full));
}

int SelfAnchor;  // an address inside the library that holds this copy of the layer

}  // namespace

std::string MapLibraryFileName(std::u16string_view winName) {
  if (const SystemLibrary* s = FindSystemLibrary(winName)) return s->soName;
  std::string file = Utf16ToUtf8(ExtractFileName(winName));
  if (file.find(".so") != std::string::npos) return file;
  return StripDll(winName) + ".so";
}

bool IsSystemLibraryName(std::u16string_view winName) { return FindSystemLibrary(winName) != nullptr; }

HMODULE LoadLibrary(std::u16string_view name) {
  if (name.empty()) {
    SetLastError(kErrorModNotFound, "The specified module could not be found.");
    return nullptr;
  }
  std::string file = MapLibraryFileName(name);
  if (IsSystemLibraryName(name)) return OpenPath(file);
  if (HasDirPart(name)) {
    std::u16string full = IncludeTrailingBackslash(ExtractFileDir(name)) + Utf8ToUtf16(file);
    return OpenPath(MapPath(full));
  }
  // As on Windows, the first file found is the one loaded: a file that is there but cannot be
  // loaded ends the search with an error instead of letting a library further on stand in.
  std::vector<std::u16string> dirs{GetSelfModuleDir()};
  for (const auto& dir : SplitEnvPath(GetEnvPath())) dirs.push_back(dir);
  dirs.push_back(GetExeDir());
  for (const auto& dir : dirs)
    if (std::optional<HMODULE> h = TryDir(dir, file)) return *h;
  return OpenPath(file);
}

bool FreeLibrary(HMODULE module) {
  if (!module) {
    SetLastError(kErrorInvalidHandle, "The handle is invalid.");
    return false;
  }
  dlerror();
  if (dlclose(module) != 0) {
    const char* e = dlerror();
    SetLastError(kErrorInvalidHandle, e ? e : "The handle is invalid.");
    return false;
  }
  SetLastError(0);
  return true;
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (!module || !name) return nullptr;
  dlerror();
  void* p = dlsym(module, name);
  if (!p) SetLastError(kErrorProcNotFound, "The specified procedure could not be found.");
  return p;
}

namespace {

// Runs f over the loader's module list while the loader's own lock keeps another thread from
// adding or unloading a module: dl_iterate_phdr holds that lock during its callback. Nothing
// that loads or unloads may be called inside f.
template <class F>
void WithModuleList(F&& f) {
  struct Ctx {
    F* f;
    bool done;
  } ctx{&f, false};
  dl_iterate_phdr(
      [](dl_phdr_info*, size_t, void* p) -> int {
        auto* c = static_cast<Ctx*>(p);
        if (!c->done) {
          c->done = true;
          (*c->f)(static_cast<const link_map*>(_r_debug.r_map));
        }
        return 1;
      },
      &ctx);
}

// The loader's name of the loaded module with that file name (without case), or empty.
std::string LoadedPathOf(std::u16string_view fileName) {
  std::u16string want = Utf8ToUtf16(MapLibraryFileName(fileName));
  std::string found;
  WithModuleList([&](const link_map* first) {
    for (const link_map* m = first; m && found.empty(); m = m->l_next)
      if (m->l_name && *m->l_name && SameText16(ExtractFileName(Utf8ToUtf16(m->l_name)), want)) found = m->l_name;
  });
  return found;
}

}  // namespace

HMODULE GetModuleHandle(std::u16string_view fileName) {
  HMODULE h = ReferenceLoadedModule(fileName);
  if (h) dlclose(h);  // the module stays loaded: its own references keep it
  return h;
}

HMODULE ReferenceLoadedModule(std::u16string_view fileName) {
  std::string path = LoadedPathOf(fileName);
  if (path.empty()) return nullptr;
  // Unloaded since it was found: then it is not loaded, and NOLOAD says so.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

bool IsLoadedModule(HMODULE module) { return module && !GetModuleFileName(module).empty(); }

std::u16string GetModuleFileName(HMODULE module) {
  if (!module) return GetExePath();
  bool loaded = false;
  std::string name;
  WithModuleList([&](const link_map* first) {
    for (const link_map* m = first; m && !loaded; m = m->l_next)
      if (static_cast<const void*>(m) == module) {
        loaded = true;
        if (m->l_name) name = m->l_name;
      }
  });
  if (!loaded) return {};
  if (name.empty()) return GetExePath();
  return Utf8ToUtf16(name);
}

std::u16string GetSelfModuleFileName() {
  Dl_info info{};
  if (dladdr(&SelfAnchor, &info) && info.dli_fname && *info.dli_fname) {
    std::string f = info.dli_fname;
    if (f.find('/') == std::string::npos) return GetExePath();
    return Utf8ToUtf16(f);
  }
  return GetExePath();
}

std::u16string GetSelfModuleDir() {
  std::u16string f = GetSelfModuleFileName();
  return f.substr(0, f.rfind(u'/') + 1);
}

uint32_t GetLastError() { return LastErrorCode(); }

void SetLastError(uint32_t code, std::string text) {
  LastErrorCode() = code;
  uint32_t cap = 0;
  char* buf = LastErrorText(cap);
  size_t n = std::min<size_t>(text.size(), cap - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
}

namespace {

// The system's texts of the CryptoAPI HRESULTs that the stand-ins raise, as Windows words them.
const char16_t* CryptoApiErrorText(uint32_t code) {
  static const std::map<uint32_t, const char16_t*> texts = {
      {0x80090001u, u"Bad UID."},  // NTE_BAD_UID
      {0x80090002u, u"Bad Hash."},  // NTE_BAD_HASH
      {0x80090003u, u"Bad Key."},  // NTE_BAD_KEY
      {0x80090004u, u"Bad Length."},  // NTE_BAD_LEN
      {0x80090005u, u"Bad Data."},  // NTE_BAD_DATA
      {0x80090006u, u"Invalid Signature."},  // NTE_BAD_SIGNATURE
      {0x80090007u, u"Bad Version of provider."},  // NTE_BAD_VER
      {0x80090008u, u"Invalid algorithm specified."},  // NTE_BAD_ALGID
      {0x80090009u, u"Invalid flags specified."},  // NTE_BAD_FLAGS
      {0x8009000Au, u"Invalid type specified."},  // NTE_BAD_TYPE
      {0x8009000Bu, u"Key not valid for use in specified state."},  // NTE_BAD_KEY_STATE
      {0x8009000Cu, u"Hash not valid for use in specified state."},  // NTE_BAD_HASH_STATE
      {0x8009000Du, u"Key does not exist."},  // NTE_NO_KEY
      {0x8009000Eu, u"Insufficient memory available for the operation."},  // NTE_NO_MEMORY
      {0x8009000Fu, u"Object already exists."},  // NTE_EXISTS
      {0x80090010u, u"Access denied."},  // NTE_PERM
      {0x80090011u, u"Object was not found."},  // NTE_NOT_FOUND
      {0x80090013u, u"Invalid provider specified."},  // NTE_BAD_PROVIDER
      {0x80090014u, u"Invalid provider type specified."},  // NTE_BAD_PROV_TYPE
      {0x80090015u, u"Provider's public key is invalid."},  // NTE_BAD_PUBLIC_KEY
      {0x80090016u, u"Keyset does not exist"},  // NTE_BAD_KEYSET
      {0x80090017u, u"Provider type not defined."},  // NTE_PROV_TYPE_NOT_DEF
      {0x80090019u, u"The keyset is not defined."},  // NTE_KEYSET_NOT_DEF
      {0x8009001Au, u"Keyset as registered is invalid."},  // NTE_KEYSET_ENTRY_BAD
      {0x8009001Bu, u"Provider type does not match registered value."},  // NTE_PROV_TYPE_NO_MATCH
      {0x8009001Du, u"Provider DLL failed to initialize correctly."},  // NTE_PROVIDER_DLL_FAIL
      {0x8009001Fu, u"The Keyset parameter is invalid."},  // NTE_BAD_KEYSET_PARAM
      {0x80090020u, u"An internal error occurred."},  // NTE_FAIL
      {0x80090021u, u"A base error occurred."},  // NTE_SYS_ERR
      {0x80090022u, u"Provider could not perform the action since the context was acquired as silent."},  // NTE_SILENT_CONTEXT
      {0x80091001u, u"An error occurred while performing an operation on a cryptographic message."},  // CRYPT_E_MSG_ERROR
      {0x80091002u, u"Unknown cryptographic algorithm."},  // CRYPT_E_UNKNOWN_ALGO
      {0x80091003u, u"The object identifier is poorly formatted."},  // CRYPT_E_OID_FORMAT
      {0x80091004u, u"Invalid cryptographic message type."},  // CRYPT_E_INVALID_MSG_TYPE
      {0x80091005u, u"Unexpected cryptographic message encoding."},  // CRYPT_E_UNEXPECTED_ENCODING
      {0x80091006u, u"The cryptographic message does not contain an expected authenticated attribute."},  // CRYPT_E_AUTH_ATTR_MISSING
      {0x80091007u, u"The hash value is not correct."},  // CRYPT_E_HASH_VALUE
      {0x80091008u, u"The index value is not valid."},  // CRYPT_E_INVALID_INDEX
      {0x80091009u, u"The content of the cryptographic message has already been decrypted."},  // CRYPT_E_ALREADY_DECRYPTED
      {0x8009100Au, u"The content of the cryptographic message has not been decrypted yet."},  // CRYPT_E_NOT_DECRYPTED
      {0x8009100Bu, u"The enveloped-data message does not contain the specified recipient."},  // CRYPT_E_RECIPIENT_NOT_FOUND
      {0x8009100Cu, u"Invalid control type."},  // CRYPT_E_CONTROL_TYPE
      {0x8009100Du, u"Invalid issuer and/or serial number."},  // CRYPT_E_ISSUER_SERIALNUMBER
      {0x8009100Eu, u"Cannot find the signer."},  // CRYPT_E_SIGNER_NOT_FOUND
      {0x8009100Fu, u"The cryptographic message does not contain all of the requested attributes."},  // CRYPT_E_ATTRIBUTES_MISSING
      {0x80091010u, u"The streamed cryptographic message is not ready to return data."},  // CRYPT_E_STREAM_MSG_NOT_READY
      {0x80091011u, u"The streamed cryptographic message requires more data to complete the decode operation."},  // CRYPT_E_STREAM_INSUFFICIENT_DATA
      {0x80092001u, u"The length specified for the output data was insufficient."},  // CRYPT_E_BAD_LEN
      {0x80092002u, u"An error occurred during encode or decode operation."},  // CRYPT_E_BAD_ENCODE
      {0x80092003u, u"An error occurred while reading or writing to a file."},  // CRYPT_E_FILE_ERROR
      {0x80092004u, u"Cannot find object or property."},  // CRYPT_E_NOT_FOUND
      {0x80092005u, u"The object or property already exists."},  // CRYPT_E_EXISTS
      {0x80092006u, u"No provider was specified for the store or object."},  // CRYPT_E_NO_PROVIDER
      {0x80092007u, u"The specified certificate is self signed."},  // CRYPT_E_SELF_SIGNED
      {0x80092008u, u"The previous certificate or CRL context was deleted."},  // CRYPT_E_DELETED_PREV
      {0x80092009u, u"Cannot find the requested object."},  // CRYPT_E_NO_MATCH
      {0x8009200Au, u"The type of the cryptographic message being decoded is different than what was expected."},  // CRYPT_E_UNEXPECTED_MSG_TYPE
      {0x8009200Bu, u"The certificate does not have a property that references a private key."},  // CRYPT_E_NO_KEY_PROPERTY
      {0x8009200Cu, u"Cannot find the certificate and private key to use for decryption."},  // CRYPT_E_NO_DECRYPT_CERT
      {0x8009200Du, u"Cannot find the certificate and private key for decryption."},  // CRYPT_E_BAD_MSG
      {0x8009200Eu, u"The signed cryptographic message does not have a signer for the specified signer index."},  // CRYPT_E_NO_SIGNER
      {0x80092010u, u"The certificate is revoked."},  // CRYPT_E_REVOKED
      {0x80092012u, u"The revocation function was unable to check revocation for the certificate."},  // CRYPT_E_NO_REVOCATION_CHECK
      {0x80092013u, u"The revocation function was unable to check revocation because the revocation server was offline."},  // CRYPT_E_REVOCATION_OFFLINE
      {0x80092020u, u"The string contains a non-numeric character."},  // CRYPT_E_INVALID_NUMERIC_STRING
      {0x80092021u, u"The string contains a non-printable character."},  // CRYPT_E_INVALID_PRINTABLE_STRING
      {0x80096004u, u"The signature of the certificate cannot be verified."},  // TRUST_E_CERT_SIGNATURE
      {0x80096019u, u"A certificate's basic constraint extension has not been observed."},  // TRUST_E_BASIC_CONSTRAINTS
      {0x800B0101u, u"A required certificate is not within its validity period when verifying against the current system clock or the timestamp in the signed file."},  // CERT_E_EXPIRED
      {0x800B0109u, u"A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider."},  // CERT_E_UNTRUSTEDROOT
      {0x800B010Au, u"A certificate chain could not be built to a trusted root authority."},  // CERT_E_CHAINING
      {0x800B0110u, u"The certificate is not valid for the requested usage."},  // CERT_E_WRONG_USAGE
  };
  auto it = texts.find(code);
  return it == texts.end() ? nullptr : it->second;
}

}  // namespace

std::u16string SysErrorMessage(uint32_t code) {
  uint32_t cap = 0;
  const char* text = LastErrorText(cap);
  if (code == LastErrorCode() && text[0]) return Utf8ToUtf16(text);
  switch (code) {
    case 0: return u"The operation completed successfully.";
    case kErrorFileNotFound: return u"The system cannot find the file specified.";
    case kErrorModNotFound: return u"The specified module could not be found.";
    case kErrorProcNotFound: return u"The specified procedure could not be found.";
    case kErrorInvalidHandle: return u"The handle is invalid.";
    default: break;
  }
  if (const char16_t* text = CryptoApiErrorText(code)) return text;
  // A code the system has no text for has none here either (no C library "Unknown error"):
  // the caller then writes its own.
  if (code > 0xFFFF) return {};
  const std::string system = std::strerror(static_cast<int>(code));
  return system.rfind("Unknown error", 0) == 0 ? std::u16string() : Utf8ToUtf16(system);
}

std::u16string GetLastErrorText() { return SysErrorMessage(LastErrorCode()); }

}  // namespace plat
