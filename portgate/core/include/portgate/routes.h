#pragma once
// The route table from method and URI to a handler, the origin check and the three routes of
// the gateway: the CORS preflight, the command POST and the status page.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "portgate/domains.h"
#include "portgate/http_request.h"

namespace portgate {

// What the handlers need from the command host.
class IServerHost {
 public:
  virtual ~IServerHost() = default;
  // Trust test of the "origin" and "referer" headers; may ask the user on behalf of waiter.
  virtual bool IsTrusted(const std::string& origin, const std::string& referer, IQuestionWaiter* waiter) = 0;
  virtual std::string GetAllowOrigin(const std::string& origin) = 0;
  virtual bool ProcessCommand(const std::string& request, std::string& reply) = 0;
  virtual std::string GetStatusText() = 0;
  // The program's name, shown as the status page's title.
  virtual std::string GetApplicationTitle() = 0;
  // The value of the Server reply header.
  virtual std::string GetServerName() = 0;
};

// On entry headers holds the request's header lines, result is 500 and reply is empty; on return
// headers holds the handler's own reply header lines, result the status and reply the body.
// waiter (may be null) stands for the request's connection while a question is open.
using TRequestProcessor = void (*)(IServerHost& host, const std::string& method, const std::string& uri,
                                   const std::string& data, std::vector<std::string>& headers, std::string& reply,
                                   int32_t& result, IQuestionWaiter* waiter);

std::string MakeRouteKey(std::string_view method, std::string_view uri);
// Adds method^uri for every pair; without URIs the URI is "/". Meant for start-up, before any
// listener runs.
void RegisterRoute(const std::vector<std::string>& methods, TRequestProcessor handler,
                   const std::vector<std::string>& uris = {});

// Finds and runs the handler. On return replyHeaders holds the handler's lines followed by the
// content type, and reply the body to send (empty unless the status is 200). The reply of a
// request that no trusted page sent is logged under the log gate (ServerLogUntrusted).
int32_t RouteRequest(IServerHost& host, const THttpRequest& req, std::vector<std::string>& replyHeaders,
                     std::string& reply, IQuestionWaiter* waiter = nullptr, bool trustedPage = false);

// What the head of a request allows before its body.
enum class TAdmission {
  TrustedPage,  // a command or preflight of a trusted page: its body is read
  WithoutBody,  // a route that tests no trust (unknown URI, method without a route, status page):
                // answered without reading or charging a body
  Refused,      // an untrusted page: status 403 and the reply's header lines are set
};
// Decides from the head alone: a page's body is neither read nor charged to the budget before
// its page is trusted, a request waiting for the user's answer holds none, and a request whose
// route needs no body has none read.
TAdmission AdmitBeforeBody(IServerHost& host, const THttpRequest& req, std::vector<std::string>& replyHeaders,
                           int32_t& status, IQuestionWaiter* waiter = nullptr);

// Sets the CORS lines and answers true for a trusted page; otherwise status 403 and false.
bool CheckOrigin(IServerHost& host, std::vector<std::string>& headers, int32_t& status,
                 IQuestionWaiter* waiter = nullptr);

void HandlePreflight(IServerHost& host, const std::string& method, const std::string& uri, const std::string& data,
                     std::vector<std::string>& headers, std::string& reply, int32_t& result, IQuestionWaiter* waiter);
void HandleCommand(IServerHost& host, const std::string& method, const std::string& uri, const std::string& data,
                   std::vector<std::string>& headers, std::string& reply, int32_t& result, IQuestionWaiter* waiter);
void HandleStatusPage(IServerHost& host, const std::string& method, const std::string& uri, const std::string& data,
                      std::vector<std::string>& headers, std::string& reply, int32_t& result, IQuestionWaiter* waiter);

}  // namespace portgate
