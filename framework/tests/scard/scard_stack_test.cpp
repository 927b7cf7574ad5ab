// SCardInfo over a real PC/SC stack: pcscd with virtual readers and virtual tokens.
#include <gtest/gtest.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "framework/scard_info.h"
#include "framework/zr_ansi_strings.h"
#include "pcsc_stack.h"

namespace zrs {
namespace {

using test::PcscStack;
using test::VirtualReader;

// Readers of this process's stack; each has the slots "<name> 00 00" (the card) and "<name> 00 01".
const std::vector<VirtualReader>& Readers() {
  static const std::vector<VirtualReader> readers = {
      {"Zr Rutoken ECP", true, {-1, "", "ok"}},
      {"eToken GOST", true, {0, "1122334455667788", "ok"}},
      {"eToken Java", true, {1, "A1B2C3D4", "ok"}},
      {"eToken PKI", true, {2, "0a0b0c0d0e0f1011", "ok"}},
      {"eToken New", true, {3, "DEADBEEFCAFE0102", "ok"}},
      {"Short Token", true, {0, "0102030405060708", "short"}},
      {"Error Token", true, {2, "0102030405060708", "error"}},
  };
  return readers;
}

PcscStack* stack = nullptr;

class StackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    stack = new PcscStack(Readers());
    ASSERT_TRUE(stack->Ok()) << stack->Error();
    // The Message-PRO library, where it is built, knows no tokens here.
    setenv("ZRS_MESPRO3_HOME", (stack->Dir() + "/mespro3").c_str(), 1);
  }
  void TearDown() override {
    delete stack;
    stack = nullptr;
  }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new StackEnvironment);

std::string Slot(const std::string& name, int slot = 0) { return name + " 00 0" + std::to_string(slot); }

std::vector<std::string> FilledReaders() {
  TSCardContext context = 0;
  EXPECT_EQ(SCardEstablishUserContext(context), 0);
  TZrANSIStringList list;
  EXPECT_EQ(FillReadersList(context, list), 0);
  SCardReleaseUserContext(context);
  std::vector<std::string> names;
  for (int32_t i = 0; i < list.Count(); ++i) names.push_back(list.Get(i));
  return names;
}

TEST(SCardStack, FillReadersListMatchesOpenscTool) {
  ASSERT_TRUE(IsWinSCardLoaded());
  const std::vector<std::string> ours = FilledReaders();
  EXPECT_EQ(ours, test::OpenscReaderNames());
  ASSERT_EQ(ours.size(), Readers().size() * 2);
  for (const VirtualReader& r : Readers()) {
    EXPECT_NE(std::find(ours.begin(), ours.end(), Slot(r.name, 0)), ours.end()) << r.name;
    EXPECT_NE(std::find(ours.begin(), ours.end(), Slot(r.name, 1)), ours.end()) << r.name;
  }
}

TEST(SCardStack, FillReadersListReportsAContextError) {
  TZrANSIStringList list;
  list.Add("stale");
  const int32_t rv = FillReadersList(0x7FFF1234, list);
  EXPECT_NE(rv, 0);
  EXPECT_EQ(list.Count(), 0);
}

// The serial as the table takes it from a reply of `scriptor` for the applet's two commands.
std::string SerialFromScriptor(const std::string& reader, int applet) {
  static const char* commands[4][2] = {
      {"00 A4 04 00 0A A0 00 00 04 48 01 01 01 06 02 00", "80 15 10 00 00"},
      {"00 A4 04 00 07 A0 00 00 03 12 02 02 00", "00 CA 01 07 00"},
      {"00 A4 04 00 0C A0 00 00 01 64 4C 41 53 45 52 00 01", "80 CB 01 14 00"},
      {"00 A4 04 00 07 A0 00 00 01 51 00 00 00", "00 CA 00 46"},
  };
  const std::string out = test::RunTool({"scriptor", "-r", reader},
                                        std::string(commands[applet][0]) + "\n" + commands[applet][1] + "\n");
  // The last reply line: "< 11 22 ... 90 00 : Normal processing."
  std::string last;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("< ", 0) == 0) last = line.substr(2, line.find(':') - 2);
  std::istringstream bytes(last);
  std::vector<std::string> hex;
  for (std::string b; bytes >> b;) hex.push_back(b);
  if (hex.size() < 2 || hex[hex.size() - 2] != "90" || hex.back() != "00") return "scriptor: " + last;
  hex.resize(hex.size() - 2);
  std::string serial;
  if (applet == 1) {
    for (size_t i = 4; i < 8 && i < hex.size(); ++i) serial += hex[i];
  } else {
    for (size_t i = hex.size() >= 8 ? hex.size() - 8 : 0; i < hex.size(); ++i) serial += hex[i];
  }
  std::transform(serial.begin(), serial.end(), serial.begin(), ::tolower);
  return serial;
}

TEST(SCardStack, ApduSerialOfEachAppletTypeMatchesScriptor) {
  struct Case {
    const char* reader;
    uint8_t applet;
    size_t length;
  };
  const Case cases[] = {{"eToken GOST", 0, 16}, {"eToken Java", 1, 8}, {"eToken PKI", 2, 16}, {"eToken New", 3, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    std::string serial;
    uint8_t applet = 99;
    int32_t error = -1;
    ASSERT_TRUE(GetETokenInfoByAPDU(Slot(c.reader), serial, applet, error));
    EXPECT_EQ(applet, c.applet);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(serial.size(), c.length);
    EXPECT_EQ(serial, SerialFromScriptor(Slot(c.reader), c.applet));
    EXPECT_EQ(serial.find_first_of("ABCDEF"), std::string::npos);  // lowercase
  }
}

TEST(SCardStack, ShortAndErrorRepliesGiveNoSerial) {
  for (const char* reader : {"Short Token", "Error Token", "Zr Rutoken ECP"}) {
    std::string serial = "stale";
    uint8_t applet = 99;
    int32_t error = -1;
    EXPECT_FALSE(GetETokenInfoByAPDU(Slot(reader), serial, applet, error)) << reader;
    EXPECT_EQ(serial, "") << reader;
    EXPECT_EQ(applet, 99) << reader;
    EXPECT_EQ(error, 0) << reader;  // the commands went through; the card said no
  }
}

TEST(SCardStack, AReaderWithoutACardFailsWithTheConnectError) {
  std::string serial;
  uint8_t applet = 0;
  int32_t error = 0;
  EXPECT_FALSE(GetETokenInfoByAPDU(Slot("eToken GOST", 1), serial, applet, error));
  EXPECT_EQ(static_cast<uint32_t>(error), static_cast<uint32_t>(SCARD_E_NO_SMARTCARD));
  EXPECT_FALSE(GetETokenInfoByAPDU("No Such Reader 00 00", serial, applet, error));
  EXPECT_EQ(static_cast<uint32_t>(error), static_cast<uint32_t>(SCARD_E_UNKNOWN_READER));
}

TEST(SCardStack, ABusyTokenIsTakenAfterTheWait) {
  SCARDCONTEXT context;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
  SCARDHANDLE card;
  DWORD protocol;
  ASSERT_EQ(SCardConnect(context, Slot("eToken PKI").c_str(), SCARD_SHARE_EXCLUSIVE,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
            SCARD_S_SUCCESS);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SCardDisconnect(card, SCARD_LEAVE_CARD);
  });
  std::string serial;
  uint8_t applet = 0;
  int32_t error = 0;
  const bool ok = GetETokenInfoByAPDU(Slot("eToken PKI"), serial, applet, error);
  release.join();
  SCardReleaseContext(context);
  EXPECT_TRUE(ok);
  EXPECT_EQ(serial, "0a0b0c0d0e0f1011");
}

TEST(SCardStack, ReadSlotsInfoWithoutKnownTokenPaths) {
  // With no token paths known to the Message-PRO library, only the Rutoken reader (by name)
  // stays, at the path of its reader number.
  TSCardList list;
  int32_t error = 0;
  ASSERT_TRUE(list.ReadSlotsInfo(error));
  ASSERT_EQ(list.Count(), 1);
  const TSCard& c = list.Items(0);
  EXPECT_EQ(c.SlotName(), Slot("Zr Rutoken ECP"));
  EXPECT_EQ(c.ReaderName(), "Zr Rutoken ECP 00");
  EXPECT_EQ(c.SlotID(), 0);
  EXPECT_EQ(c.DevicePath(), "PKCS11" "0:\\RTPKCS11ECP\\");
  EXPECT_EQ(c.ReadFrom(), "mespro2.dll");
  EXPECT_EQ(c.SerialNo(), "");
  // pcsclite answers none of the reader attributes of the virtual readers.
  EXPECT_EQ(c.DeviceType(), "");
  EXPECT_EQ(c.FriendlyName(), "");
  // The last reader has no card: its connect error is what remains.
  EXPECT_EQ(static_cast<uint32_t>(error), static_cast<uint32_t>(SCARD_E_NO_SMARTCARD));
  EXPECT_EQ(list.GetTokenInfo("ETOKEN0:\\", 2), "");
}

TEST(SCardStack, AnEjectedTokenLeavesTheList) {
  ASSERT_TRUE(stack->Eject(0));
  TSCardList list;
  int32_t error = 0;
  ASSERT_TRUE(list.ReadSlotsInfo(error));
  EXPECT_EQ(list.Count(), 0);
  ASSERT_TRUE(stack->Insert(0));
  ASSERT_TRUE(list.ReadSlotsInfo(error));
  EXPECT_EQ(list.Count(), 1);
}

}  // namespace
}  // namespace zrs
