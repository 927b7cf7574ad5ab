#include "ossl_engine.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <openssl/x509_vfy.h>

#include "framework/boundary_guard.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/exceptions.h"
#include "framework/rgen_util.h"
#include "ossl_library_state.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zrs {

namespace {

constexpr char16_t kFakeKey[] = u"Fake Crypto Engine";

// Parameter names and defaults. The country is the two-letter code X.520 asks for.
struct TParamDef {
  const char16_t* name;
  const char16_t* value;
};
constexpr TParamDef kParams[opParamCount] = {
    {u"User Secret key", u"A:\\KEYS\\"},
    {u"User Certificate", u"A:\\self.cer"},
    {u"Abonents dir", u"A:\\ABONENTS"},
    {u"CA dir", u"A:\\CA"},
    {u"CRL dir", u"A:\\CRL"},
    {u"RND file", u"A:\\@rand"},
    {u"Hash Method", u"SHA"},
    {u"Encrypt Method", u"RC4"},
    {u"Encrypt for UID", u"User1"},
    {u"Key request time out", u"60"},
    {u"Last operation key time out", u"5"},
    {u"Key gen - Key Length", u"1024"},
    {u"Key gen - Common name", u"User1"},
    {u"Key gen - e-mail", u"user1@example.com"},
    {u"Key gen - Company", u"Zrs"},
    {u"Key gen - Department", u"Development"},
    {u"Key gen - City", u"Moscow"},
    {u"Key gen - State", u"Russia"},
    {u"Key gen - Country/Region", u"RU"},
    {u"Key gen - PKey filename", u"A:\\new.req"},
    {u"Key gen - SKey filename", u"A:\\KEYS\\"},
    {u"Sign mode", u"2"},
    {u"Legacy hash codes", u"0"},
};

// Kinds and info texts of GetParamInfo; the ranges are what the engine accepts.
struct TParamInfo {
  int32_t kind;
  const char16_t* info;
};
constexpr TParamInfo kParamInfo[opParamCount] = {
    {11, u"*.key"}, {10, u"*.cer"}, {11, u"*.cer"}, {11, u"*.cer"}, {11, u"*.crl"}, {10, u"*.*"},
    {7, u"SHA\r\nMD5\r\nSHA1"}, {7, u"RC4\r\nRC2_ECB\r\nRC2_CBC\r\nRC5_ECB\r\nRC5_CBC"}, {4, u"255"},
    {1, u"0..2147483640"}, {1, u"0..2147483640"}, {1, u"512..2048"}, {2, u"255"}, {2, u"255"}, {2, u"255"},
    {2, u"255"}, {2, u"255"}, {2, u"255"}, {2, u"2"}, {10, u"*.req"}, {11, u"*.key"}, {1, u"1..5"}, {7, u"0\r\n1"},
};

const std::map<int32_t, const char16_t*>& ErrorTexts() {
  static const std::map<int32_t, const char16_t*> texts = {
      {-1, u"Функция не поддерживается."},
      {-2, u"Невозможно проинициализировать управляющую структуру для подписи по алгоритму DSA."},
      {-3, u"Подпись по алгоритму DSA невозможна."},
      {-4, u"Невозможно проинициализировать управляющую структуру для подписи по алгоритму RSA."},
      {-5, u"Подпись по алгоритму RSA невозможна."},
      {-6, u"Запрос на выделение памяти вернул нулевое значение. Нехватка свободной оперативной памяти."},
      {-7, u"Невозможно зашифровать сеансовый ключ (RSA). Функция шифрования возвращает неверный размер шифрованной последовательности"},
      {-8, u"Невозможно расшифровать сеансовый ключ (RSA)."},
      {-9, u"Структура ключа RSA нарушена."},
      {-10, u"Невозможно проинициализировать генератор случайных чисел."},
      {-11, u"Неверный формат блока шифрованных данных. Алгоритм RC2_ECB."},
      {-12, u"Неверный формат блока шифрованных данных. Алгоритм RC5_ECB."},
      {-13, u"На обработку поступил сертификат (запрос на сертификат) формат которого не поддерживается в рамках системы."},
      {-14, u"Исключительная ситуация при выполнении библиотечной функции. "},
      {-15, u"Ошибка при обращении к заданному файлу сертификата."},
      {-16, u"Невозможно получить открытый ключ RSA из сертификата."},
      {-17, u"Ошибка проверки подписи под сертификатом."},
      {-18, u"Невозможно проверить подпись под сертификатом."},
      {-19, u"Невозможно сформировать Subject сертификата. Переданы данные неверного формата."},
      {-21, u"Невозможно сформировать Subject сертификата. Переданы данные неверного формата."},
      {-20, u"Ошибка записи файла сертификата/запроса на сертификат/секретного ключа/CRL."},
      {-22, u"Ошибка чтения файла секретного ключа."},
      {-23, u"Неверный формат файла секретного ключа."},
      {-24, u"Невозможно получить серийный номер (UID) сертификата."},
      {-25, u"В функцию передан нулевой указатель или данные заведомо неверной длины."},
      {-26, u"Параметры Time Out и Key Length должны быть целыми не отрицательными числами."},
      {-27, u"Для формирования запроса на сертификат необходимо заполнить параметры Key Gen."},
      {-28, u"Не задан файл секретного ключа."},
      {-29, u"Ошибка ввода-вывода при работе с файлами."},
      {-30, u"Задан неверный алгоритм хеширования. Допустимые значения: SHA,MD5. При проверке подписи эта ошибка может возникнуть из-за неверного либо устаревшего формата подписи."},
      {-31, u"UID не задан или имеет заведомо неверный формат. UID должен быть равен серийному номеру сертификата без пробелов."},
      {-32, u"Список абонентов не содержит сертификата, соответствующего заданному UID'у"},
      {-33, u"Невозможно дублировать контекст сертификата. Сертификат имеет неверный формат, либо произошел сбой в криптоядре."},
      {-34, u"Не задан или задан неверно UID адресата для шифрования."},
      {-35, u"Задан неверный алгоритм шифрования. Допустимые значения: RC4,RC2_ECB,RC2_CBC,RC5_ECB,RC5_CBC."},
      {-36, u"Блок данных для расшифрования имеет неверный формат. Данные повреждены."},
      {-37, u"Данные зашифрованы для другого абонента"},
      {-38, u"Данные зашифрованы на сертификате, не соответствующем секретному ключу получателя."},
      {-39, u"Нарушена целостность зашифрованных данных."},
      {-40, u"Ошибка чтения файла сертификата. Файл задан неверно или имеет неверный формат."},
      {-41, u"Невозможно включить в каталог абонентов сертификат серийный номер которого совпадает с серийным номером сертификата владельца ключей."},
      {-42, u"Неверно задан каталог сертификатов абонентов."},
      {-43, u"В заданном каталоге абонентов отсутствует сертификат, соответствующий заданному UID'у"},
      {-44, u"Невозможно удалить собственный сертификат."},
      {-45, u"Невозможно создать запрос на сертификат. Невозможно получить handle алгоритма shaWithRSAEncryption."},
      {-46, u"Не задан, или задан неверно каталог удаленной перегенерации."},
      {-47, u"Невозможно проинициализировать криптографическое ядро Open SSL."},
      {-48, u"Невозможно обработать сертификат. Превышено ограничение на размер сертификата."},
      {-49, u"Не найден файл нового секретного ключа. Невозможно завершить перегенерацию."},
      {-50, u"Неверный формат запроса на сертификат."},
      {-51, u"Невозможно проверить сертификат. Возможно формат сертификата или CRL не поддерживается."},
      {-52, u"На обработку поступил CRL формат которого не поддерживается."},
      {-53, u"Ошибка ввода-вывода при обращении к файлу CRL."},
      {-54, u"Не задан или не найден каталог сертификатов центров сертификации."},
      {-55, u"Не задан или не найден каталог CRL."},
      {-56, u"Сертификат отозван (найден в CRL)."},
      {-57, u"Подпись под CRL неверна, её невозможно проверить, либо в каталоге сертификатов центров сертификации отсутствует соответствующий издатель."},
      {-58, u"Длина ключа должна быть кратна 8-ми, в диапозоне 512 - 2048"},
      {-59, u"Сбой при снятии подписи. Возможно на проверку поступил блок данных с подписью неверного формата."},
      {-60, u"Неверный формат подписи, либо блока данных с подписью."},
      {-61, u"Произошла ошибка при проверке полученного сертификата на действительность и соответствие новому секретному ключу."},
      {-62, u"Отсутствует настроечный параметр с заданным номером."},
      {-63, u"Ошибка генератора случайных чисел. Невозможно загрузить библиотеку ПБЗИ libeay32.dll"},
      {-64, u"Ошибка генератора случайных чисел. Библиотека libeay32.dll не содержит всех необходимых для корректной работы функций. Проверьте версию libeay32.dll"},
      {-65, u"Невозможно загрузить библиотеку ПБЗИ libeay32.dll"},
      {-66, u"Библиотека libeay32.dll не содержит всех необходимых для корректной работы функций. Проверьте версию libeay32.dll"},
      {-67, u"Исключительная ситуация при вызове функции библиотеки libeay32.dll"},
      {-68, u"Неверный формат подписи."},
      {-69, u"Данная версия библиотеки OpenSSL не поддерживается."},
      {-70, u"Невозможно получить открытый ключ RSA."},
      {-71, u"Секретный ключ не соответствует сертификату."},
  };
  return texts;
}

// Upper-cased fields kept apart by a character no parameter text can hold.
std::u16string CacheKey(const TOSSLParam& p) {
  std::u16string key;
  for (const std::u16string* f : {&p.SKDir, &p.SKFile, &p.SelfCertFilename, &p.AbonentsDirName, &p.CADirName,
                                  &p.CRLDirName, &p.SVMode}) {
    key += plat::UpperCase16(*f);
    key.push_back(u'\0');
  }
  return key;
}

// A non-negative decimal integer; false for anything else.
bool ParseNonNegative(std::u16string_view text, int32_t& value) {
  std::string s = plat::Utf16ToUtf8(text);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && p == s.data() + s.size() && value >= 0;
}

}  // namespace

bool IsHexUID(std::u16string_view UID) {
  return !UID.empty() && std::all_of(UID.begin(), UID.end(), [](char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
  });
}

std::u16string VerifyErrorText(int n) {
  // Keyed by OpenSSL 3's names: the numbers of the verify errors changed since 0.9.7.
  static const std::map<int, const char16_t*> texts = {
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, u"The issuer certificate could not be found: this occurs if the issuer certificate of an untrusted certificate cannot be found."},
      {X509_V_ERR_UNABLE_TO_GET_CRL, u"The CRL of a certificate could not be found."},
      {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, u"The certificate signature could not be decrypted. This means that the actual signature value could not be determined rather than it not matching the expected value, this is only meaningful for RSA keys."},
      {X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, u"The CRL signature could not be decrypted: this means that the actual signature value could not be determined rather than it not matching the expected value."},
      {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, u"The public key in the certificate SubjectPublicKeyInfo could not be read."},
      {X509_V_ERR_CERT_SIGNATURE_FAILURE, u"The signature of the certificate is invalid."},
      {X509_V_ERR_CRL_SIGNATURE_FAILURE, u"The signature of the CRL is invalid."},
      {X509_V_ERR_CERT_NOT_YET_VALID, u"The certificate is not yet valid: the notBefore date is after the current time."},
      {X509_V_ERR_CERT_HAS_EXPIRED, u"The certificate has expired: that is the notAfter date is before the current time."},
      {X509_V_ERR_CRL_NOT_YET_VALID, u"The CRL is not yet valid."},
      {X509_V_ERR_CRL_HAS_EXPIRED, u"The CRL has expired."},
      {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, u"The certificate notBefore field contains an invalid time."},
      {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, u"The certificate notAfter field contains an invalid time."},
      {X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD, u"The CRL lastUpdate field contains an invalid time."},
      {X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, u"The CRL nextUpdate field contains an invalid time."},
      {X509_V_ERR_OUT_OF_MEM, u"An error occurred trying to allocate memory. This should never happen."},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, u"The passed certificate is self signed and the same certificate cannot be found in the list of trusted certificates."},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, u"The certificate chain could be built up using the untrusted certificates but the root could not be found locally."},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, u"The issuer certificate of a locally looked up certificate could not be found. This normally means the list of trusted certificates is not complete."},
      {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, u"No signatures could be verified because the chain contains only one certificate and it is not self signed."},
      {X509_V_ERR_CERT_CHAIN_TOO_LONG, u"The certificate chain length is greater than the supplied maximum depth."},
      {X509_V_ERR_CERT_REVOKED, u"The certificate has been revoked."},
      {X509_V_ERR_INVALID_CA, u"A CA certificate is invalid. Either it is not a CA or its extensions are not consistent with the supplied purpose."},
      {X509_V_ERR_PATH_LENGTH_EXCEEDED, u"The basicConstraints pathlength parameter has been exceeded."},
      {X509_V_ERR_INVALID_PURPOSE, u"The supplied certificate cannot be used for the specified purpose."},
      {X509_V_ERR_CERT_UNTRUSTED, u"The root CA is not marked as trusted for the specified purpose."},
      {X509_V_ERR_CERT_REJECTED, u"The root CA is marked to reject the specified purpose."},
      {X509_V_ERR_SUBJECT_ISSUER_MISMATCH, u"The current candidate issuer certificate was rejected because its subject name did not match the issuer name of the current certificate."},
      {X509_V_ERR_AKID_SKID_MISMATCH, u"The current candidate issuer certificate was rejected because its subject key identifier was present and did not match the authority key identifier current certificate."},
      {X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH, u"The current candidate issuer certificate was rejected because its issuer name and serial number was present and did not match the authority key identifier of the current certificate."},
      {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, u"The current candidate issuer certificate was rejected because its keyUsage extension does not permit certificate signing."},
      {X509_V_ERR_NO_ISSUER_PUBLIC_KEY, u"The issuer certificate does not have a public key."},
      {X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, u"The CRL issuer certificate could not be found."},
      {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, u"The certificate contains a critical extension that is not supported."},
      {X509_V_ERR_KEYUSAGE_NO_CRL_SIGN, u"The CRL issuer's keyUsage extension does not permit CRL signing."},
      {X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION, u"The CRL contains a critical extension that is not supported."},
      {X509_V_ERR_INVALID_NON_CA, u"A certificate that is not a CA has the CA flag of a proxy certificate."},
      {X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE, u"The certificate's keyUsage extension does not permit digital signatures."},
      {X509_V_ERR_INVALID_EXTENSION, u"A certificate extension has an invalid value or is inconsistent."},
      {X509_V_ERR_APPLICATION_VERIFICATION, u"An application specific error."},
  };
  auto it = texts.find(n);
  return it == texts.end() ? std::u16string() : std::u16string(it->second);
}

TOSSLEngine::TOSSLEngine() {
  for (const TParamDef& p : kParams) AddParam(p.name, p.value);
}

int32_t TOSSLEngine::Guard(const char* aOperation, const std::function<int32_t()>& aBody) {
  return GuardedCall(aOperation, this, osslException, aBody);
}

int32_t TOSSLEngine::OpenWrapper(TOSSLParam& P, TOpenSSL_DLL*& Wrapper) {
  FillOSSLParam(P);
  return GetCryptoAPI(P, Wrapper);
}

int32_t TOSSLEngine::WithWrapper(const char* aOperation,
                                 const std::function<int32_t(TOpenSSL_DLL&, const TOSSLParam&)>& aBody) {
  TOSSLParam param;
  TOpenSSL_DLL* api = nullptr;
  int32_t rc = OpenWrapper(param, api);
  if (rc != osslOk) return rc;
  return Guard(aOperation, [&] { return aBody(*api, param); });
}

void TOSSLEngine::FillOSSLParam(TOSSLParam& P) const {
  P.SVMode = Param(opSignMode);
  std::u16string key = ExpandRootPath(Param(opUserSecretKey));
  if (P.SVMode == u"5" || (!key.empty() && plat::FileExists(key))) {
    P.SKFile = key;
    P.SKDir = AppendDirDelimiter(plat::ExtractFileDir(key));
  } else {
    P.SKFile.clear();
    P.SKDir = AppendDirDelimiter(key);
  }
  P.SelfCertFilename = ExpandRootPath(Param(opUserCertificate));
  P.AbonentsDirName = ExpandRootDir(Param(opAbonentsDir));
  P.CADirName = ExpandRootDir(Param(opCADir));
  P.CRLDirName = ExpandRootDir(Param(opCRLDir));
  // The callback travels with each operation; the shared wrapper never holds it.
  P.PassReq = OnPasswordRequest();
}

int32_t TOSSLEngine::GetCryptoAPI(const TOSSLParam& P, TOpenSSL_DLL*& Wrapper, bool Fake) {
  Wrapper = nullptr;
  return GuardedCall("GetCryptoAPI", this, osslException, [&]() -> int32_t {
    TWrapperCache& cache = OSSLLibraryState().OSSLWrapperCache;
    std::u16string key = Fake ? std::u16string(kFakeKey) : CacheKey(P);
    std::lock_guard<std::mutex> g(cache.Lock);
    auto it = cache.Items.find(key);
    if (it == cache.Items.end()) {
      auto w = std::make_unique<TOpenSSL_DLL>();
      if (!w->IsLibraryLoaded()) return osslNoLibrary;
      if (w->CheckLibraryVersion() != osslOk) return osslBadVersion;
      if (!w->IsAllFunctionInited()) return osslFuncsMissing;
      it = cache.Items.emplace(key, std::move(w)).first;
    }
    Wrapper = it->second.get();
    return osslOk;
  });
}

int32_t TOSSLEngine::GetKeyTimeOuts(int32_t& LastLoad, int32_t& LastReq) const {
  std::u16string load = Param(opKeyRequestTimeOut), req = Param(opLastOperationKeyTimeOut);
  LastLoad = 60;
  LastReq = 5;
  if ((!load.empty() && !ParseNonNegative(load, LastLoad)) || (!req.empty() && !ParseNonNegative(req, LastReq)))
    return osslBadNumber;
  return osslOk;
}

int32_t TOSSLEngine::GetMaxEncodeAddition() {
  TOSSLParam param;
  TOpenSSL_DLL* api = nullptr;
  int32_t rc = OpenWrapper(param, api);
  return rc != osslOk ? rc : TOpenSSL_DLL::GetMaxEncodeAddition(1);
}

int32_t TOSSLEngine::GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) {
  if (!SignUID || !EncodeUID) return osslBadArgument;
  return CopyTextCut(std::u16string_view(SignUID), EncodeUID, TOutCapacity::WithoutZero(GetMaxUIDLength())) ? osslOk
                                                                                                          : osslException;
}

int32_t TOSSLEngine::GetCurrentUID(char16_t* CurrentUID) {
  if (!CurrentUID) return osslBadArgument;
  return WithWrapper("GetCryptoAPI", [&](TOpenSSL_DLL& api, const TOSSLParam& p) {
    std::string sn;
    int32_t rc = api.GetSelfSN(p, sn);
    if (rc != osslOk) return rc;
    CopyTextCut(std::u16string_view(plat::Cp1251ToUtf16(sn)), CurrentUID, TOutCapacity::WithoutZero(GetMaxUIDLength()));
    return osslOk;
  });
}

int32_t TOSSLEngine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, char16_t* aParamInfo,
                                  int32_t& aInfoLength) {
  return Guard("GetParamInfo", [&]() -> int32_t {
    if (aParamNum < 1 || aParamNum > opParamCount) return osslNoSuchParam;
    const TParamInfo& p = kParamInfo[aParamNum - 1];
    aParamType = p.kind;
    int32_t rc = CopyTextToOutBuffer(osslBadArgument, std::u16string_view(p.info), aParamInfo, aInfoLength,
                                     TOutUnit::Chars, TOutZero::Counted);
    return rc;
  });
}

void TOSSLEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  if (!ErrorStr) return;
  try {
    std::u16string text;
    const auto& texts = ErrorTexts();
    auto it = texts.find(ErrorCode);
    if (it != texts.end()) {
      text = it->second;
      if (ErrorCode == osslException) text += FiledCause().LastExceptionInfo();
    } else if (ErrorCode < osslVerifyBase && !VerifyErrorText(osslVerifyBase - ErrorCode).empty()) {
      text = u"Open SSL certificate verification error. " + VerifyErrorText(osslVerifyBase - ErrorCode);
    } else {
      TOSSLParam param;
      FillOSSLParam(param);
      TOpenSSL_DLL* api = nullptr;
      if (GetCryptoAPI(param, api) == osslOk && api)
        text = u"OpenSSL internal error: " + plat::Cp1251ToUtf16(api->LibraryErrorText(static_cast<uint32_t>(ErrorCode)));
      else
        text = u"Вывод сообщения невозможен: ошибка инициализации криптоядра.";
    }
    WriteErrorText(text, ErrorStr);
  } catch (...) {
  }
}

int32_t TOSSLEngine::GenerateNewSEK() {
  return Guard("GenerateNewSEK", [&]() -> int32_t {
    int32_t length = 1024;
    std::u16string text = Param(opKeyLength);
    if (!text.empty() && !ParseNonNegative(text, length)) return osslBadNumber;
    if (length % 8 != 0 || length < 512 || length > 2048) return osslBadKeyLength;
    TOSSLParam p;
    TOpenSSL_DLL* api = nullptr;
    int32_t rc = OpenWrapper(p, api);
    if (rc != osslOk) return rc;
    if (p.SVMode == u"5")
      return api->CreateNewRSAKeyPair(length, ExpandRootPath(Param(opSKeyFilename)),
                                      ExpandRootPath(Param(opPKeyFilename)), p.PassReq);
    std::u16string cn = Param(opCommonName), c = Param(opCountry), st = Param(opState), l = Param(opCity),
                   o = Param(opCompany), ou = Param(opDepartment), e = Param(opEMail);
    if (cn.empty() && c.empty() && st.empty() && l.empty() && o.empty() && ou.empty() && e.empty())
      return osslNoKeyGenParams;
    return api->CreateNewRSAKey(cn, c, st, l, o, ou, e, length, ExpandRootDir(Param(opSKeyFilename)),
                                ExpandRootPath(Param(opPKeyFilename)), p.PassReq);
  });
}

void TOSSLEngine::GetUserKeyDir(std::u16string_view Path, std::u16string& Dir) {
  std::u16string uid(static_cast<size_t>(GetMaxUIDLength()) + 1, u'\0');
  if (GetCurrentUID(uid.data()) == osslOk) {
    uid.resize(plat::StrLen16(uid.c_str()));
    std::u16string dir = std::u16string(Path) + u"RG" + uid + u"\\";
    if (plat::DirectoryExists(dir)) {
      Dir = dir;
      return;
    }
  }
  Dir = KeyTemplatePath();
}

// ---- Certificate side ---------------------------------------------------------------------------

int32_t TOSSLEngine::IncludePublicKey(const char16_t* aFileName) {
  return WithWrapper("IncludePublicKey", [&](TOpenSSL_DLL& api, const TOSSLParam& p) -> int32_t {
    std::string buf(TOpenSSL_DLL::kMaxCertFileSize, '\0');
    uint32_t size = TOpenSSL_DLL::kMaxCertFileSize;
    std::u16string file = ExpandRootPath(plat::FromPtr16(aFileName));
    if (file.empty() || !plat::FileExists(file) || !ReadFileToBuffer(file, buf.data(), size)) return osslCertFileRead;
    if (p.AbonentsDirName.empty() || !plat::DirectoryExists(p.AbonentsDirName)) return osslBadAbonentsDir;
    return api.IncludePKeyFromBuffer(p, buf.data(), static_cast<int32_t>(size), true);
  });
}

void TOSSLEngine::ResetAllKeys() {
  TOSSLParam p;
  FillOSSLParam(p);
  TOpenSSL_DLL* api = nullptr;
  if (GetCryptoAPI(p, api) == osslOk && api) api->ResetCash();
}

int32_t TOSSLEngine::UpdateCertificateCash(const char16_t* aUID) {
  std::u16string uid = plat::FromPtr16(aUID);
  if (!IsHexUID(uid)) return osslBadUID;
  return WithWrapper("UpdateCertificateCash", [&](TOpenSSL_DLL& api, const TOSSLParam& p) {
    return api.ReloadCertInCash(p, plat::Utf16ToCp1251(uid));
  });
}

int32_t TOSSLEngine::RemoveCertificate(const char16_t* aUID) {
  std::u16string uid = plat::FromPtr16(aUID);
  if (!IsHexUID(uid)) return osslBadUID;
  return WithWrapper("RemoveCertificate", [&](TOpenSSL_DLL& api, const TOSSLParam& p) {
    return api.RemoveAbonent(p, plat::Utf16ToCp1251(uid));
  });
}

int32_t TOSSLEngine::IncludeCRL(const char16_t* aCRLFileName) {
  return WithWrapper("IncludeCRL", [&](TOpenSSL_DLL& api, const TOSSLParam& p) -> int32_t {
    if (p.CRLDirName.empty() || !plat::DirectoryExists(p.CRLDirName)) return osslNoCRLDir;
    return api.IncludeCRLFile(p, ExpandRootPath(plat::FromPtr16(aCRLFileName)));
  });
}

}  // namespace zrs
