#pragma once
// The key-generation record: the subject and options of new keys and their request, taken from
// the engine parameters.
#include <cstdint>
#include <string>

namespace zrs {

struct TMProKeyGenParams {
  bool SetKeyPassword = false;
  std::u16string ReqPath;
  std::u16string NewKeysPath;
  std::u16string NewKeysSlot;
  std::u16string Country, State, Locality, Organization, OrganizationUnit, CommonName, EMail;
  int32_t RequestType = 0;
  std::u16string Title;
  std::u16string NewKeysAlg;
  std::u16string OGRN, SNILS, INN, INNLE, OGRNIP, SURNAME, GIVENNAME, STREETADDRESS;
  int32_t SetSubjectSignTool = 0;
  std::u16string KeyUsage, ExtendedKeyUsage, CertificatePolicy;
  std::string TokenID;
};

}  // namespace zrs
