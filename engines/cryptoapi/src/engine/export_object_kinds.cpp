// export_object_kinds: what the CryptoAPI engine answers through ExportObject — certificates,
// CRL and signature reports, engine facts, keys, containers, certificate selection, PFX import,
// signing and verification. Every answer goes out under the size-query protocol.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cert_install.h"
#include "cert_keygen_params.h"
#include "cert_loading.h"
#include "cert_names.h"
#include "cert_selection.h"
#include "ce_capi2.h"
#include "cms_signatures.h"
#include "crls.h"
#include "container_search.h"
#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/exceptions.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "framework/text_trim.h"
#include "key_password.h"
#include "keygen_params.h"
#include "pfx_import.h"
#include "container_names.h"
#include "message_ops.h"
#include "operation_callbacks.h"
#include "public_key_transfer.h"
#include "token_id.h"
#include "local_stores.h"
#include "platform/files.h"
#include "platform/text.h"
#include "param_readers.h"
#include "wrapper_cert_ops.h"

namespace zrs {

namespace {

// These numbers go back to callers as results, so changing one changes what callers compare
// against. This one is the answer of ExportOpenKey to a null parameter pointer.
constexpr int32_t kNullUID = 11;
constexpr int32_t kNoCRLFile = 40;
// Returned in two places: by ExportSignerDeviceName when no device name comes back, and by
// ExportSignReportByBuffer when the report text is empty.
constexpr int32_t kNoDeviceName = 68;
// Keeps "the message was read but yielded no certificate" apart from the error codes GetSignCert
// itself returns.
constexpr int32_t kNoSignerCertificate = 73;
// Bytes that SelectCertificate reserves for each certificate when asked for a size. Three matching
// certificates are answered with 3 * 8192 = 24576.
constexpr int32_t kSelectTextSize = 8192;

// A 32-bit answer: a query gets 4; a capacity under 4 gets tooSmall.
int32_t Answer4(int32_t value, void* aData, int32_t& aDataSize, int32_t tooSmall) {
  // A value in done means the call is already answered, either as a size query or as a refusal,
  // and the copy below must not run.
  if (auto done = CheckOutCapacity(tooSmall, 4, aData, aDataSize)) return *done;
  // The copy gets its own capacity variable, so aDataSize changes only through the explicit
  // assignment of 4 on success.
  int32_t capacity = aDataSize;
  // The comma expression sets the size to 4 and yields 0. A failed copy yields tooSmall, whatever
  // code the copy itself gave, and leaves aDataSize alone.
  return CopyToOutBuffer(tooSmall, &value, sizeof value, aData, &capacity) ? tooSmall : (aDataSize = 4, 0);
}

// 8-bit text: the size needed counts the zero, the size after the copy does not.
int32_t Text8Out(int32_t tooSmall, const std::string& text, void* aData, int32_t& aDataSize) {
  return CopyTextToOutBuffer<char>(tooSmall, text, static_cast<char*>(aData), aDataSize, TOutUnit::Bytes,
                                   TOutZero::NotCountedAfterCopy);
}

// UTF-16 text with its zero; the size after the copy as the operation counts it.
int32_t Text16Out(int32_t tooSmall, const std::u16string& text, void* aData, int32_t& aDataSize, TOutZero zero) {
  return CopyTextToOutBuffer<char16_t>(tooSmall, text, static_cast<char16_t*>(aData), aDataSize, TOutUnit::Bytes,
                                       zero);
}

// The base64 parts of a parameter separated by bytes of value 1; empty when a part is missing,
// empty or not base64.
std::vector<std::string> SplitBase64Parts(const void* p, int32_t n, size_t parts) {
  // The strings serve as byte containers. Decoded data may hold zeros, so users must take data()
  // with size() and never treat a part as zero-terminated text.
  std::vector<std::string> out;
  if (!p || n <= 0) return {};
  std::string_view s(static_cast<const char*>(p), size_t(n));
  // For "QQ==", a byte 1 and "Qg==" with two parts, the first pass finds the separator at 4,
  // decodes "A" and leaves "Qg=="; the second pass takes the rest and decodes "B".
  for (size_t i = 0; i < parts; ++i) {
    // The last part runs to the end of the input. A surplus separator is therefore not split off
    // but goes to the decoder as part of that last piece.
    size_t sep = i + 1 < parts ? s.find('\x01') : std::string_view::npos;
    if (i + 1 < parts && sep == std::string_view::npos) return {};
    std::string_view part = s.substr(0, sep);
    // Every failure returns an empty vector, not the parts read so far, so a caller need only
    // compare the count with the number it asked for.
    if (part.empty()) return {};
    std::vector<uint8_t> bytes = DecodeBase64(part);
    if (bytes.empty()) return {};
    out.emplace_back(bytes.begin(), bytes.end());
    s = sep == std::string_view::npos ? std::string_view() : s.substr(sep + 1);
  }
  return out;
}

}  // namespace

// Answers an operation this engine does not offer. The library is still obtained first, so a
// failure to load it is reported ahead of kNotSupported.
int32_t TCryptoAPI20Engine::WrapperNotReachable(std::u16string_view op, bool check, bool providerOnly) {
  try {
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(check, dll, providerOnly)) return r;
    return kNotSupported;
  } catch (const std::exception& ex) {
    StoreExceptionInfo(op, ex);
    return kCapiException;
  }
}

// Fetches the certificate text for a UID into a growing buffer and returns it without its
// terminator. aText is cleared at the start, so it stays empty on every error return.
int32_t TCryptoAPI20Engine::OwnCertificateText(const std::u16string& aUID, std::string& aText) {
  aText.clear();
  TCryptoAPI20_DLL* dll = nullptr;
  if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
  TPubKeyIdentifiers ident;
  FillPubKeyIdentifiers(*this, ident, true, 0);
  // A first buffer of the block size; a longer certificate is asked for once more.
  std::string buf(TCrProBlockLayout::kSize, '\0');
  int32_t size = int32_t(buf.size());
  int32_t r = GetCertificateByUID(*dll, aUID, ident, buf.data(), size);
  // Only a too-small answer with a positive size earns a second attempt, because size is then
  // taken as the length needed. A reported 5000 gives a buffer of 5001 zero bytes, which leaves
  // room for a terminator. If the second attempt also fails, its code is returned and there is no
  // third.
  if (r == kCapiBufferTooSmall && size > 0) {
    buf.assign(size_t(size) + 1, '\0');
    size = int32_t(buf.size());
    r = GetCertificateByUID(*dll, aUID, ident, buf.data(), size);
  }
  if (r) return r;
  // The reported size is first clamped to between 0 and the buffer length, and the text is then
  // cut at its first zero. The result is the same whether or not the size counts the terminator.
  buf.resize(std::min(buf.size(), size_t(std::max(size, 0))));
  aText = buf.substr(0, buf.find('\0'));
  return 0;
}

// ---- Kinds about certificates, CRLs and signatures ---------------------------------------------

int32_t TCryptoAPI20Engine::ExportOpenKey(int32_t, const void* aParamData, void* aData, int32_t& aDataSize) {
  try {
    if (!aParamData) return kNullUID;
    if (EngineParam(cpUIDLocation).empty()) return kCapiNoUIDLocation;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    std::string text;
    if (int32_t r = OwnCertificateText(plat::FromPtr16(static_cast<const char16_t*>(aParamData)), text)) return r;
    text = text.substr(0, text.find('\0'));
    // The length passed is that of the characters alone, so unlike the kinds that use Text8Out
    // this one hands out no terminating zero. A caller must rely on the returned size.
    return CopyToOutBuffer(kCapiBufferTooSmall, text.data(), text.size(), aData, &aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportOpenKey", e);
    return kCapiException;
  }
}

// Bit 0 of the flags leaves the revoked certificates out, bit 1 writes serials in hexadecimal.
int32_t TCryptoAPI20Engine::CrlReportOut(const char16_t* aOperation, int32_t aFlags, bool bEmptyIsNone, void* aData,
                                         int32_t& aDataSize,
                                         const std::function<int32_t(TCryptoAPI20_DLL&, const TPubKeyIdentifiers&,
                                                                     bool, bool, std::u16string&)>& report) {
  try {
    // The three CRL kinds share this sequence: obtain the library, fill the identifiers, run the
    // report callback, copy out the text. Each kind supplies only its callback and says what an
    // empty report means.
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    std::u16string text;
    // Bit 0 is inverted on its way to the callback, bit 1 is not. Flags 0 therefore pass list =
    // true and hex = false, while flags 3 pass list = false and hex = true.
    if (int32_t r = report(*dll, ident, (aFlags & 1) == 0, (aFlags & 2) != 0, text)) return r;
    // With bEmptyIsNone an empty report succeeds with size 0 and nothing is written. Without it,
    // the empty text still goes out as a lone UTF-16 zero of 2 bytes.
    if (text.empty() && bEmptyIsNone) {
      aDataSize = 0;
      return 0;
    }
    return Text16Out(kCapiBufferTooSmall, text, aData, aDataSize, TOutZero::Counted);
  } catch (const std::exception& e) {
    StoreExceptionInfo(aOperation, e);
    return kCapiException;
  }
}

// Having nothing to report is a normal result for this kind, hence the true for bEmptyIsNone. The
// two kinds that name one particular CRL pass false.
int32_t TCryptoAPI20Engine::ExportCrlsReport(int32_t aFlags, void* aData, int32_t& aDataSize) {
  return CrlReportOut(u"ExportCrlsReport", aFlags, true, aData, aDataSize,
                      [](TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, bool list, bool hex,
                         std::u16string& text) { return GetCRLsReport(dll, ident, list, hex, text); });
}

int32_t TCryptoAPI20Engine::ExportCrlReportByFile(int32_t aFlags, const void* aParamData, void* aData,
                                                  int32_t& aDataSize) {
  // The path has no size beside it and is read up to its zero, so the caller must terminate it. A
  // null pointer and an empty path get the same code.
  if (!aParamData || !*static_cast<const char16_t*>(aParamData)) return kNoCRLFile;
  const std::u16string file(static_cast<const char16_t*>(aParamData));
  // The callback captures the path by reference. That holds because CrlReportOut runs it before
  // returning; storing it for later use would leave a dangling reference.
  return CrlReportOut(u"ExportCrlReportByFile", aFlags, false, aData, aDataSize,
                      [&file](TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, bool list, bool hex,
                              std::u16string& text) { return GetCRLReportByFile(dll, ident, file, list, hex, text); });
}

int32_t TCryptoAPI20Engine::ExportCrlReportByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize,
                                                    void* aData, int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return kCapiBadParams;
  // The callback captures the caller's pointer and size by reference and copies no CRL bytes, so
  // the buffer has to stay valid until this call returns.
  return CrlReportOut(u"ExportCrlReportByBuffer", aFlags, false, aData, aDataSize,
                      [&](TCryptoAPI20_DLL& dll, const TPubKeyIdentifiers& ident, bool list, bool hex,
                          std::u16string& text) {
                        return GetCRLReportByBuffer(dll, ident, aParamData, size_t(aParamDataSize), list, hex, text);
                      });
}

// Reads the signer's UID out of a signature passed as bytes. A size query does the full work too,
// because the size needed depends on the UID found.
int32_t TCryptoAPI20Engine::ExportCertUIDBySign(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                                int32_t& aDataSize) {
  try {
    if (!aParamData || aParamDataSize <= 0) return kCapiNullPointer;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    std::u16string uid;
    if (int32_t r = GetSignerUID(*dll, aParamData, uint32_t(aParamDataSize), ident, uid)) return r;
    // The sizes are in bytes. A UID of 10 characters needs 22 with its zero, and after the copy
    // the size reported is 20.
    return Text16Out(kCapiBufferTooSmall, uid, aData, aDataSize, TOutZero::NotCountedAfterCopy);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportCertUIDBySign", e);
    return kCapiException;
  }
}

// A constant answer that needs no library or settings, so it works even where the library cannot
// be loaded. A short buffer gets kCapiNullPointer here, while ExportCashOpenKeySupport returns
// kCapiBufferTooSmall.
int32_t TCryptoAPI20Engine::ExportRG_WO_dir_support(int32_t, void* aData, int32_t& aDataSize) {
  return Answer4(1, aData, aDataSize, kCapiNullPointer);
}

int32_t TCryptoAPI20Engine::ExportSignerDeviceName(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                   void* aData, int32_t& aDataSize) {
  try {
    if (!aParamData || aParamDataSize <= 0) return kCapiNullPointer;
    TCryptoAPI20_DLL* dll = nullptr;
    // The three kinds that read a device name, a report or a certificate out of a signature pass
    // false as the first argument and fill no identifiers: they work on the caller's bytes alone.
    if (int32_t r = GetCryptoAPI(false, dll, false)) return r;
    std::string device = GetSignDeviceFromSign(*dll, aParamData, uint32_t(aParamDataSize));
    // GetSignDeviceFromSign returns text and no result code, so empty text is the only sign of
    // failure and is turned into an error before the copy.
    if (device.empty()) return kNoDeviceName;
    return Text8Out(kCapiBufferTooSmall, device, aData, aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportSignerDeviceName", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::ExportSelfOpenKeyPresenFlag(int32_t, void* aData, int32_t& aDataSize) {
  try {
    // Checked before the library is obtained, so a size query costs no load and also succeeds
    // where the library is unavailable. Answer4 repeats the check later on the same values.
    if (auto done = CheckOutCapacity(kCapiBufferTooSmall, 4, aData, aDataSize)) return *done;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    // Not having the certificate loaded is an answer of 0 with a successful result, not an error.
    // Callers must read the value as well as the return code.
    return Answer4(CheckSelfCertificateLoaded(*dll, ident) ? 1 : 0, aData, aDataSize, kCapiBufferTooSmall);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportSelfOpenKeyPresenFlag", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::ExportCashOpenKeySupport(int32_t, void* aData, int32_t& aDataSize) {
  return Answer4(1, aData, aDataSize, kCapiBufferTooSmall);
}

int32_t TCryptoAPI20Engine::ExportSignReportByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                     void* aData, int32_t& aDataSize) {
  try {
    if (!aParamData || aParamDataSize <= 0) return kCapiNullPointer;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(false, dll, false)) return r;
    std::u16string report = GetSignReport(*dll, aParamData, uint32_t(aParamDataSize));
    // An empty report is refused here, whereas CrlReportOut can accept one. The code is the one
    // used for a missing device name.
    if (report.empty()) return kNoDeviceName;
    return Text16Out(kCapiBufferTooSmall, report, aData, aDataSize, TOutZero::Counted);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportSignReportByBuffer", e);
    return kCapiException;
  }
}

// Tells whether the configured subscriber directory is unusable: 1 when a path is set but no such
// directory exists, 0 otherwise. An unset path also gives 0, so 0 does not prove that a directory
// is there.
int32_t TCryptoAPI20Engine::ExportParamCheckRes(int32_t, void* aData, int32_t& aDataSize) {
  std::u16string dir = plat::UpperCase16(ExpandRootPath(EngineParam(cpAbonentDir)));
  const int32_t bad = !dir.empty() && !plat::DirectoryExists(dir) ? 1 : 0;
  return Answer4(bad, aData, aDataSize, kCapiNullPointer);
}

int32_t TCryptoAPI20Engine::ExportCertificateFromSign(const void* aParamData, int32_t aParamDataSize, int32_t,
                                                      void* aData, int32_t& aDataSize) {
  try {
    if (!aParamData || aParamDataSize <= 0) return kCapiNullPointer;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(false, dll, false)) return r;
    std::string cert;
    // Two failures are kept apart: a code from GetSignCert is passed on as it is, and a successful
    // call that leaves cert empty becomes kNoSignerCertificate.
    if (int32_t r = GetSignCert(*dll, aParamData, uint32_t(aParamDataSize), cert)) return r;
    if (cert.empty()) return kNoSignerCertificate;
    return Text8Out(kCapiBufferTooSmall, cert, aData, aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportCertificateFromSign", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  try {
    // A query is answered from the length limit alone, at two bytes a character, without settings
    // or library. A limit of 50 characters would give 100.
    const int32_t needed = 2 * GetMaxUIDLength();
    if (!aData) {
      aDataSize = needed;
      return 0;
    }
    // Trimmed first, so a location made only of blanks counts as missing. The query above is
    // answered before this check and succeeds even then.
    if (Trim16(EngineParam(cpUIDLocation)).empty()) return kCapiNoUIDLocation;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    std::u16string name;
    if (int32_t r = GetCurrentCertName(*dll, ident, name, LastReq(), LastLoad(), true)) return r;
    // GetCurrentCertName can succeed and still leave the name empty. That case gets its own code,
    // so a caller never receives an empty UID as a success.
    if (name.empty()) return kCapiUIDNotRead;
    return Text16Out(kCapiNullPointer, name, aData, aDataSize, TOutZero::NotCountedAfterCopy);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportCheckedUID", e);
    return kCapiException;
  }
}

// Answers which device list entries apply, as the text "0;1" or "0". Flags of 0 always give both;
// with other flags the configured provider has to be one in the table.
int32_t TCryptoAPI20Engine::ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) {
  static constexpr const char16_t* kTokenProviders[] = {
      u"GOST R 34.10-2001 eToken CSP", u"GOST R 34.10-2001 Rutoken CSP", u"GOST R 34.10-2001 AirKey CSP",
      u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
      u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider"};
  bool both = aFlags == 0;
  std::u16string provider = Trim16(EngineParam(cpProvider));
  // The comparison is exact, including letter case; only the blanks around the configured name
  // were trimmed. A new provider needs its full name added to the table.
  for (const char16_t* p : kTokenProviders) both = both || provider == p;
  if (!aData) {
    // Sized for the longer answer: "0;1" is three characters plus the zero, two bytes each, which
    // makes 8. The answer "0" needs only 4.
    aDataSize = 8;
    return 0;
  }
  return Text16Out(kCapiNullPointer, both ? u"0;1" : u"0", aData, aDataSize, TOutZero::Counted);
}

int32_t TCryptoAPI20Engine::ExportUIDByFile(const void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                            int32_t& aDataSize) {
  try {
    if (!aParamData || aParamDataSize <= 0) return kCapiNullPointer;
    // The parameter size counts UTF-16 units, not bytes: a size of 12 reads 24 bytes, and all of
    // them must belong to the caller's buffer. The name is then cut at its first zero.
    std::u16string name(static_cast<const char16_t*>(aParamData), size_t(aParamDataSize));
    name = name.substr(0, name.find(u'\0'));
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(false, dll, false)) return r;
    std::u16string uid;
    // The location setting is converted to an OID first, since that is what the reader of the
    // certificate file takes to pick the UID field.
    if (int32_t r = GetUIDFromCertFile(*dll, name, UIDLocationToOID(EngineParam(cpUIDLocation)), uid)) return r;
    // Sizes of this kind count characters.
    return CopyTextToOutBuffer<char16_t>(kCapiNullPointer, uid, static_cast<char16_t*>(aData), aDataSize,
                                         TOutUnit::Chars, TOutZero::Counted);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportUIDByFile", e);
    return kCapiException;
  }
}

// The one kind here without a size query: aDataSize comes by value and says how many random bytes
// are wanted, so a null buffer is an error.
int32_t TCryptoAPI20Engine::ExportRandomBuffer(void* aData, int32_t aDataSize) {
  try {
    if (!aData || aDataSize <= 0) return kCapiNullPointer;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(false, dll, false)) return r;
    // CryptGenRandom works on an acquired provider handle. Obtaining the library does not by
    // itself guarantee one, so it is checked here.
    if (!dll->FProviderHandle) return kCapiProviderNotFound;
    // The bytes are generated in a buffer of our own, so a failed generation leaves the caller's
    // buffer untouched.
    std::vector<BYTE> random(static_cast<size_t>(aDataSize));
    if (!dll->Advapi()->CryptGenRandom(dll->FProviderHandle, DWORD(random.size()), random.data())) {
      int32_t code = TCryptoAPI20_DLL::LogLastError(u"GetRandomFromMsDRV - FCryptGenRandom");
      // A last error of 0 would read as success although no random bytes were produced, so 81
      // takes its place.
      return code ? code : 81;
    }
    int32_t capacity = aDataSize;
    return CopyToOutBuffer(kCapiNullPointer, random.data(), random.size(), aData, &capacity);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportRandomBuffer", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::GetTokenID(std::string& sID) {
  try {
    sID.clear();
    if (EngineParam(cpUIDLocation).empty()) return kCapiNoUIDLocation;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    int32_t tokenError = 0;
    // The namespace is spelled out because the member of the same name hides the free function
    // inside this class.
    int32_t r = zrs::GetTokenID(*dll, ident, LastReq(), LastLoad(), tokenError, sID);
    // Stored before the result is returned, so a token error is recorded on failure as well as on
    // success. The earlier returns leave the previous value in place.
    FLastTokenError = tokenError;
    return r;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GetTokenID", e);
    return kCapiException;
  }
}

// ---- Kinds about keys, containers, signing and verification -----------------------------------

int32_t TCryptoAPI20Engine::ExportKeyGenParams(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t,
                                               void* aData, int32_t& aDataSize) {
  try {
    if (!aParamData || aParamDataSize <= 0) return kCapiBadParams;
    // The query gets a fixed 2048 without parsing the parameter, but only after the parameter
    // passed its own check. A query with no parameter is refused.
    if (!aData) {
      aDataSize = 2048;
      return 0;
    }
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, true)) return r;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    std::string info;
    if (int32_t r = GetCertKeyGenParams(*dll, aParamData, aParamDataSize, ident, info)) return r;
    // A buffer too small for the text is reported as kCapiBadParams here, so that code can mean
    // either a bad parameter or a short output buffer.
    return Text8Out(kCapiBadParams, info, aData, aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportKeyGenParams", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::PureSignData(const void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                         int32_t& aDataSize) {
  try {
    // The parameter size is tested in two steps around the query. Size 0 is refused even in a
    // query, while -1 is answered with 512 in a query and refused only when a buffer is given.
    if (!aParamData || aParamDataSize == 0) return kCapiNullPointer;
    if (!aData) {
      aDataSize = 512;
      return 0;
    }
    if (aParamDataSize < 0) return kCapiNullPointer;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    // Declared before the signing call and kept to the end of the function, so the callbacks cover
    // the whole operation. Moving it into an inner block would end them too early.
    TOperationCallbackScope callbacks(*this);
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    // The signature is made in a buffer of ours and handed out through the size protocol.
    std::vector<char> sign(size_t(std::max(GetMaxSignatureLength(), 512)));
    int32_t size = int32_t(sign.size());
    if (int32_t r = PureSignBuffer(*dll, aParamData, uint32_t(aParamDataSize), sign.data(), size, ident, true,
                                   LastReq(), LastLoad(), plat::Utf16ToCp1251(Trim16(EngineParam(cpTokenID))),
                                   false))
      return r;
    // The size comes back from the signing call and sets how much is copied, so a value outside
    // the buffer is refused before any byte is read past its end.
    if (size < 0 || size_t(size) > sign.size()) return kCapiException;
    return CopyToOutBuffer(kCapiBufferTooSmall, sign.data(), size_t(size), aData, &aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"PureSignData", e);
    return kCapiException;
  }
}

// Lists container names, optionally narrowed by the certificate in the parameter. A size query
// runs the whole search as well, because the size depends on the names found.
int32_t TCryptoAPI20Engine::ExportContainerNamesList(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                     int32_t aFlags, void* aData, int32_t& aDataSize) {
  try {
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, true)) return r;
    TOperationCallbackScope callbacks(*this);
    std::vector<std::string> names;
    // A negative size is turned into 0 before the cast; cast directly, -1 would become an enormous
    // length.
    if (int32_t r = GetContainerNamesListByCert(*dll, names, aParamData, size_t(std::max(aParamDataSize, 0)),
                                                DWORD(aFlags)))
      return r;
    std::u16string text;
    // The line break follows each name, the last one included. Names "a" and "b" make six
    // characters, which with the final zero need 14 bytes. No names at all give an empty text and
    // still a success.
    for (const std::string& n : names) text += plat::Cp1251ToUtf16(n) + u"\r\n";
    return Text16Out(kCapiBadParams, text, aData, aDataSize, TOutZero::Counted);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportContainerNamesList", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::ExportCertificatesFromContainer(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                            int32_t, void* aData, int32_t& aDataSize) {
  try {
    // A size of 0 is accepted here and gives an empty container name, which is passed on to
    // ExportCertificates.
    if (!aParamData || aParamDataSize < 0) return kCapiBadParams;
    // The container name ends at its first zero or at the stated size, whichever comes first.
    const std::u16string name(ParamText16(aParamData, aParamDataSize));
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, true)) return r;
    std::string text;
    if (int32_t r = ExportCertificates(*dll, name, text)) return r;
    return Text8Out(kCapiBadParams, text, aData, aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportCertificatesFromContainer", e);
    return kCapiException;
  }
}

// Works in two modes chosen by aData: without a buffer it only estimates the size, with one it
// runs the selection and returns the chosen certificates as text. Parameter and flags are read the
// same way in both modes, so a caller should repeat them unchanged.
int32_t TCryptoAPI20Engine::SelectCertificate(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                              void* aData, int32_t& aDataSize) {
  try {
    std::u16string text(ParamText16(aParamData, aParamDataSize));
    std::u16string fields[4];
    // Splits title, display, store and issuer identifiers at the bars. "Pick|CN||AB" gives "Pick",
    // "CN", an empty store that becomes "MY", and "AB". Fields that are left out stay empty, and
    // text after a fourth bar is dropped.
    for (size_t i = 0, pos = 0; i < 4 && pos <= text.size(); ++i) {
      size_t bar = text.find(u'|', pos);
      fields[i] = text.substr(pos, bar == std::u16string::npos ? std::u16string::npos : bar - pos);
      if (bar == std::u16string::npos) break;
      pos = bar + 1;
    }
    const std::u16string& title = fields[0];
    const std::u16string& display = fields[1];
    const std::u16string store = fields[2].empty() ? u"MY" : fields[2];
    TSelectCertParams p;
    // The position in this table is the flag bit, so the order is part of the contract with
    // callers. Flags 5, bits 0 and 2, turn on bSelectOneCert and bCheckSubject.
    bool* bits[] = {&p.bSelectOneCert, &p.bCheckKey,       &p.bCheckSubject, &p.bActual,
                    &p.bIgnoreUntrustedRoot, &p.bCheckNotBefore, &p.bCheckNotAfter};
    for (int i = 0; i < 7; ++i) *bits[i] = (aFlags >> i) & 1;
    TKeyGenParameters kg;
    // The key generation settings matter only to the subject check. Without it kg keeps its
    // defaults, the fourth field is ignored, and a failure to read those settings cannot stop the
    // selection.
    if (p.bCheckSubject) {
      if (int32_t r = ReadKeyGenParameters(*this, kg, false)) return r;
      // Compared as given: the identifiers are upper-case hexadecimal, and another form is refused.
      kg.IssuersSKI = fields[3];
    }
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    TPubKeyIdentifiers ident;
    // This call passes false as the third argument, where the other calls in this code pass true.
    FillPubKeyIdentifiers(*this, ident, false, 0);
    if (aData) {
      std::string chosen;
      // The engine keeps the window handle as a number; widening it through uintptr_t makes the
      // conversion to a pointer type valid on 64-bit builds too.
      HWND owner = reinterpret_cast<HWND>(static_cast<uintptr_t>(WindowHandle()));
      if (int32_t r = zrs::SelectCertificate(*dll, ident, owner, p, kg, store, title, display, chosen)) return r;
      return Text8Out(kCapiBadParams, chosen, aData, aDataSize);
    }
    // For a single choice the size is fixed, so the store is not searched.
    if (p.bSelectOneCert) {
      aDataSize = kSelectTextSize;
      return 0;
    }
    int32_t count = 0;
    if (int32_t r = CalcCertsInSysStore(*dll, ident, store, count, p, kg)) return r;
    // Room for every matching certificate: 4 matches give 32768. With no match the answer is size
    // 0 and success, so a caller should test the size before allocating.
    aDataSize = count * kSelectTextSize;
    return 0;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"SelectCertificate", e);
    return kCapiException;
  }
}

// Imports a PFX blob to the key path, certificate file and chain directory taken from the
// settings. What the caller gets back is only the provider name; the rest goes to the configured
// places.
int32_t TCryptoAPI20Engine::ExportFromPFX(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t,
                                          void* aData, int32_t& aDataSize) {
  try {
    if (!aData) {
      aDataSize = 1024;
      return 0;
    }
    const std::u16string location = EngineParam(cpContainerNameLocation);
    const std::u16string certFile = EngineParam(cpUserCertFile);
    const std::u16string chain = EngineParam(cpCADir);
    CryptDebugOut(u"Export from PFX/PKCS12\r\n\tPath to user key: " + location + u"\r\n\tPath to user certificate: " +
                  certFile + u"\r\n\tPath to certificates chain: " + chain);
    // Logs the reason and then throws, so it never returns and the lines after each check can rely
    // on the condition. The exception text is the same for all three checks; only the debug log
    // tells them apart.
    auto refuse = [](std::u16string_view why) {
      CryptDebugOut(u"TCryptoAPI20Engine.ExportFromPFX: " + std::u16string(why));
      throw Exception(u"Operation aborted", "EAbort");
    };
    if (location.empty() || certFile.empty()) refuse(u"Empty paths!");
    // The length is tested first, so substr compares five real characters. Only locations on disk
    // are accepted; a location naming another kind of medium stops here.
    if (location.size() < 5 || !plat::SameText16(location.substr(0, 5), u"DISK:")) refuse(u"Wrong path!");
    if (!aParamData || aParamDataSize <= 0) refuse(u"Empty blob!");
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, true)) return r;
    // The five characters of the prefix are cut off and the root marker in the rest is replaced.
    // "DISK:\keys\a" hands "\keys\a" to ReplaceRootMarker.
    std::u16string keyPath = ReplaceRootMarker(location.substr(5), RootPath());
    TOperationCallbackScope callbacks(*this);
    // The blob points straight at the caller's bytes without copying them. The const_cast is
    // needed because the Windows structure has no const pointer member.
    CRYPT_DATA_BLOB blob{DWORD(aParamDataSize), static_cast<BYTE*>(const_cast<void*>(aParamData))};
    std::u16string provider;
    if (int32_t r = zrs::ExportFromPFX(*dll, blob, keyPath, certFile, chain, provider)) return r;
    return Text16Out(kCapiNullPointer, provider, aData, aDataSize, TOutZero::Counted);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportFromPFX", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::ExportKeyName(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t,
                                          void* aData, int32_t& aDataSize) {
  try {
    if (!aData) {
      aDataSize = 1024;
      return 0;
    }
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, true)) return r;
    std::u16string name;
    // The parameter goes on unchecked, null or empty included, so judging it is left to the free
    // function.
    if (int32_t r = zrs::ExportKeyName(*dll, aParamData, aParamDataSize, name)) return r;
    return Text16Out(kCapiNullPointer, name, aData, aDataSize, TOutZero::Counted);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportKeyName", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::ExportProvVersion(int32_t, const void*, int32_t, int32_t, void* aData,
                                              int32_t& aDataSize) {
  try {
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(false, dll, false)) return r;
    // The buffer and its size go straight through, so the size query and the capacity check are
    // left to GetProvVersion.
    return GetProvVersion(*dll, aData, aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportProvVersion", e);
    return kCapiException;
  }
}

// Changes the password of the current key. Nothing is read from the parameters or written to the
// output; the return code is the whole answer.
int32_t TCryptoAPI20Engine::ExportKeyNewPassword(int32_t, const void*, int32_t, int32_t, void*, int32_t&) {
  try {
    if (Trim16(EngineParam(cpUIDLocation)).empty()) return kCapiNoUIDLocation;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    TOperationCallbackScope callbacks(*this);
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    return SetKeyNewPassword(*dll, ident);
  } catch (const std::exception& e) {
    // The stored operation name differs from the method's name, so look for ChangeKeyPassword when
    // tracing a failure.
    StoreExceptionInfo(u"ChangeKeyPassword", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::GetPKeyAlgOID(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t,
                                          void* aData, int32_t& aDataSize) {
  try {
    if (!aData) {
      aDataSize = 128;
      return 0;
    }
    // Chooses the source: a certificate in the parameter if one is given, otherwise the current
    // user's certificate file. Only the second route needs the identifiers, and the first asks for
    // the provider only.
    const bool withCert = aParamData && aParamDataSize > 0;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, withCert)) return r;
    PCCERT_CONTEXT cert = nullptr;
    if (withCert) {
      if (int32_t r = FCreateCertContextByBuffer(*dll, aParamData, size_t(aParamDataSize), cert)) return r;
    } else {
      TPubKeyIdentifiers ident;
      FillPubKeyIdentifiers(*this, ident, true, 0);
      // Without a configured certificate file there is nothing to load, so the call ends before
      // LoadCertContextFromFile is given an empty path.
      if (ident.aCurrentUserCertificate.empty()) return 24;
      if (int32_t r = LoadCertContextFromFile(*dll, ident.aCurrentUserCertificate, cert)) return r;
    }
    const char* oid = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    // The OID pointer refers to memory owned by the certificate context, so the text has to be
    // copied before the context is freed below. A null pointer becomes empty text.
    std::string text = oid ? oid : "";
    // Both routes above leave a context that this method owns, and it is released here once for
    // both. Any early return added between them would have to free it too.
    dll->Crypt()->CertFreeCertificateContext(cert);
    return Text8Out(kCapiBadParams, text, aData, aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GetPKeyAlgOID", e);
    return kCapiException;
  }
}

// Works from the settings and the engine's last request and load data. The parameter and output
// buffer are unused, and success or failure shows only in the return code.
int32_t TCryptoAPI20Engine::InstallSelfCertAndKey(const void*, int32_t, int32_t, void*, int32_t&) {
  try {
    if (EngineParam(cpUIDLocation).empty()) return kCapiNoUIDLocation;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    return zrs::InstallSelfCertAndKey(*dll, ident, LastReq(), LastLoad());
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"InstallSelfCertAndKey", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::ExportCertIssuerName(int32_t aFlags, const void* aParamData, int32_t aParamDataSize,
                                                 void* aData, int32_t& aDataSize) {
  try {
    if (!aParamData || aParamDataSize <= 0) return kCapiBadParams;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, true)) return r;
    // The caller's buffer and size are passed on directly, so no size query is answered here; a
    // query also needs a valid certificate parameter and a loaded library.
    return GetCertIssuerName(*dll, uint32_t(aFlags), aParamData, uint32_t(aParamDataSize),
                             static_cast<char16_t*>(aData), aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportCertIssuerName", e);
    return kCapiException;
  }
}

// Follows the same path as ExportCertIssuerName with a different reader, so changes to the checks
// of one usually belong in the other.
int32_t TCryptoAPI20Engine::ExportCertName(int32_t aFlags, const void* aParamData, int32_t aParamDataSize,
                                           void* aData, int32_t& aDataSize) {
  try {
    if (!aParamData || aParamDataSize <= 0) return kCapiBadParams;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, true)) return r;
    return GetCertName(*dll, uint32_t(aFlags), aParamData, uint32_t(aParamDataSize), static_cast<char16_t*>(aData),
                       aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportCertName", e);
    return kCapiException;
  }
}

// Takes the inner content out of a PKCS#7 message by decoding it. Signatures are not verified
// along the way; the verifying kinds do that.
int32_t TCryptoAPI20Engine::ExportPKCS7Content(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                               int32_t& aDataSize) {
  try {
    if (!aParamData || aParamDataSize <= 0) return kCapiBadParams;
    // The content lies inside the message and cannot be longer, so the message length serves as
    // the size needed. A message of 3000 bytes needs a buffer of 3000 even when its content is
    // shorter.
    if (auto done = CheckOutCapacity(kCapiNullPointer, aParamDataSize, aData, aDataSize)) return *done;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, true)) return r;
    TCapiCrypt32& c = *dll->Crypt();
    // A message type of 0 lets CryptoAPI read the type from the message header instead of
    // expecting a particular one.
    HCRYPTMSG msg = c.CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    if (!msg) return TCryptoAPI20_DLL::LogLastError(u"RemoveSignFromCMSDer - FCryptMsgOpenToDecode");
    std::vector<BYTE> content;
    DWORD n = 0;
    int32_t result = 0;
    // The final 1 marks this as the last block, since the whole message is passed at once. The
    // parameter call after it, with a null buffer, only asks for the content's length.
    if (!c.CryptMsgUpdate(msg, static_cast<const BYTE*>(aParamData), DWORD(aParamDataSize), 1) ||
        !c.CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &n)) {
      // The last error is read before the message is closed, because a later Windows call could
      // overwrite it.
      result = TCryptoAPI20_DLL::LogLastError(u"RemoveSignFromCMSDer - FCryptMsgGetParam");
    } else {
      content.resize(n);
      if (!c.CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, content.data(), &n))
        result = TCryptoAPI20_DLL::LogLastError(u"RemoveSignFromCMSDer - FCryptMsgGetParam");
      // The second call may report fewer bytes than the first, so the buffer is cut to the final
      // count and no padding reaches the caller.
      content.resize(n);
    }
    // Closed before the result is looked at, so the handle is released on the failing path as
    // well.
    c.CryptMsgClose(msg);
    if (result) return result;
    return CopyToOutBuffer(kCapiNullPointer, content.data(), content.size(), aData, &aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportPKCS7Content", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::ExportAlgSupport(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                             int32_t& aDataSize) {
  try {
    // Comes before the parameter check, so a size query succeeds even without an OID.
    if (auto done = CheckOutCapacity(kCapiNullPointer, 4, aData, aDataSize)) return *done;
    if (!aParamData || aParamDataSize <= 0) return kCapiBadParams;
    std::string oid = CallerBytes(aParamData, aParamDataSize);
    // The OID may arrive with or without a terminating zero; both forms end up as the same text.
    // One that starts with a zero is refused as empty.
    oid = oid.substr(0, oid.find('\0'));
    if (oid.empty()) return kCapiBadParams;
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, true)) return r;
    bool supported = false;
    int32_t r = CheckAlgSupport(*dll, oid, supported);
    const int32_t value = supported ? 1 : 0;
    int32_t capacity = aDataSize;
    // The value is written even when CheckAlgSupport returned an error, in which case both come
    // back: the code as the result, and whatever supported holds in the buffer. The capacity was
    // already checked above.
    CopyToOutBuffer(kCapiNullPointer, &value, sizeof value, aData, &capacity);
    aDataSize = 4;
    return r;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportAlgSupport", e);
    return kCapiException;
  }
}

// Signs the parameter, with bit 0 of the flags choosing a signature that contains the data and bit
// 1 passed on as the certificate installing option. The result is built in a work buffer and
// copied out at the end.
int32_t TCryptoAPI20Engine::ExportSignData(int32_t aFlags, const void* aParamData, int32_t aParamDataSize,
                                           void* aData, int32_t& aDataSize) {
  try {
    const bool attached = (aFlags & 1) != 0;
    // The sum is taken in 64 bits so that a large attached input cannot overflow it. If the limit
    // were 4096, an input of 1000 bytes would need 5096 attached and 4096 detached.
    const int64_t needed = int64_t(GetMaxSignAddition()) + (attached ? std::max(aParamDataSize, 0) : 0);
    // The caller must offer the worst-case size, even if the finished signature turns out shorter;
    // the size after the copy is the real one.
    if (auto done = CheckOutCapacity(kCapiNullPointer, needed, aData, aDataSize)) return *done;
    if (!aParamData || aParamDataSize <= 0) return kCapiBadParams;
    std::vector<char> work(static_cast<size_t>(needed));
    int32_t size = 0;
    int32_t r = 0;
    const bool installCert = (aFlags & 2) != 0;
    if (attached) {
      // InternalAddSign works in place: the data goes to the front of the buffer, size carries the
      // data length in and the message length out, and the last argument states the capacity.
      std::memcpy(work.data(), aParamData, size_t(aParamDataSize));
      size = aParamDataSize;
      // The signer's certificate is included unless the setting reads NO in any letter case, so an
      // unset or unknown value includes it.
      const bool includeCert = plat::UpperCase16(EngineParam(cpIncludeSignerCert)) != u"NO";
      r = InternalAddSign(work.data(), size, 0, false, installCert, includeCert, int32_t(work.size()));
    } else {
      // On the detached route size means something else on entry: it carries the capacity in and
      // the signature length out.
      size = int32_t(work.size());
      r = InternalSignData(aParamData, aParamDataSize, work.data(), size, u"", installCert);
    }
    if (r) return r;
    // Both routes report their length through size, so one check keeps the copy inside the work
    // buffer.
    if (size < 0 || size_t(size) > work.size()) return kCapiException;
    return CopyToOutBuffer(kCapiNullPointer, work.data(), size_t(size), aData, &aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportSignData", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::FindContainer(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                          int32_t& aDataSize) {
  try {
    if (!aData) {
      aDataSize = 1024;
      return 0;
    }
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    std::u16string provider, container;
    uint32_t spec = 0;
    if (int32_t r = zrs::FindContainer(*dll, aParamData, aParamDataSize, provider, container, spec)) return r;
    // The answer is provider and container on two lines, with no line break after the second. It
    // goes out in code page 1251, so characters outside that page do not survive.
    return Text8Out(kCapiBadParams, plat::Utf16ToCp1251(provider + u"\r\n" + container), aData, aDataSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"FindContainer", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::ExportVerifySign(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                             int32_t& aDataSize) {
  try {
    if (!aData) {
      // Space for the longest UID and its zero, in bytes: a limit of 50 characters would give 102.
      aDataSize = 2 * GetMaxUIDLength() + 2;
      return 0;
    }
    // The parameter carries two base64 parts, handed to InternalVerifyData in the order they
    // arrive. Swapping them is not noticed here.
    std::vector<std::string> parts = SplitBase64Parts(aParamData, aParamDataSize, 2);
    if (parts.size() != 2) return kCapiBadParams;
    // One character more than the limit leaves room for the terminator. The buffer starts as
    // zeros, so a signer that is never filled in reads as empty text.
    std::u16string signer(size_t(GetMaxUIDLength()) + 1, u'\0');
    // Any nonzero result returns at once, so the signer's UID reaches the caller only after a
    // successful verification.
    if (int32_t r = InternalVerifyData(parts[0].data(), int32_t(parts[0].size()), parts[1].data(),
                                       int32_t(parts[1].size()), signer.data(), false, aFlags))
      return r;
    return Text16Out(kCapiNullPointer, plat::FromPtr16(signer.c_str()), aData, aDataSize,
                     TOutZero::NotCountedAfterCopy);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportVerifySign", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::ExportVerifyPureSign(int32_t aFlags, const void* aParamData, int32_t aParamDataSize,
                                                 void* aData, int32_t& aDataSize) {
  try {
    if (!aData) {
      aDataSize = 2 * GetMaxUIDLength() + 2;
      return 0;
    }
    // Three parts are required here, one more than ExportVerifySign takes. Since the last part
    // runs to the end, a parameter with only one separator fails as incomplete.
    std::vector<std::string> parts = SplitBase64Parts(aParamData, aParamDataSize, 3);
    if (parts.size() != 3) return kCapiBadParams;
    std::u16string signer(size_t(GetMaxUIDLength()) + 1, u'\0');
    // The decoded parts are passed with explicit lengths because binary data may contain zeros.
    // They stay owned by the vector, which outlives the call.
    if (int32_t r = InternalVerifyPureSign(parts[0].data(), int32_t(parts[0].size()), parts[1].data(),
                                           int32_t(parts[1].size()), parts[2].data(), int32_t(parts[2].size()),
                                           signer.data(), aFlags))
      return r;
    return Text16Out(kCapiNullPointer, plat::FromPtr16(signer.c_str()), aData, aDataSize,
                     TOutZero::NotCountedAfterCopy);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportVerifyPureSign", e);
    return kCapiException;
  }
}

}  // namespace zrs
