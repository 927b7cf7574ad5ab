// TMPro2xCryptoEngine: key generation and PSE password changes, with the key-generation options
// read from the "Key gen" parameters at every call.
#include <string>

#include "framework/debug_log.h"
#include "framework/text_trim.h"
#include "mpro2x_engine.h"
#include "mpro2x_operation.h"
#include "mpro_keygen.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"

namespace zrs {

namespace {
bool IsYes(const std::u16string& text) {
  const std::u16string t = plat::UpperCase16(text);
  return t == u"TRUE" || t == u"YES" || text == u"да";
}
}  // namespace

TMProKeyGenParams TMPro2xCryptoEngine::BuildKeyGenParams() const {
  TMProKeyGenParams k;
  k.SetKeyPassword = IsYes(ParamValue(mpSetKeysPassword));
  k.ReqPath = ExpandRootPath(ParamValue(mpCertificateRequest));
  k.NewKeysPath = ParamValue(mpNewKeysPath);
  if (Trim16(ParamValue(mpPrivateKeyMode)) != u"1")
    k.NewKeysPath = GetTokenPrefix(k.NewKeysPath).empty() ? ExpandRootDir(k.NewKeysPath) : NormalizeTokenPath(k.NewKeysPath);
  k.NewKeysSlot = ParamValue(mpNewKeysSlot);
  k.Country = ParamValue(mpCountry);
  k.State = ParamValue(mpStateOrProvince);
  k.Locality = ParamValue(mpLocality);
  k.Organization = ParamValue(mpOrganization);
  k.OrganizationUnit = ParamValue(mpOrganizationUnit);
  k.CommonName = ParamValue(mpCommonName);
  k.EMail = ParamValue(mpEMail);
  int32_t n = 0;
  if (!ParamValue(mpPrivateDisk).empty() && ParseSmallNumber(ParamValue(mpRequestSignatureType), n)) k.RequestType = n;
  k.Title = ParamValue(mpTitle);
  k.NewKeysAlg = ParamValue(mpNewKeysAlgorithm);
  k.OGRN = ParamValue(mpOGRN);
  k.SNILS = ParamValue(mpSNILS);
  k.INN = ParamValue(mpINN);
  k.INNLE = ParamValue(mpINNLE);
  k.OGRNIP = ParamValue(mpOGRNIP);
  k.SURNAME = ParamValue(mpSurname);
  k.GIVENNAME = ParamValue(mpGivenName);
  k.STREETADDRESS = ParamValue(mpStreetAddress);
  k.SetSubjectSignTool = ParseSmallNumber(ParamValue(mpSetSubjectSignTool), n) ? n : 0;
  k.KeyUsage = ParamValue(mpKeyUsage);
  k.ExtendedKeyUsage = ParamValue(mpExtendedKeyUsage);
  k.CertificatePolicy = ParamValue(mpCertificatePolicies);
  k.TokenID = plat::Utf16ToCp1251(Trim16(ParamValue(mpTokenID)));
  return k;
}

int32_t TMPro2xCryptoEngine::GenerateNewSEK() {
  return Operation("GenerateNewSEK", true, [&](TMProDLL& w, TMProDLL::TTime t) {
    TMProKeyGenParams k = BuildKeyGenParams();
    // The library reads "buffer:\<hex>" as an address to write the request's location to: only
    // GenerateNewSEKBuffer builds that form, for a buffer of its own; a parameter never names one.
    if (plat::UpperCase16(Trim16(k.ReqPath)).rfind(u"BUFFER:", 0) == 0) {
      CryptDebugOut(u"GenerateNewSEK - the certificate request parameter is no file: " + k.ReqPath);
      return kMProBadSettings;
    }
    k.RequestType = 0;
    if (k.NewKeysPath.empty()) k.NewKeysPath = u"A:\\";
    std::u16string uid;
    return w.GenerateNewSEK(t, k, true, uid);
  });
}

int32_t TMPro2xCryptoEngine::GenerateNewSSK() { return GenerateNewSEK(); }

int32_t TMPro2xCryptoEngine::PSEChangePassword(int32_t aFlags, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0 || aDataSize % 2 != 0) return kMProBadArgument;
  return Operation("PSEChangePassword", true, [&](TMProDLL& w, TMProDLL::TTime) {
    // Old password, new password and store path, separated by U+0001.
    const auto* text = static_cast<const char16_t*>(aData);
    plat::TWiped<std::u16string> data(text, text + aDataSize / 2);
    plat::TWiped<std::u16string> items[3];
    for (auto& i : items) i->reserve(data->size());  // no unwiped copies from growing
    size_t item = 0;
    for (char16_t c : *data) {
      if (c == 0) break;
      if (c == u'\x01') {
        if (++item == 3) break;
        continue;
      }
      items[item]->push_back(c);
    }
    return w.CallPSEChangePassword(aFlags, *items[2], *items[0], *items[1], BuildKeyGenParams());
  });
}

}  // namespace zrs
