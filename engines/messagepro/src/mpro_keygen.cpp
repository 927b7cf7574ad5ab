// mpro_keygen: new key pairs in a PSE store and their PKCS#10 requests (to a file or to memory),
// requests signed as CMS with the own key, and the password change of a PSE store.
#include "mpro_keygen.h"

#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <memory>

#include "framework/crypto_engine.h"
#include "framework/rgen_util.h"
#include "framework/text_trim.h"
#include "mpro_h.h"
#include "mpro_passwords.h"
#include "mpro_threads.h"
#include "password_cache.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"

namespace zrs {

namespace {
// Makes new key pairs with their certificate requests, signs requests and changes store passwords.
// GenerateNewSEK is the centre: it settles the store, sets the extensions, creates the store if
// needed, sets algorithm and subject name, generates the keys and has the request written, relying
// on state that the earlier steps left in the library. GenerateNewSSK and GenerateNewSEKBuffer
// wrap it, the latter to get the request in memory. CertReqToCMS and CallPSEChangePassword work
// apart from it. The small parsers turn configured text into the numbers, names and flags that the
// library calls take.
std::string Utf8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

// The position in this table is the number that NewKeysAlgorithmName accepts, 0 to 12, so the
// order must stay as it is and the range tested there must change with the length.
const char* const kAlgorithms[] = {"ECR3410",
                                   "ECR3410-CP",
                                   "CryptoPro-GostR3410-2001-B-ParamSet",
                                   "CryptoPro-GostR3410-2001-C-ParamSet",
                                   "CryptoPro-GostR3410-2001-XchA-ParamSet",
                                   "CryptoPro-GostR3410-2001-XchB-ParamSet",
                                   "GOST3410-2012-256-A-ParamSet",
                                   "GOST3410-2012-256-B-ParamSet",
                                   "GOST3410-2012-256-C-ParamSet",
                                   "GOST3410-2012-256-XchA-ParamSet",
                                   "GOST3410-2012-256-XchB-ParamSet",
                                   "GOST3410-2012-512-A-ParamSet",
                                   "GOST3410-2012-512-B-ParamSet"};

// One key usage by name and bit. Names are in upper case because ParseKeyUsage converts its input
// to upper case before comparing, and each has a bit of its own so that usages combine by OR.
struct TKeyUsageName {
  const char16_t* name;
  uint32_t bit;
};
const TKeyUsageName kKeyUsages[] = {{u"DIGITALSIGNATURE", 1},   {u"NONREPUDIATION", 2}, {u"KEYENCIPHERMENT", 4},
                                    {u"DATAENCIPHERMENT", 8},   {u"KEYAGREEMENT", 16},  {u"KEYCERTSIGN", 32},
                                    {u"CRLSIGN", 64},           {u"ENCIPHERONLY", 128}, {u"DECIPHERONLY", 256}};

// "name(number)": the name and the number (0 when there is none or it is malformed).
void SplitSuffix(const std::u16string& item, std::u16string& name, int32_t& number) {
  // ParseSmallNumber leaves number alone on bad text, so this zero is what remains then.
  // "KEYAGREEMENT(12)" gives the name KEYAGREEMENT and 12; "KEYAGREEMENT(x)" gives the same name
  // and 0.
  number = 0;
  const size_t open = item.find(u'(');
  name = Trim16(item.substr(0, open));
  if (open == std::u16string::npos) return;
  const size_t close = item.find(u')', open);
  ParseSmallNumber(item.substr(open + 1, close == std::u16string::npos ? std::u16string::npos : close - open - 1), number);
}

// Keeps empty pieces: "a,,b" gives "a", an empty piece and "b", and an empty text gives one empty
// piece, so callers have to pass over blanks themselves.
std::vector<std::u16string> SplitAt(const std::u16string& text, char16_t sep) {
  std::vector<std::u16string> items;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    items.push_back(text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
    if (end == std::u16string::npos) return items;
    start = end + 1;
  }
}

// A text the library handed out, freed with FreeBuffer when it goes.
struct TLibText {
  char* p = nullptr;
  ~TLibText() {
    if (p) ZRS_OUTSIDE_CALL(MPro(), FreeBuffer, p);
  }
};

// A password as the library takes it: through the system code page, then UTF-8; wiped after use.
std::unique_ptr<plat::TWiped<std::string>> LibraryPassword(const std::u16string& password) {
  plat::TWiped<std::u16string> narrowed(plat::Cp1251ToUtf16(plat::Utf16ToCp1251(password)));
  return std::make_unique<plat::TWiped<std::string>>(plat::Utf16ToUtf8(*narrowed));
}

// The memory request form: "POINTER=<hex>" and "LENGTH=<decimal>" in the library's answer.
bool ParseMemoryAnswer(std::string text, uintptr_t& pointer, size_t& length) {
  // Upper case lets one spelling of the labels do and leaves A to F as the only hex letters to
  // convert.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const size_t p = text.find("POINTER=");
  const size_t l = text.find("LENGTH=");
  if (p == std::string::npos || l == std::string::npos) return false;
  // Eight is the length of "POINTER=", and the seven further down that of "LENGTH=". "POINTER=1F40
  // LENGTH=300" gives the address 0x1F40 and 300 bytes; the space ends the hex digits.
  size_t i = p + 8;
  while (i < text.size() && text[i] == ' ') ++i;
  uintptr_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i, ++digits)
    value = value * 16 + static_cast<uintptr_t>(std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0'
                                                                                                 : text[i] - 'A' + 10);
  size_t j = l + 7;
  while (j < text.size() && text[j] == ' ') ++j;
  size_t len = 0, lenDigits = 0;
  for (; j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && lenDigits < 10; ++j, ++lenDigits)
    len = len * 10 + static_cast<size_t>(text[j] - '0');
  if (!digits || !lenDigits) return false;
  pointer = value;
  length = len;
  return true;
}
}  // namespace

// Accepts one to nine decimal digits and no sign. Nine digits reach 999999999 at most, which fits
// int32_t, so the sum cannot overflow. On failure out keeps its old value, which SplitSuffix and
// NewKeysAlgorithmName build on.
bool ParseSmallNumber(const std::u16string& text, int32_t& out) {
  const std::u16string t = Trim16(text);
  if (t.empty() || t.size() > 9) return false;
  int32_t v = 0;
  for (char16_t c : t) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
  }
  out = v;
  return true;
}

// Picks the algorithm by number: "6" gives GOST3410-2012-256-A-ParamSet. Empty text, other text
// and numbers above 12 fall back on the kind of store: ECR3410-CP for a path that begins with
// PKCS11 in upper or lower case, ECR3410 otherwise.
std::string NewKeysAlgorithmName(const std::u16string& NewKeysAlg, const std::u16string& storePath) {
  int32_t n = -1;
  if (ParseSmallNumber(NewKeysAlg, n) && n >= 0 && n <= 12) return kAlgorithms[n];
  return plat::UpperCase16(storePath).rfind(u"PKCS11", 0) == 0 ? "ECR3410-CP" : "ECR3410";
}

// Type 2 with a hardware digest gives 0x04 | 0x40 | 0x10 = 0x54; type 3 without one gives 0x04 |
// 0x30 = 0x34. Types other than 2 and 3 add no bits of their own.
uint32_t CertificateRequestFlags(int32_t RequestType, bool UseHardwareDigest) {
  uint32_t flags = 0x04;
  if (UseHardwareDigest) flags |= 0x40;
  if (RequestType == 2) flags |= 0x10;
  if (RequestType == 3) flags |= 0x30;
  return flags;
}

// Takes a number or a list of names. "3(1)" gives bits 3 and extra 1 directly.
// "digitalSignature,nonRepudiation(2)" joins the bits 1 and 2 to 3, and the suffixes 0 and 2 to 2.
// Names that are not in the table are passed over without an error. The log lines are collected
// here and written by SetRequestExtensions.
TKeyUsageValue ParseKeyUsage(const std::u16string& text) {
  TKeyUsageValue v;
  std::u16string head;
  int32_t number = 0;
  SplitSuffix(text, head, number);
  int32_t bits = 0;
  if (ParseSmallNumber(head, bits)) {
    v.bits = static_cast<uint32_t>(bits);
    v.extra = number;
    return v;
  }
  for (const std::u16string& item : SplitAt(text, u',')) {
    std::u16string name;
    SplitSuffix(item, name, number);
    const std::u16string upper = plat::UpperCase16(name);
    for (const auto& k : kKeyUsages) {
      if (upper != k.name) continue;
      v.bits |= k.bit;
      v.extra |= number;
      v.log.push_back(u"Add KeyUsage \"" + name + u"(" + plat::DecimalText(number) + u")\" Flag=" +
                      plat::DecimalText(k.bit));
    }
  }
  return v;
}

// Fails only on an empty name, such as the piece between two commas; the form of the identifier is
// not checked. A missing or malformed number gives 0.
bool ParseOidItem(const std::u16string& item, std::string& oid, int32_t& number) {
  std::u16string name;
  SplitSuffix(item, name, number);
  if (name.empty()) return false;
  oid = plat::Utf16ToCp1251(name);
  return true;
}

// On success the caller owns ctx and has to free it, as CopySubjectFromSelfCertificate does with a
// guard. On failure ctx is null and the result is the error.
int32_t TMProDLL::GetSelfCertificateContext(MP_CERT_CTX*& ctx) {
  TMProLibrary& f = MPro();
  ctx = nullptr;
  const TMProSecKeysParams p = Params();
  if (!p.SelfCert.empty()) {
    const std::string file = plat::Utf16ToCp1251(p.SelfCert);
    ctx = ZRS_OUTSIDE_CALL(f, MP_GetCertificateContext, MP_ID_FILE, file.c_str(), 0);
  } else if (auto held = SelfCertificate()) {
    ctx = ZRS_OUTSIDE_CALL(f, MP_GetCertificateContext, MP_ID_BUFFER, held->Bytes.data(),
                           static_cast<int32_t>(held->Bytes.size()));
  } else {
    return MP_E_NO_CURRENT_CERT;
  }
  return ctx ? 0 : ZRS_OUTSIDE_CALL(f, GetMessageProLastError);
}

int32_t TMProDLL::GetRequestContext(int32_t kind, const void* data, int32_t length, MP_REQUEST_CTX*& ctx) {
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  if (int32_t r = InitializeThreadData()) return r;
  ctx = ZRS_OUTSIDE_CALL(f, MP_GetRequestContext, kind, data, length);
  return ctx ? 0 : ZRS_OUTSIDE_CALL(f, GetMessageProLastError);
}

// Sets the subject from the record, first through the named setters, then by object identifier.
// Empty fields are left out. The first error ends it with part of the name already set in the
// library; GenerateNewSEK clears that on its way out.
int32_t TMProDLL::SetSubjectName(const TMProKeyGenParams& kg) {
  TMProLibrary& f = MPro();
  struct TNamePart {
    const char* fn;
    decltype(&::SetCountry) set;
    const std::u16string* value;
  };
  const TNamePart named[] = {{"SetCountry", f.SetCountry, &kg.Country},
                             {"SetStateOrProvince", f.SetStateOrProvince, &kg.State},
                             {"SetLocality", f.SetLocality, &kg.Locality},
                             {"SetOrganization", f.SetOrganization, &kg.Organization},
                             {"SetOrganizationalUnit", f.SetOrganizationalUnit, &kg.OrganizationUnit},
                             {"SetCommonName", f.SetCommonName, &kg.CommonName},
                             {"SetEmailAddress", f.SetEmailAddress, &kg.EMail},
                             {"SetTitle", f.SetTitle, &kg.Title}};
  for (const auto& part : named) {
    if (part.value->empty()) continue;
    if (int32_t r = f.Check(part.fn, plat::BoundFunction(part.fn, part.set)(Utf8(*part.value).c_str()))) return r;
  }
  const std::pair<const char*, const std::u16string*> byOid[] = {
      {"1.2.643.100.1", &kg.OGRN},       {"1.2.643.100.5", &kg.OGRNIP},    {"1.2.643.100.3", &kg.SNILS},
      {"1.2.643.3.131.1.1", &kg.INN},    {"1.2.643.100.4", &kg.INNLE},     {"2.5.4.4", &kg.SURNAME},
      {"2.5.4.42", &kg.GIVENNAME},       {"2.5.4.9", &kg.STREETADDRESS}};
  for (const auto& [oid, value] : byOid) {
    if (value->empty()) continue;
    if (int32_t r = ZRS_OUTSIDE_CALL(f, SetDistinguishedNameAttribute, oid, Utf8(*value).c_str())) return r;
  }
  return 0;
}

// Repeats the own certificate's subject attribute by attribute, with two exceptions. When the UID
// is the common name, that name is stamped anew and returned in NewUID; with UIDType SN it is
// copied as it is and NewUID is not written. With the INNLE flag on, the two tax number attributes
// wait until the end.
int32_t TMProDLL::CopySubjectFromSelfCertificate(std::u16string& NewUID) {
  TMProLibrary& f = MPro();
  MP_CERT_CTX* ctx = nullptr;
  if (int32_t r = GetSelfCertificateContext(ctx)) return r;
  struct FreeCtx {
    MP_CERT_CTX* c;
    ~FreeCtx() { ZRS_OUTSIDE_CALL(MPro(), MP_FreeCertificateContext, c); }
  } freeCtx{ctx};
  void* name = nullptr;
  int32_t nameLen = 0;
  if (int32_t r = ZRS_OUTSIDE_CALL(f, MP_GetCertificateContextParam, ctx, MP_CTX_SUBJECT_NAME, 0, nullptr, &name, &nameLen))
    return r;
  struct FreeName {
    void* p;
    ~FreeName() { ZRS_OUTSIDE_CALL(MPro(), FreeBuffer, p); }
  } freeName{name};
  const int32_t count = ZRS_OUTSIDE_CALL(f, GetX509NameAttributeNumber, name, nameLen);
  if (int32_t r = ZRS_OUTSIDE_CALL(f, GetMessageProLastError)) return r;
  const bool uidIsCN = Params().UIDType != u"SN";
  const bool innle = GetINNLEFlag();
  std::string inn, innLE;
  for (int32_t i = 0; i < count; ++i) {
    // Declared inside the loop, so both texts are freed on each pass, on continue and on the early
    // returns too.
    TLibText oid, value;
    oid.p = ZRS_OUTSIDE_CALL(f, GetX509NameAttributeOID, name, nameLen, i);
    if (!oid.p) return ZRS_OUTSIDE_CALL(f, GetMessageProLastError);
    value.p = ZRS_OUTSIDE_CALL(f, GetX509NameAttributeValue, name, nameLen, i);
    if (!value.p) return ZRS_OUTSIDE_CALL(f, GetMessageProLastError);
    const std::string o = oid.p;
    std::string v = value.p;
    if (uidIsCN && o == "2.5.4.3") {
      // Each new key gets a common name (and so a UID) of its own: the time of its making.
      NewUID = StampCommonName(plat::Utf8ToUtf16(v));
      v = Utf8(NewUID);
    } else if (innle && (o == "1.2.643.3.131.1.1" || o == "1.2.643.100.4")) {
      (o == "1.2.643.100.4" ? innLE : inn) = v;
      // Held back, since whether the value stays under its own identifier is known only after the
      // whole name has been read.
      continue;
    }
    if (int32_t r = ZRS_OUTSIDE_CALL(f, SetDistinguishedNameAttribute, o.c_str(), v.c_str())) return r;
  }
  if (innle) {
    if (innLE.empty() && !inn.empty()) {
      // With no INNLE in the name the INN moves over to it, cut to its last ten characters:
      // "001234567890" becomes "1234567890", while ten or fewer are taken whole. Clearing inn
      // keeps the value from being written under both identifiers.
      innLE = inn.size() < 11 ? inn : inn.substr(inn.size() - 10);
      inn.clear();
    }
    if (!inn.empty())
      if (int32_t r = ZRS_OUTSIDE_CALL(f, SetDistinguishedNameAttribute, "1.2.643.3.131.1.1", inn.c_str())) return r;
    if (!innLE.empty())
      if (int32_t r = ZRS_OUTSIDE_CALL(f, SetDistinguishedNameAttribute, "1.2.643.100.4", innLE.c_str())) return r;
  }
  return 0;
}

// Drops the extensions set earlier and puts in those of the record, stopping at the first error. A
// library without ResetExtensions gets none and the result is 0; the other extension calls are
// likewise skipped when the library lacks them.
int32_t TMProDLL::SetRequestExtensions(const TMProKeyGenParams& kg) {
  TMProLibrary& f = MPro();
  if (!f.ResetExtensions) return 0;
  ZRS_OUTSIDE_CALL(f, ResetExtensions);
  if (kg.SetSubjectSignTool != 0 && f.SetSubjectSignTool)
    if (int32_t r = ZRS_OUTSIDE_CALL(f, SetSubjectSignTool, kg.SetSubjectSignTool)) return r;
  if (!kg.KeyUsage.empty() && f.SetKeyUsage) {
    const TKeyUsageValue v = ParseKeyUsage(kg.KeyUsage);
    for (const auto& line : v.log) Log(line);
    const int32_t r = ZRS_OUTSIDE_CALL(f, SetKeyUsage, v.bits, v.extra);
    if (r != 0) {
      Log(u"Error " + plat::DecimalText(r) + u" SetKeyUsage " + kg.KeyUsage);
      return r;
    }
    Log(u"SetKeyUsage " + kg.KeyUsage + u"(" + plat::DecimalText(v.extra) + u")");
  }
  struct TOidList {
    const std::u16string* text;
    decltype(&::AddExtendedKeyUsage) add;
    const char* fn;
  };
  const TOidList lists[] = {{&kg.ExtendedKeyUsage, f.AddExtendedKeyUsage, "AddExtendedKeyUsage"},
                            {&kg.CertificatePolicy, f.AddCertificatePolicy, "AddCertificatePolicy"}};
  for (const auto& list : lists) {
    if (list.text->empty() || !list.add) continue;
    for (const std::u16string& item : SplitAt(*list.text, u',')) {
      std::string oid;
      int32_t number = 0;
      if (!ParseOidItem(item, oid, number)) continue;
      const std::u16string shown = u"\"" + plat::Cp1251ToUtf16(oid) + u"(" + plat::DecimalText(number) + u")\"";
      const int32_t r = f.Check(list.fn, plat::BoundFunction(list.fn, list.add)(oid.c_str(), number));
      const std::u16string name = plat::Utf8ToUtf16(list.fn);
      if (r != 0) {
        Log(u"Error " + plat::DecimalText(r) + u" " + name + u" " + shown);
        return r;
      }
      Log(name + u" " + shown);
    }
  }
  return 0;
}

// Makes the request in a worker thread when NeedThread asks for it and a hardware digest is used,
// otherwise directly. The lambda reads the arguments and writes r by reference, so it must have
// ended before this method returns.
int32_t TMProDLL::MakePSECertificateRequest(const char* ReqFile, const char* ReqKeyPSEDir, const char* ReqKeyFile,
                                            const char* SgnKeyPSEDir, const char* SgnKeyFile, int32_t CertParamType,
                                            const void* CertParam1, const void* CertParam2) {
  int32_t r = 0;
  auto make = [&] {
    r = ZRS_OUTSIDE_CALL(MPro(), MakePSECertificateRequestEx, ReqFile, ReqKeyPSEDir, ReqKeyFile, SgnKeyPSEDir,
                         SgnKeyFile, CertParamType, CertParam1, CertParam2);
  };
  if (NeedThread() && Params().UseHardwareDigest)
    RunInWorkerThread(make);
  else
    make();
  return r;
}

// ChangeSubj takes the subject from kg; otherwise it is copied from the own certificate, the only
// case in which NewUID may be written. A RequestType other than 0 also needs the current keys and
// the own certificate.
int32_t TMProDLL::GenerateNewSEK(TTime NewSKeyTimeOut, TMProKeyGenParams& kg, bool ChangeSubj, std::u16string& NewUID) {
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  if (int32_t r = InitializeThreadData()) return r;
  const TMProSecKeysParams p = Params();
  auto lastTokenError = [&] { return f.GetLastTokenError ? ZRS_OUTSIDE_CALL(f, GetLastTokenError) : 0; };

  Log(u"FSetCertificateRequestFlags=");
  if (int32_t r = ZRS_OUTSIDE_CALL(f, SetCertificateRequestFlags, CertificateRequestFlags(kg.RequestType, p.UseHardwareDigest)))
    return r;

  // The store of the new keys.
  std::u16string path = kg.NewKeysPath;
  const bool given = !path.empty();
  if (given) {
    Log(u"Generate new PSE path: " + path);
    if (!DetectTokenSlotForNewPSE(kg.NewKeysSlot, path)) return -130;
  }
  std::u16string keyFile;
  if (p.UseRealSecKey) {
    if (path.empty()) return MP_E_NO_KEY_STORE;
    // The path names a key file here. The library takes the store and the file separately, so the
    // folder is derived from it and becomes the store.
    keyFile = path;
    path = GetKeyFileStoreDir(keyFile);
  }
  if (!given || kg.RequestType != 0) {
    // The current keys: the request is signed with them, or they name the store.
    int32_t r = 0;
    if (!LockCryptoOperations(true, false, r, NewSKeyTimeOut)) return r;
    // The lock was taken to have the keys loaded and the real location resolved; the keys stay
    // loaded after it is released. Params() is read anew below because p was copied before that.
    UnLockCryptoOperations();
    if (!given) path = Params().RealSecDir;
    if (path.empty()) return MP_E_NO_KEY_STORE;
  }
  const bool token = !GetTokenPrefix(path).empty();
  if (p.UseHardwareDigest && plat::UpperCase16(path).rfind(u"PKCS11", 0) == 0) {
    std::string reader;
    GetTokenReaderName(path, reader);
    if (plat::UpperCase16(plat::Cp1251ToUtf16(reader)).rfind(u"SAFETECH SAFETOUCH", 0) != 0) return -9;
  }
  if (token)
    if (int32_t r = CheckSecretKeyDeviceID(GetTokenPrefix(path), path, kg.TokenID, true)) return r;
  if (int32_t r = SetRequestExtensions(kg)) return r;

  const std::string store = plat::Utf16ToCp1251(path);
  int32_t r = ZRS_OUTSIDE_CALL(f, PSE_Generation, store.c_str(), nullptr, 0, 1);
  // A store that is already there is no error: the new key is generated in it.
  if (r == MP_E_KEY_STORE_EXISTS) {
    Log(u"GenerateNewSEK - PSE " + path + u" already exists");
  } else if (r != 0) {
    Log(u"GenerateNewSEK - Error " + plat::DecimalText(r) + u" on PSE_Generation (LastTokenError=" +
        plat::DecimalText(lastTokenError()) + u")");
    return r;
  }
  const std::string alg = NewKeysAlgorithmName(kg.NewKeysAlg, path);
  if ((r = ZRS_OUTSIDE_CALL(f, SetNewKeysAlgorithm, alg.c_str())) != 0) return r;

  // The library keeps the distinguished name between calls. It is cleared before being filled and
  // again on each way out, or attributes of this request could turn up in the next one.
  ZRS_OUTSIDE_CALL(f, ResetDistinguishedName);
  struct ResetName {
    ~ResetName() {
      // An exception leaving a destructor would end the program, so it stops here.
      try {
        ZRS_OUTSIDE_CALL(MPro(), ResetDistinguishedName);
      } catch (...) {
      }
    }
  } resetName;
  r = ChangeSubj ? SetSubjectName(kg) : CopySubjectFromSelfCertificate(NewUID);
  if (r != 0) return r;

  // An empty password makes the library ask a new one; none protects the key by the store's.
  const char* password = nullptr;
  if (kg.SetKeyPassword) {
    Log(u"GenerateNewSEK - SetKeyPassword is ON");
    password = "";
  } else {
    Log(u"GenerateNewSEK - SetKeyPassword is OFF");
  }
  const std::string key = plat::Utf16ToCp1251(keyFile);
  // keyArg points into key, which has to live until the request has been made.
  const char* keyArg = keyFile.empty() ? nullptr : key.c_str();
  r = ZRS_OUTSIDE_CALL(f, NewKeysGenerationEx, store.c_str(), password, keyArg, password, 0);
  if (r != 0) {
    Log(u"GenerateNewSEK - Error " + plat::DecimalText(r) + u" on NewKeysGenerationEx (LastTokenError=" +
        plat::DecimalText(lastTokenError()) + u")");
    return r;
  }

  int32_t certParamType = MP_ID_FILE;
  std::string certFile, certBytes;
  const void* certParam1 = nullptr;
  const void* certParam2 = nullptr;
  if (kg.RequestType != 0) {
    if (!p.SelfCert.empty()) {
      certFile = plat::Utf16ToCp1251(p.SelfCert);
      certParam1 = certFile.c_str();
    } else if (auto held = SelfCertificate()) {
      certParamType = MP_ID_BUFFER;
      // held ends with this branch, so the bytes are copied to certBytes, into which certParam1
      // points until the request is made.
      certBytes = held->Bytes;
      certParam1 = certBytes.data();
      // The length travels as the pointer value itself: 1200 bytes are passed as the pointer 1200,
      // not as the address of a number.
      certParam2 = reinterpret_cast<const void*>(static_cast<intptr_t>(certBytes.size()));
    } else {
      return MP_E_NO_CURRENT_CERT;
    }
  }
  const std::string req = plat::Utf16ToCp1251(kg.ReqPath);
  r = MakePSECertificateRequest(req.c_str(), store.c_str(), keyArg, nullptr, nullptr, certParamType, certParam1, certParam2);
  if (r != 0)
    Log(u"GenerateNewSEK - Error " + plat::DecimalText(r) + u" on MakePSECertificateRequestEx (LastTokenError=" +
        plat::DecimalText(lastTokenError()) + u")");
  return r;
}

int32_t TMProDLL::GenerateNewSSK(TTime NewSKeyTimeOut, TMProKeyGenParams& kg) {
  std::u16string uid;
  return GenerateNewSEK(NewSKeyTimeOut, kg, true, uid);
}

// ReqPath carries the address of answer as hex text; the library's answer there tells where the
// request lies, and the bytes are copied to ResBuffer. If that is too small the result is -117 and
// ResBufSize holds the size needed. The keys have been generated by then, so a second call with a
// larger buffer generates another pair.
int32_t TMProDLL::GenerateNewSEKBuffer(TTime NewSKeyTimeOut, TMProKeyGenParams& kg, void* ResBuffer, int32_t& ResBufSize,
                                       bool ChangeSubj, std::u16string& NewUID) {
  char answer[64] = {0};
  char address[2 * sizeof(uintptr_t) + 1];
  std::snprintf(address, sizeof address, "%" PRIXPTR, reinterpret_cast<uintptr_t>(answer));
  kg.ReqPath = u"buffer:\\" + plat::Utf8ToUtf16(address);
  const int32_t r = GenerateNewSEK(NewSKeyTimeOut, kg, ChangeSubj, NewUID);
  answer[sizeof answer - 1] = 0;
  uintptr_t pointer = 0;
  size_t length = 0;
  const bool told = ParseMemoryAnswer(answer, pointer, length);
  // Set up before the result is tested, so that a request the library has handed out is freed on
  // the error returns too.
  struct FreeRequest {
    void* p;
    ~FreeRequest() {
      if (p) ZRS_OUTSIDE_CALL(MPro(), FreeBuffer, p);
    }
  } freeRequest{told ? reinterpret_cast<void*>(pointer) : nullptr};
  if (r != 0) return r;
  if (!told || !pointer) return MP_E_NOT_SUPPORTED;
  if (length > static_cast<size_t>(INT32_MAX) || ResBufSize < static_cast<int32_t>(length)) {
    ResBufSize = static_cast<int32_t>(std::min<size_t>(length, INT32_MAX));
    return -117;
  }
  std::memcpy(ResBuffer, reinterpret_cast<const void*>(pointer), length);
  ResBufSize = static_cast<int32_t>(length);
  return 0;
}

// Takes the DER form of a request from the library and signs it with the own key. cmsBuf serves
// twice, first to receive the DER and then as the input of SignData, so cmsSize must on entry give
// a capacity that holds at least the plain request.
int32_t TMProDLL::CertReqToCMS(TTime NewSKeyTimeOut, const void* reqBuff, int32_t reqSize, void* cmsBuf, int32_t& cmsSize) {
  TMProLibrary& f = MPro();
  MP_REQUEST_CTX* ctx = nullptr;
  if (int32_t r = GetRequestContext(MP_ID_BUFFER, reqBuff, reqSize, ctx)) return r;
  void* der = nullptr;
  int32_t length = 0;
  int32_t r = ZRS_OUTSIDE_CALL(f, MP_GetRequestContextParam, ctx, MP_CTX_REQUEST_DER, 0, nullptr, &der, &length);
  if (r == 0 && (length < 0 || length > cmsSize)) r = MP_E_BUFFER_TOO_SMALL;
  if (r == 0) std::memcpy(cmsBuf, der, static_cast<size_t>(length));
  if (der) ZRS_OUTSIDE_CALL(f, FreeBuffer, der);
  ZRS_OUTSIDE_CALL(f, MP_FreeRequestContext, ctx);
  if (r != 0) return r;
  int32_t size = cmsSize;
  r = SignData(NewSKeyTimeOut, cmsBuf, length, nullptr, size, false);
  cmsSize = size;
  return r;
}

// aFlags matters only when PSE_Path is empty: 0 takes the path of the new keys from kg, another
// value the configured IniSecDir. An empty new password reaches the library as null. After success
// the cached password for the path is removed, since it no longer opens the store.
int32_t TMProDLL::CallPSEChangePassword(int32_t aFlags, const std::u16string& PSE_Path, const std::u16string& OldPsw,
                                        const std::u16string& NewPsw, const TMProKeyGenParams& kg) {
  SetPasswordChangeFlag(true);
  struct ClearFlag {
    ~ClearFlag() { SetPasswordChangeFlag(false); }
  } clearFlag;
  const TMProSecKeysParams p = Params();
  std::u16string path = PSE_Path;
  if (path.empty()) {
    if (aFlags == 0) {
      path = kg.NewKeysPath;
      if (!DetectTokenSlotForNewPSE(kg.NewKeysSlot, path)) return -130;
    } else {
      path = p.IniSecDir;
    }
    if (p.UseRealSecKey) path = GetKeyFileStoreDir(path);
  }
  if (path.empty()) return -130;
  Log(u"CallPSEChangePassword for " + path);
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  if (int32_t r = InitializeThreadData()) return r;
  // Both passwords stay in named objects because the pointers given to the library lead into them.
  const auto oldPw = LibraryPassword(OldPsw);
  const auto newPw = LibraryPassword(NewPsw);
  const std::string store = plat::Utf16ToCp1251(path);
  const int32_t r = ZRS_OUTSIDE_CALL(f, PSE_ChangePassword, store.c_str(), (**oldPw).c_str(),
                                     NewPsw.empty() ? nullptr : (**newPw).c_str());
  if (r == 0) PasswordCache().RemovePassword(true, path);
  Log(u"CallPSEChangePassword Result=" + plat::DecimalText(r));
  return r;
}

}  // namespace zrs
