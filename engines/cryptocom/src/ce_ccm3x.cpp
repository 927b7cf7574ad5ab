// ce_ccm3x: TCryptoCom3xEngine, its parameters, the registry of wrappers and its operations.
#include "ce_ccm3x.h"

#include <algorithm>
#include <ctime>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "ccm3x_ops.h"
#include "ce_ccm3x_errors.h"
#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "platform/files.h"
#include "platform/outside_library.h"
#include "platform/text.h"
#include "framework/engine_param_def.h"

namespace zrs {
namespace {

using TParamDef = TEngineParamDef;

// Rows are addressed by 1-based parameter number: row 0 is parameter 1, row 29 is parameter 30.
// ParamValue(n), GetParamInfo and kSubjectItems all rely on that numbering, so a new row belongs
// at the end and an inserted one would shift every number after it. The columns are name, default
// value, kind and info text; rows of kind 7 list their choices separated by CR LF.
const TParamDef kParams[30] = {
    {u"User PKey/Certificate", u"A:\\self.pub", 10, u"*.pub"},
    {u"User Secret key", u"A:\\", 11, u"*.*"},
    {u"Key Device", u"DISK", 7, u"DISK\r\nETOKEN\r\nRUTOKEN"},
    {u"Abonents dir", u"A:\\ABONENTS", 11, u"*.pub"},
    {u"Encrypt Method", u"GAMMA", 7, u"GAMMA\r\nGFB"},
    {u"Encrypt for UID", u"NewUser", 4, u"255"},
    {u"Key request time out", u"60", 1, u"0..2147483640"},
    {u"Last operation key time out", u"5", 1, u"0..2147483640"},
    {u"Key gen - UID", u"NewUserUID", 2, u"254"},
    {u"Key gen - Common name", u"NewUser", 2, u"100"},
    {u"Key gen - Country/Region", u"RU", 2, u"2"},
    {u"Key gen - State", u"Moscow region", 2, u"100"},
    {u"Key gen - City", u"Moscow", 2, u"100"},
    {u"Key gen - Company", u"NewUser Company", 2, u"100"},
    {u"Key gen - Department", u"NewUser Department", 2, u"100"},
    {u"Key gen - Title", u"NewUser Title", 2, u"100"},
    {u"Key gen - e-mail", u"NewUser e-mail", 2, u"100"},
    {u"Key gen - PKey filename", u"A:\\new.pub", 10, u"*.pub"},
    {u"Key gen - SKey", u"A:\\", 11, u"*.*"},
    {u"Key gen - Key device", u"DISK", 7, u"DISK\r\nETOKEN\r\nRUTOKEN"},
    {u"Detail error file", u"", 10, u"*.*"},
    {u"Device scan depth", u"", 1, u"16..2147483640"},
    {u"Sign mode", u"0", 7, u"0\r\n1"},
    {u"Key gen - OGRN", u"", 2, u"100"},
    {u"Key gen - SNILS", u"", 2, u"100"},
    {u"Key gen - INN", u"", 2, u"100"},
    {u"Key gen - OGRNIP", u"", 2, u"100"},
    {u"Key gen - Street", u"", 2, u"100"},
    {u"Key gen - SurName", u"", 2, u"100"},
    {u"Key gen - GivenName", u"", 2, u"100"},
};

// Subject items: parameter number and prefix, in the order of the subject text.
const std::pair<int, const char*> kSubjectItems[] = {
    {10, "CN="}, {11, "C="}, {12, "S="}, {13, "L="}, {14, "O="}, {15, "OU="}, {16, "T="}, {17, "E="},
    {24, "OGRN="}, {25, "SNILS="}, {26, "INN="}, {27, "OGRNIP="}, {28, "ST="}, {29, "SNAME="}, {30, "GN="}};

std::u16string Trim(std::u16string_view s) { return Trim16(s); }

// Reads an optional sign and decimal digits; blank text, a lone sign or any other character gives
// false. On failure v may already hold a partial value, so callers must take their default when
// the result is false. The limit is checked before the sign is applied, which makes the accepted
// range -2147483647 to 2147483647.
bool ParseInt(std::u16string_view s, int64_t& v) {
  std::u16string t = Trim(s);
  if (t.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (t[0] == u'-' || t[0] == u'+') {
    neg = t[0] == u'-';
    i = 1;
  }
  if (i >= t.size()) return false;
  v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < u'0' || t[i] > u'9') return false;
    v = v * 10 + (t[i] - u'0');
    // Checking after each digit keeps v at most ten times INT32_MAX plus 9, so a long run of
    // digits cannot overflow the 64-bit value.
    if (v > INT32_MAX) return false;
  }
  if (neg) v = -v;
  return true;
}

// The comparison is exact, which works because ParseKeyDevice upper-cases the text and reduces a
// token device to one of these two words.
bool IsTokenName(std::string_view d) { return d == "ETOKEN" || d == "RUTOKEN"; }

// A token key directory whose name (without its backslash) occurs in the reserved list. An empty
// name is no directory: such a key set sits at the token's root.
bool IsReservedTokenDir(std::string_view dirWithBackslash) {
  const std::string dir = plat::Cp1251UpperStr(TokenDir(dirWithBackslash));
  // find() of an empty string succeeds at position 0, so without the empty() test a key set at the
  // token's root would be refused. The name is upper-cased first, so "a001" matches "A001".
  return !dir.empty() && std::string_view("0000,3F00,3FFF,FFFF,A001,B001,C001,D001").find(dir) != std::string_view::npos;
}

// The registry of wrappers, shared by every engine object of the process.
std::mutex gRegistryLock;
// The wrappers go before the library they call into.
struct TRegistry : std::vector<std::pair<std::string, std::unique_ptr<TCCom3x_DLL>>> {
  // The body runs before the base vector is destroyed, so the wrappers have to be cleared here by
  // hand; left to the base destructor, they would go after the library is freed. The lock covers
  // the clearing and is released before the two loaders are freed.
  ~TRegistry() {
    {
      std::lock_guard<std::mutex> g(gRegistryLock);
      clear();
    }
    FreeCCom3xLoader();
    FreeRandomProvider();
  }
};
// Defined after gRegistryLock, so it is destroyed before the mutex its destructor locks. The
// wrappers are held through unique_ptr: the raw pointers handed out by GetCryptoAPI stay valid
// when the vector grows and moves its elements.
TRegistry gRegistry;

void Log(std::u16string_view t) { CryptDebugOut(t); }

}  // namespace

// Splits a device text of the form word, slot number, underscore, serial. "rutoken2_ab12" gives
// device RUTOKEN, slot 2 and serial AB12; plain "ETOKEN" gives slot -1 and no serial. The serial
// ends at a second underscore, and what follows that is dropped. The text is upper-cased as a
// whole, the serial included.
TKeyDevice ParseKeyDevice(std::u16string_view text) {
  std::string t = plat::Cp1251UpperStr(plat::Utf16ToCp1251(Trim(text)));
  TKeyDevice d;
  size_t us = t.find('_');
  std::string first = t.substr(0, us);
  for (const char* word : {"ETOKEN", "RUTOKEN"}) {
    size_t n = std::strlen(word);
    if (first.compare(0, n, word) == 0) {
      d.device = word;
      std::string rest = first.substr(n);
      int64_t v = 0;
      // Slot -1 stands for no usable number: nothing after the word, something that is not a
      // number, or a negative value.
      d.slot = !rest.empty() && ParseInt(plat::Cp1251ToUtf16(rest), v) && v >= 0 ? int32_t(v) : -1;
      if (us != std::string::npos) {
        size_t us2 = t.find('_', us + 1);
        d.serial = t.substr(us + 1, us2 == std::string::npos ? std::string::npos : us2 - us - 1);
      }
      return d;
    }
  }
  // Text that starts with neither token word, such as DISK, becomes the device name whole,
  // underscores included.
  d.device = t;
  return d;
}

// Parameters are added in table order, which is what ties ParamValue(n) to kParams[n - 1].
TCryptoCom3xEngine::TCryptoCom3xEngine() {
  for (const auto& p : kParams) AddParam(p.name, p.value);
}

// Turns the text parameters into the typed settings the operations work with. Numbers that do not
// parse fall back to 60, 5, 16 and 0 instead of failing the call; the one error reported is a
// reserved token directory, and by then the structure is already filled.
int32_t TCryptoCom3xEngine::FillUserParam(TCCom3x_UserParam& up) const {
  up.UserPKey = plat::Utf16ToCp1251(ExpandRootPath(ParamValue(1)));
  TKeyDevice dev = ParseKeyDevice(ParamValue(3));
  up.KeyDevice = dev.device;
  up.TokenSlot = dev.slot;
  up.SerialNo = dev.serial;
  // On a token this is a directory name inside the device, so it is only trimmed; expanding it as
  // a disk path would change the name.
  up.UserSKey = IsTokenName(up.KeyDevice) ? plat::Utf16ToCp1251(Trim(ParamValue(2)))
                                          : plat::Utf16ToCp1251(ExpandRootDir(ParamValue(2)));
  std::u16string ab = ParamValue(4);
  up.AbonentDir = plat::Utf16ToCp1251(ExpandRootDir(ab));
  int64_t v = 0;
  up.LRK_TO = ParseInt(ParamValue(7), v) ? int32_t(v) : 60;
  up.LOK_TO = ParseInt(ParamValue(8), v) ? int32_t(v) : 5;
  up.CCErrorFile = ParamValue(21).empty() ? std::u16string() : ExpandRootPath(ParamValue(21));
  // 16 is both the default and the lower limit: "8" and an empty value give 16, "40" gives 40.
  up.DeviceScanDepth = ParseInt(ParamValue(22), v) && v >= 16 ? int32_t(v) : 16;
  up.SignMode = ParseInt(ParamValue(23), v) ? int32_t(v) : 0;
  if (IsTokenName(up.KeyDevice) && IsReservedTokenDir(up.UserSKey)) return kCcReservedDir;
  return 0;
}

// Collects the settings of a new key from the "Key gen" parameters, which are separate from the
// user's current key: the device comes from parameter 20 and the secret key path from 19, where
// FillUserParam reads 3 and 2.
int32_t TCryptoCom3xEngine::FillKeyGenParam(TCCom3x_KeyGenParam& kg) const {
  int64_t v = 0;
  kg.SignMode = ParseInt(ParamValue(23), v) ? int32_t(v) : 0;
  kg.GOST = 1;
  kg.UID = plat::Utf16ToCp1251(Trim(ParamValue(9)));
  TKeyDevice dev = ParseKeyDevice(ParamValue(20));
  kg.KeyDevice = dev.device;
  kg.TokenSlot = dev.slot;
  kg.SerialNo = dev.serial;
  std::string subject;
  // Builds lines such as "CN=NewUser", CR LF, "C=RU" in the order of kSubjectItems. Blank values
  // leave no line, and the separator is put in front of each later item, so the text never ends
  // with one.
  for (const auto& [n, prefix] : kSubjectItems) {
    std::u16string value = Trim(ParamValue(n));
    if (value.empty()) continue;
    if (!subject.empty()) subject += "\r\n";
    // The cut to 100 counts characters of the value before conversion; the prefix comes on top of
    // that.
    subject += prefix + plat::Utf16ToCp1251(value.substr(0, 100));
  }
  kg.Subject = subject;
  kg.PKeyFilename = plat::Utf16ToCp1251(ExpandRootPath(ParamValue(18)));
  kg.SKeyPath = IsTokenName(kg.KeyDevice) ? plat::Utf16ToCp1251(Trim(ParamValue(19)))
                                          : plat::Utf16ToCp1251(ExpandRootDir(ParamValue(19)));
  // A reserved directory ends the call here, before the scan depth and the error file are set, so
  // kg must not be used after an error.
  if (IsTokenName(kg.KeyDevice) && IsReservedTokenDir(kg.SKeyPath)) return kCcReservedDir;
  kg.DeviceScanDepth = ParseInt(ParamValue(22), v) && v >= 16 ? int32_t(v) : 16;
  kg.CCErrorFile = ParamValue(21).empty() ? std::u16string() : ExpandRootPath(ParamValue(21));
  return 0;
}

// Finds the wrapper for this key set or creates and registers one. dll is set only when 0 is
// returned, and the registry keeps ownership, so callers must not delete it. The method locks
// gRegistryLock, which is not recursive: a caller must not already hold it. With fake set, up
// plays no part and all engine objects share one wrapper under a fixed name.
int32_t TCryptoCom3xEngine::GetCryptoAPI(const TCCom3x_UserParam& up, TCCom3x_DLL*& dll, bool fake) {
  // The criteria are a tuple (fields kept apart, so that "AB"+"C" and "A"+"BC" differ) and include
  // the slot, so that key sets in two token slots never share one key cache.
  std::string criteria = fake ? "Fake Crypto Engine"
                              : up.UserPKey + '\x1f' + up.UserSKey + '\x1f' + up.AbonentDir + '\x1f' +
                                    std::to_string(up.DeviceScanDepth) + '\x1f' + up.KeyDevice + '\x1f' +
                                    std::to_string(up.TokenSlot) + '\x1f' + up.SerialNo;
  Log(u"GetCryptoAPI for Criteria = " + plat::Cp1251ToUtf16(criteria));
  // Upper-casing makes paths that differ only in letter case find the same wrapper. Time-outs,
  // sign mode and error file are not part of the key, so changing them does not lead to a new
  // wrapper.
  std::string key = plat::Cp1251UpperStr(criteria);
  // Held from the search to the insertion; otherwise two threads could both miss the key and
  // register two wrappers for one key set.
  std::lock_guard<std::mutex> g(gRegistryLock);
  for (auto& [k, w] : gRegistry)
    if (k == key) {
      Log(u"GetCryptoAPI - already exist");
      dll = w.get();
      return 0;
    }
  Log(u"GetCryptoAPI - Create new CryptoAPI");
  std::unique_ptr<TCCom3x_DLL> w;
  try {
    w = std::make_unique<TCCom3x_DLL>();
  } catch (...) {
    // The caller's guard turns the exception into -2 with its text.
    Log(u"GetCryptoAPI - Can not Create new CryptoAPI");
    throw;
  }
  // On either error the new wrapper is destroyed unregistered, so the next call tries to load the
  // library again instead of finding a broken entry.
  if (!w->FIsLibraryLoaded) return kCcNotLoaded;
  if (!w->FIsAllFunctionInited) return kCcNotAllFunctions;
  w->SetOnPasswordRequest(OnPasswordRequest());
  w->SetOnPasswordRequestEx(OnPasswordRequestEx());
  // The pointer is taken before the move below, after which w is empty.
  dll = w.get();
  gRegistry.emplace_back(key, std::move(w));
  return 0;
}

// Upper bound for how much a buffer grows when encrypted for a list of UIDs separated by
// semicolons. "a;b;c" has two separators, so n is 3 and the result is 291 * 3 + 351 = 1224. A
// trailing semicolon counts as one more recipient, which merely asks for more room.
int32_t TCryptoCom3xEngine::GetMaxAdditionEx(const char16_t* aUIDs) {
  std::u16string list = aUIDs ? std::u16string(aUIDs) : std::u16string();
  if (list.empty()) return GetMaxEncodeAddition();
  int32_t n = int32_t(std::count(list.begin(), list.end(), u';')) + 1;
  return 291 * n + 351;
}

// ErrorStr must have room for GetMaxErrorStringLength() characters, because the whole of that
// length is zeroed before the text is written.
void TCryptoCom3xEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  if (!ErrorStr) return;
  std::u16string text;
  for (size_t i = 0; i < kCcErrorTextCount; ++i)
    if (kCcErrorTexts[i].code == ErrorCode) text = kCcErrorTexts[i].text;
  // The table text for this code is general, so the text of the last recorded exception is added
  // to tell the caller what happened.
  if (ErrorCode == kCcException) text += FiledCause().LastExceptionInfo();
  if (text.empty())
    text = u"Crypto Com 32x toolkit library unknown or reserved error code: " +
           plat::DecimalText(ErrorCode);
  std::fill(ErrorStr, ErrorStr + GetMaxErrorStringLength(), u'\0');
  WriteErrorText(text, ErrorStr);
}

// Reports the kind and the info text of a parameter. Both come from kParams, except for the two
// secret key paths, whose meaning depends on the device chosen in another parameter.
int32_t TCryptoCom3xEngine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, char16_t* aParamInfo,
                                         int32_t& aInfoLength) {
  if (aParamNum < 1 || aParamNum > 30) return kCcParamNumber;
  const TParamDef& p = kParams[aParamNum - 1];
  int32_t kind = p.kind;
  std::u16string info = p.info;
  auto deviceDecides = [&](int devParam) {
    // With a device other than DISK the path is a short directory name, so the directory kind
    // gives way to kind 2 with info "4".
    if (ParamValue(devParam) != u"DISK") {
      kind = 2;
      info = u"4";
    }
  };
  // Each secret key path is paired with its own device parameter: 2 with 3 for the current key, 19
  // with 20 for key generation.
  if (aParamNum == 2) deviceDecides(3);
  if (aParamNum == 19) deviceDecides(20);
  aParamType = kind;
  return CopyTextToOutBuffer(kCcBadArgument, std::u16string_view(info), aParamInfo, aInfoLength, TOutUnit::Chars,
                             TOutZero::Counted);
}

// CurrentUID must have room for 254 characters and the terminating zero; a longer UID is cut.
int32_t TCryptoCom3xEngine::GetCurrentUID(char16_t* CurrentUID) {
  if (!CurrentUID) return kCcBadArgument;
  return WithWrapper("GetCurrentUID", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    TCCom3x_CashNode node;
    bool created = false;
    if (int32_t r = GetCurrentSelfPKey(dll, up, node, created)) return r;
    CopyTextCut(plat::Cp1251ToUtf16(node.UID), CurrentUID, TOutCapacity::WithoutZero(254));
    return 0;
  });
}

// Signing and encryption share one UID here, so the text is handed back as it came, with no
// wrapper needed.
int32_t TCryptoCom3xEngine::GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) {
  if (!SignUID || !EncodeUID) return kCcBadArgument;
  return CopyTextCut(plat::FromPtr16(SignUID), EncodeUID, TOutCapacity::WithoutZero(GetMaxUIDLength())) ? 0
                                                                                                       : kCcException;
}

void TCryptoCom3xEngine::ResetAllKeys() {
  WithWrapper("ResetAllKeys", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam&) {
    ResetCash(dll);
    return 0;
  });
}

// A null mData is accepted only with size 0, which allows signing empty data. mSignSize carries
// the capacity in and the signature's length out, which AddSign depends on. The last argument is
// not used.
int32_t TCryptoCom3xEngine::SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                                     const char16_t*) {
  if ((!mData && mSize > 0) || mSize < 0 || !mSignData) return kCcBadArgument;
  return WithWrapper("SignData", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    return SignBuffer(dll, up, mData, mSize, mSignData, mSignSize);
  });
}

int32_t TCryptoCom3xEngine::VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                                       char16_t* UID) {
  if (!UID) return kCcBadArgument;
  return WithWrapper("VerifyData", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    std::string signer;
    int32_t r = VerifySign(dll, up, mData, mSize, mSignData, mSignSize, signer);
    // UID is written only after a successful check, so on an error the caller finds its buffer
    // unchanged. It needs room for 255 characters with the zero.
    if (r == 0) CopyTextCut(plat::Cp1251ToUtf16(signer), UID, TOutCapacity::WithoutZero(254));
    return r;
  });
}

// Appends the signature and then the data length as four bytes, low byte first. With 1000 bytes of
// data and a 70-byte signature, the signature starts at 1000, the bytes E8 03 00 00 at 1070, and
// mSize becomes 1074. RemoveSignature reads this layout from the end, so the two must change
// together.
int32_t TCryptoCom3xEngine::AddSign(void* mData, int32_t& mSize, const char16_t* UID) {
  if (!mData || mSize <= 0) return kCcBadArgument;
  // The caller's buffer holds mSize bytes and room for GetMaxSignAddition more.
  auto* p = static_cast<uint8_t*>(mData);
  int32_t sigSize = GetMaxSignatureLength();
  std::vector<uint8_t> sig(static_cast<size_t>(sigSize));
  // The signature goes to a separate buffer first, so a failure leaves both the caller's data and
  // mSize as they were. The call also replaces sigSize, until then the maximum, by the real
  // length.
  int32_t r = SignData(mData, mSize, sig.data(), sigSize, UID);
  if (r) return r;
  std::memcpy(p + mSize, sig.data(), size_t(sigSize));
  uint32_t len = uint32_t(mSize);
  for (int i = 0; i < 4; ++i) p[mSize + sigSize + i] = uint8_t(len >> (8 * i));
  mSize += sigSize + 4;
  return 0;
}

// Undoes AddSign: finds the data length in the last four bytes, checks the signature between data
// and trailer, and shortens mSize. The bytes themselves are not moved or wiped.
int32_t TCryptoCom3xEngine::RemoveSignature(void* mData, int32_t& mSize, const char16_t* UID) {
  if (!mData || mSize <= 0) return kCcBadArgument;
  if (mSize < 4) return kCcSignFormat;
  const auto* p = static_cast<const uint8_t*>(mData);
  // Widened to 64 bits so that a high top byte yields a large positive length, which the range
  // check then refuses, and not a negative one.
  int64_t len = int64_t(p[mSize - 4]) | int64_t(p[mSize - 3]) << 8 | int64_t(p[mSize - 2]) << 16 |
                int64_t(p[mSize - 1]) << 24;
  // Requires at least one byte of data and one of signature. With mSize 1074 and len 1000, 1004 is
  // below 1074, and the signature is the 70 bytes from offset 1000.
  if (len < 1 || len + 4 >= mSize) return kCcSignFormat;
  // The signer is checked but not handed out: the UID argument of this entry point is an input text.
  std::u16string signer(static_cast<size_t>(GetMaxUIDLength()) + 1, u'\0');
  int32_t r = VerifyData(p, int32_t(len), p + len, mSize - int32_t(len) - 4, signer.data());
  (void)UID;
  // mSize is shortened whatever the check returned, so the caller has to judge the signature by
  // the result code and not by the size.
  mSize = int32_t(len);
  return r;
}

// Takes the 64 signature bytes out of a signature laid out as UID, zero byte, 64 bytes. Type 1
// returns them raw; other types return them as UTF-16 hex text, with the length counted in bytes.
int32_t TCryptoCom3xEngine::GetPureSign(const void* aSign, int32_t aSignSize, int32_t aOutType, void* aPureSign,
                                        int32_t& aPureSignLen) {
  if (!aSign || aSignSize <= 0) return kCcSignFormat;
  const auto* s = static_cast<const uint8_t*>(aSign);
  const void* zero = std::memchr(s, 0, size_t(std::min(aSignSize, 256)));
  size_t n = zero ? size_t(static_cast<const uint8_t*>(zero) - s) : 0;
  // A five-character UID gives n = 5, a required total of 70 bytes and signature bytes from offset
  // 6. n is also 0 when no zero byte turns up in the first 256 bytes, so that case is refused here
  // as well.
  if (n == 0 || n > 254 || size_t(aSignSize) != n + 65) return kCcSignFormat;
  if (aOutType == 1) return CopyToOutBuffer(kCcBadArgument, s + n + 1, 64, aPureSign, &aPureSignLen);
  std::u16string hex = BufferToHexStr(s + n + 1, 64, 255, 255);
  return CopyToOutBuffer(kCcBadArgument, hex.data(), hex.size() * sizeof(char16_t), aPureSign, &aPureSignLen);
}

// Returns the 32-byte hash as Base64 text for type 1, hex text for type 2 and raw bytes for other
// types. Both texts are 8-bit and carry no terminating zero, unlike the UTF-16 hex of GetPureSign.
int32_t TCryptoCom3xEngine::HashData(const void* aBuffer, int32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                                     int32_t& aHashSize) {
  if ((!aBuffer && aBufSize > 0) || aBufSize < 0) return kCcBadArgument;
  return WithWrapper("HashData", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    uint8_t md[32];
    if (int32_t r = HashBuffer(dll, up.CCErrorFile, aBuffer, size_t(aBufSize), md)) return r;
    std::string out;
    if (aOutType == 1) {
      out.resize(Base64EncodedLength(32));
      Base64EncodeTo(md, 32, out.data());
    } else if (aOutType == 2) {
      out = BufferToHex(md, 32, 255, 255);
    } else {
      out.assign(reinterpret_cast<const char*>(md), 32);
    }
    if (out.empty()) return kCcBufferSmall;
    return CopyToOutBuffer(kCcBufferSmall, out.data(), out.size(), aHashBuffer, &aHashSize);
  });
}

// Encrypts in place and updates mSize. EncryptBuffer is told no capacity, so the caller must
// provide the spare room behind the data; GetMaxAdditionEx gives the amount for a UID list.
int32_t TCryptoCom3xEngine::EncodeData(void* mData, int32_t& mSize, const char16_t* UID) {
  if (!mData || mSize <= 0) return kCcBadArgument;
  // A null or empty UID falls back to parameter 6, "Encrypt for UID".
  std::u16string list = UID && *UID ? std::u16string(UID) : Trim(ParamValue(6));
  int32_t mode = GetEncryptMode(Trim(ParamValue(5)));
  // A negative mode is itself the error code, returned before a wrapper is asked for.
  if (mode < 0) return mode;
  return WithWrapper("EncodeData", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    return EncryptBuffer(dll, up, mode, plat::Utf16ToCp1251(list), static_cast<uint8_t*>(mData), mSize);
  });
}

// Decrypts in place, with mSize updated to the result. The UID argument is not used.
int32_t TCryptoCom3xEngine::DecodeData(void* mData, int32_t& mSize, const char16_t*) {
  if (!mData || mSize <= 0) return kCcBadArgument;
  return WithWrapper("DecodeData", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    return DecryptBuffer(dll, up, static_cast<uint8_t*>(mData), mSize);
  });
}

// The key generation settings are checked before a wrapper is asked for, and the key is made from
// kg alone; the settings of the current user key do not enter.
int32_t TCryptoCom3xEngine::GenerateNewSSK() {
  TCCom3x_KeyGenParam kg;
  if (int32_t r = FillKeyGenParam(kg)) return r;
  return WithWrapper("GenerateNewSSK", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam&) { return GenerateNewKey(dll, kg); });
}

int32_t TCryptoCom3xEngine::ExportRequestForNewKey(int32_t, void* aData, int32_t& aDataSize) {
  // The capacity is settled before anything is generated. A size query or a short buffer must end
  // here, since otherwise a new key would be made whose request the caller could not receive. The
  // bound is the largest possible file, not the actual size.
  if (auto done = CheckOutCapacity(kCcBufferSmall, int64_t(kMaxPKeyFile), aData, aDataSize)) return *done;
  TCCom3x_KeyGenParam kg;
  if (int32_t r = FillKeyGenParam(kg)) return r;
  return WithWrapper("ExportRequestForNewKey", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam&) {
    std::vector<uint8_t> buf(kMaxPKeyFile);
    int32_t size = int32_t(buf.size()), slot = -1;
    if (int32_t r = GenerateNewKeyBuffer(dll, kg, buf.data(), size, slot)) return r;
    return CopyToOutBuffer(kCcBufferSmall, buf.data(), size_t(size), aData, &aDataSize);
  });
}

// Common part of the two buffer imports, which differ only in save: true also stores the key,
// false keeps it in the cache. Both run under the same operation name.
int32_t TCryptoCom3xEngine::IncludeBuffer(const void* data, int32_t size, bool save) {
  if (!data || size <= 0) return kCcBadArgument;
  return WithWrapper("IncludePKBuffer", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    return IncludePKey(dll, up, data, size_t(size), save);
  });
}

// Imports a public key file and then deletes it, so the name given should be a copy the caller can
// do without.
int32_t TCryptoCom3xEngine::IncludePublicKey(const char16_t* aFileName) {
  std::u16string name = aFileName ? std::u16string(aFileName) : std::u16string();
  if (name.empty()) return kCcBadArgument;
  std::u16string file = ExpandRootPath(name);
  uint8_t buf[kMaxPKeyFile];
  uint32_t size = sizeof(buf);
  if (!plat::FileExists(file) || !ReadFileToBuffer(file, buf, size)) return kCcPKeyFile;
  // Stays false when IncludePKey succeeds without storing the key; a result of 0 alone is
  // therefore not enough to delete the file.
  bool included = false;
  int32_t r = WithWrapper("IncludePublicKey", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    return IncludePKey(dll, up, buf, size, true, &included);
  });
  // The source goes only when its key was stored; the own key is never included.
  if (r == 0 && included) plat::DeleteFile(file);
  return r;
}

int32_t TCryptoCom3xEngine::IncludePKBuffer(int32_t, void* aData, int32_t aDataSize) {
  return IncludeBuffer(aData, aDataSize, true);
}

int32_t TCryptoCom3xEngine::IncludePKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  return IncludeBuffer(aData, aDataSize, false);
}

int32_t TCryptoCom3xEngine::IncludeSelfPKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!aData || aDataSize <= 0) return kCcBadArgument;
  return WithWrapper("IncludeSelfPKBufferCashOnly", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    return IncludeSelfPKey(dll, up, aData, size_t(aDataSize));
  });
}

// Logs out the tokens of every wrapper in the registry, those of other engine objects included,
// and drops their caches. The lock order is gRegistryLock, then SKSection, then PKSection; code
// taking more than one of them must keep it to avoid a deadlock.
int32_t TCryptoCom3xEngine::ImportTokenLogoutFlag() {
  std::lock_guard<std::mutex> g(gRegistryLock);
  for (auto& [k, w] : gRegistry) {
    {
      std::lock_guard<std::mutex> sk(w->SKSection);
      std::lock_guard<std::mutex> pk(w->PKSection);
      CryptDebugOut(u"TCCom3x_DLL.ResetCash_Token_logout call - " + plat::Cp1251ToUtf16(w->FSKTokenPath) + u"=");
      // The logout function is tested because its pointer may be null. The stored path is cleared
      // below in either case, so a second call does not log out the same token again.
      if (!w->FSKTokenPath.empty() && w->CADB_token_logout) {
        CryptDebugOut(u"TCCom3x_DLL.ResetCash_Token_logout - for " + plat::Cp1251ToUtf16(w->FSKTokenPath));
        w->CADB_token_logout((w->FSKTokenPath + ":\\").c_str());
      }
      w->FSKTokenPath.clear();
    }
    // Called after the inner block has released both sections, as ResetAllKeys also calls it with
    // neither held.
    ResetCash(*w);
  }
  return 0;
}

// Flag 0 installs aData as the extended password callback, where null clears it. Other flags are
// ignored and still return 0.
int32_t TCryptoCom3xEngine::SetCallBackFunction(int32_t aFlags, void* aData) {
  if (aFlags == 0) SetPasswordRequestEx(reinterpret_cast<TPassRequestExFunc>(aData));
  return 0;
}

int32_t TCryptoCom3xEngine::RemoveCertificate(const char16_t* UID) {
  if (!UID || !*UID) return kCcBadArgument;
  return WithWrapper("RemoveCertificate", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    return RemoveAbonent(dll, up, plat::Utf16ToCp1251(UID));
  });
}

int32_t TCryptoCom3xEngine::UpdateCertificateCash(const char16_t* aUID) {
  if (!aUID || !*aUID) return kCcBadArgument;
  int32_t r = WithWrapper("UpdateCertificateCash", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    return UpdatePKey(dll, up, plat::Utf16ToCp1251(aUID));
  });
  // Without a wrapper every cache goes and the caller is told all is well.
  if (r == kCcNoWrapper) {
    ResetAllKeys();
    return 0;
  }
  return r;
}

// Reports on a key from one of three sources: the certificate of a given UID, or, without a UID,
// the public part of the own key, read from the token or from disk according to the key device.
// Report must have room for GetMaxReportSize() characters including the zero; longer text is cut.
int32_t TCryptoCom3xEngine::GetReport(const char16_t* UID, char16_t* Report) {
  if (!Report) return kCcBadArgument;
  return WithWrapper("GetReport", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    TCCom3x_CashNode node;
    int32_t r = 0;
    if (UID && *UID) {
      r = ReadPK(dll, up, plat::Utf16ToCp1251(UID), node, true);
    } else if (IsTokenDevice(up.KeyDevice) && IsTokenDirName(up.UserSKey)) {
      int32_t slot = -1;
      const std::string dir = TokenDir(up.UserSKey);
      r = GetSlotNumberForTokenObject(dll, up.KeyDevice, dir + "/DDDD/", slot, true, up.SerialNo, up.TokenSlot);
      // Whatever kept the slot search from succeeding is reported as one code, kCcTokenRead.
      // Object 0001 of the directory DDDD is the one reported on.
      r = r ? kCcTokenRead : InitCashNodeByTokenFile(dll, up.CCErrorFile, slot, node, dir + "/DDDD/0001", up.KeyDevice);
    } else {
      // The file name is appended directly, so UserSKey has to end with a backslash.
      r = InitCashNodeByFile(up.UserSKey + "KEYS\\newpkey.dat", node);
    }
    if (r) return r;
    CopyTextCut(GetReportByNode(dll, up.CCErrorFile, node), Report, TOutCapacity::WithZero(GetMaxReportSize()));
    return 0;
  });
}

int32_t TCryptoCom3xEngine::GetReportByFile(const char16_t* aFilename, char16_t* Report) {
  if (!Report || !aFilename) return kCcBadArgument;
  return WithWrapper("GetReportByFile", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    TCCom3x_CashNode node;
    if (int32_t r = InitCashNodeByFile(plat::Utf16ToCp1251(ExpandRootPath(aFilename)), node)) return r;
    CopyTextCut(GetReportByNode(dll, up.CCErrorFile, node), Report, TOutCapacity::WithZero(GetMaxReportSize()));
    return 0;
  });
}

namespace {
// Hands out a 32-bit number in the machine's own byte order. The caller chooses the error for a
// short buffer, as the entry points below differ in it.
int32_t FourBytes(int32_t value, int32_t tooSmall, void* aData, int32_t& aDataSize) {
  return CopyToOutBuffer(tooSmall, &value, sizeof(value), aData, &aDataSize);
}
}  // namespace

// aParamData is a zero-terminated UTF-16 UID, not a counted buffer. The result is the key in the
// form of a public key file, which the include methods accept as input.
int32_t TCryptoCom3xEngine::ExportOpenKey(int32_t, const void* aParamData, void* aData, int32_t& aDataSize) {
  std::u16string uid = aParamData ? plat::FromPtr16(static_cast<const char16_t*>(aParamData)) : std::u16string();
  if (uid.empty()) return kCcBadArgument;
  return WithWrapper("ExportOpenKey", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    TCCom3x_CashNode node;
    if (int32_t r = ReadPK(dll, up, plat::Utf16ToCp1251(uid), node, false)) return r;
    std::string file = PKeyFileBytes(node);
    return CopyToOutBuffer(kCcBufferSmall, file.data(), file.size(), aData, &aDataSize);
  });
}

// A fixed answer of 1, given without a wrapper, so that a caller can ask about the feature even
// when the library cannot be loaded.
int32_t TCryptoCom3xEngine::ExportRG_WO_dir_support(int32_t, void* aData, int32_t& aDataSize) {
  return FourBytes(1, kCcBadArgument, aData, aDataSize);
}

int32_t TCryptoCom3xEngine::ExportCashOpenKeySupport(int32_t, void* aData, int32_t& aDataSize) {
  return FourBytes(1, kCcBadArgument, aData, aDataSize);
}

int32_t TCryptoCom3xEngine::ExportSelfOpenKeyPresenFlag(int32_t, void* aData, int32_t& aDataSize) {
  // Looks only at what the wrapper holds at this moment; no key is loaded, so 0 means that no own
  // UID is known yet.
  return WithWrapper("ExportSelfOpenKeyPresenFlag", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam&) {
    bool present;
    {
      std::lock_guard<std::mutex> g(dll.PKSection);
      present = !dll.FCurrentUID.empty();
    }
    return FourBytes(present ? 1 : 0, kCcBufferSmall, aData, aDataSize);
  });
}

int32_t TCryptoCom3xEngine::ExportKeyReportByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                    void* aData, int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return kCcBadArgument;
  return WithWrapper("ExportKeyReportByBuffer", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    TCCom3x_CashNode node;
    if (int32_t r = InitCashNodeByBuffer(aParamData, size_t(aParamDataSize), node)) return r;
    std::u16string report = GetReportByNode(dll, up.CCErrorFile, node);
    // The size is in bytes, two per character, and no terminating zero is included.
    return CopyToOutBuffer(kCcBufferSmall, report.data(), report.size() * sizeof(char16_t), aData, &aDataSize);
  });
}

// Returns 2 when the "Abonents dir" parameter names a disk directory that does not exist,
// otherwise 0. A blank parameter and a token name are not checked on disk. The finding is in the
// data; the result code tells only whether the check could run.
int32_t TCryptoCom3xEngine::ExportParamCheckRes(int32_t, void* aData, int32_t& aDataSize) {
  TCCom3x_UserParam up;
  if (int32_t r = FillUserParam(up)) return r;
  std::string dir = up.AbonentDir;
  std::string bare = dir;
  // The directory form ends with a backslash, which has to go before the name can equal a token
  // word.
  if (!bare.empty() && bare.back() == '\\') bare.pop_back();
  bool missing = !Trim(ParamValue(4)).empty() && !IsTokenName(plat::Cp1251UpperStr(bare)) &&
                 !plat::DirectoryExists(plat::Cp1251ToUtf16(dir));
  return FourBytes(missing ? 2 : 0, kCcBufferSmall, aData, aDataSize);
}

// ---- tokens and key paths ----

namespace {
// 8-bit text with a terminating zero; a null output learns a size of 2048.
int32_t TextOut(const std::string& text, void* aData, int32_t& aDataSize, bool exactQuery) {
  // The terminating zero is part of the size, so a 10-character text needs 11 bytes.
  const int64_t needed = int64_t(text.size()) + 1;
  if (!aData) {
    // With exactQuery the caller learns the real size; the token reports use the fixed 2048
    // because their text can change between the query and the call that fetches it.
    aDataSize = exactQuery ? int32_t(needed) : 2048;
    return 0;
  }
  return CopyTextToOutBuffer(kCcBadArgument, std::string_view(text), static_cast<char*>(aData), aDataSize,
                             TOutUnit::Bytes, TOutZero::Counted);
}
}  // namespace

int32_t TCryptoCom3xEngine::GetTokenID(std::string& sID) {
  return WithWrapper("GetTokenID", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    TCCom3x_DLL* fake = nullptr;
    // The outer wrapper only supplies the user settings; the token is read through the shared
    // wrapper, apart from the key caches of a key set. GetCryptoAPI locks the registry again here,
    // so this code must not run with gRegistryLock held.
    if (int32_t r = GetCryptoAPI(up, fake, true)) return r;
    (void)dll;
    // Qualified because the member of the same name would otherwise hide the free function.
    return zrs::GetTokenID(*fake, up, sID);
  });
}

int32_t TCryptoCom3xEngine::ExportTokensInfo(int32_t, const void*, int32_t, int32_t, void* aData, int32_t& aDataSize) {
  return WithWrapper("ExportTokensInfo", [&](TCCom3x_DLL&, const TCCom3x_UserParam& up) {
    TCCom3x_DLL* fake = nullptr;
    if (int32_t r = GetCryptoAPI(up, fake, true)) return r;
    // The empty text passed here and the unused arguments mean that the list is not narrowed by
    // caller input. A size query also builds the whole list first.
    return TextOut(GetTokensInfo(*fake, ""), aData, aDataSize, false);
  });
}

int32_t TCryptoCom3xEngine::ExportKeyDeviceInfo(int32_t, const void*, int32_t, int32_t, void* aData,
                                                int32_t& aDataSize) {
  return WithWrapper("ExportKeyDeviceInfo", [&](TCCom3x_DLL&, const TCCom3x_UserParam& up) {
    TCCom3x_DLL* fake = nullptr;
    if (int32_t r = GetCryptoAPI(up, fake, true)) return r;
    std::string info;
    if (int32_t r = GetKeyDeviceInfo(*fake, up, info)) return r;
    return TextOut(info, aData, aDataSize, false);
  });
}

int32_t TCryptoCom3xEngine::ExportSecKeyPath(int32_t, const void*, int32_t, int32_t, void* aData, int32_t& aDataSize) {
  return WithWrapper("ExportSecKeyPath", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    int32_t slot = -1;
    std::string path;
    if (int32_t r = GetSecKeyPath(dll, up, slot, path)) return r;
    // A size query gets the exact length, so the path is looked up even when aData is null.
    return TextOut(path, aData, aDataSize, true);
  });
}

// Deletes the secret key of the current settings after asking the confirmation callback, if one is
// set. A refusal also returns 0, so the result alone does not tell the caller that the key is
// gone.
int32_t TCryptoCom3xEngine::DeleteSelfKey(int32_t, void* aData, int32_t aDataSize) {
  return WithWrapper("DeleteSelfKey", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) {
    Log(u"DeleteSelfKey - start");
    int32_t slot = -1;
    std::string path;
    if (int32_t r = GetSecKeyPath(dll, up, slot, path)) {
      Log(u"DeleteSelfKey - error " + plat::DecimalText(r) + u" detect key file");
      return r;
    }
    std::u16string path16 = plat::Cp1251ToUtf16(path);
    if (TDelKeyRequestFunc ask = DelKeyRequestFunc()) {
      // Any answer other than 1 counts as a refusal. Without a callback the deletion goes ahead
      // unasked.
      if (ask(path16.c_str(), aData, aDataSize) != 1) {
        Log(u"DeleteSelfKey - delete key " + path16 + u" not confirmed");
        return 0;
      }
    }
    int32_t r = 0;
    if (IsTokenDevice(up.KeyDevice)) {
      // The library reports failure by a value below 1; the error code is then fetched from it
      // straight away, before another library call.
      if (ZRS_OUTSIDE_CALL(dll, CADB_erase_file, path.c_str()) < 1) r = dll.GetLibraryError(up.CCErrorFile);
    } else if (!plat::DeleteFile(path16)) {
      r = kCcSKeySave;
    }
    {
      std::lock_guard<std::mutex> g(dll.SKSection);
      // Done even when the deletion failed, so a cached secret key does not outlive the request.
      // ClearSKCash is called with SKSection held, here and in ETokenReport.
      ClearSKCash(dll);
    }
    Log(r ? u"DeleteSelfKey - error " + plat::DecimalText(r) + u" delete key " + path16
          : u"DeleteSelfKey - key " + path16 + u" deleted");
    return r;
  });
}

int32_t TCryptoCom3xEngine::CreateDirStructure(const char16_t* selfcert, const char16_t*) {
  TCCom3x_UserParam up;
  if (int32_t r = FillUserParam(up)) return r;
  std::u16string own = plat::Cp1251ToUtf16(up.UserPKey);
  if (!plat::FileExists(own)) return kCcDirStructure;
  std::u16string source = ExpandRootPath(selfcert ? selfcert : u"");
  // Paths that differ only in letter case count as the same file, which must not be copied onto
  // itself. An empty source means there is nothing to copy; a result of 1 is success.
  if (!source.empty() && plat::UpperCase16(source) != plat::UpperCase16(own) && CopyFileViaMemory(source, own) != 1)
    return kCcDirStructure;
  std::u16string skey = plat::Cp1251ToUtf16(up.UserSKey), ab = plat::Cp1251ToUtf16(up.AbonentDir);
  CreateDirTree(skey);
  CreateDirTree(ab);
  // Success is judged by the directories being there afterwards, so ones that existed before are
  // as good as new ones.
  return plat::DirectoryExists(skey) && plat::DirectoryExists(ab) ? 0 : kCcDirStructure;
}

// ---- key-generation parameters of a key and the eToken reports ----

int32_t TCryptoCom3xEngine::ExportKeyGenParams(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t,
                                               void* aData, int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return kCcBadArgument;
  // A size query gets a fixed 2048 without the key being parsed; the real size is known only once
  // the text is built.
  if (!aData) {
    aDataSize = 2048;
    return 0;
  }
  TCCom3x_CashNode node;
  if (int32_t r = InitCashNodeByBuffer(aParamData, size_t(aParamDataSize), node)) return r;
  time_t t = time(nullptr);
  struct tm tmv {};
  localtime_r(&t, &tmv);
  char stamp[32];
  strftime(stamp, sizeof(stamp), " (%d-%m-%Y %H-%M-%S)", &tmv);
  // The earlier suffix is stripped before the new stamp, in local time, is added; otherwise each
  // renewal would lengthen the UID by another stamp.
  std::u16string uid = StripTimeStampSuffix(plat::Cp1251ToUtf16(node.UID)) + plat::Utf8ToUtf16(stamp);
  std::string text = "Key gen - UID=" + plat::Utf16ToUtf8(uid) + "\r\n";
  // Turns subject lines back into parameter lines, the reverse of FillKeyGenParam: "CN=Test"
  // becomes "Key gen - Common name=Test". The output follows kSubjectItems, not the order in the
  // key, and is UTF-8.
  for (const auto& [n, prefix] : kSubjectItems) {
    std::string_view subject(node.Subject);
    size_t pos = 0;
    while (pos <= subject.size()) {
      size_t end = subject.find("\r\n", pos);
      std::string_view line = subject.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      // rfind with position 0 tests the start of the line only. The equals sign in the prefix
      // keeps "S=" from matching "ST=" or "SNAME=". A line with an empty value is passed over, and
      // the first one with a value wins.
      if (line.rfind(prefix, 0) == 0 && line.size() > std::strlen(prefix)) {
        text += plat::Utf16ToUtf8(kParams[n - 1].name) + "=" +
                plat::Utf16ToUtf8(plat::Cp1251ToUtf16(line.substr(std::strlen(prefix)))) + "\r\n";
        break;
      }
      if (end == std::string_view::npos) break;
      pos = end + 2;
    }
  }
  // On a short buffer aDataSize returns the size needed with the zero: 300 bytes of text ask for
  // 301.
  if (aDataSize < int32_t(text.size()) + 1) {
    aDataSize = int32_t(text.size()) + 1;
    return kCcBadArgument;
  }
  int32_t size = aDataSize;
  int32_t r = CopyTextToOutBuffer(kCcBadArgument, std::string_view(text), static_cast<char*>(aData), size,
                                  TOutUnit::Bytes, TOutZero::NotCountedAfterCopy);
  aDataSize = size;
  return r;
}

// Three token operations in one entry point: 101 finds the slot of an object, 102 reports on key
// objects, 103 erases a key directory. For 102, aFlags 0 reads the single object at the path,
// other values treat the path as a prefix to scan, and 2 also compares with a key file.
int32_t TCryptoCom3xEngine::ETokenReport(int32_t aDataType, const void* aParamData, int32_t aParamDataSize,
                                         int32_t aFlags, void* aData, int32_t& aDataSize) {
  if (aDataType < 101 || aDataType > 103) return kNotSupported;
  // The object path is read within its stated size only.
  if (!aParamData || aParamDataSize <= 0) {
    Log(u"ETokenReport - no object path within the size given");
    return kCcBadArgument;
  }
  const std::string param(ParamText(aParamData, aParamDataSize));
  const std::string device = "ETOKEN";
  return WithWrapper("ETokenReport", [&](TCCom3x_DLL& dll, const TCCom3x_UserParam& up) -> int32_t {
    // Only the serial comes from parameter 3; the device is fixed to ETOKEN.
    const std::string serial = ParseKeyDevice(ParamValue(3)).serial;
    if (aDataType == 103) return EraseTokenKeyDir(dll, device, param, -1, serial);
    int32_t slot = -1;
    if (aDataType == 101) {
      int32_t r = GetSlotNumberForTokenObject(dll, device, param, slot, true, serial, -1);
      // For 101 aDataSize carries the slot number, not a size, and aData is not touched.
      aDataSize = slot;
      return r;
    }
    TCCom3x_CashNode file;
    if (aFlags == 2) {
      if (!aData || aDataSize <= 0) return kCcBadArgument;
      // With aFlags 2 aData is input first: the 8-bit name of the key file, ending at a zero or at
      // aDataSize. It must be read here, because the report is later written over the same buffer.
      const char* name = static_cast<const char*>(aData);
      if (int32_t r = InitCashNodeByFile(std::string(name, strnlen(name, size_t(aDataSize))), file)) return r;
    }
    if (int32_t r = GetSlotNumberForTokenObject(dll, device, param, slot, true, serial, -1)) return r;
    std::u16string report;
    int32_t last = 0;
    bool matched = false;
    // The scan tries numbers 1 up to DeviceScanDepth, at least 16, each appended to the path by
    // Hex4.
    const int32_t count = aFlags == 0 ? 1 : up.DeviceScanDepth;
    for (int32_t i = 1; i <= count; ++i) {
      std::string object = aFlags == 0 ? param : param + Hex4(i);
      TCCom3x_CashNode node;
      last = InitCashNodeByTokenFile(dll, up.CCErrorFile, slot, node, object, device);
      // Numbers may have gaps, so an unreadable object does not stop a scan; only a single read
      // keeps its error.
      if (last != 0 && aFlags != 0) continue;
      if (aFlags == 2 && node.UID != file.UID) continue;
      if (!report.empty()) report += u"\r\n------\r\n";
      if (last == 0) report += GetReportByNode(dll, up.CCErrorFile, node);
      if (aFlags == 2) {
        // The sizes are compared first, so memcmp runs only on bodies of equal length. The first
        // object with the file's UID decides, and the scan stops there.
        matched = node.PKeysSize == file.PKeysSize &&
                  std::memcmp(node.PKeysBody.data(), file.PKeysBody.data(), size_t(node.PKeysSize)) == 0;
        break;
      }
      if (aFlags == 0 && last == 0) {
        std::lock_guard<std::mutex> g(dll.SKSection);
        // The object's key becomes the source of the own secret key.
        ClearSKCash(dll);
      }
    }
    if (aFlags > 1 || (aData && aDataSize > 0)) {
      if (aData && aDataSize > 0)
        CopyTextCut(report, static_cast<char16_t*>(aData), TOutCapacity::WithZero(aDataSize));
      // For the comparison aDataSize returns the verdict, 1 for the same key and 0 for a different
      // or absent one, instead of a length.
      if (aFlags == 2) aDataSize = matched ? 1 : 0;
    } else {
      // A query without a buffer gets the length of the report in characters, not bytes.
      aDataSize = int32_t(report.size());
    }
    // A scan returns 0 even if no object was found, so the caller must look at the report or the
    // verdict; a single read returns its own error.
    return aFlags > 0 ? 0 : last;
  });
}

}  // namespace zrs
