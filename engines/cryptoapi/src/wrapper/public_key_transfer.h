#pragma once
// public_key_transfer: the fixed-layout blocks that carry a certificate or a request between
// parties, signed by the sender and base64-encoded into one 8-bit text line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zrs {

// The engine's own block (all integers 32-bit little-endian, names zero-filled 8-bit texts).
struct TCrProBlockLayout {
  static constexpr size_t kName = 0;
  static constexpr size_t kFileName = 256;
  static constexpr size_t kLength = 512;
  static constexpr size_t kContent = 516;
  static constexpr size_t kSignedRequest = 3588;
  static constexpr size_t kSize = 13828;
  static constexpr size_t kNameSize = 256;
  static constexpr size_t kMaxContent = 3072;
  static constexpr size_t kSignedRequestSize = 10240;
};

// The block Message-PRO engines send, alone or after a 256-byte display script (SafeTouch).
struct TMPro1BlockLayout {
  static constexpr size_t kName = 0;
  static constexpr size_t kLength = 256;
  static constexpr size_t kContent = 260;
  static constexpr size_t kSize = 8452;
  static constexpr size_t kContentSize = 8192;
  static constexpr size_t kScriptSize = 256;
  static constexpr size_t kVisualSize = kScriptSize + kSize;  // 8708
};

// What a transfer carries once unpacked.
struct TPublicKeyBlock {
  std::string name;           // the owner's UID, 8-bit
  std::string fileName;       // where the content is to be stored
  std::string content;        // the certificate or request as sent (PEM, base64 or DER)
  std::string signedRequest;  // base64 of the signed request; empty when absent
};

// The 13828-byte block of a transfer; names are cut to 255 characters.
std::string PackCrProBlock(const TPublicKeyBlock& block);
// The 8708-byte SafeTouch block: the display script, then an MPro1 block with name and content.
std::string PackVisualBlock(std::string_view name, std::string_view content);
// The 89 bytes of the display script that asks the user on the device.
std::string VisualDisplayScript();

// Result codes of unpacking.
enum : int32_t {
  kTransferBadInput = 23,     // not base64, or a length field outside its block
  kTransferBodyTooLong = 66,  // an MPro1 body over 3072 bytes
};
// Unpacks an unsigned block by its size (MPro1, visual, own or a shorter own block); 0 or a code.
int32_t UnpackPublicKeyBlock(std::string_view unsigned_, TPublicKeyBlock& block, std::u16string& logCase);

}  // namespace zrs
