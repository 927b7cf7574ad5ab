// A caller's view of the CryptoAPI stand-in for tests: advapi32 and crypt32 loaded by name
// through the platform loader, entry points bound by name, a private state folder, and helpers
// that run OpenSSL's command-line tools on the same material.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capi/cryptoapi.h"
#include "platform/library.h"

namespace capitest {

using Bytes = std::vector<uint8_t>;

// The encoding of every certificate, CRL and message the tests hand over.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Holds one folder for the life of the object. The destructor deletes by path, so keep an instance
// in place as the fixture does: a copy would name the same folder and lose it when the first of
// the two is destroyed.
class TempDir {
 public:
  TempDir() {
    std::string t = "/tmp/capi_test_XXXXXX";
    // mkdtemp overwrites the six X characters in the buffer it is given, so the template has to be
    // a writable string and not a literal.
    path_ = mkdtemp(t.data());
  }
  // Removes the whole tree, whatever the test put there. The forked writers in the container tests
  // leave through _exit or are killed, so this destructor does not run in them and the folder
  // stays for the parent.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // Joins with one slash and creates nothing; f may itself contain folders.
  std::string operator/(const std::string& f) const { return path_ + "/" + f; }

 private:
  std::string path_;
};

// Replaces the whole content of an existing file. The parent folder must already exist, since
// ofstream does not create folders.
inline void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline void WriteText(const std::string& path, const std::string& s) { WriteFile(path, Bytes(s.begin(), s.end())); }
// Stream buffer iterators take the bytes as they are, white space included. A file that cannot be
// opened gives an empty result, so a caller that must tell missing from empty has to check
// separately.
inline Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
inline std::string ReadText(const std::string& path) {
  Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}
// Runs a shell command; its exit status.
inline int Shell(const std::string& cmd) {
  // The redirection is appended to the end of the text, so in a pipeline it silences only the last
  // command; earlier ones need their own, as the genpkey call in the container tests has.
  int rc = std::system((cmd + " 2>/dev/null").c_str());
  // A shell ended by a signal has no exit status; -1 cannot be mistaken for one, as those run from
  // 0 to 255.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
// Works on its own copy and leaves the caller's bytes alone. It converts between CryptoAPI's
// little-endian RSA numbers and the big-endian order OpenSSL uses: {1, 2, 3} becomes {3, 2, 1}.
inline Bytes Rev(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}
// Two lower-case digits for each byte with leading zeros kept, so 0x0A gives "0a" and the text can
// be compared with OpenSSL's hex output.
inline std::string HexOf(const Bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Declares a member with the function's own name and type PFN_name, and looks it up by that same
// spelling. A new entry therefore needs a matching PFN_ type and the exact exported name.
#define CAPI_BIND(lib, name) PFN_##name name = reinterpret_cast<PFN_##name>(plat::GetProcAddress(lib, #name))

struct Advapi {
  // Must stay the first member: initialisers run in declaration order, and each binding below
  // reads lib.
  plat::HMODULE lib = plat::LoadLibrary(u"advapi32");
  CAPI_BIND(lib, CryptAcquireContextW);
  CAPI_BIND(lib, CryptReleaseContext);
  CAPI_BIND(lib, CryptContextAddRef);
  CAPI_BIND(lib, CryptEnumProvidersW);
  CAPI_BIND(lib, CryptGetProvParam);
  CAPI_BIND(lib, CryptSetProvParam);
  CAPI_BIND(lib, CryptGenRandom);
  CAPI_BIND(lib, CryptCreateHash);
  CAPI_BIND(lib, CryptHashData);
  CAPI_BIND(lib, CryptGetHashParam);
  CAPI_BIND(lib, CryptSetHashParam);
  CAPI_BIND(lib, CryptDestroyHash);
  CAPI_BIND(lib, CryptGenKey);
  CAPI_BIND(lib, CryptDeriveKey);
  CAPI_BIND(lib, CryptDestroyKey);
  CAPI_BIND(lib, CryptGetUserKey);
  CAPI_BIND(lib, CryptExportKey);
  CAPI_BIND(lib, CryptImportKey);
  CAPI_BIND(lib, CryptGetKeyParam);
  CAPI_BIND(lib, CryptSetKeyParam);
  CAPI_BIND(lib, CryptEncrypt);
  CAPI_BIND(lib, CryptDecrypt);
  CAPI_BIND(lib, CryptSignHashW);
  CAPI_BIND(lib, CryptVerifySignatureW);
};

struct Crypt32 {
  // First for the same reason as in Advapi: the bindings below use it while the struct is being
  // built.
  plat::HMODULE lib = plat::LoadLibrary(u"crypt32");
  CAPI_BIND(lib, CertCreateCertificateContext);
  CAPI_BIND(lib, CertFreeCertificateContext);
  CAPI_BIND(lib, CertDuplicateCertificateContext);
  CAPI_BIND(lib, CertCompareCertificate);
  CAPI_BIND(lib, CertSetCertificateContextProperty);
  CAPI_BIND(lib, CertGetCertificateContextProperty);
  CAPI_BIND(lib, CertGetIntendedKeyUsage);
  CAPI_BIND(lib, CertRemoveEnhancedKeyUsageIdentifier);
  CAPI_BIND(lib, CertCreateCRLContext);
  CAPI_BIND(lib, CertFreeCRLContext);
  CAPI_BIND(lib, CertFindCertificateInCRL);
  CAPI_BIND(lib, CertVerifyCRLRevocation);
  CAPI_BIND(lib, CertOpenStore);
  CAPI_BIND(lib, CertOpenSystemStoreW);
  CAPI_BIND(lib, CertDuplicateStore);
  CAPI_BIND(lib, CertCloseStore);
  CAPI_BIND(lib, CertSaveStore);
  CAPI_BIND(lib, CertGetStoreProperty);
  CAPI_BIND(lib, CertSetStoreProperty);
  CAPI_BIND(lib, CertEnumCertificatesInStore);
  CAPI_BIND(lib, CertFindCertificateInStore);
  CAPI_BIND(lib, CertAddCertificateContextToStore);
  CAPI_BIND(lib, CertAddEncodedCertificateToStore);
  CAPI_BIND(lib, CertDeleteCertificateFromStore);
  CAPI_BIND(lib, CertGetCRLFromStore);
  CAPI_BIND(lib, CertEnumCRLsInStore);
  CAPI_BIND(lib, CertAddCRLContextToStore);
  CAPI_BIND(lib, CertNameToStrW);
  CAPI_BIND(lib, CertStrToNameW);
  CAPI_BIND(lib, CryptEncodeObject);
  CAPI_BIND(lib, CryptDecodeObject);
  CAPI_BIND(lib, CryptDecodeObjectEx);
  CAPI_BIND(lib, CryptFindOIDInfo);
  CAPI_BIND(lib, CryptEnumOIDInfo);
  CAPI_BIND(lib, CryptRegisterOIDInfo);
  CAPI_BIND(lib, CryptExportPublicKeyInfo);
  CAPI_BIND(lib, CryptExportPublicKeyInfoEx);
  CAPI_BIND(lib, CryptImportPublicKeyInfo);
  CAPI_BIND(lib, CryptHashPublicKeyInfo);
  CAPI_BIND(lib, CryptSignAndEncodeCertificate);
  CAPI_BIND(lib, CryptVerifyCertificateSignature);
  CAPI_BIND(lib, CryptAcquireCertificatePrivateKey);
  CAPI_BIND(lib, CryptSignMessage);
  CAPI_BIND(lib, CryptVerifyMessageSignature);
  CAPI_BIND(lib, CryptVerifyDetachedMessageSignature);
  CAPI_BIND(lib, CryptEncryptMessage);
  CAPI_BIND(lib, CryptDecryptMessage);
  CAPI_BIND(lib, CryptHashMessage);
  CAPI_BIND(lib, CryptGetMessageCertificates);
  CAPI_BIND(lib, CryptMsgOpenToDecode);
  CAPI_BIND(lib, CryptMsgUpdate);
  CAPI_BIND(lib, CryptMsgGetParam);
  CAPI_BIND(lib, CryptMsgControl);
  CAPI_BIND(lib, CryptMsgClose);
  CAPI_BIND(lib, CertCreateCertificateChainEngine);
  CAPI_BIND(lib, CertFreeCertificateChainEngine);
  CAPI_BIND(lib, CertGetCertificateChain);
  CAPI_BIND(lib, CertFreeCertificateChain);
  CAPI_BIND(lib, CertVerifyCertificateChainPolicy);
  CAPI_BIND(lib, PFXIsPFXBlob);
  CAPI_BIND(lib, PFXImportCertStore);
};

// Every test gets a fresh state folder of its own.
class CapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's members are built before SetUp, so both libraries are already loaded when this
    // is set; a setting read at load time would miss it.
    setenv("ZRS_CAPI_HOME", (tmp_ / "home").c_str(), 1);
    // Drops a value inherited from the environment that started the tests.
    unsetenv("ZRS_CAPI_FAIL");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a library that
    // did not load.
    ASSERT_NE(a_.lib, nullptr);
    ASSERT_NE(c_.lib, nullptr);
  }
  // The environment belongs to the whole process, so a value set by one test would otherwise reach
  // the next. gtest calls this after a failed assertion too.
  void TearDown() override { unsetenv("ZRS_CAPI_FAIL"); }

  // The caller releases the handle. ASSERT macros need a void function, so a failure here is
  // recorded and the test goes on with whatever h holds.
  HCRYPTPROV Acquire(const char16_t* container, DWORD type, DWORD flags, const char16_t* prov = nullptr) {
    HCRYPTPROV h = 0;
    EXPECT_TRUE(a_.CryptAcquireContextW(&h, container, prov, type, flags)) << std::hex << plat::GetLastError();
    return h;
  }
  Bytes HashOf(HCRYPTPROV p, ALG_ID alg, const std::string& data) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(a_.CryptCreateHash(p, alg, 0, 0, &h)) << std::hex << plat::GetLastError();
    EXPECT_TRUE(a_.CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    // Hands the hash over: FinalHashValue destroys it, so h must not be used or destroyed again
    // here.
    return FinalHashValue(h);
  }
  // The value of a hash, read with the size query; the hash is destroyed.
  Bytes FinalHashValue(HCRYPTHASH h) {
    DWORD n = 0;
    EXPECT_TRUE(a_.CryptGetHashParam(h, HP_HASHVAL, nullptr, &n, 0));
    Bytes v(n);
    // Reading the value finishes the hash, after which CryptoAPI accepts no more data for it.
    EXPECT_TRUE(a_.CryptGetHashParam(h, HP_HASHVAL, v.data(), &n, 0));
    a_.CryptDestroyHash(h);
    return v;
  }
  // With exp left at 0 the blob is not encrypted under another key, which is how the container
  // tests read a prime straight out of a PRIVATEKEYBLOB.
  Bytes Export(HCRYPTKEY k, DWORD type, HCRYPTKEY exp = 0) {
    DWORD n = 0;
    EXPECT_TRUE(a_.CryptExportKey(k, exp, type, 0, nullptr, &n)) << std::hex << plat::GetLastError();
    Bytes b(n);
    EXPECT_TRUE(a_.CryptExportKey(k, exp, type, 0, b.data(), &n)) << std::hex << plat::GetLastError();
    // n goes in as the buffer's size and comes back as the bytes written; the size query may have
    // answered with more.
    b.resize(n);
    return b;
  }
  // Signs data with a container key through a hash of `alg`; the signature as CryptoAPI gives it.
  Bytes Sign(HCRYPTPROV p, ALG_ID alg, const std::string& data, DWORD spec) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(a_.CryptCreateHash(p, alg, 0, 0, &h));
    EXPECT_TRUE(a_.CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    DWORD n = 0;
    EXPECT_TRUE(a_.CryptSignHashW(h, spec, nullptr, 0, nullptr, &n)) << std::hex << plat::GetLastError();
    Bytes sig(n);
    // The same hash serves the size query and the signing. An RSA signature comes out
    // little-endian, so it needs Rev before OpenSSL can check it.
    EXPECT_TRUE(a_.CryptSignHashW(h, spec, nullptr, 0, sig.data(), &n)) << std::hex << plat::GetLastError();
    sig.resize(n);
    a_.CryptDestroyHash(h);
    return sig;
  }
  bool Verify(HCRYPTPROV p, ALG_ID alg, const std::string& data, const Bytes& sig, HCRYPTKEY pub) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(a_.CryptCreateHash(p, alg, 0, 0, &h));
    EXPECT_TRUE(a_.CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    // Not wrapped in an expectation, unlike the calls before it: a refused signature is an answer,
    // so tests can also check that one is rejected.
    BOOL ok = a_.CryptVerifySignatureW(h, sig.data(), static_cast<DWORD>(sig.size()), pub, nullptr, 0);
    a_.CryptDestroyHash(h);
    return ok != 0;
  }

  // A self-signed certificate over a container key, signed by it (serial 5).
  Bytes SelfSigned(HCRYPTPROV p, DWORD spec, const char* sigOid, const char16_t* subject) {
    const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD n = 0;
    EXPECT_TRUE(c_.CryptExportPublicKeyInfo(p, spec, enc, nullptr, &n)) << std::hex << plat::GetLastError();
    // The buffer is made of 8-byte words because it will hold a structure with pointers, which
    // needs that alignment. The division rounds down and the extra word covers the rest: n = 100
    // gives 13 words, or 104 bytes.
    std::vector<uint64_t> spki(n / 8 + 1);
    EXPECT_TRUE(c_.CryptExportPublicKeyInfo(p, spec, enc, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki.data()), &n));
    EXPECT_TRUE(c_.CertStrToNameW(enc, subject, CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr));
    Bytes name(n);
    EXPECT_TRUE(c_.CertStrToNameW(enc, subject, CERT_X500_NAME_STR, nullptr, name.data(), &n, nullptr));
    CERT_INFO ci{};
    ci.dwVersion = CERT_V3;
    BYTE serial[] = {5};
    ci.SerialNumber = {1, serial};
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(sigOid), {}};
    // X.509 wants the algorithm named inside the signed part to equal the one beside the
    // signature, so alg goes both here and into the signing call.
    ci.SignatureAlgorithm = alg;
    // Equal issuer and subject make the certificate self-issued. Both blobs point into name, which
    // must stay unchanged until the last encoding call.
    ci.Issuer = ci.Subject = {static_cast<DWORD>(name.size()), name.data()};
    ci.NotBefore = {0xD53E8000, 0x01D6B1D6};  // 2021
    ci.NotAfter = {0xD53E8000, 0x01E6B1D6};   // 2048
    // Copies only the structure; its pointers still lead into spki, so that buffer must outlive
    // the signing.
    ci.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki.data());
    EXPECT_TRUE(c_.CryptSignAndEncodeCertificate(p, spec, enc, X509_CERT_TO_BE_SIGNED, &ci, &alg, nullptr, nullptr, &n));
    Bytes der(n);
    EXPECT_TRUE(c_.CryptSignAndEncodeCertificate(p, spec, enc, X509_CERT_TO_BE_SIGNED, &ci, &alg, nullptr, der.data(), &n));
    // Cuts the buffer to the encoded length, so that no spare bytes follow the DER.
    der.resize(n);
    return der;
  }

  // Declared before the libraries, so it is destroyed after them.
  TempDir tmp_;
  // Forked children inherit the loaded libraries and these pointers, so they call through a_ and
  // c_ without binding again.
  Advapi a_;
  Crypt32 c_;
};

}  // namespace capitest
