// Key checks and further object exports of the Message-PRO engine: the certificate of a UID, the
// UID of a certificate file, the own key's readiness and the signature-algorithm compatibility.
#include "mpro_engine_fixture.h"
#include "mpro_h.h"

namespace zrs::test {
namespace {

// The algorithm rules are called directly, without an engine. The other tests go through
// ExportObject on the engine that MProEngineTest opens over the user's certificate and key store.
// A kind that returns data takes its size argument both ways: the room offered goes in, the size
// needed or written comes out, and too little room gives -101. Each call therefore depends on what
// the one before left in that variable.
TEST(MProAlgorithms, LibraryNamesBecomeOidsAndDecideCompatibility) {
  EXPECT_EQ(MProAlgorithmOID("ecr3410-cp"), "1.2.643.2.2.19");
  EXPECT_EQ(MProAlgorithmOID("ECR3410"), "1.3.6.1.4.1.5849.1.6.2");
  EXPECT_EQ(MProAlgorithmOID("R3410"), "1.3.6.1.4.1.5849.1.1.5");
  EXPECT_EQ(MProAlgorithmOID("R3410-CP"), "1.2.643.2.2.20");
  // A name without an OID comes back in upper case, and that text then serves as its identifier,
  // as "other" does below.
  EXPECT_EQ(MProAlgorithmOID("gost3410-2012-256"), "GOST3410-2012-256");

  // Compatibility is neither equality nor symmetric. For "Message-PRO", mp accepts cp but other
  // does not, and "Password" refuses even two equal identifiers.
  const std::string cp = "1.2.643.2.2.19", mp = "1.3.6.1.4.1.5849.1.6.2", other = "GOST3410-2012-256";
  struct {
    const char16_t* engine;
    std::string own, peer;
    bool compatible;
  } cases[] = {{u"Ms Crypto API 2.0", cp, other, true},   {u"Ms Crypto API 2.0", mp, mp, true},
               {u"Ms Crypto API 2.0", mp, cp, false},     {u"Ms Crypto API 2.0", other, other, false},
               {u"Message-PRO", mp, cp, true},            {u"Message-PRO", other, other, true},
               {u"Message-PRO", other, cp, false},        {u"ARD Token GOST", other, cp, true},
               {u"Password", cp, cp, false}};
  for (const auto& c : cases)
    EXPECT_EQ(MProSignAlgCompatible(c.engine, c.own, c.peer), c.compatible)
        << plat::Utf16ToUtf8(c.engine) << " " << c.own << " " << c.peer;
}

class MProChecks : public MProEngineTest {
 protected:
  // ExportObject kind 27 for the engine type numbered n (1-based).
  int32_t Compatible(void* e, int32_t n, const std::u16string& uid, int32_t& value) {
    // The answer is a 4-byte integer. Presetting -7 shows a call that succeeds without writing it,
    // since both real answers are 0 or 1.
    int32_t size = 4;
    value = -7;
    return f_->ExportObject(e, 27, uid.c_str(), 0, n - 1, &value, &size);
  }
};

TEST_F(MProChecks, CertificateOfAUidAndUidOfAFileUnderTheSizeQuery) {
  const std::u16string file = plat::Utf8ToUtf16(Path("certs/User.cer"));
  int32_t size = 0;
  ASSERT_EQ(f_->ExportObject(engine_, 25, file.c_str(), static_cast<int32_t>(file.size()), 0, nullptr, &size), 0);
  // This kind counts characters: four for "User" and one for the terminating zero.
  EXPECT_EQ(size, 5);
  char16_t uid[5] = {};
  size = 4;
  EXPECT_EQ(f_->ExportObject(engine_, 25, file.c_str(), static_cast<int32_t>(file.size()), 0, uid, &size), -101);
  EXPECT_EQ(size, 5);
  ASSERT_EQ(f_->ExportObject(engine_, 25, file.c_str(), static_cast<int32_t>(file.size()), 0, uid, &size), 0);
  EXPECT_EQ(std::u16string(uid), u"User");
  EXPECT_EQ(f_->ExportObject(engine_, 25, file.c_str(), 0, 0, nullptr, &size), -101);

  const std::string stored = mptest::ReadAll(Path("certs/User.cer"));
  size = 0;
  ASSERT_EQ(f_->ExportObject(engine_, 1, u"User", 0, 0, nullptr, &size), 0);
  // The certificate is raw file content, so no terminating zero is added to its size.
  EXPECT_EQ(size, static_cast<int32_t>(stored.size()));
  std::string cert(static_cast<size_t>(size), '\0');
  int32_t small = size - 1;
  EXPECT_EQ(f_->ExportObject(engine_, 1, u"User", 0, 0, cert.data(), &small), -101);
  // The UID is matched without regard to case. The refusal above used its own variable, so size
  // still holds the full length.
  ASSERT_EQ(f_->ExportObject(engine_, 1, u"user", 0, 0, cert.data(), &size), 0);
  EXPECT_EQ(cert, stored);
  EXPECT_EQ(f_->ExportObject(engine_, 1, u"Nobody", 0, 0, nullptr, &size), MP_E_RECIPIENT_CERT_NOT_FOUND);
}

TEST_F(MProChecks, CheckedUidNeedsTheKeyOfTheOwnCertificateInTheStore) {
  // This kind counts bytes and wants room for the longest UID, 778 characters or 1556 bytes,
  // however short the actual one is.
  int32_t size = 1555;
  std::vector<char16_t> buf(778, u'\x7f');
  EXPECT_EQ(f_->ExportObject(engine_, 20, nullptr, 0, 0, buf.data(), &size), -101);
  EXPECT_EQ(size, 1556);
  ASSERT_EQ(f_->ExportObject(engine_, 20, nullptr, 0, 0, buf.data(), &size), 0);
  // Four characters of two bytes; the terminating zero is written but not counted.
  EXPECT_EQ(size, 8);
  EXPECT_EQ(std::u16string(buf.data()), u"User");

  // Another store: the own certificate's key is not there.
  NewStoreKey(Path("otherkeys"), "user-pw", "GOST3410-2012-256-A-ParamSet", ca_, "Other", Path("other.pem"));
  Set(3, Path("otherkeys"));
  // The successful call left 8 here, which would be refused as too small before the key is looked
  // for.
  size = 1556;
  EXPECT_EQ(f_->ExportObject(engine_, 20, nullptr, 0, 0, buf.data(), &size), MP_E_KEY_NOT_FOUND);
}

TEST_F(MProChecks, SignatureAlgorithmCompatibilityByEngineType) {
  // A GOST R 34.10-2001 key ("ECR3410-CP" in CryptoPro numbering) beside the user's 2012 key.
  NewStoreKey(Path("cpkeys"), "user-pw", "ECR3410-CP", ca_, "Old", Path("certs/Old.cer"));
  // Both engines share the certificate folder, so each finds the other's certificate by UID.
  void* old = Open(Path("certs/Old.cer"), Path("cpkeys"));
  int32_t value = 0;
  // "OpenSSL" (13) reads no certificate: an unknown UID still answers 0 and False.
  EXPECT_EQ(Compatible(engine_, 13, u"Nobody", value), 0);
  EXPECT_EQ(value, 0);
  struct {
    void* engine;
    int32_t type;
    const char16_t* uid;
    int32_t compatible;
  } cases[] = {{old, 9, u"User", 1},  {old, 10, u"User", 1},        {old, 26, u"User", 1},
               {engine_, 9, u"Old", 0}, {engine_, 10, u"User", 1}, {engine_, 10, u"Old", 0},
               {engine_, 23, u"User", 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(Compatible(c.engine, c.type, c.uid, value), 0) << c.type;
    EXPECT_EQ(value, c.compatible) << c.type << " " << plat::Utf16ToUtf8(c.uid);
  }
  // Type 10 has to read the peer's certificate, so here an unknown UID is an error and not a plain
  // False.
  EXPECT_EQ(Compatible(engine_, 10, u"Nobody", value), MP_E_RECIPIENT_CERT_NOT_FOUND);
}

}  // namespace
}  // namespace zrs::test
