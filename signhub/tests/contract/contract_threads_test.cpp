// Engine objects stay apart: two objects of one engine type with the same parameters (so one
// shared wrapper where the engine keeps wrappers) but each with its own password callback sign
// from eight threads at once. Every signature succeeds and asks only its own object's callback.
// Also run under ThreadSanitizer.
#include <thread>

#include "contract_fixture.h"

namespace contract {
namespace {

class ContractThreads : public TContractBase {};

TEST_P(ContractThreads, TwoObjectsSignFromEightThreadsWithTheirOwnCallbacks) {
  CONTRACT_APPLIES(kObjectsApart);
  Prepare();
  kit_->CloseAll();
  void* objects[2] = {kit_->Open(1), kit_->Open(2)};
  ASSERT_NE(objects[0], nullptr);
  ASSERT_NE(objects[1], nullptr);
  constexpr int kThreads = 8, kRounds = 3;
  std::atomic<int> failures{0};
  std::vector<std::string> firstFailure(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int which = t % 2;
      zrs::testsupport::tCallerSlot = which + 1;
      for (int r = 0; r < kRounds; ++r) {
        std::string sig;
        const std::string data = "thread " + std::to_string(t) + " round " + std::to_string(r);
        const int32_t rc = kit_->Sign(objects[which], data, sig);
        if (rc != 0 && failures++ == 0) firstFailure[t] = "result " + std::to_string(rc);
      }
      zrs::testsupport::tCallerSlot = -1;
    });
  }
  for (auto& th : threads) th.join();
  std::string why;
  for (const auto& f : firstFailure) why += f;
  EXPECT_EQ(failures, 0) << why;
  for (int slot : {1, 2})
    EXPECT_EQ(gPasswordSlots[slot].foreign, 0) << "callback " << slot << " answered for the other object";
  // A key that one object's password opened may serve both from a cache; someone was asked.
  if (kit_->AsksPassword()) {
    EXPECT_GT(gPasswordSlots[1].calls + gPasswordSlots[2].calls, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryEngine, ContractThreads, ::testing::ValuesIn(zrs::testsupport::EngineKitTypes()),
                         TypeName);

}  // namespace
}  // namespace contract
