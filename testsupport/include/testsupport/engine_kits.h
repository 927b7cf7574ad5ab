#pragma once
// Working key material for every engine type, made from an empty folder through signhub's
// exports as a new user makes it: key generation (or import where the engine offers only that),
// a certificate issued by a test CA that `openssl` makes at run time, and the parameters a user
// sets. One kit per engine type; a kit opens engine objects that sign with that material and
// ask the password source of their slot.
//
//   zrs::testsupport::TSignhubHost api;
//   zrs::testsupport::TTempFolder dir;
//   auto kit = zrs::testsupport::MakeEngineKit(u"OpenSSL", api, dir.Path());
//   kit->Prepare();                         // keys, request, certificate
//   void* e = kit->Open(0);                 // parameters set, password slot 0
//   std::string sig; kit->Sign(e, "data", sig);
// (the test program needs engines/otp/include and standins/pkcs11/include on its include path).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "otp/otp_password_input.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_binding.h"
#include "testsupport/day_text.h"
#include "testsupport/shell.h"
#include "testsupport/soft_token.h"
#include "testsupport/temp_folder.h"

namespace zrs::testsupport {

// ---- Password sources ---------------------------------------------------------------------------
// Three slots, each with its own callbacks of every shape the engines take (plain, extended,
// one-time-password). A thread names the slot whose object it works with (tCallerSlot): an
// answer to a thread of another slot is counted as foreign.

struct TPasswordSlot {
  std::u16string answer;
  bool cancel = false;
  std::atomic<int> calls{0};
  std::atomic<int> foreign{0};
  std::string registeredCert;  // the one-time-password check accepts only this certificate
  // Fill: the first answer is the whole buffer as the callback was told its size (size - 1
  // characters and a zero), as a caller that follows signhub_api.h may write; later ones cancel.
  bool fill = false;
  std::atomic<int32_t> toldSize{0};  // the size the last callback was told
  void Reset(std::u16string a) {
    answer = std::move(a);
    cancel = false;
    fill = false;
    toldSize = 0;
    calls = 0;
    foreign = 0;
  }
};
inline TPasswordSlot gPasswordSlots[3];
inline thread_local int tCallerSlot = -1;

template <int N>
struct TPasswordSource {
  static TPasswordSlot& Slot() { return gPasswordSlots[N]; }
  static bool Count() {
    ++Slot().calls;
    if (tCallerSlot >= 0 && tCallerSlot != N) ++Slot().foreign;
    return !Slot().cancel;
  }
  // Writes the answer and a zero when they fit whether size counts characters or bytes.
  static plat::BOOL32 Write(char16_t* buf, int32_t size) {
    Slot().toldSize = size;
    if (Slot().fill) {
      if (!buf || size <= 0 || Slot().calls > 1) return 0;
      std::fill(buf, buf + (size - 1), u'7');
      buf[size - 1] = 0;
      return 1;
    }
    const std::u16string& a = Slot().answer;
    if (!buf || size < 0 || a.size() + 1 > static_cast<size_t>(size) / 2) return 0;
    std::copy(a.begin(), a.end(), buf);
    buf[a.size()] = 0;
    return 1;
  }
  static plat::BOOL32 ZRS_STDCALL Plain(char16_t* buf, int32_t size) { return Count() ? Write(buf, size) : 0; }
  static plat::BOOL32 ZRS_STDCALL Ex(const char16_t*, char16_t* buf, int32_t size) {
    return Count() ? Write(buf, size) : 0;
  }
  static plat::BOOL32 ZRS_STDCALL Ex2(const char16_t*, char16_t* buf, int32_t size, int32_t) {
    return Count() ? Write(buf, size) : 0;
  }

  // The one-time-password engines' host dialog: identifier, typed password, confirmation.
  static int32_t OTP_STDCALL OtpGet(TOTPPasswordInput* p) {
    std::snprintf(p->pswID, sizeof p->pswID, "OTP-%d", N);
    return 0;
  }
  static int32_t OTP_STDCALL OtpFree(TOTPPasswordInput*) { return 0; }
  static int32_t OTP_STDCALL OtpCheck(TOTPPasswordInput* p) {
    const std::string& want = Slot().registeredCert;
    return want.empty() || (p->PasswordCert && want == p->PasswordCert) ? 0 : 1;
  }
  static int32_t OTP_STDCALL OtpInput(TOTPPasswordInput* p, TOTPCheckPasswordCallBack check) {
    if (!Count()) return OTP_INPUT_CANCELLED;
    std::snprintf(p->psw, sizeof p->psw, "%s", plat::Utf16ToUtf8(Slot().answer).c_str());
    if (check(p) != 0) {
      static const char16_t kText[] = u"неверный пароль";
      std::memcpy(p->Error, kText, sizeof kText);
      return 2;
    }
    return 0;
  }
};

inline TPassRequestFunc PlainSource(int slot) {
  return slot == 0 ? &TPasswordSource<0>::Plain : slot == 1 ? &TPasswordSource<1>::Plain : &TPasswordSource<2>::Plain;
}
inline TPassRequestExFunc ExSource(int slot) {
  return slot == 0 ? &TPasswordSource<0>::Ex : slot == 1 ? &TPasswordSource<1>::Ex : &TPasswordSource<2>::Ex;
}
inline TPassRequestEx2Func Ex2Source(int slot) {
  return slot == 0 ? &TPasswordSource<0>::Ex2 : slot == 1 ? &TPasswordSource<1>::Ex2 : &TPasswordSource<2>::Ex2;
}

// ---- Helpers ------------------------------------------------------------------------------------

// The number of the parameter with that name (0 when the engine has none).
inline int32_t ParamNumber(TSignhubApi& api, void* e, std::u16string_view name) {
  std::u16string buf(static_cast<size_t>(std::max(api.GetMaxCryptoParamNameLength(e), 0)) + 1, u'\0');
  for (int32_t i = 1, n = api.GetCryptoParamNumber(e); i <= n; ++i) {
    std::fill(buf.begin(), buf.end(), u'\0');
    api.GetCryptoParamName(e, i, buf.data());
    if (plat::FromPtr16(buf.data()) == name) return i;
  }
  return 0;
}

// Runs a shell command in a folder; failures are the test's.
inline std::string ShellIn(const std::string& dir, const std::string& cmd, int* status = nullptr) {
  int st = -1;
  std::string out = ShellOutput("cd '" + dir + "' && " + cmd, &st);
  if (status)
    *status = st;
  else
    EXPECT_EQ(st, 0) << cmd << "\n" << out;
  return out;
}

// A request body in base64 as a PEM request file.
inline void WriteRequestPem(const std::string& path, const std::string& body) {
  if (body.find("-----BEGIN") != std::string::npos)
    WriteAll(path, body);
  else
    WriteAll(path, "-----BEGIN CERTIFICATE REQUEST-----\n" + body + "\n-----END CERTIFICATE REQUEST-----\n");
}

// A test CA made with `openssl` in <dir>/ca-<rsa|gost>: ca.pem, ca.key.
class TOpensslCa {
 public:
  TOpensslCa(std::string dir, bool gost) : dir_(std::move(dir)), gost_(gost) {}
  const std::string& Dir() const { return dir_; }
  std::string Engine() const { return gost_ ? " -engine gost" : ""; }
  std::string CertFile() const { return dir_ + "/ca.pem"; }
  // Each CA's name is its own (the test folder's): a CRL that a process-wide library keeps
  // from an earlier test never stands for this CA's.
  std::string Unit() const {
    std::string u = std::filesystem::path(dir_).parent_path().filename().string();
    for (char& ch : u)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    return u;
  }
  void Make() {
    std::filesystem::create_directories(dir_);
    const std::string key = gost_ ? "openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out ca.key"
                                  : "openssl genrsa -out ca.key 2048";
    ShellIn(dir_, key + " && openssl req" + Engine() +
                      " -new -x509 -key ca.key -days 30 -subj '/CN=Contract Test CA/O=Bank/OU=" + Unit() + "' -addext "
                      "basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign -out ca.pem");
  }
  // Issues a certificate for a PEM request; DER or PEM output.
  void Issue(const std::string& reqPem, const std::string& certOut, const std::string& serial, bool der) {
    ShellIn(dir_, "openssl x509" + Engine() + " -req -in '" + reqPem +
                      "' -CA ca.pem -CAkey ca.key -copy_extensions copy -days 30 -set_serial " + serial +
                      (der ? " -outform DER" : "") + " -out '" + certOut + "'");
  }
  // A CRL that revokes the certificate of a PEM file.
  void Revoke(const std::string& certPem, const std::string& crlOut) {
    WriteAll(dir_ + "/crl.cnf",
             "[ca]\ndefault_ca = c\n[c]\ndatabase = index.txt\ncrlnumber = crlnumber\ndefault_md = " +
                 std::string(gost_ ? "md_gost12_256" : "sha256") +
                 "\ndefault_crl_days = 30\ncertificate = ca.pem\nprivate_key = ca.key\n");
    ShellIn(dir_, ": > index.txt && echo 01 > crlnumber && openssl ca" + Engine() + " -config crl.cnf -batch -revoke '" +
                      certPem + "' 2>&1 && openssl ca" + Engine() + " -config crl.cnf -batch -gencrl -out '" + crlOut +
                      "' 2>&1");
  }

 private:
  std::string dir_;
  bool gost_;
};

// ---- The kits -----------------------------------------------------------------------------------

// How OpenSSL's tools check a signature of an engine.
enum class TSignatureForm { None, Cms, CmsGost };

// Options that belong to one engine object rather than to the wrapper objects share: the token
// the key must sit on, the extended-key-usage rule for signers, what a verification accepts, and
// a key file read for each signature.
enum class TObjectOption { TokenId, EkuRestriction, VerifyFlags, KeyFile };

// Two objects set apart in one option: the parameters (by name) each gets on top of the kit's,
// what SignData answers for each, and, when `verifies`, what VerifyData answers for each over a
// signature that the first object whose options let it sign made.
struct TApartCase {
  std::vector<std::pair<std::u16string, std::u16string>> params[2];
  int32_t signs[2] = {0, 0};
  bool verifies = false;
  int32_t verified[2] = {0, 0};
};

class TEngineKit {
 public:
  TEngineKit(TSignhubApi& api, std::string dir, std::u16string type)
      : api_(api), dir_(std::move(dir)), type_(std::move(type)) {}
  virtual ~TEngineKit() { CloseAll(); }
  TEngineKit(const TEngineKit&) = delete;
  TEngineKit& operator=(const TEngineKit&) = delete;

  const std::u16string& Type() const { return type_; }
  TSignhubApi& Api() { return api_; }
  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::u16string Path16(const std::string& rel) const { return plat::Utf8ToUtf16(Path(rel)); }

  // The stand-ins' homes and the folders the user's keys go to, before anything loads.
  virtual void Environment() {}
  // Libraries that hosts of this engine keep loaded to the end of the process: the engine leaves
  // its outside library's state alone at exit, and a loaded library keeps that state reachable.
  virtual std::vector<std::u16string> HeldLibraries() const { return {}; }
  void HoldLibraries() const {
    for (const std::u16string& lib : HeldLibraries())
      EXPECT_NE(plat::LoadLibrary(plat::GetExeDir() + lib), nullptr) << plat::Utf16ToUtf8(lib);
  }
  // What an administrator sets up before the user starts (soft tokens); Prepare does it unless
  // it was done already, by this process or another.
  virtual void Administer() {}
  void MarkAdministered() { administered_ = true; }
  // Key material from the empty folder; failures are the test's (check HasFatalFailure).
  virtual void Prepare() = 0;
  // Where the engine looks for partners' certificates ("" when it has no such folder).
  virtual std::string PartnerFolder() const { return ""; }
  // An engine object with the user's parameters, asking the password source of the slot.
  virtual void* Open(int slot) = 0;
  // The password the kit's keys take.
  virtual std::u16string Password() const { return u"Contract-1"; }
  // Whether signing asks for a password at all (keys without one, fixed signatures: no).
  virtual bool AsksPassword() const { return true; }
  // Whether one password callback serves the whole process: the first that any object of the
  // type handed its outside library, whichever object then asks.
  virtual bool OneCallbackPerProcess() const { return false; }
  // The folders where the engine or its stand-in keeps key files, containers, password checks
  // and PIN-protected objects (every file in them is secret).
  virtual std::vector<std::string> SecretFolders() const { return {}; }
  // The user's certificate as a PEM file ("" when the engine has none).
  virtual std::string UserCertPem() const { return ""; }
  virtual TSignatureForm SignatureForm() const { return TSignatureForm::None; }
  virtual std::string CaFile() const { return ""; }
  // The case that sets two objects apart in `option`, made ready after Prepare; false when the
  // engine has no such option.
  virtual bool Apart(TObjectOption, TApartCase&) { return false; }

  // A freshly opened object, closed with the kit.
  void* Track(void* e) {
    EXPECT_NE(e, nullptr) << plat::Utf16ToUtf8(type_);
    if (e) open_.push_back(e);
    return e;
  }
  void Close(void* e) {
    auto it = std::find(open_.begin(), open_.end(), e);
    if (it != open_.end()) open_.erase(it);
    if (e) api_.DoneCryptoEngine(e);
  }
  void CloseAll() {
    for (void* e : open_) api_.DoneCryptoEngine(e);
    open_.clear();
  }

  void Set(void* e, int32_t n, const std::u16string& v) {
    EXPECT_EQ(api_.SetCryptoParamValue(e, n, v.c_str()), 0) << plat::Utf16ToUtf8(type_) << " parameter " << n;
  }
  void SetNamed(void* e, std::u16string_view name, const std::u16string& v) {
    const int32_t n = ParamNumber(api_, e, name);
    EXPECT_NE(n, 0) << plat::Utf16ToUtf8(name);
    if (n) Set(e, n, v);
  }

  // The name of the ".key" file in a folder of the kit (a failure of the test when there is none).
  std::string KeyFileIn(const std::string& rel) const {
    std::string name;
    for (const auto& f : std::filesystem::directory_iterator(Path(rel)))
      if (f.path().extension() == ".key") name = f.path().filename().string();
    EXPECT_FALSE(name.empty()) << "no key file in " << Path(rel);
    return name;
  }

  // Signs into a buffer of the engine's maximal signature length.
  int32_t Sign(void* e, const std::string& data, std::string& sig) {
    sig.assign(static_cast<size_t>(std::max(api_.GetMaxSignatureLength(e), 0)), '\0');
    int32_t size = static_cast<int32_t>(sig.size());
    const int32_t rc = api_.SignData(e, data.data(), static_cast<int32_t>(data.size()), sig.data(), &size, u"");
    sig.resize(rc == 0 && size >= 0 && static_cast<size_t>(size) <= sig.size() ? static_cast<size_t>(size) : 0);
    return rc;
  }
  int32_t Verify(void* e, const std::string& data, const std::string& sig, std::u16string* signer = nullptr) {
    std::u16string uid(static_cast<size_t>(std::max(api_.GetMaxUIDLength(e), 0)) + 1, u'\0');
    const int32_t rc = api_.VerifyData(e, data.data(), static_cast<int32_t>(data.size()), sig.data(),
                                       static_cast<int32_t>(sig.size()), uid.data());
    if (signer) *signer = plat::FromPtr16(uid.data());
    return rc;
  }
  std::u16string ErrorText(void* e, int32_t code) {
    std::u16string buf(static_cast<size_t>(std::max(api_.GetMaxErrorStringLength(e), 0)) + 1, u'\0');
    api_.GetCryptoErrorString(e, code, buf.data());
    return plat::FromPtr16(buf.data());
  }

 protected:
  TSignhubApi& api_;
  std::string dir_;
  std::u16string type_;
  std::vector<void*> open_;
  bool administered_ = false;
};

// "OpenSSL": an RSA key generated by the engine (GenerateNewSEK) into the key folder, its
// request certified by the RSA test CA; PKCS#7 signatures (Sign mode 4).
class TOpenSslKit : public TEngineKit {
 public:
  TOpenSslKit(TSignhubApi& api, std::string dir) : TEngineKit(api, std::move(dir), u"OpenSSL"), ca_(Path("ca-rsa"), false) {}
  void Prepare() override {
    for (const char* d : {"keys", "abon", "ca", "crl"}) std::filesystem::create_directories(Path(d));
    ca_.Make();
    void* e = Open(0);
    ASSERT_EQ(api_.GenerateNewSEK(e), 0);
    Close(e);
    WriteRequestPem(Path("req.pem"), ReadAll(Path("new.req")));
    ca_.Issue(Path("req.pem"), Path("self.cer"), "0x00C0FFEE", true);
    ShellIn(dir_, "openssl x509 -inform DER -in self.cer -out self.pem");
    WriteAll(Path("ca/ca.cer"), ReadAll(ca_.CertFile()));
  }
  void* Open(int slot) override {
    void* e = Track(api_.InitCryptoEngine(u"OpenSSL"));
    if (!e) return nullptr;
    const std::pair<int, std::u16string> params[] = {
        {1, Path16("keys") + u"\\"}, {2, Path16("self.cer")}, {3, Path16("abon")},   {4, Path16("ca")},
        {5, Path16("crl")},          {20, Path16("new.req")}, {21, Path16("keys") + u"\\"}, {13, u"Contract User"},
        {22, u"4"}};
    for (const auto& [i, v] : params) Set(e, i, v);
    api_.SetPasswordRequestFunc(e, PlainSource(slot));
    return e;
  }
  std::vector<std::string> SecretFolders() const override { return {Path("keys")}; }
  std::string PartnerFolder() const override { return Path("abon"); }
  std::string UserCertPem() const override { return Path("self.pem"); }
  TSignatureForm SignatureForm() const override { return TSignatureForm::Cms; }
  bool Apart(TObjectOption option, TApartCase& c) override {
    if (option == TObjectOption::VerifyFlags) {
      // The CRL folder is what a verification consults; it names the wrapper, so the objects
      // do not share one. The second object's folder revokes the user's certificate.
      std::filesystem::create_directories(Path("crl-revoked"));
      ca_.Revoke(Path("self.pem"), Path("crl-revoked/revoked.crl"));
      c.params[1] = {{u"CRL dir", Path16("crl-revoked")}};
      c.verifies = true;
      c.verified[1] = -56;  // the certificate is revoked
      return true;
    }
    if (option != TObjectOption::KeyFile) return false;
    // Sign mode 5 names the key file in parameter 1 and reads it, asking for its pass phrase,
    // for every signature: the first object signs with the generated key's file, the second
    // names a file that is not there and cannot sign.
    WriteAll(Path("mode5.key"), ReadAll(Path("keys/" + KeyFileIn("keys"))));
    c.params[0] = {{u"User Secret key", Path16("mode5.key")}, {u"Sign mode", u"5"}};
    c.params[1] = {{u"User Secret key", Path16("absent.key")}, {u"Sign mode", u"5"}};
    c.signs[1] = -29;  // the key file cannot be read
    return true;
  }
  std::string CaFile() const override { return ca_.CertFile(); }

 private:
  TOpensslCa ca_;
};

// "ARD Token GOST": a soft token initialised by its administrator; the key pair and request made
// on the token by the engine (ExportObject 11), certified by the GOST test CA; PKCS#7 signatures.
class TArdKit : public TEngineKit {
 public:
  TArdKit(TSignhubApi& api, std::string dir) : TEngineKit(api, std::move(dir), u"ARD Token GOST"), ca_(Path("ca-gost"), true) {}
  void Environment() override {
    std::filesystem::create_directories(Path("p11"));
    setenv("ZRS_PKCS11_HOME", Path("p11").c_str(), 1);
    WriteAll(Path("p11/slots.conf"),
             "[slot]\nreader = Zr Rutoken ECP 0\nserial = 00A1B2C3\nkdf-iterations = 1000\n");
  }
  std::u16string Password() const override { return plat::Utf8ToUtf16(kSoftTokenUserPin); }
  void Administer() override {
    InitSoftTokens(plat::Utf16ToUtf8(plat::GetExeDir()) + "rtPKCS11ECP.so", {0});
    administered_ = true;
  }
  void Prepare() override {
    if (!administered_) Administer();
    if (::testing::Test::HasFatalFailure()) return;
    for (const char* d : {"ca", "abon"}) std::filesystem::create_directories(Path(d));
    ca_.Make();
    WriteAll(Path("ca/ca.cer"), ReadAll(ca_.CertFile()));
    void* e = Open(0);
    std::string req(10240, '\0');
    int32_t size = static_cast<int32_t>(req.size());
    ASSERT_EQ(api_.ExportObject(e, 11, nullptr, 0, 0, req.data(), &size), 0);
    req.resize(static_cast<size_t>(size));
    Close(e);
    WriteAll(Path("req.pem"), req);
    ca_.Issue(Path("req.pem"), Path("self.cer"), "0x77AA", true);
    ShellIn(dir_, "openssl x509 -inform DER -in self.cer -out self.pem");
  }
  void* Open(int slot) override {
    void* e = Track(api_.InitCryptoEngine(u"ARD Token GOST"));
    if (!e) return nullptr;
    api_.SetRootPath(e, plat::Utf8ToUtf16(dir_).c_str());
    const std::pair<int, const char16_t*> params[] = {
        {1, u"A1B2C3"},       {2, u"%ZrsRoot%/self.cer"}, {3, u"%ZrsRoot%/abon"}, {4, u"%ZrsRoot%/ca"},
        {8, u"00A1B2C3"},     {10, u"Contract User"},
        {24, u"RuToken ECP"}, {25, u"1"},                 {28, u"GOST2012(256)"}, {29, u"GOST2001"}, {27, u"0"}};
    for (const auto& [i, v] : params) Set(e, i, v);
    api_.SetPasswordRequestFunc(e, PlainSource(slot));
    return e;
  }
  std::vector<std::string> SecretFolders() const override { return {Path("p11")}; }
  // "Device ID" names the wrapper: the second object names a token that is not there and
  // cannot sign, while the first signs on the kit's token.
  bool Apart(TObjectOption option, TApartCase& c) override {
    if (option != TObjectOption::TokenId) return false;
    c.params[1] = {{u"Device ID", u"0BADBEEF"}};
    c.signs[1] = -12;  // no token has the serial
    return true;
  }
  std::string PartnerFolder() const override { return Path("abon"); }
  std::string UserCertPem() const override { return Path("self.pem"); }
  TSignatureForm SignatureForm() const override { return TSignatureForm::CmsGost; }
  std::string CaFile() const override { return ca_.CertFile(); }

 private:
  TOpensslCa ca_;
};

// "Ms Crypto API 2.0" (RSA provider) and "CryptoPro CSP/1.1" (its GOST provider) over the
// CryptoAPI stand-in: the key made by GenerateNewSEK as a password-protected disk key, the
// request certified by the test CA of the key's kind; PKCS#7 signatures.
class TCapiKit : public TEngineKit {
 public:
  TCapiKit(TSignhubApi& api, std::string dir, std::u16string type)
      : TEngineKit(api, std::move(dir), std::move(type)), gost_(type_ != u"Ms Crypto API 2.0"),
        ca_(Path(gost_ ? "ca-gost" : "ca-rsa"), gost_) {}
  void Environment() override {
    setenv("ZRS_CAPI_HOME", Path("capi").c_str(), 1);
    WriteAll(Path("capi/capi.ini"),
             "[Consent]\nRoot=yes\n[Providers]\nCrypto-Pro Cryptographic Service Provider=75\n");
  }
  void Prepare() override {
    for (const char* d : {"ca", "abon"}) std::filesystem::create_directories(Path(d));
    ca_.Make();
    WriteAll(Path("ca/ca.cer"), ReadAll(ca_.CertFile()));
    void* e = Open(0);
    ASSERT_EQ(api_.GenerateNewSEK(e), 0);
    Close(e);
    WriteRequestPem(Path("req.pem"), ReadAll(Path("new.req")));
    ca_.Issue(Path("req.pem"), Path("self.pem"), "0x4242", false);
    ShellIn(dir_, "cp self.pem self.cer");
  }
  void* Open(int slot) override {
    void* e = Track(api_.InitCryptoEngine(type_.c_str()));
    if (!e) return nullptr;
    if (!gost_) {
      SetNamed(e, u"Crypto Provider", u"Microsoft Enhanced RSA and AES Cryptographic Provider");
      SetNamed(e, u"Hash Algorithm", u"SHA-256 (2.16.840.1.101.3.4.2.1)");
      SetNamed(e, u"Encrypt Algorithm", u"AES-128 (2.16.840.1.101.3.4.1.2)");
      SetNamed(e, u"Key gen - Key Length", u"1024");
      SetNamed(e, u"Key gen - Request Type", u"1.2.840.113549.1.1.11");
    } else {
      SetNamed(e, u"Key gen - Request Type", u"1.2.643.2.2.3");
    }
    SetNamed(e, u"User certificate file", Path16("self.cer"));
    SetNamed(e, u"CA certificates dir", Path16("ca"));
    SetNamed(e, u"Abonents cerificates dir", Path16("abon"));
    SetNamed(e, u"Key gen - Common name", u"Contract User");
    SetNamed(e, u"Key gen - Request filename", Path16("new.req"));
    SetNamed(e, u"User UID Location", u"CN");
    SetNamed(e, u"Container Name Location", u"DISK:" + Path16("keys"));
    SetNamed(e, u"Key Usage OIDs", u"1.3.6.1.5.5.7.3.2");
    SetNamed(e, u"Secret Key Usage Types", u"digitalSignature;keyEncipherment");
    api_.SetPasswordRequestFunc(e, PlainSource(slot));
    return e;
  }
  std::vector<std::string> SecretFolders() const override { return {Path("keys"), Path("capi")}; }
  bool Apart(TObjectOption option, TApartCase& c) override {
    switch (option) {
      case TObjectOption::TokenId:
        // A disk key sits on no token: an object that expects one refuses to sign with 101.
        c.params[1] = {{u"Token ID", u"0BADBEEF"}};
        c.signs[1] = 101;
        return true;
      case TObjectOption::VerifyFlags:
        // Both objects consult a CRL that revokes the user's certificate (one wrapper); the
        // first checks its own certificate when signing and refuses, the second does not check
        // it and signs. Checking a signature consults the CRL for both.
        std::filesystem::create_directories(Path("crl-revoked"));
        ca_.Revoke(Path("self.pem"), Path("crl-revoked/revoked.crl"));
        for (auto& params : c.params) params = {{u"CRL dir", Path16("crl-revoked")}};
        c.params[0].push_back({u"Verify certificate on sign", u"Yes"});
        c.params[1].push_back({u"Verify certificate on sign", u"No"});
        c.signs[0] = 51;  // trust in the chain is revoked
        c.verifies = true;
        c.verified[0] = c.verified[1] = 51;
        return true;
      default:
        return false;
    }
  }
  std::string PartnerFolder() const override { return Path("abon"); }
  std::string UserCertPem() const override { return Path("self.pem"); }
  TSignatureForm SignatureForm() const override { return gost_ ? TSignatureForm::CmsGost : TSignatureForm::Cms; }
  std::string CaFile() const override { return ca_.CertFile(); }

 private:
  bool gost_;
  TOpensslCa ca_;
};

// "Message-PRO" and "M-Pro v2.x" over the mespro3 stand-in: a PSE store and GOST R 34.10-2012
// key made by GenerateNewSEK with its request, certified by the GOST test CA; CMS signatures.
class TMesproKit : public TEngineKit {
 public:
  TMesproKit(TSignhubApi& api, std::string dir, std::u16string type)
      : TEngineKit(api, std::move(dir), std::move(type)), ca_(Path("ca-gost"), true) {}
  void Environment() override { setenv("ZRS_MESPRO3_HOME", Path("mespro3").c_str(), 1); }
  std::vector<std::u16string> HeldLibraries() const override { return {u"mproeng.so", u"mespro3.so"}; }
  void Prepare() override {
    for (const char* d : {"ca", "certs"}) std::filesystem::create_directories(Path(d));
    ca_.Make();
    WriteAll(Path("ca/ca.cer"), ReadAll(ca_.CertFile()));
    void* e = Open(0);
    Set(e, 9, Path16("req.pem"));
    Set(e, 23, Path16("keys"));
    Set(e, 16, u"Contract User");
    Set(e, 28, u"6");
    SetNamed(e, u"Extended Key Usage", u"1.3.6.1.5.5.7.3.2,1.2.3.4");
    ASSERT_EQ(api_.GenerateNewSEK(e), 0);
    Close(e);
    ca_.Issue(Path("req.pem"), Path("certs/self.pem"), "0x5151", false);
  }
  void* Open(int slot) override {
    void* e = Track(api_.InitCryptoEngine(type_.c_str()));
    if (!e) return nullptr;
    const std::pair<int, std::u16string> params[] = {{1, Path16("certs/self.pem")}, {2, Path16("certs")},
                                                     {3, Path16("keys")},           {25, Path16("ca")},
                                                     {22, u"600"}};
    for (const auto& [i, v] : params) Set(e, i, v);
    api_.SetPasswordRequestFunc(e, PlainSource(slot));
    return e;
  }
  std::vector<std::string> SecretFolders() const override { return {Path("keys"), Path("mespro3")}; }
  bool Apart(TObjectOption option, TApartCase& c) override {
    switch (option) {
      case TObjectOption::EkuRestriction:
        // The certificate's usages are 1.3.6.1.5.5.7.3.2 and 1.2.3.4: whole items count, so
        // "1.2.3" lets the first object sign while the second refuses signing and checking.
        c.params[0] = {{u"Sign EKU restrictions", u"1.2.3"}};
        c.params[1] = {{u"Sign EKU restrictions", u"1.3.6.1.5.5.7.3.2"}};
        c.signs[1] = -132;
        c.verifies = true;
        c.verified[1] = -132;
        return true;
      case TObjectOption::VerifyFlags:
        // Both objects consult a CRL that revokes the user's certificate; the first checks its
        // certificate when signing and refuses, the second signs without checking its chain.
        std::filesystem::create_directories(Path("crl-revoked"));
        ca_.Revoke(Path("certs/self.pem"), Path("crl-revoked/revoked.crl"));
        for (auto& params : c.params) params = {{u"CRL directory", Path16("crl-revoked")}};
        c.params[1].push_back({u"Certificate verify flag on sign", u"9"});
        c.signs[0] = 23;  // the certificate is revoked
        return true;
      case TObjectOption::KeyFile: {
        // "Private key mode" 1: a key file names the key (and the wrapper); its store is the
        // folder above the file's own. The second object names a file that is not there.
        const std::string keyFile = KeyFileIn("keys");
        std::filesystem::create_directories(Path("keys/own"));
        WriteAll(Path("keys/own/" + keyFile), ReadAll(Path("keys/" + keyFile)));
        c.params[0] = {{u"Private key mode", u"1"}, {u"Private disk/directory", Path16("keys/own/" + keyFile)}};
        c.params[1] = {{u"Private key mode", u"1"}, {u"Private disk/directory", Path16("keys/own/absent.key")}};
        c.signs[1] = 1008;  // the secret key is not found
        return true;
      }
      default:
        return false;
    }
  }
  std::string PartnerFolder() const override { return Path("certs"); }
  std::string UserCertPem() const override { return Path("certs/self.pem"); }
  TSignatureForm SignatureForm() const override { return TSignatureForm::CmsGost; }
  std::string CaFile() const override { return ca_.CertFile(); }

 private:
  TOpensslCa ca_;
};

// "CryptoCom 32x" over the ccom stand-in: a key set on disk made by GenerateNewSSK with its
// public-key file, sealed under the password the library asks when it writes the set. Its keys
// carry no certificate; its signatures are its own. The library asks one callback for the whole
// process: the first any engine object handed it.
class TCryptoComKit : public TEngineKit {
 public:
  TCryptoComKit(TSignhubApi& api, std::string dir) : TEngineKit(api, std::move(dir), u"CryptoCom 32x") {}
  void Environment() override { setenv("ZRS_CCOM_HOME", Path("home").c_str(), 1); }
  std::vector<std::u16string> HeldLibraries() const override { return {u"ccomeng.so", u"ccom.so"}; }
  bool OneCallbackPerProcess() const override { return true; }
  void Prepare() override {
    std::filesystem::create_directories(Path("abonents"));
    void* e = Open(0);
    ASSERT_EQ(api_.GenerateNewSSK(e), 0);
    Close(e);
  }
  void* Open(int slot) override {
    void* e = Track(api_.InitCryptoEngine(u"CryptoCom 32x"));
    if (!e) return nullptr;
    api_.SetRootPath(e, plat::Utf8ToUtf16(dir_).c_str());
    const std::pair<int, const char16_t*> params[] = {
        {1, u"%ZrsRoot%self.pub"}, {2, u"%ZrsRoot%keys"}, {4, u"%ZrsRoot%abonents"}, {9, u"Contract User"},
        {18, u"%ZrsRoot%self.pub"}, {19, u"%ZrsRoot%keys"}, {6, u"Contract User"}};
    for (const auto& [i, v] : params) Set(e, i, v);
    api_.SetPasswordRequestFunc(e, PlainSource(slot));
    return e;
  }
  std::vector<std::string> SecretFolders() const override { return {Path("keys"), Path("home")}; }
};

// "myDSS": the user's certificate (RSA, from the test CA) imported (Import 13); its signature
// is a fixed text and needs no key.
class TMyDssKit : public TEngineKit {
 public:
  TMyDssKit(TSignhubApi& api, std::string dir) : TEngineKit(api, std::move(dir), u"myDSS"), ca_(Path("ca-rsa"), false) {}
  void Environment() override { setenv("ZRS_CAPI_HOME", Path("capi").c_str(), 1); }
  bool AsksPassword() const override { return false; }
  void Prepare() override {
    ca_.Make();
    ShellIn(dir_, "openssl req -new -newkey rsa:1024 -nodes -keyout user.key -subj '/CN=Contract User' -out req.pem");
    ca_.Issue(Path("req.pem"), Path("self.pem"), "0x00C0FFEE11", false);
    ShellIn(dir_, "openssl x509 -in self.pem -outform DER -out self.der");
    cert_ = ReadAll(Path("self.der"));
  }
  void* Open(int slot) override {
    void* e = Track(api_.InitCryptoEngine(u"myDSS"));
    if (!e) return nullptr;
    Set(e, 2, u"0");
    EXPECT_EQ(api_.Import(e, 13, 0, cert_.data(), static_cast<int32_t>(cert_.size())), 0);
    api_.SetPasswordRequestFunc(e, PlainSource(slot));
    return e;
  }
  std::string UserCertPem() const override { return Path("self.pem"); }

 private:
  TOpensslCa ca_;
  std::string cert_;
};

// "SMS", "Password", "eToken Pass": the user and the key's dates set, the host dialog's four
// callbacks imported (Import 15), and the certificate of the user's password registered (its
// ExportObject 28 imported as kind 11). Signatures are the engines' own.
class TOtpKit : public TEngineKit {
 public:
  TOtpKit(TSignhubApi& api, std::string dir, std::u16string type) : TEngineKit(api, std::move(dir), std::move(type)) {}
  std::u16string Password() const override { return u"271828"; }
  void Prepare() override {}
  void* Open(int slot) override {
    void* e = Track(api_.InitCryptoEngine(type_.c_str()));
    if (!e) return nullptr;
    Set(e, 1, u"12345");
    Set(e, 5, DayText(-1));
    Set(e, 6, DayText(365));
    switch (slot) {
      case 0: Install<0>(e); break;
      case 1: Install<1>(e); break;
      default: Install<2>(e); break;
    }
    Register(e, slot);
    return e;
  }
  // Registers the certificate of the user's password (made for the object's current user) as
  // the one the slot's password check accepts; the certificate's base64 text.
  std::string Register(void* e, int slot) {
    const std::string password = plat::Utf16ToUtf8(Password());
    int32_t size = 0;
    EXPECT_EQ(api_.ExportObject(e, 28, password.data(), static_cast<int32_t>(password.size()), 0, nullptr, &size), 0);
    std::string cert(static_cast<size_t>(std::max(size, 0)), '\0');
    EXPECT_EQ(api_.ExportObject(e, 28, password.data(), static_cast<int32_t>(password.size()), 0, cert.data(), &size), 0);
    cert.resize(static_cast<size_t>(std::clamp<int32_t>(size, 0, static_cast<int32_t>(cert.size()))));
    EXPECT_EQ(api_.Import(e, 11, 0, cert.data(), static_cast<int32_t>(cert.size())), 0);
    gPasswordSlots[std::clamp(slot, 0, 2)].registeredCert = cert;
    return cert;
  }

 private:
  template <int N>
  void Install(void* e) {
    using S = TPasswordSource<N>;
    EXPECT_EQ(api_.Import(e, 15, OTP_CALLBACK_GET_PASSWORD, reinterpret_cast<void*>(&S::OtpGet), 0), 0);
    EXPECT_EQ(api_.Import(e, 15, OTP_CALLBACK_FREE_PASSWORD, reinterpret_cast<void*>(&S::OtpFree), 0), 0);
    EXPECT_EQ(api_.Import(e, 15, OTP_CALLBACK_INPUT_PASSWORD, reinterpret_cast<void*>(&S::OtpInput), 0), 0);
    EXPECT_EQ(api_.Import(e, 15, OTP_CALLBACK_CHECK_PASSWORD, reinterpret_cast<void*>(&S::OtpCheck), 0), 0);
  }
};

// The eleven engine types of the system, in the order of their tables.
inline const std::vector<std::u16string>& EngineKitTypes() {
  static const std::vector<std::u16string> types = {
      u"OpenSSL",     u"ARD Token GOST", u"Ms Crypto API 2.0", u"CryptoPro CSP/1.1", u"Message-PRO", u"M-Pro v2.x",
      u"CryptoCom 32x", u"myDSS",         u"SMS",               u"Password",          u"eToken Pass"};
  return types;
}

inline std::unique_ptr<TEngineKit> MakeEngineKit(std::u16string_view type, TSignhubApi& api, const std::string& dir) {
  const std::u16string t(type);
  if (t == u"OpenSSL") return std::make_unique<TOpenSslKit>(api, dir);
  if (t == u"ARD Token GOST") return std::make_unique<TArdKit>(api, dir);
  if (t == u"Ms Crypto API 2.0" || t == u"CryptoPro CSP/1.1") return std::make_unique<TCapiKit>(api, dir, t);
  if (t == u"Message-PRO" || t == u"M-Pro v2.x") return std::make_unique<TMesproKit>(api, dir, t);
  if (t == u"CryptoCom 32x") return std::make_unique<TCryptoComKit>(api, dir);
  if (t == u"myDSS") return std::make_unique<TMyDssKit>(api, dir);
  if (t == u"SMS" || t == u"Password" || t == u"eToken Pass") return std::make_unique<TOtpKit>(api, dir, t);
  return nullptr;
}

}  // namespace zrs::testsupport
