// cert_uids: UIDs of requests in buffers (DER, CMC, base64 or PEM).
#include "cert_uids.h"

#include <vector>

#include "capi_common.h"
#include "platform/text.h"
#include "request_loading.h"
#include "wrapper_cert_ops.h"

namespace zrs {

// Reads one UID from a certificate request whose encoding is unknown, trying the raw bytes first
// and base64 when that fails; the decoder that answered the size query also fills the buffer. The
// locations SN and Ovl_SN are not looked up and end in 31.
int32_t UIDFromReqBuffer(TCryptoAPI20_DLL& dll, const std::string& data, std::u16string_view location,
                         std::u16string& uid) {
  uid.clear();
  uint32_t size = 0;
  int32_t r = GetCertificateRequest(dll, data.data(), uint32_t(data.size()), size, nullptr);
  bool base64 = r != 0;
  if (base64) r = GetCertificateRequestByBase64Buffer(dll, data.data(), uint32_t(data.size()), size, nullptr);
  if (r) return r;
  // Eight-byte elements keep the decoded structure aligned, and the extra one covers the
  // remainder: 100 bytes give 13 elements, or 104 bytes.
  std::vector<uint64_t> info(size / sizeof(uint64_t) + 1);
  r = base64 ? GetCertificateRequestByBase64Buffer(dll, data.data(), uint32_t(data.size()), size, info.data())
             : GetCertificateRequest(dll, data.data(), uint32_t(data.size()), size, info.data());
  if (r) return r;
  const auto* req = reinterpret_cast<const CERT_REQUEST_INFO*>(info.data());
  if (!plat::SameText16(location, u"SN") && !plat::SameText16(location, u"Ovl_SN"))
    uid = GetSubjectValueByLocation(dll, req->Subject, location);
  return uid.empty() ? kCapiUIDNotRead : 0;
}

}  // namespace zrs
