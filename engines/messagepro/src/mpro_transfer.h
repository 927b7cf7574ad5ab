#pragma once
// mpro_transfer: the blocks inside public-key transfers: the Message-PRO block (name, content
// length, content) that this engine writes, the same behind a SafeTouch display script, and the
// CryptoAPI engine's block, which it only reads.
#include <cstdint>
#include <string>

namespace zrs {

constexpr size_t kMPro1PublicKeyBlockSize = 8452;    // name 256, length 4, content 8192
constexpr size_t kVisualPublicKeyBlockSize = 8708;   // display script 256, then the block above
constexpr size_t kCrProPublicKeyBlockSize = 13828;   // name 256, file name 256, length 4, content 3072, ...

struct TMProTransferRecord {
  std::u16string Name;    // the owner's UID, or "Certificate Request"
  std::string Content;    // the certificate or request file as it was read
  std::u16string Signer;  // the UID of the transfer's signer
};

// The block to be signed: 0, -103 for a name longer than 255 bytes, -101 for content longer
// than 8192 bytes. With `visual` the block stands behind the SafeTouch display script.
int32_t PackPublicKeyBlock(const std::u16string& name, const std::string& content, bool visual, std::string& block);
// Reads one of the three blocks by its size; False when the size or a stated length does not fit.
bool UnpackPublicKeyBlock(const void* data, int32_t size, TMProTransferRecord& record);
// The first PEM block of the content (to the end of the content when its end marker is
// missing); content without a PEM marker stays whole.
std::string ExtractPemBlock(const std::string& content);

}  // namespace zrs
