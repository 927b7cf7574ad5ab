// mp_exports_keys: the exports for set-up, key stores, key generation, loaded keys and
// certificates, callbacks and tokens.
#include <cstring>

#include "framework/out_buffer.h"
#include "mp_core.h"
#include "mp_request.h"
#include "mp_store.h"
#include "mp_x509.h"
#include "platform/files.h"
#include "platform/text.h"

using namespace mp;

namespace {
// Implements the C entry points that configure the library and fill its shared state. An export
// typically runs a lambda inside Guard, which checks the arguments and then stores a value or
// calls a helper such as PseGenerate, NewKeys or MakeRequest. Cipher, digest and message flags go
// through ChangeSettings, while request fields, callbacks, certificates and CRLs sit in the State
// returned by S() and are changed here under its mu. Changes to the CA and CRL lists also raise
// trustGeneration. PKCS7Init and PKCS7Final are counted in pairs, and exports that call
// RequireInit belong between them.
template <class T>
int32_t SetField(T State::*field, T value) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.*field = value;
  return 0;
}

// The certificate is already parsed when this is called, so the lock covers just the search and
// the change. An identical certificate is left alone and still counts as success. The list is
// chosen by member pointer, so one body serves both State::certs and State::cas.
int32_t AddCertTo(std::vector<X509Ptr> State::*list, X509Ptr cert) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto& c : s.*list) {
    if (X509_cmp(c.get(), cert.get()) == 0) return 0;
    // An issuer gives a serial number once: a certificate with the same issuer and serial is a
    // newer copy and takes the old one's place.
    if (X509_NAME_cmp(X509_get_issuer_name(c.get()), X509_get_issuer_name(cert.get())) == 0 &&
        ASN1_INTEGER_cmp(X509_get0_serialNumber(c.get()), X509_get0_serialNumber(cert.get())) == 0) {
      c = std::move(cert);
      // Raised for the CA list alone; a change to certs does not count as a change of trust. The
      // early return above for an identical certificate leaves the number as it was.
      if (list == &State::cas) ++s.trustGeneration;
      return 0;
    }
  }
  (s.*list).push_back(std::move(cert));
  if (list == &State::cas) ++s.trustGeneration;
  return 0;
}

// Files of a folder whose names end in one of the extensions.
std::vector<std::string> FilesOf(const char* dir, std::initializer_list<const char*> exts, std::string& dirFs) {
  MP_REQUIRE(dir);
  Location loc = Resolve(dir);
  dirFs = loc.fs;
  std::vector<std::string> out;
  // A path that is not a folder gives an empty list, not an error, and the callers decide what
  // that means: AddCAs answers MP_E_NO_CA_FILE, AddCRLs succeeds with nothing added.
  if (!IsDir(loc.fs)) return out;
  for (const auto& f : ListFiles(loc.fs))
    for (const char* e : exts)
      if (EndsWithNoCase(f, e)) {
        out.push_back(loc.fs + "/" + f);
        // One match is enough; this keeps a file from being listed twice if two extensions fit its
        // name.
        break;
      }
  return out;
}
}  // namespace

// ---- Set-up ----------------------------------------------------------------------------------
ZRS_EXPORT int32_t MP_API ClearLastTokenError(void) {
  SetLastTokenError(0);
  return 0;
}
// The number is accepted and ignored, so a call with any value changes nothing; SetOutputCodePage
// works the same way.
ZRS_EXPORT int32_t MP_API SetInputCodePage(int32_t) {
  return Guard("SetInputCodePage", [] { return 0; });
}
ZRS_EXPORT int32_t MP_API SetOutputCodePage(int32_t) {
  return Guard("SetOutputCodePage", [] { return 0; });
}
// Both parameters are ignored. Each successful call adds one to initCount and needs its own
// PKCS7Final.
ZRS_EXPORT int32_t MP_API PKCS7Init(const char*, int32_t) {
  return Guard("PKCS7Init", [] {
    // Tested before the count is raised, so a failed start leaves initCount alone and needs no
    // PKCS7Final.
    if (!Gost()) Fail(MP_E_NOT_INITIALIZED, "the GOST engine of OpenSSL is not available");
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.initCount;
    return 0;
  });
}
// Undoes one PKCS7Init. After two successful PKCS7Init calls, the first PKCS7Final takes initCount
// from 2 to 1 and does nothing more, the second takes it to 0 and closes the sessions, and a third
// returns MP_E_NOT_INITIALIZED without going below zero.
ZRS_EXPORT int32_t MP_API PKCS7Final(void) {
  return Guard("PKCS7Final", [] {
    bool last = false;
    {
      State& s = S();
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.initCount <= 0) return MP_E_NOT_INITIALIZED;
      last = --s.initCount == 0;
    }
    // Called after the inner block has released s.mu. A std::mutex must not be locked again by the
    // thread that holds it, so keep this call outside that block.
    if (last) CloseSessions();
    return 0;
  });
}
ZRS_EXPORT int32_t MP_API SetCipherAlgorithm(const char* name) {
  return Guard("SetCipherAlgorithm", [&] {
    MP_REQUIRE(name);
    // Upper-casing makes the match ignore case and also fixes the stored form: "aes-256-cbc" is
    // kept as "AES-256-CBC".
    const std::string n = Upper(name);
    for (const char* known : {"RUS-GAMMAR", "GOST89", "GOST28147", "DES-EDE3-CBC", "AES-128-CBC", "AES-256-CBC"})
      if (n == known) {
        ChangeSettings([&](Settings& st) { st.cipher = n; });
        return 0;
      }
    // Reached when no name matched; the cipher set earlier stays in force.
    return MP_E_CIPHER_ALGORITHM;
  });
}
ZRS_EXPORT int32_t MP_API SetDigestAlgorithm(const char* name) {
  return Guard("SetDigestAlgorithm", [&] {
    MP_REQUIRE(name);
    const std::string n = Upper(name);
    for (const char* known : {"R3410-R3411", "SHA1", "SHA256", "SHA512"})
      if (n == known) {
        ChangeSettings([&](Settings& st) { st.digest = n; });
        return 0;
      }
    // As with the cipher, an unknown name leaves the current digest unchanged.
    return MP_E_DIGEST_ALGORITHM;
  });
}
ZRS_EXPORT int32_t MP_API GetPKCS7Flags(uint32_t* flags) {
  return Guard("GetPKCS7Flags", [&] {
    MP_REQUIRE(flags);
    *flags = CurrentSettings().pkcs7Flags;
    return 0;
  });
}
// The whole word is replaced, not merged. To add one flag, a caller reads the old value with
// GetPKCS7Flags, sets the bit and passes the result back. SetCertificateVerifyFlags behaves the
// same way.
ZRS_EXPORT int32_t MP_API SetPKCS7Flags(uint32_t flags) {
  return Guard("SetPKCS7Flags", [&] {
    ChangeSettings([&](Settings& st) { st.pkcs7Flags = flags; });
    return 0;
  });
}
ZRS_EXPORT int32_t MP_API SetCertificateVerifyFlags(uint32_t flags) {
  return Guard("SetCertificateVerifyFlags", [&] {
    ChangeSettings([&](Settings& st) { st.verifyFlags = flags; });
    return 0;
  });
}
ZRS_EXPORT int32_t MP_API GetCertificateVerifyFlags(uint32_t* flags) {
  return Guard("GetCertificateVerifyFlags", [&] {
    MP_REQUIRE(flags);
    *flags = CurrentSettings().verifyFlags;
    return 0;
  });
}
// The answer is 1 or 0, not an error code. It starts at 0 and changes only when the check
// completes, so a null path or a failure on the way reads as "does not exist".
ZRS_EXPORT int32_t MP_API FileExists(const char* path) {
  int32_t exists = 0;
  Guard("FileExists", [&] {
    if (path) exists = PathExists(Resolve(path).fs) ? 1 : 0;
    return 0;
  });
  return exists;
}
ZRS_EXPORT int32_t MP_API EraseAndRemoveFile(const char* path) {
  return Guard("EraseAndRemoveFile", [&] {
    MP_REQUIRE(path);
    Location loc = Resolve(path);
    std::string data;
    // The file is read whole because its size decides how many zeros are written below. A file
    // that cannot be read is reported and not deleted.
    if (loc.fs.empty() || !ReadFile(loc.fs, data)) return MP_E_DELETE_FILE;
    // Overwrite in place before unlinking, so that the key bytes do not stay on the disk.
    if (FILE* f = std::fopen(loc.fs.c_str(), "r+b")) {
      // Mode "r+b" keeps the existing content and starts at offset 0, where "w+b" would first cut
      // the file to nothing. A file of 64 bytes gets exactly 64 zeros over its 64 bytes.
      std::string zeros(data.size(), '\0');
      std::fwrite(zeros.data(), 1, zeros.size(), f);
      std::fflush(f);
      std::fclose(f);
    }
    // The read above brought the file's bytes into memory, so this copy is cleared too before the
    // string gives its memory back.
    plat::SecureWipe(data.data(), data.size());
    return plat::DeleteFile(plat::Utf8ToUtf16(loc.fs)) ? 0 : MP_E_DELETE_FILE;
  });
}
ZRS_EXPORT int32_t MP_API GetMessageProLastError(void) { return LastError(); }
ZRS_EXPORT int32_t MP_API PrintDetailErrors(const char* fileName) {
  // Taken before Guard starts, so whatever Guard does to the error records cannot change the
  // listing that is written.
  const std::string listing = DetailListing();
  return Guard("PrintDetailErrors", [&] {
    MP_REQUIRE(fileName);
    Location loc = Resolve(fileName);
    return !loc.fs.empty() && WriteFileAtomic(loc.fs, listing) ? 0 : MP_E_WRITE_OUTPUT;
  });
}
ZRS_EXPORT int32_t MP_API FreeBuffer(void* buffer) {
  FreeAllocated(buffer);
  return 0;
}

// ---- Key stores, generation and requests -----------------------------------------------------
ZRS_EXPORT int32_t MP_API SetCertificateRequestFlags(uint32_t flags) {
  return Guard("SetCertificateRequestFlags", [&] { return SetField(&State::requestFlags, flags); });
}
// The third parameter is ignored and any nonzero ask counts as true. PSE31_Generation makes the
// same PseGenerate call, so a change there affects both exports.
ZRS_EXPORT int32_t MP_API PSE_Generation(const char* psePath, const char* password, int32_t, int32_t ask) {
  return Guard("PSE_Generation", [&] { return PseGenerate(psePath, password, ask != 0); });
}
ZRS_EXPORT int32_t MP_API PSE31_Generation(const char* psePath, const char* password, int32_t, int32_t ask) {
  return Guard("PSE31_Generation", [&] { return PseGenerate(psePath, password, ask != 0); });
}
ZRS_EXPORT int32_t MP_API PSE_ChangePassword(const char* psePath, const char* oldPassword, const char* newPassword) {
  return Guard("PSE_ChangePassword", [&] { return PseChangePassword(psePath, oldPassword, newPassword); });
}
ZRS_EXPORT int32_t MP_API SetNewKeysAlgorithm(const char* name) {
  return Guard("SetNewKeysAlgorithm", [&] {
    MP_REQUIRE(name);
    const std::string n = Upper(name);
    // rfind with position 0 is a starts-with test, so "rsa-2048" passes as "RSA-2048" while
    // "X-RSA-2048" does not. What follows a prefix is not examined here. "RSA", "ECR3410" and
    // "ECR3410-CP" must match as whole names, so "RSA2048" is refused.
    const bool known = n == "ECR3410" || n == "ECR3410-CP" || n == "RSA" || n.rfind("RSA-", 0) == 0 ||
                       n.rfind("CRYPTOPRO-GOSTR3410-2001-", 0) == 0 || n.rfind("GOST3410-2012-", 0) == 0;
    return known ? SetField(&State::newKeysAlg, n) : MP_E_NEW_KEYS_ALGORITHM;
  });
}
ZRS_EXPORT int32_t MP_API NewKeysGenerationEx(const char* psePath, const char* psePassword, const char* keyFile,
                                              const char* keyPassword, int32_t) {
  return Guard("NewKeysGenerationEx", [&] {
    // Stands first so that an uninitialised library is noticed before NewKeys touches the store or
    // the key file.
    RequireInit();
    return NewKeys(psePath, psePassword, keyFile, keyPassword);
  });
}
// Clears the name alone. The extension fields have their own ResetExtensions, so a caller starting
// a request from nothing needs both calls.
ZRS_EXPORT int32_t MP_API ResetDistinguishedName(void) {
  return Guard("ResetDistinguishedName", [] {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.dn.clear();
    return 0;
  });
}
ZRS_EXPORT int32_t MP_API SetCountry(const char* v) { return Guard("SetCountry", [&] { return SetDn("2.5.4.6", v, true); }); }
ZRS_EXPORT int32_t MP_API SetStateOrProvince(const char* v) {
  return Guard("SetStateOrProvince", [&] { return SetDn("2.5.4.8", v, true); });
}
ZRS_EXPORT int32_t MP_API SetLocality(const char* v) { return Guard("SetLocality", [&] { return SetDn("2.5.4.7", v, true); }); }
ZRS_EXPORT int32_t MP_API SetOrganization(const char* v) {
  return Guard("SetOrganization", [&] { return SetDn("2.5.4.10", v, true); });
}
ZRS_EXPORT int32_t MP_API SetOrganizationalUnit(const char* v) {
  return Guard("SetOrganizationalUnit", [&] { return SetDn("2.5.4.11", v, true); });
}
ZRS_EXPORT int32_t MP_API SetCommonName(const char* v) { return Guard("SetCommonName", [&] { return SetDn("2.5.4.3", v, true); }); }
ZRS_EXPORT int32_t MP_API SetEmailAddress(const char* v) {
  return Guard("SetEmailAddress", [&] { return SetDn("1.2.840.113549.1.9.1", v, true); });
}
ZRS_EXPORT int32_t MP_API SetTitle(const char* v) { return Guard("SetTitle", [&] { return SetDn("2.5.4.12", v, true); }); }
ZRS_EXPORT int32_t MP_API SetDistinguishedNameAttribute(const char* oid, const char* v) {
  return Guard("SetDistinguishedNameAttribute", [&] { return SetDn(oid, v, true); });
}
// Clears the five extension fields under one lock, so another thread that takes the lock sees
// either the old set or the empty one. The distinguished name, requestFlags and newKeysAlg are
// kept.
ZRS_EXPORT int32_t MP_API ResetExtensions(void) {
  return Guard("ResetExtensions", [] {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.signTool = false;
    s.keyUsage = 0;
    s.keyUsageCritical = 0;
    s.eku.clear();
    s.policies.clear();
    return 0;
  });
}
ZRS_EXPORT int32_t MP_API SetSubjectSignTool(int32_t on) {
  return Guard("SetSubjectSignTool", [&] { return SetField(&State::signTool, on != 0); });
}
ZRS_EXPORT int32_t MP_API SetKeyUsage(uint32_t bits, int32_t critical) {
  return Guard("SetKeyUsage", [&] {
    // X.509 defines nine key usage bits, hence the upper limit 0x1FF: 0x1FF is accepted and 0x200
    // is refused. Zero is refused as well, so clearing the usage takes ResetExtensions. The check
    // comes before either field is stored.
    if (bits == 0 || bits > 0x1FF) return MP_E_BAD_PARAM_INDEX;
    SetField(&State::keyUsage, bits);
    return SetField(&State::keyUsageCritical, critical);
  });
}
// AddOidFlag serves two lists and its first argument tells them apart: false for extended key
// usage here, true for policies in AddCertificatePolicy.
ZRS_EXPORT int32_t MP_API AddExtendedKeyUsage(const char* oid, int32_t critical) {
  return Guard("AddExtendedKeyUsage", [&] { return AddOidFlag(false, oid, critical); });
}
ZRS_EXPORT int32_t MP_API AddCertificatePolicy(const char* oid, int32_t critical) {
  return Guard("AddCertificatePolicy", [&] { return AddOidFlag(true, oid, critical); });
}
ZRS_EXPORT int32_t MP_API MakePSECertificateRequestEx(const char* reqFile, const char* reqKeyPSEDir, const char* reqKeyFile,
                                                      const char* sgnKeyPSEDir, const char* sgnKeyFile,
                                                      int32_t certParamType, const void* certParam1,
                                                      const void* certParam2) {
  return Guard("MakePSECertificateRequestEx", [&] {
    RequireInit();
    return MakeRequest(reqFile, reqKeyPSEDir, reqKeyFile, sgnKeyPSEDir, sgnKeyFile, certParamType, certParam1, certParam2);
  });
}

// ---- Loaded keys and certificates ------------------------------------------------------------
ZRS_EXPORT int32_t MP_API AddCertificateFromBuffer(const void* cert, int32_t length) {
  // InBytes and ParseCert run as arguments, before AddCertTo takes the lock, so a buffer that does
  // not parse ends the call with the list untouched.
  return Guard("AddCertificateFromBuffer", [&] { return AddCertTo(&State::certs, ParseCert(InBytes(cert, length))); });
}
ZRS_EXPORT int32_t MP_API AddCAFromBuffer(const void* cert, int32_t length) {
  return Guard("AddCAFromBuffer", [&] { return AddCertTo(&State::cas, ParseCert(InBytes(cert, length))); });
}
ZRS_EXPORT int32_t MP_API AddCertificate(const char* fileName) {
  return Guard("AddCertificate", [&] { return AddCertTo(&State::certs, ReadCertFile(fileName)); });
}
// The caller gets 1 or 0, while the lambda hands Guard an error code. A missing key and a
// certificate that cannot be read both come back as 0.
ZRS_EXPORT int32_t MP_API CertAndPSEPrivateKeysMatch(const char* certFile, const char* psePath, char* keyFileName) {
  int32_t match = 0;
  Guard("CertAndPSEPrivateKeysMatch", [&] {
    X509Ptr cert = ReadCertFile(certFile);
    // X509_get0_pubkey lends a key that belongs to cert, so cert must stay alive until
    // StoreHoldsKey returns, and the key is not freed here.
    match = StoreHoldsKey(X509_get0_pubkey(cert.get()), psePath, keyFileName) ? 1 : 0;
    return match ? 0 : MP_E_KEY_NOT_FOUND;
  });
  return match;
}
ZRS_EXPORT int32_t MP_API CertAndPSEPrivateKeysMatchBuffer(const void* certBuf, int32_t length, const char* psePath,
                                                           char* keyFileName) {
  int32_t match = 0;
  Guard("CertAndPSEPrivateKeysMatchBuffer", [&] {
    X509Ptr cert = ParseCert(InBytes(certBuf, length));
    match = StoreHoldsKey(X509_get0_pubkey(cert.get()), psePath, keyFileName) ? 1 : 0;
    return match ? 0 : MP_E_KEY_NOT_FOUND;
  });
  return match;
}
ZRS_EXPORT int32_t MP_API AddPSEPrivateKeys(const char* psePath, int32_t) {
  return Guard("AddPSEPrivateKeys", [&] {
    RequireInit();
    return AddStoreKeys(psePath, nullptr);
  });
}
ZRS_EXPORT int32_t MP_API AddPSEPrivateKeyEx(const char* psePath, int32_t, const char* keyFile, int32_t) {
  return Guard("AddPSEPrivateKeyEx", [&] {
    RequireInit();
    // A null key file is how AddPSEPrivateKeys calls AddStoreKeys. Refusing it here keeps a
    // forgotten name from silently turning into that other request.
    MP_REQUIRE(keyFile);
    return AddStoreKeys(psePath, keyFile);
  });
}
// Tolerant by design of its loop: unreadable files and files that do not parse are skipped, and
// one usable certificate is enough for success. A folder with two certificates and one unrelated
// .pem file ends with added at 2 and returns 0.
ZRS_EXPORT int32_t MP_API AddCAs(const char* directory) {
  return Guard("AddCAs", [&] {
    std::string dirFs;
    auto files = FilesOf(directory, {".cer", ".pem", ".crt", ".der"}, dirFs);
    int added = 0;
    for (const auto& f : files) {
      std::string bytes;
      if (!ReadFile(f, bytes)) continue;
      try {
        AddCertTo(&State::cas, ParseCert(bytes));
        // Counts certificates that parsed, not list growth. AddCertTo also returns normally for
        // one already held, so loading the same folder twice succeeds both times.
        ++added;
      } catch (const MpError&) {
        // Not a certificate: other files may share the folder.
      }
    }
    return added ? 0 : MP_E_NO_CA_FILE;
  });
}
// Drops the CRLs together with the CAs, so a caller who wants to keep using CRLs must load them
// again. The generation is raised even if both lists were already empty.
ZRS_EXPORT int32_t MP_API ClearCAs(void) {
  return Guard("ClearCAs", [] {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.cas.clear();
    s.crls.clear();
    ++s.trustGeneration;
    return 0;
  });
}
ZRS_EXPORT int32_t MP_API AddCRLs(const char* directory) {
  return Guard("AddCRLs", [&] {
    std::string dirFs;
    auto files = FilesOf(directory, {".crl", ".pem"}, dirFs);
    std::vector<CrlPtr> crls;
    for (const auto& f : files) {
      std::string bytes;
      // Unlike AddCAs, one unreadable or malformed file fails the whole call. Because parsing
      // finishes before the shared list is touched, such a failure adds none of the CRLs.
      if (!ReadFile(f, bytes)) Fail(MP_E_READ_CRL, "cannot read " + f);
      crls.push_back(ParseCrl(bytes));
    }
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& c : crls) {
      // X509_CRL_cmp compares issuer names only, so X509_CRL_match, which compares digests, is
      // needed as well. Without it a newer CRL from the same issuer would be taken for a known one
      // and dropped. New entries join s.crls at once, so two identical files in the folder add one
      // CRL.
      bool known = false;
      for (auto& have : s.crls)
        if (X509_CRL_cmp(have.get(), c.get()) == 0 && X509_CRL_match(have.get(), c.get()) == 0) known = true;
      if (!known) {
        s.crls.push_back(std::move(c));
        // Raised once per CRL added: of three files with one already known, the number goes up by
        // 2.
        ++s.trustGeneration;
      }
    }
    return 0;
  });
}

// ---- Callbacks -------------------------------------------------------------------------------
ZRS_EXPORT int32_t MP_API SetKeysPasswordCallbackFun(MP_PASSWORD_CALLBACK fn) {
  // The callback setters store the pointer as given, null included, and differ just in the State
  // field they fill.
  return Guard("SetKeysPasswordCallbackFun", [&] { return SetField(&State::keyPassword, fn); });
}
ZRS_EXPORT int32_t MP_API SetKeysNewPasswordCallbackFun(MP_PASSWORD_CALLBACK fn) {
  return Guard("SetKeysNewPasswordCallbackFun", [&] { return SetField(&State::keyNewPassword, fn); });
}
ZRS_EXPORT int32_t MP_API SetPrivateKeyErrorCallbackFun(MP_ERROR_CALLBACK fn) {
  return Guard("SetPrivateKeyErrorCallbackFun", [&] { return SetField(&State::keyError, fn); });
}
ZRS_EXPORT int32_t MP_API SetPSEPasswordCallbackFun(MP_PASSWORD_CALLBACK fn) {
  return Guard("SetPSEPasswordCallbackFun", [&] { return SetField(&State::psePassword, fn); });
}
ZRS_EXPORT int32_t MP_API SetPSEErrorCallbackFun(MP_ERROR_CALLBACK fn) {
  return Guard("SetPSEErrorCallbackFun", [&] { return SetField(&State::pseError, fn); });
}
// Token callbacks have one field per kind of token, so setting this one leaves the ruToken,
// PKCS#11 and iKey callbacks as they are.
ZRS_EXPORT int32_t MP_API Set_eTokenPasswordCallbackFun(MP_PASSWORD_CALLBACK fn) {
  return Guard("Set_eTokenPasswordCallbackFun", [&] { return SetField(&State::eTokenPassword, fn); });
}
ZRS_EXPORT int32_t MP_API Set_ruTokenPasswordCallbackFun(MP_PASSWORD_CALLBACK fn) {
  return Guard("Set_ruTokenPasswordCallbackFun", [&] { return SetField(&State::ruTokenPassword, fn); });
}
ZRS_EXPORT int32_t MP_API Set_PKCS11TokenPasswordCallbackFun(MP_PASSWORD_CALLBACK fn) {
  return Guard("Set_PKCS11TokenPasswordCallbackFun", [&] { return SetField(&State::pkcs11Password, fn); });
}
ZRS_EXPORT int32_t MP_API Set_iKeyPasswordCallbackFun(MP_PASSWORD_CALLBACK fn) {
  return Guard("Set_iKeyPasswordCallbackFun", [&] { return SetField(&State::iKeyPassword, fn); });
}
ZRS_EXPORT const char* MP_API GetKeyFileNameForPassword(void) { return KeyFileForPassword(); }

// ---- Tokens ----------------------------------------------------------------------------------
ZRS_EXPORT int32_t MP_API GetTokenInfo(const char* path, int32_t type, char* buffer, int32_t* length) {
  return Guard("GetTokenInfo", [&] {
    MP_REQUIRE(path);
    MP_REQUIRE(length);
    std::string text;
    if (int32_t r = TokenInfo(path, type, text)) return r;
    // The length counts no terminating zero; one is written when the buffer has room for it.
    const int32_t capacity = *length;
    const int32_t r = zrs::CopyToOutBuffer(MP_E_BUFFER_TOO_SMALL, text.data(), text.size(), buffer, length);
    // capacity was saved beforehand because *length has by now become the text size. With 10
    // characters and room for 16, buffer[10] gets the zero; with room for exactly 10, 10 > 10 is
    // false and nothing is written past the end.
    if (r == 0 && buffer && capacity > *length) buffer[*length] = 0;
    return r;
  });
}
ZRS_EXPORT int32_t MP_API TokenPinRequired(const char* path) {
  // Starts at 1, so a null path or a failed query answers that a PIN is required.
  int32_t required = 1;
  Guard("TokenPinRequired", [&] {
    MP_REQUIRE(path);
    // The mp:: qualifier is needed because this export has the same name as the function it calls.
    required = mp::TokenPinRequired(path) ? 1 : 0;
    return 0;
  });
  return required;
}
ZRS_EXPORT int32_t MP_API LogoutToken(const char* path) {
  int32_t done = 0;
  Guard("LogoutToken", [&] {
    MP_REQUIRE(path);
    done = TokenLogout(path) ? 1 : 0;
    // The caller sees 1 or 0; the error code for a refused logout goes to Guard.
    return done ? 0 : MP_E_TOKEN_ACCESS;
  });
  return done;
}
ZRS_EXPORT int32_t MP_API GetLastTokenError(void) { return LastTokenError(); }
// The four Inserted exports share TokenInserted and differ in the token kind they name; slot is
// passed on unchecked.
ZRS_EXPORT int32_t MP_API eTokenInserted(int32_t slot) { return TokenInserted("ETOKEN", slot) ? 1 : 0; }
ZRS_EXPORT int32_t MP_API ruTokenInserted(int32_t slot) { return TokenInserted("RUTOKEN", slot) ? 1 : 0; }
ZRS_EXPORT int32_t MP_API PKCS11TokenInserted(int32_t slot) { return TokenInserted("PKCS11", slot) ? 1 : 0; }
ZRS_EXPORT int32_t MP_API iKeyInserted(int32_t slot) { return TokenInserted("IKEY", slot) ? 1 : 0; }
