#pragma once
// capi_codec: CryptEncodeObject and CryptDecodeObject with the size query done here, and the
// engine's size-query convention for values it hands out.
#include <cstdint>
#include <string_view>
#include <vector>

#include "capi2_h.h"
#include "capi_common.h"

namespace zrs {

// A decoded structure in storage aligned for it.
struct TCapiDecoded {
  std::vector<uint64_t> storage;
  template <class T>
  const T& As() const {
    return *reinterpret_cast<const T*>(storage.data());
  }
};

// False with the CryptoAPI error left in the last error.
bool CapiEncode(TCryptoAPI20_DLL& dll, LPCSTR type, const void* info, std::vector<uint8_t>& out);
bool CapiDecode(TCryptoAPI20_DLL& dll, LPCSTR type, const BYTE* data, DWORD size, TCapiDecoded& out);
// CapiEncode answering 0, or the CryptoAPI error as a result code logged with step.
int32_t CapiEncodeStep(TCryptoAPI20_DLL& dll, LPCSTR type, const void* info, std::vector<uint8_t>& out,
                       std::u16string_view step);

// No buffer: the size and 0; a smaller buffer: the size and 5; else the value, its size and 0.
int32_t PutSized(const std::vector<uint8_t>& value, BYTE* buffer, DWORD& size);

// A DER length: one byte below 128, else the long form.
void AppendDerLength(std::vector<uint8_t>& out, size_t n);

// The extension of that OID among the certificate's extensions, or null.
const CERT_EXTENSION* FindCertExtension(const CERT_INFO& info, std::string_view oid);

}  // namespace zrs
