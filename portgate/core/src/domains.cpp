#include "portgate/domains.h"

#include <libpsl.h>

#include <algorithm>

#include "platform/text.h"
#include "portgate/server_log.h"
#include "portgate/sys_utils.h"

namespace portgate {

namespace {

constexpr char kDelimiter = ';';
constexpr char kQuote = '"';

bool SameName(std::string_view a, std::string_view b) {
  return plat::SameText16(plat::Utf8ToUtf16(a), plat::Utf8ToUtf16(b));
}

// Removes the first occurrence of what (compared without case), wherever it stands.
void RemoveFirst(std::string& s, std::string_view what) {
  size_t p = PosText(what, s, 1);
  if (p) s.erase(p - 1, what.size());
}

bool IsBlank(char c) { return c >= 1 && c <= ' '; }

}  // namespace

std::string NormalizeDomain(std::string_view value, bool keepPort) {
  std::string s = Trim33(value);
  RemoveFirst(s, "http://");
  RemoveFirst(s, "https://");
  size_t slash = s.find('/');
  if (slash != std::string::npos) s.resize(slash);
  if (!keepPort) {
    size_t colon = s.find(':');
    if (colon != std::string::npos) s.resize(colon);
  }
  return LowerAscii(s);
}

bool IsValidDomain(std::string_view hostPort) {
  size_t colon = hostPort.find(':');
  std::string_view host = hostPort.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  if (colon == std::string_view::npos) return true;
  std::string_view port = hostPort.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

namespace {
// The authority of an http(s) URL, or nullopt when the value is no such URL.
std::optional<std::string_view> HttpAuthority(std::string_view v, bool wholeValue) {
  size_t skip = 0;
  if (v.size() >= 7 && SameTextAscii(v.substr(0, 7), "http://"))
    skip = 7;
  else if (v.size() >= 8 && SameTextAscii(v.substr(0, 8), "https://"))
    skip = 8;
  else
    return std::nullopt;
  std::string_view rest = v.substr(skip);
  size_t end = wholeValue ? rest.size() : rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (!IsValidDomain(authority)) return std::nullopt;  // also refuses "user@host"
  return authority;
}
}  // namespace

std::optional<std::string> HeaderDomain(std::string_view value, bool keepPort) {
  std::string v = Trim33(value);
  auto authority = HttpAuthority(v, false);
  if (!authority) return std::nullopt;
  std::string d = LowerAscii(*authority);
  if (!keepPort) d.resize(std::min(d.size(), d.find(':')));
  return d;
}

bool IsValidOriginText(std::string_view origin) { return HttpAuthority(origin, true).has_value(); }

namespace {
// Debian's copy of the public suffix list (package publicsuffix), the one browsers and curl
// follow; the library's own copy when the file is missing.
const psl_ctx_t* SuffixList() {
  static const psl_ctx_t* list = [] {
    for (const char* f : {"/usr/share/publicsuffix/public_suffix_list.dafsa", "/usr/share/publicsuffix/public_suffix_list.dat"})
      if (psl_ctx_t* c = psl_load_file(f)) return static_cast<const psl_ctx_t*>(c);
    return psl_builtin();
  }();
  return list;
}
}  // namespace

std::string RegistrableDomain(std::string_view hostPort) {
  std::string host = LowerAscii(hostPort.substr(0, hostPort.find(':')));
  while (!host.empty() && host.back() == '.') host.pop_back();
  // An address is its own site.
  if (host.empty() || std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return host;
  const psl_ctx_t* list = SuffixList();
  const char* site = list ? psl_registrable_domain(list, host.c_str()) : nullptr;
  // A public suffix itself, or a name under none: the whole name.
  return site ? std::string(site) : host;
}

// ---- TBaseDomainList --------------------------------------------------------------------------

std::string TBaseDomainList::DelimitedText() const {
  if (Items.size() == 1 && Items[0].empty()) return std::string(2, kQuote);
  std::string out;
  for (size_t i = 0; i < Items.size(); ++i) {
    const std::string& s = Items[i];
    bool needQuote = false;
    for (char c : s) {
      if (c == '\0') break;
      if (static_cast<unsigned char>(c) <= ' ' || c == kQuote || c == kDelimiter) {
        needQuote = true;
        break;
      }
    }
    if (needQuote) {
      out += kQuote;
      for (char c : s) {
        if (c == kQuote) out += kQuote;
        out += c;
      }
      out += kQuote;
    } else {
      out += s;
    }
    if (i + 1 < Items.size()) out += kDelimiter;
  }
  return out;
}

void TBaseDomainList::SetDelimitedText(std::string_view text) {
  Items.clear();
  size_t p = 0, n = text.size();
  auto at = [&](size_t i) { return i < n ? text[i] : '\0'; };
  while (IsBlank(at(p))) ++p;
  while (p < n) {
    std::string s;
    if (at(p) == kQuote) {
      ++p;
      while (p < n) {
        if (text[p] == kQuote) {
          if (at(p + 1) == kQuote) {
            s += kQuote;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        s += text[p++];
      }
    } else {
      size_t start = p;
      while (p < n && static_cast<unsigned char>(text[p]) > ' ' && text[p] != kDelimiter) ++p;
      s = std::string(text.substr(start, p - start));
    }
    Items.push_back(std::move(s));
    while (IsBlank(at(p))) ++p;
    if (at(p) == kDelimiter) {
      if (p + 1 >= n) Items.emplace_back();
      do ++p;
      while (IsBlank(at(p)));
    } else if (p < n && text[p] == '\0') {
      break;
    }
  }
}

long TBaseDomainList::IndexOf(std::string_view s) const {
  for (size_t i = 0; i < Items.size(); ++i)
    if (SameName(Items[i], s)) return static_cast<long>(i);
  return -1;
}

// ---- TDomainList ------------------------------------------------------------------------------

TDomainList::TDomainList() {
  // The loopback name is trusted from the start, also before any domains are set.
  RebuildOriginsLocked();
}

std::string TDomainList::DelimitedText() const {
  std::lock_guard<std::mutex> lock(lock_);
  return list_.DelimitedText();
}

bool TDomainList::SetDomains(std::string_view text) {
  std::lock_guard<std::mutex> lock(lock_);
  if (list_.DelimitedText() == text) return false;
  list_.SetDelimitedText(text);
  RebuildOriginsLocked();
  return true;
}

std::vector<std::string> TDomainList::Entries() const {
  std::lock_guard<std::mutex> lock(lock_);
  return list_.Items;
}

std::vector<std::string> TDomainList::Origins() const {
  std::lock_guard<std::mutex> lock(lock_);
  return origins_.Items;
}

void TDomainList::RebuildOriginsLocked() {
  origins_.Clear();
  origins_.Add(LoopbackHostName);
  std::erase_if(list_.Items, [](const std::string& e) { return Trim33(e).empty(); });
  for (auto& e : list_.Items) {
    std::string d = Trim33(NormalizeDomain(e, false));
    if (!d.empty()) origins_.Add(d);
  }
}

bool TDomainList::IsOriginTrustedLocked(std::string_view value) const {
  if (Trim33(value).empty()) return true;
  auto d = HeaderDomain(value, false);
  return d && origins_.IndexOf(*d) >= 0;
}

bool TDomainList::IsOriginTrusted(std::string_view value) const {
  std::lock_guard<std::mutex> lock(lock_);
  return IsOriginTrustedLocked(value);
}

bool TDomainList::IsTrusted(std::string_view origin, std::string_view referer, IQuestionWaiter*) {
  std::lock_guard<std::mutex> lock(lock_);
  return IsOriginTrustedLocked(origin) && IsOriginTrustedLocked(referer);
}

std::string TDomainList::GetAllowOrigin(std::string_view origin) const {
  std::lock_guard<std::mutex> lock(lock_);
  if (origin.empty() || origins_.Count() == 0) return "*";
  // Only a well-formed origin is ever echoed into the reply headers.
  auto d = IsValidOriginText(origin) ? HeaderDomain(origin, false) : std::nullopt;
  if (d && origins_.IndexOf(*d) >= 0) return std::string(origin);
  return "null";
}

// ---- TDomainListPlus --------------------------------------------------------------------------

void TDomainListPlus::WaitForCallsLocked(std::unique_lock<std::mutex>& lock) {
  callsDone_.wait(lock, [this] { return callsRunning_ == 0; });
}

void TDomainListPlus::SetOnConfirmDomain(TOnConfirmDomain e) {
  std::unique_lock<std::mutex> lock(lock_);
  onConfirmDomain_ = std::move(e);
  WaitForCallsLocked(lock);
}

void TDomainListPlus::SetOnNewDomain(TOnNewDomain e) {
  std::unique_lock<std::mutex> lock(lock_);
  onNewDomain_ = std::move(e);
  WaitForCallsLocked(lock);
}

bool TDomainListPlus::IsTrusted(std::string_view originIn, std::string_view refererIn, IQuestionWaiter* waiter) {
  const std::string origin = Trim33(originIn), referer = Trim33(refererIn);
  if (origin.empty() && referer.empty()) return false;
  // A header that names no web site ("null", file://, extensions, user parts) is refused
  // without a question: no answer could make it a trusted page.
  if ((!origin.empty() && !HeaderDomain(origin, true)) || (!referer.empty() && !HeaderDomain(referer, true))) {
    ServerLogRefusal(this, "Page is no web site, request refused", origin.substr(0, 64) + "\n" + referer.substr(0, 64), 1,
                     "Origin: " + LogSafe(origin) + "\r\nReferer: " + LogSafe(referer));
    return false;
  }
  TOnConfirmDomain confirm;
  std::string page, domain, site;
  {
    std::lock_guard<std::mutex> lock(lock_);
    bool originOk = IsOriginTrustedLocked(origin);
    if (originOk && IsOriginTrustedLocked(referer)) return true;
    confirm = onConfirmDomain_;
    page = originOk ? referer : origin;  // the Origin names the page that actually calls
    if (!confirm) return false;
    domain = *HeaderDomain(page, true);
    // Questions are bounded by site (the registrable domain), since one site has as many host
    // names as it likes: one open question per site, a few at once. Nor can a site raise its
    // question again and again: after a "no", a time-out or a withdrawn question it waits out a
    // cool-down. And however many sites a page names, questions come at most a few a minute,
    // with a pause after one left unanswered or withdrawn.
    site = RegistrableDomain(domain);
    const auto now = std::chrono::steady_clock::now();
    auto cooling = coolDowns_.find(site);
    if (cooling != coolDowns_.end() && now >= cooling->second) coolDowns_.erase(cooling), cooling = coolDowns_.end();
    while (!recentQuestions_.empty() && now - recentQuestions_.front() >= std::chrono::minutes(1))
      recentQuestions_.pop_front();
    const char* refusal = nullptr;
    bool ofSite = true;
    if (openQuestions_.count(site)) {
      refusal = "Question for the site already open, request refused: ";
    } else if (cooling != coolDowns_.end()) {
      refusal = "Question for the site declined a short time ago, request refused: ";
    } else {
      ofSite = false;
      if (openQuestions_.size() >= MaxOpenQuestions)
        refusal = "Too many open questions, request refused";
      else if (now < pausedUntil_)
        refusal = "Questions paused after one left unanswered, request refused";
      else if (recentQuestions_.size() >= MaxQuestionsPerMinute)
        refusal = "Too many questions in the last minute, request refused";
    }
    if (refusal) {
      if (ofSite)
        ServerLogRefusal(this, refusal + LogSafe(site), site, 1, "Domain: " + LogSafe(domain));
      else
        ServerLogRefusal(this, refusal, {}, 1, "Domain: " + LogSafe(domain));
      return false;
    }
    openQuestions_.insert(site);
    recentQuestions_.push_back(now);
    ++callsRunning_;
  }
  // The copies of the events are used until here: whoever clears them waits for that.
  struct TCallEnd {
    TDomainListPlus& self;
    const std::string& site;
    ~TCallEnd() {
      std::lock_guard<std::mutex> lock(self.lock_);
      self.openQuestions_.erase(site);
      if (--self.callsRunning_ == 0) self.callsDone_.notify_all();
    }
  } callEnd{*this, site};
  TDialogWait wait;
  wait.deadline = std::chrono::steady_clock::now() + QuestionTimeout;
  if (waiter) wait.abandoned = [waiter] { return waiter->ClientGone(); };
  bool yes;
  {
    struct TWaitNotice {
      IQuestionWaiter* w;
      explicit TWaitNotice(IQuestionWaiter* waiter) : w(waiter) {
        if (w) w->WaitBegins();
      }
      ~TWaitNotice() {
        if (w) w->WaitEnds();
      }
    } notice(waiter);
    // The question runs without the lock: the GUI thread may read the list meanwhile.
    yes = confirm(page, domain, wait);
  }
  if (!yes) {
    const bool gone = waiter && waiter->ClientGone();
    const bool late = !gone && std::chrono::steady_clock::now() >= wait.deadline;
    {
      std::lock_guard<std::mutex> lock(lock_);
      const auto now = std::chrono::steady_clock::now();
      if (QuestionCoolDown.count() > 0) {
        if (coolDowns_.size() >= kMaxCoolDowns) std::erase_if(coolDowns_, [&](const auto& c) { return now >= c.second; });
        if (coolDowns_.size() < kMaxCoolDowns) coolDowns_[site] = now + QuestionCoolDown;
      }
      // Nobody there to answer, or a page that raises questions and takes them away at once.
      if (gone || late) pausedUntil_ = std::max(pausedUntil_, now + QuestionPause);
    }
    if (gone)
      ServerLog(this, "Client gone, question withdrawn: " + domain, 1);
    else if (late)
      ServerLog(this, "Question unanswered in time: " + domain, 1);
    ServerLog(this, "Trusted domain CANCELED: " + domain, 1);
    return false;
  }
  TOnNewDomain newDomain;
  bool trusted;
  {
    std::lock_guard<std::mutex> lock(lock_);
    list_.Add(domain);
    origins_.Add(NormalizeDomain(domain, false));
    trusted = IsOriginTrustedLocked(origin) && IsOriginTrustedLocked(referer);
    newDomain = onNewDomain_;
  }
  if (newDomain) newDomain();
  ServerLog(this, "Trusted domain ADDED: " + domain, 2);
  return trusted;
}

}  // namespace portgate
