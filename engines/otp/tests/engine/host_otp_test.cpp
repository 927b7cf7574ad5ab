// A host of the one-time-password engines that knows only signhub's exports and the public
// password record: it opens "SMS", "Password" and "eToken Pass", answers the four password
// callbacks from a script, signs and verifies, and checks every signature with the independent
// reference of otp_reference.h.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "framework/engine_entry_points.h"
#include "otp/otp_password_input.h"
#include "otp_reference.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"

namespace entry = zrs::engine_entry;

namespace {

// ---- The host's password dialog, scripted ---------------------------------------------------

struct HostScript {
  std::string pswID = "OTP-0001";
  std::string password = "271828";
  int32_t getResult = 0;
  std::u16string getError;
  int32_t inputResult = 0;
  std::u16string inputError;
  bool callCheck = true;
  std::string registeredCert;  // the check callback accepts only this certificate when set

  int getCalls = 0, freeCalls = 0, inputCalls = 0, checkCalls = 0, checkResult = -100;
  std::string otpType;
  std::u16string uid, visualAtGet, visualAtInput;
  std::string certAtCheck;
};

HostScript gHost;

void WriteError(TOTPPasswordInput* p, const std::u16string& text) {
  size_t n = std::min<size_t>(text.size(), 255);
  std::memcpy(p->Error, text.data(), 2 * n);
  p->Error[n] = 0;
}

int32_t OTP_STDCALL HostGetPassword(TOTPPasswordInput* p) {
  ++gHost.getCalls;
  gHost.otpType = p->otpType ? p->otpType : "";
  gHost.uid = p->UID ? p->UID : u"";
  gHost.visualAtGet = p->VisualInfo ? p->VisualInfo : u"";
  EXPECT_EQ(p->version, 1);
  EXPECT_EQ(p->SignTimeOut, 0);
  EXPECT_NE(p->CryptoEngine, nullptr);
  if (gHost.getResult != 0) {
    WriteError(p, gHost.getError);
    return gHost.getResult;
  }
  std::snprintf(p->pswID, sizeof p->pswID, "%s", gHost.pswID.c_str());
  return 0;
}

int32_t OTP_STDCALL HostFreePassword(TOTPPasswordInput*) {
  ++gHost.freeCalls;
  return 0;
}

int32_t OTP_STDCALL HostCheckPassword(TOTPPasswordInput* p) {
  ++gHost.checkCalls;
  gHost.certAtCheck = p->PasswordCert ? p->PasswordCert : "";
  if (!gHost.registeredCert.empty() && gHost.certAtCheck != gHost.registeredCert) return 1;
  return 0;
}

int32_t OTP_STDCALL HostInputPassword(TOTPPasswordInput* p, TOTPCheckPasswordCallBack check) {
  ++gHost.inputCalls;
  gHost.visualAtInput = p->VisualInfo ? p->VisualInfo : u"";
  std::snprintf(p->psw, sizeof p->psw, "%s", gHost.password.c_str());
  if (gHost.callCheck) {
    gHost.checkResult = check(p);
    if (gHost.checkResult != 0) {
      WriteError(p, u"неверный пароль");
      return 2;
    }
  }
  if (gHost.inputResult != 0) WriteError(p, gHost.inputError);
  return gHost.inputResult;
}

std::mutex gLogLock;
std::vector<std::u16string> gLog;
void ZRS_STDCALL CollectLog(const char16_t* text) {
  std::lock_guard<std::mutex> g(gLogLock);
  gLog.emplace_back(text);
}
bool Logged(std::u16string_view prefix) {
  std::lock_guard<std::mutex> g(gLogLock);
  for (const auto& l : gLog)
    if (l.starts_with(prefix)) return true;
  return false;
}

// ---- signhub, bound by name ------------------------------------------------------------------

struct Signhub {
  plat::HMODULE h = plat::LoadLibrary(plat::GetExeDir() + u"signhub.so");
  template <class Fn>
  Fn F(const char* name) {
    auto f = reinterpret_cast<Fn>(plat::GetProcAddress(h, name));
    if (!f) ADD_FAILURE() << "missing export " << name;
    return f;
  }
  using InitFn = void*(ZRS_STDCALL*)(const char16_t*);
  using DoneFn = void(ZRS_STDCALL*)(void*);
  using CallbackFn = void(ZRS_STDCALL*)(void(ZRS_STDCALL*)(const char16_t*));
  InitFn Init = F<InitFn>("InitCryptoEngine");
  DoneFn Done = F<DoneFn>("DoneCryptoEngine");
  CallbackFn SetDebug = F<CallbackFn>("SetCryptDebugCallBackProc");
  entry::SetCryptoParamValue SetParam = F<entry::SetCryptoParamValue>("SetCryptoParamValue");
  entry::SignData Sign = F<entry::SignData>("SignData");
  entry::VerifyData Verify = F<entry::VerifyData>("VerifyData");
  entry::VerifySignWOCheckValidity VerifyWO = F<entry::VerifySignWOCheckValidity>("VerifySignWOCheckValidity");
  entry::GetCryptoErrorString ErrorString = F<entry::GetCryptoErrorString>("GetCryptoErrorString");
  entry::Import Import = F<entry::Import>("Import");
  entry::ExportObject Export = F<entry::ExportObject>("ExportObject");
  entry::HashData Hash = F<entry::HashData>("HashData");
  entry::GetPureSign PureSign = F<entry::GetPureSign>("GetPureSign");
  entry::GetCurrentUserUID CurrentUID = F<entry::GetCurrentUserUID>("GetCurrentUserUID");
  entry::GetMaxSignatureLength MaxSignature = F<entry::GetMaxSignatureLength>("GetMaxSignatureLength");
  entry::GetMaxUIDLength MaxUID = F<entry::GetMaxUIDLength>("GetMaxUIDLength");
  entry::ClearCash ClearCash = F<entry::ClearCash>("ClearCash");
  entry::UpdateCertificateCash UpdateCash = F<entry::UpdateCertificateCash>("UpdateCertificateCash");
};

// "dd.mm.yyyy" of today (UTC) plus some days.
std::u16string Day(int offset) {
  std::time_t t = std::time(nullptr) + static_cast<std::time_t>(offset) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d.%m.%Y", &tm);
  return plat::Utf8ToUtf16(buf);
}

struct EngineKind {
  const char16_t* type;
  const char* tag;
  const char16_t* prefix;
};
const EngineKind kKinds[] = {{u"SMS", "SMS", u"PHONE:"}, {u"Password", "TANKEY", u"TANKEY:"},
                             {u"eToken Pass", "ETOKEN", u"ETOKEN:"}};

class OtpHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(s_.h, nullptr) << plat::Utf16ToUtf8(plat::GetLastErrorText());
    ASSERT_TRUE(ref_.DigestAvailable()) << "the GOST engine of OpenSSL is not available";
    gHost = HostScript{};
    s_.SetDebug(CollectLog);
  }
  void TearDown() override {
    for (void* e : open_) s_.Done(e);
    s_.SetDebug(nullptr);
  }

  // An engine with a user, key dates around today and the four callbacks.
  void* Open(const char16_t* type, const std::u16string& user = u"12345") {
    void* e = s_.Init(type);
    EXPECT_NE(e, nullptr);
    if (!e) return nullptr;
    open_.push_back(e);
    EXPECT_EQ(s_.SetParam(e, 1, user.c_str()), 0);
    EXPECT_EQ(s_.SetParam(e, 5, Day(-1).c_str()), 0);
    EXPECT_EQ(s_.SetParam(e, 6, Day(365).c_str()), 0);
    InstallCallbacks(e);
    return e;
  }
  void InstallCallbacks(void* e) {
    EXPECT_EQ(s_.Import(e, 15, OTP_CALLBACK_GET_PASSWORD, reinterpret_cast<void*>(&HostGetPassword), 0), 0);
    EXPECT_EQ(s_.Import(e, 15, OTP_CALLBACK_FREE_PASSWORD, reinterpret_cast<void*>(&HostFreePassword), 0), 0);
    EXPECT_EQ(s_.Import(e, 15, OTP_CALLBACK_INPUT_PASSWORD, reinterpret_cast<void*>(&HostInputPassword), 0), 0);
    EXPECT_EQ(s_.Import(e, 15, OTP_CALLBACK_CHECK_PASSWORD, reinterpret_cast<void*>(&HostCheckPassword), 0), 0);
  }

  // The certificate of a password, as the bank would register it (ExportObject 28).
  std::string Certificate(void* e, const std::string& password) {
    int32_t size = 0;
    EXPECT_EQ(s_.Export(e, 28, password.data(), static_cast<int32_t>(password.size()), 0, nullptr, &size), 0);
    std::string text(static_cast<size_t>(size), '\0');
    EXPECT_EQ(s_.Export(e, 28, password.data(), static_cast<int32_t>(password.size()), 0, text.data(), &size), 0);
    text.resize(static_cast<size_t>(size));
    return text;
  }
  int32_t Store(void* e, const std::string& cert) {
    return s_.Import(e, 11, 0, const_cast<char*>(cert.data()), static_cast<int32_t>(cert.size()));
  }

  int32_t Sign(void* e, const std::string& data, std::string& sig) {
    sig.assign(static_cast<size_t>(s_.MaxSignature(e)), '\0');
    int32_t size = static_cast<int32_t>(sig.size());
    int32_t rc = s_.Sign(e, data.data(), static_cast<int32_t>(data.size()), sig.data(), &size, u"");
    sig.resize(rc == 0 ? static_cast<size_t>(size) : 0);
    return rc;
  }
  int32_t Verify(void* e, const std::string& data, const std::string& sig, std::u16string* signer = nullptr,
                 bool checkStore = true) {
    std::vector<char16_t> uid(static_cast<size_t>(s_.MaxUID(e)) + 8, u'#');
    uid[0] = 0;
    auto fn = checkStore ? s_.Verify : s_.VerifyWO;
    int32_t rc = fn(e, data.data(), static_cast<int32_t>(data.size()), sig.data(), static_cast<int32_t>(sig.size()),
                    uid.data());
    // Nothing is written past the UID buffer that GetMaxUIDLength sizes.
    for (size_t i = static_cast<size_t>(s_.MaxUID(e)); i < uid.size(); ++i) EXPECT_EQ(uid[i], u'#');
    if (signer) *signer = uid.data();
    return rc;
  }
  std::u16string ErrorText(void* e, int32_t code) {
    char16_t buf[256] = {};
    s_.ErrorString(e, code, buf);
    return buf;
  }

  Signhub s_;
  otpref::Gost94 ref_;
  std::vector<void*> open_;
};

}  // namespace

TEST_F(OtpHost, EachTypeSignsAndVerifiesAndTheIndependentVerifierAgrees) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(plat::Utf16ToUtf8(k.type));
    gHost = HostScript{};
    void* e = Open(k.type);
    std::string cert = Certificate(e, gHost.password);
    ASSERT_EQ(Store(e, cert), 0);
    gHost.registeredCert = cert;

    const std::string data = "[]Платёж 100[]payment order body";
    std::string sig;
    ASSERT_EQ(Sign(e, data, sig), 0) << plat::Utf16ToUtf8(ErrorText(e, -2));
    EXPECT_EQ(gHost.otpType, k.tag);
    EXPECT_EQ(gHost.uid, std::u16string(k.prefix) + u"12345");
    EXPECT_EQ(gHost.checkCalls, 1);
    EXPECT_EQ(gHost.certAtCheck, cert);  // the check callback sees the typed password's certificate
    EXPECT_EQ(gHost.freeCalls, 0);

    std::u16string signer;
    EXPECT_EQ(Verify(e, data, sig, &signer), 0);
    EXPECT_EQ(signer, std::u16string(k.prefix) + u"12345");

    // The bytes alone verify under OpenSSL's GOST digest and BN arithmetic.
    EXPECT_TRUE(ref_.VerifyBuffer(data, sig));
    auto parsed = otpref::ParseSignature(sig);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->tag, k.tag);
    EXPECT_EQ(parsed->pswID, gHost.pswID);
    EXPECT_EQ(parsed->hashAlg, "GOST R 34.11-94");
    EXPECT_EQ(parsed->certText, cert);  // same password and parameters: the same certificate
    EXPECT_FALSE(ref_.VerifyBuffer(data + "x", sig));
  }
}

TEST_F(OtpHost, ErrorFlowsOfThePasswordCallbacks) {
  void* e = Open(u"SMS");
  const std::string data = "order 42";
  std::string sig;
  s_.SetDebug(CollectLog);

  struct Case {
    const char* name;
    void (*script)();
    int32_t expected;
    int gets, inputs, frees;
  } cases[] = {
      {"get-password fails", [] { gHost.getResult = 5, gHost.getError = u"нет связи"; }, -7, 1, 0, 0},
      {"empty pswID", [] { gHost.pswID = ""; }, -8, 1, 0, 0},
      {"cancelled", [] { gHost.callCheck = false, gHost.inputResult = 1; }, -10, 1, 1, 1},
      {"input fails", [] { gHost.callCheck = false, gHost.inputResult = 2, gHost.inputError = u"сбой"; }, -9, 1, 1, 0},
      {"empty password", [] { gHost.password = ""; }, -11, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gHost = HostScript{};
    c.script();
    EXPECT_EQ(Sign(e, data, sig), c.expected);
    EXPECT_EQ(gHost.getCalls, c.gets);
    EXPECT_EQ(gHost.inputCalls, c.inputs);
    EXPECT_EQ(gHost.freeCalls, c.frees);
  }
  EXPECT_TRUE(Logged(u"RequestPassword - error 5 to get password. нет связи"));

  // The texts carry the host's code and message.
  gHost = HostScript{};
  gHost.getResult = 5;
  gHost.getError = u"нет связи";
  EXPECT_EQ(Sign(e, data, sig), -7);
  EXPECT_EQ(ErrorText(e, -7), u"Ошибка #5 запроса пароля. нет связи");
  gHost = HostScript{};
  gHost.callCheck = false;
  gHost.inputResult = 2;
  gHost.inputError = u"сбой";
  EXPECT_EQ(Sign(e, data, sig), -9);
  EXPECT_EQ(ErrorText(e, -9), u"Ошибка ввода пароля. сбой");
  EXPECT_EQ(ErrorText(e, -10), u"Ввод пароля отменен пользователем.");
  EXPECT_EQ(ErrorText(e, -25), u"Пароль не подтвержден.");
  EXPECT_EQ(ErrorText(e, -1000), u"");
}

TEST_F(OtpHost, WrongPasswordIsRefusedByTheHostsCheck) {
  void* e = Open(u"Password");
  gHost.registeredCert = Certificate(e, "111111");
  gHost.password = "222222";
  std::string sig;
  EXPECT_EQ(Sign(e, "x", sig), -9);
  EXPECT_EQ(gHost.checkCalls, 1);
  EXPECT_NE(gHost.certAtCheck, gHost.registeredCert);
  EXPECT_EQ(ErrorText(e, -9), u"Ошибка ввода пароля. неверный пароль");
  EXPECT_TRUE(Logged(u"otpCheckPasswordCallBack - CheckPassword result=1"));

  gHost.password = "111111";
  EXPECT_EQ(Sign(e, "x", sig), 0);
  EXPECT_EQ(gHost.checkResult, 0);
}

TEST_F(OtpHost, MissingCallbacksAndParametersStopSigningEarly) {
  void* e = s_.Init(u"eToken Pass");
  ASSERT_NE(e, nullptr);
  open_.push_back(e);
  s_.SetParam(e, 1, u"7");
  s_.SetParam(e, 5, Day(-1).c_str());
  s_.SetParam(e, 6, Day(1).c_str());
  std::string sig;
  EXPECT_EQ(Sign(e, "x", sig), -6);  // no callbacks
  s_.Import(e, 15, OTP_CALLBACK_GET_PASSWORD, reinterpret_cast<void*>(&HostGetPassword), 0);
  s_.Import(e, 15, OTP_CALLBACK_INPUT_PASSWORD, reinterpret_cast<void*>(&HostInputPassword), 0);
  EXPECT_EQ(Sign(e, "x", sig), -6);  // no free callback
  EXPECT_EQ(gHost.getCalls, 0);
  s_.Import(e, 15, OTP_CALLBACK_FREE_PASSWORD, reinterpret_cast<void*>(&HostFreePassword), 0);
  EXPECT_EQ(s_.Import(e, 15, 9, reinterpret_cast<void*>(&HostFreePassword), 0), 0);  // unknown kind: ignored

  // Without a check callback the engine's check answers 0 and logs why.
  EXPECT_EQ(Sign(e, "x", sig), 0);
  EXPECT_TRUE(Logged(u"otpCheckPasswordCallBack - no CheckPassword assigned"));

  struct Case {
    int32_t param;
    std::u16string value;
    int32_t expected;
    int gets;
  } cases[] = {
      {2, u"2", -4, 0},                 // before any callback
      {3, u"GOST R 34.11-2012", -15, 0},
      {4, u"RSA", -16, 0},
      {1, u"", -22, 0},
      {1, std::u16string(97, u'9'), -13, 0},  // "ETOKEN:" + 97 digits does not fit 104 characters
      {5, u"", -23, 1},                 // after the password has been asked
      {5, u"31.12.2020", -24, 1},
      {5, u"31.02.2020", -24, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    void* f = Open(u"eToken Pass");
    s_.SetParam(f, 6, u"01.01.2020");
    s_.SetParam(f, 5, u"01.01.2020");
    s_.SetParam(f, c.param, c.value.c_str());
    gHost = HostScript{};
    gHost.callCheck = false;
    EXPECT_EQ(Sign(f, "x", sig), c.expected);
    EXPECT_EQ(gHost.getCalls, c.gets);
  }
  // Equal first and last days sign.
  void* g = Open(u"eToken Pass");
  s_.SetParam(g, 5, Day(0).c_str());
  s_.SetParam(g, 6, Day(0).c_str());
  EXPECT_EQ(Sign(g, "x", sig), 0);
}

TEST_F(OtpHost, StoreDecidesWhichSignaturesAreConfirmed) {
  void* e = Open(u"SMS", u"100");
  const std::string data = "transfer 5000";
  std::string sig;
  ASSERT_EQ(Sign(e, data, sig), 0);
  std::string cert = Certificate(e, gHost.password);

  // Empty store: the key is not known.
  std::u16string signer;
  EXPECT_EQ(Verify(e, data, sig, &signer), -17);
  EXPECT_EQ(signer, u"PHONE:100");
  EXPECT_EQ(Verify(e, data, sig, nullptr, false), 0);

  // The same password registered for another user does not vouch for this one.
  void* other = Open(u"SMS", u"200");
  ASSERT_EQ(Store(e, Certificate(other, gHost.password)), 0);
  EXPECT_EQ(Verify(e, data, sig), -17);

  // Registered, but outside its days.
  s_.SetParam(e, 5, u"01.01.2020");
  s_.SetParam(e, 6, u"31.12.2020");
  std::string expired = Certificate(e, gHost.password);
  ASSERT_EQ(Store(e, expired), 0);
  EXPECT_EQ(Verify(e, data, sig), -18);
  EXPECT_EQ(Verify(e, data, sig, nullptr, false), 0);
  EXPECT_TRUE(Logged(u"AddCertificateFromBuffer - " + plat::Utf8ToUtf16(expired)));

  // Within its days; the first matching certificate decides, so the store is reset first.
  s_.ClearCash(e);
  EXPECT_EQ(Verify(e, data, sig), -17);
  ASSERT_EQ(Store(e, cert), 0);
  EXPECT_EQ(Verify(e, data, sig), 0);
  EXPECT_EQ(s_.UpdateCash(e, u""), 0);  // clears the store as well
  EXPECT_EQ(Verify(e, data, sig), -17);

  // A signature from the future (validity starts tomorrow) is not confirmed either.
  s_.SetParam(e, 5, Day(1).c_str());
  s_.SetParam(e, 6, Day(2).c_str());
  ASSERT_EQ(Store(e, Certificate(e, gHost.password)), 0);
  EXPECT_EQ(Verify(e, data, sig), -18);

  // Bad certificates are refused.
  EXPECT_EQ(s_.Import(e, 11, 0, nullptr, 0), -13);
  EXPECT_EQ(Store(e, "!!!!"), -13);
  EXPECT_EQ(Store(e, otpref::Base64(otpref::PutInt(2) + "rest")), -21);
  EXPECT_EQ(Store(e, otpref::Base64(otpref::PutInt(1))), -20);
  EXPECT_EQ(Store(e, otpref::Base64("ab")), -20);
}

TEST_F(OtpHost, TamperedAndTruncatedSignaturesFail) {
  void* e = Open(u"Password");
  const std::string data = "pay 1 rouble";
  std::string sig;
  ASSERT_EQ(Sign(e, data, sig), 0);
  ASSERT_EQ(Store(e, Certificate(e, gHost.password)), 0);
  ASSERT_EQ(Verify(e, data, sig), 0);

  EXPECT_EQ(Verify(e, "pay 9 rouble", sig), -14);
  auto parsed = otpref::ParseSignature(sig);
  ASSERT_TRUE(parsed);
  // A changed byte in pswID, in the time or in s.
  for (size_t pos : {sig.find(gHost.pswID) + 1, sig.find(gHost.pswID) + gHost.pswID.size() + 3,
                     sig.size() - 3}) {
    std::string bad = sig;
    bad[pos] = static_cast<char>(bad[pos] == 'A' ? 'B' : 'A');
    EXPECT_EQ(Verify(e, data, bad), -14) << pos;
  }
  // Cut anywhere before the end of the last field.
  for (size_t len : {size_t{1}, size_t{4}, size_t{20}, sig.size() / 2, sig.size() - 1}) {
    EXPECT_EQ(Verify(e, data, sig.substr(0, len)), -12) << len;
  }
  // Extra bytes after the last field are ignored.
  EXPECT_EQ(Verify(e, data, sig + "trailing"), 0);
  // The signature is read within its size even when the buffer holds more.
  std::string longer = sig;
  longer[longer.size() - 1] = 'x';
  EXPECT_EQ(s_.Verify(e, data.data(), static_cast<int32_t>(data.size()), longer.data(),
                      static_cast<int32_t>(longer.size()) - 1, std::vector<char16_t>(200).data()),
            -12);

  // A signature whose certificate is not readable, or has another version.
  std::string noCert = otpref::SignatureBuffer("TANKEY", parsed->uid, parsed->pswID, parsed->timeBytes, "@@@@",
                                               otpref::BnFromBytes({1}).get(), otpref::BnFromBytes({1}).get());
  EXPECT_EQ(Verify(e, data, noCert), -13);
  std::string v2 = otpref::SignatureBuffer("TANKEY", parsed->uid, parsed->pswID, parsed->timeBytes,
                                           otpref::Base64(otpref::PutInt(2)), otpref::BnFromBytes({1}).get(),
                                           otpref::BnFromBytes({1}).get());
  EXPECT_EQ(Verify(e, data, v2), -21);
}

TEST_F(OtpHost, IndependentlyMadeSignaturesVerifyAndLongUIDsAreRefused) {
  void* e = Open(u"eToken Pass");
  const std::string data = "statement";
  const std::string psw = "abc";
  otptest::Bn y = ref_.PublicKey(psw);
  int32_t today = 0;
  {
    // Day number of today from the engine's own certificate.
    auto c = otpref::ParseCertificate(Certificate(e, psw));
    ASSERT_TRUE(c);
    today = c->from + 1;
  }
  auto make = [&](const std::u16string& uid, const BIGNUM* rBelow) {
    std::string timeBytes(8, '\0');
    double t = 45000.5;
    std::memcpy(timeBytes.data(), &t, 8);
    std::string cert = otpref::CertificateText(uid, today - 1, today + 1, y.get());
    otpref::Signature s;
    s.uid = uid;
    s.pswID = "77";
    s.timeBytes = timeBytes;
    otptest::Bn r, sv;
    ref_.Sign(ref_.Digest(otpref::Blob(data, s)), psw, r, sv, rBelow);
    return std::make_pair(otpref::SignatureBuffer("ETOKEN", uid, "77", timeBytes, cert, r.get(), sv.get()),
                          cert);
  };

  auto [sig, cert] = make(u"ETOKEN:42", nullptr);
  ASSERT_EQ(Store(e, cert), 0);
  std::u16string signer;
  EXPECT_EQ(Verify(e, data, sig, &signer), 0);
  EXPECT_EQ(signer, u"ETOKEN:42");

  // A UID of GetMaxUIDLength characters does not fit with its terminator: refused, nothing written past.
  auto [longSig, longCert] = make(std::u16string(104, u'U'), nullptr);
  EXPECT_EQ(Verify(e, data, longSig, nullptr, false), -13);
  auto [fitSig, fitCert] = make(std::u16string(103, u'U'), nullptr);
  EXPECT_EQ(Verify(e, data, fitSig, &signer, false), 0);
  EXPECT_EQ(signer.size(), 103u);

  // A short r is padded on the left in the pure signature.
  otptest::Bn bound(BN_new());
  BN_lshift(bound.get(), BN_value_one(), 248);
  auto [shortSig, shortCert] = make(u"ETOKEN:42", bound.get());
  EXPECT_EQ(Verify(e, data, shortSig), 0);
  auto parsed = otpref::ParseSignature(shortSig);
  ASSERT_TRUE(parsed);
  otpref::Bytes rBytes = otpref::FromRadix64(parsed->r), sBytes = otpref::FromRadix64(parsed->s);
  ASSERT_LT(rBytes.size(), 32u);
  uint8_t pure[64];
  int32_t size = 64;
  ASSERT_EQ(s_.PureSign(e, shortSig.data(), static_cast<int32_t>(shortSig.size()), 1, pure, &size), 0);
  ASSERT_EQ(size, 64);
  otpref::Bytes expected(64, 0);
  std::copy(rBytes.begin(), rBytes.end(), expected.begin() + (32 - rBytes.size()));
  std::copy(sBytes.begin(), sBytes.end(), expected.begin() + (64 - sBytes.size()));
  EXPECT_EQ(otpref::Bytes(pure, pure + 64), expected);
}

TEST_F(OtpHost, HashDataGivesHexBase64AndBytes) {
  void* e = Open(u"SMS");
  struct Case {
    std::string message;
    const char* hex;
  } cases[] = {
      {"abc", "B285056DBF18D7392D7677369524DD14747459ED8143997E163B2986F92FD42C"},
      {"message digest", "BC6041DD2AA401EBFA6E9886734174FEBDB4729AA972D60F549AC39B29721BA0"},
      {"", "981E5F3CA30C841487830F84FB433E13AC1101569B9C13584AC483234CD656C0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const char* buf = c.message.empty() ? "" : c.message.data();
    int32_t size = 0;
    ASSERT_EQ(s_.Hash(e, buf, static_cast<int32_t>(c.message.size()), 2, nullptr, &size), 0);
    ASSERT_EQ(size, 64);
    std::string hex(64, '\0');
    ASSERT_EQ(s_.Hash(e, buf, static_cast<int32_t>(c.message.size()), 2, hex.data(), &size), 0);
    EXPECT_EQ(hex, c.hex);

    otpref::Bytes raw(32);
    size = 32;
    ASSERT_EQ(s_.Hash(e, buf, static_cast<int32_t>(c.message.size()), 0, raw.data(), &size), 0);
    // The GOST engine of OpenSSL disagrees with the standard on the empty message only.
    if (!c.message.empty()) EXPECT_EQ(raw, ref_.Digest(c.message));

    std::string b64(44, '\0');
    size = 43;
    EXPECT_EQ(s_.Hash(e, buf, static_cast<int32_t>(c.message.size()), 1, b64.data(), &size), -13);
    EXPECT_EQ(size, 44);
    ASSERT_EQ(s_.Hash(e, buf, static_cast<int32_t>(c.message.size()), 1, b64.data(), &size), 0);
    EXPECT_EQ(b64, otpref::Base64(std::string(raw.begin(), raw.end())));
  }
  s_.SetParam(e, 3, u"SHA-1");
  int32_t size = 64;
  EXPECT_EQ(s_.Hash(e, "abc", 3, 2, nullptr, &size), -15);
}

TEST_F(OtpHost, VisualTextReachesTheCallbacks) {
  void* e = Open(u"SMS");
  std::string sig;
  struct Case {
    std::string data;
    std::u16string atGet, atInput;
  } cases[] = {
      {"[]Confirm///SMS///code 12[]payload", u"Confirm///SMS///code 12", u"Confirm"},
      {"[]Pay 100[]rest", u"Pay 100", u"Pay 100"},
      {"[][]x", u"[][]x", u"[][]x"},
      {"plain \xCF\xEB\xE0\xF2\xE5\xE6", u"plain Платеж", u"plain Платеж"},  // code page 1251
      {"[]<?ENCODING=\"utf-8\"?>Сумма[]z", u"Сумма", u"Сумма"},
      {"[]<?encoding=\"UTF-8\"?>\xCF\xEB[]z", u"Пл", u"Пл"},  // not UTF-8: read as code page 1251
      {"///SMS///hidden", u"///SMS///hidden", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    gHost = HostScript{};
    ASSERT_EQ(Sign(e, c.data, sig), 0);
    EXPECT_EQ(gHost.visualAtGet, c.atGet);
    EXPECT_EQ(gHost.visualAtInput, c.atInput);
  }
}

TEST_F(OtpHost, ReportsCertificatesAndPureSignatures) {
  void* e = Open(u"eToken Pass", u"7");
  const std::string data = "report me";
  std::string sig;
  ASSERT_EQ(Sign(e, data, sig), 0);
  std::string cert = Certificate(e, gHost.password);
  auto parsed = otpref::ParseSignature(sig);
  ASSERT_TRUE(parsed);
  const int32_t n = static_cast<int32_t>(sig.size());

  // The signer's UID: sizes with the terminator on a query, without after the copy.
  int32_t size = 0;
  ASSERT_EQ(s_.Export(e, 7, sig.data(), n, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 18);
  std::vector<char16_t> uid(9, u'#');
  size = 17;
  EXPECT_EQ(s_.Export(e, 7, sig.data(), n, 0, uid.data(), &size), -13);
  EXPECT_EQ(size, 18);
  EXPECT_EQ(uid[0], u'#');
  ASSERT_EQ(s_.Export(e, 7, sig.data(), n, 0, uid.data(), &size), 0);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(std::u16string(uid.data()), u"ETOKEN:7");

  // The certificate inside the signature, terminated.
  ASSERT_EQ(s_.Export(e, 19, sig.data(), n, 0, nullptr, &size), 0);
  EXPECT_EQ(size, static_cast<int32_t>(cert.size()) + 1);
  std::string fromSign(static_cast<size_t>(size), '#');
  ASSERT_EQ(s_.Export(e, 19, sig.data(), n, 0, fromSign.data(), &size), 0);
  EXPECT_EQ(size, static_cast<int32_t>(cert.size()));
  EXPECT_EQ(fromSign, cert + '\0');

  // Key report of a certificate.
  auto c = otpref::ParseCertificate(cert);
  ASSERT_TRUE(c);
  ASSERT_EQ(s_.Export(e, 14, cert.data(), static_cast<int32_t>(cert.size()), 0, nullptr, &size), 0);
  std::u16string keyReport(static_cast<size_t>(size) / 2, u'\0');
  ASSERT_EQ(s_.Export(e, 14, cert.data(), static_cast<int32_t>(cert.size()), 0, keyReport.data(), &size), 0);
  std::u16string head = u"UID=ETOKEN:7\r\nPKeyAlg=GOST R 34.10-94\r\nNotBefore=" + Day(-1) + u"\r\nNotAfter=" +
                        Day(365) + u"\r\nPKey=\r\n";
  EXPECT_TRUE(keyReport.starts_with(head)) << plat::Utf16ToUtf8(keyReport);
  EXPECT_TRUE(keyReport.ends_with(u"\r\n\r\n"));
  otpref::Bytes key = otpref::FromRadix64(c->keyRadix64);
  std::string firstLine;
  for (size_t i = 0; i < 32 && i < key.size(); ++i) {
    char hx[3];
    std::snprintf(hx, sizeof hx, "%02X", key[i]);
    if (i && i % 2 == 0) firstLine += ' ';
    firstLine += hx;
  }
  EXPECT_TRUE(keyReport.substr(head.size()).starts_with(plat::Utf8ToUtf16(firstLine)));

  // Signature report, without and with the certificate.
  uint8_t pure[64];
  size = 64;
  ASSERT_EQ(s_.PureSign(e, sig.data(), n, 1, pure, &size), 0);
  std::string pureHex;
  for (int i = 0; i < 64; ++i) {
    char hx[3];
    std::snprintf(hx, sizeof hx, "%02X", pure[i]);
    if (i == 32) pureHex += ' ';
    pureHex += hx;
  }
  for (int32_t flags : {0, 1}) {
    ASSERT_EQ(s_.Export(e, 30, sig.data(), n, flags, nullptr, &size), 0);
    std::u16string report(static_cast<size_t>(size) / 2, u'\0');
    ASSERT_EQ(s_.Export(e, 30, sig.data(), n, flags, report.data(), &size), 0);
    EXPECT_TRUE(report.starts_with(u"SignType=ETOKEN\r\nUID=ETOKEN:7\r\nSignTime=")) << plat::Utf16ToUtf8(report);
    EXPECT_NE(report.find(u" (GMT)\r\nHashAlg=GOST R 34.11-94\r\nPswID=OTP-0001\r\nSignData=" +
                          plat::Utf8ToUtf16(pureHex)),
              std::u16string::npos);
    if (flags == 0) {
      EXPECT_TRUE(report.ends_with(plat::Utf8ToUtf16(pureHex)));
    } else {
      EXPECT_TRUE(report.ends_with(u"\r\n\r\n"));
      EXPECT_NE(report.find(u"\r\nPKeyAlg=GOST R 34.10-94\r\n"), std::u16string::npos);
    }
  }

  // The pure signature as text, and the size-query protocol.
  ASSERT_EQ(s_.PureSign(e, sig.data(), n, 2, nullptr, &size), 0);
  EXPECT_EQ(size, 256);  // 128 hex digits in UTF-16
  std::u16string hexText(128, u'\0');
  ASSERT_EQ(s_.PureSign(e, sig.data(), n, 2, hexText.data(), &size), 0);
  pureHex.erase(64, 1);
  EXPECT_EQ(hexText, plat::Utf8ToUtf16(pureHex));
  size = 63;
  EXPECT_EQ(s_.PureSign(e, sig.data(), n, 1, pure, &size), -13);
  EXPECT_EQ(s_.PureSign(e, sig.data(), 0, 1, pure, &size), -13);

  // Inputs that are missing or not signatures.
  EXPECT_EQ(s_.Export(e, 30, nullptr, 0, 0, nullptr, &size), -13);
  EXPECT_EQ(s_.Export(e, 7, "xx", 2, 0, nullptr, &size), -12);
  EXPECT_EQ(s_.Export(e, 14, "", 0, 0, nullptr, &size), -13);
}

TEST_F(OtpHost, ReplacingThePasswordIdentifierKeepsOnlyAnEqualOne) {
  void* e = Open(u"SMS");
  const std::string data = "replace";
  std::string sig;
  ASSERT_EQ(Sign(e, data, sig), 0);
  ASSERT_EQ(Store(e, Certificate(e, gHost.password)), 0);
  const int32_t maxSize = s_.MaxSignature(e);

  for (const std::string& id : {std::string("OTP-0001"), std::string("OTP-0002-LONGER")}) {
    std::string buf = sig;
    buf.resize(static_cast<size_t>(maxSize));
    int32_t size = static_cast<int32_t>(sig.size());
    ASSERT_EQ(s_.Export(e, 29, id.data(), static_cast<int32_t>(id.size()), 0, buf.data(), &size), 0);
    buf.resize(static_cast<size_t>(size));
    auto parsed = otpref::ParseSignature(buf);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->pswID, id);
    EXPECT_EQ(Verify(e, data, buf), id == gHost.pswID ? 0 : -14);
  }
  std::string buf = sig;
  int32_t size = static_cast<int32_t>(sig.size());
  EXPECT_EQ(s_.Export(e, 29, "A", 1, 1, buf.data(), &size), -13);  // flags must be 0
}

TEST_F(OtpHost, ASignatureOfOneLibraryVerifiesInAnother) {
  void* pwd = Open(u"Password");
  void* tok = Open(u"eToken Pass");
  const std::string data = "cross";
  std::string sig;
  ASSERT_EQ(Sign(pwd, data, sig), 0);
  EXPECT_EQ(Verify(tok, data, sig), -17);
  ASSERT_EQ(Store(tok, Certificate(pwd, gHost.password)), 0);
  std::u16string signer;
  EXPECT_EQ(Verify(tok, data, sig, &signer), 0);
  EXPECT_EQ(signer, u"TANKEY:12345");
  int32_t size = 0;
  ASSERT_EQ(s_.Export(tok, 30, sig.data(), static_cast<int32_t>(sig.size()), 0, nullptr, &size), 0);
  std::u16string report(static_cast<size_t>(size) / 2, u'\0');
  ASSERT_EQ(s_.Export(tok, 30, sig.data(), static_cast<int32_t>(sig.size()), 0, report.data(), &size), 0);
  EXPECT_TRUE(report.starts_with(u"SignType=TANKEY\r\n"));
}

TEST_F(OtpHost, CurrentUIDAndCheckedUID) {
  void* e = Open(u"SMS");
  std::vector<char16_t> uid(120, u'#');
  ASSERT_EQ(s_.CurrentUID(e, uid.data()), 0);
  EXPECT_EQ(std::u16string(uid.data()), u"PHONE:12345");

  int32_t size = 0;
  ASSERT_EQ(s_.Export(e, 20, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 208);
  size = 207;
  EXPECT_EQ(s_.Export(e, 20, nullptr, 0, 0, uid.data(), &size), -13);
  EXPECT_EQ(size, 208);
  size = 208;
  ASSERT_EQ(s_.Export(e, 20, nullptr, 0, 0, uid.data(), &size), 0);
  EXPECT_EQ(size, 22);

  // A User ID whose UID does not fit is refused without writing past the buffer.
  s_.SetParam(e, 1, std::u16string(98, u'1').c_str());
  std::fill(uid.begin(), uid.end(), u'#');
  EXPECT_EQ(s_.CurrentUID(e, uid.data()), -13);
  EXPECT_EQ(uid[0], u'#');
  s_.SetParam(e, 1, std::u16string(97, u'1').c_str());
  ASSERT_EQ(s_.CurrentUID(e, uid.data()), 0);
  EXPECT_EQ(std::u16string(uid.data()).size(), 103u);
  EXPECT_EQ(uid[104], u'#');
  s_.SetParam(e, 1, u"");
  EXPECT_EQ(s_.CurrentUID(e, uid.data()), -22);
  EXPECT_EQ(ErrorText(e, -22), u"Не задан идентификатор.");
}
