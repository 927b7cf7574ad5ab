// avest_extensions: the private extensions of the Avest providers' requests (two validity
// periods and the card form) and the report lines that read them back.
#include "avest_extensions.h"

#include <ctime>

#include "capi_codec.h"
#include "framework/debug_log.h"
#include "platform/library.h"
#include "platform/text.h"
#include "request_oids.h"
#include "signing_context.h"

namespace zrs {

namespace {

// "dd-mm-yy hh:nn:ss" with any one separator character between the parts; two-digit years
// below 50 are of this century.
bool ParsePeriodTime(std::u16string_view text, FILETIME& ft) {
  if (text.size() != 17) return false;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    char16_t a = text[i * 3], b = text[i * 3 + 1];
    if (a < u'0' || a > u'9' || b < u'0' || b > u'9') return false;
    v[i] = (a - u'0') * 10 + (b - u'0');
  }
  std::tm t{};
  t.tm_mday = v[0];
  t.tm_mon = v[1] - 1;
  t.tm_year = (v[2] < 50 ? 2000 + v[2] : 1900 + v[2]) - 1900;
  t.tm_hour = v[3];
  t.tm_min = v[4];
  t.tm_sec = v[5];
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 59)
    return false;
  std::tm check = t;
  const time_t secs = timegm(&check);
  if (check.tm_mday != t.tm_mday || check.tm_mon != t.tm_mon) return false;  // 31-02 and the like
  const uint64_t value = (uint64_t(int64_t(secs) + 11644473600LL)) * 10000000ULL;
  ft = {static_cast<DWORD>(value & 0xFFFFFFFF), static_cast<DWORD>(value >> 32)};
  return true;
}

}  // namespace

int32_t CreateAvestPeriodExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value) {
  FILETIME from{}, to{};
  if (Text.size() < 37 || !ParsePeriodTime(Text.substr(0, 17), from) || !ParsePeriodTime(Text.substr(20, 17), to))
    return kCapiBadAvestPeriod;
  CERT_PRIVATE_KEY_VALIDITY period{from, to};
  CERT_KEY_ATTRIBUTES_INFO info{};
  info.pPrivateKeyUsagePeriod = &period;
  if (!CapiEncode(dll, X509_KEY_ATTRIBUTES, &info, Value)) return LastCryptoError(u"EncodeExtension - CryptEncodeObject");
  return 0;
}

int32_t CreateAvestCardExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value) {
  std::u16string text(Text);
  CERT_NAME_VALUE v{CERT_RDN_BMP_STRING, {static_cast<DWORD>(text.size() * 2), reinterpret_cast<BYTE*>(text.data())}};
  if (!CapiEncode(dll, X509_UNICODE_NAME_VALUE, &v, Value)) return LastCryptoError(u"EncodeExtension - CryptEncodeObject");
  return 0;
}

}  // namespace zrs
