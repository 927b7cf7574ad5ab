// SCardInfo: smart-card readers through PC/SC and the token information of the Message-PRO
// library.
#include "framework/scard_info.h"

#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "framework/debug_log.h"
#include "framework/engine_loader.h"
#include "framework/zr_ansi_strings.h"
#include "platform/library.h"
#include "platform/outside_library.h"
#include "platform/text.h"

// The PC/SC library by its Windows name; a test build binds a shim in its place.
#ifndef ZRS_WINSCARD_LIBRARY
#define ZRS_WINSCARD_LIBRARY u"winscard"
#endif

namespace zrs {

namespace {

// ---- PC/SC binding ----------------------------------------------------------------------------

// Windows names its 8-bit entry points with "A"; pcsclite has only those, without the suffix.
#ifdef _WIN32
constexpr const char* kListReadersName = "SCardListReadersA";
constexpr const char* kConnectName = "SCardConnectA";
#else
constexpr const char* kListReadersName = "SCardListReaders";
constexpr const char* kConnectName = "SCardConnect";
#endif

// PC/SC results are values the callers read (ErrorCode), never exceptions. The functions use
// the Windows API convention (stdcall on 32-bit Windows).
class TWinSCardDll : public plat::TOutsideLibrary {
 public:
  // When the library fails to load, the constructor logs the reason and returns with each function
  // pointer still null, so callers have to test Ready() before the first call.
  explicit TWinSCardDll(std::u16string_view file) : TOutsideLibrary(file) {
    if (!IsLibraryLoaded()) {
      CryptDebugOut(u"[SCardInfo]: PC/SC library not loaded: " + LoadError());
      return;
    }
    Bind("SCardEstablishContext", SCardEstablishContext);
    Bind(kListReadersName, SCardListReaders);
    Bind(kConnectName, SCardConnect);
    Bind("SCardTransmit", SCardTransmit);
    Bind("SCardDisconnect", SCardDisconnect);
    // These four may be absent without failing the load, so each is checked or tolerated where it
    // is used: Ready() adds SCardReleaseContext, ReadSlotsInfo tests SCardGetAttrib, and
    // TransmitApdu passes on whichever PCI pointer it finds.
    BindOptional("SCardReleaseContext", SCardReleaseContext);
    BindOptional("SCardGetAttrib", SCardGetAttrib);
    BindOptional("g_rgSCardT0Pci", T0Pci);
    BindOptional("g_rgSCardT1Pci", T1Pci);
  }
  LONG Check(const char*, LONG rv) const { return rv; }

  LONG(ZRS_STDCALL* SCardEstablishContext)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT) = nullptr;
  LONG(ZRS_STDCALL* SCardReleaseContext)(SCARDCONTEXT) = nullptr;
  LONG(ZRS_STDCALL* SCardListReaders)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD) = nullptr;
  LONG(ZRS_STDCALL* SCardConnect)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) = nullptr;
  LONG(ZRS_STDCALL* SCardTransmit)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE,
                       LPDWORD) = nullptr;
  LONG(ZRS_STDCALL* SCardDisconnect)(SCARDHANDLE, DWORD) = nullptr;
  LONG(ZRS_STDCALL* SCardGetAttrib)(SCARDHANDLE, DWORD, LPBYTE, LPDWORD) = nullptr;
  const SCARD_IO_REQUEST* T0Pci = nullptr;
  const SCARD_IO_REQUEST* T1Pci = nullptr;

  // The context, reader list, connect, transmit and disconnect calls are there.
  bool Ready() const { return IsAllFunctionInited() && SCardReleaseContext; }
};

// Loaded once per process (the call layer's shared instance); never unloaded.
const TWinSCardDll& WinSCard() { return plat::SharedOutsideLibrary<TWinSCardDll>(ZRS_WINSCARD_LIBRARY); }

// LONG can be 64 bits wide outside Windows, where an error such as 0x8010001D would be a large
// positive number. Cutting it to 32 bits first gives the same negative value everywhere, here
// -2146435043.
int32_t Code(LONG rv) { return static_cast<int32_t>(static_cast<uint32_t>(rv)); }

std::u16string Text(std::string_view s) { return plat::Cp1251ToUtf16(s); }

void Log(const char* method, const std::u16string& text) {
  if (!IsCryptDebugOn()) return;
  CryptDebugOut(u"[TSCardList." + plat::Utf8ToUtf16(method) + u"]: " + text);
}

// The names of a PC/SC multi-string, empty ones dropped.
void SplitMultiString(const std::vector<char>& buf, std::vector<std::string>& names) {
  // The loop runs one step past the end, so a last name without a terminator is still taken.
  // "A\0B\0\0" gives "A" and "B"; the closing zero only yields an empty piece, which is dropped.
  size_t start = 0;
  for (size_t i = 0; i <= buf.size(); ++i) {
    if (i == buf.size() || buf[i] == '\0') {
      if (i > start) names.emplace_back(buf.data() + start, i - start);
      start = i + 1;
    }
  }
}

// The reader names of a context: 0 or the PC/SC error, with its step for the log.
LONG ListReaderNames(SCARDCONTEXT context, std::vector<std::string>& names, bool& lengthStep) {
  // The first call asks only for the length, the second fetches the names. lengthStep stays true
  // if the first one failed, which lets FillReadersList log which of the two it was.
  const TWinSCardDll& api = WinSCard();
  DWORD len = 0;
  lengthStep = true;
  LONG rv = ZRS_OUTSIDE_CALL(api, SCardListReaders, context, nullptr, nullptr, &len);
  if (rv != SCARD_S_SUCCESS) return rv;
  lengthStep = false;
  // The extra byte keeps the buffer non-empty even for a reported length of 0.
  std::vector<char> buf(len + 1, '\0');
  rv = ZRS_OUTSIDE_CALL(api, SCardListReaders, context, nullptr, buf.data(), &len);
  if (rv != SCARD_S_SUCCESS) return rv;
  // The second call rewrites len, so it is capped by the buffer before the names are split.
  buf.resize(std::min<size_t>(len, buf.size()));
  SplitMultiString(buf, names);
  return SCARD_S_SUCCESS;
}

// Returns an empty string when the driver does not know the attribute or the call fails.
// SCardGetAttrib is optional, so the caller must have checked that it is bound; ReadSlotsInfo does
// so before it connects to a reader.
std::string ReadAttribute(SCARDHANDLE card, DWORD id) {
  const TWinSCardDll& api = WinSCard();
  DWORD len = 0;
  if (ZRS_OUTSIDE_CALL(api, SCardGetAttrib, card, id, nullptr, &len) != SCARD_S_SUCCESS || len == 0) return {};
  std::vector<char> buf(len);
  if (ZRS_OUTSIDE_CALL(api, SCardGetAttrib, card, id, reinterpret_cast<LPBYTE>(buf.data()), &len) != SCARD_S_SUCCESS) return {};
  buf.resize(std::min<size_t>(len, buf.size()));
  return std::string(buf.data(), strnlen(buf.data(), buf.size()));  // cut at the first zero byte
}

// Reader attributes: vendor and device type, and the Windows-only system and friendly names
// (pcsclite does not answer those).
constexpr DWORD kAttrVendorName = 0x00010100;
constexpr DWORD kAttrVendorIfdType = 0x00010101;
constexpr DWORD kAttrDeviceFriendlyNameA = 0x7FFF0003;
constexpr DWORD kAttrDeviceSystemNameA = 0x7FFF0004;

// Connects to the card in the reader. A token that a moment ago was held by another client (or
// has just been reset) gets a second attempt after a second; a free token is taken at once.
LONG ConnectCard(SCARDCONTEXT context, const std::string& reader, SCARDHANDLE& card, DWORD& protocol) {
  const TWinSCardDll& api = WinSCard();
  // Either protocol is accepted, and the one agreed with the card comes back in protocol.
  // TransmitApdu needs it to pick the matching request header.
  LONG rv = ZRS_OUTSIDE_CALL(api, SCardConnect, context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  // Only these passing states are worth the wait. Another error, such as an empty reader, is
  // returned at once, and the result of the second attempt is final.
  if (rv == SCARD_E_SHARING_VIOLATION || rv == SCARD_W_RESET_CARD || rv == SCARD_E_NOT_READY) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    rv = ZRS_OUTSIDE_CALL(api, SCardConnect, context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  }
  return rv;
}

// ---- Applets --------------------------------------------------------------------------------

struct Applet {
  const char* name;
  // The select command has to succeed before getId is sent, because the card answers getId in the
  // context of the selected applet.
  std::vector<uint8_t> select;
  std::vector<uint8_t> getId;
  bool bytes5to8;  // else the last 8 bytes before the status word
};

// The index is not checked here: t must be 0 to 3. The position in the table is also the applet
// type reported to callers, so reordering the entries would change the meaning of that number.
const Applet& AppletOf(int32_t t) {
  static const Applet applets[4] = {
      {"GOST",
       {0x00, 0xA4, 0x04, 0x00, 0x0A, 0xA0, 0x00, 0x00, 0x04, 0x48, 0x01, 0x01, 0x01, 0x06, 0x02, 0x00},
       {0x80, 0x15, 0x10, 0x00, 0x00},
       false},
      {"Java", {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02, 0x00}, {0x00, 0xCA, 0x01, 0x07, 0x00}, true},
      {"PKI",
       {0x00, 0xA4, 0x04, 0x00, 0x0C, 0xA0, 0x00, 0x00, 0x01, 0x64, 0x4C, 0x41, 0x53, 0x45, 0x52, 0x00, 0x01},
       {0x80, 0xCB, 0x01, 0x14, 0x00},
       false},
      {"New", {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00}, {0x00, 0xCA, 0x00, 0x46}, false},
  };
  return applets[t];
}

// One command: the response without the status word, the status word (0 when fewer than two
// bytes came back) and the PC/SC error.
LONG TransmitApdu(SCARDHANDLE card, DWORD protocol, const std::vector<uint8_t>& apdu, std::vector<uint8_t>& data,
                  uint32_t& status) {
  const TWinSCardDll& api = WinSCard();
  // An unexpected protocol value gives a null header here.
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? api.T0Pci : protocol == SCARD_PROTOCOL_T1 ? api.T1Pci : nullptr;
  uint8_t buf[260];
  DWORD len = sizeof buf;
  data.clear();
  status = 0;
  LONG rv = ZRS_OUTSIDE_CALL(api, SCardTransmit, card, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, buf, &len);
  if (rv != SCARD_S_SUCCESS) return rv;
  len = std::min<DWORD>(len, sizeof buf);
  if (len >= 2) {
    // The status word is the last two bytes, high byte first: 0x90 0x00 becomes 0x9000, which the
    // log shows as 36864.
    status = static_cast<uint32_t>(buf[len - 2]) * 256 + buf[len - 1];
    data.assign(buf, buf + len - 2);
  } else {
    data.assign(buf, buf + len);
  }
  return SCARD_S_SUCCESS;
}

// Each byte gives exactly two digits, high half first, so 0x0A becomes "0a" and leading zeros of a
// serial are kept.
std::string LowerHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Tries one applet on an already connected card: select it, ask for its ID, cut the serial out of
// the answer. ErrorCode holds the PC/SC result of the last command sent, so it is 0 when the card
// answered but refused with another status word. Serial is written only once both commands have
// succeeded.
bool GetETokenSerial(SCARDHANDLE card, DWORD protocol, int32_t t, int32_t& ErrorCode, std::string& Serial) {
  const Applet& applet = AppletOf(t);
  std::vector<uint8_t> data;
  uint32_t status = 0;
  LONG rv = TransmitApdu(card, protocol, applet.select, data, status);
  ErrorCode = Code(rv);
  Log("GetETokenSerial", u"[" + Text(applet.name) + u"]: GetResponseFromCard select_apdu(" + Text(applet.name) +
                             u") ErrorCode=" + plat::DecimalText(ErrorCode) + u", StatusCode=" +
                             plat::DecimalText(status));
  if (rv != SCARD_S_SUCCESS || status != 0x9000) return false;
  rv = TransmitApdu(card, protocol, applet.getId, data, status);
  ErrorCode = Code(rv);
  Log("GetETokenSerial", u"[" + Text(applet.name) + u"]: GetResponseFromCard get_id_apdu(" + Text(applet.name) +
                             u") ErrorCode=" + plat::DecimalText(ErrorCode) + u", StatusCode=" +
                             plat::DecimalText(status));
  if (rv != SCARD_S_SUCCESS || status != 0x9000) return false;
  // A response shorter than the bytes the serial takes carries no serial.
  if (data.size() < 8) {
    Log("GetETokenSerial", u"Get_eTokenID: response of " + plat::DecimalText(static_cast<int64_t>(data.size())) +
                               u" bytes is too short for the token ID");
    return false;
  }
  // For a ten-byte answer 01 to 0A, the "Java" entry takes bytes 5 to 8 and gives "05060708",
  // while the others take the last eight and give "030405060708090a". The size check above covers
  // both cuts.
  Serial = applet.bytes5to8 ? LowerHex(data.data() + 4, 4) : LowerHex(data.data() + data.size() - 8, 8);
  Log("GetETokenSerial", u"Get_eTokenID: READ TOKEN ID=" + Text(Serial));
  return !Serial.empty();
}

// Device paths for GetTokenInfo, with the slot number in place of %d. The readers below try the
// numbers 0 to 9 in them.
const char* const kRutokenEcpPath = "PKCS11%d:\\RTPKCS11ECP\\";
const char* const kRutokenPath = "RUTOKEN%d:\\";
const char* const kJaCartaPath = "PKCS11%d:\\JCPKCS11\\";
const char* const kETokenPath = "ETOKEN%d:\\";

// The buffer has room for the longest template with a nine-digit slot number, the most that
// SplitTrailingNumber produces. The format must hold exactly one %d.
std::string FormatPath(const char* format, int32_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, static_cast<int>(n));
  return buf;
}

// Both sides are upper-cased in code page 1251, so the search ignores case for Cyrillic letters as
// well.
bool ContainsText(const std::string& text, const char* what) {
  return plat::Cp1251UpperStr(text).find(plat::Cp1251UpperStr(what)) != std::string::npos;
}

// A device of one of these types stays in the list even when no serial could be read.
// CheckUnknownToken uses the same test to decide whether a last attempt is worthwhile.
bool IsKnownDeviceType(const std::string& deviceType) {
  for (const char* name : {"JaCarta", "Token JC", "SafeTouch", "ifdh"})
    if (plat::SameTextCp1251(deviceType, name)) return true;
  return false;
}

// The parameter is unsigned on purpose: as a signed char, Cyrillic letters of code page 1251 would
// be negative and would be trimmed like blanks.
bool IsTrimmed(unsigned char c) { return c <= ' '; }

}  // namespace

// Guards the range that AppletOf leaves unchecked, so other numbers give "NONE" instead of reading
// past the table.
const char* AppletTypeName(int32_t type) { return type >= 0 && type <= 3 ? AppletOf(type).name : "NONE"; }

bool IsWinSCardLoaded() { return WinSCard().Ready(); }

// The context stays 0 on failure, and SCardReleaseUserContext ignores 0, so a caller may release
// it without looking at the result. A context that was obtained has to be released by the caller.
int32_t SCardEstablishUserContext(TSCardContext& context) {
  context = 0;
  const TWinSCardDll& api = WinSCard();
  if (!api.Ready()) return Code(SCARD_E_NO_SERVICE);
  SCARDCONTEXT c = 0;
  LONG rv = ZRS_OUTSIDE_CALL(api, SCardEstablishContext, SCARD_SCOPE_USER, nullptr, nullptr, &c);
  if (rv == SCARD_S_SUCCESS) context = static_cast<TSCardContext>(c);
  return Code(rv);
}

void SCardReleaseUserContext(TSCardContext context) {
  const TWinSCardDll& api = WinSCard();
  if (api.SCardReleaseContext && context) ZRS_OUTSIDE_CALL(api, SCardReleaseContext, static_cast<SCARDCONTEXT>(context));
}

// The list is emptied before anything can fail, so after an error it holds no names from an
// earlier call.
int32_t FillReadersList(TSCardContext hContext, TZrANSIStringList& List) {
  List.Clear();
  if (!IsWinSCardLoaded()) {
    CryptDebugOut(u"FillReadersList - PC/SC library not loaded");
    return Code(SCARD_E_NO_SERVICE);
  }
  std::vector<std::string> names;
  bool lengthStep = false;
  LONG rv = ListReaderNames(static_cast<SCARDCONTEXT>(hContext), names, lengthStep);
  if (rv != SCARD_S_SUCCESS) {
    CryptDebugOut(u"FillReadersList - Error " + plat::DecimalText(Code(rv)) + u" on SCardListReaders" +
                  (lengthStep ? u" (calc length)" : u""));
    return Code(rv);
  }
  for (const std::string& name : names) List.Add(name);
  return 0;
}

// Reads the serial straight from the card, trying the applet types 0 to 3 in order until one
// answers. Each attempt has its own context and connection, and each way out after that releases
// what was opened. AppletType is set only on success, and ErrorCode is left untouched when the
// PC/SC library is not ready.
bool GetETokenInfoByAPDU(std::string_view ReaderName, std::string& Serial, uint8_t& AppletType, int32_t& ErrorCode) {
  Serial.clear();
  const TWinSCardDll& api = WinSCard();
  if (!api.Ready()) return false;
  const std::string reader(ReaderName);
  for (int32_t t = 0; t <= 3; ++t) {
    SCARDCONTEXT context = 0;
    LONG rv = ZRS_OUTSIDE_CALL(api, SCardEstablishContext, SCARD_SCOPE_USER, nullptr, nullptr, &context);
    ErrorCode = Code(rv);
    Log("GetETokenInfoByAPDU",
        u"[" + Text(reader) + u"]: SCardEstablishContext ErrorCode=" + plat::DecimalText(ErrorCode));
    if (rv != SCARD_S_SUCCESS) return false;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    rv = ConnectCard(context, reader, card, protocol);
    ErrorCode = Code(rv);
    Log("GetETokenInfoByAPDU",
        u"[" + Text(reader) + u"]: SCardEstablishContext SCardConnect=" + plat::DecimalText(ErrorCode));
    // A failed connection ends the whole search, since the next applet would need the same
    // connection. A card that merely refuses an applet goes on to the next type instead.
    if (rv != SCARD_S_SUCCESS) {
      ZRS_OUTSIDE_CALL(api, SCardReleaseContext, context);
      return false;
    }
    const bool ok = GetETokenSerial(card, protocol, t, ErrorCode, Serial);
    ZRS_OUTSIDE_CALL(api, SCardDisconnect, card, SCARD_LEAVE_CARD);
    ZRS_OUTSIDE_CALL(api, SCardReleaseContext, context);
    if (ok) {
      AppletType = static_cast<uint8_t>(t);
      return true;
    }
    Serial.clear();
  }
  return false;
}

// Splits a PC/SC reader name into its text and the index at its end: "Reader X 0" gives "Reader X"
// and 0. A name without such a number is returned whole with -1.
void SplitTrailingNumber(const std::string& name, std::string& readerName, int32_t& number) {
  readerName = name;
  number = -1;
  const size_t blank = name.rfind(' ');
  if (blank == std::string::npos) return;
  const std::string tail = name.substr(blank + 1);
  // At most nine digits are accepted, so the largest value is 999999999 and std::stoi cannot
  // overflow.
  if (tail.empty() || tail.size() > 9) return;
  for (char c : tail)
    if (c < '0' || c > '9') return;
  readerName = name.substr(0, blank);
  number = std::stoi(tail);
}

// ---- TSCardList -------------------------------------------------------------------------------

TSCardList::TSCardList() {
  plat::HMODULE h = LoadEngineLibrary(u"mespro3.dll");
  if (!IsValidModuleHandle(h)) {
    Log("Create", u"Message-PRO library not loaded");
    return;
  }
  // Keeping the handle marks the library as owned by this object. It is stored before Bind, so the
  // destructor frees the library even if an entry point is missing.
  FMProDllHandle = h;
  Bind(h);
  if (!FMProAllFunctionInited) return;
  ZRS_OUTSIDE_CALL(FMPro, ClearLastTokenError);
  ZRS_OUTSIDE_CALL(FMPro, SetInputCodePage, 5);
  ZRS_OUTSIDE_CALL(FMPro, SetOutputCodePage, 5);
  // Paired with PKCS7Final in the destructor, which runs under the same two conditions: an owned
  // library and all functions bound.
  ZRS_OUTSIDE_CALL(FMPro, PKCS7Init, nullptr, 0);
}

// Borrows a library that the caller has loaded. FMProDllHandle is not set, so the destructor
// neither finalises nor frees it; the caller must keep it loaded as long as this list is used.
TSCardList::TSCardList(plat::HMODULE inMProDllHandle) {
  if (inMProDllHandle) Bind(inMProDllHandle);
}

TSCardList::~TSCardList() {
  if (FMProDllHandle) {
    // The final call lives in the library itself, so it has to come before the library is freed.
    if (FMProAllFunctionInited) ZRS_OUTSIDE_CALL(FMPro, PKCS7Final);
    plat::FreeLibrary(FMProDllHandle);
  }
}

// The pointer type is taken from the field passed in, so each signature is declared only once, in
// FMPro. After a missing name the later fields are not assigned, which is why FMPro may be called
// only while FMProAllFunctionInited is true.
void TSCardList::Bind(plat::HMODULE module) {
  auto bind = [module](const char* name, auto& fn) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(plat::GetProcAddress(module, name));
    return fn != nullptr;
  };
  // In this order, stopping at the first that is missing.
  FMProAllFunctionInited =
      bind("ClearLastTokenError", FMPro.ClearLastTokenError) && bind("SetInputCodePage", FMPro.SetInputCodePage) &&
      bind("SetOutputCodePage", FMPro.SetOutputCodePage) && bind("PKCS7Init", FMPro.PKCS7Init) &&
      bind("PKCS7Final", FMPro.PKCS7Final) && bind("GetTokenInfo", FMPro.GetTokenInfo) &&
      bind("eTokenInserted", FMPro.eTokenInserted) && bind("ruTokenInserted", FMPro.ruTokenInserted) &&
      bind("PKCS11TokenInserted", FMPro.PKCS11TokenInserted) && bind("iKeyInserted", FMPro.iKeyInserted);
}

// Asks the Message-PRO library for one property of the token at a path. As the callers here use
// it, atype 3 is compared with the reader name, 2 is the serial and 1 the device name. An unbound
// library, an error and an empty property all give an empty string, so callers cannot tell them
// apart.
std::string TSCardList::GetTokenInfo(std::string_view SecretPath, int32_t atype) {
  std::string result;
  const std::string path(SecretPath);
  if (FMProAllFunctionInited) {
    ZRS_OUTSIDE_CALL(FMPro, ClearLastTokenError);
    int32_t len = 0;
    // The null buffer asks for the length only; the text is fetched by the second call.
    int32_t r = ZRS_OUTSIDE_CALL(FMPro, GetTokenInfo, path.c_str(), atype, nullptr, &len);
    if (r == 0 && len >= 0) {
      std::vector<char> buf(static_cast<size_t>(len) + 1, '\0');
      int32_t got = len;
      r = ZRS_OUTSIDE_CALL(FMPro, GetTokenInfo, path.c_str(), atype, buf.data(), &got);
      if (r == 0) {
        // The length reported by the second call is not taken on trust: with room for 10, a
        // reported 12 becomes 10 and -1 becomes 0.
        const size_t n = static_cast<size_t>(std::clamp(got, 0, len));
        // The library answers in UTF-8, while the names and serials it is compared with are held
        // in code page 1251.
        std::string text = plat::Utf16ToCp1251(plat::Utf8ToUtf16(std::string_view(buf.data(), n)));
        // Blanks, control characters and zero bytes are cut from both ends, because a padded
        // answer such as "ABC " would not equal the reader name it is compared with.
        size_t b = 0, e = text.size();
        while (b < e && IsTrimmed(static_cast<unsigned char>(text[b]))) ++b;
        while (e > b && IsTrimmed(static_cast<unsigned char>(text[e - 1]))) --e;
        result = text.substr(b, e - b);
      }
    }
    if (r != 0) Log("GetTokenInfo", u"ERROR " + plat::DecimalText(r));
  }
  Log("GetTokenInfo", Text(path) + u"(" + plat::DecimalText(atype) + u"): " + Text(result));
  return result;
}

void TSCardList::LogCard(const char* method, const TSCard& c) {
  Log(method, Text(c.FReaderName) + u" " + Text(c.FReadFrom) + u" " + Text(c.FDeviceType) + u" " +
                  Text(c.FDevicePath) + u" " + Text(c.FSerialNo) + u" " + Text(c.FDeviceName));
}

// Rebuilds the list from the readers present now. True means that the readers could be listed, not
// that each held a usable token: readers that cannot be connected are skipped, and ErrorCode keeps
// the connect result of the last one tried.
bool TSCardList::ReadSlotsInfo(int32_t& ErrorCode) {
  items_.clear();
  ErrorCode = 0;
  const TWinSCardDll& api = WinSCard();
  // This is the one failure that leaves ErrorCode at 0: the library or its attribute call is not
  // available.
  if (!api.Ready() || !api.SCardGetAttrib) return false;
  SCARDCONTEXT context = 0;
  LONG rv = ZRS_OUTSIDE_CALL(api, SCardEstablishContext, SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (rv != SCARD_S_SUCCESS) {
    ErrorCode = Code(rv);
    return false;
  }
  std::vector<std::string> readers;
  bool lengthStep = false;
  rv = ListReaderNames(context, readers, lengthStep);
  if (rv != SCARD_S_SUCCESS) {
    ErrorCode = Code(rv);
    ZRS_OUTSIDE_CALL(api, SCardReleaseContext, context);
    return false;
  }
  for (const std::string& reader : readers) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // Connects directly rather than through ConnectCard, so a busy reader is skipped without the
    // one-second wait.
    rv = ZRS_OUTSIDE_CALL(api, SCardConnect, context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    ErrorCode = Code(rv);
    Log("ReadSlotsInfo", u"SCardConnect (Code=" + plat::DecimalText(ErrorCode) + u") to " + Text(reader));
    if (rv != SCARD_S_SUCCESS) continue;
    auto c = std::make_unique<TSCard>();
    c->FSlotName = reader;
    c->FVendorName = ReadAttribute(card, kAttrVendorName);
    c->FDeviceType = ReadAttribute(card, kAttrVendorIfdType);
    c->FSystemName = ReadAttribute(card, kAttrDeviceSystemNameA);
    c->FFriendlyName = ReadAttribute(card, kAttrDeviceFriendlyNameA);
    // The attributes need the open handle, so it is closed only now. Recognition works from the
    // strings already copied and opens its own connection if it needs one.
    ZRS_OUTSIDE_CALL(api, SCardDisconnect, card, SCARD_LEAVE_CARD);
    // Resets the pointer when the token is not recognised, hence the test on the next line.
    ReadSCardInfo(c);
    if (c) items_.push_back(std::move(c));
  }
  // Has to wait until all readers are done, because it acts only when the list holds exactly one
  // token.
  CheckUnknownToken();
  ZRS_OUTSIDE_CALL(api, SCardReleaseContext, context);
  return true;
}

// The number at the end of the reader name is a provisional FSlotID: ReadRutokenInfo falls back on
// it, and a slot found through the library replaces it. An unrecognised card is destroyed here and
// the caller's pointer becomes null.
void TSCardList::ReadSCardInfo(std::unique_ptr<TSCard>& card) {
  TSCard& c = *card;
  SplitTrailingNumber(c.FSlotName, c.FReaderName, c.FSlotID);
  c.FDevicePath.clear();
  const bool recognised = ReadRutokenInfo(c) || ReadETokenInfo(c);
  // c refers to the object that card owns, so it must be logged before the reset.
  LogCard("ReadSCardInfo", c);
  if (!recognised) card.reset();
}

bool TSCardList::ReadRutokenInfo(TSCard& c) {
  const char* format;
  // The longer name is tested first, since "Rutoken" is also contained in "Rutoken ECP" and would
  // pick the wrong path template.
  if (ContainsText(c.FDeviceType, "Rutoken ECP") || ContainsText(c.FSlotName, "Rutoken ECP"))
    format = kRutokenEcpPath;
  else if (ContainsText(c.FDeviceType, "Rutoken") || ContainsText(c.FSlotName, "Rutoken"))
    format = kRutokenPath;
  else
    return false;
  std::string path;
  for (int32_t n = 0; n <= 9 && path.empty(); ++n) {
    const std::string candidate = FormatPath(format, n);
    // The library numbers its slots on its own, so the slot is found by asking each one for its
    // reader name and comparing it with the full PC/SC name, trailing number included.
    if (GetTokenInfo(candidate, 3) == c.FSlotName) {
      path = candidate;
      c.FSlotID = n;
    }
  }
  if (path.empty()) {
    // Without a slot number there is no path to name.
    if (c.FSlotID < 0) return false;
    // No slot reported this reader, so the number from its name is used: a name ending in " 1"
    // gives slot 1. Serial and device name are then simply what the library returns for that path,
    // possibly empty.
    path = FormatPath(format, c.FSlotID);
  }
  c.FDevicePath = path;
  c.FReadFrom = "mespro2.dll";
  c.FSerialNo = GetTokenInfo(path, 2);
  c.FDeviceName = GetTokenInfo(path, 1);
  return true;
}

// Looks for the token in three stages: by reader name through the library, then by the serial read
// from the card, and last by device type alone. For each slot number the JaCarta path is tried
// before the eToken path, up to twenty queries in all.
bool TSCardList::ReadETokenInfo(TSCard& c) {
  for (int32_t n = 0; n <= 9; ++n) {
    for (const char* format : {kJaCartaPath, kETokenPath}) {
      const std::string path = FormatPath(format, n);
      if (GetTokenInfo(path, 3) == c.FSlotName) {
        c.FReadFrom = "mespro2.dll";
        c.FSlotID = n;
        c.FDevicePath = path;
        c.FSerialNo = GetTokenInfo(path, 2);
        c.FDeviceName = GetTokenInfo(path, 1);
        return true;
      }
    }
  }
  if (ReadETokenInfoByAPDU(c)) return true;
  // Keeps a token of a known type although it could not be matched to a path. CheckUnknownToken
  // may complete it later if it has no serial.
  return IsKnownDeviceType(c.FDeviceType);
}

// Works the other way round from ReadETokenInfo: the serial comes from the card, and the library
// is then searched for the path that reports the same serial. It returns true only when both are
// found.
bool TSCardList::ReadETokenInfoByAPDU(TSCard& c) {
  std::string serial;
  uint8_t applet = 0;
  int32_t error = 0;
  // Drops the slot number taken from the reader name too, since without a matching path it names
  // no library slot.
  auto clear = [&c] {
    c.FSlotID = -1;
    c.FDevicePath.clear();
    c.FDeviceName.clear();
  };
  if (!GetETokenInfoByAPDU(c.FSlotName, serial, applet, error)) {
    clear();
    c.FSerialNo.clear();
    return false;
  }
  c.FSerialNo = serial;
  c.FReadFrom = std::string("apdu ") + AppletTypeName(applet);
  for (int32_t n = 0; n <= 9; ++n) {
    for (const char* format : {kJaCartaPath, kETokenPath}) {
      const std::string path = FormatPath(format, n);
      if (plat::SameTextCp1251(GetTokenInfo(path, 2), c.FSerialNo)) {
        c.FSlotID = n;
        c.FDevicePath = path;
        c.FDeviceName = GetTokenInfo(path, 1);
        return true;
      }
    }
  }
  // The serial and FReadFrom remain, as they were read from this very card; only the slot, path
  // and device name are cleared. Whether the card stays in the list now depends on its device
  // type.
  clear();
  return false;
}

void TSCardList::CheckUnknownToken() {
  // With several tokens listed, a serial found below could not be assigned to one of them. With a
  // single one, the first serial the library reports is taken to be its own.
  if (items_.size() != 1) return;
  TSCard& c = *items_[0];
  if (!c.FSerialNo.empty() || !IsKnownDeviceType(c.FDeviceType)) return;
  Log("CheckUnknownToken", u"Try read info for " + Text(c.FReaderName) + u" [" + Text(c.FDeviceType) + u"]");
  for (int32_t n = 0; n <= 9; ++n) {
    std::string path = FormatPath(kJaCartaPath, n);
    std::string serial = GetTokenInfo(path, 2);
    // The eToken path is tried only when the JaCarta path of the same number gave no serial, so
    // path and serial always belong together.
    if (serial.empty()) {
      path = FormatPath(kETokenPath, n);
      serial = GetTokenInfo(path, 2);
    }
    if (!serial.empty()) {
      c.FSerialNo = serial;
      c.FSlotID = n;
      c.FDevicePath = path;
      // Marks a serial that was assigned by elimination, not by a matching reader name or a
      // reading of the card.
      c.FReadFrom = "unknown";
      c.FDeviceName = GetTokenInfo(path, 1);
      LogCard("CheckUnknownToken", c);
      return;
    }
  }
}

}  // namespace zrs
