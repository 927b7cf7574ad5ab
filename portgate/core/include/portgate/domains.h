#pragma once
// The trusted-domain list: the entries as configured, their normalised host names
// (Origins, always headed by LoopbackHostName), the trust test applied to the "origin" and
// "referer" headers of every request, and the value of "Access-Control-Allow-Origin".
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "portgate/user_dialogs.h"

namespace portgate {

// The host name under which pages reach the local listeners. It must resolve to 127.0.0.1
// (an /etc/hosts line; "*.localhost" names resolve to loopback in browsers and with
// nss-myhostname) and is always trusted. A dedicated name, so that other local web servers
// reached as "localhost" are not trusted with it.
inline constexpr char LoopbackHostName[] = "portgate.localhost";

// Trim, drop the first "http://" and then the first "https://" (any case), cut at the first
// "/", unless keepPort cut at the first ":", lower-case A..Z.
std::string NormalizeDomain(std::string_view value, bool keepPort);
// host[:port]: letters, digits, "-" and "." and an optional port 1..65535.
bool IsValidDomain(std::string_view hostPort);
// The lower-case host[:port] of an "origin"/"referer" value that names a web site: scheme
// http or https, a valid host[:port], no user part; nullopt for anything else ("null",
// file://, chrome-extension://, ...).
std::optional<std::string> HeaderDomain(std::string_view value, bool keepPort);
// The site of a host[:port]: its registrable domain by the public suffix list ("a.b.example.co.uk"
// gives "example.co.uk"), lower-case, without port; an address, a public suffix itself or a name
// under no suffix is its own site.
std::string RegistrableDomain(std::string_view hostPort);
// Exactly "http(s)://host[:port]" with a valid host[:port].
bool IsValidOriginText(std::string_view origin);

// A string list with delimiter ";", quote character '"' and non-strict splitting (blanks
// separate entries too); lookups compare without case; duplicates may stand. Not locked.
class TBaseDomainList {
 public:
  std::vector<std::string> Items;

  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view text);
  long IndexOf(std::string_view s) const;
  void Add(std::string s) { Items.push_back(std::move(s)); }
  size_t Count() const { return Items.size(); }
  void Clear() { Items.clear(); }
};

// The request on whose behalf a question waits for the user: whether its client has gone, and
// notice of the wait (the server does not count a waiting request against its connection cap).
class IQuestionWaiter {
 public:
  virtual ~IQuestionWaiter() = default;
  virtual bool ClientGone() = 0;
  virtual void WaitBegins() = 0;
  virtual void WaitEnds() = 0;
};

class TDomainList {
 public:
  TDomainList();
  virtual ~TDomainList() = default;
  TDomainList(const TDomainList&) = delete;
  TDomainList& operator=(const TDomainList&) = delete;

  std::string DelimitedText() const;
  // Takes the text when it differs from the current delimited text and rebuilds Origins;
  // false when the text was equal and nothing changed.
  bool SetDomains(std::string_view text);
  std::vector<std::string> Entries() const;
  std::vector<std::string> Origins() const;

  // An empty value is trusted; any other must name a web site whose host is in Origins.
  bool IsOriginTrusted(std::string_view value) const;
  // Both values must be trusted (two empty values pass).
  virtual bool IsTrusted(std::string_view origin, std::string_view referer, IQuestionWaiter* waiter = nullptr);
  // "*" for an empty origin, the origin as received when it is a valid origin of a listed
  // host, otherwise "null".
  std::string GetAllowOrigin(std::string_view origin) const;

 protected:
  void RebuildOriginsLocked();
  bool IsOriginTrustedLocked(std::string_view value) const;

  mutable std::mutex lock_;  // guards the entries and Origins
  TBaseDomainList list_;
  TBaseDomainList origins_;
};

class TDomainListPlus : public TDomainList {
 public:
  // Asked (from a connection thread) whether the page's domain may be trusted; answers yes/no,
  // and "no" once the wait's deadline has passed or its client has gone.
  using TOnConfirmDomain =
      std::function<bool(const std::string& page, const std::string& domain, const TDialogWait& wait)>;
  using TOnNewDomain = std::function<void()>;

  // Bounds of the questions, so that no page can hold the gateway or wear out the user with
  // them: one open question per site (registrable domain), at most MaxOpenQuestions at once,
  // at most MaxQuestionsPerMinute begun in any minute (further requests are refused at once),
  // and an answer within QuestionTimeout, else "no". Set before requests arrive.
  size_t MaxOpenQuestions = 8;
  size_t MaxQuestionsPerMinute = 4;
  std::chrono::milliseconds QuestionTimeout{60000};
  // After a "no", a time-out or a withdrawn question, that site's requests are refused without
  // a question for this long.
  std::chrono::milliseconds QuestionCoolDown{60000};
  // After a question left unanswered or withdrawn, no site is asked for this long.
  std::chrono::milliseconds QuestionPause{15000};

  // Setting an event waits until the calls of the events that connection threads are running
  // have returned, so that their owner may go once it has cleared them. The caller must make
  // sure that those calls can end (a question that waits for the caller is refused first).
  void SetOnConfirmDomain(TOnConfirmDomain e);
  void SetOnNewDomain(TOnNewDomain e);

  // Refuses a request with neither header, and any header that names no web site, without a
  // question. An untrusted Origin is asked about first (else the Referer); a "yes" adds that
  // domain, and the answer is true only when every present header is trusted afterwards. The
  // question waits on behalf of `waiter` (when given) and ends when its client goes.
  bool IsTrusted(std::string_view origin, std::string_view referer, IQuestionWaiter* waiter = nullptr) override;

 private:
  void WaitForCallsLocked(std::unique_lock<std::mutex>& lock);
  std::set<std::string> openQuestions_;  // sites with a question on screen
  std::deque<std::chrono::steady_clock::time_point> recentQuestions_;  // begun in the last minute
  std::chrono::steady_clock::time_point pausedUntil_{};
  // Sites in their cool-down, with its end; bounded, so that a flood of names cannot grow it.
  static constexpr size_t kMaxCoolDowns = 4096;
  std::map<std::string, std::chrono::steady_clock::time_point> coolDowns_;

  TOnConfirmDomain onConfirmDomain_;
  TOnNewDomain onNewDomain_;
  int callsRunning_ = 0;  // IsTrusted calls that hold copies of the events
  std::condition_variable callsDone_;
};

}  // namespace portgate
