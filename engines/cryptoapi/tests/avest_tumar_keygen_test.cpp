// Keys of the Avest providers (types 420 to 423) and the renewal of Avest and Tumar CSP (type 25)
// keys: the requests pass OpenSSL's verification and carry the extensions of their provider
// family in order; the Avest key identifier is the provider's keyed hash of the public key.
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "avest_extensions.h"
#include "capi2_h.h"
#include "capi_codec.h"
#include "ce_capi2.h"
#include "framework/base64.h"
#include "key_export.h"
#include "key_generation.h"
#include "key_regeneration.h"
#include "platform/text.h"
#include "rekey_certificate.h"
#include "request_content.h"
#include "request_oids.h"
#include "testsupport/temp_folder.h"
#include "worker_threads.h"
#include "testsupport/shell.h"

namespace zrs {
namespace {

using testsupport::ShellOutput;

// Runs key generation and renewal against the Avest and Tumar providers and examines the requests
// from outside, with OpenSSL and its command line tool. A test opens a provider with Open, makes
// keys, then checks the request's signature, the order and bytes of its extensions, and the
// containers the provider now has. Renewal tests first call MakeCurrentCertificate, which writes
// current.cer and points ident_ at it; that file and ident_ carry over from one renewal to the
// next. The helpers reuse fixed file names in the temporary folder, so each call replaces the file
// of the one before.
constexpr const char16_t* kAvest = u"Avest CSP";
constexpr const char16_t* kTumar = u"Tumar CSP";
constexpr const char* kGost2012Sign = "1.2.643.7.1.1.3.2";
constexpr const char* kGost2001Sign = "1.2.643.2.2.3";


std::string Hex(const std::string& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

struct TReqExtension {
  std::string oid;
  bool critical;
  std::string value;
};

class AvestTumar : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZRS_CAPI_HOME", (tmp_.Path() + "/capi").c_str(), 1);
    // Gives the two provider names their type numbers; the tests assert 420 and 25 after opening
    // them.
    tmp_.Write("capi/capi.ini", "[Providers]\nAvest CSP=420\nTumar CSP=25\n");
  }
  void TearDown() override {
    // The library object goes before the cache it may still use is freed.
    dll_.reset();
    FreeCryptoAPICache();
  }
  // Replaces the open provider. A reference from an earlier call dangles afterwards, and
  // ContainerExists then asks the new provider.
  TCryptoAPI20_DLL& Open(const char16_t* provider) {
    dll_ = std::make_unique<TCryptoAPI20_DLL>(provider);
    return *dll_;
  }

  static TKeyGenParameters Params(const char* signAlg) {
    TKeyGenParameters kg;
    kg.KeyLength = 512;
    kg.CN = u"Иванов Пётр";
    kg.O = u"ООО Ромашка";
    kg.E = u"ivanov@example.ru";
    kg.RequestType = signAlg;
    // Client authentication and e-mail protection, which OpenSSL prints as words in the text
    // output.
    kg.aKeyUsageOIDs = "1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4";
    return kg;
  }

  std::string SaveRequest(const std::string& b64) {
    tmp_.Write("r.pem", "-----BEGIN CERTIFICATE REQUEST-----\n" + b64 + "\n-----END CERTIFICATE REQUEST-----\n");
    return tmp_.Path() + "/r.pem";
  }
  bool Verifies(const std::string& b64) {
    int st = -1;
    // Both the exit status and the printed words have to agree, so that a tool which reports a bad
    // signature but still exits with 0 does not count as success.
    std::string out = ShellOutput("openssl req -engine gost -in " + SaveRequest(b64) + " -noout -verify", &st);
    return st == 0 && out.find("verify OK") != std::string::npos;
  }
  std::string Text(const std::string& b64) {
    // Without -esc_msb the Cyrillic subject would be printed as escape sequences, and the
    // comparison with plain UTF-8 text would fail.
    return ShellOutput("openssl req -engine gost -in " + SaveRequest(b64) + " -noout -text -nameopt RFC2253,-esc_msb");
  }
  std::string Asn1(const std::string& der) {
    tmp_.Write("v.der", der);
    return ShellOutput("openssl asn1parse -inform DER -i -in " + tmp_.Path() + "/v.der");
  }

  // The extensions of the request's extension request, in order, and its attribute OIDs.
  static std::vector<TReqExtension> Extensions(const std::string& b64, std::vector<std::string>* attrs = nullptr,
                                               std::string* publicKeyBits = nullptr) {
    std::vector<uint8_t> der = DecodeBase64(b64);
    const unsigned char* p = der.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, long(der.size()));
    std::vector<TReqExtension> out;
    // A request that cannot be parsed gives an empty list, which is why callers check the size
    // before they index into it.
    if (!req) return out;
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
      X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
      char oid[80];
      // The final 1 asks for the dotted number even where OpenSSL knows a name for the OID.
      OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(e), 1);
      ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
      out.push_back({oid, X509_EXTENSION_get_critical(e) != 0,
                     std::string(reinterpret_cast<const char*>(v->data), size_t(v->length))});
    }
    // X509_REQ_get_extensions hands over a stack of its own, so it is freed here, apart from the
    // request.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    for (int i = 0; attrs && i < X509_REQ_get_attr_count(req); ++i) {
      char oid[80];
      OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(X509_REQ_get_attr(req, i)), 1);
      attrs->push_back(oid);
    }
    if (publicKeyBits) {
      const unsigned char* pk = nullptr;
      int len = 0;
      // The key bytes still belong to the request, so they are copied out before it is freed.
      X509_PUBKEY_get0_param(nullptr, &pk, &len, nullptr, X509_REQ_get_X509_PUBKEY(req));
      publicKeyBits->assign(reinterpret_cast<const char*>(pk), size_t(len));
    }
    X509_REQ_free(req);
    return out;
  }
  static std::vector<std::string> Oids(const std::vector<TReqExtension>& exts) {
    std::vector<std::string> o;
    // A trailing "!" marks a critical extension, so one comparison of lists checks order, OIDs and
    // critical flags together.
    for (auto& e : exts) o.push_back(e.oid + (e.critical ? "!" : ""));
    return o;
  }

  bool ContainerExists(const std::u16string& name) {
    std::vector<std::u16string> names;
    EXPECT_EQ(ListProviderContainerNames(*dll_, names), 0);
    for (auto& n : names)
      if (n == name) return true;
    return false;
  }

  // The current certificate (rekey_certificate.h) with a directory name, as current.cer.
  void MakeCurrentCertificate(const std::u16string& container, DWORD spec, const char* signAlg,
                              std::u16string_view title = u"3") {
    std::string der;
    rekeytest::MakeRekeyCertificate(*dll_, container, spec, signAlg, Params(signAlg), true, der, nullptr, title);
    ASSERT_FALSE(der.empty());
    tmp_.Write("current.cer", der);
    ident_.aUIDLocation = u"2.5.4.3";
    ident_.aCurrentUserCertificate = plat::Utf8ToUtf16(tmp_.Path() + "/current.cer");
  }

  testsupport::TTempFolder tmp_{"winprov_avest"};
  std::unique_ptr<TCryptoAPI20_DLL> dll_;
  TPubKeyIdentifiers ident_;
};

TEST_F(AvestTumar, AvestKeyRequestCarriesTheAvestExtensionsInOrder) {
  TCryptoAPI20_DLL& dll = Open(kAvest);
  ASSERT_EQ(dll.FProviderType, 420u);
  TKeyGenParameters kg = Params(kGost2012Sign);
  kg.aSecretKeyUsages = u"digitalSignature;KeyEncipherment";
  // The blanks around the period have to be ignored; the encoded dates are checked further down.
  kg.PKPeriod = u" 01-02-26 10:00:00 - 01-02-27 10:00:00 ";
  kg.PPKPeriod = u"02-03-26 11:30:00 - 02-03-28 11:30:00";
  kg.BKart = u"Карта";
  // An old token identifier must be cleared by the call, not passed on to the caller.
  kg.TokenID = "stale";
  std::string request;
  // Device number 17 is appended to the fixed name, so the container is called "Avest1 17". The
  // same number shows up in the alternative name.
  ASSERT_EQ(GenerateNewKeys(dll, kg, 17, request, u"FIXED_NAME:Avest1", 0), 0);
  EXPECT_TRUE(ContainerExists(u"Avest1 17"));
  EXPECT_EQ(kg.TokenID, "");
  EXPECT_TRUE(Verifies(request)) << Text(request);
  std::vector<std::string> attrs;
  std::string publicKey;
  auto exts = Extensions(request, &attrs, &publicKey);
  EXPECT_EQ(attrs, std::vector<std::string>{"1.2.840.113549.1.9.14"});
  EXPECT_EQ(Oids(exts), (std::vector<std::string>{"2.5.29.17", "2.5.29.37", "2.5.29.15!", "2.5.29.14",
                                                  kOidAvestPeriod1Ext, kOidAvestPeriod2Ext, kOidAvestCardExt}));
  ASSERT_EQ(exts.size(), 7u);
  // The device number as other name 2.5.4.12.
  std::string san = Asn1(exts[0].value);
  EXPECT_NE(san.find(":title"), std::string::npos) << san;
  EXPECT_NE(san.find("PRINTABLESTRING   :17"), std::string::npos) << san;
  std::string text = Text(request);
  EXPECT_NE(text.find("TLS Web Client Authentication, E-mail Protection"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
  // The key identifier: 20 bytes of the provider's keyed hash of the public key's BIT STRING.
  ASSERT_EQ(exts[3].value.size(), 22u);
  EXPECT_EQ(exts[3].value.substr(0, 2), std::string("\x04\x14"));
  // Rebuilds the DER BIT STRING by hand: tag 3, the length, a zero for no unused bits, then the
  // key. The length includes that zero byte and has to fit the one-byte form, so the key must stay
  // below 127 bytes, as the next line asserts.
  tmp_.Write("bits.der", std::string("\x03", 1) + char(publicKey.size() + 1) + std::string(1, '\0') + publicKey);
  ASSERT_LT(publicKey.size(), 127u);
  std::string iv(reinterpret_cast<const char*>(kAvestSkiInitVector), sizeof kAvestSkiInitVector);
  std::string mac = ShellOutput("openssl dgst -engine gost -md_gost12_256 -mac hmac -macopt hexkey:" + Hex(iv) + " -r " +
                       tmp_.Path() + "/bits.der");
  // With -r the tool prints the hash, a blank, a star and the file name. The 64 hex digits before
  // the blank are the 32-byte hash, and the first 40 of them are the 20 bytes kept as key
  // identifier.
  size_t star = mac.find(" *");
  ASSERT_TRUE(star != std::string::npos && star >= 64) << mac;
  EXPECT_EQ(mac.substr(star - 64, 40), Hex(exts[3].value.substr(2))) << mac;
  // The validity periods and the card form.
  // Private-key usage periods: [0] and [1] GeneralizedTime, as the key-attributes extension has them.
  std::string p1 = Asn1(exts[4].value), card = Asn1(exts[6].value);
  EXPECT_NE(p1.find("cont [ 1 ]"), std::string::npos) << p1;
  // Tag 0x80 is field [0], the start, and 0x0F its length of 15 characters. The literal is split
  // because the digits of the year would otherwise be read as part of the hex escape.
  EXPECT_NE(exts[4].value.find("\x80\x0F" "20260201100000Z"), std::string::npos);
  EXPECT_NE(exts[4].value.find("\x81\x0F" "20270201100000Z"), std::string::npos);
  EXPECT_NE(exts[5].value.find("\x80\x0F" "20260302113000Z"), std::string::npos);
  EXPECT_NE(exts[5].value.find("\x81\x0F" "20280302113000Z"), std::string::npos);
  EXPECT_NE(card.find("BMPSTRING"), std::string::npos) << card;
  // Skips tag and length; the rest is the card text in big-endian UTF-16, two bytes for each of
  // its five letters.
  EXPECT_EQ(exts[6].value.substr(2), std::string("\x04\x1A\x04\x30\x04\x40\x04\x42\x04\x30", 10));

  // The same container again: NTE_EXISTS before anything is made.
  kg.BKart.clear();
  EXPECT_EQ(GenerateNewKeys(dll, kg, 17, request, u"FIXED_NAME:Avest1", 0), kCapiNteExists);
  EXPECT_EQ(request, "");
}

TEST_F(AvestTumar, AvestFailuresComeBeforeTheContainerAndTumarRefusesFirstKeys) {
  TCryptoAPI20_DLL& dll = Open(kAvest);
  struct Case {
    const char* what;
    void (*change)(TKeyGenParameters&);
    int32_t code;
  } cases[] = {
      {"period text", [](TKeyGenParameters& kg) { kg.PKPeriod = u"31-02-26 10:00:00 - 01-02-27 10:00:00"; }, 70},
      {"key usage", [](TKeyGenParameters& kg) { kg.aSecretKeyUsages = u"digitalSignature;"; }, kCapiBadKeyUsage},
      {"no extended key usage", [](TKeyGenParameters& kg) { kg.aKeyUsageOIDs.clear(); }, kCapiEmptyList},
  };
  for (const Case& c : cases) {
    TKeyGenParameters kg = Params(kGost2012Sign);
    c.change(kg);
    // Starts with old text to show that a failed call empties the output.
    std::string request = "old";
    EXPECT_EQ(GenerateNewKeys(dll, kg, 5, request, u"FIXED_NAME:Bad", 0), c.code) << c.what;
    EXPECT_EQ(request, "");
    EXPECT_FALSE(ContainerExists(u"Bad 5")) << c.what;
  }
  // "TITLE" names the container after the common name (there is no UID to name it by).
  TKeyGenParameters kg = Params(kGost2012Sign);
  std::string request;
  ASSERT_EQ(GenerateNewKeys(dll, kg, 0, request, u"TITLE", 0), 0);
  std::vector<std::u16string> names;
  ASSERT_EQ(ListProviderContainerNames(dll, names), 0);
  // Exactly one container also proves that the three failed cases above left nothing behind.
  ASSERT_EQ(names.size(), 1u);
  // The surname from the common name, in Latin capitals, starts the container name; rfind at
  // position 0 tests for a prefix.
  EXPECT_EQ(names[0].rfind(u"IVANOV (", 0), 0u) << plat::Utf16ToUtf8(names[0]);
  EXPECT_TRUE(Verifies(request));

  // From here on the reference to the Avest object must not be used, since Open has replaced it.
  TCryptoAPI20_DLL& tumar = Open(kTumar);
  ASSERT_EQ(tumar.FProviderType, 25u);
  // The parameters are the ones that just succeeded with Avest, so the refusal comes from the
  // provider and not from the request.
  EXPECT_EQ(GenerateNewKeys(tumar, kg, 0, request, u"FIXED_NAME:T", 0), kCapiTumarRefused);
  EXPECT_FALSE(ContainerExists(u"T"));
}

TEST_F(AvestTumar, AvestRenewalTakesTheNextFreeContainer) {
  TCryptoAPI20_DLL& dll = Open(kAvest);
  TKeyGenParameters first = Params(kGost2012Sign);
  std::string request;
  ASSERT_EQ(GenerateNewKeys(dll, first, 3, request, u"FIXED_NAME:Old", 0), 0);
  MakeCurrentCertificate(u"Old 3", AT_KEYEXCHANGE, kGost2012Sign);
  ident_.aContainerNameLocation = u"FIXED_NAME:New";
  // Both rounds ask for the name "New". The first gets it with device number 0; the second finds
  // it taken, moves on to number 1 and makes "New 1".
  for (const char* device : {"0", "1"}) {
    TKeyGenParameters kg;
    kg.KeyLength = 512;
    kg.RequestType = kGost2012Sign;
    kg.aKeyUsageOIDs = "1.3.6.1.5.5.7.3.2";
    kg.BKart = u"Карта";
    std::u16string report = u"stale";
    ASSERT_EQ(GenerateNewKeysForCurrentUser(dll, u"Иванов Пётр", kg, ident_, 5, 60, false, request, report), 0);
    EXPECT_TRUE(ContainerExists(std::string(device) == "0" ? u"New" : u"New 1")) << device;
    EXPECT_EQ(report, u"");
    EXPECT_TRUE(Verifies(request));
    std::string text = Text(request);
    // No names are set in kg, so the whole subject has to come from the current certificate.
    EXPECT_NE(text.find("Subject: CN=Иванов Пётр,O=ООО Ромашка,emailAddress=ivanov@example.ru"), std::string::npos)
        << text;
    auto exts = Extensions(request);
    // The key usage of the current certificate; the device number as the only alternative name.
    EXPECT_EQ(Oids(exts), (std::vector<std::string>{"2.5.29.17", "2.5.29.37", "2.5.29.15!", "2.5.29.14",
                                                    kOidAvestCardExt}));
    ASSERT_FALSE(exts.empty());
    std::string san = Asn1(exts[0].value);
    EXPECT_NE(san.find(std::string("PRINTABLESTRING   :") + device), std::string::npos) << san;
    // The e-mail address is in the subject, but an Avest renewal does not carry it into the
    // alternative names.
    EXPECT_EQ(san.find("ivanov@example.ru"), std::string::npos) << san;
  }
  // The renewed certificate matches the key of "New"; an Avest container keeps no certificate.
  MakeCurrentCertificate(u"New", AT_KEYEXCHANGE, kGost2012Sign, u"0");
  std::string renewed = testsupport::ReadAll(tmp_.Path() + "/current.cer");
  EXPECT_EQ(CheckNewKeyReady(dll, renewed.data(), uint32_t(renewed.size()), ident_, false), 0);
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(dll.Advapi()->CryptAcquireContext(&prov, u"New", kAvest, 420, 0));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(dll.Advapi()->CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  DWORD n = 0;
  // The key itself opens, so this failure means that no certificate is stored with it.
  EXPECT_FALSE(dll.Advapi()->CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &n, 0));
  dll.Advapi()->CryptDestroyKey(key);
  dll.Advapi()->CryptReleaseContext(prov, 0);
}

TEST_F(AvestTumar, TumarRenewalKeepsTheNamesInAProfileContainer) {
  TCryptoAPI20_DLL& dll = Open(kTumar);
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  // The starting key is made directly through the provider, because GenerateNewKeys refuses first
  // keys for Tumar.
  ASSERT_TRUE(a.CryptAcquireContext(&prov, u"Old", kTumar, 25, CRYPT_NEWKEYSET));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(a.CryptGenKey(prov, AT_SIGNATURE, 0, &key));
  a.CryptDestroyKey(key);
  a.CryptReleaseContext(prov, 0);
  MakeCurrentCertificate(u"Old", AT_SIGNATURE, kGost2001Sign);

  struct Case {
    const char16_t* location;
    std::u16string container;  // empty: "profile://IVANOV (...)"
    std::string title;
  } cases[] = {{u"FIXED_NAME:New", u"profile://New", "PRINTABLESTRING   :0"},
               {u"TITLE", u"", "PRINTABLESTRING   :IVANOV ("}};
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16ToUtf8(c.location));
    ident_.aContainerNameLocation = c.location;
    TKeyGenParameters kg;
    kg.KeyLength = 512;
    kg.RequestType = kGost2001Sign;
    kg.Period = 30;
    kg.aKeyUsageOIDs = "1.3.6.1.5.5.7.3.2";
    kg.aEnrollCertType = u"Шаблон";
    std::string request;
    std::u16string report;
    ASSERT_EQ(GenerateNewKeysForCurrentUser(dll, u"Иванов Пётр", kg, ident_, 5, 60, false, request, report), 0);
    EXPECT_TRUE(Verifies(request)) << Text(request);
    // The report starts with the common name here, while the Avest renewal above left it empty.
    EXPECT_EQ(report.rfind(u"CN=Иванов Пётр\r\n", 0), 0u);
    std::vector<std::string> attrs;
    auto exts = Extensions(request, &attrs);
    // Both attributes (a DER SET puts them in the order of their encodings).
    std::sort(attrs.begin(), attrs.end());
    EXPECT_EQ(attrs, (std::vector<std::string>{"1.2.840.113549.1.9.14", "1.3.6.1.4.1.311.2.1.14"}));
    EXPECT_EQ(Oids(exts), (std::vector<std::string>{"2.5.29.17", "2.5.29.14", "2.5.29.2", "2.5.29.15!",
                                                    "1.3.6.1.4.1.311.20.2!"}));
    ASSERT_EQ(exts.size(), 5u);
    // The e-mail and directory names stay; the title entry is new and is the last one.
    const std::string& sanDer = exts[0].value;
    std::string san = Asn1(sanDer);
    EXPECT_NE(san.find("BMPSTRING"), std::string::npos) << san;
    // MakeCurrentCertificate used title 3, so this would be the old entry surviving next to the
    // new one.
    EXPECT_EQ(san.find("PRINTABLESTRING   :3"), std::string::npos) << san;
    EXPECT_NE(san.find(c.title), std::string::npos) << san;
    const size_t email = sanDer.find("\x81\x11ivanov@example.ru");
    EXPECT_NE(email, std::string::npos);
    EXPECT_LT(email, sanDer.find("\x06\x03\x55\x04\x0C"));
    // The same four identifier bytes are expected in both rounds although each makes a new key, so
    // this value is not a hash of that key.
    EXPECT_EQ(exts[1].value, std::string("\x04\x04\xDE\xAD\xBE\xEF"));
    // Tag 0x1E is a BMPString and 0x0C its length: the six letters of the template name at two
    // bytes each.
    EXPECT_EQ(exts[4].value, std::string("\x1E\x0C\x04\x28\x04\x30\x04\x31\x04\x3B\x04\x3E\x04\x3D", 14));
    // The key is a signature key of a "profile://" container.
    std::vector<std::u16string> names;
    ASSERT_EQ(ListProviderContainerNames(dll, names), 0);
    std::u16string made;
    for (auto& n : names)
      if (n.rfind(u"profile://", 0) == 0 && (c.container.empty() ? n.find(u"IVANOV (") == 10 : n == c.container))
        made = n;
    ASSERT_NE(made, u"");
    ASSERT_TRUE(a.CryptAcquireContext(&prov, made.c_str(), kTumar, 25, 0));
    EXPECT_TRUE(a.CryptGetUserKey(prov, AT_SIGNATURE, &key));
    a.CryptDestroyKey(key);
    // An Avest key was opened as AT_KEYEXCHANGE above; a Tumar container must hold the signature
    // key alone.
    EXPECT_FALSE(a.CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    a.CryptReleaseContext(prov, 0);
  }

  // The renewed certificate opens its key through the profile name and is kept with it.
  ident_.aContainerNameLocation = u"FIXED_NAME:New";
  MakeCurrentCertificate(u"profile://New", AT_SIGNATURE, kGost2001Sign, u"0");
  std::string renewed = testsupport::ReadAll(tmp_.Path() + "/current.cer");
  EXPECT_EQ(CheckNewKeyReady(dll, renewed.data(), uint32_t(renewed.size()), ident_, false), 0);
  ASSERT_TRUE(a.CryptAcquireContext(&prov, u"profile://New/?sn=4321", kTumar, 25, 0));
  ASSERT_TRUE(a.CryptGetUserKey(prov, AT_SIGNATURE, &key));
  DWORD n = 0;
  EXPECT_TRUE(a.CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &n, 0));
  // The stored size equals the size of current.cer, which shows that CheckNewKeyReady put the
  // certificate with the key.
  EXPECT_EQ(n, renewed.size());
  a.CryptDestroyKey(key);
  a.CryptReleaseContext(prov, 0);

  // A Tumar container stays after a failure: one attempt, no deletion.
  ident_.aContainerNameLocation = u"FIXED_NAME:Failed";
  TKeyGenParameters kg;
  kg.KeyLength = 512;
  // An unknown signature OID makes the call fail only after the container exists, as the next
  // checks show.
  kg.RequestType = "1.2.3.4";
  std::string request;
  std::u16string report;
  EXPECT_NE(GenerateNewKeysForCurrentUser(dll, u"Иванов Пётр", kg, ident_, 5, 60, false, request, report), 0);
  EXPECT_TRUE(ContainerExists(u"profile://Failed"));
  // The container left by the first attempt blocks its name. Unlike Avest, Tumar does not go on to
  // a next number, so the repeat reports that the name exists.
  EXPECT_EQ(GenerateNewKeysForCurrentUser(dll, u"Иванов Пётр", kg, ident_, 5, 60, false, request, report),
            kCapiNteExists);
}

}  // namespace
}  // namespace zrs
