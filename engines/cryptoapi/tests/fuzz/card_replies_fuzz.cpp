// Replies of smart cards, their readers and token libraries over any bytes: a stub library
// (card_replies_stub.cpp) answers the PC/SC, PKCS#11 and Message-PRO token calls from the input
// after its first byte (replies cut at the part separator), and the first byte picks the reader:
//   0  the token list: readers, their attributes, the tokens' serial numbers by APDU and the
//      Message-PRO library's token information;
//   1  the SafeTouch reader search over the reader list;
//   2  a token's serial number by C_GetTokenInfo of a slot;
//   3  a token's serial number by the applets' select and get-id commands.
// Beyond ending in a result: texts are cut where their buffers end, never read past them; token
// information holds no blanks around it, and a serial number by slot no leading zeros nor the
// zero bytes a library may pad its fields with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/scard_info.h"
#include "pkcs11_token_serial.h"
#include "platform/library.h"
#include "safetouch_readers.h"

namespace {

using Script = void (*)(const char*, size_t);
plat::HMODULE gStub = nullptr;
Script gScript = nullptr;

bool Trimmed(const std::string& s) {
  return s.empty() || (static_cast<unsigned char>(s.front()) > ' ' && static_cast<unsigned char>(s.back()) > ' ');
}

void TokenList(std::string_view) {
  zrs::TSCardList list(gStub);
  int32_t error = 0;
  list.ReadSlotsInfo(error);
  for (int32_t i = 0; i < list.Count(); ++i) {
    const zrs::TSCard& card = list.Items(i);
    const std::string all = card.SlotName() + card.VendorName() + card.DeviceType() + card.SystemName() +
                            card.FriendlyName() + card.DeviceName() + card.ReaderName() + card.SerialNo() +
                            card.DevicePath() + card.ReadFrom();
    (void)all;
  }
  for (int32_t type = 1; type <= 3; ++type)
    if (!Trimmed(list.GetTokenInfo("ETOKEN:0", type))) std::abort();
}

void SafeTouch(std::string_view) {
  std::string reader;
  if (zrs::FindSafeTouchReader(reader) == 0 && reader.empty()) std::abort();
}

void SerialBySlot(std::string_view input) {
  std::string serial;
  const int32_t slot = input.empty() ? 0 : static_cast<int8_t>(input[0]);
  if (zrs::GetTokenSerialBySlot(slot, serial, u"card_replies_stub") != 0) return;
  if ((!serial.empty() && serial[0] == '0') || serial.find('\0') != std::string::npos || serial.size() > 16)
    std::abort();
}

void SerialByApdu(std::string_view) {
  std::string serial;
  uint8_t type = 0;
  int32_t error = 0;
  if (zrs::GetETokenInfoByAPDU("Fuzz Reader 0", serial, type, error) && type > 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gStub = plat::LoadLibrary(u"card_replies_stub");
  if (gStub) gScript = reinterpret_cast<Script>(plat::GetProcAddress(gStub, "card_replies_script"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gScript || size == 0 || size > 16384) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  gScript(input.data(), input.size());
  switch (data[0] % 4) {
    case 0: TokenList(input); break;
    case 1: SafeTouch(input); break;
    case 2: SerialBySlot(input); break;
    case 3: SerialByApdu(input); break;
  }
  return 0;
}
