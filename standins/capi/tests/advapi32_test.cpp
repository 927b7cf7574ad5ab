// advapi32 of the CryptoAPI stand-in, driven through its exports and checked against OpenSSL's
// command-line tools on the same keys and data.
#include <sys/wait.h>

#include "capi_fixture.h"

using namespace capitest;

namespace {

// Passes keys, signatures and ciphertexts between the library and the openssl tool through files
// under tmp_, so that one side checks what the other made. Signatures go through Rev on the way,
// because CryptoAPI and OpenSSL store them in opposite byte order. Tests that need extra providers
// or readers write home/capi.ini before their first provider call. Error codes are read right
// after the failing call, before another call can replace them. Keys and hashes are destroyed
// before the provider handle they came from is released.
constexpr const char16_t* kBase = u"Microsoft Base Cryptographic Provider v1.0";
constexpr const char16_t* kGost12 = u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
// 43 bytes, which is no multiple of a cipher block. Some tests take a prefix of 20 or 13 bytes to
// get a length with known padding.
const std::string kData = "The quick brown fox jumps over the lazy dog";

// Masks off the file type bits, so a directory and a file compare by permissions alone. A path
// that cannot be read gives 0, which differs from the 0700 and 0600 expected below, so a missing
// file fails the check.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

TEST_F(CapiTest, HashesEqualOpenSslDigests) {
  HCRYPTPROV rsa = Acquire(nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT);
  HCRYPTPROV gost = Acquire(nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT);
  WriteText(tmp_ / "data", kData);
  // The GOST digests come from OpenSSL's gost engine, so their entries carry the engine option as
  // well as the digest name; the text is pasted into the command as it stands.
  struct Case {
    HCRYPTPROV prov;
    ALG_ID alg;
    const char* dgst;
  } cases[] = {{rsa, CALG_MD5, "-md5"},
               {rsa, CALG_SHA1, "-sha1"},
               {rsa, CALG_SHA_256, "-sha256"},
               {gost, CALG_GR3411, "-engine gost -md_gost94"},
               {gost, CALG_GR3411_2012_256, "-engine gost -md_gost12_256"},
               {gost, CALG_GR3411_2012_512, "-engine gost -md_gost12_512"}};
  for (auto& c : cases) {
    Bytes mine = HashOf(c.prov, c.alg, kData);
    ASSERT_EQ(Shell(std::string("openssl dgst ") + c.dgst + " -binary -out " + (tmp_ / "d") + " " + (tmp_ / "data")), 0);
    EXPECT_EQ(mine, ReadFile(tmp_ / "d")) << c.dgst;
  }
  EXPECT_TRUE(a_.CryptReleaseContext(rsa, 0));
  EXPECT_TRUE(a_.CryptReleaseContext(gost, 0));
}

// Follows one hash through its life: ask for the size, fail on a buffer one byte short, read the
// value, then try to use the hash and its handle after their end. The order matters, because
// reading the value is what finishes the hash.
TEST_F(CapiTest, SizeQueriesAndShortBuffers) {
  HCRYPTPROV p = Acquire(nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
  HCRYPTHASH h = 0;
  ASSERT_TRUE(a_.CryptCreateHash(p, CALG_SHA1, 0, 0, &h));
  DWORD n = 0;
  ASSERT_TRUE(a_.CryptGetHashParam(h, HP_HASHVAL, nullptr, &n, 0));
  EXPECT_EQ(n, 20u);
  // The filler 0xEE makes a partial write visible: had the call copied 19 of the 20 bytes, the
  // comparison below would fail.
  Bytes buf(19, 0xEE);
  n = 19;
  EXPECT_FALSE(a_.CryptGetHashParam(h, HP_HASHVAL, buf.data(), &n, 0));
  EXPECT_EQ(plat::GetLastError(), CAPI_ERROR_MORE_DATA);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(buf, Bytes(19, 0xEE));  // nothing written into a short buffer
  // A finished hash takes no more data.
  buf.resize(20);
  // n needs no reset here: the failed call left 20 in it, which is also the new buffer size.
  ASSERT_TRUE(a_.CryptGetHashParam(h, HP_HASHVAL, buf.data(), &n, 0));
  EXPECT_FALSE(a_.CryptHashData(h, buf.data(), 1, 0));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_HASH_STATE);
  a_.CryptDestroyHash(h);
  // Stale handles are refused, not used.
  EXPECT_FALSE(a_.CryptDestroyHash(h));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_HASH);
  EXPECT_TRUE(a_.CryptReleaseContext(p, 0));
  EXPECT_FALSE(a_.CryptReleaseContext(p, 0));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_UID);
}

TEST_F(CapiTest, ProvidersEnumerateAndConfigurationAddsNames) {
  std::system(("mkdir -p '" + (tmp_ / "home") + "'").c_str());
  // 75 is the number of PROV_GOST_2001_DH, so the first line adds a second name for a type the
  // library knows. Type 999 is unknown, and its entry must be left out of the list without
  // spoiling the rest.
  WriteText(tmp_ / "home/capi.ini", "[Providers]\nTumar CSP=75\nBroken=999\n");
  std::vector<std::pair<std::u16string, DWORD>> seen;
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, cb = 0;
    // The call without a buffer gives the type and the name's size in bytes. It is also the one
    // that ends the loop, when the index passes the last provider.
    if (!a_.CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &cb)) {
      EXPECT_EQ(plat::GetLastError(), CAPI_ERROR_NO_MORE_ITEMS);
      break;
    }
    std::u16string name(cb / 2, u'\0');
    ASSERT_TRUE(a_.CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &cb));
    // The size counts bytes and includes the terminator. "Tumar CSP" has 9 characters, so cb is 20
    // and 20 / 2 - 1 leaves 9; with the terminator kept, the comparison in has would fail.
    name.resize(cb / 2 - 1);
    seen.emplace_back(name, type);
  }
  auto has = [&](const std::u16string& n, DWORD t) {
    return std::find(seen.begin(), seen.end(), std::make_pair(n, t)) != seen.end();
  };
  EXPECT_TRUE(has(kBase, PROV_RSA_FULL));
  EXPECT_TRUE(has(kGost12, PROV_GOST_2012_256));
  EXPECT_TRUE(has(u"Tumar CSP", PROV_GOST_2001_DH));
  EXPECT_FALSE(has(u"Broken", 999));
  HCRYPTPROV p = 0;
  // The name is written in lower case on purpose: providers are found without regard to case.
  EXPECT_TRUE(a_.CryptAcquireContextW(&p, nullptr, u"tumar csp", PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
  a_.CryptReleaseContext(p, 0);
  EXPECT_FALSE(a_.CryptAcquireContextW(&p, nullptr, u"No Such CSP", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(plat::GetLastError(), NTE_KEYSET_NOT_DEF);
  // The name exists but belongs to another type, which is a different error from the unknown name
  // above. Callers can tell the two cases apart.
  EXPECT_FALSE(a_.CryptAcquireContextW(&p, nullptr, kBase, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(plat::GetLastError(), NTE_PROV_TYPE_NO_MATCH);
}

// Checks the RSA blob layout in both directions: keys made here are read and rewritten by OpenSSL,
// and keys made by OpenSSL are imported here and used to sign and verify.
TEST_F(CapiTest, RsaBlobsEqualOpenSslMsBlob) {
  HCRYPTPROV p = Acquire(u"rsa-blobs", PROV_RSA_FULL, CRYPT_NEWKEYSET, kBase);
  HCRYPTKEY k = 0;
  // The upper 16 bits of the flags hold the key length in bits, here 1024. The key must be
  // exportable, or the PRIVATEKEYBLOB export below would be refused.
  ASSERT_TRUE(a_.CryptGenKey(p, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &k));
  Bytes priv = Export(k, PRIVATEKEYBLOB);
  Bytes pub = Export(k, PUBLICKEYBLOB);
  WriteFile(tmp_ / "priv.blob", priv);
  // OpenSSL parses the blob and writes it again. Equal bytes show that every field, including the
  // CRT values, has the order and length OpenSSL expects.
  ASSERT_EQ(Shell("openssl rsa -inform MSBLOB -in " + (tmp_ / "priv.blob") + " -outform MSBLOB -out " + (tmp_ / "o.blob")), 0);
  EXPECT_EQ(ReadFile(tmp_ / "o.blob"), priv);
  ASSERT_EQ(Shell("openssl rsa -inform MSBLOB -in " + (tmp_ / "priv.blob") + " -pubout -outform MSBLOB -out " +
                (tmp_ / "p.blob")),
            0);
  EXPECT_EQ(ReadFile(tmp_ / "p.blob"), pub);

  // A key that OpenSSL made, imported as a signature key, signs what OpenSSL verifies.
  ASSERT_EQ(Shell("openssl genrsa -out " + (tmp_ / "k.pem") + " 2048"), 0);
  ASSERT_EQ(Shell("openssl rsa -in " + (tmp_ / "k.pem") + " -outform MSBLOB -out " + (tmp_ / "k.blob")), 0);
  ASSERT_EQ(Shell("openssl rsa -in " + (tmp_ / "k.pem") + " -pubout -out " + (tmp_ / "kpub.pem")), 0);
  Bytes blob = ReadFile(tmp_ / "k.blob");
  // OpenSSL marks the blobs it writes as key exchange keys. The algorithm field decides which slot
  // of the container the key goes to, and Sign below asks for AT_SIGNATURE, so the field is
  // changed before the import.
  reinterpret_cast<BLOBHEADER*>(blob.data())->aiKeyAlg = CALG_RSA_SIGN;
  HCRYPTKEY imported = 0;
  ASSERT_TRUE(a_.CryptImportKey(p, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &imported))
      << std::hex << plat::GetLastError();
  Bytes sig = Sign(p, CALG_SHA_256, kData, AT_SIGNATURE);
  WriteText(tmp_ / "data", kData);
  // The signature comes out of CryptoAPI with its lowest byte first, while OpenSSL reads the
  // highest byte first. Without the reversal a good signature would not verify.
  WriteFile(tmp_ / "sig", Rev(sig));
  EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + (tmp_ / "kpub.pem") + " -signature " + (tmp_ / "sig") + " " +
                (tmp_ / "data")),
            0);
  // Imported without CRYPT_EXPORTABLE: the private key stays inside.
  DWORD n = 0;
  // Asking for the size is enough to be refused, so a caller learns of the missing permission
  // before it allocates anything.
  EXPECT_FALSE(a_.CryptExportKey(imported, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_KEY_STATE);

  // OpenSSL's signature verifies here under the public key blob OpenSSL wrote.
  ASSERT_EQ(Shell("openssl rsa -in " + (tmp_ / "k.pem") + " -pubout -outform MSBLOB -out " + (tmp_ / "kp.blob")), 0);
  ASSERT_EQ(Shell("openssl dgst -sha1 -sign " + (tmp_ / "k.pem") + " -out " + (tmp_ / "osig") + " " + (tmp_ / "data")), 0);
  Bytes kp = ReadFile(tmp_ / "kp.blob");
  HCRYPTKEY pubKey = 0;
  ASSERT_TRUE(a_.CryptImportKey(p, kp.data(), static_cast<DWORD>(kp.size()), 0, 0, &pubKey));
  EXPECT_TRUE(Verify(p, CALG_SHA1, kData, Rev(ReadFile(tmp_ / "osig")), pubKey));
  // One added character must break the signature. This shows that the success above depends on the
  // data and not just on a well-formed signature.
  EXPECT_FALSE(Verify(p, CALG_SHA1, kData + ".", Rev(ReadFile(tmp_ / "osig")), pubKey));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_SIGNATURE);
  for (HCRYPTKEY x : {k, imported, pubKey}) a_.CryptDestroyKey(x);
  a_.CryptReleaseContext(p, 0);
}

// Carries one key pair made by the gost engine into a container, then signs on each side and
// verifies on the other, so that key format, hash and signature order are all checked together.
TEST_F(CapiTest, GostSignaturesInteroperateWithTheGostEngine) {
  ASSERT_EQ(Shell("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out " + (tmp_ / "g.pem")), 0);
  ASSERT_EQ(Shell("openssl pkey -engine gost -in " + (tmp_ / "g.pem") + " -outform DER -out " + (tmp_ / "g.der")), 0);
  ASSERT_EQ(Shell("openssl pkey -engine gost -in " + (tmp_ / "g.pem") + " -pubout -out " + (tmp_ / "gpub.pem")), 0);
  HCRYPTPROV p = Acquire(u"gost", PROV_GOST_2012_256, CRYPT_NEWKEYSET);
  // PRIVATEKEYBLOB of a GOST key: the header, then PKCS#8.
  Bytes blob(sizeof(BLOBHEADER));
  // h points into the vector's storage, so the header fields must be filled in before the PKCS#8
  // bytes are appended: the insert may move the storage and leave h dangling.
  auto* h = reinterpret_cast<BLOBHEADER*>(blob.data());
  h->bType = PRIVATEKEYBLOB;
  h->bVersion = 0x20;
  h->aiKeyAlg = CALG_GR3410_12_256;
  Bytes der = ReadFile(tmp_ / "g.der");
  blob.insert(blob.end(), der.begin(), der.end());
  HCRYPTKEY k = 0;
  ASSERT_TRUE(a_.CryptImportKey(p, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k))
      << std::hex << plat::GetLastError();

  WriteText(tmp_ / "data", kData);
  Bytes sig = Sign(p, CALG_GR3411_2012_256, kData, AT_SIGNATURE);
  // A signature under a 256-bit key is two numbers of 32 bytes each, 64 bytes in all.
  ASSERT_EQ(sig.size(), 64u);
  WriteFile(tmp_ / "sig", Rev(sig));
  EXPECT_EQ(Shell("openssl dgst -engine gost -md_gost12_256 -verify " + (tmp_ / "gpub.pem") + " -signature " +
                (tmp_ / "sig") + " " + (tmp_ / "data")),
            0);

  ASSERT_EQ(Shell("openssl dgst -engine gost -md_gost12_256 -sign " + (tmp_ / "g.pem") + " -out " + (tmp_ / "osig") +
                " " + (tmp_ / "data")),
            0);
  // The public key goes out as a blob and comes back under a handle of its own, so the checks
  // below use the exported public half and also cover the export and import of GOST public keys.
  Bytes pubBlob = Export(k, PUBLICKEYBLOB);
  HCRYPTKEY pub = 0;
  ASSERT_TRUE(a_.CryptImportKey(p, pubBlob.data(), static_cast<DWORD>(pubBlob.size()), 0, 0, &pub))
      << std::hex << plat::GetLastError();
  EXPECT_TRUE(Verify(p, CALG_GR3411_2012_256, kData, Rev(ReadFile(tmp_ / "osig")), pub));
  // The library's own signature is checked without Rev, since it is already in the order that the
  // library uses.
  EXPECT_TRUE(Verify(p, CALG_GR3411_2012_256, kData, sig, pub));
  EXPECT_FALSE(Verify(p, CALG_GR3411_2012_256, "other", sig, pub));
  a_.CryptDestroyKey(pub);
  a_.CryptDestroyKey(k);
  a_.CryptReleaseContext(p, 0);
}

// Runs the same cycle for each GOST type: create a container, generate, sign, verify, refuse the
// private export, delete the container.
TEST_F(CapiTest, GeneratedGostKeysOfEveryTypeSignAndVerify) {
  struct Case {
    DWORD type;
    ALG_ID hash;
    // Twice the size of the key's numbers: 2 x 32 = 64 bytes for the 256-bit types and 2 x 64 =
    // 128 for the 512-bit one.
    size_t sigLen;
  } cases[] = {{PROV_GOST_2001_DH, CALG_GR3411, 64},
               {PROV_GOST_2012_256, CALG_GR3411_2012_256, 64},
               {PROV_GOST_2012_512, CALG_GR3411_2012_512, 128}};
  for (auto& c : cases) {
    HCRYPTPROV p = Acquire(u"g", c.type, CRYPT_NEWKEYSET);
    HCRYPTKEY k = 0;
    // With flags of 0 the key takes its default length and is not exportable, which the refused
    // PRIVATEKEYBLOB export below relies on.
    ASSERT_TRUE(a_.CryptGenKey(p, AT_SIGNATURE, 0, &k)) << std::hex << plat::GetLastError();
    Bytes sig = Sign(p, c.hash, kData, AT_SIGNATURE);
    EXPECT_EQ(sig.size(), c.sigLen);
    EXPECT_TRUE(Verify(p, c.hash, kData, sig, k));
    DWORD n = 0;
    EXPECT_FALSE(a_.CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
    EXPECT_EQ(plat::GetLastError(), NTE_BAD_KEY_STATE);
    a_.CryptDestroyKey(k);
    a_.CryptReleaseContext(p, 0);
    HCRYPTPROV gone = 0;
    // The cases share the name "g", so each one removes its container before the next asks for a
    // new key set under that name.
    EXPECT_TRUE(a_.CryptAcquireContextW(&gone, u"g", nullptr, c.type, CRYPT_DELETEKEYSET));
  }
}

// Derives RC4 keys from an MD5 hash and lets OpenSSL decrypt with the key worked out by hand from
// the same digest. Matching text proves which digest bytes are used and how the salt is filled in.
TEST_F(CapiTest, DerivedRc4KeyMatchesOpenSslUnderTheDocumentedEffectiveKey) {
  HCRYPTPROV p = Acquire(nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, kBase);
  const std::string secret = "certificate public key bits";
  Bytes md5 = HashOf(p, CALG_MD5, secret);
  struct Case {
    DWORD flags;
    const char* cipher;  // OpenSSL's cipher of that key length; none for 56 bits
    std::string key;     // effective RC4 key as OpenSSL takes it
    DWORD keyLen;
  } cases[] = {
      // Base provider: 40 bits, salted with 11 zero bytes.
      {CRYPT_EXPORTABLE, "-rc4", HexOf(Bytes(md5.begin(), md5.begin() + 5)) + std::string(22, '0'), 40},
      {CRYPT_EXPORTABLE | CRYPT_NO_SALT, "-rc4-40", HexOf(Bytes(md5.begin(), md5.begin() + 5)), 40},
      {CRYPT_EXPORTABLE | (56u << 16), nullptr, "", 56},
  };
  WriteText(tmp_ / "plain", kData);
  for (auto& c : cases) {
    HCRYPTHASH h = 0;
    ASSERT_TRUE(a_.CryptCreateHash(p, CALG_MD5, 0, 0, &h));
    ASSERT_TRUE(a_.CryptHashData(h, reinterpret_cast<const BYTE*>(secret.data()), static_cast<DWORD>(secret.size()), 0));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(a_.CryptDeriveKey(p, CALG_RC4, h, c.flags, &k)) << std::hex << plat::GetLastError();
    // The key is used after its hash is gone, so it must hold its own copy of the derived bytes.
    a_.CryptDestroyHash(h);
    DWORD bits = 0, n = 4;
    ASSERT_TRUE(a_.CryptGetKeyParam(k, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &n, 0));
    EXPECT_EQ(bits, c.keyLen);
    Bytes buf(kData.begin(), kData.end());
    DWORD len = static_cast<DWORD>(buf.size());
    // The third argument marks the final block, which returns the stream to its start. The
    // decryption further down depends on this: RC4 carrying on from byte 43 would not give the
    // text back.
    ASSERT_TRUE(a_.CryptEncrypt(k, 0, 1, 0, buf.data(), &len, len)) << std::hex << plat::GetLastError();
    EXPECT_NE(std::string(buf.begin(), buf.end()), kData);
    if (c.cipher) {
      WriteFile(tmp_ / "enc", buf);
      // OpenSSL 3 keeps RC4 in the legacy provider. Naming that one turns off the automatic
      // loading of the default provider, so both are named.
      ASSERT_EQ(Shell(std::string("openssl enc -d ") + c.cipher + " -provider legacy -provider default -K " + c.key +
                      " -in " + (tmp_ / "enc") + " -out " + (tmp_ / "dec")),
                0)
          << c.key;
      EXPECT_EQ(ReadText(tmp_ / "dec"), kData) << c.key;
    }
    ASSERT_TRUE(a_.CryptDecrypt(k, 0, 1, 0, buf.data(), &len));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), kData);
    a_.CryptDestroyKey(k);
  }
  a_.CryptReleaseContext(p, 0);
}

TEST_F(CapiTest, BlockCipherFinalPaddingAndSizeProtocol) {
  HCRYPTPROV p = Acquire(nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(a_.CryptGenKey(p, CALG_AES_256, CRYPT_EXPORTABLE, &k));
  // PKCS#7 padding fills 20 bytes up to the next multiple of 16, so the size query must answer 32.
  DWORD len = 20;
  ASSERT_TRUE(a_.CryptEncrypt(k, 0, 1, 0, nullptr, &len, 0));
  EXPECT_EQ(len, 32u);
  Bytes buf(kData.begin(), kData.begin() + 20);
  // 31 bytes is one short of the ciphertext: room for the text, but not for the padded result.
  buf.resize(31);
  len = 20;
  EXPECT_FALSE(a_.CryptEncrypt(k, 0, 1, 0, buf.data(), &len, 31));
  EXPECT_EQ(plat::GetLastError(), CAPI_ERROR_MORE_DATA);
  EXPECT_EQ(len, 32u);
  buf.resize(32);
  // The failed call replaced len with the size needed, so the text length is set again; otherwise
  // 32 bytes would be encrypted. The text in buf must have survived the failure, because the
  // decrypted result is compared with it below.
  len = 20;
  ASSERT_TRUE(a_.CryptEncrypt(k, 0, 1, 0, buf.data(), &len, 32));
  // The same key, exported in clear, decrypts with OpenSSL (zero IV, PKCS#7 padding).
  Bytes plain = Export(k, PLAINTEXTKEYBLOB);
  // The key bytes follow an 8-byte BLOBHEADER and a 4-byte key length, so they start at offset 12.
  Bytes key(plain.begin() + 12, plain.end());
  WriteFile(tmp_ / "enc", buf);
  ASSERT_EQ(Shell("openssl enc -d -aes-256-cbc -K " + HexOf(key) + " -iv 00000000000000000000000000000000 -in " +
                (tmp_ / "enc") + " -out " + (tmp_ / "dec")),
            0);
  EXPECT_EQ(ReadText(tmp_ / "dec"), kData.substr(0, 20));
  // len still holds 32 from the encryption, which is the ciphertext length that decryption takes;
  // removing the padding brings it back to 20.
  ASSERT_TRUE(a_.CryptDecrypt(k, 0, 1, 0, buf.data(), &len));
  EXPECT_EQ(len, 20u);
  // A damaged final block is bad data, not a crash or garbage.
  buf[31] ^= 0x55;
  len = 32;
  EXPECT_FALSE(a_.CryptDecrypt(k, 0, 1, 0, buf.data(), &len));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_DATA);
  a_.CryptDestroyKey(k);
  a_.CryptReleaseContext(p, 0);
}

// An RSA key answers a short buffer with the size it needs, as a session key does.
TEST_F(CapiTest, RsaEncryptIntoAShortBufferTellsTheSizeNeeded) {
  HCRYPTPROV p = Acquire(nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(a_.CryptGenKey(p, AT_KEYEXCHANGE, 1024u << 16, &k));
  Bytes buf(kData.begin(), kData.begin() + 20);
  // 64 bytes hold the 20-byte text easily, but the output of a 1024-bit RSA key is 128 bytes,
  // however short the text is.
  buf.resize(64);
  DWORD len = 20;
  EXPECT_FALSE(a_.CryptEncrypt(k, 0, 1, 0, buf.data(), &len, 64));
  EXPECT_EQ(plat::GetLastError(), CAPI_ERROR_MORE_DATA);
  EXPECT_EQ(len, 128u);
  buf.resize(len);
  // len now holds the 128 written by the failed call, so the text length is put back before the
  // second try.
  len = 20;
  ASSERT_TRUE(a_.CryptEncrypt(k, 0, 1, 0, buf.data(), &len, DWORD(buf.size())));
  EXPECT_EQ(len, 128u);
  a_.CryptDestroyKey(k);
  a_.CryptReleaseContext(p, 0);
}

// GOST 28147-89 runs in CFB: the ciphertext is as long as the text, whatever its length.
TEST_F(CapiTest, Gost28147IsNotPadded) {
  HCRYPTPROV p = Acquire(kGost12, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(a_.CryptGenKey(p, CALG_G28147, CRYPT_EXPORTABLE, &k));
  // The query returns the 13 it was given. A block-padded cipher would answer 16 here.
  DWORD len = 13;
  ASSERT_TRUE(a_.CryptEncrypt(k, 0, 1, 0, nullptr, &len, 0));
  EXPECT_EQ(len, 13u);
  Bytes buf(kData.begin(), kData.begin() + 13);
  ASSERT_TRUE(a_.CryptEncrypt(k, 0, 1, 0, buf.data(), &len, 13));
  ASSERT_EQ(len, 13u);
  Bytes plain = Export(k, PLAINTEXTKEYBLOB);
  // The same layout as for AES: 8 bytes of header and 4 of length come before the key.
  Bytes key(plain.begin() + 12, plain.end());
  WriteFile(tmp_ / "enc", buf);
  // The IV is 16 hexadecimal digits because the cipher's block is 8 bytes. A new session key
  // starts from a zero IV, so OpenSSL is given the same.
  ASSERT_EQ(Shell("openssl enc -engine gost -d -gost89 -K " + HexOf(key) + " -iv 0000000000000000 -in " +
                  (tmp_ / "enc") + " -out " + (tmp_ / "dec") + " 2>/dev/null"),
            0);
  EXPECT_EQ(ReadText(tmp_ / "dec"), kData.substr(0, 13));
  ASSERT_TRUE(a_.CryptDecrypt(k, 0, 1, 0, buf.data(), &len));
  EXPECT_EQ(len, 13u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + len), kData.substr(0, 13));
  a_.CryptDestroyKey(k);
  a_.CryptReleaseContext(p, 0);
}

// Wraps a session key for an RSA exchange key, imports it again with the private half, and
// compares the two session keys by what they encrypt.
TEST_F(CapiTest, SessionKeyTravelsAsSimpleBlob) {
  HCRYPTPROV p = Acquire(u"xchg", PROV_RSA_FULL, CRYPT_NEWKEYSET, u"Microsoft Enhanced Cryptographic Provider v1.0");
  HCRYPTKEY x = 0, s = 0;
  ASSERT_TRUE(a_.CryptGenKey(p, AT_KEYEXCHANGE, 1024u << 16, &x));
  ASSERT_TRUE(a_.CryptGenKey(p, CALG_RC4, CRYPT_EXPORTABLE, &s));
  Bytes simple = Export(s, SIMPLEBLOB, x);
  EXPECT_EQ(simple[0], SIMPLEBLOB);
  // The blob is the 8-byte header, the 4-byte identifier of the wrapping algorithm, and the RSA
  // ciphertext, which is as long as the 1024-bit modulus: 128 bytes.
  EXPECT_EQ(simple.size(), 8u + 4u + 128u);
  HCRYPTKEY s2 = 0;
  ASSERT_TRUE(a_.CryptImportKey(p, simple.data(), static_cast<DWORD>(simple.size()), x, 0, &s2))
      << std::hex << plat::GetLastError();
  // Both buffers start from the same text. RC4 adds a key stream, so equal ciphertexts mean equal
  // effective keys, salt included.
  Bytes a(kData.begin(), kData.end()), b = a;
  DWORD la = static_cast<DWORD>(a.size()), lb = la;
  ASSERT_TRUE(a_.CryptEncrypt(s, 0, 1, 0, a.data(), &la, la));
  ASSERT_TRUE(a_.CryptEncrypt(s2, 0, 1, 0, b.data(), &lb, lb));
  EXPECT_EQ(a, b);
  for (HCRYPTKEY k : {x, s, s2}) a_.CryptDestroyKey(k);
  a_.CryptReleaseContext(p, 0);
}

// Shows that a container lives in a file and not in the memory of the process that made it. The
// fork comes before the parent opens any provider, so the child shares no open handle with it.
TEST_F(CapiTest, ContainersPersistAcrossProcessesOwnerOnly) {
  pid_t child = fork();
  if (child == 0) {
    // A separate process creates the container and its key, then ends.
    Advapi a;
    HCRYPTPROV p = 0;
    HCRYPTKEY k = 0;
    bool ok = a.CryptAcquireContextW(&p, u"persist", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET) &&
              a.CryptGenKey(p, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &k);
    // _exit ends the child here. Returning would let it run on through the rest of the test as a
    // second copy, and exit would run handlers inherited from the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // The wait must come before the container is opened, or the parent could look for it before it
  // is written.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  HCRYPTPROV p = Acquire(u"persist", PROV_GOST_2012_256, 0);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(a_.CryptGetUserKey(p, AT_KEYEXCHANGE, &k)) << std::hex << plat::GetLastError();
  // The child generated the exchange key alone, so the signature slot is empty. That is an error
  // of its own, different from a missing container.
  EXPECT_FALSE(a_.CryptGetUserKey(p, AT_SIGNATURE, &k));
  EXPECT_EQ(plat::GetLastError(), NTE_NO_KEY);
  EXPECT_EQ(ModeOf(tmp_ / "home"), 0700u);
  std::string dir = tmp_ / "home/user/local";
  EXPECT_EQ(ModeOf(dir), 0700u);
  // Each byte of the name becomes two hexadecimal digits: p is 70, e is 65. Characters with a
  // meaning in paths, such as a dot or a slash, therefore never reach the file system.
  std::string file = dir + "/70657273697374.key";  // hexadecimal of "persist"
  EXPECT_EQ(ModeOf(file), 0600u);

  HCRYPTPROV again = 0;
  EXPECT_FALSE(a_.CryptAcquireContextW(&again, u"persist", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET));
  EXPECT_EQ(plat::GetLastError(), NTE_EXISTS);
  // Names cannot reach outside the folder.
  ASSERT_TRUE(a_.CryptAcquireContextW(&again, u"../../escape", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  a_.CryptReleaseContext(again, 0);
  EXPECT_NE(access((tmp_ / "escape.key").c_str(), F_OK), 0);

  EXPECT_TRUE(a_.CryptAcquireContextW(&again, u"persist", nullptr, PROV_GOST_2012_256, CRYPT_DELETEKEYSET));
  // Deleting opens nothing, so the call sets the handle to 0, although the variable still held the
  // released one from before.
  EXPECT_EQ(again, 0u);
  EXPECT_FALSE(a_.CryptAcquireContextW(&again, u"persist", nullptr, PROV_GOST_2012_256, 0));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_KEYSET);
  a_.CryptDestroyKey(k);
  a_.CryptReleaseContext(p, 0);
}

TEST_F(CapiTest, KeyCertificateStaysInTheContainer) {
  HCRYPTPROV p = Acquire(u"with-cert", PROV_RSA_FULL, CRYPT_NEWKEYSET);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(a_.CryptGenKey(p, AT_KEYEXCHANGE, 1024u << 16, &k));
  DWORD n = 0;
  EXPECT_FALSE(a_.CryptGetKeyParam(k, KP_CERTIFICATE, nullptr, &n, 0));
  EXPECT_EQ(plat::GetLastError(), NTE_NOT_FOUND);
  // Any DER SEQUENCE stands for the certificate: the provider keeps it, it does not read it.
  const BYTE der[] = {0x30, 0x03, 0x02, 0x01, 0x07, 0xEE};
  ASSERT_TRUE(a_.CryptSetKeyParam(k, KP_CERTIFICATE, der, 0));
  a_.CryptDestroyKey(k);
  a_.CryptReleaseContext(p, 0);

  // Opening the container again makes the certificate come from storage and not from the key
  // object that was just destroyed.
  p = Acquire(u"with-cert", PROV_RSA_FULL, 0);
  ASSERT_TRUE(a_.CryptGetUserKey(p, AT_KEYEXCHANGE, &k));
  BYTE got[16] = {};
  n = sizeof got;
  ASSERT_TRUE(a_.CryptGetKeyParam(k, KP_CERTIFICATE, got, &n, 0)) << std::hex << plat::GetLastError();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), n), std::string(reinterpret_cast<const char*>(der), 5));
  a_.CryptDestroyKey(k);
  a_.CryptReleaseContext(p, 0);
}

TEST_F(CapiTest, ContainerEnumerationWithReadersAndUniqueNames) {
  std::system(("mkdir -p '" + (tmp_ / "home") + "'").c_str());
  WriteText(tmp_ / "home/capi.ini", "[Readers]\nZr Token 0\n");
  // One local container and one on a reader. The form \\.\READER\NAME puts the reader before the
  // container name, and the reader must be listed in capi.ini, as the refused "No Reader" below
  // shows.
  for (const char16_t* n : {u"alpha", u"\\\\.\\Zr Token 0\\beta"}) {
    HCRYPTPROV p = Acquire(n, PROV_RSA_FULL, CRYPT_NEWKEYSET);
    a_.CryptReleaseContext(p, 0);
  }
  HCRYPTPROV bad = 0;
  EXPECT_FALSE(a_.CryptAcquireContextW(&bad, u"\\\\.\\No Reader\\x", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_KEYSET);

  HCRYPTPROV v = Acquire(nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
  // Collects the container names as a caller would: one size query, then one call per name until
  // the items run out. The extra flag chooses between plain and fully qualified names.
  auto list = [&](DWORD extra) {
    std::vector<std::string> names;
    DWORD cb = 0;
    EXPECT_TRUE(a_.CryptGetProvParam(v, PP_ENUMCONTAINERS, nullptr, &cb, CRYPT_FIRST | extra));
    // The buffer is sized once and used for every name, so the size query has to cover the longest
    // name and not just the first.
    std::string buf(cb, '\0');
    DWORD flags = CRYPT_FIRST | extra;
    for (;;) {
      DWORD n = cb;
      if (!a_.CryptGetProvParam(v, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &n, flags)) {
        EXPECT_EQ(plat::GetLastError(), CAPI_ERROR_NO_MORE_ITEMS);
        break;
      }
      // c_str stops at the terminator, which drops whatever a longer name left further on in the
      // shared buffer.
      names.emplace_back(buf.c_str());
      // CRYPT_FIRST is dropped after the first name; keeping it would restart the enumeration and
      // the loop would never end.
      flags = extra;
    }
    // Sorting makes the result independent of the storage order. A backslash sorts before the
    // letters, so the qualified name comes before "alpha" below.
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(list(0), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(list(CRYPT_FQCN), (std::vector<std::string>{"\\\\.\\Zr Token 0\\beta", "alpha"}));
  DWORD cb = 0;
  ASSERT_TRUE(a_.CryptGetProvParam(v, PP_ENUMREADERS, nullptr, &cb, CRYPT_FIRST));
  std::string reader(cb, '\0');
  ASSERT_TRUE(a_.CryptGetProvParam(v, PP_ENUMREADERS, reinterpret_cast<BYTE*>(reader.data()), &cb, CRYPT_FIRST));
  EXPECT_STREQ(reader.c_str(), "Zr Token 0");
  a_.CryptReleaseContext(v, 0);

  // The reader name is given in lower case and still matches; the unique name below comes back in
  // the spelling of capi.ini.
  HCRYPTPROV b = Acquire(u"\\\\.\\zr token 0\\beta", PROV_RSA_FULL, 0);
  char name[256];
  cb = sizeof name;
  ASSERT_TRUE(a_.CryptGetProvParam(b, PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(name), &cb, 0));
  // rfind with position 0 tests for a prefix. What follows the # is left open, because it is
  // specific to the container.
  EXPECT_EQ(std::string(name).rfind("\\\\.\\Zr Token 0\\beta#", 0), 0u) << name;
  // The previous call replaced cb with the length it wrote, so the full buffer size is set again
  // before the next query.
  cb = sizeof name;
  ASSERT_TRUE(a_.CryptGetProvParam(b, PP_NAME, reinterpret_cast<BYTE*>(name), &cb, 0));
  EXPECT_STREQ(name, "Microsoft Base Cryptographic Provider v1.0");
  a_.CryptReleaseContext(b, 0);
}

// A reader with a medium names its containers by the medium; parameter 111 is the fully
// qualified container name.
TEST_F(CapiTest, ReaderMediaNameTheirContainers) {
  std::system(("mkdir -p '" + (tmp_ / "home") + "'").c_str());
  // The text after the equals sign is the medium in the reader. "Plain 0" has none, which gives
  // the second naming form to compare with.
  WriteText(tmp_ / "home/capi.ini", "[Readers]\neToken 3=ETOKEN_00A1\nPlain 0\n");
  auto text = [&](HCRYPTPROV h, DWORD param) {
    char buf[256] = {};
    DWORD cb = sizeof buf;
    EXPECT_TRUE(a_.CryptGetProvParam(h, param, reinterpret_cast<BYTE*>(buf), &cb, 0)) << param;
    return std::string(buf);
  };
  HCRYPTPROV m = Acquire(u"\\\\.\\etoken 3\\k1", PROV_RSA_FULL, CRYPT_NEWKEYSET);
  // With a medium the unique name starts with SCARD and the medium and does not mention the
  // reader. The reader without one keeps the \\.\READER\NAME# form.
  EXPECT_EQ(text(m, PP_UNIQUE_CONTAINER).rfind("SCARD\\ETOKEN_00A1\\", 0), 0u) << text(m, PP_UNIQUE_CONTAINER);
  EXPECT_EQ(text(m, 111), "\\\\.\\eToken 3\\k1");
  HCRYPTPROV p = Acquire(u"\\\\.\\Plain 0\\k2", PROV_RSA_FULL, CRYPT_NEWKEYSET);
  EXPECT_EQ(text(p, PP_UNIQUE_CONTAINER).rfind("\\\\.\\Plain 0\\k2#", 0), 0u);
  HCRYPTPROV l = Acquire(u"k3", PROV_RSA_FULL, CRYPT_NEWKEYSET);
  // A local container has no reader, and the answer is an empty string with a successful call, not
  // an error.
  EXPECT_EQ(text(l, 111), "");
  // Hashing on a display device is accepted before the hash is finished.
  HCRYPTHASH h = 0;
  ASSERT_TRUE(a_.CryptCreateHash(l, CALG_SHA1, 0, 0, &h));
  BYTE one = 1;
  EXPECT_TRUE(a_.CryptSetHashParam(h, 20, &one, 0));
  a_.CryptDestroyHash(h);
  for (HCRYPTPROV x : {m, p, l}) a_.CryptReleaseContext(x, 0);
}

// A session key wrapped with another one comes back with the same material; a named
// verification container lives in memory; a container's key keeps its certificate.
TEST_F(CapiTest, WrappedSessionKeysMemoryContainersAndKeyCertificates) {
  HCRYPTPROV p = Acquire(u"wrap", PROV_RSA_FULL, CRYPT_NEWKEYSET, u"Microsoft Enhanced Cryptographic Provider v1.0");
  HCRYPTKEY wrap = 0, inner = 0, back = 0, wrong = 0;
  ASSERT_TRUE(a_.CryptGenKey(p, CALG_RC4, CRYPT_EXPORTABLE, &wrap));
  ASSERT_TRUE(a_.CryptGenKey(p, CALG_RC4, CRYPT_EXPORTABLE, &inner));
  ASSERT_TRUE(a_.CryptGenKey(p, CALG_RC4, CRYPT_EXPORTABLE, &wrong));
  DWORD n = 0;
  ASSERT_TRUE(a_.CryptExportKey(inner, wrap, SYMMETRICWRAPKEYBLOB, 0, nullptr, &n));
  Bytes blob(n);
  ASSERT_TRUE(a_.CryptExportKey(inner, wrap, SYMMETRICWRAPKEYBLOB, 0, blob.data(), &n));
  ASSERT_TRUE(a_.CryptImportKey(p, blob.data(), n, wrap, 0, &back));
  // Encrypts the same five bytes from a fresh local buffer on every call. Key handles hide their
  // material, so equal output is how two keys are compared here.
  auto enc = [&](HCRYPTKEY k) {
    Bytes d = {'p', 'l', 'a', 'i', 'n'};
    DWORD len = DWORD(d.size());
    EXPECT_TRUE(a_.CryptEncrypt(k, 0, 1, 0, d.data(), &len, len));
    return d;
  };
  EXPECT_EQ(enc(inner), enc(back));
  // Another wrap key does not unwrap it.
  HCRYPTKEY other = 0;
  // A failed import makes no key, so other is not among the handles destroyed below.
  EXPECT_FALSE(a_.CryptImportKey(p, blob.data(), n, wrong, 0, &other));
  for (HCRYPTKEY k : {wrap, inner, back, wrong}) a_.CryptDestroyKey(k);

  HCRYPTPROV m = 0;
  // CRYPT_NEWKEYSET together with CRYPT_VERIFYCONTEXT gives a container that has a name but no
  // file.
  ASSERT_TRUE(a_.CryptAcquireContextW(&m, u"in memory", nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET));
  HCRYPTKEY mk = 0;
  ASSERT_TRUE(a_.CryptGenKey(m, AT_KEYEXCHANGE, 0, &mk));
  a_.CryptDestroyKey(mk);
  // The first handle was destroyed, yet the pair is found again: it belongs to the container and
  // lasts as long as the provider handle does.
  ASSERT_TRUE(a_.CryptGetUserKey(m, AT_KEYEXCHANGE, &mk));
  a_.CryptDestroyKey(mk);
  a_.CryptReleaseContext(m, 0);
  HCRYPTPROV gone = 0;
  // Once the provider handle is released the name is unknown, which shows that nothing was stored.
  EXPECT_FALSE(a_.CryptAcquireContextW(&gone, u"in memory", nullptr, PROV_RSA_FULL, 0));

  HCRYPTKEY pair = 0;
  ASSERT_TRUE(a_.CryptGenKey(p, AT_KEYEXCHANGE, 0, &pair));
  const BYTE cert[] = {0x30, 0x03, 0x02, 0x01, 0x07};
  ASSERT_TRUE(a_.CryptSetKeyParam(pair, KP_CERTIFICATE, cert, 0));
  a_.CryptDestroyKey(pair);
  // Key and provider are both closed before the certificate is read, so it must come from the
  // stored container.
  a_.CryptReleaseContext(p, 0);
  p = Acquire(u"wrap", PROV_RSA_FULL, 0, u"Microsoft Enhanced Cryptographic Provider v1.0");
  ASSERT_TRUE(a_.CryptGetUserKey(p, AT_KEYEXCHANGE, &pair));
  BYTE got[16];
  n = sizeof got;
  ASSERT_TRUE(a_.CryptGetKeyParam(pair, KP_CERTIFICATE, got, &n, 0));
  EXPECT_EQ(Bytes(got, got + n), Bytes(cert, cert + sizeof cert));
  a_.CryptDestroyKey(pair);
  a_.CryptReleaseContext(p, 0);
}

TEST_F(CapiTest, AlgorithmEnumerationAndVersion) {
  HCRYPTPROV p = Acquire(nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT);
  std::vector<ALG_ID> algs;
  DWORD flags = CRYPT_FIRST;
  PROV_ENUMALGS e;
  DWORD n = sizeof e;
  while (a_.CryptGetProvParam(p, PP_ENUMALGS, reinterpret_cast<BYTE*>(&e), &n, flags)) {
    algs.push_back(e.aiAlgid);
    // The first call starts the list and the later ones move on; with CRYPT_FIRST left in place
    // the loop would see the first algorithm for ever.
    flags = CRYPT_NEXT;
  }
  // One hash and one signature algorithm stand for the whole list, so adding algorithms does not
  // break this test.
  EXPECT_NE(std::find(algs.begin(), algs.end(), CALG_GR3411_2012_256), algs.end());
  EXPECT_NE(std::find(algs.begin(), algs.end(), CALG_GR3410_12_256), algs.end());
  DWORD version = 0;
  n = 4;
  EXPECT_TRUE(a_.CryptGetProvParam(p, PP_VERSION, reinterpret_cast<BYTE*>(&version), &n, 0));
  EXPECT_NE(version, 0u);
  a_.CryptReleaseContext(p, 0);
}

TEST_F(CapiTest, FailSwitchSetsTheNamedErrorIncludingZero) {
  HCRYPTPROV p = Acquire(nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
  BYTE buf[16];
  // Each entry names a function and the error it must fail with. The variable is set after the
  // provider was acquired and still takes effect, so it is read when a function is called and not
  // when the library is loaded.
  setenv("ZRS_CAPI_FAIL", "CryptGenRandom=0x80090020,CryptCreateHash=0", 1);
  EXPECT_FALSE(a_.CryptGenRandom(p, sizeof buf, buf));
  EXPECT_EQ(plat::GetLastError(), NTE_FAIL);
  HCRYPTHASH h = 0;
  // A value other than 0 is set first. Otherwise the final check could pass just because the last
  // error was already 0, without the switch having written it.
  plat::SetLastError(5);
  EXPECT_FALSE(a_.CryptCreateHash(p, CALG_SHA1, 0, 0, &h));
  EXPECT_EQ(plat::GetLastError(), 0u);
  // The environment belongs to the whole process, so the variable is removed before later tests
  // run. The call that follows shows that the same function works again at once.
  unsetenv("ZRS_CAPI_FAIL");
  EXPECT_TRUE(a_.CryptGenRandom(p, sizeof buf, buf));
  a_.CryptReleaseContext(p, 0);
}

TEST_F(CapiTest, NullPointersAreErrorsNotCrashes) {
  EXPECT_FALSE(a_.CryptAcquireContextW(nullptr, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(plat::GetLastError(), CAPI_ERROR_INVALID_PARAMETER);
  HCRYPTPROV p = Acquire(nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
  EXPECT_FALSE(a_.CryptGetProvParam(p, PP_NAME, nullptr, nullptr, 0));
  EXPECT_FALSE(a_.CryptImportKey(p, nullptr, 0, 0, 0, nullptr));
  HCRYPTKEY k = 0;
  // Four bytes are half of the 8-byte BLOBHEADER. The import must check the length before it reads
  // the algorithm field, which would lie beyond the end.
  EXPECT_FALSE(a_.CryptImportKey(p, reinterpret_cast<const BYTE*>("\x06\x02\0\0"), 4, 0, 0, &k));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_DATA);
  EXPECT_FALSE(a_.CryptGenKey(p, 0x1234, 0, &k));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_ALGID);
  a_.CryptReleaseContext(p, 0);
}

// Uses no fixture, because it loads a separate build of the library from its own folder and
// resolves names in it directly.
TEST(CapiVariant, LackingBuildMissesExactlyTheNamedEntryPoints) {
  std::u16string dir = plat::GetSelfModuleDir() + u"capi_lacking/";
  plat::HMODULE lib = plat::LoadLibrary(dir + u"advapi32.dll");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(plat::GetProcAddress(lib, "CryptEnumProvidersW"), nullptr);
  // Asked for right after the first failed lookup, so the code belongs to that lookup and not to
  // the next one.
  EXPECT_EQ(plat::GetLastError(), plat::kErrorProcNotFound);
  EXPECT_EQ(plat::GetProcAddress(lib, "CryptSignHashW"), nullptr);
  // Two entry points that must still be there. Without them, a library that exports nothing at all
  // would pass the checks above.
  EXPECT_NE(plat::GetProcAddress(lib, "CryptAcquireContextW"), nullptr);
  EXPECT_NE(plat::GetProcAddress(lib, "CryptGenRandom"), nullptr);
  plat::FreeLibrary(lib);
}
