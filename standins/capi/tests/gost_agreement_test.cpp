// GOST agreement keys: a private key generated in a verification context moves into a container
// through ephemeral keys, VKO agreement and an export-wrapped PRIVATEKEYBLOB; the agreement is
// the GOST engine's VKO on the same keys, checked with OpenSSL's tools.
#include "capi_fixture.h"

using namespace capitest;

namespace {

const std::string kAgreementData = "перевод ключа";

struct Family {
  DWORD type;
  ALG_ID pair, ephem, exportAlg, hash;
  const char* dhOid;
  const char16_t* container;
};
const Family kFamilies[] = {
    {PROV_GOST_2001_DH, CALG_DH_EL_SF, CALG_DH_EL_EPHEM, CALG_PRO_EXPORT, CALG_GR3411, "1.2.643.2.2.35.1", u"gost 2001"},
    {PROV_GOST_2012_256, CALG_DH_GR3410_12_256_SF, CALG_DH_GR3410_12_256_EPHEM, CALG_PRO12_EXPORT,
     CALG_GR3411_2012_256, "1.2.643.2.2.35.1", u"gost 2012 256"},
    {PROV_GOST_2012_512, CALG_DH_GR3410_12_512_SF, CALG_DH_GR3410_12_512_EPHEM, CALG_PRO12_EXPORT,
     CALG_GR3411_2012_512, "1.2.643.7.1.2.1.2.1", u"gost 2012 512"},
};

class GostAgreement : public CapiTest {
 protected:
  HCRYPTKEY Gen(HCRYPTPROV p, ALG_ID alg, DWORD flags) {
    HCRYPTKEY k = 0;
    EXPECT_TRUE(a_.CryptGenKey(p, alg, flags, &k)) << std::hex << plat::GetLastError();
    return k;
  }
  std::string Text(HCRYPTKEY k, DWORD param) {
    DWORD n = 0;
    if (!a_.CryptGetKeyParam(k, param, nullptr, &n, 0)) return "error " + std::to_string(plat::GetLastError());
    std::string s(n, '\0');
    EXPECT_TRUE(a_.CryptGetKeyParam(k, param, reinterpret_cast<BYTE*>(s.data()), &n, 0));
    EXPECT_EQ(s.back(), '\0');
    return s.substr(0, s.find('\0'));
  }
  // The agreement of `own` with the public key of `peer`, set to the export algorithm.
  HCRYPTKEY Agree(HCRYPTPROV p, HCRYPTKEY own, HCRYPTKEY peer, ALG_ID exportAlg) {
    Bytes pub = Export(peer, PUBLICKEYBLOB);
    HCRYPTKEY k = 0;
    EXPECT_TRUE(a_.CryptImportKey(p, pub.data(), DWORD(pub.size()), own, 0, &k)) << std::hex << plat::GetLastError();
    if (exportAlg) {
      EXPECT_TRUE(a_.CryptSetKeyParam(k, KP_ALGID, reinterpret_cast<BYTE*>(&exportAlg), 0));
    }
    return k;
  }
  BOOL Import(HCRYPTPROV p, const Bytes& blob, HCRYPTKEY with, HCRYPTKEY* out) {
    return a_.CryptImportKey(p, blob.data(), DWORD(blob.size()), with, 0, out);
  }
};

TEST_F(GostAgreement, PrivateKeyMovesIntoContainerOnlyUnderTheRightAgreement) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.type);
    HCRYPTPROV temp = Acquire(nullptr, f.type, CRYPT_VERIFYCONTEXT);
    HCRYPTKEY key = Gen(temp, f.pair, CRYPT_EXPORTABLE);
    HCRYPTPROV target = Acquire(f.container, f.type, CRYPT_NEWKEYSET);
    HCRYPTKEY receiver = Gen(target, f.ephem, CRYPT_EXPORTABLE | CRYPT_PREGEN);
    HCRYPTKEY sender = Gen(temp, f.ephem, CRYPT_EXPORTABLE);
    // A pre-generated key takes the sender's parameter sets and is made by KP_X.
    EXPECT_EQ(Text(sender, KP_DHOID), f.dhOid);
    for (DWORD param : {KP_HASHOID, KP_DHOID}) {
      std::string v = Text(sender, param);
      ASSERT_TRUE(a_.CryptSetKeyParam(receiver, param, reinterpret_cast<const BYTE*>(v.c_str()), 0));
    }
    Bytes none;
    DWORD n = 0;
    EXPECT_FALSE(a_.CryptExportKey(receiver, 0, PUBLICKEYBLOB, 0, nullptr, &n));
    ASSERT_TRUE(a_.CryptSetKeyParam(receiver, KP_X, nullptr, 0)) << std::hex << plat::GetLastError();
    EXPECT_EQ(Text(receiver, KP_DHOID), Text(sender, KP_DHOID));
    EXPECT_EQ(Text(receiver, KP_HASHOID), Text(sender, KP_HASHOID));

    HCRYPTKEY targetAgree = Agree(target, receiver, sender, f.exportAlg);
    HCRYPTKEY tempAgree = Agree(temp, sender, receiver, f.exportAlg);
    Bytes blob = Export(key, PRIVATEKEYBLOB, tempAgree);
    BYTE param107[20] = {4};
    EXPECT_TRUE(a_.CryptSetProvParam(target, 107, param107, 0)) << std::hex << plat::GetLastError();

    // Another party's agreement and a damaged blob are refused; nothing reaches the container.
    HCRYPTKEY stranger = Gen(target, f.ephem, 0);
    HCRYPTKEY wrongAgree = Agree(target, stranger, sender, f.exportAlg);
    HCRYPTKEY out = 0;
    EXPECT_FALSE(Import(target, blob, wrongAgree, &out));
    EXPECT_EQ(plat::GetLastError(), NTE_BAD_DATA);
    Bytes damaged = blob;
    damaged[damaged.size() / 2 + 12] ^= 0x20;
    EXPECT_FALSE(Import(target, damaged, targetAgree, &out));
    EXPECT_FALSE(a_.CryptGetUserKey(target, AT_KEYEXCHANGE, &out));

    ASSERT_TRUE(Import(target, blob, targetAgree, &out)) << std::hex << plat::GetLastError();
    a_.CryptDestroyKey(out);
    for (HCRYPTKEY k : {receiver, sender, targetAgree, tempAgree, stranger, wrongAgree}) a_.CryptDestroyKey(k);
    a_.CryptReleaseContext(target, 0);

    // The container now holds the key: it signs, the generated key's public half verifies it,
    // and it does not leave the container again (imported without CRYPT_EXPORTABLE).
    HCRYPTPROV reopened = Acquire(f.container, f.type, 0);
    HCRYPTKEY user = 0;
    ASSERT_TRUE(a_.CryptGetUserKey(reopened, AT_KEYEXCHANGE, &user));
    EXPECT_EQ(Export(user, PUBLICKEYBLOB), Export(key, PUBLICKEYBLOB));
    EXPECT_FALSE(a_.CryptExportKey(user, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
    EXPECT_EQ(plat::GetLastError(), NTE_BAD_KEY_STATE);
    Bytes sig = Sign(reopened, f.hash, kAgreementData, AT_KEYEXCHANGE);
    Bytes pub = Export(key, PUBLICKEYBLOB);
    HCRYPTKEY pubKey = 0;
    ASSERT_TRUE(a_.CryptImportKey(temp, pub.data(), DWORD(pub.size()), 0, 0, &pubKey));
    EXPECT_TRUE(Verify(temp, f.hash, kAgreementData, sig, pubKey));
    for (HCRYPTKEY k : {user, pubKey, key}) a_.CryptDestroyKey(k);
    a_.CryptReleaseContext(reopened, 0);
    a_.CryptReleaseContext(temp, 0);
  }
}

// The key encryption key is OpenSSL's VKO of the two keys with the blob's UKM, and the wrap is
// GOST 28147-89 CFB under it: openssl pkeyutl -derive and openssl enc -gost89 read the blob.
TEST_F(GostAgreement, WrapIsOpenSslVkoAndGost89) {
  for (const Family& f : {kFamilies[0], kFamilies[1]}) {
    SCOPED_TRACE(f.type);
    HCRYPTPROV mine = Acquire(f.container, f.type, CRYPT_NEWKEYSET);
    HCRYPTKEY own = Gen(mine, AT_KEYEXCHANGE, CRYPT_EXPORTABLE);
    HCRYPTPROV v = Acquire(nullptr, f.type, CRYPT_VERIFYCONTEXT);
    HCRYPTKEY peer = Gen(v, f.ephem, 0);
    HCRYPTKEY moved = Gen(v, f.pair, CRYPT_EXPORTABLE);
    HCRYPTKEY agree = Agree(mine, own, peer, f.exportAlg);
    Bytes wrapped = Export(moved, PRIVATEKEYBLOB, agree);
    Bytes plain = Export(moved, PRIVATEKEYBLOB);
    ASSERT_GT(wrapped.size(), 24u);
    EXPECT_EQ(Bytes(wrapped.begin(), wrapped.begin() + 8), Bytes(plain.begin(), plain.begin() + 8));

    Bytes ownBlob = Export(own, PRIVATEKEYBLOB);
    WriteFile(tmp_ / "own.p8", Bytes(ownBlob.begin() + 8, ownBlob.end()));
    DWORD n = 0;
    ASSERT_TRUE(a_.CryptGetKeyParam(peer, 107, nullptr, &n, 0));
    Bytes spki(n);
    ASSERT_TRUE(a_.CryptGetKeyParam(peer, 107, spki.data(), &n, 0));
    WriteFile(tmp_ / "peer.der", spki);
    std::string ukm = HexOf(Bytes(wrapped.begin() + 16, wrapped.begin() + 24));
    WriteFile(tmp_ / "wrapped.bin", Bytes(wrapped.begin() + 24, wrapped.end()));
    ASSERT_EQ(Shell("openssl pkeyutl -engine gost -derive -inkey " + tmp_ / "own.p8" + " -keyform DER -peerkey " +
                    tmp_ / "peer.der" + " -peerform DER -pkeyopt ukmhex:" + ukm + " -out " + tmp_ / "kek.bin"),
              0);
    Bytes kek = ReadFile(tmp_ / "kek.bin");
    ASSERT_GE(kek.size(), 32u);
    kek.resize(32);
    ASSERT_EQ(Shell("openssl enc -engine gost -d -gost89 -K " + HexOf(kek) + " -iv " + ukm + " -in " +
                    tmp_ / "wrapped.bin" + " -out " + tmp_ / "unwrapped.bin"),
              0);
    Bytes unwrapped = ReadFile(tmp_ / "unwrapped.bin");
    Bytes pkcs8(plain.begin() + 8, plain.end());
    ASSERT_EQ(unwrapped.size(), pkcs8.size() + 8);  // the key and its check value
    EXPECT_EQ(Bytes(unwrapped.begin(), unwrapped.begin() + pkcs8.size()), pkcs8);
    for (HCRYPTKEY k : {own, peer, moved, agree}) a_.CryptDestroyKey(k);
    a_.CryptReleaseContext(v, 0);
    a_.CryptReleaseContext(mine, 0);
  }
}

TEST_F(GostAgreement, ParameterSetsAndRefusals) {
  HCRYPTPROV v = Acquire(nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT);
  HCRYPTKEY made = Gen(v, CALG_DH_EL_EPHEM, 0);
  EXPECT_EQ(Text(made, KP_HASHOID), "1.2.643.2.2.30.1");
  EXPECT_EQ(Text(made, KP_DHOID), "1.2.643.2.2.35.1");
  const char* setB = "1.2.643.2.2.35.2";
  // Parameter sets belong to a key once it exists; KP_X makes a pre-generated key only once.
  EXPECT_FALSE(a_.CryptSetKeyParam(made, KP_DHOID, reinterpret_cast<const BYTE*>(setB), 0));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_KEY_STATE);
  EXPECT_FALSE(a_.CryptSetKeyParam(made, KP_X, nullptr, 0));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_KEY_STATE);
  DWORD n = 0;
  EXPECT_FALSE(a_.CryptExportKey(made, 0, PRIVATEKEYBLOB, 0, nullptr, &n)) << "ephemeral keys never leave";

  HCRYPTKEY pregen = Gen(v, CALG_DH_EL_EPHEM, CRYPT_PREGEN);
  EXPECT_FALSE(a_.CryptGetKeyParam(pregen, KP_KEYLEN, nullptr, &n, 0));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_KEY_STATE);
  EXPECT_FALSE(a_.CryptSetKeyParam(pregen, KP_DHOID, reinterpret_cast<const BYTE*>("not an oid"), 0));
  const char* foreign = "1.2.643.7.1.2.1.2.1";  // a GOST R 34.10-2012 512-bit set
  ASSERT_TRUE(a_.CryptSetKeyParam(pregen, KP_DHOID, reinterpret_cast<const BYTE*>(foreign), 0));
  EXPECT_FALSE(a_.CryptSetKeyParam(pregen, KP_X, nullptr, 0));
  ASSERT_TRUE(a_.CryptSetKeyParam(pregen, KP_DHOID, reinterpret_cast<const BYTE*>(setB), 0));
  ASSERT_TRUE(a_.CryptSetKeyParam(pregen, KP_X, nullptr, 0)) << std::hex << plat::GetLastError();
  EXPECT_EQ(Text(pregen, KP_DHOID), setB);

  // Keys of different parameter sets agree on nothing.
  Bytes pubB = Export(pregen, PUBLICKEYBLOB);
  HCRYPTKEY k = 0;
  EXPECT_FALSE(a_.CryptImportKey(v, pubB.data(), DWORD(pubB.size()), made, 0, &k));
  // An agreement key wraps only once it is set to the export algorithm.
  HCRYPTKEY other = Gen(v, CALG_DH_EL_EPHEM, 0);
  HCRYPTKEY agree = Agree(v, made, other, 0);
  HCRYPTKEY pair = Gen(v, CALG_DH_EL_SF, CRYPT_EXPORTABLE);
  EXPECT_FALSE(a_.CryptExportKey(pair, agree, PRIVATEKEYBLOB, 0, nullptr, &n));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_ALGID);
  ALG_ID bogus = CALG_RC4;
  EXPECT_FALSE(a_.CryptSetKeyParam(agree, KP_ALGID, reinterpret_cast<BYTE*>(&bogus), 0));
  // A pair of a verification context leaves as a PRIVATEKEYBLOB only when made exportable.
  HCRYPTKEY fixed = Gen(v, CALG_DH_EL_SF, 0);
  EXPECT_FALSE(a_.CryptExportKey(fixed, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
  EXPECT_TRUE(a_.CryptExportKey(pair, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
  for (HCRYPTKEY x : {made, pregen, other, agree, pair, fixed}) a_.CryptDestroyKey(x);

  // Provider parameter 107 is a GOST provider's.
  BYTE value[20] = {4};
  EXPECT_TRUE(a_.CryptSetProvParam(v, 107, value, 0));
  HCRYPTPROV rsa = Acquire(nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
  EXPECT_FALSE(a_.CryptSetProvParam(rsa, 107, value, 0));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_TYPE);
  EXPECT_FALSE(a_.CryptGenKey(rsa, CALG_DH_EL_EPHEM, 0, &k));
  a_.CryptReleaseContext(rsa, 0);
  a_.CryptReleaseContext(v, 0);
}

}  // namespace
