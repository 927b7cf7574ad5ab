// Engine objects stay apart: two objects of one engine type with the same parameters (so one
// shared wrapper where the engine keeps wrappers) but each with its own password callback and,
// case by case, its own token, extended-key-usage rule, verification options or key file, sign
// (and verify) from eight threads at once. Every signature asks only its own object's callback
// and gives what its own object's options say. Also run under ThreadSanitizer.
#include <thread>

#include "contract_fixture.h"

namespace contract {
namespace {

using zrs::testsupport::TApartCase;
using zrs::testsupport::TObjectOption;

// Types whose key cache keeps its time-outs here, and why.
const char* KeyCacheStays(const std::u16string& type) {
  // ThreadSanitizer sees no order between the key's use in one thread and its free in another
  // (the counts are libcrypto's, which it does not instrument).
  if (type == u"OpenSSL")
    return "its cache hands one parsed key, counted, to every thread: with both key time-outs 0 a thread frees "
           "the cached key after another's signature, which ThreadSanitizer reports as a race";
  return nullptr;
}

class ContractThreads : public TContractBase {
 protected:
  // Objects 1 and 2 (password slots 1 and 2) with the case's parameters, eight threads, four
  // on each object.
  void SignApart(const TApartCase& c) {
    kit_->CloseAll();
    void* objects[2] = {kit_->Open(1), kit_->Open(2)};
    ASSERT_NE(objects[0], nullptr);
    ASSERT_NE(objects[1], nullptr);
    const char* keepsKeys = KeyCacheStays(GetParam());
    for (int i : {0, 1}) {
      // No key outlives its signature: every signature asks its own object's callback.
      for (std::u16string_view timeout : {u"Key request time out", u"Last operation key time out", u"Private keys timeout"})
        if (!keepsKeys && zrs::testsupport::ParamNumber(api_, objects[i], timeout))
          kit_->SetNamed(objects[i], timeout, u"0");
      for (const auto& [name, value] : c.params[i]) kit_->SetNamed(objects[i], name, value);
    }
    ASSERT_FALSE(HasFailure());
    for (auto& slot : zrs::testsupport::gPasswordSlots) slot.calls = slot.foreign = 0;
    std::string reference;
    if (c.verifies) {
      const int signer = c.signs[0] == 0 ? 0 : 1;
      zrs::testsupport::tCallerSlot = signer + 1;
      const int32_t rc = kit_->Sign(objects[signer], "reference", reference);
      zrs::testsupport::tCallerSlot = -1;
      ASSERT_EQ(rc, 0) << "object " << signer + 1 << " signs the signature both check";
    }
    constexpr int kThreads = 8, kRounds = 3;
    std::atomic<int> failures{0};
    std::vector<std::string> firstFailure(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const int which = t % 2;
        zrs::testsupport::tCallerSlot = which + 1;
        auto check = [&](const char* what, int32_t rc, int32_t want) {
          if (rc != want && failures++ == 0)
            firstFailure[t] = std::string("object ") + std::to_string(which + 1) + " " + what + ": result " +
                              std::to_string(rc) + ", its options give " + std::to_string(want);
        };
        for (int r = 0; r < kRounds; ++r) {
          std::string sig;
          const std::string data = "thread " + std::to_string(t) + " round " + std::to_string(r);
          check("signs", kit_->Sign(objects[which], data, sig), c.signs[which]);
          if (c.verifies) check("verifies", kit_->Verify(objects[which], "reference", reference), c.verified[which]);
        }
        zrs::testsupport::tCallerSlot = -1;
      });
    }
    for (auto& th : threads) th.join();
    std::string why;
    for (const auto& f : firstFailure) why += f;
    EXPECT_EQ(failures, 0) << why;
    // Slot 0 belongs to the object that made the keys, closed before the threads start.
    for (int slot : {0, 1, 2})
      EXPECT_EQ(zrs::testsupport::gPasswordSlots[slot].foreign, 0)
          << "callback " << slot << " answered for another object";
    // With no key cached, each object that signs asked its own callback; with a cached key
    // one password may serve both objects, and someone was asked.
    if (kit_->AsksPassword() && keepsKeys && (c.signs[0] == 0 || c.signs[1] == 0)) {
      EXPECT_GT(zrs::testsupport::gPasswordSlots[1].calls + zrs::testsupport::gPasswordSlots[2].calls, 0);
    } else if (kit_->AsksPassword()) {
      for (int i : {0, 1})
        if (c.signs[i] == 0)
          EXPECT_GT(zrs::testsupport::gPasswordSlots[i + 1].calls, 0) << "object " << i + 1 << " signed unasked";
    }
  }

  // The kit's case for `option`, which every engine that the table does not excuse has.
  void SignApartIn(TCheck check, TObjectOption option) {
    if (const char* why = NotApplicable(GetParam(), check)) GTEST_SKIP() << plat::Utf16ToUtf8(GetParam()) << ": " << why;
    Prepare();
    if (HasFatalFailure()) return;
    TApartCase c;
    ASSERT_TRUE(kit_->Apart(option, c)) << "the kit sets no two objects apart in this option and the table gives "
                                           "no reason";
    if (HasFailure()) return;  // the case's material could not be made
    // An option one object took from the other shows only where their answers differ.
    ASSERT_TRUE(c.signs[0] != c.signs[1] || (c.verifies && c.verified[0] != c.verified[1]))
        << "both objects' options give the same answers";
    SignApart(c);
  }
};

TEST_P(ContractThreads, TwoObjectsSignFromEightThreadsWithTheirOwnCallbacks) {
  CONTRACT_APPLIES(kObjectsApart);
  Prepare();
  SignApart(TApartCase{});
}

TEST_P(ContractThreads, TwoObjectsKeepTheirOwnTokenId) { SignApartIn(kApartTokenId, TObjectOption::TokenId); }

TEST_P(ContractThreads, TwoObjectsKeepTheirOwnEkuRestriction) {
  SignApartIn(kApartEkuRestriction, TObjectOption::EkuRestriction);
}

TEST_P(ContractThreads, TwoObjectsKeepTheirOwnVerifyFlags) {
  SignApartIn(kApartVerifyFlags, TObjectOption::VerifyFlags);
}

TEST_P(ContractThreads, TwoObjectsSignWithTheirOwnKeyFile) { SignApartIn(kApartKeyFile, TObjectOption::KeyFile); }

INSTANTIATE_TEST_SUITE_P(EveryEngine, ContractThreads, ::testing::ValuesIn(zrs::testsupport::EngineKitTypes()),
                         TypeName);

}  // namespace
}  // namespace contract
