#include "portgate/domains.h"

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
    ServerLogRefusal(this, "Page is no web site, request refused", origin + "\n" + referer, 1,
                     "Origin: " + LogSafe(origin) + "\r\nReferer: " + LogSafe(referer));
    return false;
  }
  TOnConfirmDomain confirm;
  std::string page, domain, host;
  {
    std::lock_guard<std::mutex> lock(lock_);
    bool originOk = IsOriginTrustedLocked(origin);
    if (originOk && IsOriginTrustedLocked(referer)) return true;
    confirm = onConfirmDomain_;
    page = originOk ? referer : origin;  // the Origin names the page that actually calls
    if (!confirm) return false;
    domain = *HeaderDomain(page, true);
    host = NormalizeDomain(domain, false);
    // A page must not be able to stack questions: one per host, a few at once.
    // Nor raise it again and again: after a "no", a time-out or a withdrawn question the host
    // waits out a cool-down.
    const auto now = std::chrono::steady_clock::now();
    auto cooling = coolDowns_.find(host);
    if (cooling != coolDowns_.end() && now >= cooling->second) coolDowns_.erase(cooling), cooling = coolDowns_.end();
    const char* refusal = nullptr;
    if (openQuestions_.count(host))
      refusal = "Question for the domain already open, request refused: ";
    else if (cooling != coolDowns_.end())
      refusal = "Question for the domain declined a short time ago, request refused: ";
    else if (openQuestions_.size() >= MaxOpenQuestions)
      refusal = "Too many open questions, request refused: ";
    if (refusal) {
      ServerLogRefusal(this, refusal + domain, page, 1);
      return false;
    }
    openQuestions_.insert(host);
    ++callsRunning_;
  }
  // The copies of the events are used until here: whoever clears them waits for that.
  struct TCallEnd {
    TDomainListPlus& self;
    const std::string& host;
    ~TCallEnd() {
      std::lock_guard<std::mutex> lock(self.lock_);
      self.openQuestions_.erase(host);
      if (--self.callsRunning_ == 0) self.callsDone_.notify_all();
    }
  } callEnd{*this, host};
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
    if (QuestionCoolDown.count() > 0) {
      std::lock_guard<std::mutex> lock(lock_);
      const auto now = std::chrono::steady_clock::now();
      if (coolDowns_.size() >= kMaxCoolDowns) std::erase_if(coolDowns_, [&](const auto& c) { return now >= c.second; });
      if (coolDowns_.size() < kMaxCoolDowns) coolDowns_[host] = now + QuestionCoolDown;
    }
    if (waiter && waiter->ClientGone())
      ServerLog(this, "Client gone, question withdrawn: " + domain, 1);
    else if (std::chrono::steady_clock::now() >= wait.deadline)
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
