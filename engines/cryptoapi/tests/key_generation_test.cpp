// Key generation in provider containers: the requests pass OpenSSL's verification and carry the
// subject, extensions and attributes built from the parameters; container names, disk keys,
// reader-prefixed token containers and the failures that stop a generation.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "capi2_h.h"
#include "capi_identities.h"
#include "ce_capi2.h"
#include "framework/base64.h"
#include "framework/rgen_util.h"
#include "key_export.h"
#include "key_generation.h"
#include "platform/text.h"
#include "request_oids.h"
#include "operation_callbacks.h"
#include "testsupport/temp_folder.h"
#include "token_id.h"
#include "worker_threads.h"
#include "testsupport/shell.h"

namespace zrs {
namespace {

using testsupport::ShellOutput;

using capitest::kRsaFullProvider;

plat::BOOL32 ZRS_STDCALL GoodPassword(const char16_t*, char16_t* buf, int32_t size) {
  std::u16string p = u"Пароль-1";
  if (size <= int32_t(p.size())) return 0;
  std::copy(p.begin(), p.end(), buf);
  buf[p.size()] = 0;
  return 1;
}
plat::BOOL32 ZRS_STDCALL EmptyPassword(const char16_t*, char16_t* buf, int32_t) {
  buf[0] = 0;
  return 1;
}
int32_t ZRS_STDCALL RefuseSubject(int32_t, const char16_t*) { return 1; }

class KeyGen : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZRS_CAPI_HOME", (tmp_.Path() + "/capi").c_str(), 1);
    setenv("ZRS_PKCS11_HOME", (tmp_.Path() + "/p11").c_str(), 1);
    tmp_.Write("capi/capi.ini",
               "[Readers]\neToken 1=ETOKEN_00001A2\neToken 3=ETOKEN\n"
               "[Providers]\nGOST R 34.10-2001 eToken CSP=80\n");
    tmp_.Write("p11/slots.conf",
               "[slot]\nreader = eToken 0\nserial = 0000A1B2C3D4\n"
               "[slot]\nreader = eToken 1\nserial = 00001A2\n");
    Lend({nullptr, GoodPassword, nullptr});
  }
  void TearDown() override {
    scope_.reset();
    FreeCryptoAPICache();
  }
  // The callbacks an engine operation would lend.
  void Lend(const TOperationCallbacks& cb) {
    scope_.reset();
    scope_ = std::make_unique<TOperationCallbackScope>(cb);
  }
  std::unique_ptr<TOperationCallbackScope> scope_;

  static TKeyGenParameters Params(bool gost) {
    TKeyGenParameters kg;
    kg.KeyLength = gost ? 512 : 1024;
    kg.CN = u"Иванов Пётр";
    kg.C = u"RU";
    kg.O = u"ООО Ромашка";
    kg.E = u"ivanov@example.ru";
    kg.INN = u"123456789012";
    kg.RequestType = gost ? "1.2.643.7.1.1.3.2" : "1.2.840.113549.1.1.5";
    kg.Period = 365;
    kg.aSecretKeyUsages = u"digitalSignature;KeyEncipherment";
    kg.aKeyUsageOIDs = "1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4";
    kg.aSMIMECapabilities = u"1.2.840.113549.3.7";
    kg.aCertificateTemplate = u"1.2.643.1.2.3(100.5);1";
    return kg;
  }

  // The request as a PEM file; its `openssl req -text` and `asn1parse` texts.
  std::string SaveRequest(const std::string& b64, const std::string& name) {
    tmp_.Write(name, "-----BEGIN CERTIFICATE REQUEST-----\n" + b64 + "\n-----END CERTIFICATE REQUEST-----\n");
    return tmp_.Path() + "/" + name;
  }
  // `openssl asn1parse -i -dump` of the value of a request extension, or of an attribute.
  std::string DumpValue(const std::string& b64, const char* oid, bool attribute = false) {
    std::vector<uint8_t> der = DecodeBase64(b64);
    const unsigned char* p = der.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, long(der.size()));
    if (!req) return "no request";
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    std::string value;
    if (attribute) {
      int i = X509_REQ_get_attr_by_OBJ(req, obj, -1);
      ASN1_TYPE* t = i >= 0 ? X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(req, i), 0) : nullptr;
      if (t && t->type == V_ASN1_SEQUENCE)
        value.assign(reinterpret_cast<const char*>(t->value.sequence->data), size_t(t->value.sequence->length));
    } else {
      STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
      int i = X509v3_get_ext_by_OBJ(exts, obj, -1);
      if (i >= 0) {
        ASN1_OCTET_STRING* d = X509_EXTENSION_get_data(X509v3_get_ext(exts, i));
        value.assign(reinterpret_cast<const char*>(d->data), size_t(d->length));
      }
      sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
    ASN1_OBJECT_free(obj);
    X509_REQ_free(req);
    if (value.empty()) return "absent";
    tmp_.Write("value.der", value);
    return ShellOutput("openssl asn1parse -inform DER -i -dump -in " + tmp_.Path() + "/value.der");
  }
  static std::string Engine(bool gost) { return gost ? "-engine gost " : ""; }

  bool ContainerExists(TCryptoAPI20_DLL& dll, const std::u16string& name) {
    std::vector<std::u16string> names;
    EXPECT_EQ(ListProviderContainerNames(dll, names), 0);
    for (auto& n : names)
      if (n == name) return true;
    return false;
  }

  testsupport::TTempFolder tmp_{"winprov_keygen"};
};

TEST_F(KeyGen, RequestsOfRsaAndGostKeysPassOpenSslWithTheirContent) {
  for (bool gost : {false, true}) {
    SCOPED_TRACE(gost ? "GOST 2012" : "RSA");
    TCryptoAPI20_DLL dll(gost ? capitest::kGost.provider : kRsaFullProvider);
    TKeyGenParameters kg = Params(gost);
    std::string request;
    ASSERT_EQ(GenerateNewKeys(dll, kg, gost ? 16 : 15, request, u"CN", 0), 0);
    // Lines of 76 characters joined by CR LF, none after the last.
    size_t pos = 0, next;
    while ((next = request.find("\r\n", pos)) != std::string::npos) {
      EXPECT_EQ(next - pos, 76u);
      pos = next + 2;
    }
    EXPECT_LE(request.size() - pos, 76u);
    EXPECT_NE(request.substr(request.size() - 2), "\r\n");
    std::string file = SaveRequest(request, gost ? "g.pem" : "r.pem");
    int st = -1;
    std::string verify = ShellOutput("openssl req " + Engine(gost) + "-in " + file + " -noout -verify", &st);
    EXPECT_EQ(st, 0) << verify;
    std::string text = ShellOutput("openssl req " + Engine(gost) + "-in " + file + " -noout -text -nameopt RFC2253,-esc_msb");
    EXPECT_NE(text.find("Subject: CN=Иванов Пётр,INN=123456789012,O=ООО Ромашка,C=RU,emailAddress=ivanov@example.ru"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
    // The extended key usage travels as attribute 1.3.6.1.4.1.311.2.1.14 holding one extension.
    std::string eku = DumpValue(request, "1.3.6.1.4.1.311.2.1.14", true);
    EXPECT_NE(eku.find(":X509v3 Extended Key Usage"), std::string::npos) << eku;
    std::string ekuValue = DumpValue(request, "2.5.29.37");
    EXPECT_EQ(ekuValue, "absent");
    std::string tmpl = DumpValue(request, "1.3.6.1.4.1.311.21.7");
    EXPECT_NE(tmpl.find(":1.2.643.1.2.3"), std::string::npos) << tmpl;
    EXPECT_NE(tmpl.find("INTEGER           :64"), std::string::npos) << tmpl;  // 100
    EXPECT_NE(tmpl.find("INTEGER           :05"), std::string::npos) << tmpl;
    EXPECT_NE(text.find("1.3.6.1.4.1.311.21.7: critical"), std::string::npos) << text;
    std::string smime = DumpValue(request, "1.2.840.113549.1.9.15");
    EXPECT_NE(smime.find(":des-ede3-cbc"), std::string::npos) << smime;
    std::string attrs = DumpValue(request, "2.5.29.2");
    // Key identifier, the usage bits (0 unused bits) and the private-key usage period.
    EXPECT_NE(attrs.find("BIT STRING        \n      0000 - 00 a0"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("cont [ 0 ]"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("cont [ 1 ]"), std::string::npos) << attrs;
    // The key stays in the container named by the UID and the device number.
    EXPECT_TRUE(ContainerExists(dll, gost ? u"Иванов Пётр 16" : u"Иванов Пётр 15"));
  }
}

TEST_F(KeyGen, ExtensionValuesDecodeToTheParameters) {
  TCryptoAPI20_DLL dll(kRsaFullProvider);
  TKeyGenParameters kg = Params(false);
  kg.aSecretKeyUsages = u"nonRepudiation";
  kg.aCertificateTemplate = u"1.2.643.1.2.3";
  std::string request;
  ASSERT_EQ(GenerateNewKeys(dll, kg, 7, request, u"FIXED_NAME:Fixed", 0), 0);
  std::string file = SaveRequest(request, "x.pem");
  // The title entry: other name 2.5.4.12 with the device number as a PrintableString.
  std::string alt = DumpValue(request, "2.5.29.17");
  EXPECT_NE(alt.find(":title"), std::string::npos) << alt;
  EXPECT_NE(alt.find("PRINTABLESTRING   :7"), std::string::npos) << alt;
  // The key identifier of the key attributes: "Fixed 7" in UTF-16.
  std::string attrs = DumpValue(request, "2.5.29.2");
  EXPECT_NE(attrs.find("46 00 69 00 78 00 65 00-64 00 20 00 37 00"), std::string::npos) << attrs;
  // Key usage nonRepudiation (0x40): one byte with its six unused bits, as DER wants it.
  std::string ku = DumpValue(request, "2.5.29.15");
  EXPECT_NE(ku.find("0000 - 06 40"), std::string::npos) << ku;
  std::string tmpl = DumpValue(request, "1.3.6.1.4.1.311.21.7");
  EXPECT_NE(tmpl.find("INTEGER           :01"), std::string::npos) << tmpl;
  EXPECT_NE(tmpl.find("INTEGER           :00"), std::string::npos) << tmpl;
  // Template 1.2.643.1.2.3, major 1, minor 0, not critical.
  std::string text = ShellOutput("openssl req -in " + file + " -noout -text");
  EXPECT_NE(text.find("Non Repudiation"), std::string::npos) << text;
  EXPECT_TRUE(ContainerExists(dll, u"Fixed 7"));
}

TEST_F(KeyGen, ContainerNameRules) {
  TCryptoAPI20_DLL dll(kRsaFullProvider);
  struct Case {
    std::u16string location;
    int32_t device, iterator;
    std::u16string container;
  } cases[] = {
      {u"FIXED_NAME:Bare", 0, 0, u"Bare"},
      {u"FIXED_NAME:Numbered", 15, 0, u"Numbered 15"},
      {u"Ktr_NAME:Ktr", 0, 0, u"Ktr"},
      {u"FIXED_NAME:Subject", 17, 1, u"Subject 17"},
  };
  for (const Case& c : cases) {
    TKeyGenParameters kg = Params(false);
    std::string request;
    EXPECT_EQ(GenerateNewKeys(dll, kg, c.device, request, c.location, c.iterator), 0) << plat::Utf16ToUtf8(c.location);
    EXPECT_TRUE(ContainerExists(dll, c.container)) << plat::Utf16ToUtf8(c.container);
    if (c.iterator == 1) {
      // The device number went into the subject (unstructuredName), not into the title entry.
      std::string text = ShellOutput("openssl req -in " + SaveRequest(request, "i.pem") + " -noout -subject -nameopt RFC2253");
      EXPECT_NE(text.find("unstructuredName=17"), std::string::npos) << text;
    }
  }
  // "TITLE": the transliterated first word and the time; the key identifier begins with a blank.
  TKeyGenParameters kg = Params(false);
  std::string request;
  ASSERT_EQ(GenerateNewKeys(dll, kg, 0, request, u"TITLE", 0), 0);
  std::vector<std::u16string> names;
  ListProviderContainerNames(dll, names);
  bool found = false;
  for (auto& n : names) found = found || n.rfind(u"IVANOV (", 0) == 0;
  EXPECT_TRUE(found);
  std::string attrs = DumpValue(request, "2.5.29.2");
  EXPECT_NE(attrs.find("20 00 49 00 56 00 41 00-4e 00 4f 00 56 00"), std::string::npos) << attrs;
}

TEST_F(KeyGen, TransliteratedNameFromTheCommonName) {
  std::tm t{};
  t.tm_mday = 16, t.tm_mon = 11, t.tm_year = 126, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 7;
  EXPECT_EQ(MakeNameFromCNAt(u"Иванов Пётр", t), u"IVANOV (16-12-2026 09-05-07)");
  EXPECT_EQ(MakeNameFromCNAt(u"Petrov", t), u"PETROV (16-12-2026 09-05-07)");
  // A blank among the first three characters keeps the whole name.
  EXPECT_EQ(MakeNameFromCNAt(u"Ли Щукин", t), u"LI SHCUKIN (16-12-2026 09-05-07)");
  EXPECT_EQ(MakeNameFromCNAt(u"Жуков", t), u"GHUKOV (16-12-2026 09-05-07)");
}

TEST_F(KeyGen, FailuresStopBeforeOrAfterTheContainer) {
  TCryptoAPI20_DLL gost(capitest::kGost.provider);
  TKeyGenParameters kg = Params(true);
  kg.KeyLength = 2048;
  std::string request;
  EXPECT_EQ(GenerateNewKeys(gost, kg, 0, request, u"FIXED_NAME:Long", 0), kCapiBadKeyLength);
  EXPECT_FALSE(ContainerExists(gost, u"Long"));

  TCryptoAPI20_DLL rsa(kRsaFullProvider);
  kg = Params(false);
  kg.KeyLength = 2048;  // any length on an RSA provider
  EXPECT_EQ(GenerateNewKeys(rsa, kg, 0, request, u"FIXED_NAME:Rsa2048", 0), 0);
  // The RSA and AES provider (type 24) takes the lengths of the other RSA providers.
  TCryptoAPI20_DLL aes(u"Microsoft Enhanced RSA and AES Cryptographic Provider");
  ASSERT_EQ(aes.FProviderType, 24u);
  EXPECT_EQ(GenerateNewKeys(aes, kg, 0, request, u"FIXED_NAME:Aes2048", 0), 0);
  EXPECT_TRUE(ContainerExists(aes, u"Aes2048"));

  Lend({nullptr, GoodPassword, RefuseSubject});
  EXPECT_EQ(GenerateNewKeys(rsa, kg, 0, request, u"FIXED_NAME:Refused", 0), kCapiCancelled);
  EXPECT_FALSE(ContainerExists(rsa, u"Refused"));
  EXPECT_TRUE(request.empty());
  Lend({nullptr, GoodPassword, nullptr});

  EXPECT_EQ(GenerateNewKeys(rsa, kg, 0, request, u"FIXED_NAME:Twice", 0), 0);
  EXPECT_EQ(GenerateNewKeys(rsa, kg, 0, request, u"FIXED_NAME:Twice", 0), kCapiNteExists);

  kg.aSecretKeyUsages = u"digitalSignature;";
  EXPECT_EQ(GenerateNewKeys(rsa, kg, 0, request, u"FIXED_NAME:BadUsage", 0), 44);
  kg = Params(false);
  kg.aCertificateTemplate = u"1.2.3(1.x)";
  EXPECT_EQ(GenerateNewKeys(rsa, kg, 0, request, u"FIXED_NAME:BadTemplate", 0), 102);
  kg = Params(false);
  kg.E = u"müller@example.de";
  EXPECT_EQ(GenerateNewKeys(rsa, kg, 0, request, u"FIXED_NAME:BadMail", 0), 80);
  kg = Params(false);
  EXPECT_EQ(GenerateNewKeys(rsa, kg, 0, request, u"2.5.4.11", 0), 32);  // no OU in the subject
}

// The register numbers are NumericStrings, the country a PrintableString and the e-mail an
// IA5String: a value outside its type's alphabet is refused with CryptoAPI's code for that type
// before any container is made; values inside it reach the request with that type.
TEST_F(KeyGen, SubjectStringsKeepTheAlphabetOfTheirType) {
  TCryptoAPI20_DLL rsa(kRsaFullProvider);
  struct Case {
    std::u16string TKeyGenParameters::*field;
    const char16_t* value;
    uint32_t code;
  } cases[] = {
      {&TKeyGenParameters::OGRN, u"ABC", 0x80092020u},      // CRYPT_E_INVALID_NUMERIC_STRING
      {&TKeyGenParameters::SNILS, u"12-34", 0x80092020u},
      {&TKeyGenParameters::INN, u"12AB", 0x80092020u},
      {&TKeyGenParameters::INNLE, u"77123X5678", 0x80092020u},
      {&TKeyGenParameters::OGRNIP, u"3045-0011", 0x80092020u},
      {&TKeyGenParameters::C, u"Р@", 0x80092021u},          // CRYPT_E_INVALID_PRINTABLE_STRING
      {&TKeyGenParameters::E, u"иванов@example.ru", 0x80092022u},  // CRYPT_E_INVALID_IA5_STRING
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16ToUtf8(c.value));
    TKeyGenParameters kg = Params(false);
    kg.*c.field = c.value;
    std::string request;
    const std::u16string name = u"Bad" + plat::DecimalText(n++);
    EXPECT_EQ(uint32_t(GenerateNewKeys(rsa, kg, 0, request, u"FIXED_NAME:" + name, 0)), c.code);
    EXPECT_FALSE(ContainerExists(rsa, name));
    EXPECT_TRUE(request.empty());
  }
  TKeyGenParameters kg = Params(false);
  kg.OGRN = u"1027700132195";
  kg.SNILS = u"12345678901";
  kg.INNLE = u"7712345678";
  kg.OGRNIP = u"304500116000157";
  std::string request;
  ASSERT_EQ(GenerateNewKeys(rsa, kg, 0, request, u"FIXED_NAME:Numbers", 0), 0);
  const std::string dump = ShellOutput("openssl asn1parse -in " + SaveRequest(request, "numbers.pem"));
  for (const char* v : {"123456789012", "1027700132195", "12345678901", "7712345678", "304500116000157"})
    EXPECT_NE(dump.find(std::string("prim: NUMERICSTRING     :") + v), std::string::npos) << v << "\n" << dump;
  EXPECT_NE(dump.find("prim: PRINTABLESTRING   :RU"), std::string::npos) << dump;
  EXPECT_NE(dump.find("prim: IA5STRING         :ivanov@example.ru"), std::string::npos) << dump;
}

// Extensions ::= SEQUENCE SIZE (1..MAX): a request with nothing to extend carries no extension
// request; the extended key usage alone still travels as its own attribute.
TEST_F(KeyGen, NoExtensionRequestWithoutExtensions) {
  TCryptoAPI20_DLL rsa(kRsaFullProvider);
  for (bool eku : {false, true}) {
    SCOPED_TRACE(eku ? "extended key usage" : "nothing");
    TKeyGenParameters kg = Params(false);
    kg.Period = 0;
    kg.aSecretKeyUsages.clear();
    kg.aSMIMECapabilities.clear();
    kg.aCertificateTemplate.clear();
    kg.aKeyUsageOIDs = eku ? "1.3.6.1.5.5.7.3.2" : "";
    std::string request;
    // The device number goes into the subject, so no title entry names the key either.
    ASSERT_EQ(GenerateNewKeys(rsa, kg, 5, request, eku ? u"FIXED_NAME:Eku" : u"FIXED_NAME:Plain", 1), 0);
    const std::string file = SaveRequest(request, "plain.pem");
    int st = -1;
    std::string out = ShellOutput("openssl req -in " + file + " -noout -verify", &st);
    EXPECT_EQ(st, 0) << out;
    const std::string dump = ShellOutput("openssl asn1parse -in " + file);
    EXPECT_EQ(dump.find(":Extension Request"), std::string::npos) << dump;
    EXPECT_EQ(dump.find(":Microsoft Extension Request") != std::string::npos, eku) << dump;  // 1.3.6.1.4.1.311.2.1.14
    const std::string text = ShellOutput("openssl req -in " + file + " -noout -text");
    EXPECT_EQ(text.find("Attributes:\n            (none)") != std::string::npos, !eku) << text;
  }
}

// A capability list made of separators names no capability: 88 before any container is made.
TEST_F(KeyGen, SeparatorsAloneAreNoCapabilityList) {
  TCryptoAPI20_DLL rsa(kRsaFullProvider);
  TKeyGenParameters kg = Params(false);
  kg.aSMIMECapabilities = u";";
  std::string request;
  EXPECT_EQ(GenerateNewKeys(rsa, kg, 0, request, u"FIXED_NAME:NoCaps", 0), kCapiBadSMIME);
  EXPECT_FALSE(ContainerExists(rsa, u"NoCaps"));
}

TEST_F(KeyGen, TokenContainersTakeTheTokenSerial) {
  TCryptoAPI20_DLL dll(capitest::kGost.provider);
  TKeyGenParameters kg = Params(true);
  std::string request;
  ASSERT_EQ(GenerateNewKeys(dll, kg, 0, request, u"FIXED_NAME:\\\\.\\eToken 1\\tok", 0), 0);
  EXPECT_EQ(kg.TokenID, "1A2");
  int st = -1;
  std::string out = ShellOutput("openssl req -engine gost -in " + SaveRequest(request, "tok.pem") + " -noout -verify", &st);
  EXPECT_EQ(st, 0) << out;
  // Another token than the registered one: stopped before the key is made, the empty
  // container stays.
  kg = Params(true);
  kg.TokenID = "0001A3";
  EXPECT_EQ(GenerateNewKeys(dll, kg, 0, request, u"FIXED_NAME:\\\\.\\eToken 1\\tok2", 0), 101);
  kg.TokenID = "0001a2";
  EXPECT_EQ(GenerateNewKeys(dll, kg, 0, request, u"FIXED_NAME:\\\\.\\eToken 1\\tok3", 0), 0);
  // An eToken whose serial neither the token nor the device name gives: with no token ID to
  // compare the key is made and the reading's error handed back; an expected token that cannot
  // be confirmed gets no key.
  kg = Params(true);
  ASSERT_EQ(GenerateNewKeys(dll, kg, 0, request, u"FIXED_NAME:\\\\.\\eToken 3\\tok4", 0), 0);
  EXPECT_EQ(kg.TokenErrorCode, 3);  // CKR_SLOT_ID_INVALID: the soft token has no slot 3
  EXPECT_EQ(kg.TokenID, "");
  out = ShellOutput("openssl req -engine gost -in " + SaveRequest(request, "tok4.pem") + " -noout -verify", &st);
  EXPECT_EQ(st, 0) << out;
  HCRYPTPROV made = 0;
  ASSERT_TRUE(dll.Advapi()->CryptAcquireContext(&made, u"\\\\.\\eToken 3\\tok4", dll.ProviderNameOrNil(), dll.FProviderType, 0));
  HCRYPTKEY key = 0;
  EXPECT_TRUE(dll.Advapi()->CryptGetUserKey(made, AT_KEYEXCHANGE, &key));
  if (key) dll.Advapi()->CryptDestroyKey(key);
  dll.Advapi()->CryptReleaseContext(made, 0);
  kg = Params(true);
  kg.TokenID = "1A2";
  EXPECT_EQ(GenerateNewKeys(dll, kg, 0, request, u"FIXED_NAME:\\\\.\\eToken 3\\tok5", 0), kCapiTokenSerialNotRead);
  EXPECT_EQ(kg.TokenErrorCode, 3);
  EXPECT_TRUE(request.empty());
}

TEST_F(KeyGen, CCertRequestCarriesTheRandomContainerName) {
  TCryptoAPI20_DLL dll(capitest::kGost.provider);
  TKeyGenParameters kg = Params(true);
  std::string request;
  ASSERT_EQ(GenerateNewKeys(dll, kg, 0, request, u"CCERT", 0), 0);
  std::string file = SaveRequest(request, "c.pem");
  std::string value = DumpValue(request, kOidCCertContainerNameExt);
  EXPECT_NE(value.find("OBJECT            :1.3.6.1.4.1.32473.7"), std::string::npos) << value;

  // The extension holds SEQUENCE { OID, OCTET STRING of 16 characters } and nothing else.
  std::string dump = ShellOutput("openssl req -engine gost -in " + file + " -noout -text");
  EXPECT_EQ(dump.find("Subject Alternative Name"), std::string::npos) << dump;
  std::vector<std::u16string> names;
  ListProviderContainerNames(dll, names);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), 16u);
  for (char16_t ch : names[0]) EXPECT_TRUE((ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'Z'));
  // SEQUENCE { OID, OCTET STRING of the 16 characters of the container's name }.
  EXPECT_NE(value.find("OCTET STRING      :" + plat::Utf16ToUtf8(names[0]) + "\n"), std::string::npos) << value;
}

TEST_F(KeyGen, DiskKeysAreNamedByTheKeyHashAndNeedAPassword) {
  TCryptoAPI20_DLL dll(kRsaFullProvider);
  TKeyGenParameters kg = Params(false);
  std::string request;
  const std::string dir = tmp_.Path() + "/keys/new";
  ASSERT_EQ(GenerateNewKeys(dll, kg, 0, request, u"DISK:" + plat::Utf8ToUtf16(dir), 0), 0);
  // No container is left behind.
  std::vector<std::u16string> names;
  ListProviderContainerNames(dll, names);
  EXPECT_TRUE(names.empty());
  // The files are named by the SHA-1 of the request's public key bits (what openssl's -ocspid hashes).
  std::vector<uint8_t> der = DecodeBase64(request);
  const unsigned char* p = der.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, long(der.size()));
  ASSERT_NE(req, nullptr);
  const unsigned char* bits = nullptr;
  int len = 0;
  ASSERT_EQ(X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, X509_REQ_get_X509_PUBKEY(req)), 1);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(bits, size_t(len), md);
  const std::string keyBits(reinterpret_cast<const char*>(bits), size_t(len));
  X509_REQ_free(req);
  std::string hash = BufferToHex(md, sizeof md, 255, 255);
  EXPECT_TRUE(testsupport::Exists(dir + "/" + hash + ".key")) << hash;
  EXPECT_TRUE(testsupport::Exists(dir + "/" + hash + ".mk"));
  std::string keyBlob = testsupport::ReadAll(dir + "/" + hash + ".key");
  std::string mkBlob = testsupport::ReadAll(dir + "/" + hash + ".mk");

  // The files open with the password: the master key under the password key, then the key.
  TCapiAdvapi32& a = *dll.Advapi();
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(a.CryptAcquireContext(&prov, u"opened", dll.FProviderName.c_str(), dll.FProviderType, CRYPT_NEWKEYSET));
  HCRYPTKEY psw = 0, mk = 0, key = 0;
  ASSERT_EQ(DeriveKeyFromPassword(dll, prov, u"Пароль-1", psw), 0);
  ASSERT_TRUE(a.CryptImportKey(prov, reinterpret_cast<const BYTE*>(mkBlob.data()), DWORD(mkBlob.size()), psw, 0, &mk));
  ASSERT_TRUE(
      a.CryptImportKey(prov, reinterpret_cast<const BYTE*>(keyBlob.data()), DWORD(keyBlob.size()), mk, 0, &key));
  DWORD n = 0;
  ASSERT_TRUE(dll.Crypt()->CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &n));
  std::vector<uint64_t> buf(n / 8 + 1);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
  ASSERT_TRUE(dll.Crypt()->CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, info, &n));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info->PublicKey.pbData), info->PublicKey.cbData), keyBits);
  for (HCRYPTKEY k : {psw, mk, key}) a.CryptDestroyKey(k);
  a.CryptReleaseContext(prov, 0);

  // An empty password writes nothing; an existing key is not overwritten.
  Lend({nullptr, EmptyPassword, nullptr});
  const std::string dir2 = tmp_.Path() + "/keys/empty";
  EXPECT_EQ(GenerateNewKeys(dll, kg, 0, request, u"DISK:" + plat::Utf8ToUtf16(dir2), 0), 23);
  EXPECT_FALSE(testsupport::Exists(dir2));
  ListProviderContainerNames(dll, names);
  EXPECT_TRUE(names.empty() || names == std::vector<std::u16string>{u"opened"});
}

TEST_F(KeyGen, FreeContainerNumberAfterTheTakenOnes) {
  TCryptoAPI20_DLL gost(capitest::kGost.provider);
  TKeyGenParameters kg = Params(true);
  EXPECT_EQ(GetFreeContainerNameIterator(gost, kg, u"FIXED_NAME:B"), 0);
  for (const char16_t* n : {u"B", u"B 1", u"B 2", u"C 1"}) {
    HCRYPTPROV h = 0;
    ASSERT_TRUE(gost.Advapi()->CryptAcquireContext(&h, n, gost.FProviderName.c_str(), gost.FProviderType,
                                                   CRYPT_NEWKEYSET));
    gost.Advapi()->CryptReleaseContext(h, 0);
  }
  EXPECT_EQ(GetFreeContainerNameIterator(gost, kg, u"FIXED_NAME:B"), 3);
  EXPECT_EQ(GetFreeContainerNameIterator(gost, kg, u"fixed_name:b"), 3);
  EXPECT_EQ(GetFreeContainerNameIterator(gost, kg, u"FIXED_NAME:C"), 0);
  kg.CN = u"B";
  EXPECT_EQ(GetFreeContainerNameIterator(gost, kg, u"CN"), 3);
  TCryptoAPI20_DLL rsa(kRsaFullProvider);
  EXPECT_EQ(GetFreeContainerNameIterator(rsa, kg, u"FIXED_NAME:B"), 0);
}

TEST_F(KeyGen, TokenProvidersWorkOnAWorkerThread) {
  TCryptoAPI20_DLL token(u"GOST R 34.10-2001 eToken CSP");
  ASSERT_EQ(token.FProviderType, 80u);
  TCryptoAPI20_DLL plain(capitest::kGost.provider);
  for (TCryptoAPI20_DLL* d : {&token, &plain}) ImportNeedThreadFlag(*d, true);
  EXPECT_TRUE(NeedThread(token));
  EXPECT_FALSE(NeedThread(plain));  // no "TOKEN" in its name
  auto threadOf = [](TCryptoAPI20_DLL& d) {
    std::thread::id id;
    RunCapiWork(d, [&] { id = std::this_thread::get_id(); });
    return id;
  };
  EXPECT_NE(threadOf(token), std::this_thread::get_id());
  EXPECT_EQ(threadOf(plain), std::this_thread::get_id());
  // A key made through the worker and a failed import whose reason reaches the caller.
  TKeyGenParameters kg = Params(true);
  std::string request;
  EXPECT_EQ(GenerateNewKeys(token, kg, 0, request, u"FIXED_NAME:Worker", 0), 0);
  HCRYPTKEY k = 0;
  const BYTE junk[4] = {1, 2, 3, 4};
  EXPECT_FALSE(CryptImportKeyInThread(token, token.FProviderHandle, junk, sizeof junk, 0, 0, &k));
  EXPECT_NE(plat::GetLastError(), 0u);
  // An exception of the work reaches the caller after the worker is joined.
  EXPECT_THROW(RunCapiWork(token, [] { throw std::runtime_error("x"); }), std::runtime_error);
}

}  // namespace
}  // namespace zrs
