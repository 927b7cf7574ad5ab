// request_extensions: single extension values of requests and the Avest report readers.
#include "request_extensions.h"

#include <cstring>
#include <vector>

#include "cert_loading.h"
#include "request_encoders.h"
#include "signing_context.h"
#include "framework/text_trim.h"
#include "platform/text.h"

namespace zrs {

namespace {

constexpr int32_t kBadContainerName = 32;

// The value through the size-query protocol of these encoders.
int32_t SizedValue(int32_t result, const TBytes& value, void* buffer, DWORD& size) {
  // A failed encoder passes its code through and leaves the caller's size as it was.
  if (result) return result;
  const DWORD need = static_cast<DWORD>(value.size());
  // For a 31-byte value, a null buffer gives size 31 and 0, and a 10-byte buffer gives size 31 and
  // kFieldBufferSmall. Neither case writes to the buffer.
  if (!buffer || size < need) {
    const bool query = !buffer;
    size = need;
    return query ? 0 : kFieldBufferSmall;
  }
  std::memcpy(buffer, value.data(), need);
  size = need;
  return 0;
}

}  // namespace

// Encodes up to twice: the first call only measures, so info has to stay unchanged until the
// second. An info that cannot be encoded already fails in the size query.
int32_t EncodeExtension(TCryptoAPI20_DLL& dll, void* buffer, DWORD& size, const void* info, LPCSTR type) {
  TCapiCrypt32& c = *dll.Crypt();
  DWORD need = 0;
  if (!c.CryptEncodeObject(kCapiEncoding, type, info, nullptr, &need))
    return LastCryptoError(u"EncodeExtension - CryptEncodeObject", kFieldNoWindowsError);
  if (!buffer) {
    size = need;
    return 0;
  }
  if (size < need) {
    size = need;
    return kFieldBufferSmall;
  }
  // size goes in as the capacity of the buffer and comes back as the number of bytes written.
  if (!c.CryptEncodeObject(kCapiEncoding, type, info, static_cast<BYTE*>(buffer), &size))
    return LastCryptoError(u"EncodeExtension - CryptEncodeObject", kFieldNoWindowsError);
  return 0;
}

int32_t CreateSecretKeyUsageExtension(TCryptoAPI20_DLL& dll, std::u16string_view text, void* buffer, DWORD& size) {
  TBytes v;
  // Calls the overload that fills a vector. SizedValue takes v by reference and so sees the filled
  // value, whatever the order in which the arguments are evaluated.
  return SizedValue(CreateSecretKeyUsageExtension(dll, text, v), v, buffer, size);
}

int32_t CreateEnhKeyUsageExtension(TCryptoAPI20_DLL& dll, std::u16string_view oids, void* buffer, DWORD& size) {
  TBytes v;
  return SizedValue(CreateEnhKeyUsageExtension(dll, oids, v), v, buffer, size);
}

int32_t CreateCCertExtensionValue(std::u16string_view name, void* buffer, DWORD& size) {
  // SEQUENCE, OID 1.3.6.1.4.1.32473.7, OCTET STRING of 16 bytes.
  static const BYTE kHead[15] = {0x30, 0x1D, 0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x07, 0x04, 0x10};
  constexpr DWORD kSize = 31;
  // The size is constant, so a query is answered before the name is looked at: a name of the wrong
  // length gets 31 and 0 here and is refused only when a large enough buffer is given.
  if (!buffer) {
    size = kSize;
    return 0;
  }
  if (size < kSize) {
    size = kSize;
    return kFieldBufferSmall;
  }
  // The copy loop reads exactly 16 characters, so this check also keeps it inside the name.
  if (name.size() != 16) return kBadContainerName;
  auto* out = static_cast<BYTE*>(buffer);
  std::memcpy(out, kHead, sizeof kHead);
  for (size_t i = 0; i < 16; ++i) out[15 + i] = BYTE(name[i]);
  size = kSize;
  return 0;
}

std::u16string GetAvestCardText(TCryptoAPI20_DLL& dll, TExtensions exts) {
  for (const CERT_EXTENSION& e : exts) {
    if (!e.pszObjId || std::strcmp(e.pszObjId, kAvestCardExtOid) != 0) continue;
    TDecoded d;
    // An extension that cannot be decoded does not end the search; a later one with the same OID
    // may still supply the text.
    if (CapiDecode(dll, X509_UNICODE_NAME_VALUE, e.Value.pbData, e.Value.cbData, d, u"GetAvestCardText - CryptDecodeObject",
                   u"GetAvestCardText - CryptDecodeObject1") != 0)
      continue;
    const auto* v = d.As<CERT_NAME_VALUE>();
    if (v->dwValueType != CERT_RDN_BMP_STRING || !d.Holds(v->Value.pbData, v->Value.cbData)) continue;
    // The blob length is in bytes and a BMP character takes two, so 10 bytes make 5 characters.
    return ReportValue(std::u16string_view(reinterpret_cast<const char16_t*>(v->Value.pbData), v->Value.cbData / 2));
  }
  return {};
}

std::u16string GetAvestPeriodText(TCryptoAPI20_DLL& dll, TExtensions exts, const char* oid, std::u16string_view prefix,
                                  bool lastOne) {
  // Declared here so that the decoded data is still alive when the period is read through ka.
  TDecoded d;
  const CERT_KEY_ATTRIBUTES_INFO* ka = FindUsagePeriod(dll, exts, oid, lastOne, d);
  return ka ? UsagePeriodLines(*ka->pPrivateKeyUsagePeriod, prefix) : std::u16string();
}

}  // namespace zrs
