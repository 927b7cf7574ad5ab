#pragma once
// keygen_params: TKeyGenParameters, the key-generation and request options the engine reads
// from its "Key gen - ..." parameters for every generation, request or certificate selection.
#include <cstdint>
#include <string>

namespace zrs {

struct TKeyGenParameters {
  uint32_t KeyLength = 0;
  std::u16string CN, C, L, S, O, OU, E, T, OGRN, SNILS, INN, INNLE, OGRNIP, ST, FIO, SurName, GivenName;
  std::u16string PKPeriod, PPKPeriod, BKart, aEnrollCertType;
  std::string RequestType;  // OID of the request's signature algorithm
  int32_t Period = 365;
  std::string aKeyUsageOIDs;  // ";"-joined OIDs
  std::u16string aSecretKeyUsages, aSMIMECapabilities, aCertificateTemplate;
  bool MakeExportableKey = false;
  int32_t UseHardwareDigest = 0;
  std::string TokenID;
  int32_t TokenErrorCode = 0;
  std::u16string aCertPolicies, aSignTool, IssuersSKI;
};

enum : int32_t {
  kBadKeyLength = 13,
  kBadExpirePeriod = 22,
};

}  // namespace zrs
