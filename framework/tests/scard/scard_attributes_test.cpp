// SCardInfo with reader attributes: the unit bound to a winscard shim over the real stack that
// answers the vendor, device type and Windows device names virtual readers do not give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "framework/debug_log.h"
#include "framework/scard_info.h"
#include "framework/zr_ansi_strings.h"
#include "pcsc_stack.h"
#include "platform/text.h"

namespace zrs {
namespace {

using test::PcscStack;

PcscStack* stack = nullptr;

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

class StackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    stack = new PcscStack({{"JaCarta Reader", true, {}},
                           {"Generic Reader", true, {}},
                           {"Plain Reader", true, {}},
                           {"Rutoken Lite", true, {}}});
    ASSERT_TRUE(stack->Ok()) << stack->Error();
    const std::string file = stack->Dir() + "/attributes";
    std::ofstream out(file);
    auto line = [&](const char* reader, const char* id, const std::string& value) {
      out << reader << "\t" << id << "\t" << Hex(value) << "\n";
    };
    line("JaCarta Reader 00 00", "10100", std::string("Zr Token Co.\0junk", 17));
    line("JaCarta Reader 00 00", "10101", "JaCarta");
    line("JaCarta Reader 00 00", "7FFF0004", std::string("\\\\?\\usb#vid_24dc\0x", 18));
    line("JaCarta Reader 00 00", "7FFF0003", "JaCarta Token");
    line("Generic Reader 00 00", "10101", "Rutoken ECP");
    out.close();
    setenv("ZRS_WINSCARD_SHIM_ATTRS", file.c_str(), 1);
    // A Windows-style reader name without a slot number.
    const std::string names = stack->Dir() + "/names";
    std::ofstream(names) << "Rutoken Lite 00 00\tZr Rutoken Lite\n";
    setenv("ZRS_WINSCARD_SHIM_NAMES", names.c_str(), 1);
    setenv("ZRS_MESPRO3_HOME", (stack->Dir() + "/mespro3").c_str(), 1);
  }
  void TearDown() override {
    delete stack;
    stack = nullptr;
  }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new StackEnvironment);

std::mutex logLock;
std::vector<std::string> logLines;

void ZRS_STDCALL Collect(const char16_t* text) {
  std::lock_guard<std::mutex> g(logLock);
  logLines.push_back(plat::Utf16ToUtf8(text));
}

const TSCard* Find(const TSCardList& list, const std::string& slot) {
  for (int32_t i = 0; i < list.Count(); ++i)
    if (list.Items(i).SlotName() == slot) return &list.Items(i);
  return nullptr;
}

TEST(SCardAttributes, AttributesAreReadAndCutAtTheirFirstZero) {
  TSCardList list;
  int32_t error = 0;
  ASSERT_TRUE(list.ReadSlotsInfo(error));
  ASSERT_EQ(list.Count(), 2);
  const TSCard* jacarta = Find(list, "JaCarta Reader 00 00");
  ASSERT_NE(jacarta, nullptr);
  EXPECT_EQ(jacarta->VendorName(), "Zr Token Co.");
  EXPECT_EQ(jacarta->DeviceType(), "JaCarta");
  EXPECT_EQ(jacarta->SystemName(), "\\\\?\\usb#vid_24dc");
  EXPECT_EQ(jacarta->FriendlyName(), "JaCarta Token");
  // A JaCarta nothing can read stays in the list without token data.
  EXPECT_EQ(jacarta->SerialNo(), "");
  EXPECT_EQ(jacarta->DevicePath(), "");
  EXPECT_EQ(jacarta->DeviceName(), "");
  EXPECT_EQ(jacarta->SlotID(), -1);

  // A Rutoken recognised by its device type, at the path of its reader number.
  const TSCard* rutoken = Find(list, "Generic Reader 00 00");
  ASSERT_NE(rutoken, nullptr);
  EXPECT_EQ(rutoken->DevicePath(), "PKCS11" "0:\\RTPKCS11ECP\\");
  EXPECT_EQ(rutoken->ReadFrom(), "mespro2.dll");
  EXPECT_EQ(Find(list, "Plain Reader 00 00"), nullptr);
  // A Rutoken reader without a slot number has no path to name: not listed at "RUTOKEN-1:\".
  TSCardContext context = 0;
  ASSERT_EQ(SCardEstablishUserContext(context), 0);
  TZrANSIStringList readers;
  ASSERT_EQ(FillReadersList(context, readers), 0);
  SCardReleaseUserContext(context);
  EXPECT_GE(readers.IndexOf("Zr Rutoken Lite"), 0);
  EXPECT_EQ(Find(list, "Zr Rutoken Lite"), nullptr);
}

// A token of the Message-PRO stand-in: $ZRS_MESPRO3_HOME/tokens/<folder>/token.info.
void WriteToken(const std::string& folder, const std::string& serial, const std::string& device) {
  const std::filesystem::path dir = std::filesystem::path(stack->Dir()) / "mespro3" / "tokens" / folder;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "token.info") << "serial=" << serial << "\ndevice=" << device << "\nreader=elsewhere\n";
}

TEST(SCardAttributes, TheOnlyUnknownTokenGetsTheLastChanceSearch) {
  // The library knows a token at ETOKEN4 and one at JaCarta slot 6, neither under this reader:
  // the search takes the first path with a serial number (JaCarta before eToken for each n).
  WriteToken("ETOKEN4", "ET-4", "eToken 4");
  WriteToken("PKCS116/JCPKCS11", "JC-6", "JaCarta 6");
  ASSERT_TRUE(stack->Eject(1));
  ASSERT_TRUE(stack->Eject(2));
  ASSERT_TRUE(stack->Eject(3));
  SetCryptDebugCallBackProc(&Collect);
  TSCardList list;
  int32_t error = 0;
  ASSERT_TRUE(list.ReadSlotsInfo(error));
  SetCryptDebugCallBackProc(nullptr);
  ASSERT_EQ(list.Count(), 1);
  bool searched = false;
  for (const std::string& l : logLines)
    searched |= l == "[TSCardList.CheckUnknownToken]: Try read info for JaCarta Reader 00 [JaCarta]";
  EXPECT_TRUE(searched);
  const TSCard& c = list.Items(0);
  EXPECT_EQ(c.SerialNo(), "ET-4");
  EXPECT_EQ(c.SlotID(), 4);
  EXPECT_EQ(c.DevicePath(), "ETOKEN4:\\");
  EXPECT_EQ(c.ReadFrom(), "unknown");
  EXPECT_EQ(c.DeviceName(), "eToken 4");
  std::filesystem::remove_all(std::filesystem::path(stack->Dir()) / "mespro3" / "tokens");
  ASSERT_TRUE(stack->Insert(1));
  ASSERT_TRUE(stack->Insert(2));
  ASSERT_TRUE(stack->Insert(3));
}

}  // namespace
}  // namespace zrs
