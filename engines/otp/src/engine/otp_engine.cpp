#include "otp_engine.h"

#include <algorithm>
#include <cstring>

#include "framework/base64.h"
#include "framework/boundary_guard.h"
#include "framework/debug_log.h"
#include "framework/exceptions.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "otp/otp_crypto.h"
#include "platform/text.h"

namespace zrs {

namespace {

enum TParamNo : int32_t {
  pnUserID = 1,
  pnSignVersion = 2,
  pnHashAlg = 3,
  pnPKeyAlg = 4,
  pnNotBefore = 5,
  pnNotAfter = 6,
};

// A decimal integer with an optional sign and nothing else; other texts raise EConvertError.
int32_t StrToInt(std::u16string_view text) {
  std::string s = plat::Utf16ToUtf8(text);
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  int64_t v = 0;
  bool ok = i < s.size();
  for (size_t k = i; ok && k < s.size(); ++k) {
    ok = s[k] >= '0' && s[k] <= '9';
    v = v * 10 + (s[k] - '0');
    if (v > 2147483648LL) ok = false;
  }
  if (i == 1 && s[0] == '-') v = -v;
  if (!ok || v > 2147483647LL) throw Exception(u"'" + std::u16string(text) + u"' is not a valid integer value",
                                               "EConvertError");
  return static_cast<int32_t>(v);
}

// The host's texts are bounded by their fields; a missing terminator ends at the field's end.
std::string_view FieldView(const char* p, size_t n) { return std::string_view(p, strnlen(p, n)); }
std::u16string FieldText16(const char16_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::u16string(p, len);
}

// Wipes a private key on every way out of a scope.
struct TKeyWiper {
  THInt& key;
  ~TKeyWiper() { HIntWipe(key); }
};

// Wipes the whole password record on every way out of a scope.
struct TRecordWiper {
  TOTPPasswordInput& rec;
  ~TRecordWiper() { SecureWipe(&rec, sizeof rec); }
};

}  // namespace

TOTPEngine::TOTPEngine() {
  AddParam(u"User ID", u"");
  AddParam(u"Sign version", u"1");
  AddParam(u"Hash algorithm", u"GOST R 34.11-94");
  AddParam(u"Public key algorithm", u"GOST R 34.10-94");
  AddParam(u"Key gen - Not before", u"");
  AddParam(u"Key gen - Not after", u"");
}

TOTPEngine::~TOTPEngine() { ResetAllKeys(); }

std::u16string TOTPEngine::FormatUID(std::string_view Id) { return plat::Cp1251ToUtf16(Id); }

int32_t TOTPEngine::Guard(std::string_view aOperation, const std::function<int32_t()>& aBody) {
  return GuardedCall(aOperation, this, static_cast<int32_t>(otpException), aBody);
}

int32_t TOTPEngine::WriteUID(std::u16string_view aUID, char16_t* aDest) {
  return CopyTextWhole(aUID, aDest, TOutCapacity::WithZero(GetMaxUIDLength())) ? otpOk : otpBadArgument;
}

// ---- Parameters -------------------------------------------------------------------------------

void TOTPEngine::GetOTPParam(TOTPParam& Param) {
  std::u16string id = ParamValue(pnUserID);
  Param.UID.clear();
  if (id.empty()) {
    Param.UIDResult = otpNoUserID;
  } else {
    std::u16string uid = FormatUID(plat::Utf16ToCp1251(id));
    Param.UIDResult = uid.size() < static_cast<size_t>(GetMaxUIDLength()) ? otpOk : otpBadArgument;
    if (Param.UIDResult == otpOk) Param.UID = std::move(uid);
  }
  std::u16string version = ParamValue(pnSignVersion);
  Param.SignVersion = version.empty() ? kOTPSignVersion : StrToInt(version);
  Param.HashAlg = plat::Utf16ToCp1251(ParamValue(pnHashAlg));
  if (Param.HashAlg.empty()) Param.HashAlg = kOTPHashAlg;
  Param.PKeyAlg = plat::Utf16ToCp1251(ParamValue(pnPKeyAlg));
  if (Param.PKeyAlg.empty()) Param.PKeyAlg = kOTPPKeyAlg;
}

int32_t TOTPEngine::CheckSignParams(int32_t aVersion, std::string_view aHashAlg, std::string_view aPKeyAlg) {
  if (aVersion != kOTPSignVersion) return otpBadSignVersion;
  if (aHashAlg != kOTPHashAlg) return otpBadHashAlg;
  if (aPKeyAlg != kOTPPKeyAlg) return otpBadPKeyAlg;
  return otpOk;
}

int32_t TOTPEngine::GetKeyValidity(TSysDate& aStart, TSysDate& aFinish) {
  std::u16string from = ParamValue(pnNotBefore), to = ParamValue(pnNotAfter);
  if (from.empty() || to.empty()) return otpNoKeyValidity;
  aStart = StrToSysDate(plat::Utf16ToCp1251(from));
  aFinish = StrToSysDate(plat::Utf16ToCp1251(to));
  if (aStart < 1 || aFinish < 1 || aStart > aFinish) return otpBadKeyValidity;
  return otpOk;
}

int32_t TOTPEngine::MakeCertificate(const TOTPParam& Param, const THInt& PublicKey, ce_otp::TCertificateNode& Cert) {
  TSysDate start = 0, finish = 0;
  int32_t rc = GetKeyValidity(start, finish);
  if (rc != otpOk) return rc;
  Cert.UID = Param.UID;
  Cert.PKeyAlg = Param.PKeyAlg;
  Cert.DateStart = start;
  Cert.DateFinish = finish;
  HIntCopy(PublicKey, Cert.PublicKey);
  return otpOk;
}

int32_t TOTPEngine::GenerateCertificate(std::string_view Psw, ce_otp::TCertificateNode& Cert) {
  TOTPParam param;
  GetOTPParam(param);
  if (param.UIDResult != otpOk) return param.UIDResult;
  if (param.PKeyAlg != kOTPPKeyAlg) return otpBadPKeyAlg;
  THInt y;
  GlobalOTPCrypto().GetPasswordData(Psw, y);
  return MakeCertificate(param, y, Cert);
}

int32_t TOTPEngine::GetCurrentUID(char16_t* CurrentUID) {
  return Guard("GetCurrentUID", [&] {
    std::u16string id = ParamValue(pnUserID);
    if (id.empty()) return static_cast<int32_t>(otpNoUserID);
    return WriteUID(FormatUID(plat::Utf16ToCp1251(id)), CurrentUID);
  });
}

int32_t TOTPEngine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, char16_t* aParamInfo,
                                 int32_t& aInfoLength) {
  return Guard("GetParamInfo", [&] {
    static const struct {
      int32_t type;
      const char16_t* info;
    } kInfo[] = {{4, u"104"}, {7, u"1"}, {7, u"GOST R 34.11-94"}, {7, u"GOST R 34.10-94"}, {4, u"10"}, {4, u"10"}};
    if (aParamNum < 1 || aParamNum > 6) return static_cast<int32_t>(otpNoSuchParam);
    const auto& p = kInfo[aParamNum - 1];
    aParamType = p.type;
    return CopyTextToOutBuffer<char16_t>(otpBadArgument, p.info, aParamInfo, aInfoLength, TOutUnit::Chars,
                                         TOutZero::Counted);
  });
}

// ---- Error texts ------------------------------------------------------------------------------

void TOTPEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  if (!ErrorStr) return;
  try {
    std::u16string text;
    switch (ErrorCode) {
      case otpException:
        text = u"Исключительная ситуация при выполнении библиотечной функции. " + FiledCause().LastExceptionInfo();
        break;
      case otpNotSupported: text = u"Библиотечная функция не поддерживается."; break;
      case otpBadSignVersion: text = u"Неизвестная версия подписи."; break;
      case otpSignBufferTooSmall: text = u"Недостаточный размер буфера для подписи."; break;
      case otpNoCallbacks: text = u"Не задан(ы) callback(-и) для получения/ввода пароля."; break;
      case otpGetPasswordFailed: {
        std::lock_guard<std::mutex> g(FLastLock);
        text = u"Ошибка #" + plat::DecimalText(FLastGetPasswordCode) + u" запроса пароля. " + FLastGetPasswordError;
        break;
      }
      case otpBadPswIDLength: text = u"Неверная длина идентификатора пароля."; break;
      case otpInputPasswordFailed: {
        std::lock_guard<std::mutex> g(FLastLock);
        text = u"Ошибка ввода пароля. " + FLastInputPasswordError;
        break;
      }
      case otpInputCancelled: text = u"Ввод пароля отменен пользователем."; break;
      case otpBadPasswordLength: text = u"Неверная длина пароля."; break;
      case otpBadSignFormat: text = u"Неверный формат подписи."; break;
      case otpBadArgument: text = u"В функцию передан нулевой указатель или данные заведомо неверной длины."; break;
      case otpBadSignature: text = u"Подпись не верна: искажены либо подписываемые данные, либо подпись."; break;
      case otpBadHashAlg: text = u"Неизвестный алгоритм хеширования."; break;
      case otpBadPKeyAlg: text = u"Неизвестный алгоритм открытого ключа."; break;
      case otpKeyNotInStore: text = u"Подпись не подтверждена: открытый ключ подписанта не найден в хранилище."; break;
      case otpKeyExpired: text = u"Подпись не подтверждена: истек срок действия открытого ключа подписанта."; break;
      case otpNoSuchParam: text = u"Отсутствует настроечный параметр с заданным номером."; break;
      case otpBadCertFormat: text = u"Неверный формат буфера открытого ключа."; break;
      case otpBadCertVersion: text = u"Неизвестная версия буфера открытого ключа."; break;
      case otpNoUserID: text = u"Не задан идентификатор."; break;
      case otpNoKeyValidity: text = u"Не задан срок действия пароля."; break;
      case otpBadKeyValidity: text = u"Срок действия пароля задан некорректно."; break;
      case otpPasswordNotConfirmed: {
        std::lock_guard<std::mutex> g(FLastLock);
        text = FLastSignMatchPasswordError.empty() ? u"Пароль не подтвержден." : FLastSignMatchPasswordError;
        break;
      }
      default: break;
    }
    WriteErrorText(text, ErrorStr);
  } catch (...) {
    ClearOutText(ErrorStr);
  }
}

// ---- Callbacks and signing ----------------------------------------------------------------------

int32_t TOTPEngine::SetCallBackFunction(int32_t aFlags, void* aData) {
  switch (aFlags) {
    case OTP_CALLBACK_GET_PASSWORD: FGetPassword.store(reinterpret_cast<TOTPGetPassword>(aData)); break;
    case OTP_CALLBACK_FREE_PASSWORD: FFreePassword.store(reinterpret_cast<TOTPFreePassword>(aData)); break;
    case OTP_CALLBACK_INPUT_PASSWORD: FInputPassword.store(reinterpret_cast<TOTPInputPassword>(aData)); break;
    case OTP_CALLBACK_CHECK_PASSWORD: FCheckPassword.store(reinterpret_cast<TOTPCheckPassword>(aData)); break;
    default: break;
  }
  return otpOk;
}

int32_t OTP_STDCALL otpCheckPasswordCallBack(POTPPasswordInput pPswInput) {
  try {
    auto* engine = pPswInput ? static_cast<TOTPEngine*>(pPswInput->CryptoEngine) : nullptr;
    if (!engine) {
      CryptDebugOut(u"otpCheckPasswordCallBack - no CryptoEngine assigned");
      return 0;
    }
    TOTPCheckPassword check = engine->FCheckPassword.load();
    if (!check) {
      CryptDebugOut(u"otpCheckPasswordCallBack - no CheckPassword assigned");
      return 0;
    }
    ce_otp::TCertificateNode cert;
    // The typed password is read in place: no copy of it is left in freed memory.
    int32_t rc = engine->GenerateCertificate(FieldView(pPswInput->psw, sizeof pPswInput->psw), cert);
    if (rc != otpOk) {
      char16_t text[256] = {};
      engine->GetCryptoErrorString(rc, text);
      CryptDebugOut(u"otpCheckPasswordCallBack - GenerateCertificate error " + plat::DecimalText(rc) + u": " + text);
      return 0;
    }
    std::string certText = EncodeCertificate(cert);
    pPswInput->PasswordCert = certText.c_str();
    int32_t result = check(pPswInput);
    pPswInput->PasswordCert = nullptr;  // the text dies with this call
    CryptDebugOut(u"otpCheckPasswordCallBack - CheckPassword result=" + plat::DecimalText(result));
    return result;
  } catch (...) {
    if (pPswInput) pPswInput->PasswordCert = nullptr;
    return 0;
  }
}

int32_t TOTPEngine::RequestPassword(const char* Tag, const std::u16string& VisualText, const TOTPParam& Param,
                                    TOTPPasswordInput& Input) {
  TOTPGetPassword getPassword = FGetPassword.load();
  TOTPFreePassword freePassword = FFreePassword.load();
  TOTPInputPassword inputPassword = FInputPassword.load();
  if (!getPassword || !freePassword || !inputPassword) return otpNoCallbacks;

  std::memset(&Input, 0, sizeof Input);
  Input.version = 1;
  Input.otpType = Tag;
  Input.UID = Param.UID.c_str();
  Input.VisualInfo = VisualText.c_str();
  Input.CryptoEngine = this;

  int32_t rc = getPassword(&Input);
  std::u16string error = FieldText16(Input.Error, std::size(Input.Error));
  {
    std::lock_guard<std::mutex> g(FLastLock);
    FLastGetPasswordCode = rc;
    if (rc != 0) FLastGetPasswordError = error;
  }
  if (rc != 0) {
    CryptDebugOut(u"RequestPassword - error " + plat::DecimalText(rc) + u" to get password. " + error);
    Input.VisualInfo = nullptr;
    return otpGetPasswordFailed;
  }
  Input.pswID[sizeof Input.pswID - 1] = 0;
  if (Input.pswID[0] == 0) {
    Input.VisualInfo = nullptr;
    return otpBadPswIDLength;
  }

  // The get-password callback sees the whole text, the input dialog only the part to show.
  std::u16string shown = CutSMSTail(VisualText);
  Input.VisualInfo = shown.c_str();
  rc = inputPassword(&Input, otpCheckPasswordCallBack);
  Input.VisualInfo = nullptr;
  {
    std::lock_guard<std::mutex> g(FLastLock);
    FLastInputPasswordCode = rc;
    if (rc != 0) FLastInputPasswordError = FieldText16(Input.Error, std::size(Input.Error));
  }
  if (rc == OTP_INPUT_CANCELLED) {
    freePassword(&Input);
    return otpInputCancelled;
  }
  if (rc != 0) return otpInputPasswordFailed;
  Input.psw[sizeof Input.psw - 1] = 0;
  if (Input.psw[0] == 0) return otpBadPasswordLength;
  return otpOk;
}

int32_t TOTPEngine::MaxSignSize(const char* Tag, const TOTPParam& Param) {
  // Every field that the signing fills in later at its longest: the password identifier the
  // host may give and numbers as long as the modulus.
  const THInt& longest = GlobalOTPCrypto().I1;
  TOTPSignFields f;
  f.Version = Param.SignVersion;
  f.Tag = Tag;
  f.UID = Param.UID;
  f.PswID.assign(sizeof(TOTPPasswordInput::pswID) - 1, 'W');
  f.HashAlg = Param.HashAlg;
  f.Cert.UID = Param.UID;
  f.Cert.PKeyAlg = Param.PKeyAlg;
  HIntCopy(longest, f.Cert.PublicKey);
  f.R = f.S = HIntToRadix64(longest);
  std::string out;
  EncodeOTPSign(f, SIZE_MAX, out);
  return static_cast<int32_t>(std::min<size_t>(out.size(), INT32_MAX));
}

int32_t TOTPEngine::SignDataWithType(const char* Tag, const void* mData, int32_t mSize, void* mSignData,
                                     int32_t& mSignSize) {
  return Guard("SignData", [&]() -> int32_t {
    if (mSize < 0 || (mSize > 0 && !mData) || !mSignData) return otpBadArgument;
    TOTPParam param;
    GetOTPParam(param);
    int32_t rc = CheckSignParams(param.SignVersion, param.HashAlg, param.PKeyAlg);
    if (rc != otpOk) return rc;
    // A signature must name its signer: without a UID that fits, nothing is asked or signed.
    if (param.UIDResult != otpOk) return param.UIDResult;
    // The user's one-time password is spent once it is typed: a buffer that might not hold the
    // signature is refused before anything is asked, with the size that always suffices.
    const int32_t needed = std::min(MaxSignSize(Tag, param), GetMaxSignatureLength());
    if (mSignSize < needed) {
      mSignSize = needed;
      return otpSignBufferTooSmall;
    }

    std::u16string visual = VisualText(mData, static_cast<size_t>(mSize));
    TOTPPasswordInput input;
    TRecordWiper recordWiper{input};
    rc = RequestPassword(Tag, visual, param, input);
    if (rc != otpOk) return rc;
    std::string pswID = input.pswID;

    double signTime = NowUTC();
    std::string blob = BuildSignedBlob(mData, static_cast<size_t>(mSize), param.UID, pswID, signTime);

    THInt x, y;
    TKeyWiper keyWiper{x};
    GlobalOTPCrypto().PasswordToKey(std::string_view(input.psw, strnlen(input.psw, sizeof input.psw)), x, y);
    SecureWipe(input.psw, sizeof input.psw);  // the password is not needed once the key exists

    TOTPSignFields f;
    rc = MakeCertificate(param, y, f.Cert);
    if (rc != otpOk) return rc;
    TBytes hash;
    GlobalOTPCrypto().CalcHash(blob, hash);
    THInt r, s;
    GlobalOTPCrypto().CalcSign(hash, x, r, s);
    HIntWipe(x);

    f.Version = param.SignVersion;
    f.Tag = Tag;
    f.UID = param.UID;
    f.PswID = pswID;
    f.SignTime = signTime;
    f.HashAlg = param.HashAlg;
    f.R = HIntToRadix64(r);
    f.S = HIntToRadix64(s);
    // The caller's size is the capacity of its buffer; never more than the engine's maximum.
    size_t capacity = static_cast<size_t>(std::clamp(mSignSize, 0, GetMaxSignatureLength()));
    std::string out;
    rc = EncodeOTPSign(f, capacity, out);
    if (rc != otpOk) return rc;
    return CopyToOutBuffer(otpSignBufferTooSmall, out.data(), out.size(), mSignData, &mSignSize);
  });
}

// ---- Verification -------------------------------------------------------------------------------

int32_t TOTPEngine::VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                               char16_t* UID) {
  return Guard("VerifyData", [&] { return VerifyDataEx(true, mData, mSize, mSignData, mSignSize, UID); });
}

int32_t TOTPEngine::VerifySignWOCheckValidity(const void* mData, int32_t mSize, const void* mSignData,
                                              int32_t mSignSize, char16_t* UID) {
  return Guard("VerifyData", [&] { return VerifyDataEx(false, mData, mSize, mSignData, mSignSize, UID); });
}

int32_t TOTPEngine::VerifyDataEx(bool Check, const void* mData, int32_t mSize, const void* mSignData,
                                 int32_t mSignSize, char16_t* aUID) {
  if (!aUID || mSize < 0 || (mSize > 0 && !mData)) return otpBadArgument;
  if (!mSignData || mSignSize <= 0) return otpBadSignFormat;
  TOTPSignFields f;
  int32_t rc = DecodeOTPSign(mSignData, static_cast<size_t>(mSignSize), f);
  if (rc != otpOk) return rc;
  rc = WriteUID(f.UID, aUID);
  if (rc != otpOk) return rc;
  rc = CheckSignParams(f.Version, f.HashAlg, f.Cert.PKeyAlg);
  if (rc != otpOk) return rc;

  std::string blob = BuildSignedBlob(mData, static_cast<size_t>(mSize), f.UID, f.PswID, f.SignTime);
  TBytes hash;
  GlobalOTPCrypto().CalcHash(blob, hash);
  THInt r, s;
  Radix64ToHInt(f.R, r);
  Radix64ToHInt(f.S, s);
  if (!GlobalOTPCrypto().VerifySign(hash, f.Cert.PublicKey, r, s)) return otpBadSignature;
  return Check ? CheckCertificateInStore(f) : otpOk;
}

int32_t TOTPEngine::CheckCertificateInStore(const TOTPSignFields& Sign) {
  std::lock_guard<std::mutex> g(FStoreLock);
  // A registered key vouches only for the UID it was registered under.
  auto it = std::find_if(CertificatesList.begin(), CertificatesList.end(), [&](const ce_otp::TCertificateNode& c) {
    return c.UID == Sign.UID && HIntCompare(c.PublicKey, Sign.Cert.PublicKey) == THIntOrder::equal;
  });
  if (it == CertificatesList.end()) return otpKeyNotInStore;
  TSysDate today = DateTimeToSysDate(NowUTC());
  if (today < it->DateStart || today > it->DateFinish) return otpKeyExpired;
  return otpOk;
}

int32_t TOTPEngine::AddCertificateFromBuffer(const char* aText, int32_t aLength) {
  return Guard("AddCertificateFromBuffer", [&]() -> int32_t {
    if (!aText || aLength <= 0) return otpBadArgument;
    if (IsCryptDebugOn())
      CryptDebugOut(u"AddCertificateFromBuffer - " +
                    plat::Cp1251ToUtf16(std::string_view(aText, static_cast<size_t>(aLength))));
    ce_otp::TCertificateNode node;
    int32_t rc = DecodeBase64Certificate(aText, aLength, node);
    if (rc != otpOk) return rc;
    std::lock_guard<std::mutex> g(FStoreLock);
    CertificatesList.push_back(std::move(node));
    return otpOk;
  });
}

int32_t TOTPEngine::IncludePKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  return AddCertificateFromBuffer(static_cast<const char*>(aData), aDataSize);
}

void TOTPEngine::ResetAllKeys() {
  std::lock_guard<std::mutex> g(FStoreLock);
  CertificatesList.clear();
}

size_t TOTPEngine::CertificateCount() const {
  std::lock_guard<std::mutex> g(FStoreLock);
  return CertificatesList.size();
}

// ---- Hash ---------------------------------------------------------------------------------------

int32_t TOTPEngine::HashData(const void* aBuffer, int32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                             int32_t& aHashSize) {
  return Guard("HashData", [&]() -> int32_t {
    TOTPParam param;
    GetOTPParam(param);
    if (param.HashAlg != kOTPHashAlg) return otpBadHashAlg;
    if (aBufSize < 0 || (aBufSize > 0 && !aBuffer)) return otpBadArgument;
    TBytes hash;
    GlobalOTPCrypto().CalcHash(std::string_view(static_cast<const char*>(aBuffer), static_cast<size_t>(aBufSize)),
                               hash);
    std::string out;
    if (aOutType == 1) {
      out = EncodeBase64(hash.data(), hash.size());
      if (out.empty()) return otpBadArgument;
    } else if (aOutType == 2) {
      out = BufferToHex(hash.data(), hash.size(), 0, 0);
    } else {
      out.assign(hash.begin(), hash.end());
    }
    return CopyToOutBuffer(otpBadArgument, out.data(), out.size(), aHashBuffer, &aHashSize);
  });
}

}  // namespace zrs
