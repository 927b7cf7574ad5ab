// Signatures and envelopes of the engine, checked with the openssl tool and an independent
// envelope reader (tools/open_envelope.py).
#include "unit_ossl_users.h"

namespace ossltest {
namespace {

using Signing = TwoUsers;

// PKCS#1 v1.5 signatures are deterministic: the same key and DigestInfo give the same bytes. That
// is why the engine's output can be compared byte for byte with the tool's instead of only being
// verified.
TEST_F(Signing, OwnFormatMatchesTheToolsPkcs1Signature) {
  std::string data = "payment order 42";
  unsigned char d[20];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string sha1(reinterpret_cast<char*>(d), 20);
  MD5(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string md5(reinterpret_cast<char*>(d), 16);
  struct {
    const char16_t* method;
    int code;
    std::string digestInfo;
  } cases[] = {
      {u"sha1", 4, DigestInfo(std::string("\x06\x05\x2B\x0E\x03\x02\x1A", 7), sha1)},
      {u"MD5", 5, DigestInfo(std::string("\x06\x08\x2A\x86\x48\x86\xF7\x0D\x02\x05", 10), md5)},
      {u"SHA", 3, ""},  // SHA-0: the tool has no SHA-0; its DigestInfo is checked in the adapter's tests
  };
  for (const auto& c : cases) {
    // Lower-case "sha1" selects the same method as the "SHA1" used further down.
    a.Set(zrs::opHashMethod, c.method);
    std::string sig = Sign(a, data);
    // The checks below read index 5 and cut at 6, so a shorter signature has to stop the test
    // first.
    ASSERT_GT(sig.size(), 6u);
    EXPECT_EQ(sig.substr(0, 5), std::string("0A1B\0", 5));
    EXPECT_EQ(static_cast<int>(sig[5]), c.code);
    if (!c.digestInfo.empty()) {
      EXPECT_EQ(Hex(sig.substr(6)), Hex(ToolSign(a, c.digestInfo))) << c.code;
    }
    std::u16string signer;
    EXPECT_EQ(Verify(b, data, sig, &signer), 0) << c.code;
    EXPECT_EQ(signer, u"0A1B");
    EXPECT_NE(Verify(b, data + "x", sig), 0);
  }
  a.Set(zrs::opSignMode, u"1");
  a.Set(zrs::opHashMethod, u"SHA1");
  // The last argument is the return code Sign should see. SHA1 is refused under mode 1 although
  // mode 0 has just accepted it.
  Sign(a, data, -30);
}

TEST_F(Signing, ShortDigestCodesAreSignedOnlyOnRequest) {
  std::string doc(300, 'd');
  a.Set(zrs::opSignMode, u"1");
  a.Set(zrs::opHashMethod, u"SHA");
  Sign(a, doc, -30);  // a signature that covers 44 of 300 bytes is not made by default
  a.Set(zrs::opLegacyHashCodes, u"1");
  std::string sig = Sign(a, doc);
  ASSERT_FALSE(sig.empty());
  // The method is again SHA, which was marked 3 under mode 0. Mode 1 together with the legacy
  // setting marks it 1, and this byte tells a verifier which digest to compute.
  EXPECT_EQ(static_cast<int>(sig[5]), 1);
  // Stored signatures of that kind keep verifying under Sign mode 0, 1 and 2, but not 3.
  for (const char16_t* mode : {u"0", u"1", u"2"}) {
    // The verifier's own mode decides whether such a signature is accepted. The signer's settings
    // play no part, as the signature was made once and stays the same through the loop.
    b.Set(zrs::opSignMode, mode);
    EXPECT_EQ(Verify(b, doc, sig), 0) << plat::Utf16ToUtf8(mode);
  }
  std::string forged = doc;
  forged[100] = 'X';  // beyond the digested prefix
  // Index 100 lies past the 44 digested bytes, so the digest does not change and the altered
  // document still verifies. A signature of this kind vouches for the first 44 bytes and nothing
  // after them.
  EXPECT_EQ(Verify(b, forged, sig), 0);
  b.Set(zrs::opSignMode, u"3");
  EXPECT_EQ(Verify(b, doc, sig), -30);
}

TEST_F(Signing, Pkcs7VerifiesWithOpenSSLCms) {
  std::string data(1000, 'p');
  // Each engine has its own mode, so both need it: A to produce PKCS#7 and B to read it.
  a.Set(zrs::opSignMode, u"4");
  b.Set(zrs::opSignMode, u"4");
  std::string sig = Sign(a, data);
  ASSERT_FALSE(sig.empty());
  WriteFile(a.tmp.path / "data.bin", data);
  WriteFile(a.tmp.path / "sig.der", sig);
  WriteFile(a.tmp.path / "ca.pem", CertPem(ca));
  // The signature does not carry the data, so the tool gets it through -content, and -binary keeps
  // it from converting line ends before digesting. The authority's certificate is given because
  // the tool also checks the signer's chain.
  EXPECT_EQ(RunQuiet("openssl cms -verify -binary -inform DER -in " + a.tmp.str() + "/sig.der -content " + a.tmp.str() +
                     "/data.bin -CAfile " + a.tmp.str() + "/ca.pem -out /dev/null"),
            0);
  std::u16string signer;
  EXPECT_EQ(Verify(b, data, sig, &signer), 0);
  EXPECT_EQ(signer, u"0A1B");
  EXPECT_NE(Verify(b, data + "!", sig), 0);

  // A signer unknown to the store, whose certificate no trusted authority issued.
  EVP_PKEY* strangerCaKey = NewRsa();
  X509* strangerCa = MakeCert({"Stranger CA", 3, -1, 30, true}, strangerCaKey, nullptr, nullptr);
  TUser c;
  c.key = NewRsa(1024);
  // With this serial the stranger's UID is also 0A1B, so a search by UID alone would find A in B's
  // store. B must refuse the signature even though that name is known to it.
  c.cert = MakeCert({"Stranger", 0x0A1B, -1, 30}, c.key, strangerCa, strangerCaKey);  // the serial of A
  WriteFile(c.tmp.path / "self.cer", CertPem(c.cert));
  WriteFile(c.tmp.path / "keys" / "0A1B.key", KeyBase64(c.key));
  c.Set(zrs::opUserSecretKey, c.tmp.u16("keys") + u"\\");
  c.Set(zrs::opUserCertificate, c.tmp.u16("self.cer"));
  c.Set(zrs::opAbonentsDir, u"");
  c.Set(zrs::opCADir, u"");
  c.Set(zrs::opCRLDir, u"");
  c.Set(zrs::opSignMode, u"4");
  std::string forged = Sign(c, data);
  ASSERT_FALSE(forged.empty());
  char16_t uid[51] = {};
  EXPECT_NE(b.engine.VerifyData(data.data(), static_cast<int32_t>(data.size()), forged.data(),
                                static_cast<int32_t>(forged.size()), uid),
            0);
  // Leaving out the validity check does not leave out the question of who signed: this call has to
  // refuse the stranger too.
  EXPECT_NE(b.engine.VerifySignWOCheckValidity(data.data(), static_cast<int32_t>(data.size()), forged.data(),
                                               static_cast<int32_t>(forged.size()), uid),
            0);
  X509_free(strangerCa);
  EVP_PKEY_free(strangerCaKey);

  // "04" signs in the own format but verifies as PKCS#7.
  a.Set(zrs::opSignMode, u"04");
  std::string own = Sign(a, data);
  EXPECT_EQ(own.substr(0, 5), std::string("0A1B\0", 5));
  b.Set(zrs::opSignMode, u"04");
  EXPECT_NE(Verify(b, data, own), 0);
}

TEST_F(Signing, RawSignatureOfSignMode5) {
  a.Set(zrs::opSignMode, u"5");
  // In this mode the setting names the key file itself, where the other tests give a folder ending
  // in a backslash.
  a.Set(zrs::opUserSecretKey, a.tmp.u16("keys/0A1B.key"));
  a.Set(zrs::opHashMethod, u"SHA1");
  std::string data = "raw";
  std::string sig = Sign(a, data);
  // 128 bytes are exactly one signature of a 1024-bit RSA key, so neither the UID nor the method
  // byte stands before it.
  EXPECT_EQ(sig.size(), 128u);
  unsigned char d[20];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  EXPECT_EQ(Hex(sig), Hex(ToolSign(a, DigestInfo(std::string("\x06\x05\x2B\x0E\x03\x02\x1A", 7),
                                                 std::string(reinterpret_cast<char*>(d), 20)))));
  // Verification reads it as the own format and fails.
  EXPECT_NE(Verify(a, data, sig), 0);
  a.Set(zrs::opUserSecretKey, u"");
  Sign(a, data, -28);
}

TEST_F(Signing, AddAndRemoveSignatureInPlace) {
  // The fill value 0xEE makes the zero check below meaningful, since zeros at the end can only
  // have been written by AddSign. The buffer needs room for the largest addition because the
  // signature is appended in place.
  std::vector<uint8_t> buf(a.engine.GetMaxSignAddition() + 16, 0xEE);
  int32_t size = 0;
  ASSERT_EQ(a.engine.AddSign(buf.data(), size, u""), 0);
  // The last four bytes record the size of the original data, which is how RemoveSignature finds
  // where the data ends. Their OR is 0 only when all four are 0.
  EXPECT_EQ(buf[size - 1] | buf[size - 2] | buf[size - 3] | buf[size - 4], 0);  // data size 0
  int32_t whole = size;
  EXPECT_EQ(b.engine.RemoveSignature(buf.data(), size, u""), 0);
  EXPECT_EQ(size, 0);

  std::string doc = "document";
  std::copy(doc.begin(), doc.end(), buf.begin());
  size = static_cast<int32_t>(doc.size());
  ASSERT_EQ(a.engine.AddSign(buf.data(), size, u""), 0);
  whole = size;
  // This turns the 'c' of "document" into 'b', so the signature no longer fits the data while all
  // the sizes remain right.
  buf[2] ^= 1;
  EXPECT_NE(b.engine.RemoveSignature(buf.data(), size, u""), 0);
  EXPECT_EQ(size, whole);  // a failed removal leaves the size
  int32_t tiny = 4;
  // Four bytes can hold no more than the trailing size field, so there is no signature to find.
  EXPECT_EQ(b.engine.RemoveSignature(buf.data(), tiny, u""), -60);
  // This is 3072 bytes for the signature and 4 for the size field behind it.
  EXPECT_EQ(a.engine.GetMaxSignAddition(), 3076);
}

TEST_F(Signing, PureSignAndHashes) {
  std::string sig = Sign(a, "x");
  int32_t len = 0;
  // The size query answers for the RSA part alone: the six bytes of UID, zero and method are
  // already taken off.
  ASSERT_EQ(a.engine.GetPureSign(sig.data(), static_cast<int32_t>(sig.size()), 1, nullptr, len), 0);
  EXPECT_EQ(len, 128);
  std::string pure(len, '\0');
  ASSERT_EQ(a.engine.GetPureSign(sig.data(), static_cast<int32_t>(sig.size()), 1, pure.data(), len), 0);
  EXPECT_EQ(pure, sig.substr(6));
  // UID buffers here have 51 places, 50 characters and a zero, so a UID of 51 characters is one
  // too long. The length 2 keeps the leading zero of the second literal.
  std::string longUid = std::string(51, 'A') + std::string("\0\x04", 2) + "sig";
  EXPECT_EQ(a.engine.GetPureSign(longUid.data(), static_cast<int32_t>(longUid.size()), 1, nullptr, len), -60);

  std::string data = "abc";
  struct {
    const char16_t* method;
    int32_t outType;
    // The output type sets the form and with it the size: 2 is upper-case hex, 40 characters for a
    // 20-byte digest; 1 is Base64, 28 characters; 3 is the raw digest, 16 bytes for MD5. No
    // closing zero is counted.
    std::string expected;
  } cases[] = {
      {u"SHA1", 2, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {u"SHA1", 1, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
      {u"SHA", 2, "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880"},
      {u"MD5", 3, std::string("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16)},
  };
  for (const auto& c : cases) {
    a.Set(zrs::opHashMethod, c.method);
    int32_t size = 0;
    ASSERT_EQ(a.engine.HashData(data.data(), 3, c.outType, nullptr, size), 0);
    EXPECT_EQ(size, static_cast<int32_t>(c.expected.size()));
    std::string out(size, '\0');
    // One byte too few must be refused. The short size is kept in its own variable so that the
    // next call still has the right one.
    int32_t small = size - 1;
    EXPECT_EQ(a.engine.HashData(data.data(), 3, c.outType, out.data(), small), -25);
    ASSERT_EQ(a.engine.HashData(data.data(), 3, c.outType, out.data(), size), 0);
    EXPECT_EQ(out, c.expected);
  }
}

TEST_F(Signing, EnvelopesOpenWithAnIndependentReader) {
  // RC2 with 1024 effective key bits, through the engine's binding.
  zrs::TOSSLParam p;
  a.engine.FillOSSLParam(p);
  zrs::TOpenSSL_DLL* api = nullptr;
  ASSERT_EQ(a.engine.GetCryptoAPI(p, api), 0);
  RC2_KEY ks;
  unsigned char key[16], block[8];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  // The effective key bits are a separate input to RC2's key schedule: the same 16 key bytes with
  // another value there would give another block. The expected block therefore pins down both the
  // key and the 1024.
  api->Lib().RC2_set_key(&ks, 16, key, 1024);
  api->Lib().RC2_ecb_encrypt(reinterpret_cast<const unsigned char*>("abcdefgh"), block, &ks, RC2_ENCRYPT);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(block), 8)), "69A917F049C56DB7");

  std::string plain = "secret payment data, 0123456789";
  for (const char16_t* method : {u"RC4", u"RC2_ECB", u"rc2_cbc"}) {
    a.Set(zrs::opEncryptMethod, method);
    // Encoding works in place, and what it adds depends on the recipients, so the room is asked
    // for with the same list that is encoded for.
    std::vector<uint8_t> buf(plain.size() + a.engine.GetMaxAdditionEx(u"0A1B;0B2C"));
    std::copy(plain.begin(), plain.end(), buf.begin());
    int32_t size = static_cast<int32_t>(plain.size());
    ASSERT_EQ(a.engine.EncodeData(buf.data(), size, u"0A1B;0B2C"), 0) << plat::Utf16ToUtf8(method);
    std::string env(reinterpret_cast<char*>(buf.data()), size);
    // Records in list order.
    EXPECT_LT(env.find("0A1B"), env.find("0B2C"));
    WriteFile(a.tmp.path / "env.bin", env);
    std::string out = (a.tmp.path / "plain.bin").string();
    // The parentheses keep the redirection to the file part of the command that RunQuiet is given.
    // The second recipient's key is used, so its record has to be usable and not just the first
    // one.
    EXPECT_EQ(RunQuiet("(python3 " OSSL_TEST_TOOLS_DIR "/open_envelope.py " + a.tmp.str() + "/env.bin " +
                       b.tmp.str() + "/key.pem 0B2C > " + out + ")"),
              0);
    EXPECT_EQ(ReadFile(out), plain);
    // The engine of the second recipient opens it too.
    EXPECT_EQ(b.engine.DecodeData(buf.data(), size, u""), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size), plain);
  }
  // Empty data opens again: under RC4 the envelope holds no encrypted byte at all.
  for (const char16_t* method : {u"RC4", u"RC2_CBC"}) {
    a.Set(zrs::opEncryptMethod, method);
    std::vector<uint8_t> empty(static_cast<size_t>(a.engine.GetMaxAdditionEx(u"0B2C")));
    int32_t size = 0;
    ASSERT_EQ(a.engine.EncodeData(empty.data(), size, u"0B2C"), 0) << plat::Utf16ToUtf8(method);
    EXPECT_EQ(b.engine.DecodeData(empty.data(), size, u""), 0) << plat::Utf16ToUtf8(method);
    EXPECT_EQ(size, 0) << plat::Utf16ToUtf8(method);
  }
  a.Set(zrs::opEncryptMethod, u"RC5_CBC");
  std::vector<uint8_t> buf(2000);
  int32_t size = 10;
  EXPECT_EQ(a.engine.EncodeData(buf.data(), size, u"0B2C"), -66);  // no RC5 in the system's library
  a.Set(zrs::opEncryptMethod, u"DES");
  // The two refusals differ: -66 is a method the engine knows but the library lacks, and -35 a
  // name it does not accept.
  EXPECT_EQ(a.engine.EncodeData(buf.data(), size, u"0B2C"), -35);
  a.Set(zrs::opEncryptForUID, u"  ");
  a.Set(zrs::opEncryptMethod, u"RC4");
  // Neither the argument nor the setting, which is only blanks, names a recipient. The method is
  // put back to RC4 first so that the refused DES cannot be the cause of the error.
  EXPECT_EQ(a.engine.EncodeData(buf.data(), size, u""), -34);
}

TEST_F(Signing, DamagedEnvelopesFailAndKeepTheInput) {
  struct {
    const char16_t* method;
    size_t plainSize;
    int32_t envelopeData;  // C
  } sizes[] = {{u"RC2_CBC", 4, 16}, {u"RC2_CBC", 3, 8}, {u"RC2_ECB", 0, 8}, {u"RC4", 5, 5}};
  for (const auto& s : sizes) {
    a.Set(zrs::opEncryptMethod, s.method);
    std::vector<uint8_t> buf(s.plainSize + 1200, 'q');
    int32_t size = static_cast<int32_t>(s.plainSize);
    ASSERT_EQ(a.engine.EncodeData(buf.data(), size, u"0B2C"), 0);
    // An envelope ends with a four-byte little-endian offset P at which the encrypted data begins.
    // Taking those 4 bytes and P from the whole size leaves the length of the encrypted data.
    uint32_t P = buf[size - 4] | (buf[size - 3] << 8) | (buf[size - 2] << 16) | (buf[size - 1] << 24);
    EXPECT_EQ(size - 4 - static_cast<int32_t>(P), s.envelopeData) << plat::Utf16ToUtf8(s.method) << s.plainSize;
    int32_t open = size;
    std::vector<uint8_t> copy(buf.begin(), buf.begin() + size);
    ASSERT_EQ(b.engine.DecodeData(copy.data(), open, u""), 0);
    EXPECT_EQ(open, static_cast<int32_t>(s.plainSize));
  }

  a.Set(zrs::opEncryptMethod, u"RC4");
  std::string plain = "integrity matters";
  std::vector<uint8_t> buf(plain.size() + 1200);
  std::copy(plain.begin(), plain.end(), buf.begin());
  int32_t size = static_cast<int32_t>(plain.size());
  ASSERT_EQ(a.engine.EncodeData(buf.data(), size, u"0B2C"), 0);
  std::vector<uint8_t> env(buf.begin(), buf.begin() + size);
  // Another envelope of the same text differs (its own session key).
  std::copy(plain.begin(), plain.end(), buf.begin());
  int32_t size2 = static_cast<int32_t>(plain.size());
  ASSERT_EQ(a.engine.EncodeData(buf.data(), size2, u"0B2C"), 0);
  EXPECT_NE(std::vector<uint8_t>(buf.begin(), buf.begin() + size2), env);

  struct {
    const char* name;
    size_t at;
    // The offset fills the last four bytes, so size - 6 falls inside the encrypted data, which
    // here is 17 bytes long. size - 2 is the offset's third byte, which is 0 in an envelope this
    // small; XOR with 0x5A adds 0x5A0000, or 5,898,240, far past the end.
    int32_t expected;
  } damage[] = {{"data byte", env.size() - 6, -39}, {"offset beyond the block", env.size() - 2, -36},
                {"recipient count", 0, -36}};
  for (const auto& d : damage) {
    std::vector<uint8_t> bad = env;
    // Position 0 stands for the whole four-byte recipient count, which is set to zero here;
    // flipping one byte would give a different count, not an empty list.
    if (d.at == 0) {
      bad[0] = bad[1] = bad[2] = bad[3] = 0;
    } else {
      bad[d.at] ^= 0x5A;
    }
    std::vector<uint8_t> before = bad;
    int32_t n = static_cast<int32_t>(bad.size());
    EXPECT_EQ(b.engine.DecodeData(bad.data(), n, u""), d.expected) << d.name;
    EXPECT_EQ(n, static_cast<int32_t>(bad.size())) << d.name;
    EXPECT_EQ(bad, before) << d.name;  // the caller's envelope is left as it was
  }
  // Not a recipient.
  std::vector<uint8_t> mine = env;
  int32_t n = static_cast<int32_t>(mine.size());
  // A made this envelope but is not in its recipient list, so its own key opens nothing.
  EXPECT_EQ(a.engine.DecodeData(mine.data(), n, u""), -37);
}

}  // namespace
}  // namespace ossltest
