// public_key_transfer: packing and unpacking the blocks of public-key transfers. Every length
// read from a block is checked against the block before it is used.
#include "public_key_transfer.h"

#include <algorithm>
#include <cstring>

#include "framework/rgen_util.h"
#include "platform/text.h"

namespace zrs {

namespace {

void PutText(std::string& block, size_t offset, size_t fieldSize, std::string_view text) {
  const size_t n = std::min(text.size(), fieldSize - 1);
  std::memcpy(block.data() + offset, text.data(), n);
}

void PutLength(std::string& block, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) block[offset + i] = char((v >> (8 * i)) & 0xFF);
}

uint32_t GetLength(std::string_view block, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(block[offset + i]);
  return v;
}

// A zero-ended text of a field; a field without a zero ends with the field.
std::string GetText(std::string_view block, size_t offset, size_t fieldSize) {
  std::string_view f = block.substr(offset, fieldSize);
  return std::string(f.substr(0, f.find('\0')));
}

void PutScriptEntry(std::string& s, uint8_t tag, std::string_view value, size_t length) {
  s += char(tag);
  s += char((length >> 8) & 0xFF);
  s += char(length & 0xFF);
  s += value;
}

// The base64 body of a PEM text without its markers and the line breaks next to them; the
// whole text when it carries no markers.
std::string PemBody(std::string_view text, std::string& extension) {
  std::string begin, end;
  int32_t pos = DetectPemEnvelope(text, begin, end);
  extension = begin == "-----BEGIN CERTIFICATE-----" ? ".cer" : ".req";
  if (pos <= 0) return std::string(text);
  size_t from = size_t(pos - 1) + begin.size();
  size_t to = text.find(end, from);
  if (to == std::string_view::npos) to = text.size();
  while (from < to && (text[from] == '\r' || text[from] == '\n')) ++from;
  while (to > from && (text[to - 1] == '\r' || text[to - 1] == '\n')) --to;
  return std::string(text.substr(from, to - from));
}

int32_t UnpackMPro1(std::string_view b, TPublicKeyBlock& block) {
  using L = TMPro1BlockLayout;
  const uint32_t length = GetLength(b, L::kLength);
  if (length > L::kContentSize) return kTransferBadInput;
  std::string_view content = b.substr(L::kContent, length);
  std::string extension;
  std::string body = PemBody(content, extension);
  if (body.size() > TCrProBlockLayout::kMaxContent) return kTransferBodyTooLong;
  block.name = GetText(b, L::kName, TCrProBlockLayout::kNameSize);
  block.fileName = (block.name.empty() ? std::string("new") : block.name) + extension;
  block.content = std::move(body);
  block.signedRequest.clear();
  return 0;
}

}  // namespace

std::string PackCrProBlock(const TPublicKeyBlock& block) {
  using L = TCrProBlockLayout;
  std::string b(L::kSize, '\0');
  PutText(b, L::kName, L::kNameSize, block.name);
  PutText(b, L::kFileName, L::kNameSize, block.fileName);
  const size_t n = std::min(block.content.size(), L::kMaxContent);
  PutLength(b, L::kLength, uint32_t(n));
  std::memcpy(b.data() + L::kContent, block.content.data(), n);
  PutText(b, L::kSignedRequest, L::kSignedRequestSize, block.signedRequest);
  return b;
}

std::string VisualDisplayScript() {
  std::string s;
  PutScriptEntry(s, 0x01, "55", 2);
  PutScriptEntry(s, 0x02, "\xFF", 1);
  for (auto [tag, text] : {std::pair<uint8_t, const char16_t*>{0xF1, u"Запрос на подпись"},
                           {0xF2, u"открытого ключа"},
                           {0xF3, u"для отправки в банк"},
                           {0xF4, u" "},
                           {0xF5, u"Подписать?"}}) {
    std::string v = plat::Utf16ToCp1251(text);
    PutScriptEntry(s, tag, v, v.size());
  }
  // The last entry runs over the rest of the script area and the whole MPro1 block.
  PutScriptEntry(s, 0xFF, "", TMPro1BlockLayout::kScriptSize - (s.size() + 3) + TMPro1BlockLayout::kSize);
  return s;
}

std::string PackVisualBlock(std::string_view name, std::string_view content) {
  using L = TMPro1BlockLayout;
  std::string b(L::kVisualSize, '\0');
  std::string script = VisualDisplayScript();
  std::memcpy(b.data(), script.data(), script.size());
  PutText(b, L::kScriptSize + L::kName, TCrProBlockLayout::kNameSize, name);
  const size_t n = std::min(content.size(), L::kContentSize);
  PutLength(b, L::kScriptSize + L::kLength, uint32_t(n));
  std::memcpy(b.data() + L::kScriptSize + L::kContent, content.data(), n);
  return b;
}

int32_t UnpackPublicKeyBlock(std::string_view u, TPublicKeyBlock& block, std::u16string& logCase) {
  using L = TCrProBlockLayout;
  using M = TMPro1BlockLayout;
  if (u.size() == M::kSize || u.size() == M::kVisualSize) {
    const bool visual = u.size() == M::kVisualSize;
    logCase = visual ? u"GetPublicKeyBlockByTransfer - Set MesproBlock=PVisualPublicKeyBlock(DestBuf).MPro1PublicKeyBlock"
                     : u"GetPublicKeyBlockByTransfer - Set MesproBlock=(PMPro1PublicKeyBlock(DestBuf)^)";
    return UnpackMPro1(u.substr(visual ? M::kScriptSize : 0, M::kSize), block);
  }
  // The own block, or the start of one: what is missing counts as zeros (an empty request).
  std::string b(L::kSize, '\0');
  if (u.size() >= L::kSize) {
    logCase = u"GetPublicKeyBlockByTransfer - Set KeyBlock=(PCrProPublicKeyBlock(DestBuf)^)";
    std::memcpy(b.data(), u.data(), L::kSize);
  } else {
    logCase = u"GetPublicKeyBlockByTransfer - Set KeyBlock=DestBuf^";
    std::memcpy(b.data(), u.data(), u.size());
  }
  const uint32_t length = GetLength(b, L::kLength);
  if (length > L::kMaxContent) return kTransferBadInput;
  block.name = GetText(b, L::kName, L::kNameSize);
  block.fileName = GetText(b, L::kFileName, L::kNameSize);
  block.content.assign(b, L::kContent, length);
  // A request field without a zero ends one byte early, as its last byte is a zero.
  block.signedRequest = GetText(b, L::kSignedRequest, L::kSignedRequestSize - (u.size() == L::kSize ? 0 : 1));
  return 0;
}

}  // namespace zrs
