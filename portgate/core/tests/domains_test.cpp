#include "portgate/domains.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "portgate/log.h"
#include "test_dir.h"

namespace portgate {
namespace {

TEST(NormalizeDomain, Table) {
  struct Case {
    const char* value;
    bool keepPort;
    const char* expected;
  } cases[] = {
      {"HTTPS://Bank.Example:8443/path/x", false, "bank.example"},
      {"HTTPS://Bank.Example:8443/path/x", true, "bank.example:8443"},
      {"  bank.example  ", false, "bank.example"},
      {"http://bank.example", true, "bank.example"},
      {"bank.example:8080", false, "bank.example"},
      {"https://evil.com/?r=http://bank.example", false, "evil.com"},
      {"", false, ""},
  };
  for (auto& c : cases) EXPECT_EQ(NormalizeDomain(c.value, c.keepPort), c.expected) << c.value;
}

TEST(HeaderDomain, OnlyWebSitesWithValidHosts) {
  struct Case {
    const char* value;
    const char* expected;  // nullptr: names no web site
  } cases[] = {
      {"https://bank.example", "bank.example"},
      {"HTTPS://BANK.EXAMPLE:8443", "bank.example:8443"},
      {"http://bank.example/page?q=1#f", "bank.example"},
      {"https://bank.example@evil.com", nullptr},
      {"https://bank.example:x@evil.com/", nullptr},
      {"null", nullptr},
      {"file://", nullptr},
      {"file:///home/u/page.html", nullptr},
      {"chrome-extension://abcdef", nullptr},
      {"https://", nullptr},
      {"https://bank example", nullptr},
      {"https://bank.example:0", nullptr},
      {"https://bank.example:65536", nullptr},
      {"https://bank.example:", nullptr},
      {"https://ba\"nk;x", nullptr},
      {"bank.example", nullptr},
  };
  for (auto& c : cases) {
    auto d = HeaderDomain(c.value, true);
    if (c.expected)
      EXPECT_EQ(d.value_or("<none>"), c.expected) << c.value;
    else
      EXPECT_FALSE(d.has_value()) << c.value;
  }
}

TEST(DomainList, DelimitedText) {
  TBaseDomainList l;
  l.SetDelimitedText(" a.example ; b.example  c.example;;\"d e\";\"q\"\"x\";");
  EXPECT_EQ(l.Items, (std::vector<std::string>{"a.example", "b.example", "c.example", "", "d e", "q\"x", ""}));
  EXPECT_EQ(l.DelimitedText(), "a.example;b.example;c.example;;\"d e\";\"q\"\"x\";");
  l.Items = {""};
  EXPECT_EQ(l.DelimitedText(), "\"\"");
  EXPECT_EQ(l.IndexOf("x"), -1);
  l.Items = {"A.Example"};
  EXPECT_EQ(l.IndexOf("a.example"), 0);
}

TEST(DomainList, OriginsFollowTheEntries) {
  TDomainList l;
  EXPECT_EQ(l.Origins(), std::vector<std::string>{LoopbackHostName});
  EXPECT_TRUE(l.IsTrusted(std::string("https://") + LoopbackHostName + ":11755", ""));
  EXPECT_TRUE(l.SetDomains("bank.example;;shop.example:8080;HTTPS://Pay.Example/checkout"));
  EXPECT_EQ(l.Origins(),
            (std::vector<std::string>{LoopbackHostName, "bank.example", "shop.example", "pay.example"}));
  EXPECT_EQ(l.Entries(),
            (std::vector<std::string>{"bank.example", "shop.example:8080", "HTTPS://Pay.Example/checkout"}));
  EXPECT_FALSE(l.SetDomains(l.DelimitedText()));
  EXPECT_TRUE(l.IsTrusted("https://bank.example:9999", ""));  // ports are never compared
  EXPECT_TRUE(l.IsTrusted("", ""));
  EXPECT_FALSE(l.IsTrusted("http://localhost:3000", ""));
}

// The trust decision with a scripted user.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list.SetDomains("trusted.example");
    list.SetOnConfirmDomain([this](const std::string& page, const std::string& domain, const TDialogWait&) {
      asked.push_back({page, domain});
      return answer;
    });
    list.SetOnNewDomain([this] { ++added; });
    list.MaxQuestionsPerMinute = 100;  // the cases ask one after another; the limit has a test of its own
  }
  TDomainListPlus list;
  bool answer = false;
  std::vector<std::pair<std::string, std::string>> asked;
  int added = 0;
};

TEST_F(TrustTest, HostileAndOddPairsAreRefused) {
  list.QuestionCoolDown = std::chrono::milliseconds(0);  // every case that asks is asked
  struct Case {
    const char* origin;
    const char* referer;
    bool trusted;
    bool asks;
  } cases[] = {
      {"https://trusted.example", "", true, false},
      {"", "https://trusted.example/page", true, false},
      {"HTTPS://TRUSTED.EXAMPLE", "https://Trusted.Example/x", true, false},
      {"https://trusted.example:8443", "https://trusted.example/", true, false},
      {"", "", false, false},
      {"https://trusted.example.evil.com", "", false, true},
      {"https://evil.com/trusted.example", "", false, true},
      {"https://evil.com", "https://trusted.example/", false, true},
      {"https://trusted.example", "https://evil.com/trusted.example", false, true},
      {"https://trusted.example@evil.com", "", false, false},
      {"https://trusted.example:1@evil.com", "", false, false},
      {"null", "", false, false},
      {"null", "https://trusted.example/", false, false},
      {"file://", "", false, false},
      {"chrome-extension://trusted.example", "", false, false},
      {"https://trusted.example", "about:blank", false, false},
      {"http://trusted.examplehttps://", "", false, false},
  };
  for (auto& c : cases) {
    asked.clear();
    EXPECT_EQ(list.IsTrusted(c.origin, c.referer), c.trusted) << c.origin << " | " << c.referer;
    EXPECT_EQ(!asked.empty(), c.asks) << c.origin << " | " << c.referer;
  }
  EXPECT_EQ(list.Origins(), (std::vector<std::string>{LoopbackHostName, "trusted.example"}));
  EXPECT_EQ(added, 0);
}

TEST_F(TrustTest, TheOriginIsAskedAboutAndAnotherDomainNeverPasses) {
  answer = true;
  // The page is evil.com; accepting it must not let the untrusted referer through either.
  EXPECT_FALSE(list.IsTrusted("https://evil.com:8443", "https://other.example/x"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{"https://evil.com:8443", "evil.com:8443"}));
  EXPECT_EQ(list.Entries(), (std::vector<std::string>{"trusted.example", "evil.com:8443"}));
  EXPECT_EQ(added, 1);
  EXPECT_TRUE(list.IsTrusted("https://evil.com", ""));
}

TEST_F(TrustTest, TrustedOriginAndUnlistedRefererAsksAboutTheReferer) {
  answer = true;
  EXPECT_TRUE(list.IsTrusted("https://trusted.example", "https://Shop.Example:8080/basket?id=1"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "https://Shop.Example:8080/basket?id=1");
  EXPECT_EQ(asked[0].second, "shop.example:8080");
  EXPECT_EQ(list.DelimitedText(), "trusted.example;shop.example:8080");
  EXPECT_EQ(list.Origins().back(), "shop.example");
}

TEST_F(TrustTest, AnswersAreLogged) {
  testing::TempDir dir;
  testing::WriteAll(dir / "portgate.ini", "[Log]\nFileName=" + dir / "gw.log" + "\n");
  FreeHostLoger();
  SetHostIniFileNameOverride(dir / "portgate.ini");
  list.QuestionCoolDown = std::chrono::milliseconds(0);
  answer = false;
  EXPECT_FALSE(list.IsTrusted("https://new.example", ""));
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(list.DelimitedText(), "trusted.example");
  EXPECT_EQ(added, 0);
  answer = true;
  EXPECT_TRUE(list.IsTrusted("https://new.example:444", ""));
  FreeHostLoger();
  SetHostIniFileNameOverride("");
  std::string log = testing::ReadAll(dir / "gw.log");
  EXPECT_EQ(log.find("[DataID: Error]"), std::string::npos);  // a warning is a message record
  EXPECT_NE(log.find("[DataID: Message][ObjectInfo: Object=\"TDomainListPlus(0x"), std::string::npos);
  EXPECT_NE(log.find("\r\nValue: Trusted domain CANCELED: new.example\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nValue: Trusted domain ADDED: new.example:444\r\n"), std::string::npos) << log;
}

// A page cannot raise its question again and again: after a "no" its host waits out a
// cool-down, refused without a question; other hosts are asked meanwhile.
TEST_F(TrustTest, ADeclinedHostIsNotAskedAgainDuringItsCoolDown) {
  list.QuestionCoolDown = std::chrono::milliseconds(300);
  answer = false;
  EXPECT_FALSE(list.IsTrusted("https://new.example", ""));
  EXPECT_FALSE(list.IsTrusted("https://new.example:8443", ""));
  EXPECT_FALSE(list.IsTrusted("", "https://NEW.example/again"));
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_FALSE(list.IsTrusted("https://other.example", ""));
  EXPECT_EQ(asked.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  answer = true;
  EXPECT_TRUE(list.IsTrusted("https://new.example", ""));
  EXPECT_EQ(asked.size(), 3u);
}

// However many sites a page names, the user is asked a few times a minute at most, and not at
// all for a while after a question that nobody answered.
TEST_F(TrustTest, QuestionsComeAFewAMinuteAndPauseAfterOneUnanswered) {
  list.QuestionCoolDown = std::chrono::milliseconds(0);
  list.MaxQuestionsPerMinute = 4;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(list.IsTrusted("https://site" + std::to_string(i) + ".example", ""));
  EXPECT_EQ(asked.size(), 4u);

  TDomainListPlus unanswered;
  int questions = 0;
  unanswered.SetOnConfirmDomain([&](const std::string&, const std::string&, const TDialogWait&) {
    ++questions;
    return false;
  });
  unanswered.QuestionTimeout = std::chrono::milliseconds(0);  // every question ends unanswered
  unanswered.QuestionPause = std::chrono::milliseconds(300);
  EXPECT_FALSE(unanswered.IsTrusted("https://a.example", ""));
  EXPECT_FALSE(unanswered.IsTrusted("https://b.example", ""));
  EXPECT_EQ(questions, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_FALSE(unanswered.IsTrusted("https://b.example", ""));
  EXPECT_EQ(questions, 2);
  unanswered.SetOnConfirmDomain(nullptr);
}

// The site of a name is its registrable domain by the public suffix list.
TEST(RegistrableDomain, FollowsThePublicSuffixList) {
  struct Case {
    const char* host;
    const char* site;
  } cases[] = {
      {"q1.evil.example", "evil.example"},
      {"a.b.evil.example:8443", "evil.example"},
      {"WWW.Example.COM.", "example.com"},
      {"shop.example.co.uk", "example.co.uk"},
      {"example.co.uk", "example.co.uk"},
      {"co.uk", "co.uk"},                        // a public suffix is its own site
      {"x.evil.github.io", "evil.github.io"},    // a private suffix of the list
      {"evil.blogspot.com", "evil.blogspot.com"},
      {"localhost", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(RegistrableDomain(c.host), c.site) << c.host;
}

TEST_F(TrustTest, WithoutAQuestionHandlerUntrustedIsRefused) {
  TDomainListPlus bare;
  bare.SetDomains("trusted.example");
  EXPECT_FALSE(bare.IsTrusted("https://new.example", ""));
  EXPECT_TRUE(bare.IsTrusted("https://trusted.example", ""));
}

TEST(AllowOrigin, OnlyValidListedOriginsAreEchoed) {
  TDomainList l;
  l.SetDomains("trusted.example");
  struct Case {
    const char* origin;
    const char* expected;
  } cases[] = {
      {"", "*"},
      {"https://trusted.example", "https://trusted.example"},
      {"HTTPS://Trusted.Example:8443", "HTTPS://Trusted.Example:8443"},
      {"https://other.example", "null"},
      {"https://trusted.example\r\nSet-Cookie: x=1", "null"},
      {"https://trusted.example\x01", "null"},
      {"https://trusted.example/path", "null"},
      {"null", "null"},
  };
  for (auto& c : cases) EXPECT_EQ(l.GetAllowOrigin(c.origin), c.expected) << c.origin;
}

TEST(TrustConcurrency, ReadersAndAnAcceptedDomain) {
  TDomainListPlus list;
  list.SetDomains("trusted.example");
  list.SetOnConfirmDomain([](const std::string&, const std::string&, const TDialogWait&) { return true; });
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop)
        if (!list.IsTrusted("https://trusted.example", "") || list.GetAllowOrigin("https://trusted.example") == "null")
          ++refused;
    });
  list.MaxQuestionsPerMinute = 100;  // each name is a site of its own, asked and accepted
  for (int i = 0; i < 50; ++i) {
    list.IsTrusted("https://n" + std::to_string(i) + ".example", "");
    if (i % 10 == 0) list.SetDomains(list.DelimitedText() + ";x" + std::to_string(i) + ".example");
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(list.Origins().size(), 1u + 1u + 50u + 5u);
}

// The handlers belong to the window: once it has cleared them it may go, so clearing them must
// wait for a call of theirs that a connection thread is still running.
TEST(TrustConcurrency, ClearingTheHandlersWaitsForARunningCall) {
  TDomainListPlus list;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> newDomainDone{false};
  list.SetOnConfirmDomain([&](const std::string&, const std::string&, const TDialogWait&) {
    entered.set_value();
    released.wait();
    return true;
  });
  list.SetOnNewDomain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    newDomainDone = true;
  });
  std::thread page([&] { list.IsTrusted("https://new.example", ""); });
  entered.get_future().wait();
  auto cleared = std::async(std::launch::async, [&] {
    list.SetOnConfirmDomain(nullptr);
    list.SetOnNewDomain(nullptr);
    return newDomainDone.load();
  });
  EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(cleared.get()) << "the handlers were cleared while a call of theirs still ran";
  page.join();
  // Cleared: an unlisted domain is refused without a call.
  EXPECT_FALSE(list.IsTrusted("https://other.example", ""));
}

}  // namespace
}  // namespace portgate
