#pragma once
// GOST R 34.11-94 with the S-boxes of id-GostR3411-94-CryptoProParamSet and a zero
// starting value.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zrs {

class TGOSTHash {
 public:
  static constexpr size_t DigestSize = 32;

  TGOSTHash() { GostHashReset(); }
  ~TGOSTHash();

  // Each resets the object, hashes the bytes and returns the 32-byte digest.
  std::vector<uint8_t> GetHash(const std::vector<uint8_t>& data);
  std::vector<uint8_t> GetHash(const void* data, size_t len);
  std::vector<uint8_t> GetStrHash(std::string_view data);

  // Streaming use: Reset, any number of Updates, Final (which resets again).
  void GostHashReset();
  void GostHashUpdate(const void* data, size_t len);
  void GostHashFinal(uint8_t digest[DigestSize]);

 private:
  void GostHashBlock(const uint8_t* block);

  uint32_t State[8];
  uint32_t Sum[8];
  uint64_t Count;  // message bits so far, modulo 2^64
  size_t Len;      // bytes waiting in Buffer
  uint8_t Buffer[32];
};

}  // namespace zrs
