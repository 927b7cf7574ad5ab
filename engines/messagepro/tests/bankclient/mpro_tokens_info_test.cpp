// The token list and the own key's device through mproeng's exports, over a private PC/SC
// stack with virtual readers and the tokens of the Message-PRO library's stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "engine_host.h"
#include "framework/rgen_util.h"
#include "framework/scard_info.h"
#include "pcsc_stack.h"
#include "platform/text.h"

namespace zrs::test {
namespace {

constexpr int32_t kExportTokensInfo = 36, kExportKeyDeviceInfo = 38;

class MProTokensInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = new PcscStack({{"Zr Rutoken ECP", true, {}}, {"JaCarta Flash", true, {}}});
    if (!stack_->Ok()) return;
    const std::string home = stack_->Dir() + "/mespro3";
    setenv("ZRS_MESPRO3_HOME", home.c_str(), 1);
    Token(home, "PKCS115/RTPKCS11ECP", "RT-0042", "Rutoken ECP", "Zr Rutoken ECP 00 00");
    Token(home, "PKCS111/JCPKCS11", "0012AB", "JaCarta Флеш", "JaCarta Flash 00 00");
    std::filesystem::create_directories(home + "/tokens/PKCS111/JCPKCS11/KEYS");
  }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  static void Token(const std::string& home, const std::string& folder, const std::string& serial,
                    const std::string& device, const std::string& reader) {
    std::filesystem::create_directories(home + "/tokens/" + folder);
    std::ofstream(home + "/tokens/" + folder + "/token.info")
        << "serial=" << serial << "\ndevice=" << device << "\nreader=" << reader << "\n";
  }
  void SetUp() override {
    ASSERT_TRUE(stack_ && stack_->Ok()) << (stack_ ? stack_->Error() : "");
    lib_ = &LoadEngine(u"mproeng");
    ASSERT_NE(lib_->module, nullptr);
    f_ = &lib_->f;
    engine_ = f_->GetCryptObj(u"Message-PRO");
  }
  void TearDown() override { f_->DoneEngine(engine_); }
  std::string Export(int32_t kind, int32_t& result) {
    int32_t size = 0;
    result = f_->ExportObject(engine_, kind, nullptr, 0, 0, nullptr, &size);
    if (result != 0) return {};
    std::string out(4096, '\0');
    size = static_cast<int32_t>(out.size());
    result = f_->ExportObject(engine_, kind, nullptr, 0, 0, out.data(), &size);
    if (result != 0 || size < 1 || out[static_cast<size_t>(size) - 1] != '\0') return {};
    return out.substr(0, static_cast<size_t>(size) - 1);
  }
  // What the list reports of the reader (device type and reader name), as the record carries it.
  static std::string ReaderFields(const std::string& slotName, std::string& readerName) {
    TSCardList list;
    int32_t error = 0;
    std::string type;
    if (!list.ReadSlotsInfo(error)) return {};
    for (int32_t i = 0; i < list.Count(); ++i)
      if (list.Items(i).SlotName() == slotName) {
        type = UrlEncodeText(plat::Utf16ToUtf8(plat::Cp1251ToUtf16(list.Items(i).DeviceType())));
        readerName = UrlEncodeText(plat::Utf16ToUtf8(plat::Cp1251ToUtf16(list.Items(i).ReaderName())));
      }
    return type;
  }

  static inline PcscStack* stack_ = nullptr;
  TLoadedEngine* lib_ = nullptr;
  TEngineFunctions* f_ = nullptr;
  void* engine_ = nullptr;
};

TEST_F(MProTokensInfo, EveryTokenIsOneRecordAndTheKeyDeviceIsTheTokenOfTheOwnKey) {
  std::string rutokenReader, jacartaReader;
  const std::string rutokenType = ReaderFields("Zr Rutoken ECP 00 00", rutokenReader);
  const std::string jacartaType = ReaderFields("JaCarta Flash 00 00", jacartaReader);
  const std::string rutoken = "RT-0042," + rutokenType + ",Rutoken+ECP,PKCS115%3a%5cRTPKCS11ECP%5c,5," + rutokenReader + ";";
  // A blank as "+", each UTF-8 byte of a Cyrillic letter as "%xx".
  const std::string jacarta = "0012AB," + jacartaType + ",JaCarta+%d0%a4%d0%bb%d0%b5%d1%88,PKCS111%3a%5cJCPKCS11%5c,1," +
                              jacartaReader + ";";
  int32_t r = 0;
  EXPECT_EQ(Export(kExportTokensInfo, r), rutoken + jacarta);
  EXPECT_EQ(r, 0);

  // The key lies on the JaCarta: its identifier 12ab selects the record of serial 0012AB.
  ASSERT_EQ(f_->SetCryptoParamValue(engine_, 3, u"PKCS11:\\JCPKCS11\\keys"), 0);
  EXPECT_EQ(Export(kExportKeyDeviceInfo, r), jacarta);
  EXPECT_EQ(r, 0);

  // A buffer without room for the terminating zero is refused with the size needed.
  int32_t size = static_cast<int32_t>(jacarta.size());
  std::string small(jacarta.size(), '\0');
  EXPECT_EQ(f_->ExportObject(engine_, kExportKeyDeviceInfo, nullptr, 0, 0, small.data(), &size), -101);
  EXPECT_EQ(size, static_cast<int32_t>(jacarta.size() + 1));
}

}  // namespace
}  // namespace zrs::test
