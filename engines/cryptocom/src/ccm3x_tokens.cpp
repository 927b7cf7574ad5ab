// Tokens of the CryptoCom engine: slots holding a key directory or a serial number, token
// identifiers and labels, and the token-information lines.
#include <cstring>

#include "ccm3x_ops.h"
#include "framework/debug_log.h"
#include "framework/rgen_util.h"
#include "platform/text.h"

namespace zrs {
namespace {

std::string NormalizeTokenID(std::string_view id) { return NormalizeTokenSerial(id); }

struct TTokenInfo {
  std::string DeviceType, DeviceName, ReaderName, SerialNo;
  int32_t SlotID = 0;
  std::string DevicePath;
};

std::string FormatTokenInfo(const TTokenInfo& i) {
  auto e = [](const std::string& s) { return UrlEncodeText(plat::Utf16ToUtf8(plat::Cp1251ToUtf16(s))); };
  return e(i.SerialNo) + "," + e(i.DeviceType) + "," + e(i.DeviceName) + "," + e(i.DevicePath) + "," +
         e(std::to_string(i.SlotID)) + "," + e(i.ReaderName) + ";";
}

int32_t ReadTokenText(TCCom3x_DLL& dll, PFN_CADB_token_get_id fn, const std::string& path, std::string& out) {
  if (!fn) return -1;
  int len = 0;
  if (fn(path.c_str(), nullptr, &len) != 1 || len < 0 || len > 4096) return -1;
  std::string buf(size_t(len) + 1, '\0');
  int len2 = len + 1;
  if (fn(path.c_str(), buf.data(), &len2) != 1) return -1;
  out.assign(buf.c_str());
  (void)dll;
  return 0;
}

bool GetOneTokenInfo(TCCom3x_DLL& dll, const std::string& device, int32_t slot, TTokenInfo& info) {
  std::string id;
  if (GetTokenIDBySlot(dll, device, slot, id) != 0) return false;
  info.DeviceType = device;
  info.SerialNo = id;
  info.DevicePath = MakeTokenPath(device, slot);
  info.SlotID = slot;
  std::string label;
  if (ReadTokenText(dll, dll.CADB_token_get_label, info.DevicePath, label) == 0) info.DeviceName = label;
  return true;
}

}  // namespace

bool IsTokenDevice(std::string_view d) {
  std::string u = plat::Cp1251UpperStr(d);
  return u == "ETOKEN" || u == "RUTOKEN";
}

bool IsTokenDirName(std::string_view t) {
  if (t.size() != 5 || t[4] != '\\') return false;
  for (int i = 0; i < 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(t[size_t(i)]))) return false;
  return true;
}

std::string TokenDir(std::string_view t) {
  std::string s(t);
  if (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

bool IsTokenKeySet(std::string_view device, std::string_view keyDir) {
  return IsTokenDevice(device) && (keyDir.empty() || IsTokenDirName(keyDir));
}

std::string MakeTokenPath(const std::string& device, int32_t slot) {
  return slot < 0 ? device + ":/" : device + std::to_string(slot) + ":/";
}

std::string Hex4(int32_t n) {
  char b[8];
  snprintf(b, sizeof(b), "%04X", unsigned(n) & 0xFFFF);
  return b;
}

int32_t GetTokenIDBySlot(TCCom3x_DLL& dll, const std::string& device, int32_t slot, std::string& id) {
  id.clear();
  if (!IsTokenDevice(device)) return 0;
  std::string raw;
  if (ReadTokenText(dll, dll.CADB_token_get_id, MakeTokenPath(device, slot), raw) != 0) {
    LogAnsi("GetTokenIDBySlot - KeyDevice=" + device + ", TokenSlot=" + std::to_string(slot) + ", Error=-1");
    return -1;
  }
  id = NormalizeTokenID(raw);
  LogAnsi("GetTokenIDBySlot - KeyDevice=" + device + ", TokenSlot=" + std::to_string(slot) + ", sID=" + id);
  return 0;
}

int32_t GetSlotNumberForTokenObject(TCCom3x_DLL& dll, const std::string& device, const std::string& object,
                                    int32_t& slot, bool unique, const std::string& serial, int32_t givenSlot) {
  auto test = [&](int32_t i) {
    if (serial.empty()) {
      std::string path = MakeTokenPath(device, i) + TokenDir(object);
      LogAnsi("GetSlotNumberForTokenObject - Find token slot. Try slot " + std::to_string(i) + " for the object " +
              object);
      bool found = ZRS_OUTSIDE_CALL(dll, CADB_access, path.c_str(), 4) != 0;
      // An eToken may miss an object on the first look: it is asked once more.
      if (!found && plat::Cp1251UpperStr(device) == "ETOKEN") {
        LogAnsi("Find token slot. Try one more slot " + std::to_string(i) + " for the object " + object);
        found = ZRS_OUTSIDE_CALL(dll, CADB_access, path.c_str(), 4) != 0;
      }
      LogAnsi(std::string(found ? "GetSlotNumberForTokenObject - Token object found "
                                : "GetSlotNumberForTokenObject - Token object not found ") +
              path);
      return found;
    }
    std::string id;
    const bool match = GetTokenIDBySlot(dll, device, i, id) == 0 && id == NormalizeTokenID(serial);
    LogAnsi(match ? "GetSlotNumberForTokenObject - Found Token " + device + std::to_string(i) + " by serial " + serial
                  : "GetSlotNumberForTokenObject - Token " + device + std::to_string(i) + " serial " + id +
                        " do not match " + serial);
    return match;
  };
  slot = -1;
  if (givenSlot >= 0 && serial.empty() && test(givenSlot)) {
    slot = givenSlot;
    return 0;
  }
  for (int32_t i = 0; i <= 9; ++i) {
    if (test(i)) {
      if (slot >= 0) {
        LogAnsi("GetSlotNumberForTokenObject - Token not unique");
        return kCcTokenNotUnique;
      }
      slot = i;
      if (!unique || !serial.empty()) return 0;
    }
    LogAnsi("GetSlotNumberForTokenObject - Find token slot. Try again .... ");
  }
  if (slot < 0) return serial.empty() ? kCcNoTokenDir : kCcNoTokenSerial;
  return 0;
}

int32_t GetTokenID(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, std::string& id) {
  id.clear();
  if (!IsTokenDevice(up.KeyDevice)) return 0;
  if (!dll.CADB_token_get_id) return -1;
  int32_t slot = up.TokenSlot;
  std::string path = MakeTokenPath(up.KeyDevice, slot);
  if (IsTokenDirName(up.UserSKey)) {
    if (int32_t r = GetSlotNumberForTokenObject(dll, up.KeyDevice, up.UserSKey, slot, true, up.SerialNo, up.TokenSlot))
      return r;
    path = MakeTokenPath(up.KeyDevice, slot) + TokenDir(up.UserSKey);
  }
  std::string raw;
  if (ReadTokenText(dll, dll.CADB_token_get_id, path, raw) != 0) return kCcTokenSerial;
  id = NormalizeTokenID(raw);
  return 0;
}

std::string GetTokensInfo(TCCom3x_DLL& dll, const std::string& serialFilter) {
  std::string out;
  for (const char* device : {"ETOKEN", "RUTOKEN"})
    for (int32_t slot = 0; slot <= 9; ++slot) {
      TTokenInfo info;
      if (!GetOneTokenInfo(dll, device, slot, info)) continue;
      if (!serialFilter.empty() && info.SerialNo != NormalizeTokenID(serialFilter)) continue;
      out += FormatTokenInfo(info);
    }
  return out;
}

int32_t GetKeyDeviceInfo(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, std::string& info) {
  if (IsTokenDevice(up.KeyDevice)) {
    std::string id;
    if (int32_t r = GetTokenID(dll, up, id)) return r;
    info = GetTokensInfo(dll, id);
    return 0;
  }
  TTokenInfo i;
  i.DeviceType = up.KeyDevice;
  i.DeviceName = i.DevicePath = up.UserSKey;
  i.ReaderName = up.KeyDevice;
  info = FormatTokenInfo(i);
  return 0;
}

int32_t InitCashNodeByTokenFile(TCCom3x_DLL& dll, const std::u16string& err, int32_t slot, TCCom3x_CashNode& node,
                                const std::string& object, const std::string& device) {
  std::string path = MakeTokenPath(device, slot) + object;
  LogAnsi("Try to read pkey " + path + " from token.");
  uint8_t buf[kMaxPKeyFile];
  int n = ZRS_OUTSIDE_CALL(dll, CADB_read_file, path.c_str(), buf, int(sizeof(buf)));
  if (n < 1) {
    dll.GetLibraryError(err);
    return kCcTokenRead;
  }
  LogAnsi("SUCCESS read pkey " + path + " from token. Read " + std::to_string(n) + " bytes.");
  if (int32_t r = InitCashNodeByBuffer(buf, size_t(n), node)) return r;
  node.Filename = object;
  node.TokenFile = true;
  return 0;
}

int32_t EraseTokenKeyDir(TCCom3x_DLL& dll, const std::string& device, const std::string& dir, int32_t slot,
                         const std::string& serial) {
  if (int32_t r = GetSlotNumberForTokenObject(dll, device, dir, slot, true, serial, slot)) return r;
  const std::string base = MakeTokenPath(device, slot) + TokenDir(dir);
  auto erase = [&](const std::string& name) { ZRS_OUTSIDE_CALL(dll, CADB_erase_file, name.c_str()); };
  auto rmdir = [&](const std::string& name) {
    return dll.CADB_rmdir ? ZRS_OUTSIDE_CALL(dll, CADB_rmdir, name.c_str(), 0) : 0;
  };
  for (const char* sub : {"/DDDD/", "/EEEE/"}) {
    if (ZRS_OUTSIDE_CALL(dll, CADB_access, (base + sub).c_str(), 6) == 0) continue;
    for (int32_t i = 0; i <= 17; ++i) erase(base + sub + Hex4(i));
    erase(base + sub);
    rmdir(base + sub);
  }
  for (const char* object : {"/AAAA", "/A001", "/B001", "/C001", "/D001"}) erase(base + object);
  std::string own = plat::Cp1251LowerStr(device) + std::to_string(slot) + ":/" + TokenDir(dir);
  erase(own);
  return rmdir(own) ? 0 : kCcEraseDir;
}

}  // namespace zrs
