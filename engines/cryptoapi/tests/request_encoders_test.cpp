// Encoders of request extension values and the container-name sources of certificates.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "capi2_h.h"
#include "capi_codec.h"
#include "ce_capi2.h"
#include "container_name_sources.h"
#include "framework/base64.h"
#include "platform/text.h"
#include "request_content.h"
#include "request_encoders.h"
#include "request_oids.h"
#include "testsupport/temp_folder.h"
#include "testsupport/shell.h"

namespace zrs {
namespace {

// Checks the encoders of request extensions by reading their output back or comparing it byte by
// byte, and then the functions that find a container name in such values. The fixture gives a test
// its own temporary folder and a GOST 2012 provider; the cases that need no library use plain
// TEST. tmp_ is declared before dll_ and so outlives it, while TearDown empties the cache with
// both still alive. The key tests create named containers first, and these must exist before
// anything is hashed or signed with them.
class Encoders : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZRS_CAPI_HOME", (tmp_.Path() + "/capi").c_str(), 1); }
  void TearDown() override { FreeCryptoAPICache(); }
  testsupport::TTempFolder tmp_{"winprov_enc"};
  TCryptoAPI20_DLL dll_{u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"};
};

TEST(KeyUsageNames, NamesAndNumbersGiveOneFlagByte) {
  // Names match in either letter case and numbers may be decimal or, after $, hexadecimal: 16 and
  // $08 give 0x10 + 0x08 = 0x18. offlineCRLSign and crlSign are the same bit 0x02, so with
  // encipherOnly the sum is 0x03. $1FF keeps only its low byte. A trailing separator leaves an
  // empty item, which is refused with 44, unlike the wholly empty text with 23.
  struct Case {
    const char16_t* text;
    int32_t result;
    uint8_t flags;
  } cases[] = {
      {u"digitalSignature;KEYENCIPHERMENT", 0, 0xA0},
      {u"offlineCRLSign;crlSign;encipherOnly", 0, 0x03},
      {u"16;$08", 0, 0x18},
      {u"$1FF", 0, 0xFF},
      {u"digitalSignature;", 44, 0},
      {u"sign", 44, 0},
      {u"", 23, 0},
  };
  for (const Case& c : cases) {
    // The start value equals no expected result, so a success that leaves the flags unwritten is
    // noticed.
    uint8_t flags = 0xEE;
    EXPECT_EQ(ParseKeyUsageNames(c.text, flags), c.result) << plat::Utf16ToUtf8(c.text);
    if (c.result == 0) {
      EXPECT_EQ(flags, c.flags) << plat::Utf16ToUtf8(c.text);
    }
  }
}

TEST_F(Encoders, TemplateTextGivesOidVersionAndCriticalFlag) {
  TBytes v;
  bool critical = false;
  // The text reads as OID, version in brackets, then the critical flag after the semicolon.
  ASSERT_EQ(CreateCertTemplateExtension(dll_, u"1.2.643.1.2.3(100.5);1", v, critical), 0);
  EXPECT_TRUE(critical);
  TCapiDecoded d;
  ASSERT_TRUE(CapiDecode(dll_, szOID_CERTIFICATE_TEMPLATE, v.data(), DWORD(v.size()), d));
  // t refers into d, so it must not be used once d is decoded into again further down.
  const auto& t = d.As<CERT_TEMPLATE_EXT>();
  EXPECT_STREQ(t.pszObjId, "1.2.643.1.2.3");
  EXPECT_EQ(t.dwMajorVersion, 100u);
  EXPECT_TRUE(t.fMinorVersion);
  EXPECT_EQ(t.dwMinorVersion, 5u);
  ASSERT_EQ(CreateCertTemplateExtension(dll_, u"1.2.643.1.2.3", v, critical), 0);
  EXPECT_FALSE(critical);
  ASSERT_TRUE(CapiDecode(dll_, szOID_CERTIFICATE_TEMPLATE, v.data(), DWORD(v.size()), d));
  // Without brackets the version becomes 1.0 with the minor part present, whereas (7) below gives
  // a major version and no minor part at all.
  EXPECT_EQ(d.As<CERT_TEMPLATE_EXT>().dwMajorVersion, 1u);
  EXPECT_TRUE(d.As<CERT_TEMPLATE_EXT>().fMinorVersion);
  EXPECT_EQ(d.As<CERT_TEMPLATE_EXT>().dwMinorVersion, 0u);
  ASSERT_EQ(CreateCertTemplateExtension(dll_, u"1.2.643.1.2.3(7)", v, critical), 0);
  ASSERT_TRUE(CapiDecode(dll_, szOID_CERTIFICATE_TEMPLATE, v.data(), DWORD(v.size()), d));
  EXPECT_EQ(d.As<CERT_TEMPLATE_EXT>().dwMajorVersion, 7u);
  EXPECT_FALSE(d.As<CERT_TEMPLATE_EXT>().fMinorVersion);
  // In turn: a minor part that is no number, three version parts, too many fields, and a major
  // part that is no number.
  for (const char16_t* bad : {u"1.2.3(1.x)", u"1.2.3(1.2.3)", u"a;1;2;3", u"1.2.3(x)"})
    EXPECT_EQ(CreateCertTemplateExtension(dll_, bad, v, critical), kCapiBadTemplate) << plat::Utf16ToUtf8(bad);
  // An empty text is no error: it succeeds and empties v, which still held the previous extension.
  EXPECT_EQ(CreateCertTemplateExtension(dll_, u"", v, critical), 0);
  EXPECT_TRUE(v.empty());
}

TEST_F(Encoders, ListsAndSmallValues) {
  TBytes v;
  EXPECT_EQ(CreateEnhKeyUsageExtension(dll_, u"", v), kCapiEmptyList);
  // The last argument lets an empty list through as success with no value; without it the same
  // text is an error.
  EXPECT_EQ(CreateSMIMECapabilitiesAttribute(dll_, u"", v, true), 0);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(CreateSMIMECapabilitiesAttribute(dll_, u"", v), kCapiBadSMIME);
  // Separators alone name no capability either.
  for (const char16_t* none : {u";", u";;"}) {
    EXPECT_EQ(CreateSMIMECapabilitiesAttribute(dll_, none, v, true), 0) << plat::Utf16ToUtf8(none);
    EXPECT_EQ(CreateSMIMECapabilitiesAttribute(dll_, none, v), kCapiBadSMIME) << plat::Utf16ToUtf8(none);
  }
  // An empty item beside an OID is skipped: one capability.
  ASSERT_EQ(CreateSMIMECapabilitiesAttribute(dll_, u"1.2.840.113549.3.7;", v), 0);
  TCapiDecoded caps;
  ASSERT_TRUE(CapiDecode(dll_, kOidSMIMECapabilities, v.data(), DWORD(v.size()), caps));
  ASSERT_EQ(caps.As<CRYPT_SMIME_CAPABILITIES>().cCapability, 1u);
  EXPECT_STREQ(caps.As<CRYPT_SMIME_CAPABILITIES>().rgCapability[0].pszObjId, "1.2.840.113549.3.7");
  // The container-name value: 31 bytes, the name in the last 16.
  EXPECT_EQ(CreateCCertExtensionValue(u"0123456789ABCDEF", v), 0);
  ASSERT_EQ(v.size(), 31u);
  EXPECT_EQ(std::string(v.end() - 16, v.end()), "0123456789ABCDEF");
  EXPECT_EQ(CreateCCertExtensionValue(u"SHORT", v), kCapiBadContainerName);
  // The key identifier text.
  EXPECT_EQ(MakeKeyIdText(u"UID", u"0", false), u"UID");
  EXPECT_EQ(MakeKeyIdText(u"UID", u"15", false), u"UID 15");
  EXPECT_EQ(MakeKeyIdText(u"UID", u"015", false), u"UID");
  // With the flag set the text is Base64 of one byte a character: the 8 characters of the path
  // give 12 with one padding sign.
  EXPECT_EQ(MakeKeyIdText(u"C:\\keys\\", u"0", true), u"Qzpca2V5c1w=");
  // No key attributes without a period and a usage.
  FILETIME ft{};
  // Zero times and an empty usage leave nothing to encode, which is success with an empty value.
  EXPECT_EQ(CreateKeyUsageExtension(dll_, u"U", u"0", ft, ft, 0, u"", v), 0);
  EXPECT_TRUE(v.empty());
}

TEST(KtrDirectoryName, ShortAndLongTextsEncodeInDer) {
  TBytes n;
  ASSERT_EQ(EncodeKtrDirectoryName(u"AB", n), 0);
  // The lengths nest: the OID takes 10 bytes and the string 6, so the innermost sequence holds
  // 0x10, the set 0x12 and the outer sequence 0x14.
  const TBytes expected = {0x30, 0x14, 0x31, 0x12, 0x30, 0x10, 0x06, 0x08, 0x2A, 0x85, 0x03, 0x04,
                           0x0E, 0x03, 0x01, 0x02, 0x1E, 0x04, 0x00, 0x41, 0x00, 0x42};
  EXPECT_EQ(n, expected);
  // 64 characters: the BMPString is 128 bytes, so every length takes the long form.
  ASSERT_EQ(EncodeKtrDirectoryName(std::u16string(64, u'Я'), n), 0);
  // 128 bytes of text need a 3-byte header, making 131. The OID adds 10 for 141, and two more
  // 3-byte headers lead to 147, which is 0x93.
  EXPECT_EQ((TBytes{n[0], n[1], n[2]}), (TBytes{0x30, 0x81, 0x93}));
  EXPECT_EQ(n.size(), 3u + 0x93);
  testsupport::TTempFolder tmp;
  tmp.Write("n.der", std::string(n.begin(), n.end()));
  int st = -1;
  // openssl reads the bytes as an independent parser; hl=3 confirms the long length form of the
  // string.
  const std::string out = testsupport::ShellOutput("openssl asn1parse -inform DER -in " + tmp.Path() + "/n.der", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("hl=3 l= 128 prim: BMPSTRING"), std::string::npos) << out;
  EXPECT_EQ(EncodeKtrDirectoryName(u"", n), kCapiEmptyList);
  // The limit is 1022 characters, and one more gets the same code as an empty name.
  EXPECT_EQ(EncodeKtrDirectoryName(std::u16string(1023, u'a'), n), kCapiEmptyList);
  EXPECT_EQ(EncodeKtrDirectoryName(std::u16string(1022, u'a'), n), 0);
}

TEST(RandomContainerName, BytesMapToDigitsAndLetters) {
  const uint8_t bytes[] = {0, 71, 72, 255};
  // The values sit on the borders of the mapping and fit byte * 36 / 256 rounded down: 71 gives 9,
  // the last digit, 72 gives 10, the letter A, and 255 gives 35, the letter Z.
  EXPECT_EQ(RandomBytesToContainerName(bytes, 4), u"09AZ");
}

TEST_F(Encoders, HashOfAKeyFollowsItsAlgorithm) {
  // With handle 0 there is no key to ask, so the OID of the key algorithm decides.
  EXPECT_EQ(GetHashAlgIdForKey(dll_, 0, "1.2.643.7.1.1.1.2"), 0x8022u);
  EXPECT_EQ(GetHashAlgIdForKey(dll_, 0, "1.2.643.7.1.1.1.1"), 0x8021u);
  EXPECT_EQ(GetHashAlgIdForKey(dll_, 0, "1.2.643.2.2.19"), 0x801Eu);
  EXPECT_EQ(GetHashAlgIdForKey(dll_, 0, ""), 0x8021u);  // provider type 80
  // A context without a key falls back to the provider type.
  EXPECT_EQ(GetHashAlgIdForKey(dll_, dll_.FProviderHandle, ""), 0x8021u);
  TCryptoAPI20_DLL strong(u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider");
  HCRYPTPROV h = 0;
  ASSERT_TRUE(strong.Advapi()->CryptAcquireContext(&h, u"k512", strong.FProviderName.c_str(), 81, CRYPT_NEWKEYSET));
  HCRYPTKEY k = 0;
  ASSERT_TRUE(strong.Advapi()->CryptGenKey(h, AT_KEYEXCHANGE, 0, &k));
  // The OID names the 256-bit algorithm, but the container's key is from the provider of type 81
  // and its 512-bit hash is chosen.
  EXPECT_EQ(GetHashAlgIdForKey(strong, h, "1.2.643.7.1.1.1.1"), 0x8022u);  // the key wins
  strong.Advapi()->CryptDestroyKey(k);
  strong.Advapi()->CryptReleaseContext(h, 0);
}

TEST_F(Encoders, ProofOfPossessionIsTheReversedSignatureInAnOctetString) {
  TCapiAdvapi32& a = *dll_.Advapi();
  HCRYPTPROV prev = 0, next = 0;
  HCRYPTKEY k1 = 0, k2 = 0;
  ASSERT_TRUE(a.CryptAcquireContext(&prev, u"prev", dll_.FProviderName.c_str(), 80, CRYPT_NEWKEYSET));
  ASSERT_TRUE(a.CryptAcquireContext(&next, u"next", dll_.FProviderName.c_str(), 80, CRYPT_NEWKEYSET));
  ASSERT_TRUE(a.CryptGenKey(prev, AT_KEYEXCHANGE, 0, &k1));
  ASSERT_TRUE(a.CryptGenKey(next, AT_KEYEXCHANGE, 0, &k2));
  DWORD size = 0;
  ASSERT_EQ(SignPublicKeyForCCert(dll_, prev, next, AT_KEYEXCHANGE, nullptr, size), 0);
  // 64 signature bytes plus tag and length, 66 in all.
  EXPECT_EQ(size, 66u);
  TBytes small(65);
  // Kept apart from size, which must still be 66 for the successful call below.
  DWORD smallSize = 65;
  EXPECT_EQ(SignPublicKeyForCCert(dll_, prev, next, AT_KEYEXCHANGE, small.data(), smallSize), kCapiBufferTooSmall);
  EXPECT_EQ(smallSize, 66u);
  TBytes proof(66);
  ASSERT_EQ(SignPublicKeyForCCert(dll_, prev, next, AT_KEYEXCHANGE, proof.data(), size), 0);
  EXPECT_EQ(proof[0], 0x04);
  EXPECT_EQ(proof[1], 0x40);
  // The signature, turned back, verifies the new key's public key with the previous key.
  TBytes der;
  ASSERT_EQ(GetDerPublicKeyForCCERTSign(dll_, next, AT_KEYEXCHANGE, der), 0);
  HCRYPTHASH hash = 0;
  // The hash is created in the previous container's context but fed the new key's encoding: the
  // old key vouches for the new one.
  ASSERT_TRUE(a.CryptCreateHash(prev, 0x8021, 0, 0, &hash));
  ASSERT_TRUE(a.CryptHashData(hash, der.data(), DWORD(der.size()), 0));
  // Walks from the last byte back to proof[2], which drops the two header bytes and restores the
  // order CryptVerifySignature expects.
  TBytes sig(proof.rbegin(), proof.rend() - 2);
  HCRYPTKEY pub = 0;
  ASSERT_TRUE(a.CryptGetUserKey(prev, AT_KEYEXCHANGE, &pub));
  EXPECT_TRUE(a.CryptVerifySignature(hash, sig.data(), DWORD(sig.size()), pub, nullptr, 0));
  a.CryptDestroyHash(hash);
  for (HCRYPTKEY k : {k1, k2, pub}) a.CryptDestroyKey(k);
  a.CryptReleaseContext(prev, 0);
  a.CryptReleaseContext(next, 0);
}

// Container names that certificates carry in their key identifier, the private extension and
// the alternative names.
TEST_F(Encoders, ContainerNamesFromCertificateFields) {
  CERT_INFO info{};
  // Subject key identifier "ABC-K1" in UTF-16.
  TBytes skiText;
  // Low byte first, so each character takes two bytes in little-endian order.
  for (char16_t ch : std::u16string(u"ABC-K1")) skiText.insert(skiText.end(), {uint8_t(ch), uint8_t(ch >> 8)});
  CRYPT_DATA_BLOB skiBlob{DWORD(skiText.size()), skiText.data()};
  TBytes ski;
  ASSERT_TRUE(CapiEncode(dll_, X509_OCTET_STRING, &skiBlob, ski));
  TBytes ccert;
  ASSERT_EQ(CreateCCertExtensionValue(u"0123456789ABCDEF", ccert), 0);
  TBytes ktr;
  ASSERT_EQ(EncodeTitleAltName(dll_, u"Контейнер", true, ktr), 0);
  // The order matters below: index 2 is later given another value, and cutting the count to 1
  // leaves the key identifier alone.
  CERT_EXTENSION exts[] = {
      {const_cast<LPSTR>(szOID_SUBJECT_KEY_IDENTIFIER), 0, {DWORD(ski.size()), ski.data()}},
      {const_cast<LPSTR>(kOidCCertContainerNameExt), 0, {DWORD(ccert.size()), ccert.data()}},
      {const_cast<LPSTR>(szOID_SUBJECT_ALT_NAME2), 0, {DWORD(ktr.size()), ktr.data()}},
  };
  info.cExtension = 3;
  info.rgExtension = exts;
  CERT_CONTEXT ctx{};
  ctx.pCertInfo = &info;
  // The ending -K1 is not part of the name.
  EXPECT_EQ(GetContainerNameFromSKI(dll_, &ctx), u"ABC");
  EXPECT_EQ(GetCCertContainerName(info), u"0123456789ABCDEF");
  std::u16string name;
  EXPECT_EQ(GetKtrContainerName(dll_, info, name), 0);
  EXPECT_EQ(name, u"Контейнер");
  // The alternative name holds the directory-name form only, so the search for the title form
  // succeeds with an empty name. After the swap below the two functions change roles.
  EXPECT_EQ(GetKeyContainerNameStr(dll_, info, name), 0);
  EXPECT_EQ(name, u"");
  // The title other name instead.
  TBytes title;
  ASSERT_EQ(EncodeTitleAltName(dll_, u"17", false, title), 0);
  // Only the value is replaced, and title must live as long as exts points to it.
  exts[2].Value = {DWORD(title.size()), title.data()};
  EXPECT_EQ(GetKeyContainerNameStr(dll_, info, name), 0);
  EXPECT_EQ(name, u"17");
  EXPECT_EQ(GetKtrContainerName(dll_, info, name), 0);
  EXPECT_EQ(name, u"");
  info.cExtension = 1;
  // With no alternative name at all the result is an error, unlike an alternative name that merely
  // lacks this form, which gave 0 and an empty text.
  EXPECT_EQ(GetKtrContainerName(dll_, info, name), kCapiBadContainerName);
}

}  // namespace
}  // namespace zrs
