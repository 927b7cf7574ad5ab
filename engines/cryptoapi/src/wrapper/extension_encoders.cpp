// extension_encoders: extension sets assembled from single encoded values.
#include "extension_encoders.h"
#include "framework/out_buffer.h"

#include <cstring>
#include <string>
#include <vector>

#include "request_extensions.h"

namespace zrs {

namespace {

// Builds encoded extension sets and name values for requests, and reads one extension back from a
// certificate. Each set starts as a list of TEntry values: a single-value encoder fills an entry
// through Value, then EncodeEntries wraps the list and encodes it as one extensions object. The
// caller's buffer and size reach only that last encoding, so a size query still builds the inner
// values in full.
struct TEntry {
  std::string oid;
  bool critical;
  std::vector<BYTE> value;
};

// The value of one encoder (size query, then the value); 0 or its error.
template <class F>
int32_t Value(std::vector<BYTE>& out, F&& encode) {
  // The first call passes null to learn the size, the second fills the vector; the last resize
  // drops what the encoder reserved but did not use.
  DWORD size = 0;
  if (int32_t r = encode(nullptr, size)) return r;
  out.resize(size);
  if (int32_t r = encode(out.data(), size)) return r;
  out.resize(size);
  return 0;
}

// The CERT_EXTENSION records borrow the OID and value pointers of the entries, so the list must
// stay unchanged until EncodeExtension returns.
int32_t EncodeEntries(TCryptoAPI20_DLL& dll, std::vector<TEntry>& entries, void* buffer, DWORD& size) {
  std::vector<CERT_EXTENSION> exts;
  for (TEntry& e : entries)
    exts.push_back(CERT_EXTENSION{e.oid.data(), e.critical, {DWORD(e.value.size()), e.value.data()}});
  CERT_EXTENSIONS set{DWORD(exts.size()), exts.data()};
  return EncodeExtension(dll, buffer, size, &set, CAPI_X509_EXTENSIONS);
}

}  // namespace

int32_t EncodeEnhKeyUsageExtensions(TCryptoAPI20_DLL& dll, std::u16string_view oids, void* buffer, DWORD& size) {
  std::vector<TEntry> entries{{szOID_ENHANCED_KEY_USAGE, false, {}}};
  if (int32_t r = Value(entries[0].value, [&](void* b, DWORD& s) { return CreateEnhKeyUsageExtension(dll, oids, b, s); }))
    return r;
  return EncodeEntries(dll, entries, buffer, size);
}

int32_t EncodeBMPNameValue(TCryptoAPI20_DLL& dll, std::u16string_view text, void* buffer, DWORD& size) {
  // The name value wants a mutable pointer, hence the copy. Its length is in bytes without a
  // terminator: three UTF-16 units give 6.
  std::u16string copy(text);
  CERT_NAME_VALUE v{CERT_RDN_BMP_STRING, {DWORD(copy.size() * 2), reinterpret_cast<BYTE*>(copy.data())}};
  // The wide-character form: the encoder writes the BMPString big-endian.
  return EncodeExtension(dll, buffer, size, &v, X509_UNICODE_NAME_VALUE);
}

int32_t EncodeKeyUsageExtensions(TCryptoAPI20_DLL& dll, std::u16string_view privateText, std::u16string_view keyUsage,
                                 DWORD& size, void* buffer) {
  std::vector<TEntry> entries;
  // An empty key-usage text yields a set with the container-name extension alone, not an empty
  // key-usage extension.
  if (!keyUsage.empty()) {
    entries.push_back({szOID_KEY_USAGE, true, {}});
    // Value writes straight into the entry just added, so nothing may be appended to the list
    // before it returns.
    if (int32_t r = Value(entries.back().value,
                          [&](void* b, DWORD& s) { return CreateSecretKeyUsageExtension(dll, keyUsage, b, s); }))
      return r;
  }
  entries.push_back({kContainerNameExtOid, false, {}});
  if (int32_t r = Value(entries.back().value,
                        [&](void* b, DWORD& s) { return CreateCCertExtensionValue(privateText, b, s); }))
    return r;
  return EncodeEntries(dll, entries, buffer, size);
}

int32_t FindExtensionValue(const CERT_INFO& ci, const char* oid, DWORD& size, void* buffer) {
  // The first extension with this OID wins; a null array counts as no extensions.
  for (DWORD i = 0; ci.rgExtension && i < ci.cExtension; ++i) {
    const CERT_EXTENSION& e = ci.rgExtension[i];
    if (!e.pszObjId || std::strcmp(e.pszObjId, oid) != 0) continue;
    return CopyToOutBuffer(kFieldBufferSmall, e.Value.pbData, e.Value.cbData, buffer, &size);
  }
  // Absence is no error, so a caller that must notice it has to preset size, for instance to 0.
  return 0;
}

}  // namespace zrs
