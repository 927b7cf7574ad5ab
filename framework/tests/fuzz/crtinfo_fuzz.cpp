// The certificate parser over any bytes, read as a certificate, a request (PKCS#10 or CMC) and a
// CMS signed message at once. Every reader ends in a result; what a size query answers is the
// size then written, a buffer stated too small is left untouched, and no write passes the stated
// capacity (guard bytes). An unauthenticated attribute added to a message reads back. The
// stand-in CryptoAPI beside the binary does the decoding.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/crtinfo.h"
#include "testsupport/fuzz_checks.h"
#include "testsupport/fuzz_files.h"

namespace {

using zrsfuzz::GuardedBuffer;
#define Require ZRS_FUZZ_REQUIRE

// The size-query protocol of a call `call(buffer, size&)` that answers `small` for a short buffer.
template <class Size, class Call>
void CheckSizeQuery(int32_t small, Call call) {
  Size size = 0;
  if (call(nullptr, size) != 0) return;
  const Size needed = size;
  if (needed > 0) {
    GuardedBuffer shortBuf(static_cast<size_t>(needed) - 1);
    Size shortSize = needed - 1;
    Require(call(shortBuf.Data(), shortSize) == small);
    Require(shortBuf.UntouchedFrom(0));
  }
  GuardedBuffer buf(static_cast<size_t>(needed));
  Size written = needed;
  if (call(buf.Data(), written) != 0) return;
  Require(written <= needed);
  Require(buf.UntouchedFrom(static_cast<size_t>(needed)));
}

void Certificate(zrs::TIntelProvider& p, const uint8_t* data, size_t size) {
  zrs::TBytes buf(data, data + size);
  PCCERT_CONTEXT ctx = nullptr;
  if (p.CreateCertContextByBuffer(buf, ctx) != 0) return;
  zrs::TCertInfo info;
  p.GetCertInfoByContext(ctx->pCertInfo, info);
  CheckSizeQuery<uint32_t>(zrs::kCrtBufferSmall, [&](void* b, uint32_t& n) {
    return p.GetPublicKeyFromCertificate(ctx, b, n);
  });
  // The key written is the key of the certificate.
  uint32_t keySize = 0;
  if (p.GetPublicKeyFromCertificate(ctx, nullptr, keySize) == 0) {
    zrs::TBytes key(keySize);
    Require(p.GetPublicKeyFromCertificate(ctx, key.data(), keySize) == 0);
    const CRYPT_BIT_BLOB& blob = ctx->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    Require(keySize == blob.cbData && (keySize == 0 || std::memcmp(key.data(), blob.pbData, keySize) == 0));
  }
  for (const char* oid : {szOID_SUBJECT_ALT_NAME2, szOID_KEY_USAGE, szOID_BASIC_CONSTRAINTS2, szOID_CERT_POLICIES,
                          szOID_ENHANCED_KEY_USAGE, szOID_CRL_DIST_POINTS, szOID_AUTHORITY_KEY_IDENTIFIER2,
                          szOID_SUBJECT_KEY_IDENTIFIER, szOID_KEY_ATTRIBUTES}) {
    // A size of 0 also stands for "no such extension": the protocol is checked where one is there.
    DWORD n = 0;
    if (p.GetAttribFromExtension(ctx->pCertInfo, oid, n, nullptr) != 0 || n == 0) continue;
    CheckSizeQuery<DWORD>(zrs::kCrtExtTooSmall, [&](void* b, DWORD& len) {
      return p.GetAttribFromExtension(ctx->pCertInfo, oid, len, b);
    });
  }
  std::u16string report;
  p.GetPublicKeyReportHeaderByContext(ctx, report);
  p.GetPublicKeyReportByContext(ctx, report);
  p.FreeCertContext(ctx);
  p.GetReportByCert(buf, report);
  p.GetCertIdentKindByBuf(buf);
}

void Request(zrs::TIntelProvider& p, const uint8_t* data, size_t size) {
  zrs::TBytes req(data, data + size);
  CheckSizeQuery<uint32_t>(zrs::kCrtBufferSmall, [&](void* b, uint32_t& n) {
    zrs::TBytes copy = req;
    return p.DecodeRequestBuffer(copy, b, n);
  });
  std::u16string report;
  p.GetReportByReq(req, report);
}

void Message(zrs::TIntelProvider& p, const uint8_t* data, size_t size) {
  const auto n = static_cast<int32_t>(size);
  zrs::TBytes cert;
  p.GetSignCert(data, n, cert);
  zrs::TCertInfo info;
  p.GetSignInfo(data, n, info);
  std::u16string uid;
  p.GetSignUID(data, n, uid);

  const std::string oid = zrs::PrivateAttrOid(7);
  std::string before;
  p.GetSignerUnauthAttr(oid, data, n, before);
  // A value taken from the input, so that its length and bytes vary too.
  const std::string value(reinterpret_cast<const char*>(data), std::min<size_t>(size, 40));
  if (value.empty()) return;
  CheckSizeQuery<int32_t>(zrs::kCrtBufferSmall, [&](void* b, int32_t& len) {
    return p.AddSignerUnauthAttr(oid, data, n, value, b, len);
  });
  int32_t newSize = 0;
  if (p.AddSignerUnauthAttr(oid, data, n, value, nullptr, newSize) != 0) return;
  std::vector<uint8_t> added(static_cast<size_t>(newSize));
  Require(p.AddSignerUnauthAttr(oid, data, n, value, added.data(), newSize) == 0);
  std::string after;
  Require(p.GetSignerUnauthAttr(oid, added.data(), newSize, after) == 0);
  // The first attribute of the OID is read: the one added, unless the message had one already.
  Require(after == value || after == before);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("ZRS_CAPI_HOME", fuzzsupport::TempDir("fuzz-crtinfo").c_str(), 1);
  zrs::LoadProvider();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zrs::TIntelProvider& p = zrs::IntelProvider();
  if (!p.IsAllFunctionInited() || size > 65536) return 0;
  Certificate(p, data, size);
  Request(p, data, size);
  Message(p, data, size);
  return 0;
}
