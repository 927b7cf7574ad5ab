// mpro_transfer: packing and unpacking the blocks of public-key transfers.
#include "mpro_transfer.h"

#include <cstring>

#include "framework/rgen_util.h"
#include "platform/text.h"

namespace zrs {

namespace {
constexpr size_t kNameSize = 256;
constexpr size_t kContentSize = 8192;
constexpr size_t kCrProContentSize = 3072;

void PutLength(std::string& block, size_t at, uint32_t n) {
  for (int i = 0; i < 4; ++i) block[at + static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

uint32_t GetLength(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// What the SafeTouch device shows while it signs: tag, 16-bit big-endian length, value.
std::string DisplayScript() {
  std::string s;
  auto entry = [&](unsigned char tag, const std::string& value, size_t length) {
    s += static_cast<char>(tag);
    s += static_cast<char>((length >> 8) & 0xFF);
    s += static_cast<char>(length & 0xFF);
    s += value;
  };
  entry(0x01, "55", 2);
  entry(0x02, std::string(1, '\xFF'), 1);
  entry(0xF1, plat::Utf16ToCp1251(u"Запрос на подпись"), 17);
  entry(0xF2, plat::Utf16ToCp1251(u"открытого ключа"), 15);
  entry(0xF3, plat::Utf16ToCp1251(u"для отправки в банк"), 19);
  entry(0xF4, " ", 1);
  entry(0xF5, plat::Utf16ToCp1251(u"Подписать?"), 10);
  entry(0xFF, "", kVisualPublicKeyBlockSize - 89);  // the rest of the block follows
  return s;
}

std::u16string NameField(const unsigned char* p) {
  const char* name = reinterpret_cast<const char*>(p);
  return plat::Cp1251ToUtf16(std::string(name, strnlen(name, kNameSize)));
}
}  // namespace

int32_t PackPublicKeyBlock(const std::u16string& name, const std::string& content, bool visual, std::string& block) {
  const std::string n = plat::Utf16ToCp1251(name);
  if (n.size() >= kNameSize) return -103;
  if (content.size() > kContentSize) return -101;
  std::string b(kMPro1PublicKeyBlockSize, '\0');
  std::memcpy(b.data(), n.data(), n.size());
  PutLength(b, kNameSize, static_cast<uint32_t>(content.size()));
  std::memcpy(b.data() + kNameSize + 4, content.data(), content.size());
  if (visual) {
    std::string script = DisplayScript();
    script.resize(kVisualPublicKeyBlockSize - kMPro1PublicKeyBlockSize, '\0');
    b = script + b;
  }
  block = std::move(b);
  return 0;
}

bool UnpackPublicKeyBlock(const void* data, int32_t size, TMProTransferRecord& record) {
  if (!data || size < 0) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  const size_t n = static_cast<size_t>(size);
  if (n == kCrProPublicKeyBlockSize) {
    const uint32_t length = GetLength(p + 512);
    if (length > kCrProContentSize) return false;
    record.Name = NameField(p);
    record.Content.assign(reinterpret_cast<const char*>(p + 516), length);
    return true;
  }
  if (n == kVisualPublicKeyBlockSize) p += kVisualPublicKeyBlockSize - kMPro1PublicKeyBlockSize;
  else if (n < kMPro1PublicKeyBlockSize) return false;
  const uint32_t length = GetLength(p + kNameSize);
  if (length > kContentSize) return false;
  record.Name = NameField(p);
  record.Content.assign(reinterpret_cast<const char*>(p + kNameSize + 4), length);
  return true;
}

std::string ExtractPemBlock(const std::string& content) {
  std::string begin, end;
  const int32_t at = DetectPemEnvelope(content, begin, end);
  if (at <= 0) return content;
  const size_t from = static_cast<size_t>(at - 1);
  const size_t stop = content.find(end, from + begin.size());
  return stop == std::string::npos ? content.substr(from) : content.substr(from, stop + end.size() - from);
}

}  // namespace zrs
