#pragma once
// request_loading: certificate requests (PKCS#10) from DER, from CMC messages that wrap them,
// from base64 text and from files, decoded into a caller's CERT_REQUEST_INFO buffer.
#include <cstdint>
#include <string_view>

#include "capi2_h.h"

namespace zrs {

// Requests without a CMC wrapper or whose message holds no tagged request.
constexpr int32_t kCapiNoCmcRequest = 85;
// Largest request file read.
constexpr uint32_t kMaxRequestFileSize = 4096;

// Every routine follows the size protocol: a null request buffer only sets ReqSize (result
// 0); a ReqSize smaller than needed is set to the need with result 5.
int32_t FGetCertificateRequestByBuffer(TCryptoAPI20_DLL& dll, const void* data, uint32_t size, uint32_t& ReqSize,
                                       void* ReqBuffer);
int32_t FGetCertificateRequestFromCMC(TCryptoAPI20_DLL& dll, const void* data, uint32_t size, uint32_t& ReqSize,
                                      void* ReqBuffer);
// DER first, then CMC.
int32_t GetCertificateRequest(TCryptoAPI20_DLL& dll, const void* data, uint32_t size, uint32_t& ReqSize,
                              void* ReqBuffer);
// Base64 (with or without armour) of a DER or CMC request; 15 when the text is not base64.
int32_t GetCertificateRequestByBase64Buffer(TCryptoAPI20_DLL& dll, const void* data, uint32_t size,
                                            uint32_t& ReqSize, void* ReqBuffer);
// A request file of at most 4096 bytes, binary or base64; 6 when it cannot be read.
int32_t GetCertificateRequestFromFile(TCryptoAPI20_DLL& dll, std::u16string_view fileName, void* ReqBuffer,
                                      uint32_t& ReqSize);

}  // namespace zrs
