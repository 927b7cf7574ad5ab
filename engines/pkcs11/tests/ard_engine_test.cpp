// The engine object: parameters and their infos, error texts, fixed exports and how engine
// objects share token wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ce_altok.h"
#include "platform/text.h"

namespace zrs {
namespace {

std::u16string ErrorText(TARDTokenEngine& e, int32_t code) {
  std::u16string buf(size_t(e.GetMaxErrorStringLength()), u'x');
  e.GetCryptoErrorString(code, buf.data());
  return plat::FromPtr16(buf.c_str());
}

TEST(ArdEngine, ParamInfos) {
  TARDTokenEngine e;
  int32_t kind = 0, len = 0;
  ASSERT_EQ(e.GetParamInfo(24, kind, nullptr, len), 0);
  EXPECT_EQ(kind, 7);
  EXPECT_EQ(len, 40);
  std::u16string info(40, u'\0');
  ASSERT_EQ(e.GetParamInfo(24, kind, info.data(), len), 0);
  EXPECT_EQ(plat::FromPtr16(info.c_str()), u"eToken GOST / JaCarta GOST\r\nRuToken ECP");
  EXPECT_EQ(e.GetParamInfo(0, kind, nullptr, len), -21);
  EXPECT_EQ(e.GetParamInfo(32, kind, nullptr, len), -21);
  char16_t small[2];
  len = 2;
  EXPECT_EQ(e.GetParamInfo(1, kind, small, len), -5);
  EXPECT_EQ(len, 3);
  ASSERT_EQ(e.GetParamInfo(5, kind, nullptr, len), 0);
  EXPECT_EQ(kind, 4);
}

TEST(ArdEngine, ParameterReading) {
  TARDTokenEngine e;
  ASSERT_EQ(e.SetCryptoParamValue(6, u"abc"), 0);
  ASSERT_EQ(e.SetCryptoParamValue(11, u"Russia"), 0);
  ASSERT_EQ(e.SetCryptoParamValue(16, u"   "), 0);
  ASSERT_EQ(e.SetCryptoParamValue(7, u"$10"), 0);
  ard::TUserParam p;
  e.FillUserParams(p);
  EXPECT_EQ(p.LRK_TO, 60);
  EXPECT_EQ(p.LOK_TO, 16);
  EXPECT_EQ(p.DeviceName, u"eToken GOST / JaCarta GOST");
  ard::TKeyGenParam kg;
  e.FillKeyGenParams(kg);
  EXPECT_EQ(kg.Subject[6], u"Ru");
  EXPECT_EQ(kg.Subject[7], u"");
  EXPECT_EQ(kg.DeviceScanDepth, 32);
}

TEST(ArdEngine, ErrorTexts) {
  TARDTokenEngine e;
  EXPECT_EQ(ErrorText(e, -9), u"Ввод пароля отменен пользователем");
  EXPECT_EQ(ErrorText(e, 0xA0), u"Функции передан неверный ПИН-код.");
  EXPECT_EQ(ErrorText(e, 0x21), u"CKR_DATA_LEN_RANGE");
  EXPECT_EQ(ErrorText(e, 0xB8), u" Открыт сеанс чтения/записи. Открыть сеанс только для чтения невозможно.");
  EXPECT_EQ(ErrorText(e, -6), u"Невозможно загрузить библиотеку ПБЗИ jcPKCS11.dll.");
  const std::u16string other = ErrorText(e, 0x7E);
  EXPECT_EQ(other.rfind(u"Crypto toolkit library error code: 126. ", 0), 0u) << plat::Utf16ToUtf8(other);
  EXPECT_GT(other.size(), 40u);
}

TEST(ArdEngine, FixedExports) {
  TARDTokenEngine e;
  int32_t size = 0;
  ASSERT_EQ(e.ExportCheckDeviceList(0, nullptr, size), 0);
  EXPECT_EQ(size, 8);
  char16_t list[4];
  size = 8;
  ASSERT_EQ(e.ExportCheckDeviceList(0, list, size), 0);
  EXPECT_EQ(std::u16string(list), u"0;1");
  size = 6;
  EXPECT_EQ(e.ExportCheckDeviceList(0, list, size), -5);

  ASSERT_EQ(e.ExportTokenNameList(0, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 512);
  std::u16string names(40, u'\0');
  size = 79;
  EXPECT_EQ(e.ExportTokenNameList(0, nullptr, 0, 0, names.data(), size), -13);
  EXPECT_EQ(size, 80);
  ASSERT_EQ(e.ExportTokenNameList(0, nullptr, 0, 0, names.data(), size), 0);
  EXPECT_EQ(size, 78);

  int32_t value = 0;
  size = 3;
  EXPECT_EQ(e.ExportCashOpenKeySupport(0, &value, size), -5);
  EXPECT_EQ(size, 4);
  ASSERT_EQ(e.ExportRG_WO_dir_support(0, &value, size), 0);
  EXPECT_EQ(value, 1);

  bool compatible = false;
  ASSERT_EQ(e.CheckSignAlgCompatible(u"Message-PRO", u"", compatible), 0);
  EXPECT_TRUE(compatible);
  ASSERT_EQ(e.CheckSignAlgCompatible(u"ms crypto api 2.0", u"", compatible), 0);
  EXPECT_FALSE(compatible);

  size = 0;
  EXPECT_EQ(e.ExportRequestForNewKey(0, nullptr, size), 0);
  EXPECT_EQ(size, 10240);
}

// Engine objects with equal criteria share one wrapper whatever their sign modes; a cache ID
// gives a wrapper of its own.
TEST(ArdEngine, WrapperSharing) {
  TARDTokenEngine a, b, c;
  for (TARDTokenEngine* e : {&a, &b, &c}) {
    ASSERT_EQ(e->SetCryptoParamValue(24, u"RuToken ECP"), 0);
    ASSERT_EQ(e->SetCryptoParamValue(1, u"0000A1B2C3D4"), 0);
  }
  ASSERT_EQ(b.SetCryptoParamValue(27, u"1"), 0);
  ASSERT_EQ(c.SetCryptoParamValue(22, u"other"), 0);
  ard::TTokenCall call;
  ard::TARDToken_DLL *wa = nullptr, *wb = nullptr, *wc = nullptr;
  ASSERT_EQ(a.GetCryptoAPI(call, wa), 0);
  ASSERT_EQ(b.GetCryptoAPI(call, wb), 0);
  EXPECT_EQ(call.Params.SignMode, 1) << "the call carries its own engine's sign mode";
  ASSERT_EQ(c.GetCryptoAPI(call, wc), 0);
  EXPECT_EQ(wa, wb);
  EXPECT_NE(wa, wc);
}

std::atomic<int> gAsked{0};
plat::BOOL32 ZRS_STDCALL CountPin(const char16_t*, char16_t*, int32_t) {
  ++gAsked;
  return 0;
}

// The caller's size is its buffer's capacity: the size query answers the maximum, a smaller
// buffer (inside guard bytes) is refused with -13 and the size that always suffices, untouched,
// before any PIN is asked.
TEST(ArdEngine, SignDataKeepsToTheCallersCapacity) {
  TARDTokenEngine e;
  ASSERT_EQ(e.SetCryptoParamValue(24, u"RuToken ECP"), 0);
  ASSERT_EQ(e.SetCryptoParamValue(1, u"0000A1B2C3D4"), 0);
  ASSERT_EQ(e.SetCryptoParamValue(22, u"capacity"), 0);
  ASSERT_EQ(e.SetCallBackFunction(0, reinterpret_cast<void*>(&CountPin)), 0);
  const int32_t max = e.GetMaxSignatureLength();
  gAsked = 0;
  int32_t size = 7;
  ASSERT_EQ(e.SignData("x", 1, nullptr, size, u""), 0);
  EXPECT_EQ(size, max);
  constexpr size_t kGuard = 64;
  for (int32_t capacity : {0, 16, 1000, max - 1}) {
    SCOPED_TRACE(capacity);
    std::string buf(static_cast<size_t>(capacity) + kGuard, '\xA5');
    size = capacity;
    EXPECT_EQ(e.SignData("x", 1, buf.data(), size, u""), ard::kArdBufferSmall);
    EXPECT_EQ(size, max);
    EXPECT_EQ(buf, std::string(buf.size(), '\xA5'));
  }
  EXPECT_EQ(gAsked, 0);
}

// Subject values that hold CR, LF and whole report lines stay on their own line in the key
// generation lines (kind 39) and in the certificate report.
TEST(ArdEngine, CertificateValuesAddNoLines) {
  char tmpl[] = "/tmp/ardeng-lines-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string cmd = "cd '" + dir +
                          "' && openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -days 2 -utf8 -subj "
                          "\"$(printf '/CN=Evil\\r\\nNotAfter=01-01-2099 00:00:00 (GMT)/O=Bank\\nUID=0A1B')\" "
                          "-outform DER -out evil.cer > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(dir + "/evil.cer", std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(der.empty());
  TARDTokenEngine e;
  int32_t size = 4096;
  std::string lines(4096, '\0');
  ASSERT_EQ(e.ExportKeyGenParams(0, der.data(), static_cast<int32_t>(der.size()), 0, lines.data(), size), 0);
  lines.resize(static_cast<size_t>(size));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\r'), 2) << lines;
  EXPECT_NE(lines.find("Key gen - Common name=Evil  NotAfter="), std::string::npos) << lines;

  std::u16string report(static_cast<size_t>(e.GetMaxReportSize()), u'\0');
  ASSERT_EQ(e.GetReportByFile(plat::Utf8ToUtf16(dir + "/evil.cer").c_str(), report.data()), 0);
  const std::u16string text = u"\r\n" + plat::FromPtr16(report.c_str());
  size_t notAfter = 0, uid = 0;
  for (size_t at = 0; (at = text.find(u"\r\nNotAfter=", at)) != std::u16string::npos; at += 2) ++notAfter;
  for (size_t at = 0; (at = text.find(u"\r\nUID=", at)) != std::u16string::npos; at += 2) ++uid;
  EXPECT_EQ(notAfter, 1u) << plat::Utf16ToUtf8(text);
  EXPECT_LE(uid, 1u) << plat::Utf16ToUtf8(text);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zrs
