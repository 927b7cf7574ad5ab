// TMPro2xCryptoEngine: where the own key lies and which kinds of key device a location allows.
#include <string>
#include <utility>
#include <vector>

#include "framework/out_buffer.h"
#include "mpro2x_engine.h"
#include "mpro2x_operation.h"
#include "platform/text.h"

namespace zrs {

namespace {
// Anything up to and including the space character counts as blank, so tabs and line breaks do
// too. An empty string is blank because the loop finds nothing to reject.
bool IsBlank(const std::u16string& s) {
  for (char16_t c : s)
    if (c > u' ') return false;
  return true;
}
}  // namespace

// Runs as an ordinary operation on the wrapper of the current parameters. The wrapper reports the
// path as UTF-16, but it goes out as single-byte CP1251 text, so its size is counted in bytes.
int32_t TMPro2xCryptoEngine::ExportSecKeyPath(int32_t, const void*, int32_t, int32_t, void* aData, int32_t& aDataSize) {
  return Operation("ExportSecKeyPath", false, [&](TMProDLL& w, TMProDLL::TTime t) {
    std::u16string path;
    // A failed lookup leaves before the caller's buffer and size are touched.
    if (int32_t r = w.GetSecKeyPath(t, path)) return r;
    const std::string text = plat::Utf16ToCp1251(path);
    return CopyTextToOutBuffer(kMProBadArgument, std::string_view(text), static_cast<char*>(aData), aDataSize,
                               TOutUnit::Bytes, TOutZero::Counted);
  });
}

int32_t TMPro2xCryptoEngine::ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) {
  return GuardedCall("ExportCheckDeviceList", this, kMProException, [&] {
    // The longer answer is the default, so a size query (null aData) gets room for either result:
    // three characters and the zero, 4 * 2 = 8 bytes. Flags other than 1 and 2 keep it as well.
    std::u16string list = u"0;1";
    if (aData && (aFlags == 1 || aFlags == 2)) {
      std::u16string path = ParamValue(mpPrivateDisk);
      // Flag 2 asks about the place for new keys. When that parameter is blank, the private disk
      // decides, as it does for flag 1.
      if (aFlags == 2 && !IsBlank(ParamValue(mpNewKeysPath))) path = ParamValue(mpNewKeysPath);
      const std::u16string up = plat::UpperCase16(path);
      bool tokens = false;
      // The prefix must stand at the very start, and the path is already in upper case. So
      // "pkcs11:\jcpkcs11\0" matches and keeps "0;1", while "C:\Keys" matches nothing and gives
      // "0".
      for (const char16_t* prefix : {u"PKCS11:\\ETPKCS11G", u"PKCS11:\\JCPKCS11", u"PKCS11:\\RTPKCS11ECP"})
        tokens = tokens || up.rfind(prefix, 0) == 0;
      if (!tokens) list = u"0";
    }
    return CopyTextToOutBuffer(kMProBadArgument, std::u16string_view(list), static_cast<char16_t*>(aData), aDataSize,
                               TOutUnit::Bytes, TOutZero::Counted);
  });
}

}  // namespace zrs

namespace zrs {

namespace {
// The parameters that the attributes of a certificate's subject fill, by attribute OID.
const std::pair<const char*, int32_t> kKeyGenParamOids[] = {
    {"2.5.4.6", mpCountry},          {"2.5.4.8", mpStateOrProvince}, {"2.5.4.7", mpLocality},
    {"2.5.4.10", mpOrganization},    {"2.5.4.11", mpOrganizationUnit}, {"2.5.4.3", mpCommonName},
    {"1.2.840.113549.1.9.1", mpEMail}, {"2.5.4.12", mpTitle},        {"1.2.643.100.1", mpOGRN},
    {"1.2.643.100.3", mpSNILS},      {"1.2.643.3.131.1.1", mpINN},   {"1.2.643.100.5", mpOGRNIP},
    {"1.2.643.100.4", mpINNLE},
};
// A fixed size offered to callers that ask how much room they need; it isn't computed from the
// actual text.
constexpr int32_t kInfoQuerySize = 2048;
}  // namespace

int32_t TMPro2xCryptoEngine::ExportTokensInfo(int32_t, const void*, int32_t, int32_t, void* aData, int32_t& aDataSize) {
  return ExportDeviceText("ExportTokensInfo", aData, aDataSize, [](TMProDLL& w, std::string& info, int32_t& code) {
    return w.GetTokensInfo(info, code, {});
  });
}

int32_t TMPro2xCryptoEngine::ExportKeyDeviceInfo(int32_t, const void*, int32_t, int32_t, void* aData,
                                                 int32_t& aDataSize) {
  return ExportDeviceText("ExportKeyDeviceInfo", aData, aDataSize, [](TMProDLL& w, std::string& info, int32_t& code) {
    return w.GetKeyDeviceInfo(info, code);
  });
}

// The size query answers at once, without reading any device; the text goes out with its zero.
template <class F>
int32_t TMPro2xCryptoEngine::ExportDeviceText(const char* name, void* aData, int32_t& aDataSize, F&& read) {
  if (!aData) {
    aDataSize = kInfoQuerySize;
    return 0;
  }
  return Operation(name, false, [&](TMProDLL& w, TMProDLL::TTime) {
    std::string info;
    int32_t code = 0;
    if (int32_t r = read(w, info, code)) return r;
    return CopyTextToOutBuffer(kMProBadArgument, std::string_view(info), static_cast<char*>(aData), aDataSize,
                               TOutUnit::Bytes, TOutZero::Counted);
  });
}

int32_t TMPro2xCryptoEngine::ExportKeyGenParams(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t,
                                                void* aData, int32_t& aDataSize) {
  // Checked ahead of the null-buffer test below, so even a size query must bring the certificate.
  if (!aParamData || aParamDataSize <= 0) return kMProBadArgument;
  return GuardedCall("ExportKeyGenParams", this, kMProException, [&] {
    // The generic wrapper: no key set is needed to read a certificate's subject.
    TMProDLL* wrapper = nullptr;
    if (int32_t r = GetCryptoAPI(wrapper, true)) return r;
    // The wrapper is obtained first, so a library that can't be loaded already shows up as an
    // error in the size query.
    if (!aData) {
      aDataSize = kInfoQuerySize;
      return 0;
    }
    std::vector<std::pair<std::string, std::u16string>> names;
    for (const auto& [oid, param] : kKeyGenParamOids) names.emplace_back(oid, ParamName(param));
    std::string lines;
    if (int32_t r = wrapper->GetCertKeyGenParams(aParamData, aParamDataSize, names, lines)) return r;
    // Unlike the other exports here, the size given back after a copy leaves out the closing zero.
    return CopyTextToOutBuffer(kMProBadArgument, std::string_view(lines), static_cast<char*>(aData), aDataSize,
                               TOutUnit::Bytes, TOutZero::NotCountedAfterCopy);
  });
}

int32_t TMPro2xCryptoEngine::GetTokenID(std::string& sID) {
  return Operation("GetTokenID", false, [&](TMProDLL& w, TMProDLL::TTime) { return w.GetTokenID(sID); });
}

}  // namespace zrs
