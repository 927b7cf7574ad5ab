#pragma once
// The byte and text formats of the one-time-password engines: the text the user confirms, the
// signed blob, the signature buffer, the certificate of a password's public key and the reports.
// All three engine libraries read and write the same formats; only the tag differs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "otp/hint.h"
#include "otp/sysutilm.h"

namespace zrs {

// Result codes of the one-time-password engines.
enum TOTPError : int32_t {
  otpOk = 0,
  otpException = -2,
  otpNotSupported = -3,
  otpBadSignVersion = -4,
  otpSignBufferTooSmall = -5,
  otpNoCallbacks = -6,
  otpGetPasswordFailed = -7,
  otpBadPswIDLength = -8,
  otpInputPasswordFailed = -9,
  otpInputCancelled = -10,
  otpBadPasswordLength = -11,
  otpBadSignFormat = -12,
  otpBadArgument = -13,
  otpBadSignature = -14,
  otpBadHashAlg = -15,
  otpBadPKeyAlg = -16,
  otpKeyNotInStore = -17,
  otpKeyExpired = -18,
  otpNoSuchParam = -19,
  otpBadCertFormat = -20,
  otpBadCertVersion = -21,
  otpNoUserID = -22,
  otpNoKeyValidity = -23,
  otpBadKeyValidity = -24,
  otpPasswordNotConfirmed = -25,
};

inline constexpr std::string_view kOTPHashAlg = "GOST R 34.11-94";
inline constexpr std::string_view kOTPPKeyAlg = "GOST R 34.10-94";
constexpr int32_t kOTPSignVersion = 1;
constexpr int32_t kOTPCertVersion = 1;
constexpr size_t kOTPPureSignSize = 64;

namespace ce_otp {

// The in-memory certificate.
struct TCertificateNode {
  std::u16string UID;
  std::string PKeyAlg;
  TSysDate DateStart = 0;
  TSysDate DateFinish = 0;
  THInt PublicKey;
};

}  // namespace ce_otp

// The nine fields of a signature buffer.
struct TOTPSignFields {
  int32_t Version = kOTPSignVersion;
  std::string Tag;
  std::u16string UID;
  std::string PswID;
  double SignTime = 0;  // UTC date-time value
  std::string HashAlg;
  ce_otp::TCertificateNode Cert;
  std::string R;  // radix-64 texts
  std::string S;
};

// The current UTC time as a date-time value (days since 30 December 1899).
double NowUTC();
// "dd.mm.yyyy hh:nn:ss" of a date-time value.
std::string DateTimeToText(double dateTime);

// Data bytes, the UID as UTF-16 without terminator, pswID, the 8 bytes of the signing time.
std::string BuildSignedBlob(const void* data, size_t size, std::u16string_view uid, std::string_view pswID,
                            double signTime);

// The signature buffer; otpSignBufferTooSmall when it would exceed maxSize bytes.
int32_t EncodeOTPSign(const TOTPSignFields& f, size_t maxSize, std::string& out);
// Reads the nine fields within size bytes: otpBadSignFormat for a truncated or unterminated
// field, then the certificate's own codes.
int32_t DecodeOTPSign(const void* buffer, size_t size, TOTPSignFields& f);

// The certificate as base64 text.
std::string EncodeCertificate(const ce_otp::TCertificateNode& node);
// otpBadArgument for no text or no bytes, otpBadCertFormat for a missing or unterminated field,
// otpBadCertVersion for a version other than 1. The public key's radix-64 text must convert.
int32_t DecodeBase64Certificate(const char* text, int32_t length, ce_otp::TCertificateNode& node);

// The text the user confirms; CutSMSTail gives the part of it that the input dialog shows.
std::u16string VisualText(const void* data, size_t size);
std::u16string CutSMSTail(std::u16string_view text);

// Reports, lines ending in CR LF.
std::u16string CertificateReport(const ce_otp::TCertificateNode& node);
std::u16string KeyReport(const ce_otp::TCertificateNode& node);
std::u16string SignReport(const TOTPSignFields& f, bool withCertificate);

// r and s as 32 bytes each, big-endian, short values padded on the left with zeros;
// otpBadSignFormat when a value does not fit in 32 bytes or its text does not convert.
int32_t GetPureSignBytes(const TOTPSignFields& f, uint8_t out[kOTPPureSignSize]);
// Upper-case hex of r, a blank, upper-case hex of s.
std::string PureSignToHex(const uint8_t pure[kOTPPureSignSize]);


}  // namespace zrs
