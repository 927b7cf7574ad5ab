// What every engine promises a caller, asked of the "OpenSSL" engine: the caller's capacity bounds
// every write, passwords give the engine's own results, envelopes open for the UID spellings that
// encryption accepts, transfers are checked for size before decoding, and no certificate value
// adds a line to a report.
#include <openssl/pem.h>

#include <algorithm>
#include <string>
#include <vector>

#include "unit_ossl_users.h"

namespace ossltest {
namespace {

// A secret-key file under a pass phrase, as the engine writes it (PKCS#8, DES-EDE3-CBC).
std::string EncryptedKeyPem(EVP_PKEY* k, const std::string& pass) {
  return PemText([&](BIO* b) {
    PEM_write_bio_PKCS8PrivateKey(b, k, EVP_des_ede3_cbc(), nullptr, 0, nullptr, const_cast<char*>(pass.c_str()));
  });
}

std::u16string ErrorText(zrs::TOSSLEngine& e, int32_t code) {
  std::u16string buf(static_cast<size_t>(e.GetMaxErrorStringLength()), u'\0');
  e.GetCryptoErrorString(code, buf.data());
  return plat::FromPtr16(buf.c_str());
}

class Contract : public TwoUsers {
 protected:
  void SetUp() override {
    TwoUsers::SetUp();
    gPassword.password = u"secret pass";
    gPassword.answer = true;
    gPassword.calls = 0;
  }
  // User a's key under a pass phrase; every signature reads it again and asks.
  void EncryptAKey() {
    WriteFile(a.tmp.path / "keys" / (a.uid + ".key"), EncryptedKeyPem(a.key, "secret pass"));
    a.engine.SetPasswordRequest(ScriptedPassword);
    a.Set(zrs::opKeyRequestTimeOut, u"0");
    a.Set(zrs::opLastOperationKeyTimeOut, u"0");
  }
};

// The size query, too small buffers (16 bytes, 1000 bytes, one below the maximum) and the maximum,
// each inside guard bytes: nothing is written past the capacity, a too small buffer answers -25
// with the size that always suffices and asks no password.
TEST_F(Contract, SignDataKeepsToTheCallersCapacity) {
  EncryptAKey();
  const std::string data = "payment order";
  const int32_t max = a.engine.GetMaxSignatureLength();
  int32_t size = 12345;
  ASSERT_EQ(a.engine.SignData(data.data(), static_cast<int32_t>(data.size()), nullptr, size, u""), 0);
  EXPECT_EQ(size, max);
  EXPECT_EQ(gPassword.calls, 0);
  constexpr size_t kGuard = 64;
  for (const char* mode : {"2", "4"}) {
    SCOPED_TRACE(mode);
    a.Set(zrs::opSignMode, plat::Utf8ToUtf16(mode));
    b.Set(zrs::opSignMode, plat::Utf8ToUtf16(mode));
    for (int32_t capacity : {16, 1000, max - 1, max}) {
      SCOPED_TRACE(capacity);
      std::string buf(static_cast<size_t>(capacity) + kGuard, '\xA5');
      gPassword.calls = 0;
      size = capacity;
      const int32_t rc = a.engine.SignData(data.data(), static_cast<int32_t>(data.size()), buf.data(), size, u"");
      EXPECT_EQ(buf.substr(static_cast<size_t>(capacity)), std::string(kGuard, '\xA5')) << "written past the capacity";
      if (capacity < max) {
        EXPECT_EQ(rc, -25);
        EXPECT_EQ(size, max);
        EXPECT_EQ(buf, std::string(buf.size(), '\xA5')) << "nothing is written";
        EXPECT_EQ(gPassword.calls, 0) << "no password is asked for a buffer that is too small";
      } else {
        ASSERT_EQ(rc, 0);
        ASSERT_GT(size, 0);
        EXPECT_LE(size, capacity);
        EXPECT_EQ(gPassword.calls, 1);
        EXPECT_EQ(Verify(b, data, buf.substr(0, static_cast<size_t>(size))), 0);
      }
    }
  }
}

// A wrong pass phrase and a cancelled entry for the key under the own UID's name: the engine's
// own results with their texts, in the signing and the decrypting path.
TEST_F(Contract, WrongAndCancelledPasswords) {
  EncryptAKey();
  const std::string data = "x";
  struct TCase {
    const char16_t* password;
    bool answer;
    int32_t rc;
    const char16_t* text;
  };
  const TCase cases[] = {{u"wrong pass", true, -23, u"Неверный формат файла секретного ключа."},
                         {u"secret pass", false, -22, u"Ошибка чтения файла секретного ключа."},
                         {u"secret pass", true, 0, nullptr}};
  // Another key file of the folder is tried with the same entry and does not hide the result.
  WriteFile(a.tmp.path / "keys" / "other.key", KeyBase64(b.key));
  std::string envelope = "sealed for a";
  int32_t envSize = static_cast<int32_t>(envelope.size());
  envelope.resize(envelope.size() + static_cast<size_t>(b.engine.GetMaxAdditionEx(u"0A1B")));
  ASSERT_EQ(b.engine.EncodeData(envelope.data(), envSize, u"0A1B"), 0);
  envelope.resize(static_cast<size_t>(envSize));
  for (const TCase& c : cases) {
    SCOPED_TRACE(plat::Utf16ToUtf8(c.password) + (c.answer ? "" : " cancelled"));
    gPassword.password = c.password;
    gPassword.answer = c.answer;
    std::string sig(3072, '\0');
    int32_t size = static_cast<int32_t>(sig.size());
    EXPECT_EQ(a.engine.SignData(data.data(), 1, sig.data(), size, u""), c.rc);
    std::string opened = envelope;
    int32_t openedSize = static_cast<int32_t>(opened.size());
    EXPECT_EQ(a.engine.DecodeData(opened.data(), openedSize, u""), c.rc);
    if (c.text) {
      EXPECT_EQ(ErrorText(a.engine, c.rc), c.text);
    }
  }
}

// The recipient of an envelope is written as the serial text of the certificate found, so the
// spellings that find it ("0b2c", the own "SELF_USER_UID") give envelopes their holders open.
TEST_F(Contract, EnvelopesForEveryAcceptedUidSpelling) {
  struct TCase {
    const char16_t* uid;
    TUser* holder;
  };
  const TCase cases[] = {{u"0B2C", &b}, {u"0b2c", &b}, {u"SELF_USER_UID", &a}, {u"0a1b", &a}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(plat::Utf16ToUtf8(c.uid));
    const std::string plain = "for the holder of " + plat::Utf16ToUtf8(c.uid);
    std::string buf = plain;
    int32_t size = static_cast<int32_t>(plain.size());
    buf.resize(buf.size() + static_cast<size_t>(a.engine.GetMaxAdditionEx(c.uid)));
    ASSERT_EQ(a.engine.EncodeData(buf.data(), size, c.uid), 0);
    buf.resize(static_cast<size_t>(size));
    EXPECT_NE(buf.find(c.holder->uid + std::string(1, '\0')), std::string::npos) << "the record names the serial";
    ASSERT_EQ(c.holder->engine.DecodeData(buf.data(), size, u""), 0);
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(size)), plain);
  }
}

// A transfer text is at most GetMaxPublicKeyTransferSize characters: a longer one is refused with
// -13 before it is decoded, even when what it decodes to is a good transfer.
TEST_F(Contract, TransfersLongerThanTheLimitAreRefused) {
  const int32_t max = a.engine.GetMaxPublicKeyTransferSize();
  std::string transfer(static_cast<size_t>(max) + 1, '\0');
  ASSERT_EQ(a.engine.GetPublicKeyTransfer(u"0A1B", transfer.data()), 0);
  transfer.resize(std::char_traits<char>::length(transfer.c_str()));
  ASSERT_LT(transfer.size(), static_cast<size_t>(max));
  char16_t uid[51] = {};
  ASSERT_EQ(b.engine.GetUIDByPublicKeyTransfer(transfer.c_str(), uid), 0);
  EXPECT_EQ(plat::FromPtr16(uid), u"0A1B");
  // Line breaks are skipped by the decoder: the padded text decodes to the same transfer.
  for (size_t length : {static_cast<size_t>(max), static_cast<size_t>(max) + 1, static_cast<size_t>(max) + 5000}) {
    SCOPED_TRACE(length);
    std::string padded = transfer;
    while (padded.size() + 2 <= length) padded += "\r\n";
    if (padded.size() < length) padded += "\n";
    ASSERT_EQ(padded.size(), length);
    const int32_t want = length <= static_cast<size_t>(max) ? 0 : -13;
    EXPECT_EQ(b.engine.GetUIDByPublicKeyTransfer(padded.c_str(), uid), want);
    int32_t size = 0;
    EXPECT_EQ(b.engine.ExportObject(6, padded.c_str(), 0, 0, nullptr, size), want);
    EXPECT_EQ(b.engine.ExportObject(6, padded.c_str(), static_cast<int32_t>(padded.size()), 0, nullptr, size), want);
  }
}

// Subject values holding CR, LF and whole report lines stay on their own line in the certificate
// report (by file and by UID) and in the key-generation lines of kind 39.
TEST_F(Contract, CertificateValuesAddNoReportLines) {
  EVP_PKEY* key = NewRsa(1024);
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 0x0E11);
  X509_gmtime_adj(X509_getm_notBefore(c), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400L * 30);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  const auto add = [&](const char* field, int type, const std::string& v) {
    ASSERT_EQ(X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char*>(v.data()),
                                         static_cast<int>(v.size()), -1, 0),
              1);
  };
  add("CN", MBSTRING_ASC, "Evil\r\nNotAfter=01-01-2099 00:00:00 (GMT)");
  add("O", MBSTRING_UTF8, "Банк\nUID=0A1B\rCheckRes=0");
  add("OU", MBSTRING_BMP, std::string("\0\x0A\0N\0o\0t\0B\0e\0f\0o\0r\0e\0=", 22));
  X509_set_issuer_name(c, X509_get_subject_name(ca));
  X509_sign(c, caKey, EVP_sha256());
  WriteFile(a.tmp.path / "abon" / "evil.cer", CertPem(c));
  WriteFile(a.tmp.path / "evil.cer", CertPem(c));
  const std::string der = CertDer(c);
  X509_free(c);
  EVP_PKEY_free(key);

  const auto checkLines = [](const std::u16string& report) {
    size_t notAfter = 0, notBefore = 0, uid = 0;
    size_t at = 0;
    while (at < report.size()) {
      size_t end = report.find(u"\r\n", at);
      if (end == std::u16string::npos) end = report.size();
      const std::u16string line = report.substr(at, end - at);
      EXPECT_EQ(line.find_first_of(u"\r\n"), std::u16string::npos);
      if (line.rfind(u"NotAfter=", 0) == 0) ++notAfter;
      if (line.rfind(u"NotBefore=", 0) == 0) ++notBefore;
      if (line.rfind(u"UID=", 0) == 0) ++uid;
      EXPECT_NE(line.rfind(u"CheckRes=", 0), 0u) << plat::Utf16ToUtf8(line);
      at = end + 2;
    }
    EXPECT_EQ(notAfter, 1u) << plat::Utf16ToUtf8(report);
    EXPECT_EQ(notBefore, 1u) << plat::Utf16ToUtf8(report);
    EXPECT_EQ(uid, 1u) << plat::Utf16ToUtf8(report);
    EXPECT_NE(report.find(u"CN=Evil  NotAfter=01-01-2099"), std::u16string::npos) << plat::Utf16ToUtf8(report);
  };
  std::u16string report(static_cast<size_t>(a.engine.GetMaxReportSize()), u'\0');
  ASSERT_EQ(a.engine.GetReportByFile(a.tmp.u16("evil.cer").c_str(), report.data()), 0);
  checkLines(plat::FromPtr16(report.c_str()));
  std::fill(report.begin(), report.end(), u'\0');
  ASSERT_EQ(a.engine.GetReport(u"0E11", report.data()), 0);
  checkLines(plat::FromPtr16(report.c_str()));

  int32_t size = 0;
  ASSERT_EQ(a.engine.ExportObject(39, der.data(), static_cast<int32_t>(der.size()), 0, nullptr, size), 0);
  std::string lines(static_cast<size_t>(size), '\0');
  ASSERT_EQ(a.engine.ExportObject(39, der.data(), static_cast<int32_t>(der.size()), 0, lines.data(), size), 0);
  lines.resize(std::char_traits<char>::length(lines.c_str()));
  size_t count = 0;
  for (size_t at = 0; (at = lines.find("\r\n", at)) != std::string::npos; at += 2) ++count;
  EXPECT_EQ(count, 3u) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\r'), 3) << lines;
}

// The defaults stay as stored signatures and peers expect them: "SHA" in Sign mode 2 signs the
// SHA-0 digest (hash code 3). "SHA1" signs SHA-1 and Sign mode 4 makes PKCS#7 with SHA-256,
// both checked by OpenSSL's tools.
TEST_F(Contract, DefaultsAndTheSettingsThatSignWithSha1AndSha256) {
  const std::string data = "document of the defaults";
  std::string sig = Sign(a, data);
  ASSERT_GT(sig.size(), a.uid.size() + 2);
  EXPECT_EQ(sig[a.uid.size() + 1], 3) << "hash code 3: SHA-0";

  a.Set(zrs::opHashMethod, u"SHA1");
  sig = Sign(a, data);
  ASSERT_GT(sig.size(), a.uid.size() + 2);
  EXPECT_EQ(sig[a.uid.size() + 1], 4) << "hash code 4: SHA-1";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  WriteFile(a.tmp.path / "sha1.bin", std::string(reinterpret_cast<char*>(d), sizeof d));
  WriteFile(a.tmp.path / "own.sig", sig.substr(a.uid.size() + 2));
  WriteFile(a.tmp.path / "pub.pem", PemText([&](BIO* bio) { PEM_write_bio_PUBKEY(bio, X509_get0_pubkey(a.cert)); }));
  const std::string t = a.tmp.str();
  EXPECT_EQ(RunQuiet("openssl pkeyutl -verify -pubin -inkey " + t + "/pub.pem -pkeyopt digest:sha1 -in " + t +
                     "/sha1.bin -sigfile " + t + "/own.sig"),
            0);

  a.Set(zrs::opSignMode, u"4");
  sig = Sign(a, data);
  WriteFile(a.tmp.path / "p7.der", sig);
  EXPECT_EQ(RunQuiet("openssl cms -cmsout -print -inform DER -in " + t + "/p7.der | grep -q sha256"), 0);
}

}  // namespace
}  // namespace ossltest
