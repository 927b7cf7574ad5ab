#pragma once
// mpro_keygen: the key-generation and request options of the Message-PRO engine (TMProKeyGenParams)
// and the rules that turn them into the library's settings: the new keys' algorithm name, the
// request flags and the key-usage text.
#include <cstdint>
#include <string>
#include <vector>

namespace zrs {

struct TMProKeyGenParams {
  bool SetKeyPassword = false;
  std::u16string ReqPath;       // file for the request, or the memory form "buffer:\<hex address>"
  std::u16string NewKeysPath;   // store for the new keys (a key file with "Private key mode" 1)
  std::u16string NewKeysSlot;   // text the slot name of the target token must contain
  std::u16string Country, State, Locality, Organization, OrganizationUnit, CommonName, EMail;
  int32_t RequestType = 0;
  std::u16string Title;
  std::u16string NewKeysAlg;
  std::u16string OGRN, SNILS, INN, INNLE, OGRNIP, SURNAME, GIVENNAME, STREETADDRESS;
  int32_t SetSubjectSignTool = 0;
  std::u16string KeyUsage, ExtendedKeyUsage, CertificatePolicy;
  std::string TokenID;  // expected token; after a generation on a token, the one found
};

// A parameter read as a number of at most nine digits (blanks around allowed).
bool ParseSmallNumber(const std::u16string& text, int32_t& out);

// The library's name of the new keys' algorithm: NewKeysAlg as a number 0..12, else the default
// of the store ("ECR3410-CP" on a PKCS#11 token, "ECR3410" otherwise).
std::string NewKeysAlgorithmName(const std::u16string& NewKeysAlg, const std::u16string& storePath);
// The flags of SetCertificateRequestFlags.
uint32_t CertificateRequestFlags(int32_t RequestType, bool UseHardwareDigest);

struct TKeyUsageValue {
  uint32_t bits = 0;
  int32_t extra = 0;
  std::vector<std::u16string> log;  // one "Add KeyUsage ..." line per name matched
};
// "DigitalSignature, KeyEncipherment(1)" or "5(1)": the key-usage bits and the extra value.
TKeyUsageValue ParseKeyUsage(const std::u16string& text);
// "1.2.3(1)" -> OID "1.2.3" and number 1; False for an empty item.
bool ParseOidItem(const std::u16string& item, std::string& oid, int32_t& number);

}  // namespace zrs
