// altok_h (key generation): GOST key pairs made inside the token and the PKCS#10 request that
// the vendor library builds and signs for them, handed out as PEM text.
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "altok_token.h"
#include "framework/crypto_engine.h"
#include "framework/file_version.h"
#include "pkcs11_helpers.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/text.h"

namespace zrs::ard {
namespace {

const std::string kParamA("\x06\x07\x2a\x85\x03\x02\x02\x23\x01", 9);             // 1.2.643.2.2.35.1
const std::string kDigest94("\x06\x07\x2a\x85\x03\x02\x02\x1e\x01", 9);           // 1.2.643.2.2.30.1
const std::string kDigest256("\x06\x08\x2a\x85\x03\x07\x01\x01\x02\x02", 10);     // 1.2.643.7.1.1.2.2
const std::string kDigest512("\x06\x08\x2a\x85\x03\x07\x01\x01\x02\x03", 10);     // 1.2.643.7.1.1.2.3
const std::string kParam512A("\x06\x09\x2a\x85\x03\x07\x01\x02\x01\x02\x01", 11);  // 1.2.643.7.1.2.1.2.1

// OIDs of the subject slots, in slot order.
const char* const kSubjectOids[kSubjectSlots] = {
    "2.5.4.3",   "1.2.840.113549.1.9.1", "2.5.4.10",      "2.5.4.11",          "2.5.4.7",
    "2.5.4.8",   "2.5.4.6",              "2.5.4.12",      "1.2.643.100.1",     "1.2.643.100.5",
    "1.2.643.100.3", "1.2.643.3.131.1.1", "1.2.643.100.4", "2.5.4.9"};

constexpr int32_t kRequestBufferSize = 10240;

// A new key identifier: a GUID in its braced text form.
std::string NewKeyID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  char t[40];
  std::snprintf(t, sizeof t, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return t;
}

struct TKeyVariant {
  const char16_t* name;
  CK_MECHANISM_TYPE mech;
  CK_KEY_TYPE keyType;
};

}  // namespace

int32_t TARDToken_DLL::CheckVendorVersion(const TKeyGenParam& kg) {
  const std::u16string path = plat::GetModuleFileName(dll->Module());
  uint32_t v[4] = {0, 0, 0, 0};
  const bool known = GetFileVersion(path, v[0], v[1], v[2], v[3]);
  Log(u"CheckVendorVersion", u"KeyAlg=" + NumText(kg.KeyAlg) + u", Version " + NumText(v[0]) + u"." + NumText(v[1]) +
                                 u"." + NumText(v[2]) + u"." + NumText(v[3]) + u": " + path);
  if (!known || kg.KeyAlg == 0) return 0;
  const uint64_t have = (uint64_t(v[0]) << 48) | (uint64_t(v[1]) << 32) | (uint64_t(v[2]) << 16) | v[3];
  const uint64_t base = (uint64_t(1) << 48) | (uint64_t(5) << 32) | (uint64_t(1) << 16);
  if (dll->IsRutoken()) {
    if (kg.KeyAlg == 1 && have < base) return kArdDriverTooOld;
    if (kg.KeyAlg >= 2 && have <= base) return kArdDriverTooOld;
    return 0;
  }
  if (plat::SameText16(dll->DllName(), u"jcPKCS11.dll") && kg.KeyAlg > 0) return kArdDriverTooOld;
  return 0;
}

int32_t TARDToken_DLL::CheckKeyPairMechanism(CK_MECHANISM_TYPE mech) {
  CK_MECHANISM_INFO info{};
  const CK_RV rv = dll->C_GetMechanismInfo(FSlotID, mech, &info);
  int32_t err = 0;
  if (rv == CKR_MECHANISM_INVALID) return kArdKeyGenMechanism;
  if (!CheckTokenExec(u"CheckKeyPairMechanism", err, "C_GetMechanismInfo", rv)) return err;
  return info.flags & CKF_GENERATE_KEY_PAIR ? 0 : kArdKeyGenMechanism;
}

int32_t TARDToken_DLL::GenerateKeyPair(const TKeyGenParam& kg, const TTokenCall& call, CK_OBJECT_HANDLE& pub,
                                       CK_OBJECT_HANDLE& priv) {
  // Without a try there would be no identifier: such a key could not be told from others.
  if (kg.DeviceScanDepth <= 0) return kArdNoKeyId;
  if (int32_t r = CheckVendorVersion(kg)) return r;
  if (int32_t r = InitTokenWork(kg.SerialNo, dll->IsRutoken() ? kg.SafeDevice : 0, call)) return r;
  std::string id;
  {
    bool found = false;
    for (int32_t i = 0; i < kg.DeviceScanDepth && !found; ++i) {
      std::string candidate = NewKeyID();
      bool exists = false;
      if (int32_t r = PrivKeyExist(candidate, exists)) return r;
      if (!exists) {
        id = candidate;
        found = true;
      }
    }
    if (!found) return kArdNoKeyId;
  }
  const bool jc2 = dll->IsJaCarta2();
  TKeyVariant v;
  switch (kg.KeyAlg) {
    case 0: v = {u"GenerateKeyPair2001", CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410}; break;
    case 1: v = {jc2 ? u"GenerateKeyPair2012_256_JC2" : u"GenerateKeyPair2012_256", CKM_GOSTR3410_KEY_PAIR_GEN,
                 CKK_GOSTR3410}; break;
    case 2: v = {u"GenerateKeyPair2012_512", CKM_GOSTR3410_512_KEY_PAIR_GEN, CKK_GOSTR3410_512}; break;
    default: return kArdUnknownKeyAlg;
  }
  if (int32_t r = CheckKeyPairMechanism(v.mech)) return r;
  TAttrTemplate pt, st;
  pt.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_LABEL, "Public key " + id).Text(CKA_ID, id).Ulong(CKA_KEY_TYPE, v.keyType)
      .Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false);
  st.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_LABEL, "Private key " + id).Text(CKA_ID, id)
      .Ulong(CKA_KEY_TYPE, v.keyType).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true);
  const bool jcForm = jc2 && kg.KeyAlg <= 1;
  const std::string& paramSet = kg.KeyAlg == 2 ? kParam512A : kParamA;
  if (jcForm) pt.Bool(CKA_VERIFY, true);
  pt.Bytes(CKA_GOSTR3410_PARAMS, paramSet);
  if (jcForm) pt.Bytes(CKA_GOSTR3411_PARAMS, kg.KeyAlg == 0 ? kDigest94 : kDigest256);
  if (jcForm) st.Bool(CKA_SIGN, true);
  st.Bool(CKA_DERIVE, true).Bytes(CKA_GOSTR3410_PARAMS, paramSet);
  if (!jcForm && kg.KeyAlg == 1) st.Bytes(CKA_GOSTR3411_PARAMS, kDigest256);
  if (kg.KeyAlg == 2) st.Bytes(CKA_GOSTR3411_PARAMS, kDigest512);
  // The private key never leaves the token and may sign.
  st.Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false);
  if (!jcForm) st.Bool(CKA_SIGN, true);
  CK_MECHANISM m{v.mech, nullptr, 0};
  int32_t err = 0;
  if (!CheckTokenExec(v.name, err, "C_GenerateKeyPair",
                      dll->C_GenerateKeyPair(FSession, &m, pt.data(), pt.size(), st.data(), st.size(), &pub, &priv)))
    return err;
  return 0;
}

int32_t TARDToken_DLL::CreateCertReq(const TKeyGenParam& kg, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub,
                                     void* buffer, int32_t& size) {
  std::vector<std::string> items;
  for (int i = 0; i < kSubjectSlots; ++i) {
    if (kg.Subject[i].empty()) continue;
    items.emplace_back(kSubjectOids[i]);
    items.push_back(plat::Utf16ToUtf8(kg.Subject[i]));
  }
  std::vector<CK_CHAR_PTR> dn;
  for (auto& s : items) dn.push_back(reinterpret_cast<CK_CHAR_PTR>(s.data()));
  std::string extName = "keyUsage", extValue = "digitalSignature,keyEncipherment";
  CK_CHAR_PTR exts[2] = {reinterpret_cast<CK_CHAR_PTR>(extName.data()), reinterpret_cast<CK_CHAR_PTR>(extValue.data())};
  CK_BYTE_PTR csr = nullptr;
  CK_ULONG csrLen = 0;
  int32_t err = 0;
  if (!CheckTokenExec(u"CreateCertReq", err, "C_EX_CreateCSR",
                      dll->C_EX_CreateCSR(FSession, pub, dn.data(), dn.size(), &csr, &csrLen, priv, nullptr, 0, exts, 2),
                      false))
    return err;
  const std::string pem = MimeReq(csr, static_cast<int32_t>(csrLen));
  if (dll->C_EX_FreeBuffer) dll->C_EX_FreeBuffer(csr);
  if (static_cast<int64_t>(pem.size()) > size) {
    size = static_cast<int32_t>(pem.size());
    return kArdBufferSmall;
  }
  std::memcpy(buffer, pem.data(), pem.size());
  size = static_cast<int32_t>(pem.size());
  return 0;
}

int32_t TARDToken_DLL::GenerateNewKeyBuffer(const TKeyGenParam& kg, const TTokenCall& call, void* buffer,
                                            int32_t& size) {
  if (!buffer) return size = kRequestBufferSize, 0;
  if (size < kRequestBufferSize) return size = kRequestBufferSize, kArdBufferSmall;
  TWriteLock w(TokenCache);
  std::lock_guard<std::recursive_mutex> g(sessionWork_);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  if (int32_t r = GenerateKeyPair(kg, call, pub, priv)) return r;
  int32_t r = CreateCertReq(kg, priv, pub, buffer, size);
  if (r != 0) {
    // A failed request leaves no new key on the token.
    CK_RV ignored = 0;
    dll->CheckExec(u"GenerateNewKeyBuffer", ignored, "C_DestroyObject", dll->C_DestroyObject(FSession, pub));
    dll->CheckExec(u"GenerateNewKeyBuffer", ignored, "C_DestroyObject", dll->C_DestroyObject(FSession, priv));
  }
  return r;
}

int32_t TARDToken_DLL::GenerateNewKey(const TKeyGenParam& kg, const TTokenCall& call) {
  std::string buffer(kRequestBufferSize, '\0');
  int32_t size = kRequestBufferSize;
  if (int32_t r = GenerateNewKeyBuffer(kg, call, buffer.data(), size)) return r;
  buffer.resize(static_cast<size_t>(size));
  std::u16string path = kg.CertReq;
  if (plat::ExtractFileDir(path).empty())
    path = plat::IncludeTrailingBackslash(plat::ExtractFileDir(plat::GetModuleFileName(dll->Module()))) + path;
  const std::u16string dir = plat::ExtractFileDir(path);
  if ((!dir.empty() && !plat::DirectoryExists(dir) && !plat::ForceDirectories(dir)) ||
      !plat::WriteFileAtomic(path, buffer))
    return kArdRequestWrite;
  return 0;
}

int32_t TARDToken_DLL::ReadRemoteKeyGenParams(TKeyGenParam& kg, const TTokenCall& call) {
  TWriteLock w(TokenCache);
  if (SelfPubData.Buf.empty()) {
    if (call.Params.PubKey.empty()) return kArdNoOwnCert;
    if (int32_t r = ILoadSelfPubKeyFromFile(call.Params.PubKey)) return r;
  }
  kg.SerialNo = params_.SerialNo;
  kg.CertReq.clear();
  const TCertInfoName& s = SelfPubData.Info.Subject;
  const std::u16string* bySlot[kSubjectSlots] = {&s.CN,   &s.E,      &s.O,     &s.OU,  &s.L,     &s.S,    &s.C,
                                                 &s.T,    &s.OGRN,   &s.OGRNIP, &s.SNILS, &s.INN, &s.INNLE, &s.STREET};
  for (int i = 0; i < kSubjectSlots; ++i) kg.Subject[i] = *bySlot[i];
  if (GetINNLEFlag() && s.INNLE.empty() && !s.INN.empty()) {
    kg.Subject[12] = s.INN.size() < 11 ? s.INN : s.INN.substr(s.INN.size() - 10);
    kg.Subject[11].clear();
  }
  return 0;
}

}  // namespace zrs::ard
