// Single report values and extension encoders over hand-made extension values: the edge cases that
// certificates made by openssl do not reach.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "extension_encoders.h"
#include "platform/library.h"
#include "report_fields.h"
#include "request_extensions.h"

namespace zrs {
namespace {

using Bytes = std::vector<BYTE>;

// Feeds hand-written DER values to the report functions and compares the exact text and status,
// then runs the extension encoders and reads their output back through the decoder. With wraps the
// values in a certificate info, Encoded runs an encoder twice, for size and for bytes, and
// DecodeSet turns the result into an extension set. The info and the decoded set only borrow their
// memory, so the value lists, list_ and the decode holder must outlive their use. The suite set-up
// names a temporary home folder and loads the library before the first test builds its dll_.
class ReportFields : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the six X in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/winprov-fields-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("ZRS_CAPI_HOME", tmpl, 1);
    // The handle is held from suite set-up on, while each test makes and destroys its own dll_.
    kept_ = plat::LoadLibrary(plat::GetSelfModuleDir() + u"crypt32.dll");
    ASSERT_NE(kept_, nullptr);
  }
  // A certificate info holding the extensions.
  CERT_INFO With(std::vector<std::pair<const char*, Bytes>>& exts) {
    // The returned info points into list_, and list_ points into the bytes of exts. A second call
    // therefore invalidates the info of the first, and exts must stay unchanged while the info is
    // in use.
    list_.clear();
    for (auto& [oid, v] : exts) list_.push_back(CERT_EXTENSION{const_cast<LPSTR>(oid), 0, {DWORD(v.size()), v.data()}});
    CERT_INFO ci{};
    ci.cExtension = DWORD(list_.size());
    ci.rgExtension = list_.data();
    return ci;
  }
  // Encoded bytes of an encoder under the size-query protocol.
  template <class F>
  Bytes Encoded(F&& f) {
    DWORD size = 0;
    EXPECT_EQ(f(nullptr, size), 0);
    Bytes b(size);
    EXPECT_EQ(f(b.data(), size), 0);
    // The second call may report fewer bytes than the size query did, so the vector is cut to what
    // was written.
    b.resize(size);
    return b;
  }
  // The returned set belongs to d: decoding into d again ends the use of an earlier pointer, so
  // finish with one set before asking for the next.
  CERT_EXTENSIONS* DecodeSet(const Bytes& b, TDecoded& d) {
    EXPECT_EQ(CapiDecode(dll_, CAPI_X509_EXTENSIONS, b.data(), DWORD(b.size()), d, u"t", u"t"), 0);
    return const_cast<CERT_EXTENSIONS*>(d.As<CERT_EXTENSIONS>());
  }
  static inline plat::HMODULE kept_ = nullptr;
  std::vector<CERT_EXTENSION> list_;
  TCryptoAPI20_DLL dll_{u""};
};

TEST_F(ReportFields, KeyPeriodItemsAreLabelledByTheirTag) {
  // Context tag 0 with 15 characters of GeneralizedTime; tag 1 below marks the end of the period.
  // The label must come from this tag and not from the item's position.
  const Bytes notBefore = {0x80, 0x0F, '2', '0', '2', '6', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', 'Z'};
  const Bytes notAfter = {0x81, 0x0F, '2', '0', '2', '7', '1', '2', '3', '1', '2', '3', '5', '9', '5', '8', 'Z'};
  // The same moment as notAfter, but in the 13-character form with a two-digit year.
  const Bytes utc = {0x81, 0x0D, '2', '7', '1', '2', '3', '1', '2', '3', '5', '9', '5', '8', 'Z'};
  auto seq = [](std::vector<Bytes> items) {
    Bytes b = {0x30, 0};
    for (auto& i : items) b.insert(b.end(), i.begin(), i.end());
    // One length byte is enough only up to 127 content bytes. Two items of 17 bytes give 34,
    // written as 0x22.
    b[1] = BYTE(b.size() - 2);
    return b;
  };
  struct {
    std::vector<Bytes> items;
    std::u16string text;
  } const kCases[] = {
      {{notBefore, notAfter}, u"SecNotBefore=02-01-26 03:04:05 (GMT)\r\nSecNotAfter=31-12-27 23:59:58 (GMT)\r\n"},
      // A period of notAfter alone is not shown as its start.
      {{notAfter}, u"SecNotAfter=31-12-27 23:59:58 (GMT)\r\n"},
      // A UTCTime item voids the whole text.
      {{notBefore, utc}, u""},
  };
  for (const auto& c : kCases) {
    std::vector<std::pair<const char*, Bytes>> exts = {{szOID_PRIVATEKEY_USAGE_PERIOD, seq(c.items)}};
    CERT_INFO ci = With(exts);
    std::u16string text;
    // The status is 0 even for the case whose text comes out empty, so an unreadable period
    // differs from an absent one by the status alone.
    EXPECT_EQ(GetPrivateKeyPeriodText(dll_, ci, text), 0);
    EXPECT_EQ(text, c.text);
  }
  CERT_INFO none{};
  // Starts non-empty to show that the text is cleared when the extension is absent.
  std::u16string text = u"x";
  EXPECT_EQ(GetPrivateKeyPeriodText(dll_, none, text), kFieldAbsent);
  EXPECT_EQ(text, u"");
}

TEST_F(ReportFields, ExtensionValuesOfTheDecoders) {
  std::vector<std::pair<const char*, Bytes>> exts = {
      // Key usage without content bytes: flags 0.
      {szOID_KEY_USAGE, {0x03, 0x01, 0x00}},
      // A distribution point naming only its CRL issuer, then one with a directory name, IP and OID.
      {szOID_CRL_DIST_POINTS,
       {0x30, 0x2C, 0x30, 0x0D, 0xA2, 0x0B, 0x86, 0x09, 'h', 't', 't', 'p', ':', '/', '/', 'x', '/', 0x30, 0x1B, 0xA0,
        0x19, 0xA0, 0x17, 0xA4, 0x0D, 0x30, 0x0B, 0x31, 0x09, 0x30, 0x07, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x00,
        0x87, 0x02, 10, 1, 0x88, 0x02, 0x2A, 0x03}},
      // Policies: a CPS of two bytes and an unknown qualifier.
      {szOID_CERT_POLICIES,
       {0x30, 0x1E, 0x30, 0x1C, 0x06, 0x02, 0x2A, 0x03, 0x30, 0x16, 0x30, 0x0C, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05,
        0x05, 0x07, 0x02, 0x01, 0x16, 0x00, 0x30, 0x06, 0x06, 0x01, 0x2A, 0x02, 0x01, 0x05}},
      // Key attributes: key identifier and one byte of intended usage.
      {szOID_KEY_ATTRIBUTES, {0x30, 0x08, 0x04, 0x02, 0xAB, 0xCD, 0x03, 0x02, 0x00, 0x84}},
      // Identification kinds: the last one counts; one that does not decode gives -1.
      {kIdentKindOid, {0x02, 0x01, 0x02}},
  };
  CERT_INFO ci = With(exts);
  std::u16string text;
  ASSERT_EQ(GetKeyUsageText(CertExtensions(ci), text), 0);
  // With no flag set there is no name to print, only the hexadecimal value in brackets.
  EXPECT_EQ(text, u"(0)");
  ASSERT_EQ(GetCRLDistPointsText(dll_, CertExtensions(ci), text), 0);
  // The first point has no distribution point name and adds no line. In the second, the empty
  // common name still prints its key, the two address bytes print as 10.1, and 2A 03 reads as
  // 1.2.3 because 0x2A is 1 * 40 + 2.
  EXPECT_EQ(text, u" DirectoryName=CN=\r\n IPAddress=10.1\r\n 1.2.3\r\n");
  ASSERT_EQ(GetPoliciesText(dll_, CertExtensions(ci), text), 0);
  // The CPS value 16 00 is an empty string, and it reads the same as a qualifier with an unknown
  // OID.
  EXPECT_EQ(text, u" PID=1.2.3 QualifierID=1.3.6.1.5.5.7.2.1 QualifierUnknown QualifierID=1.2 QualifierUnknown\r\n");
  ASSERT_EQ(GetKeyAttributesText(dll_, CertExtensions(ci), text), 0);
  // 0x84 is 0x80 for DigitalSignature plus 0x04 for KeyCertSign.
  EXPECT_EQ(text, u"KAKeyID=ABCD\r\nKASKU=DigitalSignature;KeyCertSign(84)");
  EXPECT_EQ(GetIdentKind(dll_, CertExtensions(ci)), 2);
  // Tag 04 is an OCTET STRING where an INTEGER is expected. As the last entry it decides the
  // result, although the 2 before it still decodes. The info is built anew because the list has
  // grown.
  exts.push_back({kIdentKindOid, {0x04, 0x01, 0x02}});
  ci = With(exts);
  EXPECT_EQ(GetIdentKind(dll_, CertExtensions(ci)), -1);
  // Absent extensions: 4 and no text.
  CERT_INFO none{};
  for (auto f : {GetEnhKeyUsageText, GetKeySPKId, GetCRLDistPointsText, GetPoliciesText}) {
    text = u"x";
    EXPECT_EQ(f(dll_, CertExtensions(none), text), kFieldAbsent);
    EXPECT_EQ(text, u"");
  }
  EXPECT_EQ(GetSignToolText(dll_, CertExtensions(none)), u"");
}

TEST_F(ReportFields, AlgorithmLines) {
  // The two sizes straddle the limit: 200 parameter bytes are shown, 201 are left out of the line
  // altogether.
  std::vector<BYTE> params(201, 0x05);
  CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>("1.2.3.4.5"), {200, params.data()}};
  std::string oid;
  std::u16string p, line;
  GetAlgorithmIdentifierText(alg, oid, p);
  // 200 bytes make 100 groups, so 99 blanks stand between them: 400 + 99 = 499 characters.
  EXPECT_EQ(p.size(), 200u * 2 + 99);  // two digits a byte, a blank between groups of two bytes
  FormatAlgorithmLine(dll_, u"CertSignAlg=", oid, line, p);
  EXPECT_EQ(line.substr(0, 35), u"CertSignAlg=1.2.3.4.5, Parameters: ");
  alg.Parameters.cbData = 201;
  EXPECT_EQ(AlgorithmLine(dll_, u"CertSignAlg=", alg), u"CertSignAlg=1.2.3.4.5");
  // An OID with a known name prints as name(OID); the unknown one above stands alone without
  // brackets.
  alg = {const_cast<LPSTR>(szOID_RSA_SHA1RSA), {0, nullptr}};
  EXPECT_EQ(AlgorithmLine(dll_, u"X=", alg), u"X=sha1RSA(1.2.840.113549.1.1.5)");
}

TEST_F(ReportFields, ExtensionSetsFromParameterTexts) {
  TDecoded d;
  // An empty key-usage text: the container-name extension alone.
  Bytes only = Encoded([&](void* b, DWORD& s) { return EncodeKeyUsageExtensions(dll_, u"ABCDEFGHIJKLMNOP", u"", s, b); });
  CERT_EXTENSIONS* set = DecodeSet(only, d);
  ASSERT_EQ(set->cExtension, 1u);
  EXPECT_STREQ(set->rgExtension[0].pszObjId, kContainerNameExtOid);
  EXPECT_FALSE(set->rgExtension[0].fCritical);
  // 15 bytes of header and then the 16 characters of the name, one byte each, which is why the
  // name is read from offset 15.
  ASSERT_EQ(set->rgExtension[0].Value.cbData, 31u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(set->rgExtension[0].Value.pbData) + 15, 16), "ABCDEFGHIJKLMNOP");
  Bytes both = Encoded([&](void* b, DWORD& s) {
    return EncodeKeyUsageExtensions(dll_, u"ABCDEFGHIJKLMNOP", u"DigitalSignature;KeyEncipherment", s, b);
  });
  set = DecodeSet(both, d);
  ASSERT_EQ(set->cExtension, 2u);
  // The key usage goes in front of the container name and is critical, whereas the container-name
  // extension above was not.
  EXPECT_STREQ(set->rgExtension[0].pszObjId, szOID_KEY_USAGE);
  EXPECT_TRUE(set->rgExtension[0].fCritical);
  std::u16string text;
  EXPECT_EQ(GetKeyUsageText(TExtensions(set->rgExtension, set->cExtension), text), 0);
  // 0x80 for DigitalSignature plus 0x20 for KeyEncipherment gives A0.
  EXPECT_EQ(text, u"DigitalSignature;KeyEncipherment(A0)");
  DWORD size = 0;
  // A name that is not 16 characters long is refused in the size query already, and again below
  // with a buffer; an unknown usage name has its own code, 44.
  EXPECT_EQ(EncodeKeyUsageExtensions(dll_, u"short", u"", size, nullptr), 32);
  Bytes buf(200);
  size = DWORD(buf.size());
  EXPECT_EQ(EncodeKeyUsageExtensions(dll_, u"short", u"", size, buf.data()), 32);
  EXPECT_EQ(EncodeKeyUsageExtensions(dll_, u"ABCDEFGHIJKLMNOP", u"Nonsense", size, buf.data()), 44);
  Bytes eku = Encoded([&](void* b, DWORD& s) { return EncodeEnhKeyUsageExtensions(dll_, u"1.3.6.1.5.5.7.3.2;1.2.643.2.2.34.6", b, s); });
  set = DecodeSet(eku, d);
  ASSERT_EQ(set->cExtension, 1u);
  EXPECT_EQ(GetEnhKeyUsageText(dll_, TExtensions(set->rgExtension, 1), text), 0);
  // An OID without a known name keeps its brackets with nothing before them.
  EXPECT_EQ(text, u"Client Authentication(1.3.6.1.5.5.7.3.2);(1.2.643.2.2.34.6)");
  // An empty text gets its own code, 23, while a lone separator counts as an item that is no OID.
  EXPECT_EQ(EncodeEnhKeyUsageExtensions(dll_, u"", buf.data(), size), 23);
  EXPECT_NE(EncodeEnhKeyUsageExtensions(dll_, u";", buf.data(), size), 0);  // an empty OID
  EXPECT_EQ(Encoded([&](void* b, DWORD& s) { return EncodeBMPNameValue(dll_, u"Тк", b, s); }),
            (Bytes{0x1E, 0x04, 0x04, 0x22, 0x04, 0x3A}));
}

TEST_F(ReportFields, FindExtensionValueKeepsTheSizeWhenAbsent) {
  CERT_INFO none{};
  DWORD size = 77;
  // Absence is not an error here: the result is 0 and the size keeps what the caller put in. A
  // caller must preset it to tell absent from present.
  EXPECT_EQ(FindExtensionValue(none, szOID_KEY_USAGE, size, nullptr), 0);
  EXPECT_EQ(size, 77u);
  std::vector<std::pair<const char*, Bytes>> exts = {{szOID_KEY_USAGE, {0x03, 0x02, 0x00, 0x80}}};
  CERT_INFO ci = With(exts);
  EXPECT_EQ(FindExtensionValue(ci, szOID_KEY_USAGE, size, nullptr), 0);
  EXPECT_EQ(size, 4u);
  BYTE buf[4] = {};
  size = 3;
  // A buffer one byte short gives 5 and corrects size to 4, so the next call can pass the same
  // variable on.
  EXPECT_EQ(FindExtensionValue(ci, szOID_KEY_USAGE, size, buf), 5);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(FindExtensionValue(ci, szOID_KEY_USAGE, size, buf), 0);
  EXPECT_EQ(buf[3], 0x80);
}

TEST_F(ReportFields, AvestExtensionsAndTheDecodedExtensionSize) {
  // A BMP card text and a validity extension (key attributes holding a usage period).
  const Bytes card = {0x1E, 0x04, 0x04, 0x1A, 0x04, 0x10};
  // The outer sequence has no key identifier and goes straight to the period, two 17-byte items in
  // a sequence of 0x22 bytes.
  const Bytes period = {0x30, 0x24, 0x30, 0x22, 0x80, 0x0F, '2', '0', '2', '6', '0', '1', '0', '1', '0', '0', '0',
                        '0', '0', '0', 'Z',  0x81, 0x0F, '2', '0', '2', '7', '0', '1', '0', '1', '1', '2', '0', '0',
                        '0', '0', 'Z'};
  std::vector<std::pair<const char*, Bytes>> exts = {{kAvestCardExtOid, card}, {kAvestSecondPeriodExtOid, period}};
  CERT_INFO ci = With(exts);
  EXPECT_EQ(GetAvestCardText(dll_, CertExtensions(ci)), u"КА");
  // The end is printed before the start although the value stores them the other way round, and
  // the prefix goes before each label.
  EXPECT_EQ(GetAvestPeriodText(dll_, CertExtensions(ci), kAvestSecondPeriodExtOid, u"C", true),
            u"CNotAfter=01-01-27 12:00:00 (GMT)\r\nCNotBefore=01-01-26 00:00:00 (GMT)");
  EXPECT_EQ(GetAvestPeriodText(dll_, CertExtensions(ci), kAvestPeriodExtOid, u"", true), u"");
  // The size query of a decoded extension, and a buffer one byte short.
  DWORD size = 0;
  // An OID that names no structure type does not decode.
  EXPECT_NE(GetAttribFromExtension(dll_, CertExtensions(ci), kAvestSecondPeriodExtOid, nullptr, size), 0);
  // The list has no key usage, yet the call succeeds with size 0, so the status alone does not
  // prove the extension is there.
  EXPECT_EQ(GetAttribFromExtension(dll_, CertExtensions(ci), szOID_KEY_USAGE, nullptr, size), 0);
  EXPECT_EQ(size, 0u);
  std::vector<std::pair<const char*, Bytes>> ku = {{szOID_KEY_USAGE, {0x03, 0x02, 0x00, 0x80}}};
  ci = With(ku);
  ASSERT_EQ(GetAttribFromExtension(dll_, CertExtensions(ci), szOID_KEY_USAGE, nullptr, size), 0);
  ASSERT_GT(size, 0u);
  // The decoded structure holds a pointer, so the block is made of 8-byte units and rounded up to
  // cover size.
  std::vector<uint64_t> block(size / 8 + 1);
  // A separate variable, so that size still holds the full length for the comparison and for the
  // last call.
  DWORD shorter = size - 1;
  EXPECT_EQ(GetAttribFromExtension(dll_, CertExtensions(ci), szOID_KEY_USAGE, block.data(), shorter), 5);
  EXPECT_EQ(shorter, size);
  EXPECT_EQ(GetAttribFromExtension(dll_, CertExtensions(ci), szOID_KEY_USAGE, block.data(), size), 0);
  EXPECT_EQ(reinterpret_cast<CRYPT_BIT_BLOB*>(block.data())->pbData[0], 0x80);
}

}  // namespace
}  // namespace zrs
