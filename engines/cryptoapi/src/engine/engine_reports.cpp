// engine_reports: the engine's text reports (by UID, file, buffer and transfer), hashing, the raw
// signature of a message and the UID of a TLS certificate identification.
#include <cstring>
#include <vector>

#include "algorithm_names.h"
#include "ce_capi2.h"
#include "local_stores.h"
#include "cert_reports.h"
#include "cms_hashing.h"
#include "framework/base64.h"
#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "framework/rgen_util.h"
#include "platform/files.h"
#include "platform/text.h"
#include "public_key_transfer.h"
#include "param_readers.h"

namespace zrs {

namespace {

// Builds readable reports from encoded certificates and requests, and answers smaller questions
// about hashes, signatures and UIDs. The file, transfer and buffer entries get hold of the encoded
// bytes and pass them to InternalGetReportByBuffer, which tries them as a certificate, then as a
// request, then as a signed wrapper around either. The report by UID goes through the provider's
// own lookup instead, and without a UID it reads the file that remote key generation left. Reports
// are limited to GetMaxReportSize() characters when they are handed out.
constexpr int32_t kSmallBuffer = 5;
constexpr int32_t kNoCertForUID = 34;
constexpr int32_t kNoKeyReportFile = 17;
constexpr int32_t kKeyReportUnreadable = 18;
// Counted in bytes, so at most 2048 UTF-16 characters of the file are used.
constexpr size_t kReportFileLimit = 4096;

}  // namespace

// Each attempt leaves its code in r, and the next one runs only when the data was not recognised.
// report is filled only on success and is empty otherwise. There is no handler here, so the public
// callers catch what is thrown.
int32_t TCryptoAPI20Engine::InternalGetReportByBuffer(const void* content, uint32_t length, bool bCMS,
                                                      std::u16string& report) {
  report.clear();
  TPubKeyIdentifiers ident;
  FillPubKeyIdentifiers(*this, ident, true, 0);
  TCryptoAPI20_DLL* dll = nullptr;
  if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
  std::u16string body, header;
  bool isCert = false, isReq = false;
  int32_t r = GetPublicKeyReportByCertBuffer(*dll, content, length, isCert, body);
  CryptDebugOut(u"InternalGetReportByBuffer - GetPublicKeyReportByCertBuffer Result=" + plat::DecimalText(r));
  if (r == 0) {
    r = GetPublicKeyReportHeaderByCertBuffer(*dll, ident, content, length, header);
    CryptDebugOut(u"InternalGetReportByBuffer - GetPublicKeyReportHeaderByCertBuffer Result=" + plat::DecimalText(r));
  }
  // Only data not recognised as a certificate is tried as a request. A certificate whose body or
  // header failed keeps its own error code, which a request attempt would overwrite.
  if (r != 0 && !isCert) {
    r = GetPublicKeyReportByRequestBuffer(*dll, content, length, isReq, body);
    CryptDebugOut(u"InternalGetReportByBuffer - GetPublicKeyReportByRequestBuffer Result=" + plat::DecimalText(r));
    if (r == 0) {
      r = GetPublicKeyReportHeaderByRequestBuffer(*dll, content, length, header);
      CryptDebugOut(u"InternalGetReportByBuffer - GetPublicKeyReportHeaderByRequestBuffer Result=" +
                    plat::DecimalText(r));
    }
    if (r != 0 && !isReq && bCMS) {
      // The signature is removed in place and size shrinks to the content, so the work is done on
      // a copy and the caller's bytes stay as they were.
      std::vector<uint8_t> copy(static_cast<const uint8_t*>(content), static_cast<const uint8_t*>(content) + length);
      uint32_t size = length;
      // Kept apart from r: when the unwrapping fails as well, the caller gets the error of the
      // request attempt.
      int32_t u = RemoveSignFromCMS(*dll, copy.data(), size);
      CryptDebugOut(u"InternalGetReportByBuffer - RemoveSignFromCMS Result=" + plat::DecimalText(u));
      // The unwrapped content is tried once, never unwrapped again.
      if (u == 0) return InternalGetReportByBuffer(copy.data(), size, false, report);
    }
  }
  // body may still hold text from a failed attempt, so it is used only when the last attempt
  // succeeded.
  if (r == 0) report = header + body;
  return r;
}

// A UID asks for the report of that key's certificate. A null or empty UID asks for the report
// file of the last remote generation.
int32_t TCryptoAPI20Engine::GetReport(const char16_t* UID, char16_t* Report) {
  if (!Report) return kCapiNullPointer;
  try {
    const TOutCapacity room = TOutCapacity::WithoutZero(GetMaxReportSize());
    const std::u16string_view uid = UID ? std::u16string_view(UID) : std::u16string_view();
    if (!uid.empty()) {
      // Empties the output first, so the error returns of this branch leave an empty text and not
      // old contents.
      CopyTextCut(std::u16string_view(), Report, room);
      if (Trim16(EngineParam(cpUIDLocation)).empty()) return kCapiNoUIDLocation;
      TCryptoAPI20_DLL* dll = nullptr;
      // Any failure to get the provider comes back as 1 here, not as the code GetCryptoAPI gave.
      if (GetCryptoAPI(true, dll, false) != 0 || !dll) return 1;
      TPubKeyIdentifiers ident;
      FillPubKeyIdentifiers(*this, ident, true, 0);
      std::u16string report;
      if (int32_t r = GetPublicKeyReport(*dll, uid, ident, report)) return r;
      // A lookup that succeeds with no text means that no certificate matched, which gets a code
      // of its own.
      if (report.empty()) return kNoCertForUID;
      CopyTextCut(std::u16string_view(report), Report, room);
      return 0;
    }
    // The report of the last remote key generation.
    if (Trim16(EngineParam(cpUserCertFile)).empty()) return kKeyReportUnreadable;
    std::u16string file;
    std::u16string current(size_t(GetMaxUIDLength()), u'\0');
    if (int32_t r = GetCurrentUID(current.data())) return r;
    const std::u16string dir = ExpandRootPath(EngineParam(cpAbonentDir));
    // Must match the name built in InternalRemoteGenerateStart, which writes the file only when
    // cpUserCertFile is set; hence the test of that parameter above.
    if (!dir.empty()) file = plat::IncludeTrailingBackslash(dir) + u"RG" + plat::FromPtr16(current.data()) + u".txt";
    if (file.empty() || !plat::FileExists(file)) {
      if (KeyTemplatePath().empty()) return kNoKeyReportFile;
      // With no file for the current UID, the report.txt of the template folder stands in, if such
      // a folder is set.
      file = KeyTemplatePath() + u"report.txt";
    }
    std::string bytes;
    if (!plat::ReadFileBytes(file, bytes)) return kKeyReportUnreadable;
    bytes.resize(std::min(bytes.size(), kReportFileLimit));
    // The file holds UTF-16 text.
    std::u16string text(bytes.size() / 2, u'\0');
    // An odd last byte is left out: 201 bytes give 100 characters, and 200 bytes are copied.
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    CopyTextCut(std::u16string_view(text), Report, room);
    return 0;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GetReport", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::GetReportByFile(const char16_t* aFilename, char16_t* Report) {
  if (!aFilename) return kCapiNullPointer;
  try {
    std::string bytes;
    const std::u16string name = ExpandLeadingRoot(aFilename, RootPath());
    if (!plat::ReadFileBytes(name, bytes) || bytes.empty()) return kCapiFileUnreadable;
    // Tested only after the file was read, so a call with a null Report still tells an unreadable
    // or empty file from a good one, which answers 5.
    if (!Report) return kSmallBuffer;
    std::u16string report;
    if (int32_t r = InternalGetReportByBuffer(bytes.data(), uint32_t(bytes.size()), true, report)) return r;
    CopyTextCut(std::u16string_view(report), Report, TOutCapacity::WithoutZero(GetMaxReportSize()));
    return 0;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GetReportByFile", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::GetReportByTransfer(const char* aPublicKeyTransfer, char16_t* Report) {
  if (!aPublicKeyTransfer || !Report) return kCapiNullPointer;
  try {
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    // Only the content of the block is reported on; the true passed below lets it be a signed
    // request too.
    TPublicKeyBlock block;
    int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block);
    CryptDebugOut(u"GetReportByTransfer - GetPublicKeyBlockByTransfer Result=" + plat::DecimalText(r));
    if (r) return r;
    std::u16string report;
    r = InternalGetReportByBuffer(block.content.data(), uint32_t(block.content.size()), true, report);
    CryptDebugOut(u"GetReportByTransfer - InternalGetReportByBuffer Result=" + plat::DecimalText(r));
    if (r) return r;
    CopyTextCut(std::u16string_view(report), Report, TOutCapacity::WithoutZero(GetMaxReportSize()));
    return 0;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GetReportByTransfer", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::ExportKeyReportByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                                    int32_t& aDataSize) {
  try {
    if (!aData) {
      // A call without a buffer asks for the size. The answer is in bytes, two for each character:
      // a limit of 1000 characters would give 2000.
      aDataSize = 2 * GetMaxReportSize();
      return 0;
    }
    if (!aParamData || aParamDataSize <= 0) return kCapiBadParams;
    std::u16string report;
    if (int32_t r = InternalGetReportByBuffer(aParamData, uint32_t(aParamDataSize), true, report)) return r;
    // A report over the limit is shortened instead of refused; kSmallBuffer is left for a buffer
    // that cannot take the shortened text. No closing zero is written, so the caller has to go by
    // aDataSize.
    report.resize(std::min(report.size(), size_t(GetMaxReportSize())));
    return CopyTextToOutBuffer(kSmallBuffer, std::u16string_view(report), static_cast<char16_t*>(aData), aDataSize,
                               TOutUnit::Bytes, TOutZero::None);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"ExportKeyReportByBuffer", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::HashData(const void* aBuffer, int32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                                     int32_t& aHashSize) {
  try {
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    // A negative size would turn into a huge one in the cast to uint32_t below.
    if (aBufSize < 0) return kCapiNullPointer;
    // The zrs:: prefix is needed, because the member of the same name hides the free function.
    return zrs::HashData(*dll, aBuffer, uint32_t(aBufSize), GetHashAlgOID(*this), aOutType, aHashBuffer,
                         aHashSize);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"HashData", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::GetPureSign(const void* aSign, int32_t aSignSize, int32_t aOutType, void* aPureSign,
                                        int32_t& aPureSignLen) {
  if (!aSign || aSignSize <= 0) return kCapiNullPointer;
  try {
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    // Qualified for the same reason as in HashData: without zrs:: the name would mean this member.
    return zrs::GetPureSign(*dll, aSign, uint32_t(aSignSize), aOutType, aPureSign, aPureSignLen);
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GetPureSign", e);
    return kCapiException;
  }
}

// Answers from the identification text alone when it can, and asks the provider for the serial
// number only when the subject lacks the wanted attribute.
int32_t TCryptoAPI20Engine::GetUIDByCertIdent(const char16_t* CertIdent, char16_t* UID) {
  if (!CertIdent || !*CertIdent || !UID) return kCapiBadParams;
  try {
    const std::u16string_view text(CertIdent);
    // rfind with position 0 tests for a prefix, so the header must open the text and not merely
    // occur in it.
    if (text.rfind(u"SSL CERTIFICATE IDENTIFICATOR:\r\n", 0) != 0) return kCapiBadParams;
    // Takes what stands between the label and the end of its line, or the end of the text on the
    // last line. An empty value counts as missing. The issuer is required this way although it is
    // not used further.
    auto value = [&](std::u16string_view label, std::u16string& out) {
      size_t p = text.find(label);
      if (p == std::u16string_view::npos) return false;
      p += label.size();
      size_t end = text.find(u"\r\n", p);
      out = std::u16string(text.substr(p, end == std::u16string_view::npos ? std::u16string_view::npos : end - p));
      return !out.empty();
    };
    std::u16string subject, issuer, serial;
    if (!value(u"CERT_SUBJECT:", subject) || !value(u"CERT_ISSUER:", issuer) || !value(u"CERT_SERIALNUMBER:", serial))
      return kCapiBadParams;
    std::u16string sn;
    // Dashes go and letters are raised, so 0a-1b-2c becomes 0A1B2C, the form used both as the UID
    // and for the lookup at the end.
    for (char16_t c : serial)
      if (c != u'-') sn += c;
    sn = plat::UpperCase16(sn);
    std::u16string location = plat::UpperCase16(Trim16(EngineParam(cpUIDLocation)));
    if (location.empty()) location = u"CN";
    std::u16string uid;
    if (location == u"SN") {
      uid = sn;
    } else {
      // The location must name a whole attribute: at the start or after a separator.
      const std::u16string key = location + u"=";
      // Positions found in this copy are used on subject, which relies on the upper-casing keeping
      // the length. The UID thus keeps its own letter case.
      const std::u16string upper = plat::UpperCase16(subject);
      // With location C and the subject "DC=local, C=KZ" the first hit lies inside DC and is
      // passed over, as a D stands before it. The second has a comma before its space, so the UID
      // is KZ.
      for (size_t p = upper.find(key); p != std::u16string::npos; p = upper.find(key, p + 1)) {
        size_t before = p;
        while (before > 0 && subject[before - 1] == u' ') --before;
        if (before != 0 && subject[before - 1] != u',' && subject[before - 1] != u'/' && subject[before - 1] != u';' &&
            subject[before - 1] != u'+')
          continue;
        size_t start = p + key.size();
        // The value runs to the next comma or to the end of the subject, and the first whole match
        // wins.
        size_t end = subject.find(u',', start);
        uid = subject.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        break;
      }
    }
    const TOutCapacity room = TOutCapacity::WithZero(GetMaxUIDLength());
    // A UID found in the text is returned without loading the provider at all.
    if (!uid.empty()) {
      CopyTextCut(std::u16string_view(uid), UID, room);
      return 0;
    }
    TCryptoAPI20_DLL* dll = nullptr;
    if (int32_t r = GetCryptoAPI(true, dll, false)) return r;
    TPubKeyIdentifiers ident;
    FillPubKeyIdentifiers(*this, ident, true, 0);
    // Reached when the subject has no such attribute or an empty one. UID is written only on
    // success, so after an error the caller's buffer is unchanged.
    int32_t r = GetUIDBySN(*dll, ident, sn, uid);
    if (r == 0) CopyTextCut(std::u16string_view(uid), UID, room);
    return r;
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GetUIDByCertIdent", e);
    return kCapiException;
  }
}

int32_t TCryptoAPI20Engine::GetMaxAdditionEx(const char16_t* aUIDs) {
  try {
    if (!aUIDs || !*aUIDs) return GetMaxEncodeAddition();
    std::vector<std::u16string> list;
    DecodeUIDsList(std::u16string_view(aUIDs), list);
    // A fixed part plus a share for each recipient: three UIDs give 4096 + 3 * 1024 = 7168 bytes.
    // Without a list the general limit applies.
    return 4096 + 1024 * int32_t(list.size());
  } catch (const std::exception& e) {
    StoreExceptionInfo(u"GetMaxAdditionEx", e);
    return kCapiException;
  }
}

}  // namespace zrs
