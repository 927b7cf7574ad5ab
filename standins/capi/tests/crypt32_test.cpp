// crypt32 of the CryptoAPI stand-in: certificates, requests and CRLs made by OpenSSL's tools,
// decoded and re-encoded byte for byte; names; stores that persist; keys of certificates.
#include <openssl/pkcs12.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "capi_fixture.h"
#include "platform/text.h"

using namespace capitest;

namespace {

// Certificates, a request and a CRL made once by OpenSSL for all tests of this file.
struct Material {
  // The directory holds the files named below for as long as this object lives. Tests only read
  // from it and write their own files elsewhere, so one test's output can't change another's
  // input.
  TempDir dir;
  // Stays false unless each command in the constructor's chain exits with 0. SetUp checks it
  // before a test body runs, so a tool that fails shows up as missing material and not as a
  // decoding error.
  bool ok = false;
  std::string operator/(const std::string& f) const { return dir / f; }

  // The commands are joined by &&, so the first failure skips the rest and leaves ok false. Their
  // order matters: the CA key and certificate must exist before the leaf request is signed, and
  // each PEM file before its DER copy is made from it.
  Material() {
    std::string d = dir.path();
    // These eight extension lines are what the tests count and decode, in this order.
    // "issuer:always" puts the CA's name into the authority key identifier beside the key id, and
    // the three key usage bits are the ones that later read as 0xE0. A changed line here needs the
    // matching expectations changed too.
    WriteText(d + "/ext.cnf",
              "[v3leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment\n"
              "extendedKeyUsage=clientAuth,emailProtection\n"
              "subjectAltName=email:ivanov@bank.ru,DNS:bank.ru,URI:http://bank.ru/x,IP:10.1.2.3\n"
              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer:always\n"
              "crlDistributionPoints=URI:http://bank.ru/ca.crl\ncertificatePolicies=1.2.643.100.113.1\n");
    // Just enough configuration for "openssl ca -gencrl". The paths are absolute, and the 30 days
    // keep the CRL inside its time window while the tests ask the store to check it.
    WriteText(d + "/ca.cnf",
              "[ca]\ndefault_ca=x\n[x]\ndatabase=" + d + "/index.txt\ncrlnumber=" + d +
                  "/crlnumber\ndefault_md=sha256\ndefault_crl_days=30\n");
    // Empty for now. The last command of the chain overwrites it with one tab-separated "R" row
    // whose serial 80A1B2C3D4 is the leaf's, which is how the CRL comes to list the leaf as
    // revoked.
    WriteText(d + "/index.txt", "");
    WriteText(d + "/crlnumber", "01\n");
    // Each command starts in the directory, so the bare file names in the commands resolve there.
    const std::string cd = "cd '" + d + "' && ";
    // Some values are picked for the tests. The leaf's serial has its top bit set, so DER must add
    // a zero byte. Its 20000 days, about 54 years, carry it past 2049 into GeneralizedTime. The CA
    // gets only 3650 days, so at a late enough date the issuer has expired while the leaf is still
    // valid.
    ok = Shell(cd +
               "openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 3650 "
               "-subj '/C=RU/O=Test Bank/CN=Test CA' -addext basicConstraints=critical,CA:TRUE "
               "-addext keyUsage=keyCertSign,cRLSign") == 0 &&
         Shell(cd +
               "openssl req -new -newkey rsa:1024 -nodes -keyout leaf.key -out leaf.csr -utf8 "
               "-subj '/C=RU/O=Банк/OU=Отдел/CN=Иванов Иван/emailAddress=ivanov@bank.ru'") == 0 &&
         Shell(cd +
               "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x80A1B2C3D4 -days 20000 "
               "-extfile ext.cnf -extensions v3leaf -out leaf.pem") == 0 &&
         Shell(cd + "openssl x509 -in leaf.pem -outform DER -out leaf.der") == 0 &&
         Shell(cd + "openssl x509 -in ca.pem -outform DER -out ca.der") == 0 &&
         Shell(cd + "openssl req -in leaf.csr -outform DER -out leaf.req") == 0 &&
         Shell(cd +
               "openssl req -new -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout g.key "
               "-out g.csr -utf8 -subj '/C=RU/CN=Петров' && openssl req -in g.csr -outform DER -out g.req") == 0 &&
         Shell(cd +
               "openssl x509 -req -engine gost -in g.csr -signkey g.key -days 365 -set_serial 7 -out g.pem && "
               "openssl x509 -in g.pem -outform DER -out g.der") == 0 &&
         Shell(cd + "printf 'R\\t300101000000Z\\t260101000000Z\\t80A1B2C3D4\\tunknown\\t/CN=x\\n' > index.txt && "
                    "openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out ca.crl && "
                    "openssl crl -in ca.crl -outform DER -out ca.crl.der") == 0;
  }
};

// One object serves the whole suite, since making RSA and GOST keys for each test would be slow.
// It is filled in SetUpTestSuite, which GoogleTest runs before the first SetUp, so test bodies may
// dereference it.
Material* gMat = nullptr;

// Adds to the shared fixture the size-then-fill call pattern of CryptoAPI, wrapped so that tests
// can handle whole buffers. The helpers report failures with EXPECT, because ASSERT cannot be used
// in a function that returns a value; callers must check pointers themselves.
class Crypt32Test : public CapiTest {
 protected:
  static void SetUpTestSuite() {
    // The null test keeps the material when GoogleTest runs the suite's setup again, as it does
    // with repeated runs.
    if (!gMat) gMat = new Material();
  }
  void SetUp() override {
    CapiTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with half
    // of the files.
    ASSERT_TRUE(gMat->ok) << "OpenSSL material";
  }
  // Gives a context the caller must free with CertFreeCertificateContext, or null after a recorded
  // failure. The DER buffer is gone once this returns, so the tests rely on the context keeping
  // its own copy of the encoding.
  PCCERT_CONTEXT Cert(const std::string& file) {
    Bytes der = ReadFile(*gMat / file);
    PCCERT_CONTEXT c = c_.CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
    EXPECT_NE(c, nullptr) << std::hex << plat::GetLastError();
    return c;
  }
  // CryptDecodeObject by the size-query protocol into an aligned block.
  std::vector<uint64_t> Decode(LPCSTR type, const Bytes& der, DWORD flags = 0) {
    // The first call passes no buffer and only learns the size; the second fills the block. The
    // decoded structure points into the block, so callers must keep the returned vector alive
    // while they read the structure. A temporary is enough only within a single full expression.
    DWORD n = 0;
    EXPECT_TRUE(c_.CryptDecodeObject(kEnc, type, der.data(), static_cast<DWORD>(der.size()), flags, nullptr, &n))
        << std::hex << plat::GetLastError();
    // Words of 8 bytes give the alignment that structures with pointers need. The count rounds up
    // and is at least one: 20 bytes give 20 / 8 + 1 = 3 words, or 24 bytes, and 16 bytes also give
    // 3.
    std::vector<uint64_t> block(n / 8 + 1);
    EXPECT_TRUE(c_.CryptDecodeObject(kEnc, type, der.data(), static_cast<DWORD>(der.size()), flags, block.data(), &n));
    return block;
  }
  // Encodes with a size query and then a fill. On the second call n goes in as the room available
  // and comes out as the bytes written, which may be fewer than the first answer, so the buffer is
  // cut to n at the end.
  Bytes Encode(LPCSTR type, const void* info) {
    DWORD n = 0;
    EXPECT_TRUE(c_.CryptEncodeObject(kEnc, type, info, nullptr, &n)) << std::hex << plat::GetLastError();
    Bytes b(n);
    EXPECT_TRUE(c_.CryptEncodeObject(kEnc, type, info, b.data(), &n));
    b.resize(n);
    return b;
  }
  // The returned count includes the terminating zero. For "C=RU" it is 5: the string is made 5
  // long, filled, and then cut to 4 so that it compares equal to a plain literal. A count of zero
  // would break the n - 1 below.
  std::u16string NameStr(CERT_NAME_BLOB* name, DWORD type) {
    DWORD n = c_.CertNameToStrW(kEnc, name, type, nullptr, 0);
    std::u16string s(n, u'\0');
    c_.CertNameToStrW(kEnc, name, type, s.data(), n);
    s.resize(n - 1);
    return s;
  }
};

// Copies the bytes, so the result outlives the context or block the blob points into. The serial
// number, name, hash and extension blobs share this one structure type; bit blobs do not and need
// a cast first.
Bytes Blob(const CRYPT_DATA_BLOB& b) { return Bytes(b.pbData, b.pbData + b.cbData); }

// A FILETIME counts 100-nanosecond ticks from 1601, and 11644473600 seconds lie between 1601 and
// 1970. So 116444736000000000 ticks divide to 11644473600 seconds and give 0. The cast to signed
// comes before the subtraction, so dates before 1970 turn out negative instead of wrapping.
int64_t UnixOf(const FILETIME& ft) {
  uint64_t v = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(v / 10000000ULL) - 11644473600LL;
}

}  // namespace

TEST_F(Crypt32Test, CertificateFieldsFollowCryptoApiConventions) {
  PCCERT_CONTEXT c = Cert("leaf.der");
  ASSERT_NE(c, nullptr);
  // Points into the context, so it is valid only until the context is freed at the end of the
  // test.
  CERT_INFO* ci = c->pCertInfo;
  // X.509 versions are stored one lower than their name, so the constant for version 3 is 2, as in
  // the DER.
  EXPECT_EQ(ci->dwVersion, CERT_V3);
  // Serial 80 A1 B2 C3 D4 is DER 00 80 A1 B2 C3 D4: little-endian with the sign byte kept.
  EXPECT_EQ(Blob(ci->SerialNumber), (Bytes{0xD4, 0xC3, 0xB2, 0xA1, 0x80, 0x00}));
  // NotAfter past 2049 comes from a GeneralizedTime.
  EXPECT_GT(UnixOf(ci->NotAfter), 2524608000LL);  // 2050-01-01
  EXPECT_LT(UnixOf(ci->NotBefore), UnixOf(ci->NotAfter));
  EXPECT_STREQ(ci->SubjectPublicKeyInfo.Algorithm.pszObjId, szOID_RSA_RSA);
  // Algorithm parameters stay in encoded form: RSA carries an ASN.1 NULL, which is the two bytes
  // 05 00, and not an empty blob.
  EXPECT_EQ(Blob(ci->SubjectPublicKeyInfo.Algorithm.Parameters), (Bytes{0x05, 0x00}));
  // The name is printed in the order in which it is encoded, with the Cyrillic values as UTF-16.
  // The next two checks cover the variations on the issuer: the reverse flag turns the order
  // round, the simple form drops the keys, and the semicolon flag replaces the comma.
  EXPECT_EQ(NameStr(&ci->Subject, CERT_X500_NAME_STR),
            u"C=RU, O=Банк, OU=Отдел, CN=Иванов Иван, E=ivanov@bank.ru");
  EXPECT_EQ(NameStr(&ci->Issuer, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG), u"CN=Test CA, O=Test Bank, C=RU");
  EXPECT_EQ(NameStr(&ci->Issuer, CERT_SIMPLE_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG), u"RU; Test Bank; Test CA");
  // One for each line of the v3leaf section in ext.cnf.
  EXPECT_EQ(ci->cExtension, 8u);
  // A short buffer gets the needed count and a terminated prefix.
  char16_t small[4];
  // The count is what was written with its terminator, 'C', '=', 'R' and zero, so 4, although the
  // whole string with its terminator takes 30.
  EXPECT_EQ(c_.CertNameToStrW(kEnc, &ci->Issuer, CERT_X500_NAME_STR, small, 4), 4u);
  EXPECT_EQ(std::u16string(small), u"C=R");
  // Both bytes start as 0xFF so that one left untouched would show. Digital signature 0x80,
  // non-repudiation 0x40 and key encipherment 0x20 add up to 0xE0, and the second byte, for which
  // the certificate has no bits, must be cleared.
  BYTE usage[2] = {0xFF, 0xFF};
  EXPECT_TRUE(c_.CertGetIntendedKeyUsage(kEnc, ci, usage, 2));
  EXPECT_EQ(usage[0], 0xE0);
  EXPECT_EQ(usage[1], 0x00);
  c_.CertFreeCertificateContext(c);
}

// Decodes from the outside in: the signed wrapper, the to-be-signed part, then names and
// extensions. At each level the structure is encoded again and compared with its source bytes. A
// certificate whose to-be-signed bytes changed on the way would no longer match its signature, so
// equal meaning is not enough.
TEST_F(Crypt32Test, DecodedStructuresReencodeByteForByte) {
  Bytes der = ReadFile(*gMat / "leaf.der");
  auto signedBlock = Decode(X509_CERT, der);
  auto* sc = reinterpret_cast<CERT_SIGNED_CONTENT_INFO*>(signedBlock.data());
  // Signatures come byte-reversed unless asked otherwise; the raw form ends the certificate.
  auto rawBlock = Decode(X509_CERT, der, CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG);
  auto* raw = reinterpret_cast<CERT_SIGNED_CONTENT_INFO*>(rawBlock.data());
  // The signature is a bit blob, a different type with an extra count of unused bits. The cast
  // works because its first two members, the size and the pointer, are laid out like those of a
  // data blob.
  Bytes rawSig = Blob(*reinterpret_cast<CRYPT_DATA_BLOB*>(&raw->Signature));
  EXPECT_EQ(Rev(Blob(*reinterpret_cast<CRYPT_DATA_BLOB*>(&sc->Signature))), rawSig);
  // The signature is the last element of a certificate's DER, so its raw bytes must equal the tail
  // of the file.
  EXPECT_TRUE(std::equal(rawSig.begin(), rawSig.end(), der.end() - static_cast<long>(rawSig.size())));
  // The structure holds the reversed signature, so the encoder has to turn it back to reach the
  // original bytes.
  EXPECT_EQ(Encode(X509_CERT, sc), der);

  Bytes tbs = Blob(sc->ToBeSigned);
  // The flag says that the input is already the bare to-be-signed part. Without it this type takes
  // the whole signed object, as the GOST request below shows.
  auto infoBlock = Decode(X509_CERT_TO_BE_SIGNED, tbs, CRYPT_DECODE_TO_BE_SIGNED_FLAG);
  auto* ci = reinterpret_cast<CERT_INFO*>(infoBlock.data());
  EXPECT_EQ(Encode(X509_CERT_TO_BE_SIGNED, ci), tbs);
  // The decoded block is a temporary that lives until the end of the full expression, long enough
  // for Encode to follow its pointers.
  EXPECT_EQ(Encode(CAPI_X509_NAME, Decode(CAPI_X509_NAME, Blob(ci->Subject)).data()), Blob(ci->Subject));
  // The Unicode form converts the values to UTF-16, so the string type of each attribute has to be
  // kept with it. Otherwise a country in PrintableString or an address in IA5String would come
  // back under another tag.
  EXPECT_EQ(Encode(X509_UNICODE_NAME, Decode(X509_UNICODE_NAME, Blob(ci->Subject)).data()), Blob(ci->Subject));
  // Every extension OpenSSL wrote decodes under its OID and encodes back to the same bytes.
  for (DWORD i = 0; i < ci->cExtension; ++i) {
    const CERT_EXTENSION& e = ci->rgExtension[i];
    Bytes v = Blob(e.Value);
    // The OID string itself serves as the structure type, so an extension without a decoder fails
    // here with its OID in the message.
    EXPECT_EQ(Encode(e.pszObjId, Decode(e.pszObjId, v).data()), v) << e.pszObjId;
  }
  // The request: PKCS#10 to-be-signed part and its attributes.
  Bytes req = ReadFile(*gMat / "leaf.req");
  // A PKCS#10 request has the same outer shape as a certificate, content, algorithm and signature,
  // so the signed-content type decodes both.
  auto reqSigned = Decode(X509_CERT, req);
  Bytes reqTbs = Blob(reinterpret_cast<CERT_SIGNED_CONTENT_INFO*>(reqSigned.data())->ToBeSigned);
  auto reqBlock = Decode(X509_CERT_REQUEST_TO_BE_SIGNED, reqTbs, CRYPT_DECODE_TO_BE_SIGNED_FLAG);
  auto* ri = reinterpret_cast<CERT_REQUEST_INFO*>(reqBlock.data());
  // PKCS#10 version 1 is encoded as 0.
  EXPECT_EQ(ri->dwVersion, 0u);
  EXPECT_STREQ(ri->SubjectPublicKeyInfo.Algorithm.pszObjId, szOID_RSA_RSA);
  EXPECT_EQ(Encode(X509_CERT_REQUEST_TO_BE_SIGNED, ri), reqTbs);
  // A GOST 2012 request.
  Bytes g = ReadFile(*gMat / "g.req");
  auto gBlock = Decode(X509_CERT, g);
  auto* gs = reinterpret_cast<CERT_SIGNED_CONTENT_INFO*>(gBlock.data());
  EXPECT_STREQ(gs->SignatureAlgorithm.pszObjId, szOID_CP_GOST_R3411_12_256_R3410);
  // The whole signed request goes in without the to-be-signed flag, so the decoder has to step
  // through the wrapper itself.
  auto gri = Decode(X509_CERT_REQUEST_TO_BE_SIGNED, g);
  EXPECT_STREQ(reinterpret_cast<CERT_REQUEST_INFO*>(gri.data())->SubjectPublicKeyInfo.Algorithm.pszObjId,
               szOID_CP_GOST_R3410_12_256);
}

TEST_F(Crypt32Test, ExtensionsDecodeToTheDocumentedStructures) {
  PCCERT_CONTEXT c = Cert("leaf.der");
  ASSERT_NE(c, nullptr);
  // Keyed by OID, so the checks below don't depend on the order of extensions in the certificate.
  // An OID that is absent yields an empty value, which Decode then reports as a failure.
  std::map<std::string, Bytes> ext;
  for (DWORD i = 0; i < c->pCertInfo->cExtension; ++i)
    ext[c->pCertInfo->rgExtension[i].pszObjId] = Blob(c->pCertInfo->rgExtension[i].Value);
  auto alt = Decode(szOID_SUBJECT_ALT_NAME2, ext[szOID_SUBJECT_ALT_NAME2]);
  auto* an = reinterpret_cast<CERT_ALT_NAME_INFO*>(alt.data());
  // The entries follow the order of subjectAltName in ext.cnf: email, DNS, URI, IP. The count is
  // asserted first because the lines below index up to 3.
  ASSERT_EQ(an->cAltEntry, 4u);
  EXPECT_EQ(an->rgAltEntry[0].dwAltNameChoice, CERT_ALT_NAME_RFC822_NAME);
  EXPECT_EQ(std::u16string(an->rgAltEntry[0].pwszRfc822Name), u"ivanov@bank.ru");
  EXPECT_EQ(std::u16string(an->rgAltEntry[1].pwszDNSName), u"bank.ru");
  EXPECT_EQ(std::u16string(an->rgAltEntry[2].pwszURL), u"http://bank.ru/x");
  EXPECT_EQ(Blob(an->rgAltEntry[3].IPAddress), (Bytes{10, 1, 2, 3}));
  auto eku = Decode(szOID_ENHANCED_KEY_USAGE, ext[szOID_ENHANCED_KEY_USAGE]);
  auto* u = reinterpret_cast<CERT_ENHKEY_USAGE*>(eku.data());
  ASSERT_EQ(u->cUsageIdentifier, 2u);
  // This is the OID of client authentication, the first of the two usages in ext.cnf.
  EXPECT_STREQ(u->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.2");
  auto aki = Decode(szOID_AUTHORITY_KEY_IDENTIFIER2, ext[szOID_AUTHORITY_KEY_IDENTIFIER2]);
  auto* a = reinterpret_cast<CERT_AUTHORITY_KEY_ID2_INFO*>(aki.data());
  // The key id is a SHA-1 hash of the CA's public key, hence 20 bytes.
  EXPECT_EQ(a->KeyId.cbData, 20u);
  // Present because of "issuer:always". The issuer is held as a list of alternative names with one
  // directory name in it.
  ASSERT_EQ(a->AuthorityCertIssuer.cAltEntry, 1u);
  EXPECT_EQ(a->AuthorityCertIssuer.rgAltEntry[0].dwAltNameChoice, CERT_ALT_NAME_DIRECTORY_NAME);
  auto dp = Decode(szOID_CRL_DIST_POINTS, ext[szOID_CRL_DIST_POINTS]);
  auto* d = reinterpret_cast<CRL_DIST_POINTS_INFO*>(dp.data());
  ASSERT_EQ(d->cDistPoint, 1u);
  EXPECT_EQ(d->rgDistPoint[0].DistPointName.dwDistPointNameChoice, CRL_DIST_POINT_FULL_NAME);
  EXPECT_EQ(std::u16string(d->rgDistPoint[0].DistPointName.FullName.rgAltEntry[0].pwszURL), u"http://bank.ru/ca.crl");
  auto pol = Decode(szOID_CERT_POLICIES, ext[szOID_CERT_POLICIES]);
  EXPECT_STREQ(reinterpret_cast<CERT_POLICIES_INFO*>(pol.data())->rgPolicyInfo[0].pszPolicyIdentifier,
               "1.2.643.100.113.1");
  // Size protocol: one byte short is ERROR_MORE_DATA with the size; nothing written.
  Bytes v = ext[szOID_SUBJECT_KEY_IDENTIFIER];
  DWORD n = 0;
  ASSERT_TRUE(c_.CryptDecodeObject(kEnc, szOID_SUBJECT_KEY_IDENTIFIER, v.data(), static_cast<DWORD>(v.size()), 0,
                                   nullptr, &n));
  // Filled with 0xCC so that the comparison at the end of this step would reveal even one byte
  // written by the failed call.
  std::vector<uint8_t> buf(n - 1, 0xCC);
  // Goes in as the size of the buffer and must come back as the size needed, so that the caller
  // can allocate and try again.
  DWORD short1 = n - 1;
  EXPECT_FALSE(c_.CryptDecodeObject(kEnc, szOID_SUBJECT_KEY_IDENTIFIER, v.data(), static_cast<DWORD>(v.size()), 0,
                                    buf.data(), &short1));
  EXPECT_EQ(plat::GetLastError(), CAPI_ERROR_MORE_DATA);
  EXPECT_EQ(short1, n);
  EXPECT_EQ(buf, std::vector<uint8_t>(n - 1, 0xCC));
  // Garbage is an ASN.1 error, not a crash.
  BYTE junk[] = {0x30, 0x82, 0xFF, 0xFF, 0x01};
  // The header 30 82 FF FF promises 65535 bytes of content while one byte follows, so a decoder
  // that trusted the length would read past the end.
  EXPECT_FALSE(c_.CryptDecodeObject(kEnc, X509_CERT, junk, sizeof junk, 0, nullptr, &n));
  // The mask drops the low 12 bits, so any code of the ASN.1 error range passes: 0x80093102, for
  // example, becomes 0x80093000. Which code is reported depends on where the decoder stops.
  EXPECT_EQ(plat::GetLastError() & 0xFFFFF000u, 0x80093000u);
  EXPECT_EQ(c_.CertCreateCertificateContext(kEnc, junk, sizeof junk), nullptr);
  c_.CertFreeCertificateContext(c);
}

// In the cases the tag and length stand in a literal of their own, because a hex escape takes all
// hex digits that follow and would swallow the first digits of the date. The lengths count the
// characters: 0x0D is 13 for the UTCTime and 0x0F is 15 for the GeneralizedTime.
TEST_F(Crypt32Test, SigningTimeDecodesByItsOid) {
  // UTCTime 2024-02-29 13:14:15Z and GeneralizedTime 2051-01-02 03:04:05Z, as signed attributes carry them.
  const std::pair<std::string, uint64_t> cases[] = {
      {"\x17\x0d" "240229131415Z", 1709212455ull},
      {"\x18\x0f" "20510102030405Z", 2556241445ull},
  };
  for (const auto& [der, unixTime] : cases) {
    // A FILETIME has no pointers and a fixed size, so one call decodes straight into it with no
    // size query first.
    FILETIME ft{};
    DWORD n = sizeof ft;
    ASSERT_TRUE(c_.CryptDecodeObject(kEnc, "1.2.840.113549.1.9.5", reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size()), 0, &ft, &n));
    EXPECT_EQ(n, sizeof ft);
    const uint64_t v = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // The reverse of UnixOf. For the first case 1709212455 + 11644473600 = 13353686055 seconds,
    // times 10000000 ticks.
    EXPECT_EQ(v, (unixTime + 11644473600ull) * 10000000ull);
  }
}

TEST_F(Crypt32Test, NamesFromTextEqualOpenSslEncoding) {
  PCCERT_CONTEXT c = Cert("leaf.der");
  ASSERT_NE(c, nullptr);
  const char16_t* text = u"C=RU, O=Банк, OU=Отдел, CN=Иванов Иван, E=ivanov@bank.ru";
  DWORD n = 0;
  ASSERT_TRUE(c_.CertStrToNameW(kEnc, text, CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr))
      << std::hex << plat::GetLastError();
  Bytes name(n);
  ASSERT_TRUE(c_.CertStrToNameW(kEnc, text, CERT_X500_NAME_STR, nullptr, name.data(), &n, nullptr));
  // Equal bytes mean that the string type of each attribute was also chosen as OpenSSL chose it,
  // and not only that the text agrees.
  EXPECT_EQ(name, Blob(c->pCertInfo->Subject));
  // Quoting survives the round trip; a bad key is located.
  const char16_t* quoted = u"CN=\"Smith, John\", O=\"A \"\"B\"\"\"";
  // A value with a comma needs quotes, and a quote inside a value is doubled, so the second value
  // is A "B". Printing the name must bring the same quoting back, since the result is compared
  // with the input text.
  ASSERT_TRUE(c_.CertStrToNameW(kEnc, quoted, CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr));
  Bytes q(n);
  ASSERT_TRUE(c_.CertStrToNameW(kEnc, quoted, CERT_X500_NAME_STR, nullptr, q.data(), &n, nullptr));
  CERT_NAME_BLOB qb{n, q.data()};
  EXPECT_EQ(NameStr(&qb, CERT_X500_NAME_STR), quoted);
  LPCWSTR err = nullptr;
  const char16_t* bad = u"CN=x, XX=y";
  EXPECT_FALSE(c_.CertStrToNameW(kEnc, bad, CERT_X500_NAME_STR, nullptr, nullptr, &n, &err));
  EXPECT_EQ(plat::GetLastError(), CRYPT_E_INVALID_X500_STRING);
  // The error pointer leads into the caller's own string, to the start of the unknown key: "CN=x,
  // " takes six characters, so XX begins at index 6.
  EXPECT_EQ(err, bad + 6);
  c_.CertFreeCertificateContext(c);
}

// Restricted string types of a Unicode name: a value outside the type's alphabet is refused
// with the type's own code; a value inside it is encoded with the type's tag, as OpenSSL reads.
TEST_F(Crypt32Test, RestrictedStringsOfUnicodeNamesKeepTheirAlphabet) {
  // The refused values test the edges of each alphabet. NumericString allows digits and the space,
  // so "123 456" passes and "12-34" does not. Full-width digits are digits in Unicode but not in
  // ASCII, and '@' belongs to IA5String but not to PrintableString.
  struct Case {
    DWORD type;
    const char16_t* value;
    uint32_t error;      // 0: encoded
    const char* parsed;  // what `openssl asn1parse` shows for an encoded value
  } cases[] = {
      {CERT_RDN_NUMERIC_STRING, u"1027700132195", 0, "NUMERICSTRING     :1027700132195"},
      {CERT_RDN_NUMERIC_STRING, u"123 456", 0, "NUMERICSTRING     :123 456"},
      {CERT_RDN_NUMERIC_STRING, u"ABC", CRYPT_E_INVALID_NUMERIC_STRING, nullptr},
      {CERT_RDN_NUMERIC_STRING, u"12-34", CRYPT_E_INVALID_NUMERIC_STRING, nullptr},
      {CERT_RDN_NUMERIC_STRING, u"12AB", CRYPT_E_INVALID_NUMERIC_STRING, nullptr},
      {CERT_RDN_NUMERIC_STRING, u"１２", CRYPT_E_INVALID_NUMERIC_STRING, nullptr},  // full-width digits
      {CERT_RDN_PRINTABLE_STRING, u"RU", 0, "PRINTABLESTRING   :RU"},
      {CERT_RDN_PRINTABLE_STRING, u"a@b", CRYPT_E_INVALID_PRINTABLE_STRING, nullptr},
      {CERT_RDN_PRINTABLE_STRING, u"Ру", CRYPT_E_INVALID_PRINTABLE_STRING, nullptr},
      {CERT_RDN_IA5_STRING, u"ivanov@bank.ru", 0, "IA5STRING         :ivanov@bank.ru"},
      {CERT_RDN_IA5_STRING, u"иванов@bank.ru", CRYPT_E_INVALID_IA5_STRING, nullptr},
  };
  TempDir dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(plat::Utf16ToUtf8(k.value));
    // A copy, because the attribute's blob takes a pointer to non-const bytes. It must outlive
    // both encoding calls below.
    std::u16string v = k.value;
    // The value's size is in bytes and leaves out the terminator: "RU" is 2 characters of 2 bytes,
    // so 4.
    CERT_RDN_ATTR attr{const_cast<LPSTR>("1.2.643.100.1"), k.type,
                       {static_cast<DWORD>(v.size() * 2), reinterpret_cast<BYTE*>(v.data())}};
    CERT_RDN rdn{1, &attr};
    CERT_NAME_INFO name{1, &rdn};
    DWORD n = 0;
    // Asking only for the size is enough to see a refusal, because the value has to be checked
    // before its length is known.
    const BOOL ok = c_.CryptEncodeObject(kEnc, X509_UNICODE_NAME, &name, nullptr, &n);
    if (k.error) {
      EXPECT_FALSE(ok);
      // The error is read straight after the failed call, before another call can replace it.
      EXPECT_EQ(plat::GetLastError(), k.error) << std::hex << plat::GetLastError();
      continue;
    }
    ASSERT_TRUE(ok) << std::hex << plat::GetLastError();
    WriteFile(dir / "name.der", Encode(X509_UNICODE_NAME, &name));
    ASSERT_EQ(Shell("openssl asn1parse -inform DER -in '" + (dir / "name.der") + "' > '" + (dir / "name.txt") + "'"), 0);
    // OpenSSL's listing also has offsets and lengths, so only the tag name with its value is
    // looked up in it.
    const std::string parsed = ReadText(dir / "name.txt");
    EXPECT_NE(parsed.find(k.parsed), std::string::npos) << parsed;
  }
}

// Runs once with RSA and once with GOST keys. A key pair is made in a container, its public half
// goes into a request and then into a self-signed certificate, and OpenSSL as well as this library
// check the results.
TEST_F(Crypt32Test, SignedRequestAndCertificatePassOpenSsl) {
  struct Case {
    DWORD type;
    const char* sigOid;
    const char* engine;
  } cases[] = {{PROV_RSA_AES, szOID_RSA_SHA256RSA, ""}, {PROV_GOST_2012_256, szOID_CP_GOST_R3411_12_256_R3410, "-engine gost "}};
  for (auto& k : cases) {
    // The container must be new on each run, so the loop deletes it at its end.
    HCRYPTPROV p = Acquire(u"req", k.type, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(a_.CryptGenKey(p, AT_SIGNATURE, 0, &key));
    DWORD n = 0;
    ASSERT_TRUE(c_.CryptExportPublicKeyInfo(p, AT_SIGNATURE, kEnc, nullptr, &n)) << std::hex << plat::GetLastError();
    // Holds the public key structure and what it points to. The request and the certificate below
    // copy only the outer structure, so this block has to live until the last call that uses
    // either of them.
    std::vector<uint64_t> spki(n / 8 + 1);
    ASSERT_TRUE(c_.CryptExportPublicKeyInfo(p, AT_SIGNATURE, kEnc, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki.data()), &n));
    ASSERT_TRUE(c_.CertStrToNameW(kEnc, u"CN=Сидоров, C=RU", CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr));
    Bytes subject(n);
    ASSERT_TRUE(c_.CertStrToNameW(kEnc, u"CN=Сидоров, C=RU", CERT_X500_NAME_STR, nullptr, subject.data(), &n, nullptr));
    // Zeroed, which means version 1 and no attributes.
    CERT_REQUEST_INFO ri{};
    ri.Subject = {static_cast<DWORD>(subject.size()), subject.data()};
    ri.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki.data());
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(k.sigOid), {}};
    ASSERT_TRUE(c_.CryptSignAndEncodeCertificate(p, AT_SIGNATURE, kEnc, X509_CERT_REQUEST_TO_BE_SIGNED, &ri, &alg,
                                                 nullptr, nullptr, &n))
        << std::hex << plat::GetLastError();
    Bytes req(n);
    ASSERT_TRUE(c_.CryptSignAndEncodeCertificate(p, AT_SIGNATURE, kEnc, X509_CERT_REQUEST_TO_BE_SIGNED, &ri, &alg,
                                                 nullptr, req.data(), &n));
    // The size from the first call is the room to reserve. The bytes really written come back in
    // n, and any tail beyond them must not reach the file.
    req.resize(n);
    WriteFile(tmp_ / "r.der", req);
    EXPECT_EQ(Shell(std::string("openssl req ") + k.engine + "-inform DER -in " + (tmp_ / "r.der") + " -noout -verify"), 0);
    // A self-signed certificate over the same key verifies under OpenSSL and here.
    CERT_INFO ci{};
    ci.dwVersion = CERT_V3;
    BYTE serial[] = {0x01, 0x80};  // 0x8001: DER needs a sign byte
    // Serial bytes are least significant first, so 01 80 stands for 0x8001 and is written to DER
    // as 00 80 01.
    ci.SerialNumber = {2, serial};
    ci.SignatureAlgorithm = alg;
    // Issuer and subject are the same blob. With the key being the signer's own, this makes the
    // certificate self-signed, so it can be its own trust anchor for OpenSSL below.
    ci.Issuer = ri.Subject;
    ci.Subject = ri.Subject;
    // The low half comes first in a FILETIME. The start lies before 2050 and is encoded as
    // UTCTime, the end lies after it and needs GeneralizedTime, so one certificate covers both
    // forms.
    ci.NotBefore = {0xD53E8000, 0x01D6B1D6};  // 2021
    ci.NotAfter = {0x3A8D8000, 0x0260F2B0};   // after 2080
    ci.SubjectPublicKeyInfo = ri.SubjectPublicKeyInfo;
    ASSERT_TRUE(c_.CryptSignAndEncodeCertificate(p, AT_SIGNATURE, kEnc, X509_CERT_TO_BE_SIGNED, &ci, &alg, nullptr,
                                                 nullptr, &n));
    Bytes cert(n);
    ASSERT_TRUE(c_.CryptSignAndEncodeCertificate(p, AT_SIGNATURE, kEnc, X509_CERT_TO_BE_SIGNED, &ci, &alg, nullptr,
                                                 cert.data(), &n));
    cert.resize(n);
    WriteFile(tmp_ / "c.der", cert);
    ASSERT_EQ(Shell(std::string("openssl x509 ") + k.engine + "-inform DER -in " + (tmp_ / "c.der") + " -out " + (tmp_ / "c.pem")), 0);
    EXPECT_EQ(Shell(std::string("openssl verify ") + k.engine + "-CAfile " + (tmp_ / "c.pem") + " " + (tmp_ / "c.pem")), 0);
    EXPECT_TRUE(c_.CryptVerifyCertificateSignature(0, kEnc, cert.data(), static_cast<DWORD>(cert.size()),
                                                   &ri.SubjectPublicKeyInfo));
    // The signature ends the certificate, so the fifth byte from the end belongs to it. One
    // flipped bit there leaves the structure readable and makes only the signature wrong.
    cert[cert.size() - 5] ^= 1;
    EXPECT_FALSE(c_.CryptVerifyCertificateSignature(0, kEnc, cert.data(), static_cast<DWORD>(cert.size()),
                                                    &ri.SubjectPublicKeyInfo));
    a_.CryptDestroyKey(key);
    a_.CryptReleaseContext(p, 0);
    // Deletes the container, so that another run can create it again with CRYPT_NEWKEYSET. The key
    // and the provider handle are released first.
    a_.CryptAcquireContextW(&p, u"req", nullptr, k.type, CRYPT_DELETEKEYSET);
  }
}

TEST_F(Crypt32Test, SystemStoresPersistWithPropertiesAcrossProcesses) {
  PCCERT_CONTEXT leaf = Cert("leaf.der");
  ASSERT_NE(leaf, nullptr);
  BYTE sha1[20];
  DWORD n = sizeof sha1;
  ASSERT_TRUE(c_.CertGetCertificateContextProperty(leaf, CERT_SHA1_HASH_PROP_ID, sha1, &n));
  // A child process adds the certificate, so whatever the parent finds later must have travelled
  // through the files and not through memory. The child can use the leaf context because fork
  // copies the address space.
  pid_t child = fork();
  if (child == 0) {
    Crypt32 c;
    HCERTSTORE my = c.CertOpenSystemStoreW(0, u"MY");
    PCCERT_CONTEXT added = nullptr;
    bool ok = my && c.CertAddCertificateContextToStore(my, leaf, CERT_STORE_ADD_NEW, &added);
    CRYPT_KEY_PROV_INFO info{const_cast<LPWSTR>(u"ivanov"), const_cast<LPWSTR>(u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"), 80, 0, 0, nullptr, AT_KEYEXCHANGE};
    std::u16string friendly = u"Мой ключ";
    // The size counts bytes and includes the terminator: 8 characters plus one, times 2, is 18.
    CRYPT_DATA_BLOB fb{static_cast<DWORD>((friendly.size() + 1) * 2), reinterpret_cast<BYTE*>(friendly.data())};
    ok = ok && c.CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) &&
         c.CertSetCertificateContextProperty(added, CERT_FRIENDLY_NAME_PROP_ID, 0, &fb);
    // Ends the child at once, without exit handlers or static destructors inherited from the
    // parent. Returning instead would let a second copy of the test program run on.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal has no exit code, so normal termination is checked first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Opened by the other call and in lower case, yet it must be the store that the child opened as
  // "MY".
  HCERTSTORE my = c_.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"my");
  ASSERT_NE(my, nullptr);
  CRYPT_HASH_BLOB hb{20, sha1};
  PCCERT_CONTEXT found = c_.CertFindCertificateInStore(my, kEnc, 0, CERT_FIND_SHA1_HASH, &hb, nullptr);
  ASSERT_NE(found, nullptr);
  // Reset to zero for the size query. As with decoded structures, the strings of the provider info
  // lie in the same block, which must outlive pi.
  n = 0;
  ASSERT_TRUE(c_.CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
  std::vector<uint64_t> pib(n / 8 + 1);
  ASSERT_TRUE(c_.CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, pib.data(), &n));
  auto* pi = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(pib.data());
  EXPECT_EQ(std::u16string(pi->pwszContainerName), u"ivanov");
  EXPECT_EQ(pi->dwProvType, 80u);
  EXPECT_EQ(pi->dwKeySpec, AT_KEYEXCHANGE);
  char16_t friendly[32];
  n = sizeof friendly;
  ASSERT_TRUE(c_.CertGetCertificateContextProperty(found, CERT_FRIENDLY_NAME_PROP_ID, friendly, &n));
  EXPECT_EQ(std::u16string(friendly), u"Мой ключ");
  // The child did not set this property itself. The value must come from the key spec inside the
  // provider info.
  DWORD spec = 0;
  n = 4;
  ASSERT_TRUE(c_.CertGetCertificateContextProperty(found, CERT_KEY_SPEC_PROP_ID, &spec, &n));
  EXPECT_EQ(spec, AT_KEYEXCHANGE);
  // Files are owner-only.
  std::string dir = tmp_ / "home/stores/user/4D59";
  // In the directory's name, 4D and 59 are the character codes of 'M' and 'Y'. The mode check
  // below masks off the file type bits and compares only the permissions.
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Bytes hex = Bytes(sha1, sha1 + 20);
  std::string file = dir + "/";
  // The file is named by the certificate's SHA-1 in upper-case hex, 40 characters, followed by
  // ".cer".
  for (char ch : HexOf(hex)) file += static_cast<char>(std::toupper(ch));
  ASSERT_EQ(stat((file + ".cer").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Dispositions: NEW refuses a present certificate, USE_EXISTING gives the stored one.
  EXPECT_FALSE(c_.CertAddCertificateContextToStore(my, leaf, CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(plat::GetLastError(), CRYPT_E_EXISTS);
  PCCERT_CONTEXT same = nullptr;
  ASSERT_TRUE(c_.CertAddCertificateContextToStore(my, leaf, CERT_STORE_ADD_USE_EXISTING, &same));
  // The very same context is expected, not an equal copy. The call adds a reference of its own, so
  // same is freed while found stays usable.
  EXPECT_EQ(same, found);
  c_.CertFreeCertificateContext(same);
  // Lookups by subject text (Cyrillic, any case), by issuer and serial, and for the issuer.
  PCCERT_CONTEXT bySubject = c_.CertFindCertificateInStore(my, kEnc, 0, CERT_FIND_SUBJECT_STR, u"иванов", nullptr);
  EXPECT_EQ(bySubject, found);
  c_.CertFreeCertificateContext(bySubject);
  // This search reads only the issuer and the serial number of the given info, which together
  // identify a certificate.
  PCCERT_CONTEXT byId = c_.CertFindCertificateInStore(my, kEnc, 0, CERT_FIND_SUBJECT_CERT, leaf->pCertInfo, nullptr);
  EXPECT_EQ(byId, found);
  c_.CertFreeCertificateContext(byId);
  EXPECT_EQ(c_.CertFindCertificateInStore(my, kEnc, 0, CERT_FIND_SUBJECT_STR, u"nobody", nullptr), nullptr);
  EXPECT_EQ(plat::GetLastError(), CRYPT_E_NOT_FOUND);

  // Delete: gone from this handle and from disk.
  ASSERT_TRUE(c_.CertDeleteCertificateFromStore(found));
  EXPECT_EQ(c_.CertFindCertificateInStore(my, kEnc, 0, CERT_FIND_SHA1_HASH, &hb, nullptr), nullptr);
  EXPECT_NE(stat((file + ".cer").c_str(), &st), 0);
  c_.CertCloseStore(my, 0);
  c_.CertFreeCertificateContext(leaf);
}

TEST_F(Crypt32Test, RootStoreAsksForConsent) {
  PCCERT_CONTEXT ca = Cert("ca.der");
  ASSERT_NE(ca, nullptr);
  HCERTSTORE root = c_.CertOpenSystemStoreW(0, u"ROOT");
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(c_.CertAddCertificateContextToStore(root, ca, CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(plat::GetLastError(), CAPI_ERROR_CANCELLED);
  // The refused addition must leave nothing behind in the store.
  EXPECT_EQ(c_.CertEnumCertificatesInStore(root, nullptr), nullptr);
  // Written while the process runs and the store is open, so consent has to be looked up at the
  // time of each addition.
  WriteText(tmp_ / "home/capi.ini", "[Consent]\nRoot=yes\n");
  EXPECT_TRUE(c_.CertAddCertificateContextToStore(root, ca, CERT_STORE_ADD_NEW, nullptr));
  PCCERT_CONTEXT e = c_.CertEnumCertificatesInStore(root, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(c_.CertEnumCertificatesInStore(root, e), nullptr);  // frees e
  c_.CertCloseStore(root, 0);
  c_.CertFreeCertificateContext(ca);
}

TEST_F(Crypt32Test, CertificateKeyFromProviderInfo) {
  HCRYPTPROV p = Acquire(u"owner", PROV_RSA_FULL, CRYPT_NEWKEYSET);
  HCRYPTKEY k = 0;
  // The upper half of the flags gives the key length in bits, here 1024.
  ASSERT_TRUE(a_.CryptGenKey(p, AT_KEYEXCHANGE, 1024u << 16, &k));
  Bytes der = SelfSigned(p, AT_KEYEXCHANGE, szOID_RSA_SHA1RSA, u"CN=owner");
  DWORD n = static_cast<DWORD>(der.size());
  PCCERT_CONTEXT cert = c_.CertCreateCertificateContext(kEnc, der.data(), n);
  ASSERT_NE(cert, nullptr);
  HCRYPTPROV got = 0;
  DWORD spec = 0;
  BOOL callerFree = 0;
  // Without a provider info property the certificate says nothing about where its key is, and the
  // call must fail and not guess a container.
  EXPECT_FALSE(c_.CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &got, &spec, &callerFree));
  EXPECT_EQ(plat::GetLastError(), CRYPT_E_NO_KEY_PROPERTY);
  // No provider name is given, so the provider has to be chosen by its type alone.
  CRYPT_KEY_PROV_INFO pi{const_cast<LPWSTR>(u"owner"), nullptr, PROV_RSA_FULL, 0, 0, nullptr, AT_KEYEXCHANGE};
  ASSERT_TRUE(c_.CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &pi));
  // With this flag the public key in the container is compared with the one in the certificate
  // before the handle is given out.
  ASSERT_TRUE(c_.CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &got, &spec,
                                                   &callerFree))
      << std::hex << plat::GetLastError();
  EXPECT_EQ(spec, AT_KEYEXCHANGE);
  // True means that the handle belongs to the caller, which is why the test releases it below.
  EXPECT_TRUE(callerFree);
  Bytes sig = Sign(got, CALG_SHA1, "data", spec);
  HCRYPTKEY pub = 0;
  ASSERT_TRUE(c_.CryptImportPublicKeyInfo(got, kEnc, cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                                                          ? &cert->pCertInfo->SubjectPublicKeyInfo
                                                          : nullptr,
                                          &pub));
  // The signature was made with the container's private key and is checked with the key taken from
  // the certificate, so success shows that the two form a pair.
  EXPECT_TRUE(Verify(got, CALG_SHA1, "data", sig, pub));
  a_.CryptDestroyKey(pub);
  a_.CryptReleaseContext(got, 0);
  // Another key in the container: the comparison refuses it.
  HCRYPTKEY k2 = 0;
  // A container holds one key pair for each key spec, so this replaces the pair that the
  // certificate was made for. The property still names the right container, and only the
  // comparison can notice the change.
  ASSERT_TRUE(a_.CryptGenKey(p, AT_KEYEXCHANGE, 1024u << 16, &k2));
  EXPECT_FALSE(c_.CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &got, &spec,
                                                    &callerFree));
  EXPECT_EQ(plat::GetLastError(), NTE_BAD_PUBLIC_KEY);
  c_.CertFreeCertificateContext(cert);
  a_.CryptDestroyKey(k);
  a_.CryptDestroyKey(k2);
  a_.CryptReleaseContext(p, 0);
}

TEST_F(Crypt32Test, CrlsRevokeAndStoresExportPkcs7) {
  Bytes crlDer = ReadFile(*gMat / "ca.crl.der");
  PCCRL_CONTEXT crl = c_.CertCreateCRLContext(kEnc, crlDer.data(), static_cast<DWORD>(crlDer.size()));
  ASSERT_NE(crl, nullptr) << std::hex << plat::GetLastError();
  PCCERT_CONTEXT leaf = Cert("leaf.der");
  PCCERT_CONTEXT ca = Cert("ca.der");
  CRL_ENTRY* entry = nullptr;
  // The call succeeds even when the certificate is not listed, and then gives a null entry. Both
  // results have to be checked.
  ASSERT_TRUE(c_.CertFindCertificateInCRL(leaf, crl, 0, nullptr, &entry));
  EXPECT_NE(entry, nullptr);
  CRL_INFO* infos[] = {crl->pCrlInfo};
  // False here means revoked, with the reason in the last error. The CA's own certificate, whose
  // serial is not in the list, must pass the same call.
  EXPECT_FALSE(c_.CertVerifyCRLRevocation(kEnc, leaf->pCertInfo, 1, infos));
  EXPECT_EQ(plat::GetLastError(), CRYPT_E_REVOKED);
  EXPECT_TRUE(c_.CertVerifyCRLRevocation(kEnc, ca->pCertInfo, 1, infos));

  HCERTSTORE mem = c_.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  ASSERT_TRUE(c_.CertAddCRLContextToStore(mem, crl, CERT_STORE_ADD_ALWAYS, nullptr));
  ASSERT_TRUE(c_.CertAddCertificateContextToStore(mem, ca, CERT_STORE_ADD_ALWAYS, nullptr));
  ASSERT_TRUE(c_.CertAddCertificateContextToStore(mem, leaf, CERT_STORE_ADD_ALWAYS, nullptr));
  // The flags go in as the checks wanted and come back holding the ones that failed, so zero
  // afterwards means that both passed.
  DWORD flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
  PCCRL_CONTEXT fromStore = c_.CertGetCRLFromStore(mem, ca, nullptr, &flags);
  ASSERT_NE(fromStore, nullptr);
  EXPECT_EQ(flags, 0u);  // signature and time both good
  c_.CertFreeCRLContext(fromStore);
  flags = 0;
  EXPECT_EQ(c_.CertGetCRLFromStore(mem, leaf, nullptr, &flags), nullptr);  // leaf issues no CRL

  // With a null pointer the first save only reports the size. The buffer is attached before the
  // second save, which fills it.
  CRYPT_DATA_BLOB p7{0, nullptr};
  ASSERT_TRUE(c_.CertSaveStore(mem, kEnc, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &p7, 0));
  Bytes out(p7.cbData);
  p7.pbData = out.data();
  ASSERT_TRUE(c_.CertSaveStore(mem, kEnc, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &p7, 0));
  WriteFile(tmp_ / "s.p7b", out);
  EXPECT_EQ(Shell("openssl pkcs7 -inform DER -in " + (tmp_ / "s.p7b") + " -print_certs -out " + (tmp_ / "certs.pem")), 0);
  EXPECT_NE(ReadText(tmp_ / "certs.pem").find("Test CA"), std::string::npos);
  // And back: OpenSSL's PKCS#7 opens as a store.
  ASSERT_EQ(Shell("openssl crl2pkcs7 -in " + (*gMat / "ca.crl") + " -certfile " + (*gMat / "leaf.pem") +
                  " -outform DER -out " + (tmp_ / "o.p7b")),
            0);
  Bytes o = ReadFile(tmp_ / "o.p7b");
  CRYPT_DATA_BLOB ob{static_cast<DWORD>(o.size()), o.data()};
  HCERTSTORE fromP7 = c_.CertOpenStore(CERT_STORE_PROV_PKCS7, kEnc, 0, 0, &ob);
  ASSERT_NE(fromP7, nullptr);
  // OpenSSL was given only the leaf as a certificate, so the first one in the store must be the
  // leaf.
  PCCERT_CONTEXT first = c_.CertEnumCertificatesInStore(fromP7, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(c_.CertCompareCertificate(kEnc, first->pCertInfo, leaf->pCertInfo));
  // Enumeration frees a context when it is handed back for the next step. The loop is not
  // continued here, so the context has to be freed by hand.
  c_.CertFreeCertificateContext(first);
  PCCRL_CONTEXT firstCrl = c_.CertEnumCRLsInStore(fromP7, nullptr);
  EXPECT_NE(firstCrl, nullptr);
  c_.CertFreeCRLContext(firstCrl);
  c_.CertCloseStore(fromP7, 0);
  c_.CertCloseStore(mem, 0);
  c_.CertFreeCertificateContext(leaf);
  c_.CertFreeCertificateContext(ca);
  c_.CertFreeCRLContext(crl);
}

TEST_F(Crypt32Test, OidInformation) {
  // The entry belongs to the library's table and is not freed by the caller.
  auto* i = c_.CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, szOID_RSA_SHA1RSA, 0);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(std::u16string(i->pwszName), u"sha1RSA");
  ALG_ID alg = CALG_GR3411_2012_256;
  // For this kind of key the argument is a pointer to the algorithm id, where the lookups by OID
  // pass the string itself.
  i = c_.CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &alg, CRYPT_HASH_ALG_OID_GROUP_ID);
  ASSERT_NE(i, nullptr);
  EXPECT_STREQ(i->pszOID, szOID_CP_GOST_R3411_12_256);
  i = c_.CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.3.6.1.5.5.7.3.2", CRYPT_ENHKEY_USAGE_OID_GROUP_ID);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(std::u16string(i->pwszName), u"Client Authentication");
  EXPECT_EQ(c_.CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.2.3.4.5", 0), nullptr);
  CRYPT_OID_INFO reg{};
  // The structure states its own size, as versioned CryptoAPI structures do, and must do so before
  // it is registered.
  reg.cbSize = sizeof reg;
  reg.pszOID = "1.2.643.3.6.78.4.1";
  reg.pwszName = u"Клиент банка";
  reg.dwGroupId = CRYPT_ENHKEY_USAGE_OID_GROUP_ID;
  ASSERT_TRUE(c_.CryptRegisterOIDInfo(&reg, 0));
  i = c_.CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.2.643.3.6.78.4.1", CRYPT_ENHKEY_USAGE_OID_GROUP_ID);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(std::u16string(i->pwszName), u"Клиент банка");
  // A registered entry must also be written to the user's file, not only kept in memory.
  EXPECT_NE(ReadText(tmp_ / "home/oidinfo.txt").find("1.2.643.3.6.78.4.1"), std::string::npos);
  int count = 0;
  // The callback returns 1 to go on to the next entry; the counter travels through the void
  // pointer.
  ASSERT_TRUE(c_.CryptEnumOIDInfo(CRYPT_SIGN_ALG_OID_GROUP_ID, 0, &count, [](PCCRYPT_OID_INFO, void* arg) -> BOOL {
    ++*static_cast<int*>(arg);
    return 1;
  }));
  // A lower bound, so that further signature algorithms can be added to the table without changing
  // the test.
  EXPECT_GE(count, 5);
}

TEST_F(Crypt32Test, ChainTrustBitsAgreeWithOpenSslVerify) {
  PCCERT_CONTEXT leaf = Cert("leaf.der");
  PCCERT_CONTEXT ca = Cert("ca.der");
  Bytes crlDer = ReadFile(*gMat / "ca.crl.der");
  PCCRL_CONTEXT crl = c_.CertCreateCRLContext(kEnc, crlDer.data(), static_cast<DWORD>(crlDer.size()));
  ASSERT_TRUE(leaf && ca && crl);
  // Three stores separate trust from knowledge. The CA in roots is trusted. The CA in issuers only
  // helps to build the chain and brings its CRL. The empty store, used as the root store, lets the
  // same chain be built but leaves its root untrusted.
  HCERTSTORE roots = c_.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  HCERTSTORE issuers = c_.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  HCERTSTORE empty = c_.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_TRUE(c_.CertAddCertificateContextToStore(roots, ca, CERT_STORE_ADD_ALWAYS, nullptr));
  ASSERT_TRUE(c_.CertAddCertificateContextToStore(issuers, ca, CERT_STORE_ADD_ALWAYS, nullptr));
  ASSERT_TRUE(c_.CertAddCRLContextToStore(issuers, crl, CERT_STORE_ADD_ALWAYS, nullptr));
  // Makes an engine that trusts only the given store. Both engines share issuers as the additional
  // store, so their answers can differ only in trust.
  auto engineOver = [&](HCERTSTORE root) {
    CERT_CHAIN_ENGINE_CONFIG cfg{};
    cfg.cbSize = sizeof cfg;
    cfg.hRestrictedRoot = root;
    cfg.cAdditionalStore = 1;
    cfg.rghAdditionalStore = &issuers;
    HCERTCHAINENGINE e = nullptr;
    EXPECT_TRUE(c_.CertCreateCertificateChainEngine(&cfg, &e)) << std::hex << plat::GetLastError();
    return e;
  };
  HCERTCHAINENGINE trusted = engineOver(roots), untrusted = engineOver(empty);
  // Server authentication, which the leaf lacks: its usages are client authentication and email
  // protection.
  LPSTR server = const_cast<LPSTR>("1.3.6.1.5.5.7.3.1");
  // The low half comes first. The value is the same moment as "-attime 2208988800" in the matching
  // OpenSSL command, so the two must be changed together.
  FILETIME in2040{0xAC9CC000, 0x01EC2C81};  // 2040-01-01, after the CA has expired
  struct Case {
    const char* what;
    HCERTCHAINENGINE engine;
    DWORD flags;
    FILETIME* when;
    LPSTR usage;
    DWORD expect;
    std::string openssl;  // the same question to OpenSSL: must fail exactly when expect != 0
  } cases[] = {
      {"good", trusted, 0, nullptr, nullptr, 0, "-CAfile " + (*gMat / "ca.pem")},
      {"revoked", trusted, CERT_CHAIN_REVOCATION_CHECK_END_CERT, nullptr, nullptr, CERT_TRUST_IS_REVOKED,
       "-crl_check -CAfile " + (*gMat / "ca.pem") + " -CRLfile " + (*gMat / "ca.crl")},
      {"untrusted root", untrusted, 0, nullptr, nullptr, CERT_TRUST_IS_UNTRUSTED_ROOT,
       "-no-CAfile -no-CApath -untrusted " + (*gMat / "ca.pem")},
      {"expired issuer", trusted, 0, &in2040, nullptr, CERT_TRUST_IS_NOT_TIME_VALID,
       "-attime 2208988800 -CAfile " + (*gMat / "ca.pem")},
      {"wrong usage", trusted, 0, nullptr, server, CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
       "-purpose sslserver -CAfile " + (*gMat / "ca.pem")},
  };
  for (auto& c : cases) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    if (c.usage) {
      para.RequestedUsage.Usage.cUsageIdentifier = 1;
      // The field wants an array of strings, and the address of this one pointer serves as an
      // array of one. The loop variable is a reference, so the address stays valid during the
      // call.
      para.RequestedUsage.Usage.rgpszUsageIdentifier = &c.usage;
    }
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(c_.CertGetCertificateChain(c.engine, leaf, c.when, nullptr, &para, c.flags, nullptr, &chain))
        << c.what << std::hex << plat::GetLastError();
    // The offline bit is left out so that the other bits can be compared for an exact match and
    // not just tested one by one.
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus & ~CERT_TRUST_IS_OFFLINE_REVOCATION, c.expect) << c.what;
    ASSERT_EQ(chain->cChain, 1u);
    // The chain has the leaf and the CA even in the failing cases: a fault is reported in the
    // status bits and must not shorten the chain.
    EXPECT_EQ(chain->rgpChain[0]->cElement, 2u) << c.what;
    EXPECT_EQ(chain->rgpChain[0]->rgpElement[0]->pCertContext, leaf);
    EXPECT_TRUE(chain->rgpChain[0]->rgpElement[1]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
    CERT_CHAIN_POLICY_STATUS ps{sizeof ps, 0, 0, 0, nullptr};
    // The return value only says that the policy could be evaluated. The verdict is in dwError,
    // which must be zero exactly when the chain has no fault.
    ASSERT_TRUE(c_.CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, nullptr, &ps));
    EXPECT_EQ(ps.dwError == 0, c.expect == 0) << c.what;
    c_.CertFreeCertificateChain(chain);
    // Asks OpenSSL the same question. Only success against failure is compared, as its error codes
    // have no counterpart in the trust bits.
    int rc = Shell("openssl verify " + c.openssl + " " + (*gMat / "leaf.pem"));
    EXPECT_EQ(rc == 0, c.expect == 0) << c.what << ": openssl verify disagrees";
  }
  c_.CertFreeCertificateChainEngine(trusted);
  c_.CertFreeCertificateChainEngine(untrusted);
  for (HCERTSTORE s : {roots, issuers, empty}) c_.CertCloseStore(s, 0);
  c_.CertFreeCertificateContext(leaf);
  c_.CertFreeCertificateContext(ca);
  c_.CertFreeCRLContext(crl);
}

// A chain its engine keeps (CERT_CHAIN_CACHE_END_CERT) is the chain the stores give now: every
// change of a root, of an issuer's CRLs or of the time window is seen by the next chain, which
// then agrees with a chain built afresh by an engine that keeps nothing.
TEST_F(Crypt32Test, KeptChainsFollowEveryChangeOfTheirStoresAndTime) {
  PCCERT_CONTEXT leaf = Cert("leaf.der");
  PCCERT_CONTEXT ca = Cert("ca.der");
  Bytes revokingDer = ReadFile(*gMat / "ca.crl.der");
  PCCRL_CONTEXT revoking = c_.CertCreateCRLContext(kEnc, revokingDer.data(), static_cast<DWORD>(revokingDer.size()));
  // A CRL of the CA that revokes nothing and is due again in three seconds.
  const std::string d = tmp_.path();
  // Gives no default CRL lifetime, because the command below sets it in seconds.
  WriteText(d + "/short.cnf", "[ca]\ndefault_ca=x\n[x]\ndatabase=" + d + "/index.txt\ncrlnumber=" + d +
                                  "/crlnumber\ndefault_md=sha256\n");
  WriteText(d + "/index.txt", "");
  WriteText(d + "/crlnumber", "01\n");
  // The three seconds start here, ahead of the loop, and the last case needs the CRL still valid
  // at its first checks. The cases before it must therefore stay quick, and a slow new case
  // belongs after it.
  ASSERT_EQ(Shell("cd '" + d + "' && openssl ca -config short.cnf -gencrl -crlsec 3 -keyfile " + (*gMat / "ca.key") +
                  " -cert " + (*gMat / "ca.pem") + " -out short.crl && openssl crl -in short.crl -outform DER -out short.der"),
            0);
  Bytes shortDer = ReadFile(d + "/short.der");
  PCCRL_CONTEXT shortLived = c_.CertCreateCRLContext(kEnc, shortDer.data(), static_cast<DWORD>(shortDer.size()));
  ASSERT_TRUE(leaf && ca && revoking && shortLived);

  constexpr DWORD kKept = CERT_CHAIN_CACHE_END_CERT;
  constexpr DWORD kRevocation = CERT_CHAIN_CACHE_END_CERT | CERT_CHAIN_REVOCATION_CHECK_END_CERT;
  // Expected where revocation is asked for but no current CRL can be found: the status is unknown,
  // and the source counts as offline.
  constexpr DWORD kNoCrl = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  // The lookup gives the store's own context, and the deletion consumes it, so nothing is freed
  // here. The assertions return only from the lambda, not from the test.
  auto removeCa = [&](HCERTSTORE s) {
    PCCERT_CONTEXT found = c_.CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SUBJECT_CERT, ca->pCertInfo, nullptr);
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(c_.CertDeleteCertificateFromStore(found));
  };
  using Step = std::function<void(HCERTSTORE roots, HCERTSTORE issuers)>;
  // Each case prepares the stores, states the status before the change, makes one change and
  // states the status after it. Trust is both taken away and given, so a kept chain that turned
  // stale would be caught in either direction.
  struct Case {
    const char* what;
    DWORD flags;
    Step setUp, change;
    DWORD before, after;
  } cases[] = {
      {"the root is removed", kKept,
       [&](HCERTSTORE r, HCERTSTORE) { ASSERT_TRUE(c_.CertAddCertificateContextToStore(r, ca, CERT_STORE_ADD_ALWAYS, nullptr)); },
       [&](HCERTSTORE r, HCERTSTORE) { removeCa(r); }, 0, CERT_TRUST_IS_UNTRUSTED_ROOT},
      {"the root is added", kKept, [](HCERTSTORE, HCERTSTORE) {},
       [&](HCERTSTORE r, HCERTSTORE) { ASSERT_TRUE(c_.CertAddCertificateContextToStore(r, ca, CERT_STORE_ADD_ALWAYS, nullptr)); },
       CERT_TRUST_IS_UNTRUSTED_ROOT, 0},
      {"a CRL revoking the leaf arrives", kRevocation,
       [&](HCERTSTORE r, HCERTSTORE) { ASSERT_TRUE(c_.CertAddCertificateContextToStore(r, ca, CERT_STORE_ADD_ALWAYS, nullptr)); },
       [&](HCERTSTORE, HCERTSTORE i) { ASSERT_TRUE(c_.CertAddCRLContextToStore(i, revoking, CERT_STORE_ADD_ALWAYS, nullptr)); },
       kNoCrl, CERT_TRUST_IS_REVOKED},
      {"the only CRL falls due", kRevocation,
       [&](HCERTSTORE r, HCERTSTORE i) {
         ASSERT_TRUE(c_.CertAddCertificateContextToStore(r, ca, CERT_STORE_ADD_ALWAYS, nullptr));
         ASSERT_TRUE(c_.CertAddCRLContextToStore(i, shortLived, CERT_STORE_ADD_ALWAYS, nullptr));
         sleep(1);  // a list issued this very second leaves no window to keep the chain in
       },
       [](HCERTSTORE, HCERTSTORE) { sleep(3); }, 0, kNoCrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HCERTSTORE roots = c_.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    HCERTSTORE issuers = c_.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(roots && issuers);
    // The CA is known as an issuer in all the cases, so the chain can be built even when the root
    // store is empty.
    ASSERT_TRUE(c_.CertAddCertificateContextToStore(issuers, ca, CERT_STORE_ADD_ALWAYS, nullptr));
    c.setUp(roots, issuers);
    auto engineOver = [&] {
      CERT_CHAIN_ENGINE_CONFIG cfg{};
      cfg.cbSize = sizeof cfg;
      cfg.hRestrictedRoot = roots;
      cfg.cAdditionalStore = 1;
      cfg.rghAdditionalStore = &issuers;
      HCERTCHAINENGINE e = nullptr;
      EXPECT_TRUE(c_.CertCreateCertificateChainEngine(&cfg, &e)) << std::hex << plat::GetLastError();
      return e;
    };
    auto status = [&](HCERTCHAINENGINE e, DWORD flags) {
      CERT_CHAIN_PARA para{};
      para.cbSize = sizeof para;
      PCCERT_CHAIN_CONTEXT chain = nullptr;
      EXPECT_TRUE(c_.CertGetCertificateChain(e, leaf, nullptr, nullptr, &para, flags, nullptr, &chain))
          << std::hex << plat::GetLastError();
      // All bits set stands for a call that gave no chain. It equals none of the expected values,
      // so the comparison fails without touching a null pointer.
      DWORD s = chain ? chain->TrustStatus.dwErrorStatus : ~0u;
      if (chain) c_.CertFreeCertificateChain(chain);
      return s;
    };
    // This engine is made once and lives through the change. Making it again afterwards would
    // throw away the kept chain that is under test.
    HCERTCHAINENGINE kept = engineOver();
    EXPECT_EQ(status(kept, c.flags), c.before);
    EXPECT_EQ(status(kept, c.flags), c.before);  // the second answer is the kept one
    c.change(roots, issuers);
    EXPECT_EQ(status(kept, c.flags), c.after);
    HCERTCHAINENGINE fresh = engineOver();
    // The cache bit is removed, so this answer is worked out from the stores as they are now and
    // shows that the expected value doesn't come from the kept chain.
    EXPECT_EQ(status(fresh, c.flags & ~CERT_CHAIN_CACHE_END_CERT), c.after);
    c_.CertFreeCertificateChainEngine(fresh);
    c_.CertFreeCertificateChainEngine(kept);
    c_.CertCloseStore(roots, 0);
    c_.CertCloseStore(issuers, 0);
  }
  c_.CertFreeCertificateContext(leaf);
  c_.CertFreeCertificateContext(ca);
  c_.CertFreeCRLContext(revoking);
  c_.CertFreeCRLContext(shortLived);
}

// An RSA key whose first prime is the modulus itself reads as a key but has no private-key blob:
// the import fails before a container is made for it, and leaves no provider handle open (the
// leak check at the end of the run).
TEST_F(Crypt32Test, PfxWithAKeyThatHasNoBlobIsRefusedBeforeAContainerIsMade) {
  // The script rewrites a good key as PKCS#1, with the modulus again in the fifth place where the
  // first prime belongs. An INTEGER gets bit_length // 8 + 1 bytes, leaving room for the sign: 128
  // becomes 00 80. Lengths from 128 up take the long form, so 300 is 82 01 2C. OpenSSL then reads
  // that key and packs it into a PFX without certificates.
  ASSERT_EQ(Shell("openssl genrsa -out " + (tmp_ / "k.pem") + " 1024 2>/dev/null && python3 -c '"
                  "import sys\n"
                  "from cryptography.hazmat.primitives import serialization as s\n"
                  "k=s.load_pem_private_key(open(sys.argv[1],\"rb\").read(),None).private_numbers()\n"
                  "def i(v):\n"
                  " b=v.to_bytes(v.bit_length()//8+1,\"big\"); return b\"\\x02\"+l(len(b))+b\n"
                  "def l(n):\n"
                  " return bytes([n]) if n<128 else bytes([0x80|((n.bit_length()+7)//8)])+n.to_bytes((n.bit_length()+7)//8,\"big\")\n"
                  "n=k.public_numbers.n\n"
                  "b=b\"\".join(i(v) for v in [0,n,k.public_numbers.e,k.d,n,k.q,k.dmp1,k.dmq1,k.iqmp])\n"
                  "open(sys.argv[2],\"wb\").write(b\"\\x30\"+l(len(b))+b)' " +
                  (tmp_ / "k.pem") + " " + (tmp_ / "bad.der") + " && openssl pkey -inform DER -in " +
                  (tmp_ / "bad.der") + " -out " + (tmp_ / "bad.pem") + " && openssl pkcs12 -export -nocerts -inkey " +
                  (tmp_ / "bad.pem") + " -passout pass:secret -out " + (tmp_ / "bad.pfx") + " 2>/dev/null"),
            0);
  Bytes pfx = ReadFile(tmp_ / "bad.pfx");
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
  ASSERT_TRUE(c_.PFXIsPFXBlob(&blob));
  // The password is right, so the key itself must be the reason for the refusal, as the error code
  // below states.
  EXPECT_EQ(c_.PFXImportCertStore(&blob, u"secret", CRYPT_EXPORTABLE), nullptr);
  EXPECT_EQ(plat::GetLastError(), DWORD(NTE_BAD_KEY));
}

TEST_F(Crypt32Test, PfxFromOpenSslImportsCertificatesAndKey) {
  ASSERT_EQ(Shell("openssl pkcs12 -export -in " + (*gMat / "leaf.pem") + " -inkey " + (*gMat / "leaf.key") +
                  " -certfile " + (*gMat / "ca.pem") + " -passout pass:secret -out " + (tmp_ / "p.pfx")),
            0);
  Bytes pfx = ReadFile(tmp_ / "p.pfx");
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
  EXPECT_TRUE(c_.PFXIsPFXBlob(&blob));
  Bytes der = ReadFile(*gMat / "leaf.der");
  CRYPT_DATA_BLOB notPfx{static_cast<DWORD>(der.size()), der.data()};
  EXPECT_FALSE(c_.PFXIsPFXBlob(&notPfx));
  // A wrong password has an error code of its own, so a caller can ask for the password again and
  // not report a broken file.
  EXPECT_EQ(c_.PFXImportCertStore(&blob, u"wrong", CRYPT_EXPORTABLE), nullptr);
  EXPECT_EQ(plat::GetLastError(), CAPI_ERROR_INVALID_PASSWORD);
  HCERTSTORE s = c_.PFXImportCertStore(&blob, u"secret", CRYPT_EXPORTABLE);
  ASSERT_NE(s, nullptr) << std::hex << plat::GetLastError();
  int count = 0;
  PCCERT_CONTEXT withKey = nullptr;
  // Each step frees the context handed back to it. The one with the key is therefore duplicated,
  // and its copy survives the loop and is freed at the end.
  for (PCCERT_CONTEXT c = c_.CertEnumCertificatesInStore(s, nullptr); c; c = c_.CertEnumCertificatesInStore(s, c)) {
    ++count;
    DWORD n = 0;
    // A size query serves as the test of whether the property exists.
    if (c_.CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n))
      withKey = c_.CertDuplicateCertificateContext(c);
  }
  // The leaf and the CA, which were both put into the file.
  EXPECT_EQ(count, 2);
  ASSERT_NE(withKey, nullptr);
  // The key's property names its container and the provider that holds it.
  DWORD n = 0;
  ASSERT_TRUE(c_.CertGetCertificateContextProperty(withKey, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
  std::vector<uint64_t> pib(n / 8 + 1);
  ASSERT_TRUE(c_.CertGetCertificateContextProperty(withKey, CERT_KEY_PROV_INFO_PROP_ID, pib.data(), &n));
  const auto* pi = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(pib.data());
  ASSERT_NE(pi->pwszProvName, nullptr);
  EXPECT_EQ(plat::FromPtr16(pi->pwszProvName), u"Microsoft Base Cryptographic Provider v1.0");
  EXPECT_EQ(pi->dwProvType, DWORD(PROV_RSA_FULL));
  HCRYPTPROV p = 0;
  DWORD spec = 0;
  BOOL callerFree = 0;
  ASSERT_TRUE(c_.CryptAcquireCertificatePrivateKey(withKey, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &p, &spec,
                                                   &callerFree))
      << std::hex << plat::GetLastError();
  Bytes sig = Sign(p, CALG_SHA_256, "pfx", spec);
  WriteText(tmp_ / "data", "pfx");
  // CryptoAPI signatures have the least significant byte first and OpenSSL expects the opposite
  // order, hence the reversal.
  WriteFile(tmp_ / "sig", Rev(sig));
  // The public key is taken from the original certificate, so a good signature proves that the
  // imported private key is the leaf's.
  ASSERT_EQ(Shell("openssl x509 -in " + (*gMat / "leaf.pem") + " -pubkey -noout -out " + (tmp_ / "pub.pem")), 0);
  EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + (tmp_ / "pub.pem") + " -signature " + (tmp_ / "sig") + " " +
                  (tmp_ / "data")),
            0);
  a_.CryptReleaseContext(p, 0);
  c_.CertFreeCertificateContext(withKey);
  c_.CertCloseStore(s, 0);
}

// A PFX whose MAC names more rounds than any store of ours takes is refused before any round
// is run, even under its right password. The MAC is made with 65536 rounds and its count then
// raised in place (the same three bytes), so that making the file costs no million rounds.
TEST_F(Crypt32Test, PfxNamingTooManyMacRoundsIsRefused) {
  ASSERT_EQ(Shell("openssl pkcs12 -export -in " + (*gMat / "leaf.pem") + " -inkey " + (*gMat / "leaf.key") +
                  " -passout pass:secret -out " + (tmp_ / "p.pfx")),
            0);
  Bytes pfx = ReadFile(tmp_ / "p.pfx");
  // The parser moves this pointer past what it has read, so it is given a copy and not the
  // vector's own pointer.
  const unsigned char* p = pfx.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size()));
  ASSERT_NE(p12, nullptr);
  // Replaces the MAC. The length -1 means a zero-terminated password, and the null salt lets
  // OpenSSL pick a random one.
  ASSERT_EQ(PKCS12_set_mac(p12, "secret", -1, nullptr, 0, 65536, EVP_sha256()), 1);
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  ASSERT_GT(n, 0);
  Bytes crafted(der, der + n);
  OPENSSL_free(der);
  // The MAC's count is the file's last element.
  const Bytes made = {0x02, 0x03, 0x01, 0x00, 0x00};
  // Checks the assumption before the bytes are overwritten: 02 03 is an INTEGER of three bytes,
  // and 01 00 00 is 65536. If the file ended in another way, the patch below would damage
  // something else.
  ASSERT_TRUE(std::equal(made.begin(), made.end(), crafted.end() - 5));
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(crafted.size()), crafted.data()};
  // The control: the same file with 65536 rounds imports, so the later refusal can come only from
  // the raised count.
  HCERTSTORE within = c_.PFXImportCertStore(&blob, u"secret", CRYPT_EXPORTABLE);
  EXPECT_NE(within, nullptr) << std::hex << plat::GetLastError();
  if (within) c_.CertCloseStore(within, 0);
  // 0x0F4241 is 15 * 65536 + 16961 = 1000001. It also fits in three bytes, so the enclosing DER
  // lengths stay right.
  const Bytes raised = {0x02, 0x03, 0x0F, 0x42, 0x41};  // 1000001
  std::copy(raised.begin(), raised.end(), crafted.end() - 5);
  EXPECT_EQ(c_.PFXImportCertStore(&blob, u"secret", CRYPT_EXPORTABLE), nullptr);
  // The MAC no longer matches the raised count, so working it out would end as a wrong password.
  // The encoding error shows that the count was refused first.
  EXPECT_EQ(plat::GetLastError(), static_cast<uint32_t>(CRYPT_E_BAD_ENCODE));
}

TEST_F(Crypt32Test, CertificateSelectionAnswersFromItsScript) {
  plat::HMODULE ui = plat::LoadLibrary(u"Cryptui.dll");
  ASSERT_NE(ui, nullptr);
  auto select = reinterpret_cast<PFN_CryptUIDlgSelectCertificateFromStore>(
      plat::GetProcAddress(ui, "CryptUIDlgSelectCertificateFromStore"));
  ASSERT_NE(select, nullptr);
  PCCERT_CONTEXT leaf = Cert("leaf.der");
  PCCERT_CONTEXT ca = Cert("ca.der");
  // The order of additions matters, since the script counts from zero: the CA is 0 and the leaf is
  // 1, so "select 1" means the leaf.
  HCERTSTORE s = c_.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_TRUE(c_.CertAddCertificateContextToStore(s, ca, CERT_STORE_ADD_ALWAYS, nullptr));
  ASSERT_TRUE(c_.CertAddCertificateContextToStore(s, leaf, CERT_STORE_ADD_ALWAYS, nullptr));
  // Names the file that answers in place of a user. Each case rewrites the file, so it must be
  // read anew at each selection.
  setenv("ZRS_CRYPTUI_SCRIPT", (tmp_ / "answer").c_str(), 1);
  struct Case {
    const char* script;
    PCCERT_CONTEXT expect;
  } cases[] = {{"select 1\n", leaf}, {"select-subject Test CA\n", ca}, {"select-subject Иванов\n", leaf},
               {"cancel\n", nullptr}, {"select 7\n", nullptr}};
  for (auto& c : cases) {
    WriteText(tmp_ / "answer", c.script);
    PCCERT_CONTEXT got = select(s, nullptr, u"Подпись", nullptr, 0, 0, nullptr);
    // An index beyond the two certificates counts as a cancelled dialog, just like an explicit
    // cancel.
    if (!c.expect) {
      EXPECT_EQ(got, nullptr) << c.script;
      EXPECT_EQ(plat::GetLastError(), CAPI_ERROR_CANCELLED);
      continue;
    }
    ASSERT_NE(got, nullptr) << c.script;
    // Compares the content and not the pointers, because the store holds contexts of its own for
    // the added certificates.
    EXPECT_TRUE(c_.CertCompareCertificate(kEnc, got->pCertInfo, c.expect->pCertInfo)) << c.script;
    c_.CertFreeCertificateContext(got);
  }
  // The variable belongs to the whole process and would otherwise steer selections in later tests.
  unsetenv("ZRS_CRYPTUI_SCRIPT");
  c_.CertCloseStore(s, 0);
  c_.CertFreeCertificateContext(leaf);
  c_.CertFreeCertificateContext(ca);
  // Comes last, after the final use of the function pointer taken from the library.
  plat::FreeLibrary(ui);
}

TEST_F(Crypt32Test, UserNoticeQualifierDecodes) {
  // UserNotice { noticeRef { organization "Bank", noticeNumbers { 1, 2 } }, explicitText UTF8 "Только" }.
  const Bytes notice = {0x30, 0x1E, 0x30, 0x0E, 0x16, 0x04, 'B',  'a',  'n',  'k',  0x30, 0x06, 0x02, 0x01, 0x01, 0x02,
                        0x01, 0x02, 0x0C, 0x0C, 0xD0, 0xA2, 0xD0, 0xBE, 0xD0, 0xBB, 0xD1, 0x8C, 0xD0, 0xBA, 0xD0, 0xBE};
  // The structure type can be named by a small number cast to a pointer or by the OID string. Both
  // must lead to the same decoder.
  for (LPCSTR type : {X509_PKIX_POLICY_QUALIFIER_USERNOTICE, static_cast<LPCSTR>(szOID_PKIX_POLICY_QUALIFIER_USERNOTICE)}) {
    auto block = Decode(type, notice);
    auto* n = reinterpret_cast<CERT_POLICY_QUALIFIER_USER_NOTICE*>(block.data());
    ASSERT_NE(n->pNoticeReference, nullptr);
    EXPECT_STREQ(n->pNoticeReference->pszOrganization, "Bank");
    ASSERT_EQ(n->pNoticeReference->cNoticeNumbers, 2u);
    // The notice numbers are 1 and 2, so index 1 holds 2. The organization is a narrow string,
    // while the text is UTF-16 whatever its encoded type: UTF8String here and IA5String in the
    // next sample.
    EXPECT_EQ(n->pNoticeReference->rgNoticeNumbers[1], 2);
    EXPECT_EQ(std::u16string(n->pszDisplayText), u"Только");
  }
  // Only the explicit text; a reference after the text is refused.
  const Bytes textOnly = {0x30, 0x04, 0x16, 0x02, 'O', 'K'};
  auto block = Decode(X509_PKIX_POLICY_QUALIFIER_USERNOTICE, textOnly);
  auto* n = reinterpret_cast<CERT_POLICY_QUALIFIER_USER_NOTICE*>(block.data());
  // The reference is optional, and its absence is shown by a null pointer that callers must check.
  EXPECT_EQ(n->pNoticeReference, nullptr);
  EXPECT_EQ(std::u16string(n->pszDisplayText), u"OK");
  // The lengths add up, 4 bytes of text and 6 of reference making 0x0A, so only the order of the
  // two fields can cause the refusal.
  const Bytes swapped = {0x30, 0x0A, 0x16, 0x02, 'O', 'K', 0x30, 0x04, 0x16, 0x00, 0x30, 0x00};
  DWORD size = 0;
  EXPECT_FALSE(c_.CryptDecodeObject(kEnc, X509_PKIX_POLICY_QUALIFIER_USERNOTICE, swapped.data(), DWORD(swapped.size()), 0,
                                    nullptr, &size));
}
