// container_name_sources: container names from certificates, random names, key hashes and the
// "CCERT" proof of possession.
#include "container_name_sources.h"

#include <algorithm>

#include "capi_codec.h"
#include "platform/library.h"
#include "platform/text.h"
#include "signing_context.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "request_oids.h"

namespace zrs {

namespace {

// Gets key container names out of certificate extensions, makes random ones, and signs a new
// public key with an older key. The certificate readers share one pattern: find an extension,
// decode it or cut bytes from it, and leave the name empty when it is absent or too short, which
// the caller has to treat as no name. For signing, the new key is exported and encoded as a bit
// string, hashed with the algorithm chosen from the old key, signed, and wrapped in an octet
// string.
constexpr ALG_ID kHashGost2012_256 = 0x8021;
constexpr ALG_ID kHashGost2012_512 = 0x8022;
constexpr ALG_ID kHashGost94 = 0x801E;

// The DER of OBJECT IDENTIFIER 1.2.643.4.14.3.1.2.
// The container name in the directory name cannot be read (as for a title name).
constexpr int32_t kKtrNameUnreadable = 15;
// Tag and length bytes are part of the pattern, so a hit covers the whole encoded identifier and
// the attribute's value starts right behind it.
constexpr uint8_t kKtrAttrOid[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x04, 0x0E, 0x03, 0x01, 0x02};

// The alternative names of the certificate; false with 0 when it has none.
int32_t DecodeAltNames(TCryptoAPI20_DLL& dll, const CERT_INFO& info, TCapiDecoded& names, bool& present,
                       const char16_t* step) {
  present = false;
  const CERT_EXTENSION* ext = FindCertExtension(info, szOID_SUBJECT_ALT_NAME2);
  if (!ext) return 0;
  if (!CapiDecode(dll, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData, names)) return LastCryptoError(step);
  present = true;
  return 0;
}

}  // namespace

bool GetContextKeyAlgOID(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, std::string& oid) {
  TCapiCrypt32& c = *dll.Crypt();
  for (DWORD spec : {DWORD(AT_KEYEXCHANGE), DWORD(AT_SIGNATURE)}) {
    DWORD size = 0;
    if (!c.CryptExportPublicKeyInfo(hProv, spec, kCapiEncoding, nullptr, &size)) continue;
    // 64-bit elements align the structure, whose pointers lead into the same buffer. Rounding up
    // never falls short: a size of 100 gives 100 / 8 + 1 = 13 elements, 104 bytes.
    std::vector<uint64_t> buf(size / sizeof(uint64_t) + 1);
    size = static_cast<DWORD>(buf.size() * sizeof(uint64_t));
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
    if (!c.CryptExportPublicKeyInfo(hProv, spec, kCapiEncoding, info, &size)) continue;
    oid = info->Algorithm.pszObjId ? info->Algorithm.pszObjId : "";
    return true;
  }
  return false;
}

ALG_ID GetHashAlgIdForKey(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, std::string_view KeyAlgOID) {
  std::string oid(KeyAlgOID);
  std::string fromKey;
  // The key in the context outranks the identifier passed in. Once an identifier is known, the
  // provider type no longer counts: one outside the two listed gives 0x801E even for provider type
  // 80.
  if (hProv && GetContextKeyAlgOID(dll, hProv, fromKey)) oid = fromKey;
  if (!oid.empty()) {
    if (oid == "1.2.643.7.1.1.1.1") return kHashGost2012_256;
    if (oid == "1.2.643.7.1.1.1.2") return kHashGost2012_512;
    return kHashGost94;
  }
  if (dll.FProviderType == 80) return kHashGost2012_256;
  if (dll.FProviderType == 81) return kHashGost2012_512;
  return kHashGost94;
}

std::u16string RandomBytesToContainerName(const uint8_t* bytes, size_t n) {
  std::u16string name;
  for (size_t i = 0; i < n; ++i) {
    // Scales 0..255 to 0..35, so the index stays in range: 71 gives 2556 / 256 = 9 and '9', 72
    // gives 2592 / 256 = 10 and 'A', 255 gives 35 and 'Z'.
    unsigned b = bytes[i] * 36u / 256u;
    name += b < 10 ? char16_t(u'0' + b) : char16_t(u'A' + (b - 10));
  }
  return name;
}

int32_t GetRandom16ContainerName(TCryptoAPI20_DLL& dll, std::u16string& Name) {
  Name.clear();
  uint8_t bytes[16];
  if (!dll.Advapi()->CryptGenRandom(dll.FProviderHandle, sizeof bytes, bytes))
    return LastCryptoError(u"GetRandom16ContainerName - FCryptGenRandom");
  Name = RandomBytesToContainerName(bytes, sizeof bytes);
  return 0;
}

std::u16string GetContainerNameFromSKI(TCryptoAPI20_DLL& dll, PCCERT_CONTEXT cert) {
  if (!cert || !cert->pCertInfo) return {};
  const CERT_EXTENSION* ext = FindCertExtension(*cert->pCertInfo, szOID_SUBJECT_KEY_IDENTIFIER);
  TCapiDecoded d;
  if (!ext || !CapiDecode(dll, X509_OCTET_STRING, ext->Value.pbData, ext->Value.cbData, d)) return {};
  const CRYPT_DATA_BLOB& id = d.As<CRYPT_DATA_BLOB>();
  std::u16string text;
  // The pairs are read low byte first up to a zero character; an odd last byte is ignored. Bytes
  // 41 00 42 00 2D 00 4B 00 31 00 read "AB-K1" and return "AB".
  for (DWORD i = 0; i + 1 < id.cbData; i += 2) {
    char16_t ch = char16_t(id.pbData[i] | (id.pbData[i + 1] << 8));
    if (ch == 0) break;
    text += ch;
  }
  size_t k = text.find(u"-K");
  return k == std::u16string::npos ? text : text.substr(0, k);
}

std::u16string GetCCertContainerName(const CERT_INFO& info) {
  const CERT_EXTENSION* ext = FindCertExtension(info, kOidCCertContainerNameExt);
  // No decoding: what stands before the last 16 bytes is skipped, so an 18-byte value is read from
  // offset 2. Shorter values give an empty name instead of an underflowing offset.
  if (!ext || ext->Value.cbData < 16) return {};
  std::string name(reinterpret_cast<const char*>(ext->Value.pbData + ext->Value.cbData - 16), 16);
  return plat::Cp1251ToUtf16(name);
}

int32_t GetKeyContainerNameStr(TCryptoAPI20_DLL& dll, const CERT_INFO& info, std::u16string& Name) {
  Name.clear();
  TCapiDecoded names;
  bool present = false;
  if (int32_t r = DecodeAltNames(dll, info, names, present, u"GetKeyContainerNameStr - CryptDecodeObject1")) return r;
  if (!present) return 0;
  const CERT_ALT_NAME_INFO& alt = names.As<CERT_ALT_NAME_INFO>();
  for (DWORD i = 0; i < alt.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = alt.rgAltEntry[i];
    if (e.dwAltNameChoice != CERT_ALT_NAME_OTHER_NAME || !e.pOtherName || !e.pOtherName->pszObjId ||
        std::string_view(e.pOtherName->pszObjId) != kOidTitle)
      continue;
    TCapiDecoded v;
    if (!CapiDecode(dll, X509_NAME_VALUE, e.pOtherName->Value.pbData, e.pOtherName->Value.cbData, v))
      return LastCryptoError(u"GetKeyContainerNameStr - CryptDecodeObject2");
    const CERT_NAME_VALUE& nv = v.As<CERT_NAME_VALUE>();
    // A BMP string has two bytes per character, so its byte length is halved; other string types
    // are taken as code page 1251.
    if (nv.dwValueType == CERT_RDN_BMP_STRING)
      Name.assign(reinterpret_cast<const char16_t*>(nv.Value.pbData), nv.Value.cbData / 2);
    else
      Name = plat::Cp1251ToUtf16(std::string(reinterpret_cast<const char*>(nv.Value.pbData), nv.Value.cbData));
    return 0;
  }
  return 0;
}

int32_t GetKtrContainerName(TCryptoAPI20_DLL& dll, const CERT_INFO& info, std::u16string& Name) {
  Name.clear();
  TCapiDecoded names;
  bool present = false;
  if (int32_t r = DecodeAltNames(dll, info, names, present, u"GetKtrContainerName - CryptDecodeObject")) return r;
  if (!present) return 32;
  const CERT_ALT_NAME_INFO& alt = names.As<CERT_ALT_NAME_INFO>();
  for (DWORD i = 0; i < alt.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = alt.rgAltEntry[i];
    if (e.dwAltNameChoice != CERT_ALT_NAME_DIRECTORY_NAME) continue;
    const uint8_t* p = e.DirectoryName.pbData;
    const size_t n = e.DirectoryName.cbData;
    // The directory name is not decoded; its raw DER is searched for the identifier. With a hit at
    // offset 20, v is 30, the tag is at 30, the length at 31 and the text from 32; a length of 8
    // then needs n to be at least 40.
    const uint8_t* hit = std::search(p, p + n, std::begin(kKtrAttrOid), std::end(kKtrAttrOid));
    if (hit == p + n) return 0;
    size_t v = static_cast<size_t>(hit - p) + sizeof kKtrAttrOid;
    if (v + 2 > n) return 0;
    uint8_t tag = p[v], len = p[v + 1];
    // Only short-form lengths of 2 to 127 are read. Anything else leaves Name empty with 0, so
    // that the caller sees a missing name, not an error.
    if ((tag != 0x1E && tag != 0x0C) || len < 2 || len > 127 || v + 2 + len > n) return 0;
    // A BMPString of odd length is no name: this field alone fails, the caller decides.
    if (tag == 0x1E && len % 2) {
      CryptDebugOut(u"GetKtrContainerName - BMPString of odd length " + plat::DecimalText(len));
      return kKtrNameUnreadable;
    }
    if (tag == 0x1E)
      Name = GetStringFromInverseUnicode(p + v + 2, len);
    else
      Name = plat::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(p + v + 2), len));
    return 0;
  }
  return 0;
}

int32_t GetDerPublicKeyForCCERTSign(TCryptoAPI20_DLL& dll, HCRYPTPROV hProv, DWORD KeySpec, std::vector<uint8_t>& der) {
  TCapiCrypt32& c = *dll.Crypt();
  DWORD size = 0;
  if (!c.CryptExportPublicKeyInfo(hProv, KeySpec, kCapiEncoding, nullptr, &size))
    return LastCryptoError(u"GetDerPublicKeyForCCERTSign - CryptExportPublicKeyInfo");
  std::vector<uint64_t> buf(size / sizeof(uint64_t) + 1);
  size = static_cast<DWORD>(buf.size() * sizeof(uint64_t));
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
  if (!c.CryptExportPublicKeyInfo(hProv, KeySpec, kCapiEncoding, info, &size))
    return LastCryptoError(u"GetDerPublicKeyForCCERTSign - CryptExportPublicKeyInfo");
  // Encodes just the key bits, without the algorithm identifier; these bytes, tag and length
  // included, are what gets hashed.
  if (!CapiEncode(dll, X509_BITS, &info->PublicKey, der)) return LastCryptoError(u"GetDerPublicKeyForCCERTSign - CryptEncodeObject");
  return 0;
}

int32_t SignPublicKeyForCCert(TCryptoAPI20_DLL& dll, HCRYPTPROV hPrevProv, HCRYPTPROV hNewProv, DWORD KeySpec,
                              BYTE* Buffer, DWORD& Size) {
  std::vector<uint8_t> der;
  if (int32_t r = GetDerPublicKeyForCCERTSign(dll, hNewProv, KeySpec, der)) return r;
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTHASH hash = 0;
  // The hash lives in the old provider because its key signs; both contexts are used with the same
  // KeySpec.
  if (!a.CryptCreateHash(hPrevProv, GetHashAlgIdForKey(dll, hPrevProv, {}), 0, 0, &hash))
    return LastCryptoError(u"CalculateHash for CCERT - FCryptCreateHash");
  int32_t result = 0;
  std::vector<uint8_t> sig;
  DWORD sigLen = 0;
  if (!a.CryptHashData(hash, der.data(), static_cast<DWORD>(der.size()), 0)) {
    result = LastCryptoError(u"CalculateHash for CCERT - HashData");
  } else if (!a.CryptSignHash(hash, KeySpec, nullptr, 0, nullptr, &sigLen) ||
             (sig.resize(sigLen), !a.CryptSignHash(hash, KeySpec, nullptr, 0, sig.data(), &sigLen))) {
    result = LastCryptoError(u"SignHash for CCERT - FCryptSignHash");
  }
  a.CryptDestroyHash(hash);
  if (result) return result;
  sig.resize(sigLen);
  // An OCTET STRING: GOST signatures of 64 bytes take one length byte, longer ones the long form.
  std::vector<uint8_t> value{0x04};
  AppendDerLength(value, sig.size());
  // CryptoAPI returns the signature least significant byte first, so it is copied backwards. 64
  // bytes give 04 40 and the data, 66 in all; 128 bytes give 04 81 80 and the data, 131 in all.
  value.insert(value.end(), sig.rbegin(), sig.rend());
  return PutSized(value, Buffer, Size);
}

}  // namespace zrs
