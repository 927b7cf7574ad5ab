// A host that knows only signhub's exports opens "Message-PRO" over a key store made with the
// Message-PRO library, and signs, verifies, encrypts and decrypts; OpenSSL's cms tool checks the
// signature and opens a correspondent's copy of the envelope.
#include <gtest/gtest.h>

#include "mespro3_fixture.h"
#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_binding.h"

namespace {

struct Prompts {
  static inline int count = 0;
  static plat::BOOL32 ZRS_STDCALL Ex(const char16_t*, char16_t* buf, int32_t size) {
    ++count;
    const std::u16string pw = u"host-pw";
    if (size < static_cast<int32_t>(pw.size())) return 0;
    std::copy(pw.begin(), pw.end(), buf);
    return 1;
  }
};

class MProEngHost : public mptest::MesproTest {};

TEST_F(MProEngHost, SignsVerifiesAndEncryptsThroughSignhub) {
  // While a process exits the engine leaves the Message-PRO library's state alone (OpenSSL may be
  // gone); the host holds mproeng loaded to the end so that what it keeps stays reachable.
  static const plat::HMODULE kHeld = plat::LoadLibrary(plat::GetExeDir() + u"mproeng.so");
  ASSERT_NE(kHeld, nullptr);
  zrs::TSignhubApi api;
  ASSERT_TRUE(api.Load(plat::GetExeDir() + u"signhub.so"));
  mptest::TestCa ca;
  NewStoreKey(Path("keys"), "host-pw", "GOST3410-2012-256-A-ParamSet", ca, "Host User", Path("certs/self.pem"));
  mptest::WriteAll(Path("ca/ca.cer"), mptest::Pem(ca.cert));
  mptest::WriteAll(Path("ca.pem"), mptest::Pem(ca.cert));
  EVP_PKEY* peerKey = mptest::GenKey("gost2012_256");
  X509* peerCert = ca.Issue("Peer", peerKey);
  mptest::WriteAll(Path("peer.key"), mptest::KeyPem(peerKey));
  mptest::WriteAll(Path("certs/peer.pem"), mptest::Pem(peerCert));
  X509_free(peerCert);
  EVP_PKEY_free(peerKey);

  void* e = api.InitCryptoEngine(u"Message-PRO");
  ASSERT_NE(e, nullptr);
  api.SetRootPath(e, plat::Utf8ToUtf16(home_ + "/").c_str());
  const std::pair<int, const char16_t*> params[] = {{1, u"%ZrsRoot%certs/self.pem"}, {2, u"%ZrsRoot%certs"},
                                                    {3, u"%ZrsRoot%keys"},           {25, u"%ZrsRoot%ca"},
                                                    {22, u"600"},                    {4, u"RUS-GAMMAR"}};
  for (const auto& [i, v] : params) ASSERT_EQ(api.SetCryptoParamValue(e, i, v), 0) << i;
  Prompts::count = 0;
  ASSERT_EQ(api.Import(e, 15, 0, reinterpret_cast<void*>(&Prompts::Ex), 0), 0);

  const std::string data = "through signhub";
  std::vector<uint8_t> sig(static_cast<size_t>(api.GetMaxSignatureLength(e)));
  int32_t size = static_cast<int32_t>(sig.size());
  ASSERT_EQ(api.SignData(e, data.data(), static_cast<int32_t>(data.size()), sig.data(), &size, u""), 0);
  mptest::WriteAll(Path("data.txt"), data);
  mptest::WriteAll(Path("sig.der"), std::string(reinterpret_cast<char*>(sig.data()), static_cast<size_t>(size)));
  EXPECT_EQ(Openssl("cms -engine gost -verify -binary -inform DER -in sig.der -content data.txt -certfile certs/self.pem "
                    "-CAfile ca.pem -out /dev/null"),
            0)
      << last_output_;
  std::u16string uid(779, u'\0');
  EXPECT_EQ(api.VerifyData(e, data.data(), static_cast<int32_t>(data.size()), sig.data(), size, uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"Host User");
  const std::string other = data + "!";
  EXPECT_NE(api.VerifyData(e, other.data(), static_cast<int32_t>(other.size()), sig.data(), size, uid.data()), 0);

  for (const char16_t* recipients : {u"", u"Host User;Peer"}) {
    std::string buf = data;
    buf.resize(data.size() + static_cast<size_t>(api.GetMaxAdditionEx(e, recipients)));
    size = static_cast<int32_t>(data.size());
    ASSERT_EQ(api.EncodeData(e, buf.data(), &size, recipients), 0);
    if (*recipients) {
      mptest::WriteAll(Path("env.der"), buf.substr(0, static_cast<size_t>(size)));
      EXPECT_EQ(Openssl("cms -engine gost -decrypt -binary -inform DER -in env.der -recip certs/peer.pem -inkey "
                        "peer.key -out opened.txt"),
                0)
          << last_output_;
      EXPECT_EQ(mptest::ReadAll(Path("opened.txt")), data);
    }
    ASSERT_EQ(api.DecodeData(e, buf.data(), &size, u""), 0);
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(size)), data);
  }
  EXPECT_EQ(Prompts::count, 1);  // the key cache answers every later operation
  api.DoneCryptoEngine(e);
}

}  // namespace
