// TMPro2xCryptoEngine: opening a public-key transfer: base64, the sender's attached signature
// checked and removed, then the block by its size.
#include <cstring>
#include <string>
#include <vector>

#include "framework/base64.h"
#include "mpro2x_engine.h"

namespace zrs {

namespace {
constexpr int32_t kMProBadTransfer = -112;
constexpr size_t kNameSize = 256;
constexpr size_t kContentSize = 8192;
constexpr size_t kMProBlockSize = kNameSize + 4 + kContentSize;  // 8452
constexpr size_t kVisualBlockSize = 256 + kMProBlockSize;          // 8708
constexpr size_t kCrProBlockSize = 13828;
constexpr size_t kCrProLengthOffset = 512;
constexpr size_t kCrProContentSize = 3072;

// Name (zero-ended in its field), length and content of a block at the start of `block`; false
// when the stated length does not fit the content field or the bytes at hand.
bool ReadBlock(const uint8_t* block, size_t available, size_t lengthOffset, size_t contentMax, std::string& name,
               std::string& content) {
  if (available < lengthOffset + 4) return false;
  const auto* n = reinterpret_cast<const char*>(block);
  name.assign(n, strnlen(n, kNameSize - 1));
  int32_t length = 0;
  std::memcpy(&length, block + lengthOffset, sizeof length);
  if (length < 0 || static_cast<size_t>(length) > contentMax || lengthOffset + 4 + static_cast<size_t>(length) > available)
    return false;
  content.assign(reinterpret_cast<const char*>(block + lengthOffset + 4), static_cast<size_t>(length));
  return true;
}
}  // namespace

int32_t TMPro2xCryptoEngine::OpenTransfer(const char* aTransfer, std::string& name, std::string& content) {
  if (!aTransfer) return kMProBadArgument;
  std::vector<uint8_t> bytes = DecodeBase64(std::string_view(aTransfer));
  if (bytes.empty()) return kMProBadArgument;
  int32_t size = static_cast<int32_t>(bytes.size());
  std::u16string signer(static_cast<size_t>(GetMaxUIDLength()) + 1, u'\0');
  if (int32_t r = RemoveSignature(bytes.data(), size, signer.data())) return r;
  const size_t n = static_cast<size_t>(size);
  bool ok;
  if (n == kCrProBlockSize)
    ok = ReadBlock(bytes.data(), n, kCrProLengthOffset, kCrProContentSize, name, content);
  else if (n == kVisualBlockSize)
    ok = ReadBlock(bytes.data() + 256, n - 256, kNameSize, kContentSize, name, content);
  else
    ok = ReadBlock(bytes.data(), std::min(n, kMProBlockSize), kNameSize, kContentSize, name, content);
  return ok ? 0 : kMProBadTransfer;
}

}  // namespace zrs
