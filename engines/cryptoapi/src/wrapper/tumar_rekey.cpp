// tumar_rekey: renewal of a Tumar CSP key.
#include "tumar_rekey.h"

#include "capi_codec.h"
#include "container_names.h"
#include "extension_encoders.h"
#include "framework/debug_log.h"
#include "key_generation.h"
#include "key_regeneration.h"
#include "platform/text.h"
#include "request_content.h"
#include "request_oids.h"

namespace zrs {

namespace {

// The BMPString name value of the certificate-template name.
int32_t TemplateNameValue(TCryptoAPI20_DLL& dll, std::u16string_view text, TBytes& value) {
  // The first call, with no buffer, only asks for the size. The second fills the buffer and may
  // report a smaller size, so the value is trimmed to it afterwards.
  DWORD size = 0;
  if (int32_t r = EncodeBMPNameValue(dll, text, nullptr, size)) return r;
  value.resize(size);
  if (int32_t r = EncodeBMPNameValue(dll, text, value.data(), size)) return r;
  value.resize(size);
  return 0;
}

}  // namespace

int32_t InternalGenerateNewKeysForTumarUser(TCryptoAPI20_DLL& dll, std::u16string aNewUID, const TSignCertParam& Cert,
                                            std::string& RequestStr, std::u16string& NextKeyReportStr,
                                            const TBytes& Subject, const FILETIME& ValidTo, const FILETIME& ValidFrom,
                                            const std::u16string& aContainerNameLocation, TKeyGenParameters& aKGParam,
                                            int32_t DeviceNumber) {
  const CERT_INFO& info = *Cert.aSignCert->pCertInfo;
  const std::u16string& loc = aContainerNameLocation;
  // This test is case-sensitive while the next one is not: "Title" is not TITLE, but "ccert" is
  // CCERT.
  const bool title = loc == u"TITLE";
  const bool ccert = plat::UpperCase16(loc) == u"CCERT";

  // The current alternative names but the title entries.
  TCapiDecoded altDecoded;
  // The entries hold pointers rather than text, so what they point to, such as decoded data, must
  // stay alive until the alternative name is encoded below.
  std::vector<CERT_ALT_NAME_ENTRY> alt;
  if (int32_t r = ReadKeptAltNames(dll, info, false, altDecoded, alt, u"InternalGenerateNewKeysForTumarUser")) return r;

  // May replace the UID and the device number, so it has to run before the key-usage extension,
  // the title entry and the key arguments, which use both. They are by-value parameters, so the
  // caller's copies don't change.
  if (int32_t r = RekeyNameByLocation(dll, loc, info, Subject, aNewUID, DeviceNumber)) return r;
  CryptDebugOut(u"InternalGenerateNewKeysForTumarUser - aNewUID=" + aNewUID);

  TExtensionList list;
  if (int32_t r = AddRekeySubjectKeyId(dll, info, ccert, list)) return r;
  TBytes v;
  if (int32_t r = CreateKeyUsageExtension(dll, aNewUID, plat::DecimalText(DeviceNumber), ValidFrom, ValidTo,
                                          aKGParam.Period, aKGParam.aSecretKeyUsages, v))
    return r;
  // An empty value means there is nothing to add, and the extension is left out.
  if (!v.empty()) list.Add(szOID_KEY_ATTRIBUTES, false, v);
  if (int32_t r = AddSecretKeyUsageExtension(dll, aKGParam.aSecretKeyUsages, list)) return r;
  if (!aKGParam.aEnrollCertType.empty()) {
    if (int32_t r = TemplateNameValue(dll, aKGParam.aEnrollCertType, v)) return r;
    list.Add(kOidCertTemplateName, true, v);
  }

  // The title entry after the kept names; the alternative name leads the list.
  TTitleEntry titleEntry;
  // The entry carries the new UID for the TITLE location and the device number as text otherwise:
  // device 3 gives "3".
  if (int32_t r = MakeTitleEntry(dll, title ? aNewUID : plat::DecimalText(DeviceNumber), false, titleEntry)) return r;
  alt.push_back(titleEntry.entry);
  // Takes the address of the vector's storage, so nothing may be added to alt between here and the
  // encoding.
  CERT_ALT_NAME_INFO altInfo{static_cast<DWORD>(alt.size()), alt.data()};
  TBytes altValue;
  if (!CapiEncode(dll, X509_ALTERNATE_NAME, &altInfo, altValue)) return LastCryptoError(u"EncodeExtension - CryptEncodeObject");
  TExtensionList extensions;
  extensions.Add(szOID_SUBJECT_ALT_NAME2, false, altValue);
  extensions.Append(list);
  // The attributes are built from the extensions, so the list must be complete by now.
  TAttributeList attrs;
  if (int32_t r = BuildRequestAttributes(dll, extensions, plat::Utf8ToUtf16(aKGParam.aKeyUsageOIDs), attrs)) return r;

  TInternalKeyGenArgs args;
  const char* oid = info.SubjectPublicKeyInfo.Algorithm.pszObjId;
  args.KeySpec = GetDefaultKeySpec(dll, oid ? oid : "");
  args.ValidTo = ValidTo;
  args.ValidFrom = ValidFrom;
  // These are pointers to locals and to the caller's subject, not copies. They stay valid during
  // the InternalKeyGen call, which is the last use of args.
  args.Extensions = &extensions;
  args.Attributes = &attrs;
  args.Subject = &Subject;
  args.DeviceText = plat::DecimalText(DeviceNumber);
  args.NewUID = u"profile://" + aNewUID;
  args.KeysOnDisk = false;
  return InternalKeyGen(dll, aKGParam, args, NextKeyReportStr, RequestStr);
}

}  // namespace zrs
