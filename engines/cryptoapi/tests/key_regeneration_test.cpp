// Renewal of the current user's key: the request keeps the current certificate's subject and
// alternative names, replaces the title entry, finds a free container and retries on a taken one.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capi2_h.h"
#include "capi_codec.h"
#include "capi_identities.h"
#include "cert_loading.h"
#include "ce_capi2.h"
#include "framework/base64.h"
#include "framework/debug_log.h"
#include "key_export.h"
#include "key_generation.h"
#include "key_regeneration.h"
#include "platform/text.h"
#include "rekey_certificate.h"
#include "request_content.h"
#include "request_oids.h"
#include "testsupport/debug_log.h"
#include "testsupport/temp_folder.h"
#include "worker_threads.h"
#include "testsupport/shell.h"

namespace zrs {
namespace {

using testsupport::ShellOutput;

using capitest::kRsaFullProvider;

using RegenerationLog = testsupport::TDebugLogCollector<50>;

// The extension OIDs of a request in their order.
std::vector<std::string> ExtensionOids(const std::string& b64) {
  // The request comes as bare base64 without PEM lines. Input that doesn't parse gives an empty
  // list, which then fails the caller's comparison.
  std::vector<uint8_t> der = DecodeBase64(b64);
  // d2i_X509_REQ moves the pointer it is given past the parsed data, so it gets a copy and der
  // keeps its own.
  const unsigned char* p = der.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, long(der.size()));
  std::vector<std::string> oids;
  if (!req) return oids;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  // For a request without extensions exts is null; the count is then -1 and the loop is skipped.
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    char text[128];
    // The last argument 1 forces the dotted form even for OIDs that OpenSSL has a name for, so the
    // result compares directly with the logged ones.
    OBJ_obj2txt(text, sizeof text, X509_EXTENSION_get_object(sk_X509_EXTENSION_value(exts, i)), 1);
    oids.push_back(text);
  }
  // X509_REQ_get_extensions returns a list of its own, so the list and its elements are freed
  // apart from the request.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  return oids;
}

// The OIDs named by the log lines "InternalGenerateNewKeysForCurrentUser - <kind>: pszObjId=<OID>, ...".
std::vector<std::string> LoggedOids(const std::vector<std::u16string>& log, std::u16string_view kind) {
  // The OID runs from the end of this prefix to the line's first comma; the prefix itself has
  // none. "...AddOneAttr: pszObjId=1.2.840.113549.1.9.14, AttribCount=2" gives
  // "1.2.840.113549.1.9.14".
  const std::u16string prefix = u"InternalGenerateNewKeysForCurrentUser - " + std::u16string(kind) + u": pszObjId=";
  std::vector<std::string> oids;
  for (const std::u16string& line : log)
    if (line.rfind(prefix, 0) == 0) oids.push_back(plat::Utf16ToUtf8(line.substr(prefix.size(), line.find(u',') - prefix.size())));
  return oids;
}


// Each test starts from a provider home of its own that holds one container, "Old 3", and from a
// certificate for its key in current.cer. ident_ describes that user to the renewal; a test fills
// in the container location it needs.
class Rekey : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZRS_CAPI_HOME", (tmp_.Path() + "/capi").c_str(), 1);
    kg_.KeyLength = 1024;
    kg_.CN = u"Иванов Пётр";
    kg_.O = u"ООО Ромашка";
    kg_.E = u"ivanov@example.ru";
    kg_.RequestType = "1.2.840.113549.1.1.5";
    // The key must be exportable for the test that copies it into an in-memory context.
    kg_.MakeExportableKey = true;
    std::string request;
    // The device number 3 is appended to the fixed name, so "FIXED_NAME:Old" makes the container
    // "Old 3", which the tests use below.
    ASSERT_EQ(GenerateNewKeys(dll_, kg_, 3, request, u"FIXED_NAME:Old", 0), 0);
    MakeCurrentCertificate(u"Old 3");
    ident_.aUIDLocation = u"2.5.4.3";
    ident_.aCurrentUserCertificate = plat::Utf8ToUtf16(tmp_.Path() + "/current.cer");
  }
  // Runs before the members are destroyed, so the cache is emptied while dll_ and the temporary
  // folder still exist.
  void TearDown() override { FreeCryptoAPICache(); }

  // The current certificate of the container's key (rekey_certificate.h), without a directory name.
  void MakeCurrentCertificate(const std::u16string& container) {
    // Also leaves the encoded subject in subject_, the input of the subject replacement test. A
    // second call overwrites both the file and subject_.
    std::string der;
    rekeytest::MakeRekeyCertificate(dll_, container, AT_KEYEXCHANGE, "1.2.840.113549.1.1.5", kg_, false, der, &subject_);
    ASSERT_FALSE(der.empty());
    tmp_.Write("current.cer", der);
  }

  // Adds the PEM lines the openssl tool needs and returns what it prints. RFC2253 prints the name
  // from its last entry to its first, and -esc_msb leaves Cyrillic letters readable, so tests can
  // search for them as written.
  std::string Text(const std::string& request, const std::string& what) {
    tmp_.Write("r.pem", "-----BEGIN CERTIFICATE REQUEST-----\n" + request + "\n-----END CERTIFICATE REQUEST-----\n");
    return ShellOutput("openssl req -in " + tmp_.Path() + "/r.pem -noout " + what + " -nameopt RFC2253,-esc_msb");
  }

  // Renewal parameters with a key period, S/MIME capabilities, a template and extended key usages.
  static TKeyGenParameters RenewalOptions(bool gost) {
    // Each option set here adds an extension to the request or shapes one. The key usage is left
    // empty: the renewal then takes it from the current certificate.
    TKeyGenParameters kg;
    kg.KeyLength = gost ? 512 : 1024;
    kg.RequestType = gost ? "1.2.643.7.1.1.3.2" : "1.2.840.113549.1.1.5";
    kg.Period = 365;
    kg.aSMIMECapabilities = u"1.2.840.113549.3.7";
    kg.aCertificateTemplate = u"1.2.643.1.2.3(100.5);1";
    kg.aKeyUsageOIDs = "1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4";
    return kg;
  }
  // A renewal of the current user's key with the debug log collected.
  int32_t LoggedRenewal(TCryptoAPI20_DLL& dll, const std::u16string& newUID, TKeyGenParameters& kg, std::string& request,
                        std::vector<std::u16string>& log) {
    std::u16string report;
    // The debug callback is global, so it is attached for this one call only. Lines left from
    // earlier work are cleared before it, and the sink is detached before the lines are taken.
    SetCryptDebugCallBackProc(RegenerationLog::Sink);
    RegenerationLog::Clear();
    const int32_t r = GenerateNewKeysForCurrentUser(dll, newUID, kg, ident_, 5, 60, false, request, report);
    SetCryptDebugCallBackProc(nullptr);
    log = RegenerationLog::Take();
    return r;
  }

  bool ContainerExists(const std::u16string& name) {
    std::vector<std::u16string> names;
    ListProviderContainerNames(dll_, names);
    for (auto& n : names)
      if (n == name) return true;
    return false;
  }

  // Members are destroyed in reverse order, so the provider goes before the folder that holds its
  // containers.
  testsupport::TTempFolder tmp_{"winprov_rekey"};
  TCryptoAPI20_DLL dll_{kRsaFullProvider};
  TKeyGenParameters kg_;
  TBytes subject_;
  TPubKeyIdentifiers ident_;
};

TEST_F(Rekey, NewKeyKeepsTheSubjectAndNamesAndRetriesATakenContainer) {
  ident_.aContainerNameLocation = u"FIXED_NAME:New";
  // The same renewal runs twice. The first pass takes the free name "New"; the second finds it
  // taken and must move on to "New 1" instead of failing.
  for (const char16_t* expected : {u"New", u"New 1"}) {
    // Made anew in each pass, because the renewal writes into it: the key usage checked below was
    // never set here. A reused object would carry the first pass's values into the second.
    TKeyGenParameters kg;
    kg.KeyLength = 1024;
    kg.RequestType = "1.2.840.113549.1.1.5";
    std::string request;
    std::u16string report;
    // The new UID equals the certificate's common name, so the subject has to come through
    // unchanged.
    ASSERT_EQ(GenerateNewKeysForCurrentUser(dll_, u"Иванов Пётр", kg, ident_, 5, 60, false, request, report), 0);
    EXPECT_TRUE(ContainerExists(expected)) << plat::Utf16ToUtf8(expected);
    // Verification checks the request's signature against the public key inside it, so the new key
    // itself has signed.
    EXPECT_NE(Text(request, "-verify").find("verify OK"), std::string::npos);
    std::string text = Text(request, "-text");
    EXPECT_NE(text.find("Subject: CN=Иванов Пётр,O=ООО Ромашка,emailAddress=ivanov@example.ru"), std::string::npos)
        << text;
    // The e-mail name stays; the title entry is replaced by the new device number.
    EXPECT_NE(text.find("email:ivanov@example.ru, othername: title::<unsupported>"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Subject Key Identifier: \n                    DE:AD:BE:EF"), std::string::npos) << text;
    // The key usage comes from the certificate.
    EXPECT_NE(text.find("X509v3 Key Usage: critical\n                    Digital Signature\n"), std::string::npos)
        << text;
    EXPECT_EQ(kg.aSecretKeyUsages, u"DigitalSignature");
    // The report lists the subject fields in a fixed order and keeps a line for an empty one, such
    // as C or OU.
    EXPECT_EQ(report.rfind(u"CN=Иванов Пётр\r\nC=\r\nS=\r\nL=\r\nO=ООО Ромашка\r\nOU=\r\nE=ivanov@example.ru\r\n", 0),
              0u);
  }
  // A "Ktr_NAME" container that exists already ends the renewal at once.
  ident_.aContainerNameLocation = u"Ktr_NAME:Old 3";
  TKeyGenParameters kg;
  kg.KeyLength = 1024;
  kg.RequestType = "1.2.840.113549.1.1.5";
  std::string request;
  std::u16string report;
  EXPECT_EQ(GenerateNewKeysForCurrentUser(dll_, u"Иванов Пётр", kg, ident_, 5, 60, false, request, report), kCapiNteExists);
}

// Every extension and attribute of a renewal is logged as it joins its list, the extension
// request last among the attributes.
TEST_F(Rekey, EveryEntryOfARenewalIsLogged) {
  ident_.aContainerNameLocation = u"FIXED_NAME:Logged";
  TKeyGenParameters kg = RenewalOptions(false);
  std::string request;
  std::vector<std::u16string> log;
  ASSERT_EQ(LoggedRenewal(dll_, u"Иванов Пётр", kg, request, log), 0);
  std::vector<std::string> exts = ExtensionOids(request);
  std::vector<std::string> logged = LoggedOids(log, u"AddOneExtension");
  // Only the contents are compared, not the order. Sorting keeps duplicates, so an entry that was
  // logged twice or not at all still fails.
  std::sort(exts.begin(), exts.end());
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, exts);
  EXPECT_EQ(exts.size(), 6u);  // alternative name, key identifier, key attributes, usage, capabilities, template
  // Left unsorted on purpose: the extension request, 1.2.840.113549.1.9.14, has to come second.
  EXPECT_EQ(LoggedOids(log, u"AddOneAttr"), (std::vector<std::string>{"1.3.6.1.4.1.311.2.1.14", "1.2.840.113549.1.9.14"}));
  // The logged count includes the entry just added, so the second attribute reports 2.
  EXPECT_EQ(testsupport::CountLines(log, u"InternalGenerateNewKeysForCurrentUser - AddOneAttr: pszObjId=1.2.840.113549.1.9.14, "
                                         u"AttribCount=2"),
            1u);
}

// A "CCERT" renewal with every option: the alternative name, ten more entries, the previous-key
// proof the last of them. A list without room for the proof is refused before a container exists.
TEST_F(Rekey, CCertRenewalWithEveryOptionEndsWithTheProof) {
  // The fixture's dll_ is an RSA provider, so this test opens its own for GOST keys. Both share
  // the same home folder.
  TCryptoAPI20_DLL gost(capitest::kGost.provider);
  TKeyGenParameters kg = kg_;
  kg.KeyLength = 512;
  kg.RequestType = "1.2.643.7.1.1.3.2";
  std::string request;
  ASSERT_EQ(GenerateNewKeys(gost, kg, 0, request, u"CCERT", 0), 0);
  std::vector<std::u16string> names;
  ASSERT_EQ(ListProviderContainerNames(gost, names), 0);
  // With "CCERT" the caller doesn't choose the container's name, so it is looked up afterwards:
  // the generated name is 16 characters long.
  const auto first = std::find_if(names.begin(), names.end(), [](const std::u16string& n) { return n.size() == 16; });
  ASSERT_NE(first, names.end());
  const std::u16string container = *first;
  // The current certificate names its container and carries the bank-client extension.
  TBytes nameValue;
  // The renewal is to find the previous key through this extension, so its value is built from the
  // name just found.
  ASSERT_EQ(CreateCCertExtensionValue(container, nameValue), 0);
  // The content doesn't matter to this test; it checks that the extension's OID reappears in the
  // new request.
  BYTE bank[] = {0x0C, 0x03, 'a', 'b', 'c'};
  std::string der;
  rekeytest::MakeRekeyCertificate(gost, container, AT_KEYEXCHANGE, "1.2.643.7.1.1.3.2", kg, false, der, nullptr, u"3",
                                  {{const_cast<LPSTR>(kOidCCertContainerNameExt), 0, {DWORD(nameValue.size()), nameValue.data()}},
                                   {const_cast<LPSTR>(kOidBankClientExt), 0, {sizeof bank, bank}}});
  ASSERT_FALSE(der.empty());
  tmp_.Write("current.cer", der);
  ident_.aContainerNameLocation = u"CCERT";

  TKeyGenParameters all = RenewalOptions(true);
  // Given explicitly, unlike in the RSA tests, where the usage comes from the certificate.
  all.aSecretKeyUsages = u"digitalSignature;keyEncipherment";
  std::vector<std::u16string> log;
  // An empty new UID is accepted for this location.
  ASSERT_EQ(LoggedRenewal(gost, u"", all, request, log), 0);
  tmp_.Write("ccert.pem", "-----BEGIN CERTIFICATE REQUEST-----\n" + request + "\n-----END CERTIFICATE REQUEST-----\n");
  int st = -1;
  // openssl needs the gost engine to check this signature. Text() doesn't load it, so the command
  // is spelled out here. st starts at -1 and becomes 0 only when the tool succeeds.
  std::string out = ShellOutput("openssl req -engine gost -in " + tmp_.Path() + "/ccert.pem -noout -verify", &st);
  EXPECT_EQ(st, 0) << out;
  const std::vector<std::string> exts = ExtensionOids(request);
  // Compared in order, unlike the log: the alternative name must be first and the proof last. The
  // list has 11 entries, the proof being the eleventh.
  const std::vector<std::string> expected = {
      "2.5.29.17", "2.5.29.14", "2.5.29.2", kOidCCertContainerNameExt, kOidBankClientExt, kOidPreviousCertExt,
      "2.5.29.15", "1.2.840.113549.1.9.15", "1.3.6.1.4.1.311.21.7", "2.5.29.37", kOidPreviousKeyProofExt};
  EXPECT_EQ(exts, expected);
  out = ShellOutput("openssl req -engine gost -in " + tmp_.Path() + "/ccert.pem -noout -text");
  // OpenSSL would print "critical" after the colon for a critical extension; a bare line end shows
  // that this one is not.
  EXPECT_NE(out.find("1.3.6.1.4.1.32473.9.2: \n"), std::string::npos) << out;
  // Each entry was logged as it joined the list, the proof too; the extension request is the
  // only attribute.
  std::vector<std::string> logged = LoggedOids(log, u"AddOneExtension");
  std::vector<std::string> sortedExpected = expected;
  std::sort(logged.begin(), logged.end());
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(logged, sortedExpected);
  EXPECT_EQ(LoggedOids(log, u"AddOneAttr"), std::vector<std::string>{"1.2.840.113549.1.9.14"});

  // One entry more than the proof leaves room for: 5, and no container for the key.
  TExtensionList full;
  full.Add(szOID_SUBJECT_ALT_NAME2, false, {0x30, 0x00});
  // Together with the alternative name this makes 11 entries. The full renewal above had 10 when
  // the proof joined as the eleventh; here it would be the twelfth.
  for (int i = 0; i < 10; ++i) full.Add("1.2.3." + std::to_string(i), false, {0x05, 0x00});
  TAttributeList attrs;
  TBytes subject;
  ASSERT_EQ(FCreateEncodedSubject(gost, kg, u"0", subject), 0);
  // args holds plain pointers to full, attrs and subject, so these locals must outlive the call.
  TInternalKeyGenArgs args;
  args.PrevProv = 1;  // refused before the previous key is touched
  args.Extensions = &full;
  args.Attributes = &attrs;
  args.Subject = &subject;
  args.DeviceText = u"0";
  args.NewUID = u"NoRoomForProof";
  TKeyGenParameters one = all;
  std::string none;
  std::u16string report;
  EXPECT_EQ(InternalKeyGen(gost, one, args, report, none), kCapiBufferTooSmall);
  names.clear();
  ListProviderContainerNames(gost, names);
  // The refusal has to come before the key is generated; a container under this name would mean an
  // orphaned key was left behind.
  EXPECT_EQ(std::count(names.begin(), names.end(), u"NoRoomForProof"), 0);
}

TEST_F(Rekey, NewUIDReplacesTheSubjectAttributeAsABmpString) {
  TBytes out;
  // The arguments are the new UID, the attribute that holds it, the encoded subject and the
  // current UID. Only the CN entry is encoded anew as a BMPString; the organization keeps its
  // UTF8String, which the dump below shows.
  EXPECT_EQ(MakeNewSubjectForRegenKey(dll_, u"Петров", u"CN", subject_, u"Иванов Пётр", out), 0);
  tmp_.Write("name.der", std::string(out.begin(), out.end()));
  std::string asn = ShellOutput("openssl asn1parse -inform DER -in " + tmp_.Path() + "/name.der");
  EXPECT_NE(asn.find("BMPSTRING"), std::string::npos) << asn;
  EXPECT_NE(asn.find("UTF8STRING        :ООО Ромашка"), std::string::npos) << asn;
  CERT_NAME_BLOB blob{DWORD(out.size()), out.data()};
  EXPECT_EQ(GetNameAttributeByOID(dll_, blob, "2.5.4.3"), u"Петров");
  // The same UID or a serial-number location leaves the subject as it is.
  EXPECT_EQ(MakeNewSubjectForRegenKey(dll_, u"Иванов Пётр", u"CN", subject_, u"Иванов Пётр", out), 0);
  EXPECT_EQ(out, subject_);
  // With "SN" the subject is kept although the two UIDs differ.
  EXPECT_EQ(MakeNewSubjectForRegenKey(dll_, u"X", u"SN", subject_, u"Y", out), 0);
  EXPECT_EQ(out, subject_);
  // An empty new UID can't replace anything. Nor can "OU" in the next call, because this subject
  // has no such entry. Both give the same code.
  EXPECT_EQ(MakeNewSubjectForRegenKey(dll_, u"", u"CN", subject_, u"Y", out), kCapiUIDNotRead);
  EXPECT_EQ(MakeNewSubjectForRegenKey(dll_, u"X", u"OU", subject_, u"Y", out), kCapiUIDNotRead);
}

TEST_F(Rekey, CertificateGivesBackItsSubjectDeviceNumberAndKeyUsage) {
  std::string der = testsupport::ReadAll(tmp_.Path() + "/current.cer");
  PCCERT_CONTEXT cert = dll_.Crypt()->CertCreateCertificateContext(
      kCapiEncoding, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()));
  ASSERT_NE(cert, nullptr);
  TKeyGenParameters kg;
  // The certificate has no OU, so the old value must be cleared and not survive from an earlier
  // use of the structure.
  kg.OU = u"stale";
  GetKeyGenSubjectByCert(dll_, kg, cert);
  EXPECT_EQ(kg.CN, u"Иванов Пётр");
  EXPECT_EQ(kg.E, u"ivanov@example.ru");
  EXPECT_EQ(kg.OU, u"");
  // Starts at a value no certificate here carries, so a call that returns 0 without writing the
  // number is noticed.
  int32_t number = -1;
  EXPECT_EQ(GetDeviceNumberFromCert(dll_, *cert->pCertInfo, 1, number), 0);
  EXPECT_EQ(number, 3);
  dll_.Crypt()->CertFreeCertificateContext(cert);
}

// Returns the raw public key bits of the context's exchange key, so two contexts can be compared.
// An empty string means the export failed.
std::string PublicKeyOf(TCryptoAPI20_DLL& dll, HCRYPTPROV prov) {
  DWORD n = 0;
  if (!dll.Crypt()->CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, kCapiEncoding, nullptr, &n)) return {};
  // The structure and the data it points to share one buffer. Elements of uint64_t give it the
  // alignment its pointers need, and n / 8 + 1 rounds up: 162 bytes take 21 elements, or 168
  // bytes.
  std::vector<uint64_t> buf(n / 8 + 1);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
  if (!dll.Crypt()->CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, kCapiEncoding, info, &n)) return {};
  // pbData points into buf, so the bytes are copied out before buf is destroyed.
  return std::string(reinterpret_cast<char*>(info->PublicKey.pbData), info->PublicKey.cbData);
}

TEST_F(Rekey, PrivateKeyCopiedIntoAnInMemoryContext) {
  TCapiAdvapi32& a = *dll_.Advapi();
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(a.CryptAcquireContext(&prov, u"Old 3", kRsaFullProvider, 1, 0));
  const std::string before = PublicKeyOf(dll_, prov);
  // The handle is passed by reference: it goes in as the source context and comes back as the new
  // one, so prov is kept apart for the comparison.
  HCRYPTPROV copy = prov;
  ASSERT_EQ(CreateVerContextWithSKey(dll_, copy, AT_KEYEXCHANGE, u"cache"), 0);
  EXPECT_NE(copy, prov);
  EXPECT_EQ(PublicKeyOf(dll_, copy), before);
  // The copy signs with the key; no container file was made for it.
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(a.CryptCreateHash(copy, CALG_SHA1, 0, 0, &hash));
  DWORD len = 0;
  // A null buffer asks for the signature's length, which the provider reports through len.
  EXPECT_TRUE(a.CryptSignHash(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &len));
  a.CryptDestroyHash(hash);
  std::vector<std::u16string> names;
  ListProviderContainerNames(dll_, names);
  // Compared as a whole list: a container made for the copy under any name, "cache" included,
  // would fail here.
  EXPECT_EQ(names, std::vector<std::u16string>{u"Old 3"});
  a.CryptReleaseContext(copy, 0);
}

TEST_F(Rekey, RenewedCertificateIsStoredWithTheMatchingKeyOnly) {
  ident_.aContainerNameLocation = u"FIXED_NAME:Иванов Пётр";
  std::string request;
  TKeyGenParameters kg = kg_;
  // Device number 3: the key waits in "Иванов Пётр 3", where the certificates' title entry "3"
  // points under this location.
  ASSERT_EQ(GenerateNewKeys(dll_, kg, 3, request, u"FIXED_NAME:Иванов Пётр", 0), 0);
  // The certificate of "Old 3" names the container "Иванов Пётр 3", which holds another key.
  std::string old = testsupport::ReadAll(tmp_.Path() + "/current.cer");
  // 67 is the code for a certificate whose public key doesn't match the key in the container it
  // leads to.
  EXPECT_EQ(CheckNewKeyReady(dll_, old.data(), uint32_t(old.size()), ident_, false), 67);
  // Overwrites current.cer with a certificate for the waiting key, so the file has to be read
  // again; old still holds the previous one.
  MakeCurrentCertificate(u"Иванов Пётр 3");
  std::string renewed = testsupport::ReadAll(tmp_.Path() + "/current.cer");
  EXPECT_EQ(CheckNewKeyReady(dll_, renewed.data(), uint32_t(renewed.size()), ident_, false), 0);
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(dll_.Advapi()->CryptAcquireContext(&prov, u"Иванов Пётр 3", kRsaFullProvider, 1, 0));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(dll_.Advapi()->CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  DWORD n = 0;
  // The first call only asks for the size. n then sizes the string and serves as its capacity in
  // the second call.
  ASSERT_TRUE(dll_.Advapi()->CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &n, 0));
  std::string stored(n, '\0');
  ASSERT_TRUE(dll_.Advapi()->CryptGetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<BYTE*>(stored.data()), &n, 0));
  // The certificate is stored with the key byte for byte, so the two encodings compare equal.
  EXPECT_EQ(stored, renewed);
  // The key handle belongs to the context and is destroyed before the context is released.
  dll_.Advapi()->CryptDestroyKey(key);
  dll_.Advapi()->CryptReleaseContext(prov, 0);
  // Four bytes that are no certificate must give an error; which one is left open.
  EXPECT_NE(CheckNewKeyReady(dll_, "junk", 4, ident_, false), 0);
}

}  // namespace
}  // namespace zrs
