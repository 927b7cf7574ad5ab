// Messages made by OpenSSL's cms tool and read by the Message-PRO engine: attached messages that
// fail their check, messages of two signers, envelopes, and the extended-key-usage restriction on
// signing and verification; the signer's UID argument of RemoveSign as an input; transfers that
// would replace the own or the bank's certificate; the request parameter as an address; wrong
// and cancelled passwords.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mpro_engine_fixture.h"

namespace zrs::test {
namespace {

class MProMessages : public MProEngineTest {
 protected:
  // A correspondent of `ca` (another CA's when given): its certificate in the certificates folder,
  // its key for OpenSSL.
  void Peer(const std::string& name, mptest::TestCa& ca, const std::vector<std::string>& eku = {}) {
    EVP_PKEY* k = mptest::GenKey("gost2012_256");
    mptest::CertSpec spec;
    spec.eku = eku;
    X509* c = ca.Issue(name, k, spec);
    mptest::WriteAll(Path(name + ".key"), mptest::KeyPem(k));
    mptest::WriteAll(Path("certs/" + name + ".pem"), mptest::Pem(c));
    X509_free(c);
    EVP_PKEY_free(k);
  }
  // The content signed attached by OpenSSL with the signers' keys, DER.
  std::string OpensslAttached(const std::string& content, const std::vector<std::string>& signers) {
    mptest::WriteAll(Path("doc.txt"), content);
    std::string args = "cms -engine gost -sign -binary -nodetach -nocerts -outform DER -in doc.txt -out att.der";
    for (const auto& s : signers) args += " -signer certs/" + s + ".pem -inkey " + s + ".key";
    EXPECT_EQ(Openssl(args), 0) << last_output_;
    return mptest::ReadAll(Path("att.der"));
  }
};

TEST_F(MProMessages, AFailedCheckLeavesTheCallersMessageAndTheSizeAsTheyWere) {
  Peer("peer", ca_);
  const std::string content = "transfer 1000 to account 42";
  std::string message = OpensslAttached(content, {"peer"});
  const size_t at = message.find(content);
  ASSERT_NE(at, std::string::npos);
  message[at + content.size() - 1] ^= 1;  // one content byte changed

  std::string buf = message;
  int32_t size = static_cast<int32_t>(buf.size());
  char16_t uid[779] = u"";
  EXPECT_EQ(f_->RemoveSign(engine_, buf.data(), &size, uid), MP_E_SIGNATURE_NOT_CONFIRMED);
  EXPECT_EQ(size, static_cast<int32_t>(message.size()));
  EXPECT_EQ(buf, message);  // the widened second attempt saw the message, not the content
}

TEST_F(MProMessages, TwoSignersTheFirstDecidesAndTheContentComesWithItsOwnSize) {
  // Signers in the certificates folder whose CAs are not in the CA folder. A message's signatures
  // come in the order of their encodings, which the length of the issuer's name decides here:
  // "rogue" sorts after the CA's signer, "early" before it.
  mptest::TestCa unknown("gost2012_256", "Unknown CA");
  mptest::TestCa shortName("gost2012_256", "X");
  Peer("peer", ca_);
  Peer("rogue", unknown);
  Peer("early", shortName);
  const std::string content = "sixteen bytes!!!";

  std::string message = OpensslAttached(content, {"peer", "rogue"});
  std::string buf = message;
  int32_t size = static_cast<int32_t>(buf.size());
  char16_t uid[779] = u"";
  ASSERT_EQ(f_->RemoveSign(engine_, buf.data(), &size, uid), 0);
  ASSERT_EQ(size, static_cast<int32_t>(content.size()));
  EXPECT_EQ(buf.substr(0, content.size()), content);

  // The untrusted signer first: the message fails and stays as it was.
  message = OpensslAttached(content, {"peer", "early"});
  buf = message;
  size = static_cast<int32_t>(buf.size());
  EXPECT_NE(f_->RemoveSign(engine_, buf.data(), &size, uid), 0);
  EXPECT_EQ(size, static_cast<int32_t>(message.size()));
  EXPECT_EQ(buf, message);
}

TEST_F(MProMessages, RemoveSignNeverWritesItsUidArgument) {
  std::string buf = "attached content";
  const std::string content = buf;
  buf.resize(buf.size() + static_cast<size_t>(f_->GetMaxSignAddition(engine_)));
  int32_t size = static_cast<int32_t>(content.size());
  ASSERT_EQ(f_->AddSign(engine_, buf.data(), &size, u""), 0);
  const std::string message = buf.substr(0, static_cast<size_t>(size));

  // A UID text of four characters between guards: the signer's UID ("User") would not fit.
  struct {
    char16_t before[8];
    char16_t uid[4];
    char16_t after[8];
  } guarded;
  std::fill(std::begin(guarded.before), std::end(guarded.before), u'#');
  std::fill(std::begin(guarded.after), std::end(guarded.after), u'#');
  guarded.uid[0] = u'a';
  guarded.uid[1] = u'b';
  guarded.uid[2] = 0;
  guarded.uid[3] = u'#';
  ASSERT_EQ(f_->RemoveSign(engine_, buf.data(), &size, guarded.uid), 0);
  EXPECT_EQ(buf.substr(0, static_cast<size_t>(size)), content);
  EXPECT_EQ(std::u16string(guarded.uid, 4), std::u16string(u"ab\0#", 4));
  for (char16_t c : guarded.after) EXPECT_EQ(c, u'#');

  // A null UID is a missing argument: the engine's own code, nothing checked or written.
  buf = message;
  size = static_cast<int32_t>(message.size());
  EXPECT_EQ(f_->RemoveSign(engine_, buf.data(), &size, nullptr), -101);
  EXPECT_EQ(buf, message);
  EXPECT_EQ(size, static_cast<int32_t>(message.size()));
}

TEST_F(MProMessages, AnEnvelopeMadeByOpensslOpens) {
  const std::string content = "salary list, March";
  mptest::WriteAll(Path("plain.txt"), content);
  ASSERT_EQ(Openssl("cms -engine gost -encrypt -binary -gost89 -outform DER -in plain.txt -out env.der certs/User.cer"), 0)
      << last_output_;
  const std::string envelope = mptest::ReadAll(Path("env.der"));
  std::string buf = envelope;
  int32_t size = static_cast<int32_t>(buf.size());
  char16_t uid[779] = u"";
  ASSERT_EQ(f_->DecodeData(engine_, buf.data(), &size, uid), 0);
  EXPECT_EQ(buf.substr(0, static_cast<size_t>(size)), content);

  // The same through the export that decrypts a copy.
  std::vector<char> out(envelope.size());
  int32_t outSize = static_cast<int32_t>(out.size());
  ASSERT_EQ(f_->ExportObject(engine_, 22, envelope.data(), static_cast<int32_t>(envelope.size()), 100, out.data(),
                             &outSize),
            0);
  EXPECT_EQ(std::string(out.data(), static_cast<size_t>(outSize)), content);
}

TEST_F(MProMessages, TheSignEkuRestrictionComparesWholeItemsOnSigningAndVerifying) {
  OwnCertificateWithEku({"1.2.3.4", "1.3.6.1.5.5.7.3.2"});
  Peer("peer", ca_, {"1.2.3.4"});
  const std::string data = "payment order 7";
  mptest::WriteAll(Path("doc.txt"), data);
  ASSERT_EQ(Openssl("cms -engine gost -sign -binary -nocerts -outform DER -in doc.txt -out p.der -signer certs/peer.pem "
                    "-inkey peer.key"),
            0)
      << last_output_;
  const std::string peerSig = mptest::ReadAll(Path("p.der"));

  struct Case {
    const char* restriction;
    int32_t sign;
    int32_t verify;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"1.2.3", 0, 0},  // 1.2.3 is no item of "1.2.3.4"
      {"1.2.3.4", -132, -132},
      {"9.9;1.3.6.1.5.5.7.3.2", -132, 0},
  };
  for (const Case& c : cases) {
    Set(48, c.restriction);
    std::vector<unsigned char> sig(static_cast<size_t>(f_->GetMaxSignatureLength(engine_)));
    int32_t sigSize = static_cast<int32_t>(sig.size());
    EXPECT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), c.sign)
        << c.restriction;
    char16_t uid[779] = u"";
    EXPECT_EQ(f_->VerifyData(engine_, data.data(), static_cast<int32_t>(data.size()), peerSig.data(),
                             static_cast<int32_t>(peerSig.size()), uid),
              c.verify)
        << c.restriction;
  }
  char16_t text[261] = {};
  f_->GetCryptoErrorString(engine_, -132, text);
  EXPECT_EQ(std::u16string(text),
            u"Подпись не действительна. Сертификат подписанта не прошел контроль расширенной области применения ключа.");
}

TEST_F(MProMessages, ATransferNeverReplacesTheOwnOrTheBanksCertificate) {
  Peer("Bank", ca_);
  const std::string ownBefore = mptest::ReadAll(Path("certs/User.cer"));
  const std::string bankBefore = mptest::ReadAll(Path("certs/Bank.pem"));
  // Self-signed certificates under the names of the user and of the bank, each sent in a
  // transfer that a known signer (here the user's own key) signed.
  auto selfSigned = [](const std::string& cn) {
    EVP_PKEY* k = mptest::GenKey("gost2012_256");
    mptest::CertSpec spec;
    spec.cn = cn;
    spec.serial = 777;
    X509* c = mptest::MakeCert(spec, k, nullptr, k);
    std::string der = mptest::Der(c);
    X509_free(c);
    EVP_PKEY_free(k);
    return der;
  };
  auto transferOf = [&](const std::string& der) {
    std::string t(static_cast<size_t>(f_->GetMaxPublicKeyTransferSize(engine_)), '\0');
    int32_t size = static_cast<int32_t>(t.size());
    EXPECT_EQ(f_->ExportObject(engine_, 16, der.data(), static_cast<int32_t>(der.size()), 0, t.data(), &size), 0);
    return std::string(t.c_str());
  };
  EXPECT_EQ(f_->IncludePublicKeyTransfer(engine_, transferOf(selfSigned("User")).c_str()), -120);
  EXPECT_EQ(f_->IncludePublicKeyTransfer(engine_, transferOf(selfSigned("Bank")).c_str()), MP_E_DEPTH_ZERO_SELF_SIGNED);
  EXPECT_EQ(mptest::ReadAll(Path("certs/User.cer")), ownBefore);
  EXPECT_EQ(mptest::ReadAll(Path("certs/Bank.pem")), bankBefore);
  for (const char* moved : {"certs/User.001", "certs/Bank.001", "certs/User.cer.001"})
    EXPECT_FALSE(std::filesystem::exists(Path(moved))) << moved;

  // The user still signs and encrypts for the bank.
  const std::string data = "still me";
  std::vector<unsigned char> sig(static_cast<size_t>(f_->GetMaxSignatureLength(engine_)));
  int32_t sigSize = static_cast<int32_t>(sig.size());
  EXPECT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), 0);
  std::string env = data;
  env.resize(data.size() + static_cast<size_t>(f_->GetMaxEncodeAddition(engine_)));
  int32_t envSize = static_cast<int32_t>(data.size());
  EXPECT_EQ(f_->EncodeData(engine_, env.data(), &envSize, u"Bank"), 0);

  // A certificate of the CA is filed under its UID.
  EVP_PKEY* k = mptest::GenKey("gost2012_256");
  X509* c = ca_.Issue("Partner", k);
  const std::string partner = mptest::Der(c);
  X509_free(c);
  EVP_PKEY_free(k);
  ASSERT_EQ(f_->IncludePublicKeyTransfer(engine_, transferOf(partner).c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(Path("certs/Partner.cer")));
}

TEST_F(MProMessages, TheCertificateRequestParameterNamesAFileNeverAnAddress) {
  static char target[64] = "untouched";
  char hex[32];
  std::snprintf(hex, sizeof hex, "%" PRIXPTR, reinterpret_cast<uintptr_t>(target));
  Set(23, Path("newkeys"));
  Set(16, "New User");
  for (const std::string prefix : {"buffer:\\", "BUFFER:\\", "Buffer:\\"}) {
    Set(9, prefix + hex);
    EXPECT_EQ(f_->GenerateNewSEK(engine_), -104) << prefix;
    EXPECT_STREQ(target, "untouched");
  }
  Set(9, Path("new.req"));
  ASSERT_EQ(f_->GenerateNewSEK(engine_), 0);
  EXPECT_TRUE(std::filesystem::exists(Path("new.req")));
}

TEST_F(MProMessages, AWrongOrCancelledPasswordIsToldAsSuch) {
  struct Case {
    std::u16string answer;
    bool cancel;
    int32_t code;
    std::u16string text;
  };
  const Case cases[] = {
      {u"wrong-pw", false, MP_E_READ_KEY_FILE, u"ошибка при чтении файла секретного ключа"},
      {u"", true, MP_E_CANCELLED, u"процесс был прерван"},
  };
  for (const Case& c : cases) {
    f_->ClearCash(engine_);
    TAnswerAll::answer = c.answer;
    TAnswerAll::refuse = c.cancel;
    const std::string data = "order";
    std::vector<unsigned char> sig(static_cast<size_t>(f_->GetMaxSignatureLength(engine_)));
    int32_t sigSize = static_cast<int32_t>(sig.size());
    const int32_t r = f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u"");
    EXPECT_EQ(r, c.code);
    char16_t text[261] = {};
    f_->GetCryptoErrorString(engine_, r, text);
    EXPECT_EQ(std::u16string(text), c.text);
  }
  TAnswerAll::refuse = false;
  TAnswerAll::answer = u"user-pw";
  f_->ClearCash(engine_);
  const std::string data = "order";
  std::vector<unsigned char> sig(static_cast<size_t>(f_->GetMaxSignatureLength(engine_)));
  int32_t sigSize = static_cast<int32_t>(sig.size());
  EXPECT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), 0);
}

TEST_F(MProMessages, TheKeyCacheLogsItsTimeOutAsSecondsLeft) {
  f_->SetCryptDebugCallBackProc(&TDebugLog::Sink);
  // The seconds of every line that holds `text` followed by a number and "s<tail>".
  auto seconds = [](std::u16string_view text, std::u16string_view tail) {
    std::vector<long> found;
    for (const auto& l : TDebugLog::Get().Lines()) {
      const size_t at = l.find(text);
      if (at == std::u16string::npos) continue;
      const std::string rest = plat::Utf16ToUtf8(l.substr(at + text.size()));
      size_t used = 0;
      const long n = std::stol(rest, &used);
      if (plat::Utf8ToUtf16(rest.substr(used)) == u"s" + std::u16string(tail)) found.push_back(n);
    }
    return found;
  };
  const std::string data = "order";
  auto sign = [&] {
    std::vector<unsigned char> sig(static_cast<size_t>(f_->GetMaxSignatureLength(engine_)));
    int32_t sigSize = static_cast<int32_t>(sig.size());
    EXPECT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), 0);
  };
  TDebugLog::Get().Clear();
  sign();  // "Private keys timeout" 600: the keys are loaded for ten minutes
  auto set = seconds(u"LoadCryptoDataInCache. Set SKeyTimeOut=", u"");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_GT(set[0], 500);
  EXPECT_LE(set[0], 600);

  Set(22, "0");
  f_->ClearCash(engine_);
  sign();  // loaded again, expiring at once
  TDebugLog::Get().Clear();
  sign();  // expired: told, and loaded once more
  const auto expired = seconds(u"GetCryptodataFromCache. Timeout SKeyTimeOut=", u" is finised");
  ASSERT_FALSE(expired.empty());
  for (long n : expired) EXPECT_LE(n, 0);
  set = seconds(u"LoadCryptoDataInCache. Set SKeyTimeOut=", u"");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_LE(set[0], 0);
  f_->SetCryptDebugCallBackProc(nullptr);
}

}  // namespace
}  // namespace zrs::test
