#include "otp_formats.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include "framework/base64.h"
#include "framework/report_value.h"
#include "framework/rgen_util.h"
#include "platform/text.h"

namespace zrs {

namespace {

constexpr double kUnixEpochDateTime = 25569.0;  // 1 January 1970 as a date-time value
constexpr int64_t kMsPerDay = 86400000;
constexpr double kMaxDateTime = 2958466.0;  // 1 January 10000

void PutInt32(std::string& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

void PutDouble(std::string& out, double v) {
  uint64_t u = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

void PutUtf16(std::string& out, std::u16string_view s) {
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
}

void PutText(std::string& out, std::string_view s) {
  out.append(s.substr(0, s.find('\0')));  // a text ends at its first zero
  out.push_back('\0');
}

// Reads fields strictly within the given bytes.
class TFieldReader {
 public:
  TFieldReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Int32(int32_t& v) {
    if (n_ - pos_ < 4) return false;
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= uint32_t{p_[pos_ + i]} << (8 * i);
    v = static_cast<int32_t>(u);
    pos_ += 4;
    return true;
  }
  bool Double(double& v) {
    if (n_ - pos_ < 8) return false;
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= uint64_t{p_[pos_ + i]} << (8 * i);
    v = std::bit_cast<double>(u);
    pos_ += 8;
    return true;
  }
  bool Text(std::string& s) {
    const void* z = std::memchr(p_ + pos_, 0, n_ - pos_);
    if (!z) return false;
    size_t len = static_cast<size_t>(static_cast<const uint8_t*>(z) - (p_ + pos_));
    s.assign(reinterpret_cast<const char*>(p_ + pos_), len);
    pos_ += len + 1;
    return true;
  }
  bool Utf16(std::u16string& s) {
    std::u16string r;
    for (size_t i = pos_; n_ - i >= 2; i += 2) {
      char16_t c = static_cast<char16_t>(p_[i] | (p_[i + 1] << 8));
      if (c == 0) {
        s = std::move(r);
        pos_ = i + 2;
        return true;
      }
      r.push_back(c);
    }
    return false;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(prefix[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string HexUpper(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// The big-endian bytes of a radix-64 number right-aligned in 32 bytes.
bool PutPadded(const std::string& radix64, uint8_t* out) {
  THInt x;
  Radix64ToHInt(radix64, x);
  TBytes b = HIntToByteArray(x);
  if (b.size() > 32) return false;
  std::memset(out, 0, 32);
  std::memcpy(out + (32 - b.size()), b.data(), b.size());
  return true;
}

// A number field needs at least one whole byte of radix-64 digits (foreign characters are
// skipped); anything less is no number at all.
bool HasRadix64Digit(std::string_view text) { return !Radix64ToBytes(text).empty(); }

}  // namespace

double NowUTC() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return kUnixEpochDateTime + static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

std::string DateTimeToText(double dateTime) {
  if (!std::isfinite(dateTime) || dateTime < 0 || dateTime >= kMaxDateTime) return "00.00.0000 00:00:00";
  int64_t total = std::llround(dateTime * static_cast<double>(kMsPerDay));
  TSysDate day = static_cast<TSysDate>(total / kMsPerDay) + SysDateDelta;
  int64_t secs = (total % kMsPerDay) / 1000;
  return SysDateToStr(day) + " " + IntToStrZeroPad(static_cast<int32_t>(secs / 3600), 2) + ":" +
         IntToStrZeroPad(static_cast<int32_t>(secs / 60 % 60), 2) + ":" +
         IntToStrZeroPad(static_cast<int32_t>(secs % 60), 2);
}

std::string BuildSignedBlob(const void* data, size_t size, std::u16string_view uid, std::string_view pswID,
                            double signTime) {
  std::string blob;
  blob.reserve(size + 2 * uid.size() + pswID.size() + 8);
  if (size) blob.append(static_cast<const char*>(data), size);
  PutUtf16(blob, uid);
  blob.append(pswID);
  PutDouble(blob, signTime);
  return blob;
}

int32_t EncodeOTPSign(const TOTPSignFields& f, size_t maxSize, std::string& out) {
  std::string s;
  PutInt32(s, f.Version);
  PutText(s, f.Tag);
  PutUtf16(s, f.UID);
  s.append(2, '\0');
  PutText(s, f.PswID);
  PutDouble(s, f.SignTime);
  PutText(s, f.HashAlg);
  PutText(s, EncodeCertificate(f.Cert));
  PutText(s, f.R);
  PutText(s, f.S);
  if (s.size() > maxSize) return otpSignBufferTooSmall;
  out = std::move(s);
  return otpOk;
}

int32_t DecodeOTPSign(const void* buffer, size_t size, TOTPSignFields& f) {
  if (!buffer) return otpBadSignFormat;
  TFieldReader r(static_cast<const uint8_t*>(buffer), size);
  std::string cert;
  if (!r.Int32(f.Version) || !r.Text(f.Tag) || !r.Utf16(f.UID) || !r.Text(f.PswID) || !r.Double(f.SignTime) ||
      !r.Text(f.HashAlg) || !r.Text(cert) || !r.Text(f.R) || !r.Text(f.S))
    return otpBadSignFormat;
  if (!HasRadix64Digit(f.R) || !HasRadix64Digit(f.S)) return otpBadSignFormat;
  return DecodeBase64Certificate(cert.data(), static_cast<int32_t>(cert.size()), f.Cert);
}

std::string EncodeCertificate(const ce_otp::TCertificateNode& node) {
  std::string s;
  PutInt32(s, kOTPCertVersion);
  PutUtf16(s, node.UID);
  s.append(2, '\0');
  PutText(s, node.PKeyAlg);
  PutInt32(s, node.DateStart);
  PutInt32(s, node.DateFinish);
  PutText(s, HIntToRadix64(node.PublicKey));
  return EncodeBase64(s.data(), s.size());
}

int32_t DecodeBase64Certificate(const char* text, int32_t length, ce_otp::TCertificateNode& node) {
  if (!text || length <= 0) return otpBadArgument;
  std::vector<uint8_t> bytes = DecodeBase64(std::string_view(text, static_cast<size_t>(length)));
  if (bytes.empty()) return otpBadArgument;
  TFieldReader r(bytes.data(), bytes.size());
  int32_t version = 0;
  if (!r.Int32(version)) return otpBadCertFormat;
  if (version != kOTPCertVersion) return otpBadCertVersion;
  ce_otp::TCertificateNode n;
  std::string key;
  if (!r.Utf16(n.UID) || !r.Text(n.PKeyAlg) || !r.Int32(n.DateStart) || !r.Int32(n.DateFinish) || !r.Text(key) ||
      !HasRadix64Digit(key))
    return otpBadCertFormat;
  Radix64ToHInt(key, n.PublicKey);
  node = std::move(n);
  return otpOk;
}

std::u16string VisualText(const void* data, size_t size) {
  std::string_view s(static_cast<const char*>(data), data ? size : 0);
  // "[]visual part[]rest": the part between the first two pairs of brackets, when not empty.
  if (s.substr(0, 2) == "[]") {
    size_t second = s.find("[]", 1);
    if (second != std::string_view::npos && second > 2) {
      std::string_view part = s.substr(2, second - 2);
      constexpr std::string_view kUtf8Marker = "<?encoding=\"UTF-8\"?>";
      if (StartsWithNoCase(part, kUtf8Marker)) {
        std::string_view rest = part.substr(kUtf8Marker.size());
        std::u16string decoded;
        if (plat::Utf8ToUtf16Strict(rest, decoded)) return decoded;
        return plat::Cp1251ToUtf16(rest);
      }
      return plat::Cp1251ToUtf16(part);
    }
  }
  return plat::Cp1251ToUtf16(s);
}

std::u16string CutSMSTail(std::u16string_view text) {
  return std::u16string(text.substr(0, text.find(u"///SMS///")));
}

// The texts of a signature or certificate are the signer's: each goes through the report-value
// writer, so that none can start a line of its own (a forged CheckRes= or SignTime=).
std::u16string CertificateReport(const ce_otp::TCertificateNode& node) {
  TBytes key = HIntToByteArray(node.PublicKey);
  std::u16string r = u"PKeyAlg=" + ReportValue(plat::Cp1251ToUtf16(node.PKeyAlg)) + u"\r\n";
  r += u"NotBefore=" + plat::Cp1251ToUtf16(SysDateToStr(node.DateStart)) + u"\r\n";
  r += u"NotAfter=" + plat::Cp1251ToUtf16(SysDateToStr(node.DateFinish)) + u"\r\n";
  r += u"PKey=\r\n";
  r += plat::Cp1251ToUtf16(BufferToHex(key.data(), key.size(), 2, 32));
  r += u"\r\n\r\n";
  return r;
}

std::u16string KeyReport(const ce_otp::TCertificateNode& node) {
  return u"UID=" + ReportValue(node.UID) + u"\r\n" + CertificateReport(node);
}

std::u16string SignReport(const TOTPSignFields& f, bool withCertificate) {
  uint8_t pure[kOTPPureSignSize];
  int32_t rc = GetPureSignBytes(f, pure);
  if (rc != otpOk) throw EHIntError("r or s does not fit in 32 bytes");
  std::u16string r = u"SignType=" + ReportValue(plat::Cp1251ToUtf16(f.Tag)) + u"\r\n";
  r += u"UID=" + ReportValue(f.UID) + u"\r\n";
  r += u"SignTime=" + plat::Cp1251ToUtf16(DateTimeToText(f.SignTime)) + u" (GMT)\r\n";
  r += u"HashAlg=" + ReportValue(plat::Cp1251ToUtf16(f.HashAlg)) + u"\r\n";
  r += u"PswID=" + ReportValue(plat::Cp1251ToUtf16(f.PswID)) + u"\r\n";
  r += u"SignData=" + plat::Cp1251ToUtf16(PureSignToHex(pure));
  if (withCertificate) r += u"\r\n" + CertificateReport(f.Cert);
  return r;
}

int32_t GetPureSignBytes(const TOTPSignFields& f, uint8_t out[kOTPPureSignSize]) {
  if (!PutPadded(f.R, out) || !PutPadded(f.S, out + 32)) return otpBadSignFormat;
  return otpOk;
}

std::string PureSignToHex(const uint8_t pure[kOTPPureSignSize]) {
  return HexUpper(pure, 32) + " " + HexUpper(pure + 32, 32);
}

}  // namespace zrs
