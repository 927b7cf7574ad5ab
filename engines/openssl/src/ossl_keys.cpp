// TOpenSSL_DLL: RSA key generation, the secret-key file and the cached own key.
#include <algorithm>
#include <cstring>

#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/engine_text_utils.h"
#include "framework/rgen_util.h"
#include "ossl_dll.h"
#include "ossl_random.h"
#include "platform/files.h"
#include "platform/secure_wipe.h"
#include "platform/text.h"

namespace zrs {

namespace {

constexpr int kPasswordChars = 256;
constexpr size_t kSubjectEntryBuffer = 2048;
constexpr char kPemBegin[] = "-----BEGIN";

// Hands the library the pass phrase that the engine holds; never lets it prompt on a terminal.
int PassPhraseCallback(char* buf, int size, int, void* u) {
  auto* pass = static_cast<const std::string*>(u);
  if (!pass || !buf || size <= 0 || pass->empty() || pass->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

int64_t SecondsSince(TOpenSSL_DLL::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(TOpenSSL_DLL::Clock::now() - t).count();
}

std::u16string JoinDir(std::u16string_view dir, std::u16string_view name) {
  if (name.find_first_of(u"\\/") != std::u16string_view::npos) return std::u16string(name);
  return AppendDirDelimiter(dir) + std::u16string(name);
}

// The most key-derivation rounds a key file may name, as for the other engines' key stores.
constexpr int64_t kMaxKeyIterations = 1000000;
constexpr char kEncryptedBegin[] = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
constexpr char kEncryptedEnd[] = "-----END ENCRYPTED PRIVATE KEY-----";

// One DER element (single-byte tags; definite lengths), read strictly within its bytes.
struct TDerReader {
  const uint8_t* p;
  size_t n;
  bool Next(uint8_t& tag, TDerReader& content) {
    if (n < 2) return false;
    tag = p[0];
    size_t len = p[1], head = 2;
    if (len & 0x80) {
      const size_t count = len & 0x7F;
      if (count == 0 || count > 4 || n < 2 + count) return false;
      len = 0;
      for (size_t i = 0; i < count; ++i) len = (len << 8) | p[2 + i];
      head += count;
    }
    if (n - head < len) return false;
    content = {p + head, len};
    p += head + len;
    n -= head + len;
    return true;
  }
  bool Expect(uint8_t want, TDerReader& content) {
    uint8_t tag = 0;
    return Next(tag, content) && tag == want;
  }
  bool Is(std::initializer_list<uint8_t> bytes) const {
    return n == bytes.size() && std::equal(bytes.begin(), bytes.end(), p);
  }
};

// The round count that an encrypted PKCS#8 key names: PBES2 with PBKDF2, or a PBES1/PKCS#12
// scheme (salt, count); 0 when the scheme names none we know of, INT64_MAX when too long to read.
int64_t KeyRounds(const std::vector<uint8_t>& der) {
  constexpr uint8_t kSeq = 0x30, kOid = 0x06, kInt = 0x02;
  TDerReader in{der.data(), der.size()}, top{}, alg{}, oid{}, params{}, kdf{}, kdfOid{}, kdfParams{}, skip{}, count{};
  if (!in.Expect(kSeq, top) || !top.Expect(kSeq, alg) || !alg.Expect(kOid, oid)) return 0;
  uint8_t tag = 0;
  if (oid.Is({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D})) {  // PBES2
    if (!alg.Expect(kSeq, params) || !params.Expect(kSeq, kdf) || !kdf.Expect(kOid, kdfOid) ||
        !kdfOid.Is({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C}) || !kdf.Expect(kSeq, kdfParams))
      return 0;
    params = kdfParams;
  } else if (!alg.Expect(kSeq, params)) {
    return 0;
  }
  if (!params.Next(tag, skip) || !params.Expect(kInt, count) || count.n == 0) return 0;
  if (count.p[0] & 0x80) return INT64_MAX;  // negative: no count at all
  int64_t rounds = 0;
  for (size_t i = 0; i < count.n; ++i) {
    if (rounds > (INT64_MAX >> 8)) return INT64_MAX;
    rounds = (rounds << 8) | count.p[i];
  }
  return rounds;
}

}  // namespace

TKeyPassword::~TKeyPassword() { WipeSecret(text_); }

int32_t TKeyPassword::Get(const std::string*& Text) {
  Text = &text_;
  if (result_ != 1) return result_;
  result_ = osslNoPassword;
  if (!func_) {
    CryptDebugOut(u"TOpenSSL_DLL - no password callback for the secret-key file");
    return result_;
  }
  char16_t buf[kPasswordChars] = {};
  const bool entered = func_(buf, kPasswordChars - 1) != 0;
  buf[kPasswordChars - 1] = 0;
  // Converted straight into the holder that keeps it: no temporary copy of the pass phrase.
  if (entered) plat::AppendUtf8(std::u16string_view(buf, plat::StrLen16(buf)), text_);
  plat::SecureWipe(buf, sizeof buf);
  if (!entered || text_.empty()) {
    WipeSecret(text_);
    CryptDebugOut(u"TOpenSSL_DLL - password entry cancelled");
    return result_;
  }
  result_ = osslOk;
  return result_;
}

std::string TOpenSSL_DLL::EncodeBase64Lines(const void* Bytes, size_t Count) {
  std::string b64 = EncodeBase64(Bytes, Count);
  std::string out;
  out.reserve(b64.size() + b64.size() / 76 * 2);
  for (size_t i = 0; i < b64.size(); i += 76) {
    if (i) out += "\r\n";
    out.append(b64, i, 76);
  }
  return out;
}

std::vector<uint8_t> TOpenSSL_DLL::DecodeBase64Text(std::string_view Text) {
  // The text may be a clear key: the copy without line breaks is wiped with its holder.
  plat::TWiped<std::string> t(Text);
  t->erase(std::remove_if(t->begin(), t->end(), [](char c) { return c == '\r' || c == '\n'; }), t->end());
  try {
    return DecodeBase64(*t);
  } catch (...) {
    return {};
  }
}

std::vector<uint8_t> TOpenSSL_DLL::DecodeMarkedText(std::string_view Text, std::string_view Begin,
                                                    std::string_view End) {
  size_t b = Text.find(Begin);
  if (b != std::string_view::npos) Text.remove_prefix(b + Begin.size());
  size_t e = Text.find(End);
  if (e != std::string_view::npos) Text = Text.substr(0, e);
  return DecodeBase64Text(Text);
}

bool TOpenSSL_DLL::KeepExistingFile(std::u16string_view Dir, std::u16string_view FileName) {
  std::u16string full = JoinDir(Dir, FileName);
  if (!plat::FileExists(full)) return true;
  std::u16string name = plat::ExtractFileName(full);
  size_t dot = name.rfind(u'.');
  std::u16string base = dot == std::u16string::npos ? name : name.substr(0, dot);
  std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot);
  std::u16string dir = AppendDirDelimiter(plat::ExtractFileDir(full));
  for (int n = 0; n <= 1000; ++n) {
    std::u16string target = dir + base + plat::DecimalText(n) + ext;
    if (plat::FileExists(target)) continue;
    return plat::RenameFile(full, target, false);
  }
  return false;
}

TRSAPtr TOpenSSL_DLL::GetRSAKey(EVP_PKEY* Key) const {
  if (!Key) return TRSAPtr(nullptr, {this});
  return TRSAPtr(Lib().EVP_PKEY_get1_RSA(Key), {this});
}

void TOpenSSL_DLL::ClearSecretKeyCache() {
  FSKDir.clear();
  WipeSecret(FDerPrivateKey);
  FPrivateKey.reset();
}

// ---- The secret-key file ------------------------------------------------------------------------

int32_t TOpenSSL_DLL::EncodeSecretKey(EVP_PKEY* Key, std::string& Text, TPassRequestFunc PassReq) {
  TKeyPassword password(PassReq);
  const std::string* pass = nullptr;
  if (password.Get(pass) != osslOk) return osslNoPassword;
  BIO* bio = Lib().BIO_new(Lib().BIO_s_mem());
  if (!bio) return LibraryErrorOr(osslNoMemory);
  int ok = Lib().PEM_write_bio_PKCS8PrivateKey(bio, Key, Lib().EVP_des_ede3_cbc(), nullptr, 0, PassPhraseCallback,
                                               const_cast<std::string*>(pass));
  int32_t rc = osslOk;
  if (ok != 1) {
    rc = LibraryErrorOr(osslBadKeyFile);
  } else {
    char* data = nullptr;
    long n = Lib().BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
    if (n <= 0 || !data) rc = LibraryErrorOr(osslNoMemory);
    else Text.assign(data, static_cast<size_t>(n));
  }
  Lib().BIO_free(bio);
  return rc;
}

int32_t TOpenSSL_DLL::DecodeSecretKey(std::string_view Text, std::vector<uint8_t>& Der, TKeyPassword& Password) {
  WipeSecret(Der);
  if (Text.find(kPemBegin) == std::string_view::npos) {
    Der = DecodeBase64Text(Text);
    return Der.empty() ? osslBadKeyFile : osslOk;
  }
  // Every encrypted key of the text names its round count: a crafted file must not cost
  // billions of rounds (the reader takes the first key it can open).
  for (size_t at = Text.find(kEncryptedBegin); at != std::string_view::npos; at = Text.find(kEncryptedBegin, at + 1)) {
    std::vector<uint8_t> der = DecodeMarkedText(Text.substr(at), kEncryptedBegin, kEncryptedEnd);
    const int64_t rounds = KeyRounds(der);
    if (rounds > kMaxKeyIterations) {
      CryptDebugOut(u"TOpenSSL_DLL - the secret-key file names " + plat::DecimalText(rounds) +
                    u" key-derivation rounds, more than " + plat::DecimalText(kMaxKeyIterations));
      return osslBadKeyFile;
    }
  }
  const std::string* pass = nullptr;
  if (Password.Get(pass) != osslOk) return osslNoPassword;
  BIO* bio = Lib().BIO_new(Lib().BIO_s_mem());
  if (!bio) return LibraryErrorOr(osslNoMemory);
  Lib().BIO_write(bio, Text.data(), static_cast<int>(Text.size()));
  EVP_PKEY* key = Lib().PEM_read_bio_PrivateKey(bio, nullptr, PassPhraseCallback, const_cast<std::string*>(pass));
  Lib().BIO_free(bio);
  if (!key) {
    // A pass phrase that does not open the key.
    GetLastLibraryError();
    return osslBadKeyFile;
  }
  int n = Lib().i2d_PrivateKey(key, nullptr);
  if (n > 0) {
    Der.resize(static_cast<size_t>(n));
    unsigned char* out = Der.data();
    n = Lib().i2d_PrivateKey(key, &out);
  }
  Lib().EVP_PKEY_free(key);
  if (n <= 0) {
    WipeSecret(Der);
    return LibraryErrorOr(osslBadKeyFile);
  }
  return osslOk;
}

int32_t TOpenSSL_DLL::DecodePrivateKeyDer(const std::vector<uint8_t>& Der, TPKeyPtr& Key) {
  try {
    const unsigned char* p = Der.data();
    EVP_PKEY* k = Lib().d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(Der.size()));
    if (!k) {
      GetLastLibraryError();
      return osslBadKeyFile;
    }
    Key.reset(k);
    return osslOk;
  } catch (...) {
    return osslLibraryException;
  }
}

// ---- Key generation -----------------------------------------------------------------------------

int32_t TOpenSSL_DLL::MakeSignedRequest(X509_NAME* Name, EVP_PKEY* Key, std::vector<uint8_t>& Der) {
  X509_REQ* req = Lib().X509_REQ_new();
  if (!req) return LibraryErrorOr(osslNoMemory);
  int32_t rc = osslOk;
  const EVP_MD* md = Lib().EVP_get_digestbyname(Lib().OBJ_nid2sn(NID_md5WithRSAEncryption));
  if (!md) {
    rc = osslNoSha1RSA;
  } else if (Lib().X509_REQ_set_version(req, 0) != 1 || Lib().X509_REQ_set_subject_name(req, Name) != 1 ||
             Lib().X509_REQ_set_pubkey(req, Key) != 1 || Lib().X509_REQ_sign(req, Key, md) <= 0 ||
             Lib().X509_REQ_verify(req, Key) <= 0) {
    rc = LibraryErrorOr(osslBadRequest);
  } else {
    if (!EncodeDer(Lib().i2d_X509_REQ, req, Der)) rc = LibraryErrorOr(osslBadRequest);
  }
  Lib().X509_REQ_free(req);
  return rc;
}

int32_t TOpenSSL_DLL::CreateKeyAndRequest(X509_NAME* Name, int32_t KeyLength, std::string& Request,
                                          std::u16string_view FileName, std::u16string_view SKDir,
                                          TPassRequestFunc PassReq) {
  int32_t rc = InitRandomGenerator();
  if (rc != osslOk) return rc;
  RSA* rsa = Lib().RSA_generate_key(KeyLength, RSA_F4, nullptr, nullptr);
  if (!rsa) return osslRSAInit;
  TPKeyPtr key(Lib().EVP_PKEY_new(), {this});
  if (!key) {
    Lib().RSA_free(rsa);
    return osslNoMemory;
  }
  if (Lib().EVP_PKEY_assign(key.get(), EVP_PKEY_RSA, rsa) != 1) {
    Lib().RSA_free(rsa);
    return LibraryErrorOr(osslRSAInit);
  }
  std::vector<uint8_t> der;
  rc = MakeSignedRequest(Name, key.get(), der);
  if (rc != osslOk) return rc;
  std::string request = EncodeBase64Lines(der.data(), der.size());

  std::u16string name = FileName.empty() ? std::u16string(u"new.key") : std::u16string(FileName);
  if (!CreateDirTree(SKDir) || !KeepExistingFile(SKDir, name)) return osslWriteError;
  std::string text;
  rc = EncodeSecretKey(key.get(), text, PassReq);
  if (rc != osslOk) return rc;
  bool written = WriteBufferToFile(JoinDir(SKDir, name), text.data(), static_cast<uint32_t>(text.size()));
  WipeSecret(text);
  if (!written) return osslWriteError;
  Request = std::move(request);
  return osslOk;
}

int32_t TOpenSSL_DLL::CreateNewRSAKey_Mem(std::u16string_view CN, std::u16string_view C, std::u16string_view S,
                                          std::u16string_view L, std::u16string_view O, std::u16string_view OU,
                                          std::u16string_view E, int32_t KeyLength, std::u16string_view SKDir,
                                          std::string& Request, TPassRequestFunc PassReq) {
  X509_NAME* name = Lib().X509_NAME_new();
  if (!name) return LibraryErrorOr(osslNoMemory);
  struct Entry {
    std::u16string_view value;
    int nid;
    int type;
  };
  const Entry entries[] = {{CN, NID_commonName, V_ASN1_BMPSTRING},
                           {C, NID_countryName, V_ASN1_PRINTABLESTRING},
                           {S, NID_stateOrProvinceName, V_ASN1_BMPSTRING},
                           {L, NID_localityName, V_ASN1_BMPSTRING},
                           {O, NID_organizationName, V_ASN1_BMPSTRING},
                           {OU, NID_organizationalUnitName, V_ASN1_BMPSTRING},
                           {E, NID_pkcs9_emailAddress, V_ASN1_IA5STRING}};
  int32_t rc = osslOk;
  for (const Entry& e : entries) {
    if (e.value.empty()) continue;
    std::string bytes;
    if (e.type == V_ASN1_BMPSTRING) {
      bytes.resize(kSubjectEntryBuffer);
      int32_t len = static_cast<int32_t>(bytes.size());
      if (!GetInverseUnicodeFromString(e.value, bytes.data(), len)) {
        rc = osslBadSubjectValue;
        break;
      }
      bytes.resize(static_cast<size_t>(len) * 2);
    } else {
      bytes = plat::Utf16ToCp1251(e.value);
      if (bytes.size() > kSubjectEntryBuffer) {
        rc = osslBadSubjectValue;
        break;
      }
    }
    if (Lib().X509_NAME_add_entry_by_NID(name, e.nid, e.type, reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()), -1, 0) != 1) {
      GetLastLibraryError();
      rc = osslBadSubjectEntry;
      break;
    }
  }
  if (rc == osslOk) rc = CreateKeyAndRequest(name, KeyLength, Request, u"new.key", SKDir, PassReq);
  Lib().X509_NAME_free(name);
  return rc;
}

int32_t TOpenSSL_DLL::CreateNewRSAKey(std::u16string_view CN, std::u16string_view C, std::u16string_view S,
                                      std::u16string_view L, std::u16string_view O, std::u16string_view OU,
                                      std::u16string_view E, int32_t KeyLength, std::u16string_view SKDir,
                                      std::u16string_view ReqFilename, TPassRequestFunc PassReq) {
  std::string request;
  int32_t rc = CreateNewRSAKey_Mem(CN, C, S, L, O, OU, E, KeyLength, SKDir, request, PassReq);
  if (rc != osslOk) return rc;
  if (!WriteBufferToFile(ReqFilename, request.data(), static_cast<uint32_t>(request.size()))) return osslWriteError;
  return osslOk;
}

int32_t TOpenSSL_DLL::CreateNewRSAKeyPairMem(int32_t KeyLength, std::string& SecKey, std::string& PubKey,
                                             TPassRequestFunc PassReq) {
  int32_t rc = InitRandomGenerator();
  if (rc != osslOk) return rc;
  RSA* rsa = Lib().RSA_generate_key(KeyLength, RSA_F4, nullptr, nullptr);
  if (!rsa) return osslRSAInit;
  TPKeyPtr key(Lib().EVP_PKEY_new(), {this});
  if (!key || Lib().EVP_PKEY_assign(key.get(), EVP_PKEY_RSA, rsa) != 1) {
    Lib().RSA_free(rsa);
    return osslNoMemory;
  }
  TRSAPtr pub = GetRSAKey(key.get());
  std::vector<uint8_t> der;
  if (!pub || !EncodeDer(Lib().i2d_RSA_PUBKEY, pub.get(), der)) return LibraryErrorOr(osslNoMemory);
  PubKey = "-----BEGIN PUBLIC KEY-----\r\n" + EncodeBase64Lines(der.data(), der.size()) +
           "\r\n-----END PUBLIC KEY-----\r\n";
  return EncodeSecretKey(key.get(), SecKey, PassReq);
}

int32_t TOpenSSL_DLL::CreateNewRSAKeyPair(int32_t KeyLength, std::u16string_view SKFile,
                                          std::u16string_view ReqFilename, TPassRequestFunc PassReq) {
  std::string sec, pub;
  int32_t rc = CreateNewRSAKeyPairMem(KeyLength, sec, pub, PassReq);
  if (rc == osslOk) {
    if (!WriteBufferToFile(ReqFilename, pub.data(), static_cast<uint32_t>(pub.size())) ||
        !WriteBufferToFile(SKFile, sec.data(), static_cast<uint32_t>(sec.size())))
      rc = osslWriteError;
  }
  WipeSecret(sec);
  return rc;
}

// ---- The own key --------------------------------------------------------------------------------

int32_t TOpenSSL_DLL::LoadKeyFileForCertificate(std::u16string_view FileName, X509* Certificate,
                                                TKeyPassword& Password) {
  auto fail = [this](int32_t rc) {
    WipeSecret(FDerPrivateKey);
    FPrivateKey.reset();
    return rc;
  };
  if (FileName.empty() || !plat::FileExists(FileName)) return fail(osslIOError);
  std::string text(kMaxKeyFileSize, '\0');
  uint32_t size = kMaxKeyFileSize;
  if (!ReadFileToBuffer(FileName, text.data(), size)) return fail(osslIOError);
  text.resize(size);
  std::vector<uint8_t> der;
  int32_t rc = DecodeSecretKey(text, der, Password);
  WipeSecret(text);
  if (rc != osslOk) return fail(rc);
  FDerPrivateKey = std::move(der);
  FPrivateKey.reset();
  TPKeyPtr key(nullptr, {this});
  rc = DecodePrivateKeyDer(FDerPrivateKey, key);
  if (rc != osslOk) return fail(rc);
  TPKeyPtr certKey(Lib().X509_get_pubkey(Certificate), {this});
  if (!certKey) return fail(osslNoPublicKey);
  TRSAPtr a = GetRSAKey(key.get()), b = GetRSAKey(certKey.get());
  if (!a || !b) return fail(osslNoRSAKey);
  // Same public key (modulus and exponent).
  if (Lib().EVP_PKEY_cmp(key.get(), certKey.get()) != 1) {
    GetLastLibraryError();
    return fail(osslKeyCertMismatch);
  }
  return osslOk;
}

int32_t TOpenSSL_DLL::FindSecretKeyFile(const TOSSLParam& Param, X509* Certificate) {
  std::string uid = GetCertSerialHex(Certificate);
  if (uid.empty()) return osslNoSerial;
  std::u16string target = Param.SKDir + plat::Cp1251ToUtf16(uid) + u".key";
  // One password entry serves every encrypted candidate of this search.
  TKeyPassword password(Param.PassReq);
  int32_t rc = LoadKeyFileForCertificate(target, Certificate, password);
  if (rc == osslOk) return osslOk;
  // The key under its UID's name that the password does not open (or whose entry was cancelled)
  // answers for the search unless another candidate holds the key: a missing file is no answer.
  const int32_t targetResult = rc == osslIOError ? osslNoKeyFile : rc;
  if (rc == osslNoPassword) return rc;

  std::vector<std::u16string> candidates;
  if (!Param.SKFile.empty()) candidates.push_back(Param.SKFile);
  FindFilesByExtension(Param.SKDir, u"key", candidates, TDirRecursion::drTopOnly);
  rc = targetResult;
  std::u16string found;
  for (const std::u16string& c : candidates) {
    if (plat::SameText16(c, target)) continue;
    const int32_t r = LoadKeyFileForCertificate(c, Certificate, password);
    if (r == osslOk) {
      found = c;
      rc = r;
      break;
    }
    // The pass phrase's own results stand above those of files that hold other keys.
    if (targetResult == osslNoKeyFile) rc = r;
    // A cancelled entry ends the search.
    if (r == osslNoPassword) {
      rc = r;
      break;
    }
  }
  if (found.empty()) return rc;
  // The key is kept under the name of its certificate's UID from now on.
  if (!KeepExistingFile(Param.SKDir, plat::ExtractFileName(target))) return osslOk;
  if (!Param.SKFile.empty() && plat::UpperCase16(found) == plat::UpperCase16(Param.SKFile)) {
    CopyFileViaMemory(found, target);
  } else if (!plat::RenameFile(found, target, false)) {
    CryptDebugOut(u"FindSecretKeyFile - could not rename " + found);
  }
  return osslOk;
}

int32_t TOpenSSL_DLL::LoadOwnPrivateKey(const TOSSLParam& Param, int32_t LastLoad, int32_t LastReq, TPKeyPtr& Key) {
  std::lock_guard<std::recursive_mutex> g(FSKSection);
  if (Param.SKDir.empty()) return osslNoKeyFile;
  bool keep = !FDerPrivateKey.empty() && LastLoad > 0 && SecondsSince(LastLoadKeyTime) <= LastLoad && LastReq > 0 &&
              SecondsSince(LastKeyRequestTime) <= LastReq && PreviousLoadKeyTimeOut > 0 &&
              SecondsSince(LastLoadKeyTime) <= PreviousLoadKeyTimeOut && PreviousKeyRequestTimeOut > 0 &&
              SecondsSince(LastKeyRequestTime) <= PreviousKeyRequestTimeOut;
  if (!keep) ClearSecretKeyCache();
  if (FSKDir.empty() || FSKDir != Param.SKDir) {
    TX509Ptr cert(nullptr, {this});
    int32_t rc = GetCertificateByUID(Param, kSelfUID, cert, false);
    if (rc != osslOk) return rc;
    rc = FindSecretKeyFile(Param, cert.get());
    if (rc != osslOk) {
      ClearSecretKeyCache();
      return rc;
    }
    PreviousLoadKeyTimeOut = LastLoad;
    LastLoadKeyTime = Clock::now();
    FSKDir = Param.SKDir;
  }
  if (FPrivateKey && Lib().EVP_PKEY_up_ref && Lib().EVP_PKEY_up_ref(FPrivateKey.get()) == 1) {
    Key.reset(FPrivateKey.get());
  } else {
    int32_t rc = DecodePrivateKeyDer(FDerPrivateKey, Key);
    if (rc != osslOk) {
      ClearSecretKeyCache();
      return osslBadKeyFile;
    }
    if (Lib().EVP_PKEY_up_ref && Lib().EVP_PKEY_up_ref(Key.get()) == 1) FPrivateKey.reset(Key.get());
  }
  PreviousKeyRequestTimeOut = LastReq;
  LastKeyRequestTime = Clock::now();
  return osslOk;
}

int32_t TOpenSSL_DLL::ReadSecretKeyFile(std::u16string_view FileName, TPKeyPtr& Key, TPassRequestFunc PassReq) {
  if (FileName.empty() || !plat::FileExists(FileName)) return osslIOError;
  std::string text(kMaxKeyFileSize, '\0');
  uint32_t size = kMaxKeyFileSize;
  if (!ReadFileToBuffer(FileName, text.data(), size)) return osslIOError;
  text.resize(size);
  std::vector<uint8_t> der;
  TKeyPassword password(PassReq);
  int32_t rc = DecodeSecretKey(text, der, password);
  WipeSecret(text);
  if (rc != osslOk) return rc == osslNoPassword ? rc : osslBadKeyFile;
  rc = DecodePrivateKeyDer(der, Key);
  WipeSecret(der);
  return rc;
}

}  // namespace zrs
