// Key material for the engine's message tests, made at run time: key pairs in stand-in
// containers or in password-protected disk-key files, with certificates that OpenSSL issues
// for them, and the same keys as PEM files for OpenSSL's cms tool.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capi2_h.h"
#include "platform/text.h"

namespace zrs::capitest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
inline void WriteBytes(const std::string& path, const void* p, size_t n) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char*>(p), std::streamsize(n));
}
inline int Shell(const std::string& cmd) {
  int rc = std::system((cmd + " 2>/dev/null").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct TKind {
  const char* name;
  const char16_t* provider;
  DWORD provType;
  const char* engine;      // OpenSSL's option for the GOST engine
  const char* md;          // OpenSSL's digest for the certificate
  const char16_t* hashAlg; // "Hash Algorithm"
  const char16_t* cipher;  // "Encrypt Algorithm"
};

inline const TKind kRsa{"RSA", u"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES, "", "-sha256",
                        u"SHA-256 (2.16.840.1.101.3.4.2.1)", u"AES-256 (2.16.840.1.101.3.4.1.42)"};
inline const TKind kGost{"GOST", u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", PROV_GOST_2012_256,
                         "-engine gost ", "-md_gost12_256", u"GOST R 34.11-2012 (1.2.643.7.1.1.2.2)", u"GOST_28147"};

// The RSA provider of PROV_RSA_FULL containers.
inline constexpr const char16_t* kRsaFullProvider = u"Microsoft Enhanced Cryptographic Provider v1.0";

// A key pair: PEM files for OpenSSL and a certificate issued for it.
struct TIdentity {
  std::string keyPem, certPem, certDer;
  std::u16string cn;
};

class TIdentityMaker {
 public:
  explicit TIdentityMaker(std::string dir) : dir_(std::move(dir)), dll_(u"") {}

  // A key pair generated in the container `container` (persistent, or removed again when
  // `keep` is false), its private key exported to PEM, and a self-signed certificate with that
  // CN and serial made by OpenSSL.
  TIdentity Make(const TKind& k, const std::u16string& container, const std::u16string& cn, const std::string& serial,
                 bool keep = true, HCRYPTKEY* exportKey = nullptr, Bytes* keyBlob = nullptr) {
    TIdentity id;
    id.cn = cn;
    TCapiAdvapi32& a = *dll_.Advapi();
    HCRYPTPROV p = 0;
    EXPECT_TRUE(a.CryptAcquireContext(&p, container.c_str(), k.provider, k.provType, CRYPT_NEWKEYSET))
        << std::hex << plat::GetLastError();
    HCRYPTKEY key = 0;
    EXPECT_TRUE(a.CryptGenKey(p, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &key));
    Bytes blob = Export(key, PRIVATEKEYBLOB, 0);
    if (keyBlob) *keyBlob = Export(key, PRIVATEKEYBLOB, exportKey ? *exportKey : 0);
    a.CryptDestroyKey(key);
    a.CryptReleaseContext(p, 0);
    if (!keep) {
      HCRYPTPROV gone = 0;
      EXPECT_TRUE(a.CryptAcquireContext(&gone, container.c_str(), k.provider, k.provType, CRYPT_DELETEKEYSET));
    }
    std::string base = dir_ + "/id_" + serial + "_" + std::to_string(++made_);
    id.keyPem = base + ".key.pem";
    id.certPem = base + ".crt.pem";
    id.certDer = base + ".cer";
    if (k.provType == PROV_RSA_AES) {
      WriteBytes(base + ".blob", blob.data(), blob.size());
      EXPECT_EQ(Shell("openssl rsa -inform MSBLOB -in " + base + ".blob -out " + id.keyPem), 0);
    } else {
      WriteBytes(base + ".p8", blob.data() + sizeof(BLOBHEADER), blob.size() - sizeof(BLOBHEADER));
      EXPECT_EQ(Shell("openssl pkey -engine gost -inform DER -in " + base + ".p8 -out " + id.keyPem), 0);
    }
    std::filesystem::remove(base + ".blob");
    std::filesystem::remove(base + ".p8");
    std::string subj = "/CN=" + plat::Utf16ToUtf8(cn) + "/O=Bank";
    EXPECT_EQ(Shell(std::string("openssl req -x509 ") + k.engine + "-new -key " + id.keyPem + " " + k.md +
                    " -days 30 -subj '" + subj + "' -set_serial " + serial + " -out " + id.certPem),
              0);
    EXPECT_EQ(Shell(std::string("openssl x509 ") + k.engine + "-in " + id.certPem + " -outform DER -out " + id.certDer),
              0);
    return id;
  }

  Bytes Export(HCRYPTKEY key, DWORD type, HCRYPTKEY wrap) {
    TCapiAdvapi32& a = *dll_.Advapi();
    DWORD n = 0;
    EXPECT_TRUE(a.CryptExportKey(key, wrap, type, 0, nullptr, &n)) << std::hex << plat::GetLastError();
    Bytes b(n);
    EXPECT_TRUE(a.CryptExportKey(key, wrap, type, 0, b.data(), &n)) << std::hex << plat::GetLastError();
    b.resize(n);
    return b;
  }

  // Disk-key files of a new key pair in `keyDir`: <SHA-1 of the public key>.key, wrapped with
  // an RC4 export key that <...>.mk holds wrapped with the password's key; without password
  // only the .key file, unwrapped.
  TIdentity MakeDiskKey(const TKind& k, const std::string& keyDir, const std::u16string& cn, const std::string& serial,
                        const std::string& password) {
    TCapiAdvapi32& a = *dll_.Advapi();
    HCRYPTPROV v = 0;
    EXPECT_TRUE(a.CryptAcquireContext(&v, nullptr, k.provider, k.provType, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY exportKey = 0, pswKey = 0;
    if (!password.empty()) {
      HCRYPTHASH h = 0;
      EXPECT_TRUE(a.CryptCreateHash(v, CALG_MD5, 0, 0, &h));
      EXPECT_TRUE(a.CryptHashData(h, reinterpret_cast<const BYTE*>(password.data()), DWORD(password.size()), 0));
      EXPECT_TRUE(a.CryptDeriveKey(v, CALG_RC4, h, CRYPT_EXPORTABLE, &pswKey));
      a.CryptDestroyHash(h);
      EXPECT_TRUE(a.CryptGenKey(v, CALG_RC4, CRYPT_EXPORTABLE, &exportKey));
    }
    Bytes keyBlob;
    TIdentity id = Make(k, u"disk-" + plat::Utf8ToUtf16(serial), cn, serial, false, exportKey ? &exportKey : nullptr,
                        &keyBlob);
    std::filesystem::create_directories(keyDir);
    std::string name = PublicKeyName(id.certDer);
    WriteBytes(keyDir + "/" + name + ".key", keyBlob.data(), keyBlob.size());
    if (exportKey) {
      Bytes mk = Export(exportKey, SYMMETRICWRAPKEYBLOB, pswKey);
      WriteBytes(keyDir + "/" + name + ".mk", mk.data(), mk.size());
      a.CryptDestroyKey(exportKey);
      a.CryptDestroyKey(pswKey);
    }
    a.CryptReleaseContext(v, 0);
    return id;
  }

  // The upper-case hexadecimal SHA-1 of a certificate's public key bits.
  std::string PublicKeyName(const std::string& certDer) {
    Bytes der = ReadBytes(certDer);
    PCCERT_CONTEXT c = dll_.Crypt()->CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                                  DWORD(der.size()));
    EXPECT_NE(c, nullptr);
    if (!c) return {};
    const CRYPT_BIT_BLOB& bits = c->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    TCapiAdvapi32& a = *dll_.Advapi();
    HCRYPTHASH h = 0;
    EXPECT_TRUE(a.CryptCreateHash(dll_.FProviderHandle, CALG_SHA1, 0, 0, &h));
    EXPECT_TRUE(a.CryptHashData(h, bits.pbData, bits.cbData, 0));
    BYTE v[20];
    DWORD n = sizeof v;
    EXPECT_TRUE(a.CryptGetHashParam(h, HP_HASHVAL, v, &n, 0));
    a.CryptDestroyHash(h);
    dll_.Crypt()->CertFreeCertificateContext(c);
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (BYTE b : v) {
      s += kHex[b >> 4];
      s += kHex[b & 15];
    }
    return s;
  }

  TCryptoAPI20_DLL& Dll() { return dll_; }

 private:
  std::string dir_;
  int made_ = 0;
  TCryptoAPI20_DLL dll_;
};

}  // namespace zrs::capitest
