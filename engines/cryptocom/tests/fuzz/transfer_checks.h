#pragma once
// What the transfers target checks of any engine's transfer entry points: fixed-size outputs
// within the engine's stated maximum (guard bytes past it), and the size-query protocol of the
// transfer's content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/crypto_engine.h"
#include "testsupport/fuzz_pki.h"

namespace transfers_fuzz {

constexpr char16_t kGuard16 = 0xA5A5;
constexpr uint8_t kGuard = 0xA5;

// A fixed-capacity text output: maxChars characters (with or without the zero), then guards.
struct TextOut {
  explicit TextOut(int32_t maxChars) : chars(size_t(maxChars) + 1), buf(chars + 16, kGuard16) {}
  char16_t* data() { return buf.data(); }
  void Check() const {
    for (size_t i = chars; i < buf.size(); ++i)
      if (buf[i] != kGuard16) std::abort();
  }
  size_t chars;
  std::vector<char16_t> buf;
};

// ExportTransferContent by the size-query protocol.
inline void ExportContent(zrs::TCryptoEngine& e, const std::string& text) {
  int32_t need = 0;
  if (e.ExportTransferContent(0, text.c_str(), int32_t(text.size()), nullptr, need) != 0) return;
  if (need < 0 || need > (1 << 24)) std::abort();
  const size_t n = size_t(need);
  std::vector<uint8_t> buf(n + 32, kGuard);
  int32_t size = need;
  if (e.ExportTransferContent(0, text.c_str(), int32_t(text.size()), buf.data() + 16, size) != 0 || size != need)
    std::abort();
  for (size_t i = 0; i < 16; ++i)
    if (buf[i] != kGuard || buf[16 + n + i] != kGuard) std::abort();
  if (n == 0) return;
  std::vector<uint8_t> small(n + 15, kGuard);
  size = need - 1;
  if (e.ExportTransferContent(0, text.c_str(), int32_t(text.size()), small.data(), size) == 0) std::abort();
  for (size_t i = n - 1; i < small.size(); ++i)
    if (small[i] != kGuard) std::abort();
}

inline void EngineTransfer(zrs::TCryptoEngine& e, const std::string& text) {
  TextOut uid(e.GetMaxUIDLength());
  e.GetUIDByPublicKeyTransfer(text.c_str(), uid.data());
  uid.Check();
  TextOut report(e.GetMaxReportSize());
  e.GetReportByTransfer(text.c_str(), report.data());
  report.Check();
  ExportContent(e, text);
}

// The OpenSSL engine's part, in a unit of its own: its headers are those of the library it binds.
void InitOsslEngine(const std::string& dir, const fuzzpki::TPki& pki);
void OsslTransfer(std::string_view input);
// The input as the content of a transfer that the engine signs with the target's own key.
void OsslSignedTransfer(std::string_view content);

}  // namespace transfers_fuzz
