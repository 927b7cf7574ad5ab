#pragma once
// The test host of the one-time-password engines: it knows only signhub's exports and the
// public password record, and answers the four password callbacks from a script.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "framework/engine_entry_points.h"
#include "signhub/signhub_binding.h"
#include "otp/otp_password_input.h"
#include "otp_reference.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "testsupport/day_text.h"
#include "testsupport/debug_log.h"
#include "testsupport/signhub_host.h"

namespace otphost {

namespace entry = zrs::engine_entry;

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

inline HostScript gHost;

inline void WriteError(TOTPPasswordInput* p, const std::u16string& text) {
  size_t n = std::min<size_t>(text.size(), 255);
  std::memcpy(p->Error, text.data(), 2 * n);
  p->Error[n] = 0;
}

inline int32_t OTP_STDCALL HostGetPassword(TOTPPasswordInput* p) {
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

inline int32_t OTP_STDCALL HostFreePassword(TOTPPasswordInput*) {
  ++gHost.freeCalls;
  return 0;
}

inline int32_t OTP_STDCALL HostCheckPassword(TOTPPasswordInput* p) {
  ++gHost.checkCalls;
  gHost.certAtCheck = p->PasswordCert ? p->PasswordCert : "";
  if (!gHost.registeredCert.empty() && gHost.certAtCheck != gHost.registeredCert) return 1;
  return 0;
}

inline int32_t OTP_STDCALL HostInputPassword(TOTPPasswordInput* p, TOTPCheckPasswordCallBack check) {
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

using Log = zrs::testsupport::TDebugLogCollector<>;
constexpr auto CollectLog = &Log::Sink;
inline bool Logged(std::u16string_view prefix) { return Log::StartsWith(prefix); }

// signhub as a caller binds it, from the program's folder; the engine libraries stay loaded
// for the process.
struct Signhub : zrs::testsupport::TSignhubHost {
  Signhub() : TSignhubHost(KeepLoaded) {}
};

// "dd.mm.yyyy" of today (UTC) plus some days.
inline std::u16string Day(int offset) { return zrs::testsupport::DayText(offset); }

struct EngineKind {
  const char16_t* type;
  const char* tag;
  const char16_t* prefix;
};
inline const EngineKind kKinds[] = {{u"SMS", "SMS", u"PHONE:"}, {u"Password", "TANKEY", u"TANKEY:"},
                             {u"eToken Pass", "ETOKEN", u"ETOKEN:"}};

class OtpHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(s_.h, nullptr) << plat::Utf16ToUtf8(plat::GetLastErrorText());
    ASSERT_TRUE(ref_.DigestAvailable()) << "the GOST engine of OpenSSL is not available";
    gHost = HostScript{};
    s_.SetCryptDebugCallBackProc(CollectLog);
  }
  void TearDown() override {
    for (void* e : open_) s_.DoneCryptoEngine(e);
    s_.SetCryptDebugCallBackProc(nullptr);
  }

  // An engine with a user, key dates around today and the four callbacks.
  void* Open(const char16_t* type, const std::u16string& user = u"12345") {
    void* e = s_.InitCryptoEngine(type);
    EXPECT_NE(e, nullptr);
    if (!e) return nullptr;
    open_.push_back(e);
    EXPECT_EQ(s_.SetCryptoParamValue(e, 1, user.c_str()), 0);
    EXPECT_EQ(s_.SetCryptoParamValue(e, 5, Day(-1).c_str()), 0);
    EXPECT_EQ(s_.SetCryptoParamValue(e, 6, Day(365).c_str()), 0);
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
    EXPECT_EQ(s_.ExportObject(e, 28, password.data(), static_cast<int32_t>(password.size()), 0, nullptr, &size), 0);
    std::string text(static_cast<size_t>(size), '\0');
    EXPECT_EQ(s_.ExportObject(e, 28, password.data(), static_cast<int32_t>(password.size()), 0, text.data(), &size), 0);
    text.resize(static_cast<size_t>(size));
    return text;
  }
  int32_t Store(void* e, const std::string& cert) {
    return s_.Import(e, 11, 0, const_cast<char*>(cert.data()), static_cast<int32_t>(cert.size()));
  }

  int32_t Sign(void* e, const std::string& data, std::string& sig) {
    sig.assign(static_cast<size_t>(s_.GetMaxSignatureLength(e)), '\0');
    int32_t size = static_cast<int32_t>(sig.size());
    int32_t rc = s_.SignData(e, data.data(), static_cast<int32_t>(data.size()), sig.data(), &size, u"");
    sig.resize(rc == 0 ? static_cast<size_t>(size) : 0);
    return rc;
  }
  int32_t Verify(void* e, const std::string& data, const std::string& sig, std::u16string* signer = nullptr,
                 bool checkStore = true) {
    std::vector<char16_t> uid(static_cast<size_t>(s_.GetMaxUIDLength(e)) + 8, u'#');
    uid[0] = 0;
    auto fn = checkStore ? s_.VerifyData : s_.VerifySignWOCheckValidity;
    int32_t rc = fn(e, data.data(), static_cast<int32_t>(data.size()), sig.data(), static_cast<int32_t>(sig.size()),
                    uid.data());
    // Nothing is written past the UID buffer that GetMaxUIDLength sizes.
    for (size_t i = static_cast<size_t>(s_.GetMaxUIDLength(e)); i < uid.size(); ++i) EXPECT_EQ(uid[i], u'#');
    if (signer) *signer = uid.data();
    return rc;
  }
  std::u16string ErrorText(void* e, int32_t code) {
    char16_t buf[256] = {};
    s_.GetCryptoErrorString(e, code, buf);
    return buf;
  }

  Signhub s_;
  otpref::Gost94 ref_;
  std::vector<void*> open_;
};

}  // namespace otphost
