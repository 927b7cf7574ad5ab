// key_regeneration: renewal of the current user's key.
#include "key_regeneration.h"

#include "avest_keygen.h"
#include "capi_codec.h"
#include "capi_texts.h"
#include "cert_loading.h"
#include "capi_common.h"
#include "container_name_sources.h"
#include "container_names.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "framework/text_trim.h"
#include "key_generation.h"
#include "local_stores.h"
#include "platform/library.h"
#include "platform/text.h"
#include "report_fields.h"
#include "request_content.h"
#include "request_oids.h"
#include "signing_context.h"
#include "tumar_rekey.h"
#include "worker_threads.h"
#include "wrapper_cert_ops.h"

namespace zrs {

namespace {

// Accepts one to nine ASCII digits and nothing else, so a sign, a space or an empty text gives
// false and leaves v as it was. The nine-digit limit is what lets stoi run without overflow:
// 999999999 still fits in int32_t, while a ten-digit text might not. Leading zeros pass, so "0017"
// gives 17.
bool ParseDecimal(std::u16string_view text, int32_t& v) {
  std::string s = plat::Utf16ToUtf8(text);
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  v = std::stoi(s);
  return true;
}

// The blob borrows the bytes of the vector, so the vector must outlive it and must not be resized
// meanwhile. The const_cast is there because CERT_NAME_BLOB has a non-const pointer.
CERT_NAME_BLOB Blob(const TBytes& b) { return {static_cast<DWORD>(b.size()), const_cast<BYTE*>(b.data())}; }

// Flow C: the re-key request of an ordinary provider.
int32_t InternalGenerateNewKeysForCurrentUser(TCryptoAPI20_DLL& dll, std::u16string aNewUID, TSignCertParam& Cert,
                                              std::string& RequestStr, std::u16string& NextKeyReportStr,
                                              const TBytes& Subject, const FILETIME& ValidTo, const FILETIME& ValidFrom,
                                              const TPubKeyIdentifiers& ident, TKeyGenParameters& KG, int32_t Device) {
  const CERT_INFO& info = *Cert.aSignCert->pCertInfo;
  const std::u16string& loc = ident.aContainerNameLocation;
  const bool ktrLocation = StartsWithText(loc, u"Ktr_NAME");
  const bool ccert = plat::UpperCase16(loc) == u"CCERT";

  // 1. The alternative names that stay.
  TCapiDecoded altDecoded;
  // The kept entries are shallow copies whose pointers lead into altDecoded, so altDecoded has to
  // stay alive until the list is encoded in step 8.
  std::vector<CERT_ALT_NAME_ENTRY> alt;
  if (int32_t r = ReadKeptAltNames(dll, info, ktrLocation || ident.aKtrKey, altDecoded, alt,
                                   u"InternalGenerateNewKeysForCurrentUser"))
    return r;

  // 2. The new UID by the location.
  bool keysOnDisk = false;
  // Each branch below replaces aNewUID, so the value passed in has no effect on the container
  // name. A new UID from the caller reaches this function through Subject, which the last branch
  // reads.
  std::u16string diskDir;
  if (StartsWithText(loc, u"TITLE")) {
    // The name comes from the current certificate's common name and not from Subject. Device goes
    // to 0 because this location tells keys apart by name; the 0 then reaches the key attributes
    // and DeviceText.
    aNewUID = MakeNameFromCN(GetNameAttributeByOID(dll, info.Subject, "2.5.4.3"));
    Device = 0;
  } else if (StartsWithText(loc, u"CCERT")) {
    if (int32_t r = GetRandom16ContainerName(dll, aNewUID)) return r;
  } else if (StartsWithText(loc, u"FIXED_NAME:")) {
    // The prefix "FIXED_NAME:" has 11 characters, so "FIXED_NAME:abc" gives "abc". A bare prefix
    // gives an empty name, which is refused below.
    aNewUID = loc.substr(11);
  } else if (ktrLocation) {
    // Skips the 8 characters of "Ktr_NAME" and one separator: "Ktr_NAME:abc" gives "abc". The size
    // test matters because substr(9) on the bare 8-character word would throw; instead the name
    // stays empty and is refused below.
    aNewUID = loc.size() > 9 ? loc.substr(9) : u"";
  } else if (StartsWithText(loc, u"DISK:")) {
    // For a disk key the directory itself, with its closing delimiter, serves both as the UID and
    // as the place where the key files go.
    aNewUID = AppendDirDelimiter(loc.substr(5));
    diskDir = aNewUID;
    keysOnDisk = true;
  } else {
    // Any other location stands for a subject attribute. It is read from the new Subject, not from
    // the current certificate, so a UID or number the caller has just put there becomes the
    // container name.
    aNewUID = GetSubjectValueByLocation(dll, Blob(Subject), UIDLocationToOID(loc));
  }
  // Stops before a request is built or a key is made, since every later step depends on the name.
  if (aNewUID.empty()) return kCapiBadContainerName;
  CryptDebugOut(u"InternalGenerateNewKeysForCurrentUser - aNewUID=" + aNewUID);

  constexpr char16_t kLogName[] = u"InternalGenerateNewKeysForCurrentUser";
  TExtensionList list{kLogName};
  TBytes v;
  // 3. The subject key identifier: copied, or random for "CCERT".
  if (int32_t r = AddRekeySubjectKeyId(dll, info, ccert, list)) return r;
  // 4. Key attributes.
  if (int32_t r = CreateKeyUsageExtension(dll, aNewUID, plat::DecimalText(Device), ValidFrom, ValidTo, KG.Period,
                                          KG.aSecretKeyUsages, v))
    return r;
  if (!v.empty()) {
    CryptDebugOut(u"InternalGenerateNewKeysForCurrentUser - fill OID_KEY_ATTRIBUTES");
    list.Add(szOID_KEY_ATTRIBUTES, false, v);
  } else {
    CryptDebugOut(u"InternalGenerateNewKeysForCurrentUser - NO OID_KEY_ATTRIBUTES");
  }
  // 5. "CCERT": container name, the bank-client extension and the previous certificate.
  if (ccert) {
    if (int32_t r = CreateCCertExtensionValue(aNewUID, v)) return r;
    list.Add(kOidCCertContainerNameExt, false, v);
    // The extension is carried over from the current certificate with its critical flag and bytes
    // unchanged. A certificate without it is no error; the request then goes without it too.
    if (const CERT_EXTENSION* e = FindCertExtension(info, kOidBankClientExt))
      list.Add(kOidBankClientExt, e->fCritical != 0, TBytes(e->Value.pbData, e->Value.pbData + e->Value.cbData));
    if (int32_t r = CreatePreviousCertAuthorityKeyId(dll, info, v)) return r;
    list.Add(kOidPreviousCertExt, false, v);
  }
  // 6. Key usage, S/MIME capabilities, template.
  if (int32_t r = AddSecretKeyUsageExtension(dll, KG.aSecretKeyUsages, list)) return r;
  if (!KG.aSMIMECapabilities.empty()) {
    if (int32_t r = CreateSMIMECapabilitiesAttribute(dll, KG.aSMIMECapabilities, v)) return r;
    list.Add(kOidSMIMECapabilities, false, v);
  }
  if (!KG.aCertificateTemplate.empty()) {
    bool critical = false;
    if (int32_t r = CreateCertTemplateExtension(dll, KG.aCertificateTemplate, v, critical)) return r;
    list.Add(szOID_CERTIFICATE_TEMPLATE, critical, v);
  }
  // 7. The extended key usage: an extension for "CCERT", else the first attribute.
  TAttributeList attrs{kLogName};
  // The same encoded usage list in v takes one of two routes. For "CCERT" it joins the common
  // extension list; otherwise it is wrapped in a list of its own and stored as a separate
  // attribute. This must run before step 9 so that the attribute stands ahead of the extension
  // request.
  if (!KG.aKeyUsageOIDs.empty()) {
    if (int32_t r = CreateEnhKeyUsageExtension(dll, plat::Utf8ToUtf16(KG.aKeyUsageOIDs), v)) return r;
    if (ccert) {
      CryptDebugOut(u"InternalGenerateNewKeysForCurrentUser - write KeyUsageOIDs=" + plat::Utf8ToUtf16(KG.aKeyUsageOIDs) +
                    u" OID_ENHANCED_KEY_USAGE");
      list.Add(szOID_ENHANCED_KEY_USAGE, false, v);
    } else {
      CryptDebugOut(u"InternalGenerateNewKeysForCurrentUser - write KeyUsageOIDs=" + plat::Utf8ToUtf16(KG.aKeyUsageOIDs) +
                    u" OID_CRYPTO_PRO_EXTENSION");
      TExtensionList one;
      one.Add(szOID_ENHANCED_KEY_USAGE, false, v);
      TBytes encoded;
      if (int32_t r = one.Encode(dll, encoded)) return r;
      attrs.Add(kOidMsCertExtensions, encoded);
    }
    CryptDebugOut(u"InternalGenerateNewKeysForCurrentUser - write KeyUsageOIDs done");
  }
  // 8. The title entry after the kept names; the alternative name leads the list.
  TTitleEntry title;
  // The title holds the container name for "TITLE" and "Ktr_NAME" locations and the device number
  // otherwise, so Device 12 gives "12". ReadKeptAltNames has already dropped the old title, so the
  // list does not end up with two.
  if (int32_t r =
          MakeTitleEntry(dll, (ktrLocation || StartsWithText(loc, u"TITLE")) ? aNewUID : plat::DecimalText(Device),
                         ktrLocation, title))
    return r;
  // Copying the entry copies its pointers and not what they point to, so title must stay in scope
  // until the encoding below.
  alt.push_back(title.entry);
  TExtensionList final{kLogName};
  // The alternative names, the kept ones included, are written for iterator location 0. With any
  // other value the caller rebuilds the subject instead, and for value 1 it puts the number there.
  if (ident.aIteratorLocation == 0) {
    CryptDebugOut(u"InternalGenerateNewKeysForCurrentUser - encode  AltNames cAltEntry=" +
                  plat::DecimalText(int64_t(alt.size())));
    // altInfo points straight into the storage of alt, so nothing may be added to alt between this
    // line and the encoding.
    CERT_ALT_NAME_INFO altInfo{static_cast<DWORD>(alt.size()), alt.data()};
    TBytes altValue;
    if (!CapiEncode(dll, X509_ALTERNATE_NAME, &altInfo, altValue)) return LastCryptoError(u"EncodeExtension - CryptEncodeObject");
    final.Add(szOID_SUBJECT_ALT_NAME2, false, altValue);
  }
  // The lists are joined here, after the alternative name was added, because that is what puts it
  // first.
  final.Append(list);
  CryptDebugOut(u"InternalGenerateNewKeysForCurrentUser - encode  Extensions cExtension=" +
                plat::DecimalText(int64_t(final.Count())));
  // 9. The extension request after the optional attribute; Extensions ::= SEQUENCE SIZE (1..MAX)
  // leaves it out when the list is empty.
  if (final.Count() > 0) {
    TBytes exts;
    if (int32_t r = final.Encode(dll, exts)) return r;
    attrs.Add(kOidExtensionRequest, exts);
  }

  // 10. The key; only a "CCERT" re-key has the previous key's context for the proof.
  TInternalKeyGenArgs args;
  args.PrevProv = ccert ? Cert.aSignProv : 0;
  // The new key gets the key spec that fits the algorithm of the current key. A missing algorithm
  // identifier is passed as an empty string in place of a null pointer.
  args.KeySpec = GetDefaultKeySpec(dll, info.SubjectPublicKeyInfo.Algorithm.pszObjId
                                            ? info.SubjectPublicKeyInfo.Algorithm.pszObjId
                                            : "");
  args.ValidTo = ValidTo;
  args.ValidFrom = ValidFrom;
  // args holds plain pointers to final, attrs and Subject. They stay valid because InternalKeyGen
  // runs before this function returns; args must not be kept beyond that call.
  args.Extensions = &final;
  args.Attributes = &attrs;
  args.Subject = &Subject;
  args.DeviceText = plat::DecimalText(Device);
  args.NewUID = aNewUID;
  args.DiskDir = diskDir;
  args.KeysOnDisk = keysOnDisk;
  // The result is passed on unchanged, since the caller's loop recognises kCapiNteExists and tries
  // again with the next number.
  return InternalKeyGen(dll, KG, args, NextKeyReportStr, RequestStr);
}

}  // namespace

// Decodes the subject alternative name extension into Holder and copies the entries that pass the
// filters into Kept. The copies point into Holder, so the caller must keep Holder alive and
// unchanged as long as it uses Kept. A certificate without the extension gives 0 and an empty
// list; a decoding failure gives an error, also with an empty list.
int32_t ReadKeptAltNames(TCryptoAPI20_DLL& dll, const CERT_INFO& info, bool DropDirectoryNames, TCapiDecoded& Holder,
                         std::vector<CERT_ALT_NAME_ENTRY>& Kept, std::u16string_view LogName) {
  Kept.clear();
  const CERT_EXTENSION* e = FindCertExtension(info, szOID_SUBJECT_ALT_NAME2);
  if (!e) return 0;
  if (!CapiDecode(dll, X509_ALTERNATE_NAME, e->Value.pbData, e->Value.cbData, Holder))
    return LastCryptoError(std::u16string(LogName) + u" - CryptDecodeObject");
  const CERT_ALT_NAME_INFO& names = Holder.As<CERT_ALT_NAME_INFO>();
  for (DWORD i = 0; i < names.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& n = names.rgAltEntry[i];
    if (n.dwAltNameChoice == CERT_ALT_NAME_DIRECTORY_NAME && DropDirectoryNames) continue;
    // Drops the old title, as the renewal code adds a fresh one. Both pointers are tested first
    // because a string_view cannot be built from a null pointer.
    if (n.dwAltNameChoice == CERT_ALT_NAME_OTHER_NAME && n.pOtherName && n.pOtherName->pszObjId &&
        std::string_view(n.pOtherName->pszObjId) == kOidTitle)
      continue;
    CryptDebugOut(std::u16string(LogName) + u" - Add CERT_ALT_NAME_INFO dwAltNameChoice=" +
                  plat::DecimalText(n.dwAltNameChoice));
    Kept.push_back(n);
  }
  return 0;
}

// With Random set, the identifier is 20 fresh random bytes. Otherwise the extension of the current
// certificate is copied with its critical flag, and if the certificate has none, nothing is added
// and the result is still 0.
int32_t AddRekeySubjectKeyId(TCryptoAPI20_DLL& dll, const CERT_INFO& info, bool Random, TExtensionList& List) {
  if (Random) {
    BYTE id[20];
    if (!dll.Advapi()->CryptGenRandom(dll.FProviderHandle, sizeof id, id))
      return LastCryptoError(u"InternalGenerateNewKeysForCurrentUser - FCryptGenRandom");
    // The extension value is itself a DER octet string: tag 0x04, then length 0x14, which is 20.
    // Together with the random bytes the value takes 22 bytes, so a change to the size of id needs
    // a change of the length byte as well.
    TBytes v{0x04, 0x14};
    v.insert(v.end(), id, id + sizeof id);
    List.Add(szOID_SUBJECT_KEY_IDENTIFIER, false, v);
  } else if (const CERT_EXTENSION* e = FindCertExtension(info, szOID_SUBJECT_KEY_IDENTIFIER)) {
    List.Add(szOID_SUBJECT_KEY_IDENTIFIER, e->fCritical != 0, TBytes(e->Value.pbData, e->Value.pbData + e->Value.cbData));
  }
  return 0;
}

// Finds the container name for a location without building a request. "TITLE" must match exactly,
// while "CCERT" and "FIXED_NAME:" match in any letter case. "DISK:" and "Ktr_NAME" have no branch
// here and fall through to the subject lookup. DeviceNumber is changed for "TITLE" alone, and
// otherwise keeps the caller's value.
int32_t RekeyNameByLocation(TCryptoAPI20_DLL& dll, const std::u16string& Location, const CERT_INFO& Current,
                            const TBytes& Subject, std::u16string& Name, int32_t& DeviceNumber) {
  if (Location == u"TITLE") {
    Name = MakeNameFromCN(GetNameAttributeByOID(dll, Current.Subject, "2.5.4.3"));
    DeviceNumber = 0;
    return 0;
  }
  const std::u16string upper = plat::UpperCase16(Location);
  if (upper == u"CCERT") {
    if (int32_t r = GetRandom16ContainerName(dll, Name)) return r;
  } else if (upper.rfind(u"FIXED_NAME:", 0) == 0) {
    // The name is cut from Location and not from the upper-case copy, so "fixed_name:Abc" gives
    // "Abc".
    Name = Location.substr(11);
  } else {
    Name = GetSubjectValueByLocation(dll, Blob(Subject), UIDLocationToOID(Location));
  }
  return Name.empty() ? kCapiBadContainerName : 0;
}

// Walks a table that pairs a text field of the parameters with its attribute identifier. Each
// listed field is overwritten, so values the caller had set there are lost. A further subject
// field needs just one more row.
void GetKeyGenSubjectByCert(TCryptoAPI20_DLL& dll, TKeyGenParameters& Param, PCCERT_CONTEXT aSignCert) {
  const CERT_NAME_BLOB& s = aSignCert->pCertInfo->Subject;
  const struct {
    std::u16string TKeyGenParameters::*field;
    const char* oid;
  } kFields[] = {
      {&TKeyGenParameters::CN, "2.5.4.3"},           {&TKeyGenParameters::E, "1.2.840.113549.1.9.1"},
      {&TKeyGenParameters::C, "2.5.4.6"},            {&TKeyGenParameters::L, "2.5.4.7"},
      {&TKeyGenParameters::S, "2.5.4.8"},            {&TKeyGenParameters::O, "2.5.4.10"},
      {&TKeyGenParameters::OU, "2.5.4.11"},          {&TKeyGenParameters::T, "2.5.4.12"},
      {&TKeyGenParameters::OGRN, "1.2.643.100.1"},   {&TKeyGenParameters::SNILS, "1.2.643.100.3"},
      {&TKeyGenParameters::INN, "1.2.643.3.131.1.1"}, {&TKeyGenParameters::INNLE, "1.2.643.100.4"},
      {&TKeyGenParameters::OGRNIP, "1.2.643.100.5"}, {&TKeyGenParameters::ST, "2.5.4.9"},
      {&TKeyGenParameters::FIO, "2.5.4.41"},         {&TKeyGenParameters::SurName, "2.5.4.4"},
      {&TKeyGenParameters::GivenName, "2.5.4.42"},
  };
  for (const auto& f : kFields) Param.*f.field = GetNameAttributeByOID(dll, s, f.oid);
}

// Gives the subject for the new key: the old bytes with the new UID inserted, or a plain copy when
// the UID has not changed or the location is "SN" or "Ovl_SN". An empty new UID is refused even
// where the subject would merely be copied.
int32_t MakeNewSubjectForRegenKey(TCryptoAPI20_DLL& dll, std::u16string_view aNewUID, std::u16string_view aUIDLocation,
                                  const TBytes& Subject, std::u16string_view aCurrentUID, TBytes& NewSubject) {
  CryptDebugOut(u"MakeNewSubjectForRegenKey - aNewUID=" + std::u16string(aNewUID) + u", aUIDLocation=" +
                std::u16string(aUIDLocation) + u", aCurrentUID=" + std::u16string(aCurrentUID));
  if (aNewUID.empty()) return kCapiUIDNotRead;
  if (aCurrentUID != aNewUID && aUIDLocation != u"SN" && aUIDLocation != u"Ovl_SN")
    return InsertNewUIDInEncodedSubject(dll, aNewUID, plat::Utf16ToUtf8(UIDLocationToOID(aUIDLocation)), Subject,
                                        NewSubject);
  NewSubject = Subject;
  return 0;
}

// Looks for the number in up to three steps: the subject first if Mode is 1, then the container
// title, then the subject as a last resort. Zero means not found, so a stored "0" also moves on to
// the next step. With Mode 1 and "0017" in the subject, Number is 17 and the title is not read. An
// error from reading the title is returned even when the subject then supplies a number, so
// callers should look at both.
int32_t GetDeviceNumberFromCert(TCryptoAPI20_DLL& dll, const CERT_INFO& Info, int32_t Mode, int32_t& Number) {
  Number = 0;
  auto fromSubject = [&] {
    int32_t v = 0;
    if (ParseDecimal(GetNameAttributeByOID(dll, Info.Subject, "1.2.840.113549.1.9.2"), v)) Number = v;
  };
  if (Mode == 1) fromSubject();
  int32_t result = 0;
  if (Number == 0) {
    std::u16string title;
    result = GetKeyContainerNameStr(dll, Info, title);
    int32_t v = 0;
    if (result == 0 && ParseDecimal(title, v)) Number = v;
  }
  if (Number == 0) fromSubject();
  return result;
}

int32_t GenerateNewKeysForCurrentUser(TCryptoAPI20_DLL& dll, const std::u16string& aNewUID, TKeyGenParameters& aKGParam,
                                      const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                                      bool MakeNewSubject, std::string& RequestStr, std::u16string& NextKeyReportStr,
                                      bool InnAsInnle) {
  // Both ends of the validity period come from one reading of the clock, so they lie exactly
  // Period days apart.
  const FILETIME validFrom = CurrentFileTime();
  const FILETIME validTo = AddDays(validFrom, aKGParam.Period);
  TSignCertParam cert;
  if (int32_t r = GetPublicKeyObjects(dll, PubKeyIdent, nullptr, true, cert.aSignCert)) return r;
  // Frees the certificate on every later return. The info reference and the subject bytes used in
  // the loop belong to this certificate, so the guard has to last for the whole function.
  struct TFree {
    TCryptoAPI20_DLL& dll;
    TSignCertParam& c;
    ~TFree() {
      if (c.aSignCert) dll.Crypt()->CertFreeCertificateContext(c.aSignCert);
    }
  } freeCert{dll, cert};
  const CERT_INFO& info = *cert.aSignCert->pCertInfo;

  // Needed even when the subject is to be kept: the INN step below reads these fields, and a
  // nonzero iterator location rebuilds the subject from them.
  if (!MakeNewSubject) GetKeyGenSubjectByCert(dll, aKGParam, cert.aSignCert);
  if (InnAsInnle && aKGParam.INNLE.empty()) {
    // Keeps the last 10 characters of a longer INN, so "001234567890" becomes "1234567890"; a
    // value of 10 or fewer is taken whole. The change is made in the caller's parameters and
    // remains after the return.
    aKGParam.INNLE = aKGParam.INN.size() < 11 ? aKGParam.INN : aKGParam.INN.substr(aKGParam.INN.size() - 10);
    aKGParam.INN.clear();
    CryptDebugOut(u"GenerateNewKeysForCurrentUser - Change request INN=" + aKGParam.INNLE + u" to INNLE");
    // Without this the encoded subject of the old certificate could be copied as it is, and the
    // move to INNLE would be lost.
    MakeNewSubject = true;
  }
  const std::u16string& loc = PubKeyIdent.aContainerNameLocation;
  const std::u16string currentUID = GetUIDFromCertContext(dll, cert.aSignCert, PubKeyIdent.aUIDLocation);
  std::u16string newUID = aNewUID;
  if (dll.FProviderType == PROV_TUMAR_CSP && newUID.empty()) newUID = currentUID;

  int32_t iterator = 0;
  // Picks the first number to try. It is 0 for the locations and the provider that get no search
  // here, and also when the UID changes and is itself the container name, since the name then
  // differs anyway. In the remaining cases a search supplies the starting number.
  if (StartsWithText(loc, u"TITLE") || StartsWithText(loc, u"Ktr_NAME") || dll.FProviderType == PROV_TUMAR_CSP)
    iterator = 0;
  else if (currentUID != newUID && loc == PubKeyIdent.aUIDLocation)
    iterator = 0;
  else
    iterator = GetFreeContainerNameIteratorInThread(dll, aKGParam, loc);

  // Blank key usages are taken from the current certificate, up to the first bracket; a text
  // without a bracket is used whole. If the text cannot be read, the usages stay blank and the
  // renewal goes on.
  if (Trim16(aKGParam.aSecretKeyUsages).empty()) {
    std::u16string text;
    if (GetKeyUsageText(CertExtensions(info), text) == 0) aKGParam.aSecretKeyUsages = text.substr(0, text.find(u'('));
  }

  bool loaded = false;
  const bool ccert = loc == u"CCERT";
  if (ccert) {
    // Once this has succeeded, FinishSignParam must run at the end. That is why the loop below
    // leaves its errors with break and not with return.
    if (int32_t r = InitSignParam(dll, PubKeyIdent, InLastReq, InLastLoad, cert, false, loaded)) return r;
  }
  CryptDebugOut(u"GenerateNewKeysForCurrentUser - IteratorLocation=" +
                plat::DecimalText(PubKeyIdent.aIteratorLocation));
  int32_t result = 0;
  // One pass is one attempt at a container name. If the name is taken, the number goes up and the
  // subject is built again: with iterator location 1, a clash at 3 leads to a second pass with "4"
  // in the subject. A break ends the loop with the result as it stands, without a retry.
  do {
    result = 0;
    const std::u16string subjectText = PubKeyIdent.aIteratorLocation == 1 ? plat::DecimalText(iterator) : u"0";
    CryptDebugOut(u"GenerateNewKeysForCurrentUser - CurrentDeviceSN=" + plat::DecimalText(iterator) +
                  u" MakeNewSubject=" + (MakeNewSubject ? u"True" : u"False") + u" IteratorSTR=" + subjectText);
    TBytes subject;
    if (MakeNewSubject || PubKeyIdent.aIteratorLocation != 0) {
      if ((result = FCreateEncodedSubject(dll, aKGParam, subjectText, subject))) break;
    } else {
      // Copies the encoded subject byte for byte, which keeps the order and string types of its
      // attributes.
      subject.assign(info.Subject.pbData, info.Subject.pbData + info.Subject.cbData);
    }
    if (loc != u"CCERT") {
      TBytes replaced;
      if ((result = MakeNewSubjectForRegenKey(dll, newUID, PubKeyIdent.aUIDLocation, subject, currentUID, replaced)))
        break;
      subject = std::move(replaced);
    }
    CryptDebugOut(u"GenerateNewKeysForCurrentUser - MakeNewSubjectForRegenKey done");
    if (dll.FProviderType == PROV_TUMAR_CSP) {
      // Tumar CSP renews in one attempt: an existing profile is not retried under another number.
      result = InternalGenerateNewKeysForTumarUser(dll, newUID, cert, RequestStr, NextKeyReportStr, subject, validTo,
                                                   validFrom, loc, aKGParam, iterator);
      CryptDebugOut(u"GenerateNewKeysForCurrentUser - InternalGenerateNewKeysForTumarUser done");
      break;
    }
    if (!IsAvestProviderType(dll.FProviderType)) {
      result = InternalGenerateNewKeysForCurrentUser(dll, newUID, cert, RequestStr, NextKeyReportStr, subject, validTo,
                                                     validFrom, PubKeyIdent, aKGParam, iterator);
      CryptDebugOut(u"GenerateNewKeysForCurrentUser - InternalGenerateNewKeysForCurrentUser done");
    } else {
      NextKeyReportStr.clear();  // an Avest key has no report
      result = InternalGenerateNewKeysForAvestUser(dll, cert, subject, loc, aKGParam, iterator, RequestStr);
      CryptDebugOut(u"GenerateNewKeysForCurrentUser - InternalGenerateNewKeysForAvestUser done");
    }
    // The limit in the loop condition protects this increment: the last pass allowed starts at
    // 0x7FFFFFFE and ends at 0x7FFFFFFF, where the loop stops before the number could overflow.
    ++iterator;
  } while (result == kCapiNteExists && !StartsWithText(loc, u"Ktr_NAME") && iterator <= 0x7FFFFFFE);
  // Closes what InitSignParam opened, after success and failure alike, and passes on whether the
  // renewal succeeded.
  if (ccert) FinishSignParam(dll, cert, loaded, result == 0);
  return result;
}

}  // namespace zrs
