#pragma once
// key_gen_parameters: TKeyGenParameters, the key-generation and request options of the
// CryptoAPI engine, filled from its "Key gen - ..." parameters.
#include <cstdint>
#include <string>

namespace zrs {

struct TKeyGenParameters {
  uint32_t KeyLength = 0;
  std::u16string CN, C, L, S, O, OU, E, T;
  std::u16string OGRN, SNILS, INN, INNLE, OGRNIP, ST, FIO, SurName, GivenName;
  std::u16string PKPeriod, PPKPeriod, BKart;
  std::u16string aEnrollCertType;
  std::u16string RequestType;
  int32_t Period = 0;
  std::u16string aKeyUsageOIDs;
  std::u16string aSecretKeyUsages;
  std::u16string aSMIMECapabilities;
  std::u16string aCertificateTemplate;
  bool MakeExportableKey = false;
  int32_t UseHardwareDigest = 0;
  std::string TokenID;
  int32_t TokenErrorCode = 0;
  std::u16string aCertPolicies;
  std::u16string aSignTool;
  std::u16string IssuersSKI;
};

}  // namespace zrs
