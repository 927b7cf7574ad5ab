#pragma once
// request_loading: PKCS#10 requests decoded from DER buffers, base64 texts and files.
#include <cstdint>
#include <string>

#include "capi2_h.h"
#include "framework/crtinfo.h"

namespace zrs {

// The decoded request must fit this work block.
constexpr uint32_t kRequestWorkSize = 6200;

// The request of a DER buffer decoded into `info` (CERT_REQUEST_INFO); an error otherwise.
int32_t GetCertificateRequest(TCryptoAPI20_DLL& dll, const void* data, uint32_t size, TDecoded& info);
// The same from base64 text: 15 when the text is not base64.
int32_t GetCertificateRequestByBase64Buffer(TCryptoAPI20_DLL& dll, const void* data, uint32_t size, TDecoded& info);
// A file of at most 4096 bytes, DER or base64: 6 when it cannot be read.
int32_t GetCertificateRequestFromFile(TCryptoAPI20_DLL& dll, std::u16string_view fileName, TDecoded& info);

}  // namespace zrs
