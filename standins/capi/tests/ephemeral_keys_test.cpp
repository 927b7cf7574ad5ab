// Session keys wrapped with other session keys, and private keys imported into verification
// contexts, which live in memory only.
#include <filesystem>

#include "capi_fixture.h"

using namespace capitest;

namespace {

// The tests check that a session key wrapped under a password-derived key imports only under that
// same key, and that a private key imported into a verification context works there without adding
// files. The first test goes through export, import and a cross-decryption; the second moves a key
// pair out of a named container as blobs, deletes the container, and then signs and verifies in
// the context.
const std::string kEphemeralData = "ключ на диске";

class EphemeralKeys : public CapiTest {
 protected:
  // Equal passwords give equal keys, since the key is derived from the MD5 of the password bytes.
  // Checks are EXPECT because ASSERT cannot be used in a function that returns a value. The caller
  // destroys the key.
  HCRYPTKEY PasswordKey(HCRYPTPROV p, const std::string& password) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(a_.CryptCreateHash(p, CALG_MD5, 0, 0, &h));
    EXPECT_TRUE(a_.CryptHashData(h, reinterpret_cast<const BYTE*>(password.data()), DWORD(password.size()), 0));
    HCRYPTKEY k = 0;
    EXPECT_TRUE(a_.CryptDeriveKey(p, CALG_RC4, h, CRYPT_EXPORTABLE, &k)) << std::hex << plat::GetLastError();
    a_.CryptDestroyHash(h);
    return k;
  }
  size_t FilesUnderHome() {
    size_t n = 0;
    std::error_code ec;
    // With the error code passed, a folder that does not exist gives an empty walk and a count of
    // 0 instead of an exception.
    for (auto& e : std::filesystem::recursive_directory_iterator(tmp_ / "home", ec))
      if (e.is_regular_file()) ++n;
    return n;
  }
};

TEST_F(EphemeralKeys, WrappedSessionKeyComesBackOnlyUnderItsWrappingKey) {
  HCRYPTPROV p = Acquire(nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
  HCRYPTKEY master = 0;
  ASSERT_TRUE(a_.CryptGenKey(p, CALG_RC4, CRYPT_EXPORTABLE, &master));
  HCRYPTKEY right = PasswordKey(p, "secret");
  Bytes blob = Export(master, SYMMETRICWRAPKEYBLOB, right);
  EXPECT_EQ(reinterpret_cast<BLOBHEADER*>(blob.data())->bType, SYMMETRICWRAPKEYBLOB);

  HCRYPTKEY back = 0;
  ASSERT_TRUE(a_.CryptImportKey(p, blob.data(), DWORD(blob.size()), right, 0, &back)) << std::hex << plat::GetLastError();
  // The imported key is the same key: what one encrypts the other decrypts.
  std::string text = kEphemeralData;
  DWORD n = DWORD(text.size());
  // RC4 is a stream cipher, so the ciphertext is as long as the text and the buffer needs no room
  // for padding.
  ASSERT_TRUE(a_.CryptEncrypt(master, 0, 1, 0, reinterpret_cast<BYTE*>(text.data()), &n, n));
  EXPECT_NE(text, kEphemeralData);
  ASSERT_TRUE(a_.CryptDecrypt(back, 0, 1, 0, reinterpret_cast<BYTE*>(text.data()), &n));
  EXPECT_EQ(text, kEphemeralData);

  // Only the case of one letter differs, which is enough to change the hash and so the derived
  // key.
  HCRYPTKEY wrong = PasswordKey(p, "Secret");
  HCRYPTKEY none = 0;
  EXPECT_FALSE(a_.CryptImportKey(p, blob.data(), DWORD(blob.size()), wrong, 0, &none));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_DATA);
  Bytes damaged = blob;
  // One flipped bit leaves the length unchanged, so the import has to fail on content even under
  // the right key.
  damaged.back() ^= 1;
  EXPECT_FALSE(a_.CryptImportKey(p, damaged.data(), DWORD(damaged.size()), right, 0, &none));
  for (HCRYPTKEY k : {master, right, back, wrong}) a_.CryptDestroyKey(k);
  a_.CryptReleaseContext(p, 0);
}

TEST_F(EphemeralKeys, PrivateKeyInVerificationContextSignsAndLeavesNothingBehind) {
  for (DWORD type : {DWORD(PROV_RSA_FULL), DWORD(PROV_GOST_2012_256)}) {
    SCOPED_TRACE(type);
    HCRYPTPROV src = Acquire(u"source", type, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(a_.CryptGenKey(src, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &key));
    Bytes priv = Export(key, PRIVATEKEYBLOB);
    Bytes pub = Export(key, PUBLICKEYBLOB);
    a_.CryptDestroyKey(key);
    a_.CryptReleaseContext(src, 0);
    HCRYPTPROV gone = 0;
    // The container goes before the files are counted, leaving the key pair only in the two blobs.
    ASSERT_TRUE(a_.CryptAcquireContextW(&gone, u"source", nullptr, type, CRYPT_DELETEKEYSET));
    size_t before = FilesUnderHome();

    HCRYPTPROV v = Acquire(nullptr, type, CRYPT_VERIFYCONTEXT);
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(a_.CryptImportKey(v, priv.data(), DWORD(priv.size()), 0, 0, &imported)) << std::hex << plat::GetLastError();
    // This closes the handle only; the context must still find the key by its spec below.
    a_.CryptDestroyKey(imported);
    HCRYPTKEY user = 0;
    ASSERT_TRUE(a_.CryptGetUserKey(v, AT_KEYEXCHANGE, &user)) << std::hex << plat::GetLastError();
    a_.CryptDestroyKey(user);
    ALG_ID hashAlg = type == PROV_RSA_FULL ? CALG_SHA1 : CALG_GR3411_2012_256;
    Bytes sig = Sign(v, hashAlg, kEphemeralData, AT_KEYEXCHANGE);
    HCRYPTKEY pubKey = 0;
    // The public half comes from the source container, so a good signature shows that the imported
    // private key is its pair.
    ASSERT_TRUE(a_.CryptImportKey(v, pub.data(), DWORD(pub.size()), 0, 0, &pubKey));
    EXPECT_TRUE(Verify(v, hashAlg, kEphemeralData, sig, pubKey));
    a_.CryptDestroyKey(pubKey);
    // Counted while the context is still open, before its release could tidy anything away.
    EXPECT_EQ(FilesUnderHome(), before) << "the imported key reached the disk";
    a_.CryptReleaseContext(v, 0);

    // A new verification context starts without keys.
    HCRYPTPROV fresh = Acquire(nullptr, type, CRYPT_VERIFYCONTEXT);
    EXPECT_FALSE(a_.CryptGetUserKey(fresh, AT_KEYEXCHANGE, &user));
    a_.CryptReleaseContext(fresh, 0);
  }
}

}  // namespace
