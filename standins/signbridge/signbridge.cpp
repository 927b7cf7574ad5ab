// signbridge: the command library that the gateway hands every page command to.
//
// This build answers a command with "ECHO:" followed by the command text, so that callers can
// tell replies apart. Only while the environment variable ZRS_SIGNBRIDGE_DIRECTIVES is "1" when
// WS_Initialize runs (the gateway's tests set it), a command that starts with a directive changes
// what happens, which lets the tests reach every branch of the two-call protocol; otherwise every
// command is echoed, so that no page can make the library sleep or build a large reply:
//   "#fail ..."       the first (prepare) call fails
//   "#fetchfail ..."  the second (fetch) call fails
//   "#empty ..."      the reply is empty (size 0, no second call expected)
//   "#short ..."      the fetch reports fewer bytes than were prepared (half)
//   "#size=N ..."     the reply is N bytes of 'x'
//   "#sleep=MS ..."   the command takes MS milliseconds before it answers
// The reply prepared by the first call is kept per thread, so concurrent commands on different
// threads never see each other's reply. When SIGNBRIDGE_TRACE names a file, WS_Initialize and
// WS_Shutdown append their names to it (the tests read it to follow the library's lifecycle).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "framework/out_buffer.h"
#include "platform/winbase.h"

namespace zrs {
namespace {

constexpr int32_t kModePrepare = 1;  // wsmPrepare
constexpr int32_t kModeFetch = 2;    // wsmFetch
constexpr int32_t kMaxReply = 256 * 1024 * 1024;

struct Prepared {
  bool ready = false;
  bool failFetch = false;
  bool shortFetch = false;
  std::string reply;
};

thread_local Prepared tPrepared;
std::atomic<bool> gDirectives{false};

void Trace(const char* what) {
  const char* path = std::getenv("SIGNBRIDGE_TRACE");
  if (!path || !*path) return;
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
  }
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A decimal number after a directive's "="; -1 when there is none or it is out of range.
long long DirectiveNumber(std::string_view s, std::string_view directive) {
  s.remove_prefix(directive.size());
  long long v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > kMaxReply) return -1;
  }
  return i == 0 ? -1 : v;
}

// Forgets the prepared reply and frees its block (assigning an empty one would keep the block
// for the thread's life).
void Forget() {
  Prepared none;
  std::swap(tPrepared, none);
}

int32_t Ready(int32_t* replySize) {
  tPrepared.ready = true;
  *replySize = static_cast<int32_t>(tPrepared.reply.size());
  return 0;
}

void Echo(std::string_view command) {
  tPrepared.reply.reserve(command.size() + 5);
  tPrepared.reply.append("ECHO:").append(command);
}

int32_t Prepare(std::string_view command, int32_t* replySize) {
  Forget();
  if (!gDirectives.load(std::memory_order_relaxed)) {
    Echo(command);
    return Ready(replySize);
  }
  if (StartsWith(command, "#sleep=")) {
    long long ms = DirectiveNumber(command, "#sleep=");
    if (ms < 0 || ms > 600000) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (StartsWith(command, "#fail")) return -1;
  if (StartsWith(command, "#empty")) return Ready(replySize);
  if (StartsWith(command, "#size=")) {
    long long n = DirectiveNumber(command, "#size=");
    if (n < 0) return -1;
    tPrepared.reply.assign(static_cast<size_t>(n), 'x');
  } else {
    Echo(command);
  }
  tPrepared.failFetch = StartsWith(command, "#fetchfail");
  tPrepared.shortFetch = StartsWith(command, "#short");
  return Ready(replySize);
}

int32_t Fetch(char* reply, int32_t* replySize) {
  if (!tPrepared.ready || tPrepared.failFetch || *replySize < 0) return -1;
  size_t n = std::min(static_cast<size_t>(*replySize), tPrepared.reply.size());
  if (tPrepared.shortFetch) n /= 2;
  if (n > 0 && !reply) return -1;
  int32_t size = *replySize;
  if (zrs::CopyToOutBuffer(-1, tPrepared.reply.data(), n, reply, &size) != 0) return -1;
  *replySize = size;
  Forget();
  return static_cast<int32_t>(n);
}

}  // namespace
}  // namespace zrs

ZRS_EXPORT int32_t ZRS_STDCALL WS_Initialize() {
  const char* d = std::getenv("ZRS_SIGNBRIDGE_DIRECTIVES");
  zrs::gDirectives = d && std::string_view(d) == "1";
  zrs::Trace("WS_Initialize");
  return 0;
}

ZRS_EXPORT int32_t ZRS_STDCALL WS_Shutdown() {
  zrs::Trace("WS_Shutdown");
  return 0;
}

// The single-call form; the gateway binds it but never calls it.
ZRS_EXPORT int32_t ZRS_STDCALL WS_Execute(const char* request, char* reply, int32_t replySize) {
  (void)request;
  (void)reply;
  (void)replySize;
  return -1;
}

// The two-call form, C calling convention: mode 1 runs the command and reports the reply size,
// mode 2 copies at most *replySize bytes of the prepared reply and reports how many it wrote.
extern "C" __attribute__((visibility("default"))) int32_t WS_ExecuteEx(const char* request, int32_t requestSize,
                                                                      char* reply, int32_t* replySize,
                                                                      int32_t mode) {
  try {
    if (!request || !replySize || requestSize < 1) return -1;
    // The size counts the terminating zero; the text itself may hold zero bytes.
    std::string_view command(request, static_cast<size_t>(requestSize - 1));
    if (mode == zrs::kModePrepare) return zrs::Prepare(command, replySize);
    if (mode == zrs::kModeFetch) return zrs::Fetch(reply, replySize);
    return -1;
  } catch (...) {
    return -1;
  }
}
