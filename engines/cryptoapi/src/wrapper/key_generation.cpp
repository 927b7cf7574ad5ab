// key_generation: containers, key pairs and signed requests of new keys.
#include "key_generation.h"

#include <chrono>

#include "avest_keygen.h"

#include "capi_codec.h"
#include "capi_texts.h"
#include "framework/debug_log.h"
#include "platform/library.h"
#include "platform/text.h"
#include "signing_context.h"
#include "cert_loading.h"
#include "capi_common.h"
#include "container_name_sources.h"
#include "framework/base64.h"
#include "framework/rgen_util.h"
#include "gost_key_transfer.h"
#include "key_export.h"
#include "request_oids.h"
#include "safetouch_readers.h"
#include "operation_callbacks.h"
#include "token_id.h"
#include "winprov_utils.h"
#include "worker_threads.h"
#include "wrapper_cert_ops.h"

namespace zrs {

namespace {

constexpr uint32_t kProvCryptoSoft = 72;
constexpr DWORD kKP_Tumar = 67;

// Checked before a container is made. Types outside the RSA group have fixed lists: type 72 with
// 2048 is refused and with 3072 accepted, while the remaining types take only 512 or 1024.
bool KeyLengthAllowed(uint32_t type, uint32_t length) {
  // RSA providers (full, Schannel, RSA and AES) take any length the provider accepts.
  if (type == 1 || type == 12 || type == 24) return true;
  if (type == kProvCryptoSoft) return length == 3072 || length == 3584 || length == 4096;
  return length == 512 || length == 1024;
}

// FILETIME counts 100 ns units from 1601, so dividing by 10,000,000 gives seconds, and 11644473600
// is the number of seconds from 1601 to 1970. For example, 116444736000000000 gives 0, which is 1
// January 1970. The subtraction is signed, so earlier dates become negative instead of wrapping.
std::tm Utc(const FILETIME& ft) {
  const uint64_t t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  time_t tt = static_cast<time_t>(int64_t(t / 10000000ULL) - 11644473600LL);
  std::tm out{};
  gmtime_r(&tt, &out);
  return out;
}

// dd-mm-yy hh:nn:ss, with a four-digit year from the given year on.
std::u16string ReportDate(const FILETIME& ft, int fourDigitsFrom) {
  // With fourDigitsFrom 2080, the year 2079 is written "79" and 2085 is written "2085". tm_mon
  // counts from 0, hence the added 1 below.
  std::tm t = Utc(ft);
  int year = t.tm_year + 1900;
  std::u16string y = year >= fourDigitsFrom ? plat::DecimalText(year) : TwoDigits(year % 100);
  return TwoDigits(t.tm_mday) + u"-" + TwoDigits(t.tm_mon + 1) + u"-" + y + u" " + TwoDigits(t.tm_hour) + u":" +
         TwoDigits(t.tm_min) + u":" + TwoDigits(t.tm_sec) + u" (GMT)";
}

// The public key of the container (the given spec, else the other one) with its algorithm.
int32_t ReadContainerPublicKey(TCryptoAPI20_DLL& dll, HCRYPTPROV prov, DWORD spec, TBytes& key, std::string& oid) {
  TCapiCrypt32& c = *dll.Crypt();
  CryptDebugOut(u"InternalKeyGen - GetPublicKeyFromPrivateKey calc size");
  // A container may hold its key under the other spec, so both are tried and the first that
  // exports wins. When both fail, the error of the last attempt is returned.
  for (DWORD s : {spec, spec == AT_KEYEXCHANGE ? DWORD(AT_SIGNATURE) : DWORD(AT_KEYEXCHANGE)}) {
    DWORD size = 0;
    if (!c.CryptExportPublicKeyInfo(prov, s, kCapiEncoding, nullptr, &size)) continue;
    CryptDebugOut(u"InternalKeyGen - try GetPublicKeyFromPrivateKey");
    // The structure contains pointers, so the buffer is made of 64-bit words to align it. The size
    // is rounded up: 100 bytes need 13 words, and 104 bytes are then offered to the second call.
    std::vector<uint64_t> buf(size / 8 + 1);
    size = static_cast<DWORD>(buf.size() * 8);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
    if (!c.CryptExportPublicKeyInfo(prov, s, kCapiEncoding, info, &size)) continue;
    // The pointers inside info lead into buf, so the key and the OID are copied out before buf
    // goes away.
    key.assign(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
    oid = info->Algorithm.pszObjId ? info->Algorithm.pszObjId : "";
    CryptDebugOut(u"InternalKeyGen - GetPublicKeyFromPrivateKey Result=0");
    return 0;
  }
  int32_t r = LastCryptoError(u"InternalKeyGen - GetPublicKeyFromPrivateKey");
  CryptDebugOut(u"InternalKeyGen - GetPublicKeyFromPrivateKey Result=" + plat::DecimalText(r));
  return r;
}

// Returns an empty text when the function is absent from the loaded library or the OID is unknown;
// MakeKeyReport then omits the algorithm line. The info record belongs to the system and must not
// be freed.
std::u16string AlgorithmText(TCryptoAPI20_DLL& dll, const std::string& oid) {
  if (!dll.Crypt()->CryptFindOIDInfo) return {};
  PCCRYPT_OID_INFO info = dll.Crypt()->CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid.c_str(), 0);
  return info && info->pwszName ? plat::FromPtr16(info->pwszName) : std::u16string();
}

std::u16string SubjectText(TCryptoAPI20_DLL& dll, const TBytes& subject) {
  TCapiCrypt32& c = *dll.Crypt();
  CERT_NAME_BLOB blob{static_cast<DWORD>(subject.size()), const_cast<BYTE*>(subject.data())};
  if (!c.CertNameToStr) return {};
  DWORD n = c.CertNameToStr(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0);
  if (n == 0) return {};
  // The returned length includes the terminating null: "CN=AB" gives n = 6. Reading the text back
  // through a pointer drops that last character.
  std::u16string text(n, u'\0');
  c.CertNameToStr(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, text.data(), n);
  return plat::FromPtr16(text.c_str());
}

// Builds the text from the encoded subject, so it shows what the request carries. The seven name
// lines are written even when an attribute has no value; the algorithm and the dates appear only
// when known.
std::u16string MakeKeyReport(TCryptoAPI20_DLL& dll, const TBytes& subject, const TBytes& pub, const std::string& oid,
                             const FILETIME& ValidFrom, const FILETIME& ValidTo) {
  CERT_NAME_BLOB blob{static_cast<DWORD>(subject.size()), const_cast<BYTE*>(subject.data())};
  std::u16string r;
  static const struct {
    const char16_t* label;
    const char* oid;
  } kLines[] = {{u"CN=", "2.5.4.3"},  {u"C=", "2.5.4.6"},   {u"S=", "2.5.4.8"},
                {u"L=", "2.5.4.7"},   {u"O=", "2.5.4.10"},  {u"OU=", "2.5.4.11"},
                {u"E=", "1.2.840.113549.1.9.1"}};
  for (const auto& l : kLines) r += l.label + GetNameAttributeByOID(dll, blob, l.oid) + u"\r\n";
  std::u16string alg = AlgorithmText(dll, oid);
  if (!alg.empty()) r += u"PKeyAlg=" + alg + u"\r\n";
  // Zero in either date means no validity period, and then both lines are left out. The two dates
  // switch to a four-digit year at different limits, 2080 and 2100.
  if (!IsZeroFileTime(ValidFrom) && !IsZeroFileTime(ValidTo)) {
    r += u"NotAfter=" + ReportDate(ValidTo, 2080) + u"\r\n";
    r += u"NotBefore=" + ReportDate(ValidFrom, 2100) + u"\r\n";
  }
  r += u"PKey=\r\n" + plat::Cp1251ToUtf16(BufferToHex(pub.data(), pub.size(), 2, 18)) + u"\r\n\r\n";
  return r;
}

// The SHA-1 of the bytes as 40 upper-case hexadecimal characters, hashed by the RSA provider.
int32_t Sha1Hex(TCryptoAPI20_DLL& dll, const TBytes& data, std::u16string& hex) {
  // Uses a PROV_RSA_FULL context instead of the configured provider, so the digest does not depend
  // on SHA-1 support there. CRYPT_VERIFYCONTEXT means no stored key container is opened. hex is
  // assigned only on success.
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  if (!a.CryptAcquireContext(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
    return LastCryptoError(u"HashBufferSHA1Hex - FCryptAcquireContext");
  HCRYPTHASH hash = 0;
  BYTE md[20];
  DWORD len = sizeof md;
  int32_t result = 0;
  if (!a.CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash))
    result = LastCryptoError(u"HashBufferSHA1Hex - FCryptCreateHash");
  else if (!a.CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) ||
           !a.CryptGetHashParam(hash, HP_HASHVAL, md, &len, 0))
    result = LastCryptoError(u"HashBufferSHA1Hex - FCryptHashData");
  if (hash) a.CryptDestroyHash(hash);
  a.CryptReleaseContext(prov, 0);
  if (result == 0) hex = plat::Cp1251ToUtf16(BufferToHex(md, len, 255, 255));
  return result;
}

}  // namespace

std::u16string MakeNameFromCNAt(std::u16string_view CN, const std::tm& local) {
  size_t blank = CN.find(u' ');
  // Only the first word is kept, unless it is shorter than three characters. "Жук Лес" has its
  // blank at 3 and gives "GHUK"; "АО Луч" has it at 2, so the whole text is kept and gives "AO
  // LUCH".
  std::u16string_view word = (blank == std::u16string_view::npos || blank < 3) ? CN : CN.substr(0, blank);
  // The two tables run in parallel: the position of a letter here is the index of its Latin text
  // in kLat. An added or moved letter needs the same change in both, as the assertion compares
  // only their sizes.
  static const char16_t kCyr[] = u"АБВГДЕЁЖЗИЙЫКЛМНОПРСТУФХШЩЧЦЬЪЭЮЯ";
  static const char16_t* const kLat[] = {u"A", u"B",  u"V",   u"G",  u"D",  u"E", u"E", u"GH", u"Z", u"I", u"IY", u"E",
                                         u"K", u"L",  u"M",   u"N",  u"O",  u"P", u"R", u"S",  u"T", u"U", u"F",  u"H",
                                         u"SH", u"SHC", u"CH", u"TC", u"'", u"'", u"EA", u"U", u"YA"};
  static_assert(std::size(kLat) == std::size(kCyr) - 1);
  std::u16string out;
  // Upper-casing comes first because the table holds capitals only. Characters outside it, such as
  // Latin letters and digits, pass through in upper case.
  for (char16_t ch : plat::UpperCase16(word)) {
    const char16_t* p = std::char_traits<char16_t>::find(kCyr, std::size(kCyr) - 1, ch);
    if (p)
      out += kLat[p - kCyr];
    else
      out += ch;
  }
  return out + u" (" + LocalDateText(local) + u")";
}

// Uses the local time zone, unlike the report dates, which are in GMT.
std::u16string MakeNameFromCN(std::u16string_view CN) {
  time_t now = time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return MakeNameFromCNAt(CN, local);
}

FILETIME CurrentFileTime() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Microseconds times 10 give 100 ns units, and the constant is the distance from 1601 to 1970 in
  // those units. One second after the start of 1970 is therefore 116444736010000000.
  uint64_t t = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) * 10 +
               116444736000000000ULL;
  return {static_cast<DWORD>(t & 0xFFFFFFFF), static_cast<DWORD>(t >> 32)};
}

FILETIME AddDays(const FILETIME& ft, int32_t days) {
  uint64_t t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // A day is 86,400 seconds of 10,000,000 units. A negative count wraps when converted to
  // unsigned, and the addition wraps back, so -1 correctly gives the previous day. Joining the two
  // halves first lets the carry pass between them.
  t += uint64_t(int64_t(days) * 864000000000LL);
  return {static_cast<DWORD>(t & 0xFFFFFFFF), static_cast<DWORD>(t >> 32)};
}

// Exports the public key, fills the request info, then signs in two calls, the first for the
// length only. The info borrows its subject, attributes and key data instead of copying them, so
// these must stay alive and unchanged until the second call returns.
int32_t FCreateCertRequestString(TCryptoAPI20_DLL& dll, HCRYPTPROV Prov, DWORD KeySpec, std::string& Request,
                                 int32_t UseHardwareDigest, std::u16string_view SignAlgOID, TAttributeList& Attributes,
                                 const TBytes& Subject) {
  TCapiCrypt32& c = *dll.Crypt();
  CERT_REQUEST_INFO info{};
  // Version 1 of a PKCS #10 request is encoded as 0.
  info.dwVersion = 0;
  info.Subject = {static_cast<DWORD>(Subject.size()), const_cast<BYTE*>(Subject.data())};
  info.cAttribute = static_cast<DWORD>(Attributes.Count());
  info.rgAttribute = Attributes.Data();
  DWORD size = 0;
  if (!c.CryptExportPublicKeyInfo(Prov, KeySpec, kCapiEncoding, nullptr, &size)) {
    CryptDebugOut(u"FCryptExportPublicKeyInfo NOT OK!!!!!!!!!!!!!");
    int32_t r = LastCryptoError(u"FCreateCertRequestString CreateCertRequest - CryptExportPublicKeyInfo");
    CryptDebugOut(u"Error! " + plat::DecimalText(r));
    return r;
  }
  std::vector<uint64_t> pub(size / 8 + 1);
  size = static_cast<DWORD>(pub.size() * 8);
  if (!c.CryptExportPublicKeyInfo(Prov, KeySpec, kCapiEncoding, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(pub.data()),
                                  &size))
    return LastCryptoError(u"FCreateCertRequestString CreateCertRequest - CryptExportPublicKeyInfo");
  // A shallow copy: its pointers still lead into pub, which therefore has to outlive both signing
  // calls.
  info.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(pub.data());
  std::string oid = plat::Utf16ToCp1251(SignAlgOID);
  CRYPT_ALGORITHM_IDENTIFIER alg{oid.data(), {0, nullptr}};
  DWORD len = 0;
  if (!c.CryptSignAndEncodeCertificate(Prov, KeySpec, kCapiEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &alg,
                                       nullptr, nullptr, &len))
    return LastCryptoError(u"FCreateCertRequestString CreateCertRequest - CryptSignAndEncodeCertificate");
  // Runs between the length query and the call whose signature is kept, so the reader has been
  // checked and has handled this same request info before the final signing.
  if (UseHardwareDigest != 0 && dll.FProviderType != PROV_TUMAR_CSP) {
    if (int32_t r = CheckSignerKeyReader(dll, Prov)) return r;
    if (int32_t r = HashRequestOnGenerateKeyForSafeTouchInThread(dll, Prov, info)) return r;
  }
  TBytes der(len);
  if (!c.CryptSignAndEncodeCertificate(Prov, KeySpec, kCapiEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &alg,
                                       nullptr, der.data(), &len))
    return LastCryptoError(u"FCreateCertRequestString CreateCertRequest - CryptSignAndEncodeCertificate2");
  // The final encoding may be shorter than the length first reported, so the spare bytes are cut
  // off before the Base64 text is made.
  der.resize(len);
  Request = EncodeBase64Lines(der.data(), der.size());
  return 0;
}

// Checks the arguments, prepares the readers, makes the container and the key, then builds the
// request and, for disk keys, exports the pair. Once the readers are set up, failures fall through
// to one shared cleanup that closes the handles, deletes the container where needed and restores
// the readers.
int32_t InternalKeyGen(TCryptoAPI20_DLL& dll, TKeyGenParameters& KG, const TInternalKeyGenArgs& Args,
                       std::u16string& KeyReport, std::string& Request) {
  KeyReport.clear();
  if (Args.NewUID.empty()) return kCapiNoKeyGenName;
  if (!KeyLengthAllowed(dll.FProviderType, KG.KeyLength)) return kCapiBadKeyLength;
  // A renewal's list holds the alternative name and at most 10 more entries, the previous-key
  // proof last: a list without room for the proof is refused before any container is made.
  constexpr size_t kMaxRekeyEntriesBesideAltName = 10;
  // Nine entries besides the alternative name pass, and the proof becomes the tenth; with ten the
  // call is refused.
  if (Args.PrevProv && Args.Extensions &&
      Args.Extensions->CountWithout(szOID_SUBJECT_ALT_NAME2) >= kMaxRekeyEntriesBesideAltName)
    return kCapiBufferTooSmall;
  std::u16string containerName;
  try {
    // An exception from building the name is turned into an error code here, before the readers
    // are touched, so there is nothing to undo.
    containerName = MakeKeyIdText(Args.NewUID, Args.DeviceText, Args.KeysOnDisk);
  } catch (...) {
    return kCapiBadUID;
  }
  bool carrierChanged = false;
  // carrierChanged carries what was done here to FinishSetupReadersOnKeyGen at the end, which must
  // be called once this step has succeeded.
  if (int32_t r = StartSetupReadersOnKeyGen(dll, KG, carrierChanged, containerName)) return r;
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  bool created = false;
  int32_t result = 0;
  TBytes pub;
  std::string pubOid;
  [&] {
    CryptDebugOut(u"InternalKeyGen -ContainerName=" + containerName);
    // Any non-zero answer cancels. It is asked before the container is created, so a refusal
    // leaves nothing to delete.
    if (CallShowInfo(1, SubjectText(dll, *Args.Subject)) != 0) {
      result = kCapiCancelled;
      return;
    }
    if (!a.CryptAcquireContext(&prov, containerName.c_str(), dll.ProviderNameOrNil(), dll.FProviderType,
                               CRYPT_NEWKEYSET)) {
      // Reset so that the cleanup does not release a context that was never opened.
      prov = 0;
      result = LastCryptoError(u"InternalKeyGen - FCryptAcquireContext");
      return;
    }
    // Without an expected token ID there is nothing to compare: a serial that cannot be read (84)
    // leaves TokenID empty and TokenErrorCode set for the caller. An expected token that cannot
    // be confirmed stops here.
    const bool expectsToken = !KG.TokenID.empty();
    result = CheckSecretKeyDeviceID(dll, prov, dll.FProviderName, true, KG.TokenErrorCode, KG.TokenID, "");
    if (result == kCapiTokenSerialNotRead && !expectsToken) result = 0;
    if (result) return;
    // FCreateCertRequestString makes the same check before signing; doing it here as well stops an
    // unsuitable reader before a key is generated.
    if (KG.UseHardwareDigest != 0) {
      CryptDebugOut(u"InternalKeyGen - CheckSignerKeyReader start");
      result = CheckSignerKeyReader(dll, prov);
      CryptDebugOut(u"InternalKeyGen - CheckSignerKeyReader Res=" + plat::DecimalText(result));
      if (result) return;
    }
    // CryptGenKey expects the length in the upper 16 bits: 512 gives 0x02000000, or 0x02000001
    // with CRYPT_EXPORTABLE. Disk keys are always made exportable, because ExportKeysInDir could
    // not read them out otherwise.
    DWORD flags = (KG.KeyLength << 16) | ((KG.MakeExportableKey || Args.KeysOnDisk) ? CRYPT_EXPORTABLE : 0);
    if (Args.KeySpec == AT_KEYEXCHANGE && GeneratesKeyThroughTransfer(dll)) {
      // GOST token providers receive the key made outside the token, wrapped.
      if ((result = GenerateKeyAndWriteItInContext(dll, prov, key, flags))) return;
    } else {
      BOOL ok = 0;
      // Token providers that want it generate on a worker thread while the caller waits.
      RunCapiWork(dll, [&] { ok = a.CryptGenKey(prov, Args.KeySpec, flags, &key); });
      if (!ok) {
        key = 0;
        result = LastCryptoError(u"InternalKeyGen - FCryptGenKey");
        return;
      }
    }
    // From here on a failure also deletes the container, except for the PROV_TUMAR_CSP type.
    created = true;
    if (dll.FProviderType == PROV_TUMAR_CSP && !a.CryptSetKeyParam(key, kKP_Tumar, nullptr, 0)) {
      result = LastCryptoError(u"InternalKeyGen - FCryptSetKeyParam");
      return;
    }
    // The proof needs the new public key, so it can be made only after generation and must be
    // added before the request is signed. The first call returns the size, the second the bytes.
    if (Args.PrevProv && Args.Extensions) {
      DWORD size = 0;
      if ((result = SignPublicKeyForCCert(dll, Args.PrevProv, prov, Args.KeySpec, nullptr, size))) return;
      TBytes proof(size);
      if ((result = SignPublicKeyForCCert(dll, Args.PrevProv, prov, Args.KeySpec, proof.data(), size))) return;
      proof.resize(size);
      Args.Extensions->Add(kOidPreviousKeyProofExt, false, proof);
      TBytes exts;
      if ((result = Args.Extensions->Encode(dll, exts))) return;
      // The attributes were encoded before the proof existed. Entry 0 is replaced with the newly
      // encoded list, so the extension request must be the first attribute.
      Args.Attributes->Replace(0, kOidExtensionRequest, exts);
    }
    result = FCreateCertRequestString(dll, prov, Args.KeySpec, Request, KG.UseHardwareDigest, plat::Utf8ToUtf16(KG.RequestType),
                                      *Args.Attributes, *Args.Subject);
    CryptDebugOut(u"FCreateCertRequest " + plat::DecimalText(result));
    if (result) return;
    // The key is read back from the container; its bytes go into the report and, for disk keys,
    // into the file name.
    if ((result = ReadContainerPublicKey(dll, prov, Args.KeySpec, pub, pubOid))) return;
    if (Args.KeysOnDisk) {
      CERT_NAME_BLOB blob{static_cast<DWORD>(Args.Subject->size()), const_cast<BYTE*>(Args.Subject->data())};
      std::u16string hash;
      // The hash of the public key names the files, so the same key always leads to the same names
      // and can be found again from its certificate.
      if ((result = Sha1Hex(dll, pub, hash))) return;
      // Needs the key handle and the context still open, which is why the export happens before
      // the cleanup.
      if ((result = ExportKeysInDir(dll, prov, key, Args.DiskDir, hash,
                                    GetNameAttributeByOID(dll, blob, "2.5.4.3"), true)))
        return;
    }
    KeyReport = MakeKeyReport(dll, *Args.Subject, pub, pubOid, Args.ValidFrom, Args.ValidTo);
  }();
  // A later step, such as the disk export, can fail after the request was built. Clearing it keeps
  // a request from being sent for a key that is then deleted.
  if (result) Request.clear();
  // The key handle belongs to the context, so it is destroyed before the context is released.
  if (key && !a.CryptDestroyKey(key)) LastCryptoError(u"InternalKeyGen - FCryptDestroyKey");
  if (prov) {
    if (result == 0) CryptDebugOut(u"InternalKeyGen - finish OK");
    a.CryptReleaseContext(prov, 0);
  }
  // A key that failed, or went to disk, leaves no container behind.
  if (created && (result != 0 || Args.KeysOnDisk) && dll.FProviderType != PROV_TUMAR_CSP) {
    // The container is deleted only after its own context was released. CRYPT_DELETEKEYSET returns
    // no usable handle, so del needs no release. A failed deletion does not change the result.
    HCRYPTPROV del = 0;
    if (!a.CryptAcquireContext(&del, containerName.c_str(), dll.ProviderNameOrNil(), dll.FProviderType,
                               CRYPT_DELETEKEYSET))
      LastCryptoError(u"InternalKeyGen - Delete keys");
  }
  int32_t finish = FinishSetupReadersOnKeyGen(dll, carrierChanged);
  // An error of the generation itself takes precedence; the readers' code is returned only when
  // generation succeeded.
  return result ? result : finish;
}

// Turns the location text into a container name, builds the subject, extensions and attributes
// around it, and hands them to InternalKeyGen, or to GenerateNewKeysAvest for the Avest types.
// Request is emptied first, so an early error leaves no old text in it.
int32_t GenerateNewKeys(TCryptoAPI20_DLL& dll, TKeyGenParameters& KG, uint32_t DeviceSerialNumber, std::string& Request,
                        const std::u16string& aContainerNameLocation, int32_t IteratorLocation) {
  Request.clear();
  if (dll.FProviderType == PROV_TUMAR_CSP) return kCapiTumarRefused;
  const std::u16string deviceNumber = plat::DecimalText(DeviceSerialNumber);
  // The device number goes to exactly one place and the other gets "0". For serial 1234, location
  // 1 gives subject "1234" and title "0"; any other location gives subject "0" and title "1234".
  const std::u16string subjectText = IteratorLocation == 1 ? deviceNumber : u"0";
  const std::u16string titleValue = IteratorLocation == 1 ? u"0" : deviceNumber;
  TBytes subject;
  if (int32_t r = FCreateEncodedSubject(dll, KG, subjectText, subject)) return r;

  const std::u16string& loc = aContainerNameLocation;
  // Prefixes are compared in upper case, so "disk:" works like "DISK:". "TITLE" and "Ovl_SN" are
  // compared with the original text and must match in case. Values are cut from the original,
  // which keeps their case.
  const std::u16string upper = plat::UpperCase16(loc);
  std::u16string newUID, base, title = titleValue, diskDir;
  bool keysOnDisk = false, ccert = false, ktr = false;
  // The name made from the CN serves both as container name and as title. newUID stays empty, so
  // this branch and the next one stay outside the empty-name check.
  if (loc == u"TITLE") {
    base = MakeNameFromCN(KG.CN);
    title = base;
  } else if (loc == u"Ovl_SN") {
    base = MakeNameFromCN(KG.CN);
  } else {
    if (upper.rfind(u"CCERT", 0) == 0) {
      ccert = true;
      if (int32_t r = GetRandom16ContainerName(dll, newUID)) return r;
    } else if (upper.rfind(u"FIXED_NAME:", 0) == 0) {
      // The prefix is 11 characters long: "FIXED_NAME:key1" gives "key1".
      newUID = loc.substr(11);
    } else if (upper.rfind(u"KTR_NAME", 0) == 0) {
      ktr = true;
      // Skips the 8 characters of the prefix and one separator, which may be any character:
      // "KTR_NAME:abc" gives "abc". With nothing after the separator the name is empty and is
      // refused below.
      newUID = loc.size() > 9 ? loc.substr(9) : u"";
      title = newUID;
    } else if (upper.rfind(u"DISK:", 0) == 0) {
      keysOnDisk = true;
      // The directory serves as the base of the container name and as the place for the key files.
      // The container itself is temporary, as InternalKeyGen deletes it after the export.
      newUID = AppendDirDelimiter(loc.substr(5));
      diskDir = newUID;
    } else {
      CERT_NAME_BLOB blob{static_cast<DWORD>(subject.size()), subject.data()};
      // Reads the value back from the subject just encoded, so the name agrees with what the
      // request will contain.
      newUID = GetSubjectValueByLocation(dll, blob, UIDLocationToOID(loc));
    }
    if (newUID.empty()) return kCapiBadContainerName;
    base = newUID;
  }

  FILETIME validFrom = CurrentFileTime();
  // Derived from validFrom instead of a second clock reading, so the two dates are exactly Period
  // days apart.
  FILETIME validTo = AddDays(validFrom, KG.Period);
  // The container of an Avest key is named by the base: "TITLE" and "Ovl_SN" have no UID.
  if (IsAvestProviderType(dll.FProviderType))
    return GenerateNewKeysAvest(dll, KG, AT_KEYEXCHANGE, DeviceSerialNumber, subject, base, Request);

  TExtensionList exts;
  int32_t r = 0;
  if (ccert)
    r = CreateCCertExtensionList(dll, base, KG.aSecretKeyUsages, exts);
  else if (loc == u"TITLE")
    r = CreateContainerNameAndExpirePeriodAttrib(dll, false, newUID, KG, validTo, validFrom, base, exts);
  else
    r = CreateContainerNameAndExpirePeriodAttrib(dll, ktr, newUID, KG, validTo, validFrom, title, exts);
  if (r) return r;
  TAttributeList attrs;
  // Has to follow the filling of exts, since the attributes are built from that list.
  if ((r = BuildRequestAttributes(dll, exts, plat::Utf8ToUtf16(KG.aKeyUsageOIDs), attrs))) return r;

  TInternalKeyGenArgs args;
  args.KeySpec = AT_KEYEXCHANGE;
  args.ValidTo = validTo;
  args.ValidFrom = validFrom;
  // args only points to attrs and subject, so both locals must live until InternalKeyGen returns.
  args.Attributes = &attrs;
  args.Subject = &subject;
  args.DeviceText = deviceNumber;
  // Takes base rather than newUID, which is empty for "TITLE" and "Ovl_SN"; InternalKeyGen refuses
  // an empty name.
  args.NewUID = base;
  args.DiskDir = diskDir;
  args.KeysOnDisk = keysOnDisk;
  std::u16string report;
  r = InternalKeyGen(dll, KG, args, report, Request);
  CryptDebugOut(u"InternalKeyGen " + plat::DecimalText(r));
  return r;
}

}  // namespace zrs
