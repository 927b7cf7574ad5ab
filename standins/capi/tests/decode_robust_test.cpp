// crypt32's decoders on malformed DER: repeated elements are refused, and no input, however
// mangled, gives an output structure with a pointer outside its own block.
#include <random>

#include "capi_fixture.h"

using namespace capitest;

namespace {

// Every structure type the decoders know, numeric and by OID.
const uintptr_t kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 15, 16, 19, 20, 22, 23, 24, 25, 26, 27, 28, 29,
                            30, 31, 33, 34, 35, 36, 42, 59, 64, 102, 500};
const char* const kOidTypes[] = {szOID_KEY_ATTRIBUTES, szOID_AUTHORITY_KEY_IDENTIFIER2, szOID_CRL_DIST_POINTS,
                                 szOID_SUBJECT_ALT_NAME2, szOID_CERT_POLICIES};

Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (; n; n >>= 8) len.insert(len.begin(), static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The elements of a constructed TLV (well-formed input only).
std::vector<Bytes> Elements(const Bytes& tlv) {
  auto header = [](const uint8_t* p, size_t& len) {
    size_t h = 2;
    len = p[1];
    if (p[1] & 0x80) {
      len = 0;
      for (int i = 0; i < (p[1] & 0x7F); ++i) len = (len << 8) | p[2 + i];
      h += p[1] & 0x7F;
    }
    return h;
  };
  size_t len = 0, at = header(tlv.data(), len);
  std::vector<Bytes> out;
  while (at < tlv.size()) {
    size_t n = 0, h = header(tlv.data() + at, n);
    out.emplace_back(tlv.begin() + static_cast<long>(at), tlv.begin() + static_cast<long>(at + h + n));
    at += h + n;
  }
  return out;
}

// Repeats one element somewhere inside well-formed DER, the lengths around it fixed up: the
// mutation that random bit flips hardly ever make.
Bytes RepeatSomewhere(const Bytes& tlv, std::mt19937& rng) {
  if (!(tlv[0] & 0x20)) return tlv;
  auto kids = Elements(tlv);
  if (kids.empty()) return tlv;
  size_t k = rng() % kids.size();
  if (rng() % 3 == 0 || !(kids[k][0] & 0x20)) {
    kids.insert(kids.begin() + static_cast<long>(k), kids[k]);
  } else {
    kids[k] = RepeatSomewhere(kids[k], rng);
  }
  Bytes content;
  for (auto& e : kids) content.insert(content.end(), e.begin(), e.end());
  return Tlv(tlv[0], content);
}

class DecodeRobustTest : public CapiTest {
 protected:
  // Decodes into two blocks at different addresses. Every word that differs between the two
  // must be a pointer relocated exactly once: both point at the same offset of their own block.
  // False when the input is refused (then with a last error).
  bool DecodeChecked(LPCSTR type, const Bytes& der, DWORD flags, const std::string& what) {
    DWORD n = 0;
    if (!c_.CryptDecodeObject(kEnc, type, der.data(), static_cast<DWORD>(der.size()), flags, nullptr, &n)) {
      EXPECT_NE(plat::GetLastError(), 0u) << what;
      return false;
    }
    std::vector<uint64_t> a(n / 8 + 1), b(n / 8 + 1);
    DWORD na = n, nb = n;
    EXPECT_TRUE(c_.CryptDecodeObject(kEnc, type, der.data(), static_cast<DWORD>(der.size()), flags, a.data(), &na));
    EXPECT_TRUE(c_.CryptDecodeObject(kEnc, type, der.data(), static_cast<DWORD>(der.size()), flags, b.data(), &nb));
    EXPECT_EQ(na, n);
    EXPECT_EQ(nb, n);
    const auto ba = reinterpret_cast<uintptr_t>(a.data()), bb = reinterpret_cast<uintptr_t>(b.data());
    for (size_t w = 0; w < n / 8; ++w) {
      if (a[w] == b[w]) continue;
      uint64_t oa = a[w] - ba, ob = b[w] - bb;
      if (oa != ob || oa > n) {
        ADD_FAILURE() << what << ": word " << w << " of a " << n << "-byte block points outside it (offsets " << oa
                      << ", " << ob << ")";
        failed_ = true;
        return true;
      }
    }
    return true;
  }

  // A certificate context's CERT_INFO lies in one block of the size CryptDecodeObject gives for
  // it; every pointer and blob inside it, and every blob's bytes readable.
  void CheckCertContext(const Bytes& der, const std::string& what) {
    PCCERT_CONTEXT c = c_.CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
    if (!c) return;
    DWORD n = 0;
    ASSERT_TRUE(c_.CryptDecodeObject(kEnc, X509_CERT_TO_BE_SIGNED, der.data(), static_cast<DWORD>(der.size()), 0,
                                     nullptr, &n));
    const auto* lo = reinterpret_cast<const uint8_t*>(c->pCertInfo);
    const uint8_t* hi = lo + n;
    unsigned sum = 0;
    auto in = [&](const void* p, size_t len, const char* field) {
      if (!p && len == 0) return;
      auto* q = static_cast<const uint8_t*>(p);
      if (q < lo || q > hi || len > static_cast<size_t>(hi - q)) {
        ADD_FAILURE() << what << ": CERT_INFO " << field << " outside its block";
        failed_ = true;
        return;
      }
      for (size_t i = 0; i < len; ++i) sum += q[i];
    };
    auto str = [&](const char* s, const char* field) { in(s, s ? std::strlen(s) + 1 : 0, field); };
    auto blob = [&](const CRYPT_DATA_BLOB& b, const char* field) { in(b.pbData, b.cbData, field); };
    const CERT_INFO& i = *c->pCertInfo;
    blob(i.SerialNumber, "SerialNumber");
    str(i.SignatureAlgorithm.pszObjId, "SignatureAlgorithm");
    blob(i.SignatureAlgorithm.Parameters, "SignatureAlgorithm.Parameters");
    blob(i.Issuer, "Issuer");
    blob(i.Subject, "Subject");
    str(i.SubjectPublicKeyInfo.Algorithm.pszObjId, "SubjectPublicKeyInfo.Algorithm");
    blob(i.SubjectPublicKeyInfo.Algorithm.Parameters, "SubjectPublicKeyInfo.Parameters");
    in(i.SubjectPublicKeyInfo.PublicKey.pbData, i.SubjectPublicKeyInfo.PublicKey.cbData, "PublicKey");
    in(i.IssuerUniqueId.pbData, i.IssuerUniqueId.cbData, "IssuerUniqueId");
    in(i.SubjectUniqueId.pbData, i.SubjectUniqueId.cbData, "SubjectUniqueId");
    in(i.rgExtension, sizeof(CERT_EXTENSION) * i.cExtension, "rgExtension");
    if (!failed_)
      for (DWORD k = 0; k < i.cExtension; ++k) {
        str(i.rgExtension[k].pszObjId, "extension OID");
        blob(i.rgExtension[k].Value, "extension value");
      }
    c_.CertFreeCertificateContext(c);
    volatile unsigned keep = sum;
    (void)keep;
  }

  bool failed_ = false;
};

// A certificate, a request and a CRL made by OpenSSL, with the extensions the decoders read.
struct DerMaterial {
  TempDir dir;
  Bytes cert, req, crl;
  bool Make() {
    std::string d = dir.path();
    WriteText(d + "/ext.cnf",
              "[v3]\nbasicConstraints=critical,CA:TRUE,pathlen:2\nkeyUsage=critical,digitalSignature,keyCertSign\n"
              "extendedKeyUsage=clientAuth,emailProtection\n"
              "subjectAltName=email:a@bank.ru,DNS:bank.ru,URI:http://bank.ru/x,IP:10.1.2.3,RID:1.2.3,"
              "dirName:dn,otherName:1.2.3.4;UTF8:x\n[dn]\nCN=Dir\n[v3x]\n"
              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer:always\n"
              "crlDistributionPoints=URI:http://bank.ru/ca.crl\ncertificatePolicies=1.2.643.100.113.1,@pol\n"
              "[pol]\npolicyIdentifier=1.2.3.5\nCPS.1=http://bank.ru/cps\n");
    WriteText(d + "/ca.cnf", "[ca]\ndefault_ca=x\n[x]\ndatabase=" + d + "/index.txt\ncrlnumber=" + d +
                                 "/crlnumber\ndefault_md=sha256\ndefault_crl_days=30\ncrl_extensions=ce\n"
                                 "[ce]\nauthorityKeyIdentifier=keyid:always\n");
    WriteText(d + "/index.txt", "R\t300101000000Z\t260101000000Z\t05\tkeyCompromise\t/CN=x\n");
    WriteText(d + "/crlnumber", "01\n");
    const std::string cd = "cd '" + d + "' && ";
    bool ok = Shell("(" + cd +
                    "openssl req -new -newkey rsa:1024 -nodes -keyout k.pem -out r.pem -subj '/C=RU/O=Bank/CN=CA' "
                    "-addext 'subjectAltName=DNS:req.bank.ru' && openssl req -in r.pem -outform DER -out r.der && "
                    "cat ext.cnf > all.cnf && sed -n '/^\\[v3x\\]/,$p' ext.cnf | tail -n +2 >> all.cnf && "
                    "openssl x509 -req -in r.pem -signkey k.pem -days 30 -set_serial 0x80A1 -extfile all.cnf "
                    "-extensions v3 -out c.pem && openssl x509 -in c.pem -outform DER -out c.der && "
                    "openssl ca -config ca.cnf -gencrl -keyfile k.pem -cert c.pem -out l.pem && "
                    "openssl crl -in l.pem -outform DER -out l.der) >/dev/null") == 0;
    cert = ReadFile(d + "/c.der");
    req = ReadFile(d + "/r.der");
    crl = ReadFile(d + "/l.der");
    return ok && !cert.empty() && !req.empty() && !crl.empty();
  }
};

}  // namespace

// A DER structure that repeats an element filling one field is malformed and refused; before,
// the field's pointer was relocated twice and pointed far outside the output.
TEST_F(DecodeRobustTest, RepeatedElementsAreRefused) {
  const Bytes serial = Tlv(0x82, {0x01, 0x02}), keyId = Tlv(0x80, {0xAA, 0xBB});
  const Bytes dpName = Tlv(0xA0, Tlv(0xA0, Tlv(0x86, Bytes{'h', 't', 't', 'p', ':', '/', '/', 'a'})));
  const Bytes octets = Tlv(0x04, {1, 2}), usage = Tlv(0x03, {0x07, 0x80});
  struct Case {
    const char* what;
    LPCSTR type;
    Bytes der;
  } cases[] = {
      {"AKI with two serials", X509_AUTHORITY_KEY_ID2, Tlv(0x30, Cat({keyId, serial, serial}))},
      {"AKI with two key ids", X509_AUTHORITY_KEY_ID2, Tlv(0x30, Cat({keyId, keyId}))},
      {"AKI out of order", szOID_AUTHORITY_KEY_IDENTIFIER2, Tlv(0x30, Cat({serial, keyId}))},
      {"key attributes with two key ids", X509_KEY_ATTRIBUTES, Tlv(0x30, Cat({octets, octets}))},
      {"key attributes with two usages", szOID_KEY_ATTRIBUTES, Tlv(0x30, Cat({octets, usage, usage}))},
      {"CRL distribution point with two names", X509_CRL_DIST_POINTS, Tlv(0x30, Tlv(0x30, Cat({dpName, dpName})))},
      {"basic constraints with two flags", X509_BASIC_CONSTRAINTS2,
       Tlv(0x30, Cat({Tlv(0x01, {0xFF}), Tlv(0x01, {0xFF})}))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(DecodeChecked(c.type, c.der, 0, c.what));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_ERROR));
  }
  // One element of each still decodes, every pointer inside the block.
  EXPECT_TRUE(DecodeChecked(X509_AUTHORITY_KEY_ID2, Tlv(0x30, Cat({keyId, serial})), 0, "AKI"));
  EXPECT_TRUE(DecodeChecked(X509_KEY_ATTRIBUTES, Tlv(0x30, Cat({octets, usage})), 0, "key attributes"));
  EXPECT_TRUE(DecodeChecked(X509_CRL_DIST_POINTS, Tlv(0x30, Tlv(0x30, dpName)), 0, "CRL DP"));

  // A certificate with two [3] extension blocks: refused by the decoder and by the context.
  DerMaterial m;
  ASSERT_TRUE(m.Make()) << "OpenSSL material";
  auto top = Elements(m.cert);
  ASSERT_EQ(top.size(), 3u);
  auto tbs = Elements(top[0]);
  ASSERT_EQ(tbs.back()[0], 0xA3);
  Bytes tbsContent;
  for (auto& e : tbs) tbsContent.insert(tbsContent.end(), e.begin(), e.end());
  tbsContent.insert(tbsContent.end(), tbs.back().begin(), tbs.back().end());
  Bytes twice = Tlv(0x30, Cat({Tlv(0x30, tbsContent), top[1], top[2]}));
  EXPECT_FALSE(DecodeChecked(X509_CERT_TO_BE_SIGNED, twice, 0, "two extension blocks"));
  EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_ERROR));
  PCCERT_CONTEXT c = c_.CertCreateCertificateContext(kEnc, twice.data(), static_cast<DWORD>(twice.size()));
  EXPECT_EQ(c, nullptr);
  if (c) {
    CheckCertContext(twice, "two extension blocks");
    c_.CertFreeCertificateContext(c);
  }
  CheckCertContext(m.cert, "certificate");
  EXPECT_FALSE(failed_);
}

// Thousands of bit flips, byte changes and truncations of a real certificate, request, CRL and
// of the extension values inside them, decoded as every structure type: each is refused with an
// error or gives a block whose pointers all lie inside it.
TEST_F(DecodeRobustTest, MutatedInputsNeverPointOutsideTheirBlock) {
  DerMaterial m;
  ASSERT_TRUE(m.Make()) << "OpenSSL material";
  std::vector<Bytes> seeds = {m.cert, m.req, m.crl};
  for (const Bytes& whole : {m.cert, m.crl}) {
    // The extensions' values: the last element of each extension.
    auto tbs = Elements(Elements(whole)[0]);
    Bytes exts = tbs.back();
    ASSERT_EQ(exts[0], 0xA3 ^ (whole == m.crl ? 0x03 : 0x00));
    for (auto& ext : Elements(Elements(exts)[0])) {
      Bytes value = Elements(ext).back();
      seeds.push_back(Bytes(value.begin() + (value[1] & 0x80 ? 2 + (value[1] & 0x7F) : 2), value.end()));
    }
    seeds.push_back(tbs[whole == m.cert ? 6 : 1]);  // a public key info / an algorithm
  }
  ASSERT_GE(seeds.size(), 12u);
  std::mt19937 rng(15);
  size_t decoded = 0, tries = 0;
  for (size_t s = 0; s < seeds.size() && !failed_; ++s) {
    const size_t rounds = s < 3 ? 600 : 150;
    for (size_t r = 0; r < rounds && !failed_; ++r) {
      Bytes x = seeds[s];
      switch (rng() % 5) {
        case 0: x.resize(rng() % x.size()); break;
        case 1: x[rng() % x.size()] = static_cast<uint8_t>(rng()); break;
        case 2: x = RepeatSomewhere(x, rng); break;
        default:
          for (int k = 0, flips = 1 + static_cast<int>(rng() % 3); k < flips; ++k)
            x[rng() % x.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
      if (x.empty()) continue;
      const std::string what = "seed " + std::to_string(s) + " mutation " + std::to_string(r);
      for (uintptr_t t : kTypes) {
        ++tries;
        decoded += DecodeChecked(reinterpret_cast<LPCSTR>(t), x, 0, what + " type " + std::to_string(t));
        if (t >= 2 && t <= 4)
          decoded += DecodeChecked(reinterpret_cast<LPCSTR>(t), x, CRYPT_DECODE_TO_BE_SIGNED_FLAG,
                                   what + " to-be-signed type " + std::to_string(t));
      }
      for (const char* t : kOidTypes) decoded += DecodeChecked(t, x, 0, what + " type " + t);
      if (s == 0) CheckCertContext(x, what);
    }
  }
  EXPECT_FALSE(failed_);
  EXPECT_GT(decoded, 0u) << "of " << tries;
}

// An enumerated value is a signed 32-bit integer both ways: a negative encoding decodes to the
// negative value, and what the encoder writes for any value decodes to it again.
TEST_F(DecodeRobustTest, EnumeratedValuesKeepTheirSign) {
  struct Case {
    Bytes der;
    int32_t value;
  } cases[] = {
      {{0x0A, 0x01, 0x00}, 0},
      {{0x0A, 0x01, 0x05}, 5},
      {{0x0A, 0x02, 0x00, 0x80}, 128},
      {{0x0A, 0x01, 0xFF}, -1},
      {{0x0A, 0x01, 0x80}, -128},
      {{0x0A, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}, INT32_MAX},
      {{0x0A, 0x04, 0xD0, 0xAE, 0x00, 0xA5}, static_cast<int32_t>(0xD0AE00A5u)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(HexOf(c.der));
    int32_t v = 0;
    DWORD n = sizeof v;
    ASSERT_TRUE(c_.CryptDecodeObject(kEnc, X509_ENUMERATED, c.der.data(), static_cast<DWORD>(c.der.size()), 0, &v, &n))
        << std::hex << plat::GetLastError();
    EXPECT_EQ(n, sizeof v);
    EXPECT_EQ(v, c.value);
    n = 0;
    ASSERT_TRUE(c_.CryptEncodeObject(kEnc, X509_ENUMERATED, &c.value, nullptr, &n));
    Bytes enc(n);
    ASSERT_TRUE(c_.CryptEncodeObject(kEnc, X509_ENUMERATED, &c.value, enc.data(), &n));
    enc.resize(n);
    EXPECT_EQ(enc, c.der);
  }
}

// A SignerInfo ends with its signature or its unauthenticated attributes. One with anything else
// after the signature is refused: an attribute added to it was written after that element,
// where no reader found it.
TEST_F(DecodeRobustTest, SignerWithElementsAfterItsSignatureTakesNoAttribute) {
  const Bytes oid = {0x06, 0x03, 0x2A, 0x03, 0x04};
  const Bytes attr = Tlv(0x30, Cat({oid, Tlv(0x31, Tlv(0x04, {'v'}))}));
  const Bytes sha256 = Tlv(0x30, Tlv(0x06, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}));
  const Bytes ecdsa = Tlv(0x30, Tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}));
  const Bytes head = Cat({Tlv(0x02, {0x01}), Tlv(0x30, Cat({Tlv(0x30, {}), Tlv(0x02, {0x05})})), sha256, ecdsa,
                          Tlv(0x04, {0x01, 0x02, 0x03})});
  auto message = [&](const Bytes& signer) {
    const Bytes data = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    const Bytes signedData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    const Bytes sd = Tlv(0x30, Cat({Tlv(0x02, {0x01}), Tlv(0x31, sha256), Tlv(0x30, data), Tlv(0x31, signer)}));
    return Tlv(0x30, Cat({signedData, Tlv(0xA0, sd)}));
  };
  struct Case {
    const char* what;
    Bytes signer;
    bool takes;
  } cases[] = {
      {"signature last", Tlv(0x30, head), true},
      {"attributes last", Tlv(0x30, Cat({head, Tlv(0xA1, attr)})), true},
      {"an integer after the signature", Tlv(0x30, Cat({head, Tlv(0x02, {0x00})})), false},
      {"an integer after the attributes", Tlv(0x30, Cat({head, Tlv(0xA1, attr), Tlv(0x02, {0x00})})), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes msg = message(c.signer);
    HCRYPTMSG m = c_.CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(c_.CryptMsgUpdate(m, msg.data(), static_cast<DWORD>(msg.size()), 1)) << std::hex << plat::GetLastError();
    Bytes added = attr;
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA add{sizeof add, 0, {static_cast<DWORD>(added.size()), added.data()}};
    EXPECT_EQ(c_.CryptMsgControl(m, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &add) != 0, c.takes);
    DWORD n = 0;
    const bool read = c_.CryptMsgGetParam(m, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &n) != 0;
    EXPECT_EQ(read, c.takes);
    if (read) {
      std::vector<uint64_t> block(n / 8 + 1);
      ASSERT_TRUE(c_.CryptMsgGetParam(m, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, block.data(), &n));
      const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(block.data());
      ASSERT_GE(attrs->cAttr, 1u);
      EXPECT_STREQ(attrs->rgAttr[attrs->cAttr - 1].pszObjId, "1.2.3.4");
    } else {
      EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_ERROR));
    }
    c_.CryptMsgClose(m);
  }
}

// A basic-constraints path length decodes to its value or is refused: a negative one and one
// beyond 32 bits have no DWORD value. Before, the first four content bytes were taken, so a long
// or negative integer read as another number, and the encoder's own 2^32-1 did not read back.
TEST_F(DecodeRobustTest, PathLengthDecodesToItsValueOrIsRefused) {
  struct Case {
    Bytes integer;
    bool decodes;
    DWORD value;
  } cases[] = {
      {{0x02, 0x01, 0x00}, true, 0},
      {{0x02, 0x01, 0x05}, true, 5},
      {{0x02, 0x02, 0x00, 0x80}, true, 128},
      {{0x02, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0xFFFFFFFFu},
      {{0x02, 0x01, 0xFF}, false, 0},
      {{0x02, 0x04, 0xCB, 0xFF, 0xF6, 0x00}, false, 0},
      {{0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(HexOf(c.integer));
    const Bytes der = Tlv(0x30, c.integer);
    CERT_BASIC_CONSTRAINTS2_INFO info{};
    DWORD n = sizeof info;
    const bool decoded =
        c_.CryptDecodeObject(kEnc, X509_BASIC_CONSTRAINTS2, der.data(), static_cast<DWORD>(der.size()), 0, &info, &n);
    ASSERT_EQ(decoded, c.decodes);
    if (!decoded) {
      EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_ERROR));
      continue;
    }
    EXPECT_TRUE(info.fPathLenConstraint);
    EXPECT_EQ(info.dwPathLenConstraint, c.value);
    n = 0;
    ASSERT_TRUE(c_.CryptEncodeObject(kEnc, X509_BASIC_CONSTRAINTS2, &info, nullptr, &n));
    Bytes enc(n);
    ASSERT_TRUE(c_.CryptEncodeObject(kEnc, X509_BASIC_CONSTRAINTS2, &info, enc.data(), &n));
    enc.resize(n);
    EXPECT_EQ(enc, der);
  }
}
