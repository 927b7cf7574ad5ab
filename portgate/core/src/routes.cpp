#include "portgate/routes.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "portgate/server_log.h"
#include "portgate/sys_utils.h"

namespace portgate {
namespace {

struct TRouteTable {
  std::shared_mutex lock;
  std::map<std::string, TRequestProcessor> routes;  // kept sorted by key
};

void AddRoutes(TRouteTable& t, const std::vector<std::string>& methods, TRequestProcessor handler,
               const std::vector<std::string>& uris) {
  std::vector<std::string> u = uris.empty() ? std::vector<std::string>{"/"} : uris;
  for (const auto& m : methods)
    for (const auto& x : u) t.routes[MakeRouteKey(m, x)] = handler;
}

TRouteTable& RouteTable() {
  static TRouteTable* table = [] {
    auto* t = new TRouteTable;
    AddRoutes(*t, {"OPTIONS"}, HandlePreflight, {"*"});
    AddRoutes(*t, {"POST"}, HandleCommand, {"/"});
    AddRoutes(*t, {"GET"}, HandleStatusPage, {"/"});
    return t;
  }();
  return *table;
}

}  // namespace

std::string MakeRouteKey(std::string_view method, std::string_view uri) {
  std::string k(method);
  k.append("^").append(uri);
  return k;
}

void RegisterRoute(const std::vector<std::string>& methods, TRequestProcessor handler,
                   const std::vector<std::string>& uris) {
  TRouteTable& t = RouteTable();
  std::unique_lock<std::shared_mutex> lock(t.lock);
  AddRoutes(t, methods, handler, uris);
}

namespace {
// The handler of the request, or the status when there is none: 404 for an unknown URI, 405 for
// a known URI without this method.
TRequestProcessor FindHandler(const THttpRequest& req, int32_t& status) {
  TRouteTable& t = RouteTable();
  std::shared_lock<std::shared_mutex> lock(t.lock);
  bool served = false;
  for (const auto& [key, h] : t.routes) {
    size_t caret = key.find('^');
    if (SameTextAscii(std::string_view(key).substr(caret + 1), req.URI)) {
      served = true;
      break;
    }
  }
  if (!served) {
    status = 404;
    return nullptr;
  }
  auto it = t.routes.find(MakeRouteKey(req.Method, req.URI));
  if (it == t.routes.end()) it = t.routes.find(MakeRouteKey(req.Method, "*"));
  if (it == t.routes.end()) {
    status = 405;
    return nullptr;
  }
  return it->second;
}

// What tells the pages apart in the log gate: the registrable domain of the Origin, else of the
// Referer, else the first bytes of whatever the header holds.
std::string PageKey(const THttpRequest& req) {
  std::string page = GetHeaderValue("origin", req.Headers);
  if (page.empty()) page = GetHeaderValue("referer", req.Headers);
  if (auto d = HeaderDomain(page, false)) return RegistrableDomain(*d);
  return page.substr(0, 64);
}

// A reply to a trusted page is logged in full; any other under the log gate, by status and page.
void LogReplyHead(const THttpRequest& req, int32_t status, const std::vector<std::string>& replyHeaders,
                  bool trustedPage) {
  const std::string msg = "Reply: Status = " + std::to_string(status);
  if (trustedPage)
    ServerLog(nullptr, msg, 3, JoinHeaderLines(replyHeaders));
  else
    ServerLogUntrusted(nullptr, msg, PageKey(req), 3, JoinHeaderLines(replyHeaders));
}
}  // namespace

int32_t RouteRequest(IServerHost& host, const THttpRequest& req, std::vector<std::string>& replyHeaders,
                     std::string& reply, IQuestionWaiter* waiter, bool trustedPage) {
  reply.clear();
  int32_t status = 500;
  TRequestProcessor handler = FindHandler(req, status);
  std::vector<std::string> headers;
  if (handler) {
    headers = req.Headers;
    handler(host, req.Method, req.URI, req.Body, headers, reply, status, waiter);
    // Request header lines are never sent back: a handler that set none of its own leaves them.
    if (headers == req.Headers) headers.clear();
  }
  replyHeaders = std::move(headers);
  replyHeaders.push_back("Content-Type: text/html; charset=utf-8");
  LogReplyHead(req, status, replyHeaders, trustedPage);
  if (status == 200 && !reply.empty())
    ServerLog(nullptr, "Reply [" + LogSafe(req.Method) + "]: WriteBuffer done.", 3, BodyLengthText(reply.size()));
  else
    reply.clear();
  return status;
}

TAdmission AdmitBeforeBody(IServerHost& host, const THttpRequest& req, std::vector<std::string>& replyHeaders,
                           int32_t& status, IQuestionWaiter* waiter) {
  int32_t unused = 500;
  TRequestProcessor handler = FindHandler(req, unused);
  // No other route reads a body: an unknown URI, a method without a route and the status page
  // are answered from the head.
  if (handler != HandleCommand && handler != HandlePreflight) return TAdmission::WithoutBody;
  if (host.IsTrusted(GetHeaderValue("origin", req.Headers), GetHeaderValue("referer", req.Headers), waiter))
    return TAdmission::TrustedPage;
  status = 403;
  replyHeaders = {"Content-Type: text/html; charset=utf-8"};
  LogReplyHead(req, status, replyHeaders, false);
  return TAdmission::Refused;
}

bool CheckOrigin(IServerHost& host, std::vector<std::string>& headers, int32_t& status, IQuestionWaiter* waiter) {
  std::string origin = GetHeaderValue("origin", headers);
  std::string referer = GetHeaderValue("referer", headers);
  if (host.IsTrusted(origin, referer, waiter)) {
    headers = {"Access-Control-Allow-Origin: " + host.GetAllowOrigin(origin),
               "Access-Control-Allow-Headers: content-type, x-compress"};
    return true;
  }
  headers.clear();
  status = 403;
  return false;
}

void HandlePreflight(IServerHost& host, const std::string&, const std::string&, const std::string&,
                     std::vector<std::string>& headers, std::string&, int32_t& result, IQuestionWaiter* waiter) {
  if (CheckOrigin(host, headers, result, waiter)) result = 200;
}

void HandleCommand(IServerHost& host, const std::string&, const std::string&, const std::string& data,
                   std::vector<std::string>& headers, std::string& reply, int32_t& result, IQuestionWaiter* waiter) {
  if (!CheckOrigin(host, headers, result, waiter)) return;
  // A failed command keeps the CORS lines so that the page can read its 500 (503 when what it
  // would hold is over the memory budget).
  if (host.ProcessCommand(data, reply))
    result = 200;
  else if (TCommandMemoryScope::Refused())
    result = 503;
}

void HandleStatusPage(IServerHost& host, const std::string&, const std::string&, const std::string&,
                      std::vector<std::string>& headers, std::string& reply, int32_t& result, IQuestionWaiter*) {
  headers.clear();
  reply = "<b>" + host.GetApplicationTitle() + "</b><br/><pre>" + host.GetStatusText() + "</pre>";
  result = 200;
}

}  // namespace portgate
