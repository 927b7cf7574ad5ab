// SCardInfo with the Message-PRO library (our mespro3 stand-in): tokens found by the reader
// name and by the serial number that the library reports for their token paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/scard_info.h"
#include "pcsc_stack.h"

namespace zrs {
namespace {

using test::PcscStack;

PcscStack* stack = nullptr;

// A token of the stand-in: $ZRS_MESPRO3_HOME/tokens/<folder>/token.info.
void WriteToken(const std::string& folder, const std::string& serial, const std::string& device,
                const std::string& reader) {
  const std::filesystem::path dir = std::filesystem::path(stack->Dir()) / "mespro3" / "tokens" / folder;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "token.info") << "serial=" << serial << "\ndevice=" << device << "\nreader=" << reader << "\n";
}

class StackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    stack = new PcscStack({{"Zr Rutoken ECP", true, {}},
                           {"eToken GOST", true, {0, "1122334455667788", "ok"}},
                           {"JaCarta Flash", true, {}},
                           {"eToken Java", true, {1, "a1b2c3d4", "ok"}}});
    ASSERT_TRUE(stack->Ok()) << stack->Error();
    setenv("ZRS_MESPRO3_HOME", (stack->Dir() + "/mespro3").c_str(), 1);
    WriteToken("PKCS115/RTPKCS11ECP", "RT-0042", "Rutoken ECP", "Zr Rutoken ECP 00 00");
    // Found by its serial: the library names another reader for it.
    WriteToken("ETOKEN3", "1122334455667788", "  eToken GOST\t", "Somewhere Else 00 00");
    WriteToken("PKCS111/JCPKCS11", "jc-77", "\xD0\x94\xD0\xB6\xD0\xB5\xD0\xBA", "JaCarta Flash 00 00");  // UTF-8
  }
  void TearDown() override {
    delete stack;
    stack = nullptr;
  }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new StackEnvironment);

TEST(SCardMessagePro, TokensAreFoundByReaderNameAndBySerial) {
  TSCardList list;
  ASSERT_TRUE(list.MProAllFunctionInited());
  int32_t error = 0;
  ASSERT_TRUE(list.ReadSlotsInfo(error));
  ASSERT_EQ(list.Count(), 3);

  const TSCard& rutoken = list.Items(0);
  EXPECT_EQ(rutoken.SlotName(), "Zr Rutoken ECP 00 00");
  EXPECT_EQ(rutoken.DevicePath(), "PKCS115:\\RTPKCS11ECP\\");
  EXPECT_EQ(rutoken.SlotID(), 5);
  EXPECT_EQ(rutoken.SerialNo(), "RT-0042");
  EXPECT_EQ(rutoken.DeviceName(), "Rutoken ECP");
  EXPECT_EQ(rutoken.ReadFrom(), "mespro2.dll");

  const TSCard& etoken = list.Items(1);
  EXPECT_EQ(etoken.SlotName(), "eToken GOST 00 00");
  EXPECT_EQ(etoken.ReadFrom(), "apdu GOST");
  EXPECT_EQ(etoken.SerialNo(), "1122334455667788");
  EXPECT_EQ(etoken.DevicePath(), "ETOKEN3:\\");
  EXPECT_EQ(etoken.SlotID(), 3);
  EXPECT_EQ(etoken.DeviceName(), "eToken GOST");  // blanks and control characters trimmed

  const TSCard& jacarta = list.Items(2);
  EXPECT_EQ(jacarta.SlotName(), "JaCarta Flash 00 00");
  EXPECT_EQ(jacarta.ReadFrom(), "mespro2.dll");
  EXPECT_EQ(jacarta.DevicePath(), "PKCS111:\\JCPKCS11\\");
  EXPECT_EQ(jacarta.SlotID(), 1);
  EXPECT_EQ(jacarta.SerialNo(), "jc-77");
  EXPECT_EQ(jacarta.DeviceName(), "\xC4\xE6\xE5\xEA");  // the UTF-8 name in code page 1251
  // The Java token's serial is read, but the library knows no path for it: it is left out.
}

TEST(SCardMessagePro, GetTokenInfoAnswersEmptyForAPathWithoutAToken) {
  TSCardList list;
  EXPECT_EQ(list.GetTokenInfo("ETOKEN3:\\", 2), "1122334455667788");
  EXPECT_EQ(list.GetTokenInfo("ETOKEN4:\\", 2), "");
  EXPECT_EQ(list.GetTokenInfo("ETOKEN3:\\", 9), "");
}

TEST(SCardMessagePro, ARutokenTheLibraryDoesNotKnowTakesItsReaderNumber) {
  std::filesystem::rename(std::filesystem::path(stack->Dir()) / "mespro3/tokens/PKCS115",
                          std::filesystem::path(stack->Dir()) / "mespro3/tokens/gone");
  TSCardList list;
  int32_t error = 0;
  ASSERT_TRUE(list.ReadSlotsInfo(error));
  std::filesystem::rename(std::filesystem::path(stack->Dir()) / "mespro3/tokens/gone",
                          std::filesystem::path(stack->Dir()) / "mespro3/tokens/PKCS115");
  ASSERT_GE(list.Count(), 1);
  EXPECT_EQ(list.Items(0).DevicePath(), "PKCS110:\\RTPKCS11ECP\\");
  EXPECT_EQ(list.Items(0).SlotID(), 0);
  EXPECT_EQ(list.Items(0).SerialNo(), "");
}

}  // namespace
}  // namespace zrs
