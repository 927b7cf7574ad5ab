// avest_keygen: Avest key pairs and their requests.
#include "avest_keygen.h"

#include "avest_extensions.h"
#include "container_names.h"
#include "framework/debug_log.h"
#include "key_generation.h"
#include "key_regeneration.h"
#include "platform/text.h"
#include "report_fields.h"
#include "request_content.h"
#include "request_oids.h"

namespace zrs {

// Makes a container for an Avest provider, generates a key pair in it and builds the request.
// GenerateNewKeysAvest checks the name and the extensions first, since the container exists once
// CryptAcquireContext has succeeded. InternalGenerateNewKeysForAvestUser is the renewal path: it
// takes the name and key spec from the current certificate's data and hands them to the same
// method.
int32_t GenerateNewKeysAvest(TCryptoAPI20_DLL& dll, TKeyGenParameters& aKGParam, DWORD dwKeySpec,
                             uint32_t DeviceSerialNumber, const TBytes& Subject, std::u16string_view aUserUID,
                             std::string& RequestStr) {
  RequestStr.clear();
  std::u16string name;
  // Whatever the naming throws becomes a result code, so a bad UID does not leave as an exception.
  try {
    name = MakeKeyIdText(aUserUID, plat::DecimalText(DeviceSerialNumber), false);
  } catch (...) {
    return kCapiBadUID;
  }
  std::vector<std::string> names;
  if (int32_t r = GetContainerNamesList(dll, names, nullptr, 0)) return r;
  // The listed names are byte strings, so the new name is converted before the comparison, which
  // is exact in case.
  const std::string ansiName = plat::Utf16ToCp1251(name);
  for (const std::string& n : names)
    if (n == ansiName) return kCapiNteExists;
  // The extensions are checked before any container exists.
  TBytes exts;
  if (int32_t r = CreateAvestExtensions(dll, 0, dwKeySpec, aKGParam, DeviceSerialNumber, exts)) return r;

  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  if (!a.CryptAcquireContext(&prov, name.c_str(), dll.ProviderNameOrNil(), dll.FProviderType, CRYPT_NEWKEYSET))
    return LastCryptoError(u"GenerateNewKeysAvest - FCryptAcquireContext");
  CryptDebugOut(u"GenerateNewKeysAvest - ContainerName=" + name);
  aKGParam.TokenID.clear();
  HCRYPTKEY key = 0;
  int32_t result = 0;
  // The upper 16 bits of the flags carry the key length in bits: 512 gives 0x02000000. Zero leaves
  // the length to the provider.
  const DWORD flags = (aKGParam.KeyLength << 16) | (aKGParam.MakeExportableKey ? CRYPT_EXPORTABLE : 0);
  if (!a.CryptGenKey(prov, dwKeySpec, flags, &key)) {
    key = 0;
    result = LastCryptoError(u"GenerateNewKeysAvest - FCryptGenKey");
  } else if ((result = CreateAvestExtensions(dll, prov, dwKeySpec, aKGParam, DeviceSerialNumber, exts)) == 0) {
    // exts was filled again after CryptGenKey, because the identifier is a hash of the new public
    // key; the first pass held a placeholder.
    TAttributeList attrs;
    attrs.Add(kOidExtensionRequest, exts);
    result = FCreateCertRequestString(dll, prov, dwKeySpec, RequestStr, aKGParam.UseHardwareDigest,
                                      plat::Utf8ToUtf16(aKGParam.RequestType), attrs, Subject);
  }
  // A failure here is logged but does not change the result.
  if (key && !a.CryptDestroyKey(key)) LastCryptoError(u"GenerateNewKeysAvest - FCryptDestroyKey");
  a.CryptReleaseContext(prov, 0);
  if (result) RequestStr.clear();
  return result;
}

int32_t InternalGenerateNewKeysForAvestUser(TCryptoAPI20_DLL& dll, const TSignCertParam& Cert, const TBytes& Subject,
                                            const std::u16string& aContainerNameLocation, TKeyGenParameters& aKGParam,
                                            int32_t DeviceSerialNumber, std::string& RequestStr) {
  // Cert.aSignCert must be set, as it is read without a test.
  const CERT_INFO& info = *Cert.aSignCert->pCertInfo;
  // The current alternative names must be readable (a certificate without them passes).
  DWORD altSize = 0;
  // A null buffer asks for the size, which is not used further; just the code counts.
  if (int32_t r = GetCertAltNames(dll, info, nullptr, altSize)) return r;

  std::u16string name;
  if (int32_t r = RekeyNameByLocation(dll, aContainerNameLocation, info, Subject, name, DeviceSerialNumber)) return r;
  const char* oid = info.SubjectPublicKeyInfo.Algorithm.pszObjId;
  // The key spec follows the algorithm of the current public key; a null OID is passed as an empty
  // text.
  const DWORD spec = GetDefaultKeySpec(dll, oid ? oid : "");
  return GenerateNewKeysAvest(dll, aKGParam, spec, static_cast<uint32_t>(DeviceSerialNumber), Subject, name, RequestStr);
}

}  // namespace zrs
