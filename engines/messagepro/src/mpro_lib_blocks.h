#pragma once
// Owners of what the Message-PRO library hands out: blocks freed with FreeBuffer, certificate and
// request contexts freed with their own calls.
#include <cstdint>
#include <string>

#include "mpro_h.h"

namespace zrs {

struct TLibBuffer {
  void* p = nullptr;
  int32_t n = 0;
  TLibBuffer() = default;
  TLibBuffer(const TLibBuffer&) = delete;
  TLibBuffer& operator=(const TLibBuffer&) = delete;
  ~TLibBuffer() {
    if (p) ZRS_OUTSIDE_CALL(MPro(), FreeBuffer, p);
  }
  std::string Bytes() const {
    return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
};

struct TCertContext {
  MP_CERT_CTX* ctx = nullptr;
  TCertContext() = default;
  explicit TCertContext(MP_CERT_CTX* c) : ctx(c) {}
  TCertContext(const TCertContext&) = delete;
  TCertContext& operator=(const TCertContext&) = delete;
  ~TCertContext() {
    if (ctx) ZRS_OUTSIDE_CALL(MPro(), MP_FreeCertificateContext, ctx);
  }
  // A context parameter as a block.
  int32_t Param(int32_t param, int32_t index, TLibBuffer& out) const {
    return ZRS_OUTSIDE_CALL(MPro(), MP_GetCertificateContextParam, ctx, param, index, nullptr, &out.p, &out.n);
  }
};

struct TRequestContext {
  MP_REQUEST_CTX* ctx = nullptr;
  TRequestContext() = default;
  explicit TRequestContext(MP_REQUEST_CTX* c) : ctx(c) {}
  TRequestContext(const TRequestContext&) = delete;
  TRequestContext& operator=(const TRequestContext&) = delete;
  ~TRequestContext() {
    if (ctx) ZRS_OUTSIDE_CALL(MPro(), MP_FreeRequestContext, ctx);
  }
  int32_t Param(int32_t param, TLibBuffer& out) const {
    return ZRS_OUTSIDE_CALL(MPro(), MP_GetRequestContextParam, ctx, param, 0, nullptr, &out.p, &out.n);
  }
};

}  // namespace zrs
