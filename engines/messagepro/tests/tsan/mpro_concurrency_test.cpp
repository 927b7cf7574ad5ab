// Engine objects of the Message-PRO engine that share one wrapper (the same key parameters) but
// bring different options and password callbacks, signing from 8 threads at once; and two
// wrappers with different ciphers encrypting at once. Each operation obeys its own object.
#include <gtest/gtest.h>
#include <openssl/cms.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mpro_engine_fixture.h"

namespace zrs::test {
namespace {

// Password callbacks of two users: one knows the store's password, the other does not.
template <int User>
struct TAnswers {
  static inline std::atomic<int> asked{0};
  static inline std::u16string password;
  static plat::BOOL32 ZRS_STDCALL Ex(const char16_t*, char16_t* buf, int32_t size) {
    ++asked;
    if (size < static_cast<int32_t>(password.size())) return 0;
    std::copy(password.begin(), password.end(), buf);
    return 1;
  }
};
using Right = TAnswers<0>;
using Wrong = TAnswers<1>;

int CertificatesIn(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  if (!cms) return -1;
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  const int n = certs ? sk_X509_num(certs) : 0;
  sk_X509_pop_free(certs, X509_free);
  CMS_ContentInfo_free(cms);
  return n;
}

class MProConcurrency : public MProEngineTest {
 protected:
  void* OpenWith(void* callback) {
    void* e = Open(Path("certs/User.cer"), Path("keys"));
    EXPECT_EQ(f_->Import(e, 15, 0, callback, 0), 0);
    return e;
  }
};

TEST_F(MProConcurrency, EngineObjectsSharingAWrapperEachObeyTheirOwnOptionsAndCallbacks) {
  OwnCertificateWithEku({"1.2.3.4", "1.3.6.1.5.5.7.3.2"});
  struct User {
    void* engine;
    int32_t expect;      // every signature's result
    int certificates;    // certificates in each signature made
  };
  std::vector<User> users;
  // Keys are loaded for every operation ("Private keys timeout" 0), so each asks its password.
  void* withCert = OpenWith(reinterpret_cast<void*>(&Right::Ex));
  Set(withCert, 48, "1.2.3");  // not an item of the certificate's usages
  Set(withCert, 40, "1");
  Set(withCert, 22, "0");
  users.push_back({withCert, 0, 1});
  void* restricted = OpenWith(reinterpret_cast<void*>(&Right::Ex));
  Set(restricted, 48, "1.2.3.4");
  Set(restricted, 22, "0");
  users.push_back({restricted, -132, 0});
  void* plain = OpenWith(reinterpret_cast<void*>(&Right::Ex));
  Set(plain, 35, "8");  // signer certificates not checked against the CAs
  Set(plain, 22, "0");
  users.push_back({plain, 0, 0});
  void* stranger = OpenWith(reinterpret_cast<void*>(&Wrong::Ex));
  Set(stranger, 22, "0");
  users.push_back({stranger, MP_E_READ_KEY_FILE, 0});
  Right::asked = 0;
  Right::password = u"user-pw";
  Wrong::asked = 0;
  Wrong::password = u"not-it";

  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  std::atomic<int> wrong{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const User& u = users[static_cast<size_t>(t) % users.size()];
      const std::string data = "order " + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        std::string sig(static_cast<size_t>(f_->GetMaxSignatureLength(u.engine)), '\0');
        int32_t size = static_cast<int32_t>(sig.size());
        const int32_t r = f_->SignData(u.engine, data.data(), static_cast<int32_t>(data.size()), sig.data(), &size, u"");
        const int certs = r == 0 ? CertificatesIn(sig.substr(0, static_cast<size_t>(size))) : 0;
        if (r != u.expect || certs != u.certificates) {
          ++wrong;
          failures[static_cast<size_t>(t)] = "user " + std::to_string(t % users.size()) + ": result " +
                                             std::to_string(r) + ", certificates " + std::to_string(certs);
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f;
  // Each stranger's signature asked the stranger's callback, never the others'.
  EXPECT_EQ(Wrong::asked.load(), kThreads / 4 * kRounds);
  EXPECT_GE(Right::asked.load(), kThreads / 4 * kRounds * 3);
}

TEST_F(MProConcurrency, EachWrapperEncryptsWithItsOwnCipher) {
  // Two parameter sets: the same keys, different ciphers.
  void* des = Open(Path("certs/User.cer"), Path("keys"));
  Set(des, 4, "DES-EDE3-CBC");
  void* gost = Open(Path("certs/User.cer"), Path("keys"));
  Set(gost, 4, "RUS-GAMMAR");
  const std::string desOid("\x06\x08\x2A\x86\x48\x86\xF7\x0D\x03\x07", 10);  // 1.2.840.113549.3.7
  const std::string gostOid("\x06\x06\x2A\x85\x03\x02\x02\x15", 8);          // 1.2.643.2.2.21
  auto encrypt = [&](void* e, std::string& out) {
    const std::string data = "payroll";
    std::string buf = data;
    buf.resize(data.size() + static_cast<size_t>(f_->GetMaxEncodeAddition(e)));
    int32_t size = static_cast<int32_t>(data.size());
    const int32_t r = f_->EncodeData(e, buf.data(), &size, u"User");
    out = buf.substr(0, static_cast<size_t>(r == 0 ? size : 0));
    return r;
  };
  std::string envelope;
  ASSERT_EQ(encrypt(des, envelope), 0);   // the first wrapper is set up
  ASSERT_EQ(encrypt(gost, envelope), 0);  // the second one after it
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      void* e = t % 2 ? gost : des;
      const std::string& oid = t % 2 ? gostOid : desOid;
      for (int i = 0; i < 3; ++i) {
        std::string env;
        if (encrypt(e, env) != 0 || env.find(oid) == std::string::npos) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(MProConcurrency, TheOwnKeyIsDeletedWhileOtherThreadsSign) {
  struct Confirm {
    static int32_t ZRS_STDCALL Ask(const char16_t*, void*, int32_t) { return 1; }
  };
  void* deleter = Open(Path("certs/User.cer"), Path("keys"));
  ASSERT_EQ(f_->Import(deleter, 18, 0, reinterpret_cast<void*>(&Confirm::Ask), 0), 0);
  const std::string data = "order";
  auto sign = [&] {
    std::string sig(static_cast<size_t>(f_->GetMaxSignatureLength(engine_)), '\0');
    int32_t size = static_cast<int32_t>(sig.size());
    return f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &size, u"");
  };
  ASSERT_EQ(sign(), 0);  // the keys are loaded
  std::atomic<int32_t> deleted{-1};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      if (t == 3) {
        deleted = f_->Import(deleter, 17, 0, nullptr, 0);
        return;
      }
      for (int i = 0; i < 3; ++i) sign();  // before the deletion or after it: either answer is fine
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(deleted.load(), 0);
  // The cache forgot the deleted key: the next signature looks for it and does not find it.
  EXPECT_NE(sign(), 0);
}

}  // namespace
}  // namespace zrs::test
