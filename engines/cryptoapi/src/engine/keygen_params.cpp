// keygen_params: the key-generation record from the engine's parameters.
#include "param_readers.h"
#include "winprov_utils.h"

#include "algorithm_names.h"
#include "ce_capi2.h"
#include "framework/text_trim.h"
#include "platform/text.h"

namespace zrs {

namespace {

// Builds the key-generation record from the engine's text parameters, addressed by number.
// ReadKeyGenParameters clears the record, then copies plain texts through a table and converts
// numbers, switches and OID lists one by one. It stops at the first bad key length or expire
// period, so after a nonzero result the record is only partly filled and must not be used.
bool IsYes(std::u16string_view v) {
  std::u16string l = plat::LowerCase16(Trim16(v));
  return l == u"true" || l == u"yes" || l == u"да";
}

}  // namespace

int32_t ReadKeyGenParameters(TCryptoAPI20Engine& e, TKeyGenParameters& p, bool strict) {
  p = TKeyGenParameters{};
  int64_t n = 0;
  std::u16string length = Trim16(e.EngineParam(10));
  // A negative length is refused just like text that is no number: strict mode returns
  // kBadKeyLength, lenient mode goes on with the 0 set by the reset above.
  if (ParseDecimal(length, n) && n >= 0) {
    p.KeyLength = uint32_t(n);
  } else if (strict) {
    return kBadKeyLength;
  }
  // Pairs a record field with its parameter number, so a new plain text field needs just one more
  // row. These texts are copied untrimmed, unlike the parameters read separately below.
  struct {
    std::u16string TKeyGenParameters::*field;
    int32_t param;
  } const texts[] = {
      {&TKeyGenParameters::CN, 11},        {&TKeyGenParameters::C, 17},          {&TKeyGenParameters::L, 15},
      {&TKeyGenParameters::S, 16},         {&TKeyGenParameters::O, 13},          {&TKeyGenParameters::OU, 14},
      {&TKeyGenParameters::E, 12},         {&TKeyGenParameters::T, 29},          {&TKeyGenParameters::OGRN, 30},
      {&TKeyGenParameters::SNILS, 31},     {&TKeyGenParameters::INN, 32},        {&TKeyGenParameters::INNLE, 49},
      {&TKeyGenParameters::OGRNIP, 34},    {&TKeyGenParameters::ST, 36},         {&TKeyGenParameters::FIO, 37},
      {&TKeyGenParameters::SurName, 38},   {&TKeyGenParameters::GivenName, 43},  {&TKeyGenParameters::PKPeriod, 40},
      {&TKeyGenParameters::PPKPeriod, 39}, {&TKeyGenParameters::BKart, 41},      {&TKeyGenParameters::aEnrollCertType, 42},
  };
  for (const auto& t : texts) p.*t.field = e.EngineParam(t.param);
  p.RequestType = GetRequestSignAlgOID(e);
  std::u16string period = Trim16(e.EngineParam(20));
  // An empty period is allowed and keeps the record's default. Otherwise the value must fit 32
  // bits: 3000000000 parses but is rejected, since the cast would change it.
  if (!period.empty()) {
    if (!ParseDecimal(period, n) || n < INT32_MIN || n > INT32_MAX) return kBadExpirePeriod;
    p.Period = int32_t(n);
  }
  p.aKeyUsageOIDs = GetKeyUsageOIDs(e);
  p.aSecretKeyUsages = Trim16(e.EngineParam(25));
  p.aSMIMECapabilities = Trim16(e.EngineParam(44));
  p.aCertificateTemplate = Trim16(e.EngineParam(46));
  // Only "true", "yes" and "да" switch this on, in any letter case and with outer blanks ignored;
  // other text, including an empty one, means no.
  p.MakeExportableKey = IsYes(e.EngineParam(27));
  // Bad or out-of-range text falls back to 0 here instead of failing the call, even in strict
  // mode.
  p.UseHardwareDigest = ParseDecimal(Trim16(e.EngineParam(cpUseHardwareDigest)), n) && n >= INT32_MIN && n <= INT32_MAX
                            ? int32_t(n)
                            : 0;
  p.TokenID = plat::Utf16ToCp1251(Trim16(e.EngineParam(cpTokenID)));
  p.aCertPolicies = Trim16(e.EngineParam(47));
  p.aSignTool = Trim16(e.EngineParam(48));
  return 0;
}

}  // namespace zrs
