// The token engine's build: its store keyed by issuer and serial number with the parsed details,
// PEM texts, file reading and the result codes of this build.
#include "crtinfo_fixture.h"
#include "framework/crtstore.h"
#include "framework/debug_log.h"
#include "framework/mime_code.h"
#include "framework/token_crtinfo.h"
#include "testsupport/debug_log.h"

namespace crttest {
namespace {

namespace tok = zrs::token;

zrs::TCertInfo InfoOf(Bytes der) {
  zrs::TCertInfo info;
  EXPECT_EQ(tok::IntelGetCertInfo(der, info), 0);
  return info;
}

TEST(TokenStore, SameBytesTwiceSameKeyReplacesOtherIssuerKeepsBoth) {
  const TMaterial& m = Material();
  tok::TCertificatesStore s;
  const zrs::TCertInfo leaf = InfoOf(m.leafDer);
  EXPECT_EQ(s.AddCertificate(m.leafDer.data(), static_cast<int32_t>(m.leafDer.size()), leaf), 1);
  EXPECT_EQ(s.AddCertificate(m.leafDer.data(), static_cast<int32_t>(m.leafDer.size()), leaf), 0);
  EXPECT_EQ(s.Count(), 1);
  // Other bytes under the same issuer and serial replace the entry.
  Bytes other = m.leafDer;
  other.back() ^= 1;
  EXPECT_EQ(s.AddCertificate(other.data(), static_cast<int32_t>(other.size()), leaf), 1);
  EXPECT_EQ(s.Count(), 1);
  // A partner's certificate with the same serial number from another issuer does not.
  zrs::TCertInfo partner = leaf;
  partner.Issuer.CN = u"Another CA";
  EXPECT_EQ(s.AddCertificate(m.plainDer.data(), static_cast<int32_t>(m.plainDer.size()), partner), 1);
  EXPECT_EQ(s.Count(), 2);
  const void* buf = nullptr;
  int32_t size = 0;
  ASSERT_TRUE(s.LockCertificate(u"008a0102", buf, size));
  EXPECT_EQ(Bytes(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + size), other);
  s.UnLockCertificate();
  zrs::TCertInfo got;
  ASSERT_TRUE(s.GetCertificateInfo(u"008A0102", got));
  EXPECT_EQ(got, leaf);
  void* copy = nullptr;
  ASSERT_TRUE(s.CopyCertificate(u"008A0102", copy, size));
  tok::TCertificatesStore::FreeCertificateCopy(copy);
  s.RemoveCertificate(u"008A0102");
  EXPECT_FALSE(s.GetCertificateInfo(u"008A0102", got));
  EXPECT_FALSE(s.IsCertificateExists(u"008A0102"));
  EXPECT_EQ(s.Count(), 0);
}

TEST(TokenStore, PemTextsFilesAndCodes) {
  Bytes der(100);
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<uint8_t>(i);
  const std::string pem = tok::MimeCert(der.data(), 100);
  const std::string b64 = zrs::MimeEncodeBuffer(der.data(), 100);
  ASSERT_EQ(b64.size(), 136u);
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\r\n" + b64.substr(0, 64) + "\r\n" + b64.substr(64, 64) + "\r\n" +
                     b64.substr(128) + "\r\n-----END CERTIFICATE-----");
  EXPECT_EQ(tok::MimeCert(pem.data(), static_cast<int32_t>(pem.size())), pem);
  EXPECT_EQ(tok::MimeReq(der.data(), 0), "");
  EXPECT_EQ(tok::MimeReq(der.data(), 3).rfind("-----BEGIN CERTIFICATE REQUEST-----\r\n", 0), 0u);
  EXPECT_EQ(tok::WrapLines("abcdefg", 3), "abc\r\ndef\r\ng");
  EXPECT_EQ(tok::WrapLines("", 3), "");

  const TMaterial& m = Material();
  WriteText(m.P("empty.bin"), "");
  Bytes buf{9};
  const std::u16string empty = plat::Utf8ToUtf16(m.P("empty.bin")), missing = plat::Utf8ToUtf16(m.P("missing.bin")),
                       leaf = plat::Utf8ToUtf16(m.P("leaf.pem.der"));
  EXPECT_FALSE(tok::ReadFileToBytes(empty.c_str(), buf));
  EXPECT_EQ(buf, Bytes{9});
  EXPECT_FALSE(tok::ReadFileToBytes(missing.c_str(), buf));
  ASSERT_TRUE(tok::ReadFileToBytes(leaf.c_str(), buf));
  EXPECT_EQ(buf, m.leafDer);

  EXPECT_EQ(tok::TokenCode(zrs::kCrtNoData), -5);
  EXPECT_EQ(tok::TokenCode(zrs::kCrtBufferSmall), -13);
  EXPECT_EQ(tok::TokenCode(0), 0);
  const Bytes sig = [&] {
    WriteText(m.P("t.txt"), "t");
    EXPECT_EQ(RunTool({"openssl", "cms", "-sign", "-binary", "-in", "t.txt", "-signer", "leaf.pem", "-inkey", "leaf.key",
                       "-outform", "DER", "-out", "t.p7s"},
                      m.dir),
              0);
    return ReadFile(m.P("t.p7s"));
  }();
  std::u16string uid;
  EXPECT_EQ(tok::IntelGetSignUID(sig.data(), static_cast<int32_t>(sig.size()), uid), 1);
  EXPECT_EQ(uid, u"008A0102");
  EXPECT_EQ(tok::IntelGetSignUID(sig.data(), 3, uid), 0);
  int32_t size = 1;
  Bytes small(1);
  EXPECT_EQ(tok::IntelAddSignerUnauthAttr("1.2.3", sig.data(), static_cast<int32_t>(sig.size()), "v", small.data(), size), -13);
}

// A serial number that certificates of two issuers share names no one certificate: the lookup
// that must name exactly one refuses, in either order of addition; a signer is known by issuer,
// serial and key together.
TEST(TokenStore, OneCertificateOfASerialAndKnownSigners) {
  const TMaterial& m = Material();
  const zrs::TCertInfo leaf = InfoOf(m.leafDer);
  zrs::TCertInfo partner = leaf;
  partner.Issuer.CN = u"Another CA";
  partner.PubData = {1, 2, 3};
  const auto add = [](tok::TCertificatesStore& s, const Bytes& der, const zrs::TCertInfo& info) {
    return s.AddCertificate(der.data(), static_cast<int32_t>(der.size()), info);
  };
  for (bool leafFirst : {true, false}) {
    SCOPED_TRACE(leafFirst ? "leaf first" : "partner first");
    tok::TCertificatesStore s;
    zrs::TCertInfo got;
    EXPECT_FALSE(s.GetOnlyCertificateInfo(u"008A0102", got));
    ASSERT_EQ(add(s, leafFirst ? m.leafDer : m.plainDer, leafFirst ? leaf : partner), 1);
    ASSERT_TRUE(s.GetOnlyCertificateInfo(u"008a0102", got));
    EXPECT_EQ(got, leafFirst ? leaf : partner);
    ASSERT_EQ(add(s, leafFirst ? m.plainDer : m.leafDer, leafFirst ? partner : leaf), 1);
    got = zrs::TCertInfo();
    EXPECT_FALSE(s.GetOnlyCertificateInfo(u"008A0102", got));
    EXPECT_EQ(got, zrs::TCertInfo()) << "nothing is handed out";
    EXPECT_TRUE(s.HasSigner(leaf));
    EXPECT_TRUE(s.HasSigner(partner));
    zrs::TCertInfo forged = leaf;
    forged.PubData = {9};
    EXPECT_FALSE(s.HasSigner(forged));
    forged = partner;
    forged.Issuer.CN = u"Third CA";
    EXPECT_FALSE(s.HasSigner(forged));
    // The lock forms hand out the store's own bytes and keep the read lock until released.
    const void* buf = nullptr;
    int32_t size = 0;
    ASSERT_TRUE(s.LockCertificateByIndex(1, buf, size));
    EXPECT_EQ(Bytes(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + size),
              leafFirst ? m.plainDer : m.leafDer);
    s.UnLockCertificate();
    EXPECT_FALSE(s.LockCertificateByIndex(2, buf, size));
    EXPECT_EQ(buf, nullptr);
    s.RemoveCertificate(u"008A0102");
    EXPECT_EQ(s.Count(), 0);
  }
}

// The token build logs what it is given before it decodes it.
TEST(TokenStore, UnMimeLogsItsInput) {
  using Log = zrs::testsupport::TDebugLogCollector<44>;
  Log::Clear();
  zrs::SetCryptDebugCallBackProc(&Log::Sink);
  const TMaterial& m = Material();
  Bytes cert(m.leafPem.begin(), m.leafPem.end());
  const bool certOk = tok::UnMimeCert(cert);
  Bytes req(m.reqPem.begin(), m.reqPem.end());
  const bool reqOk = tok::UnMimeReq(req);
  zrs::SetCryptDebugCallBackProc(nullptr);
  EXPECT_TRUE(certOk);
  EXPECT_EQ(cert, m.leafDer);
  EXPECT_TRUE(reqOk);
  EXPECT_EQ(req, m.reqDer);
  EXPECT_TRUE(Log::StartsWith(u"UnMimeCert - data:\r\n-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(Log::StartsWith(u"UnMimeReq - data:\r\n-----BEGIN CERTIFICATE REQUEST-----"));
}

}  // namespace
}  // namespace crttest
