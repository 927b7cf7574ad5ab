// Key generation, public-key transfers and key renewal of the CryptoAPI engine as a host that
// knows only signhub's exports sees them: requests, certificates, transfers and signatures are
// checked with OpenSSL's tools, and certificates come from a test CA run by `openssl x509 -req`.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/text.h"
#include "testsupport/debug_log.h"
#include "testsupport/signhub_host.h"
#include "testsupport/temp_folder.h"
#include "testsupport/shell.h"

namespace {

using zrs::testsupport::ShellOutput;

using zrs::testsupport::Exists;
using zrs::testsupport::ReadAll;

constexpr const char16_t* kRsa = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr const char16_t* kGost2012 = u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

// Public numbers of the engine parameters used here.
enum : int32_t {
  pProvider = 1,
  pUserCert = 3,
  pCADir = 4,
  pAbonentDir = 5,
  pHash = 6,
  pKeyLength = 11,
  pCN = 12,
  pMail = 13,
  pCompany = 14,
  pDepartment = 15,
  pCity = 16,
  pState = 17,
  pCountry = 18,
  pRequestFile = 19,
  pRequestType = 20,
  pUIDLocation = 22,
  pContainerLocation = 23,
  pKeyUsageOIDs = 25,
  pSecretKeyUsages = 26,
  pHardwareDigest = 34,
  pVerifyOnSign = 36,
};

// What a shell command writes (standard output and error) and its exit code.

std::string B64Decode(const std::string& in) {
  static const std::string k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    size_t v = k.find(c);
    if (v == std::string::npos) continue;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Lines of the base64 text: 76 characters joined by CR LF, none after the last.
::testing::AssertionResult LinesOf76(const std::string& text) {
  if (text.empty()) return ::testing::AssertionFailure() << "empty text";
  size_t pos = 0, next;
  while ((next = text.find("\r\n", pos)) != std::string::npos) {
    if (next - pos != 76) return ::testing::AssertionFailure() << "a line of " << next - pos << " characters";
    pos = next + 2;
  }
  if (text.size() - pos > 76 || text.size() == pos)
    return ::testing::AssertionFailure() << "a last line of " << text.size() - pos << " characters";
  if (text.find('\n') < text.find("\r\n") || text.back() == '\n')
    return ::testing::AssertionFailure() << "a bare LF or a trailing line break";
  return ::testing::AssertionSuccess();
}

// The password every key prompt of these tests is answered with: by the password callback, or
// by the on-screen keyboard (which the engine asks first when its library is there) from its
// script.
std::u16string gPassword = u"Пароль-1";
plat::BOOL32 ZRS_STDCALL Password(char16_t* buf, int32_t size) {
  const std::u16string p = gPassword;
  if (size <= int32_t(p.size())) return 0;
  std::copy(p.begin(), p.end(), buf);
  buf[p.size()] = 0;
  return 1;
}

class KeygenHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    setenv("ZRS_ZRVK_SCRIPT", (dir_ + "/keyboard").c_str(), 1);
    SetPassword(u"Пароль-1");
    setenv("ZRS_CAPI_HOME", (dir_ + "/capi").c_str(), 1);
    setenv("ZRS_PKCS11_HOME", (dir_ + "/p11").c_str(), 1);
    // The roots of these tests are consented to; two eToken readers and a SafeTouch reader.
    tmp_.Write("capi/capi.ini",
               "[Consent]\nRoot=yes\n"
               "[Readers]\neToken 1=ETOKEN_00001A2\nSAFETECH SafeTouch 0\n"
               "[Providers]\nGOST R 34.10-2001 Rutoken CSP=80\n");
    tmp_.Write("p11/slots.conf",
               "[slot]\nreader = eToken 0\nserial = 0000A1B2C3D4\n"
               "[slot]\nreader = eToken 1\nserial = 00001A2\n");
    int st = -1;
    std::string out = ShellOutput("cd " + dir_ +
                             " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30"
                             " -subj '/CN=Test Bank CA/O=Bank' -addext basicConstraints=critical,CA:true"
                             " -addext keyUsage=critical,keyCertSign,cRLSign",
                         &st);
    ASSERT_EQ(st, 0) << out;
  }
  void TearDown() override {
    for (void* e : engines_) api_.DoneCryptoEngine(e);
    unsetenv("ZRS_ZRVK_SCRIPT");
  }
  // Every keyboard prompt answers the first line of the script (no log counts them).
  void SetPassword(const std::u16string& p) {
    gPassword = p;
    tmp_.Write("keyboard", "answer = 0 " + plat::Utf16ToUtf8(p) + "\n");
  }

  void Set(void* e, int32_t n, const std::u16string& v) {
    ASSERT_EQ(api_.SetCryptoParamValue(e, n, v.c_str()), 0) << n;
  }
  std::u16string Path16(const std::string& rel) { return plat::Utf8ToUtf16(dir_ + "/" + rel); }

  // An engine of the user `name` with folders of its own: <name>/ca holds the test CA,
  // <name>/abon the partners, <name>/self.cer is the user's certificate once issued.
  void* NewEngine(const std::string& name, const char16_t* provider, const std::u16string& location,
                  const char16_t* type = u"Ms Crypto API 2.0") {
    void* e = api_.InitCryptoEngine(type);
    EXPECT_NE(e, nullptr);
    if (!e) return nullptr;
    engines_.push_back(e);
    tmp_.MakeDir(name + "/ca");
    tmp_.MakeDir(name + "/abon");
    tmp_.Write(name + "/ca/ca.cer", ReadAll(dir_ + "/ca.pem"));
    const bool gost = std::u16string_view(provider).find(u"GOST") != std::u16string_view::npos;
    api_.SetPasswordRequestFunc(e, Password);
    const std::pair<int32_t, std::u16string> params[] = {
        {pProvider, provider},
        {pUserCert, Path16(name + "/self.cer")},
        {pCADir, Path16(name + "/ca")},
        {pAbonentDir, Path16(name + "/abon")},
        {pHash, gost ? u"GOST R 34.11-2012 (1.2.643.7.1.1.2.2)" : u"SHA-256 (2.16.840.1.101.3.4.2.1)"},
        {pKeyLength, gost ? u"512" : u"1024"},
        {pCN, plat::Utf8ToUtf16(name)},
        {pMail, plat::Utf8ToUtf16(name) + u"@example.ru"},
        {pCompany, u"ООО Ромашка"},
        {pDepartment, u""},
        {pCity, u"Москва"},
        {pState, u""},
        {pCountry, u"RU"},
        {pRequestFile, Path16(name + "/new.req")},
        {pRequestType, gost ? u"1.2.643.7.1.1.3.2" : u"1.2.840.113549.1.1.11"},
        {pUIDLocation, u"CN"},
        {pContainerLocation, location},
        {pKeyUsageOIDs, u"1.3.6.1.5.5.7.3.2"},
        {pSecretKeyUsages, u"digitalSignature;keyEncipherment"},
    };
    for (const auto& [n, v] : params) Set(e, n, v);
    return e;
  }
  static std::string Engine(bool gost) { return gost ? " -engine gost" : ""; }

  // The request as a PEM file.
  std::string SaveRequest(const std::string& b64, const std::string& rel) {
    tmp_.Write(rel, "-----BEGIN CERTIFICATE REQUEST-----\n" + b64 + "\n-----END CERTIFICATE REQUEST-----\n");
    return dir_ + "/" + rel;
  }
  // The test CA issues a certificate for the request, with the request's extensions (PEM).
  std::string Issue(const std::string& reqPem, const std::string& certRel, bool gost, int serial) {
    int st = -1;
    std::string out = ShellOutput("cd " + dir_ + " && openssl x509 -req" + Engine(gost) + " -in " + reqPem +
                             " -CA ca.pem -CAkey ca.key -copy_extensions copy -days 30 -sha256 -set_serial " +
                             std::to_string(serial) + " -out " + certRel,
                         &st);
    EXPECT_EQ(st, 0) << out;
    return dir_ + "/" + certRel;
  }
  // Local generation, then the test CA's certificate as the user's own.
  std::string Enroll(void* e, const std::string& name, bool gost, int serial) {
    EXPECT_EQ(api_.GenerateNewSEK(e), 0) << name;
    std::string pem = SaveRequest(ReadAll(dir_ + "/" + name + "/new.req"), name + "/new.pem");
    Issue(pem, name + "/self.cer", gost, serial);
    return dir_ + "/" + name + "/self.cer";
  }

  // The signed request that ConvertTransferToSignedRequest takes out of a transfer: OpenSSL
  // checks its signature with the signer's certificate (the receiver holds it: a request signed
  // for display does not carry it; it goes to <name>-signer.pem) and the request inside, which
  // is saved as <name>.pem.
  std::string SignedRequestOf(void* e, const std::string& transfer, const std::string& name,
                              const std::string& signerCert) {
    std::string buf = transfer + '\0';
    buf.resize(size_t(api_.GetMaxPublicKeyTransferSize(e)), '\0');
    EXPECT_EQ(api_.ConvertTransferToSignedRequest(e, buf.data()), 0);
    tmp_.Write(name + ".p7s", B64Decode(buf.c_str()));
    int st = -1;
    std::string out = ShellOutput("cd " + dir_ + " && openssl cms -verify -binary -inform DER -in " + name +
                             ".p7s -CAfile ca.pem -certfile " + signerCert + " -purpose any -signer " + name + "-signer.pem -out " + name +
                             ".der && openssl req -inform DER -in " + name + ".der -out " + name +
                             ".pem && openssl req -in " + name + ".pem -noout -verify",
                         &st);
    EXPECT_EQ(st, 0) << out;
    return dir_ + "/" + name + ".pem";
  }

  // ExportObject with a size query first; the answer's bytes, or the failing result.
  std::string Export(void* e, int32_t kind, const void* pd, int32_t pds, int32_t& rc, int32_t flags = 0) {
    int32_t size = 0;
    rc = api_.ExportObject(e, kind, pd, pds, flags, nullptr, &size);
    if (rc != 0 || size <= 0) return {};
    std::string buf(size_t(size), '\0');
    rc = api_.ExportObject(e, kind, pd, pds, flags, buf.data(), &size);
    if (rc == 0 && size >= 0 && size_t(size) <= buf.size()) buf.resize(size_t(size));
    return buf;
  }

  // The SHA-1 fingerprint of a certificate file (PEM or DER), as OpenSSL gives it.
  static std::string Fingerprint(const std::string& file) {
    const std::string quoted = "'" + file + "'";
    std::string fp = ShellOutput("openssl x509 -in " + quoted + " -noout -fingerprint -sha1 2>/dev/null || openssl x509 -inform DER -in " +
                        quoted + " -noout -fingerprint -sha1");
    return fp.substr(0, fp.find('\n'));
  }

  std::u16string CurrentUID(void* e) {
    std::u16string uid(size_t(api_.GetMaxUIDLength(e)) + 1, u'\0');
    EXPECT_EQ(api_.GetCurrentUserUID(e, uid.data()), 0);
    return plat::FromPtr16(uid.data());
  }
  // The content OpenSSL finds in a signed transfer (its signature checked, not its chain).
  std::string TransferContent(const std::string& transfer, const std::string& rel, bool gost = false) {
    tmp_.Write(rel + ".p7s", B64Decode(transfer));
    int st = -1;
    std::string out = ShellOutput("cd " + dir_ + " && openssl cms -verify" + Engine(gost) + " -noverify -binary -inform DER -in " +
                             rel + ".p7s -out " + rel + ".bin",
                         &st);
    EXPECT_EQ(st, 0) << out;
    return ReadAll(dir_ + "/" + rel + ".bin");
  }
  // A transfer out of an engine call that fills a buffer of the maximal transfer size.
  template <class Fn>
  std::string Transfer(void* e, Fn fn, int32_t expected = 0) {
    std::string buf(size_t(api_.GetMaxPublicKeyTransferSize(e)), '\0');
    EXPECT_EQ(fn(buf.data()), expected);
    return buf.c_str();
  }
  // Signs the data with the engine's current key; OpenSSL checks the signature and names the
  // signer's certificate, which is compared with the expected one.
  void ExpectSignedBy(void* e, const std::string& certPem, bool gost) {
    const std::string data = "Payment order 7";
    std::vector<char> sig(size_t(api_.GetMaxSignatureLength(e)));
    int32_t n = int32_t(sig.size());
    ASSERT_EQ(api_.SignData(e, data.data(), int32_t(data.size()), sig.data(), &n, u""), 0);
    tmp_.Write("sig.p7s", std::string(sig.data(), size_t(n)));
    tmp_.Write("data.bin", data);
    int st = -1;
    std::string out = ShellOutput("cd " + dir_ + " && openssl cms -verify" + Engine(gost) +
                             " -binary -inform DER -in sig.p7s -content data.bin -CAfile ca.pem -purpose any"
                             " -certfile " + certPem + " -signer signer.pem -out /dev/null",
                         &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(Fingerprint(dir_ + "/signer.pem"), Fingerprint(certPem));
  }

  zrs::testsupport::TSignhubHost api_;
  zrs::testsupport::TTempFolder tmp_{"winprov-keygen-host"};
  std::string dir_;
  std::vector<void*> engines_;
};

TEST_F(KeygenHost, LocalGenerationWritesRequestsThatOpenSslAcceptsAndKeysThatSign) {
  struct Case {
    const char* name;
    const char16_t* provider;
    std::u16string location;
    bool ssk;
    std::u16string requestType, keyUsageOIDs;  // empty: the engine's defaults of NewEngine
    const char* signature;                     // as `openssl req -text` names the request's signature
    std::vector<std::string> hexParts;         // DER pieces the request carries
  } cases[] = {
      // Keywords and display names of the algorithm and usage lists resolve to their OIDs.
      {"RsaUser", kRsa, u"FIXED_NAME:RsaUser", true, u"RSA_SHA1RSA", u"Client Authentication;Secure Email",
       "sha1WithRSAEncryption", {"06082b06010505070302", "06082b06010505070304"}},
      {"RsaUser2", kRsa, u"CN", false, u"sha256RSA", u"", "sha256WithRSAEncryption", {}},
      {"GostUser", kGost2012, u"FIXED_NAME:GostUser", false, u"", u"", "GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)",
       {"06082b06010505070302"}},
      // The container-name value of "Ktr_NAME" is a directory name whose one attribute
      // 1.2.643.4.14.3.1.2 holds the name as a BMPString.
      {"KtrUser", kGost2012, u"Ktr_NAME:AB", false, u"", u"", "GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)",
       {"a41630143112301006082a8503040e0301021e0400410042"}},
      {"TokenUser", kGost2012, u"FIXED_NAME:\\\\.\\eToken 1\\tok", false, u"", u"",
       "GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool gost = c.provider == kGost2012;
    void* e = NewEngine(c.name, c.provider, c.location);
    ASSERT_NE(e, nullptr);
    if (!c.requestType.empty()) Set(e, pRequestType, c.requestType);
    if (!c.keyUsageOIDs.empty()) Set(e, pKeyUsageOIDs, c.keyUsageOIDs);
    ASSERT_EQ(c.ssk ? api_.GenerateNewSSK(e) : api_.GenerateNewSEK(e), 0);
    const std::string request = ReadAll(dir_ + "/" + c.name + "/new.req");
    EXPECT_TRUE(LinesOf76(request));
    const std::string pem = SaveRequest(request, std::string(c.name) + "/new.pem");
    int st = -1;
    std::string out = ShellOutput("openssl req" + Engine(gost) + " -in " + pem + " -noout -verify", &st);
    EXPECT_EQ(st, 0) << out;
    const std::string text = ShellOutput("openssl req" + Engine(gost) + " -in " + pem + " -noout -text -nameopt RFC2253,-esc_msb");
    EXPECT_NE(text.find("Subject: CN=" + std::string(c.name) + ",O=ООО Ромашка,L=Москва,C=RU,emailAddress=" +
                        c.name + "@example.ru"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Signature Algorithm: ") + c.signature), std::string::npos) << text;
    const std::string der = Hex(B64Decode(request));
    for (const std::string& part : c.hexParts) EXPECT_NE(der.find(part), std::string::npos) << part << "\n" << text;
    // With the CA's certificate for it the key is found again by the location and signs.
    const std::string cert = Issue(pem, std::string(c.name) + "/self.cer", gost, int(&c - cases) + 71);
    ExpectSignedBy(e, cert, gost);
  }
}


// A user and the bank, two engine objects with folders of their own: transfers of the user's
// certificate, of a renewal request signed with the current key and of the bank's certificate
// for it are built by one engine and opened, checked and matched by the other; the renewal
// ends with the new key signing.
TEST_F(KeygenHost, TransfersBetweenTwoEnginesAndARemoteRenewal) {
  void* user = NewEngine("Alice", kRsa, u"FIXED_NAME:Alice");
  void* bank = NewEngine("Bank", kRsa, u"FIXED_NAME:Bank");
  ASSERT_TRUE(user && bank);
  const std::string aliceCert = Enroll(user, "Alice", false, 11);
  const std::string bankCert = Enroll(bank, "Bank", false, 12);
  ASSERT_EQ(CurrentUID(user), u"Alice");
  ASSERT_EQ(CurrentUID(bank), u"Bank");
  EXPECT_EQ(api_.GetMaxPublicKeyTransferSize(user), 46088);
  // Each side knows the other's certificate: signed transfers are opened only from known senders.
  ASSERT_EQ(api_.IncludePublicKey(bank, plat::Utf8ToUtf16(aliceCert).c_str()), 0);
  ASSERT_EQ(api_.IncludePublicKey(user, plat::Utf8ToUtf16(bankCert).c_str()), 0);

  // The user's certificate: a 13828-byte block signed by the user, opened by the bank.
  const std::string own = Transfer(user, [&](char* out) { return api_.GetPublicKeyTransfer(user, u"Alice", out); });
  EXPECT_EQ(own.find_first_of("\r\n"), std::string::npos);
  const std::string block = TransferContent(own, "own");
  ASSERT_EQ(block.size(), 13828u);
  EXPECT_EQ(block.substr(0, 6), std::string("Alice\0", 6));
  std::u16string uid(256, u'\0');
  ASSERT_EQ(api_.GetUIDByPublicKeyTransfer(bank, own.c_str(), uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"Alice");
  ASSERT_EQ(api_.IncludePublicKeyTransfer(bank, own.c_str()), 0);
  EXPECT_EQ(Fingerprint(dir_ + "/Bank/abon/Alice.cer"), Fingerprint(aliceCert));
  const std::string oldAlice = Fingerprint(aliceCert);
  std::string copy = own + '\0';
  copy.resize(46088, '\0');
  EXPECT_EQ(api_.ConvertTransferToSignedRequest(bank, copy.data()), 43);  // no request in it

  // Renewal: the new request travels in the transfer, signed with the current key.
  const std::string renewal = Transfer(user, [&](char* out) { return api_.RemoteGenerateStart(user, out); });
  const std::string renewalBlock = TransferContent(renewal, "renewal");
  ASSERT_EQ(renewalBlock.size(), 13828u);
  EXPECT_EQ(renewalBlock.substr(256, 8), std::string("new.req\0", 8));
  // The key report of the new key is kept beside the partners' certificates.
  EXPECT_TRUE(Exists(dir_ + "/Alice/abon/RGAlice.txt"));
  ASSERT_EQ(api_.GetUIDByPublicKeyTransfer(bank, renewal.c_str(), uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"Alice");
  // The signed request is the DER request signed by the user's current key.
  const std::string renewPem = SignedRequestOf(bank, renewal, "renew", aliceCert);
  EXPECT_EQ(Fingerprint(dir_ + "/renew-signer.pem"), Fingerprint(aliceCert));
  const std::string renewText = ShellOutput("openssl req -in " + renewPem + " -noout -text -nameopt RFC2253,-esc_msb");
  EXPECT_NE(renewText.find("Subject: CN=Alice,O=ООО Ромашка,L=Москва,C=RU,emailAddress=Alice@example.ru"),
            std::string::npos)
      << renewText;
  // The new key lives in the next container; its number is the certificate's title entry.
  EXPECT_NE(renewText.find("othername: title::<unsupported>"), std::string::npos) << renewText;
  EXPECT_NE(ShellOutput("openssl req -in " + renewPem + " -noout -pubkey"), ShellOutput("openssl x509 -in " + aliceCert + " -noout -pubkey"));

  // The bank issues the certificate and sends it back in a transfer it signs.
  const std::string newCert = Issue(renewPem, "Alice-new.pem", false, 13);
  const std::u16string newCert16 = plat::Utf8ToUtf16(newCert);
  const std::string issued =
      Transfer(bank, [&](char* out) { return api_.GetPublicKeyTransferByFile(bank, out, newCert16.c_str()); });
  ASSERT_FALSE(issued.empty());
  plat::BOOL32 match = 7;
  ASSERT_EQ(api_.CertAndRequestTransferMatch(bank, issued.c_str(), renewal.c_str(), &match), 0);
  EXPECT_EQ(match, -1);
  ASSERT_EQ(api_.CertAndRequestTransferMatch(bank, own.c_str(), renewal.c_str(), &match), 0);
  EXPECT_EQ(match, 0);

  // The user binds the certificate to the waiting key; the old certificate keeps its UID's name.
  ASSERT_EQ(api_.RemoteGenerateFinish(user, issued.c_str()), 0);
  EXPECT_EQ(Fingerprint(dir_ + "/Alice/self.cer"), Fingerprint(newCert));
  EXPECT_EQ(Fingerprint(dir_ + "/Alice/Alice.cer"), oldAlice);
  EXPECT_EQ(CurrentUID(user), u"Alice");
  ExpectSignedBy(user, newCert, false);
  // The bank still reads what the renewed user signs.
  ExpectSignedBy(bank, bankCert, false);
}

// The hex digits that follow `marker` in `hex`, `count` of them ("" when the marker is absent).
std::string HexAfter(const std::string& hex, const std::string& marker, size_t count) {
  size_t at = hex.find(marker);
  return at == std::string::npos ? std::string() : hex.substr(at + marker.size(), count);
}

// "CCERT" naming: the container's random name travels in a private extension of the request and
// of the certificate. A renewal keeps the subject, names a new container and proves the old key;
// the finish installs only a certificate of the waiting key.
TEST_F(KeygenHost, CCertRenewalProvesTheOldKeyAndInstallsOnlyTheMatchingCertificate) {
  void* e = NewEngine("Ivan", kGost2012, u"CCERT");
  ASSERT_NE(e, nullptr);
  const std::string first = Enroll(e, "Ivan", true, 21);
  const std::string firstPrint = Fingerprint(first);
  // Container-name extension 1.3.6.1.4.1.32473.7: 31 bytes ending in the 16-character name.
  const std::string kNameExt = "06092b0601040181fd5907041f";
  const std::string firstDer = Hex(B64Decode(ReadAll(dir_ + "/Ivan/new.req")));
  const std::string firstName = HexAfter(firstDer, kNameExt, 62);
  ASSERT_EQ(firstName.size(), 62u) << firstDer;
  ASSERT_EQ(CurrentUID(e), u"Ivan");
  ExpectSignedBy(e, first, true);  // the key is found through the certificate's extension

  // Step 20: the raw request of the new key.
  std::string raw(size_t(api_.GetMaxPublicKeyTransferSize(e)), '\0');
  int32_t step = 20;
  ASSERT_EQ(api_.RemoteGenerateStartEx(e, u"", raw.data(), &step), 0);
  EXPECT_EQ(step, 1);
  raw = raw.c_str();
  EXPECT_TRUE(LinesOf76(raw));
  const std::string req = SaveRequest(raw, "Ivan/renew.pem");
  int st = -1;
  std::string out = ShellOutput("openssl req -engine gost -in " + req + " -noout -verify", &st);
  ASSERT_EQ(st, 0) << out;
  // The subject stays the certificate's.
  const std::string subject = ShellOutput("openssl req -engine gost -in " + req + " -noout -subject -nameopt RFC2253");
  EXPECT_EQ(subject.substr(subject.find("subject=")),
            ShellOutput("openssl x509 -engine gost -in " + first + " -noout -subject -nameopt RFC2253").substr(subject.find("subject=")));
  const std::string der = Hex(B64Decode(raw));
  const std::string newName = HexAfter(der, kNameExt, 62);
  ASSERT_EQ(newName.size(), 62u);
  EXPECT_NE(newName, firstName);
  // Previous-key proof 1.3.6.1.4.1.32473.9.2: an OCTET STRING of the 64-byte signature.
  EXPECT_EQ(HexAfter(der, "060a2b0601040181fd590902", 8), "04420440") << der;
  // The proof is the old key's signature over the DER public-key bit string of the new key, in
  // the byte order OpenSSL's GOST engine reads.
  std::string proof;
  const std::string proofHex = HexAfter(der, "060a2b0601040181fd59090204420440", 128);
  for (size_t i = 0; i + 1 < proofHex.size(); i += 2) proof += char(std::stoi(proofHex.substr(i, 2), nullptr, 16));
  ASSERT_EQ(proof.size(), 64u);
  tmp_.Write("proof.bin", proof);
  out = ShellOutput("cd " + dir_ + " && openssl x509 -engine gost -in " + first + " -noout -pubkey > old.pub"
           " && openssl req -engine gost -in " + req + " -noout -pubkey | openssl pkey -engine gost -pubin -outform DER"
           " -out spki.der && off=$(openssl asn1parse -inform DER -in spki.der | tail -1 | cut -d: -f1 | tr -d ' ')"
           " && tail -c +$((off + 1)) spki.der > bits.der"
           " && openssl dgst -engine gost -md_gost12_256 -verify old.pub -signature proof.bin bits.der",
           &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

  // A certificate that names the waiting container but holds another key is refused, and the
  // user's certificate stays.
  out = ShellOutput("cd " + dir_ + " && openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes"
                          " -keyout other.key -subj /CN=Ivan -addext 1.3.6.1.4.1.32473.7=DER:" + newName +
                          " -out other.csr",
           &st);
  ASSERT_EQ(st, 0) << out;
  const std::string other = Issue(dir_ + "/other.csr", "other.pem", true, 22);
  std::string pem = ReadAll(other);
  step = 20;
  EXPECT_EQ(api_.RemoteGenerateFinishEx(e, pem.c_str(), &step), 67);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(Fingerprint(dir_ + "/Ivan/self.cer"), firstPrint);

  // The bank's certificate for the request is installed and its key signs.
  const std::string renewed = Issue(req, "Ivan-new.pem", true, 23);
  pem = ReadAll(renewed);
  step = 20;
  ASSERT_EQ(api_.RemoteGenerateFinishEx(e, pem.c_str(), &step), 0);
  EXPECT_EQ(Fingerprint(dir_ + "/Ivan/self.cer"), Fingerprint(renewed));
  EXPECT_EQ(Fingerprint(dir_ + "/Ivan/Ivan.cer"), firstPrint);
  ExpectSignedBy(e, renewed, true);
}

// A key in a reader-prefixed container of an eToken reader: the token ID comes from the soft
// PKCS#11 token's serial for that reader's slot, and the reader travels with each signature.
TEST_F(KeygenHost, TokenIdAndReaderOfATokenKey) {
  void* e = NewEngine("Tok", kGost2012, u"FIXED_NAME:\\\\.\\eToken 1\\tok");
  ASSERT_NE(e, nullptr);
  int32_t rc = -1;
  EXPECT_EQ(Export(e, 33, nullptr, 0, rc), "");  // no certificate yet
  EXPECT_NE(rc, 0);
  const std::string cert = Enroll(e, "Tok", true, 31);
  const std::string id = Export(e, 33, nullptr, 0, rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(std::string(id.c_str()), "1A2");  // serial 00001A2 without its leading zeros

  const std::string data = "Payment order 8";
  std::vector<char> sig(size_t(api_.GetMaxSignatureLength(e)));
  int32_t n = int32_t(sig.size());
  ASSERT_EQ(api_.SignData(e, data.data(), int32_t(data.size()), sig.data(), &n, u""), 0);
  const std::string device = Export(e, 10, sig.data(), n, rc);
  ASSERT_EQ(rc, 0);
  EXPECT_NE(device.find("eToken 1"), std::string::npos) << device;

  // Kind 11 with flag 2: the token ID and the request for a new key on the token, signed with
  // the current key, both in base64.
  const std::string answer = Export(e, 11, nullptr, 0, rc, 2);
  ASSERT_EQ(rc, 0);
  const size_t crlf = answer.find("\r\n");
  ASSERT_NE(crlf, std::string::npos) << answer;
  EXPECT_EQ(B64Decode(answer.substr(0, crlf)), "1A2");
  tmp_.Write("k11.p7s", B64Decode(std::string(answer.c_str() + crlf + 2)));
  int st = -1;
  std::string out = ShellOutput("cd " + dir_ + " && openssl cms -verify -engine gost -binary -inform DER -in k11.p7s -CAfile ca.pem"
                       " -purpose any -out k11.der && openssl req -engine gost -inform DER -in k11.der -noout -verify",
                       &st);
  EXPECT_EQ(st, 0) << out;

  // Without a user UID location there is no token to ask.
  Set(e, pUIDLocation, u"");
  Export(e, 33, nullptr, 0, rc);
  EXPECT_EQ(rc, 20);
}

// A disk key: the new key leaves the provider for two files under the password, named by the
// SHA-1 of the public key bits (what `openssl x509 -ocspid` hashes), and signs from there.
TEST_F(KeygenHost, DiskKeyIsNamedByItsKeyHashAndSignsUnderItsPassword) {
  const std::string keys = dir_ + "/Disk/keys";
  void* e = NewEngine("Disk", kRsa, u"DISK:" + plat::Utf8ToUtf16(keys));
  ASSERT_NE(e, nullptr);
  const std::string cert = Enroll(e, "Disk", false, 41);
  std::string ocsp = ShellOutput("openssl x509 -in " + cert + " -noout -ocspid");
  const std::string marker = "Public key OCSP hash: ";
  ASSERT_NE(ocsp.find(marker), std::string::npos) << ocsp;
  const std::string hash = ocsp.substr(ocsp.find(marker) + marker.size(), 40);
  std::vector<std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(keys)) files.push_back(f.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{hash + ".key", hash + ".mk"}));
  ExpectSignedBy(e, cert, false);

  // Another engine object asks for the password again; a wrong one opens nothing.
  void* other = NewEngine("Disk2", kRsa, u"DISK:" + plat::Utf8ToUtf16(keys));
  ASSERT_NE(other, nullptr);
  Set(other, pUserCert, plat::Utf8ToUtf16(cert));
  SetPassword(u"wrong");
  const std::string data = "x";
  std::vector<char> sig(size_t(api_.GetMaxSignatureLength(other)));
  int32_t n = int32_t(sig.size());
  EXPECT_NE(api_.SignData(other, data.data(), 1, sig.data(), &n, u""), 0);
  SetPassword(u"Пароль-1");
  n = int32_t(sig.size());
  EXPECT_EQ(api_.SignData(other, data.data(), 1, sig.data(), &n, u""), 0);
}

// With "Use hardware digest" a token provider's key on a SafeTouch reader signs the smaller
// visual block that the reader shows.
TEST_F(KeygenHost, SafeTouchKeySignsTheVisualBlock) {
  void* e = NewEngine("Touch", u"GOST R 34.10-2001 Rutoken CSP", u"FIXED_NAME:\\\\.\\SAFETECH SafeTouch 0\\st");
  ASSERT_NE(e, nullptr);
  const std::string cert = Enroll(e, "Touch", true, 51);
  const std::string plain = Transfer(e, [&](char* out) { return api_.GetPublicKeyTransfer(e, u"Touch", out); });
  EXPECT_EQ(TransferContent(plain, "plain", true).size(), 13828u);
  Set(e, pHardwareDigest, u"1");
  const std::string visual = Transfer(e, [&](char* out) { return api_.GetPublicKeyTransfer(e, u"Touch", out); });
  const std::string block = TransferContent(visual, "visual", true);
  ASSERT_EQ(block.size(), 8708u);
  EXPECT_EQ(block.substr(256, 6), std::string("Touch\0", 6));
  std::u16string uid(256, u'\0');
  ASSERT_EQ(api_.GetUIDByPublicKeyTransfer(e, visual.c_str(), uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"Touch");
  int32_t rc = -1;
  const std::string content = Export(e, 6, visual.c_str(), int32_t(visual.size()), rc);
  ASSERT_EQ(rc, 0);
  EXPECT_NE(content.find("MII"), std::string::npos) << content;

  // A key of the same provider on another reader may not sign in this mode (75).
  void* other = NewEngine("Elsewhere", u"GOST R 34.10-2001 Rutoken CSP", u"FIXED_NAME:Elsewhere");
  ASSERT_NE(other, nullptr);
  Enroll(other, "Elsewhere", true, 52);
  Set(other, pHardwareDigest, u"1");
  Transfer(other, [&](char* out) { return api_.GetPublicKeyTransfer(other, u"Elsewhere", out); }, 75);
}

// The number of the parameter of that name (0 when the engine has none).
int32_t ParamNumber(zrs::TSignhubApi& api, void* e, std::u16string_view name) {
  std::u16string buf(size_t(api.GetMaxCryptoParamNameLength(e)) + 1, u'\0');
  for (int32_t n = 1; n <= api.GetCryptoParamNumber(e); ++n) {
    api.GetCryptoParamName(e, n, buf.data());
    if (plat::FromPtr16(buf.data()) == name) return n;
  }
  return 0;
}

struct TParamInfo {
  int32_t rc, kind;
  std::u16string text;
};
TParamInfo ParamInfo(zrs::TSignhubApi& api, void* e, int32_t n) {
  TParamInfo i{0, -1, {}};
  int32_t len = 0;
  if ((i.rc = api.GetParamInfo(e, n, &i.kind, nullptr, &len)) != 0 || len <= 0) return i;
  std::u16string buf(size_t(len), u'\0');
  i.rc = api.GetParamInfo(e, n, &i.kind, buf.data(), &len);
  i.text = plat::FromPtr16(buf.data());
  return i;
}

// Every parameter of both engine types describes itself; CryptoPro's numbers reach the same
// descriptions under the same names.
TEST_F(KeygenHost, EveryParameterHasItsDescriptionInBothEngineTypes) {
  void* ms = api_.InitCryptoEngine(u"Ms Crypto API 2.0");
  void* cp = api_.InitCryptoEngine(u"CryptoPro CSP/1.1");
  ASSERT_TRUE(ms && cp);
  engines_.push_back(ms);
  engines_.push_back(cp);
  const std::u16string kUsages =
      u"DigitalSignature\r\nNonRepudiation\r\nKeyEncipherment\r\nDataEncipherment\r\nKeyAgreement\r\nKeyCertSign\r\n"
      u"OffLineCrlSign\r\nCrlSign\r\nEncipherOnly";
  // Lists read from the installed provider: kind 7 (8 for several values), items "name (OID)".
  const TParamInfo kFromProvider{0, 7, u"*"}, kSeveral{0, 8, u"*"};
  const TParamInfo t255{0, 2, u"255"}, tSwitch{0, 3, u""}, tTime{0, 1, u"0..2147483640"};
  const TParamInfo expected[51] = {
      {},
      {0, 7, u"providers"},  // Crypto Provider: the installed providers
      t255,
      {0, 10, u"*.cer"},
      {0, 11, u"*.cer"},
      {0, 11, u"*.cer"},
      kFromProvider,  // Hash Algorithm
      kFromProvider,  // Encrypt Algorithm
      {0, 4, u"255"},
      tTime,
      tTime,
      {0, 1, u"0..4096"},
      t255, t255, t255, t255, t255, t255,  // 12..17
      {0, 2, u"2"},
      {0, 10, u"*.req"},
      kFromProvider,  // Key gen - Request Type
      tTime,
      {0, 7, u"SN\r\nCN\r\nS\r\nL\r\nO\r\nOU\r\nE"},
      {0, 7, u"CN\r\nS\r\nL\r\nO\r\nOU\r\nE"},
      {0, 11, u"*.crl"},
      kSeveral,  // Key Usage OIDs
      {0, 8, kUsages},
      tSwitch, tSwitch, t255, t255,  // 27..30
      {0, 2, u"13"}, {0, 2, u"11"}, {0, 2, u"12"},
      {0, 1, u"0..1"},
      {0, 2, u"15"},
      tSwitch,
      t255, t255, t255,  // 37..39
      {0, 2, u"37"}, {0, 2, u"37"},
      t255, t255, t255, t255, t255, t255,  // 42..47
      {0, 2, u"1024"}, {0, 2, u"1024"}, {0, 2, u"10"},
  };
  ASSERT_EQ(api_.GetCryptoParamNumber(ms), 50);
  std::u16string name(size_t(api_.GetMaxCryptoParamNameLength(ms)) + 1, u'\0');
  for (int32_t n = 1; n <= 50; ++n) {
    const TParamInfo got = ParamInfo(api_, ms, n);
    const TParamInfo& want = expected[n];
    EXPECT_EQ(got.rc, 0) << n;
    EXPECT_EQ(got.kind, want.kind) << n;
    if (want.text == u"providers")
      EXPECT_NE(got.text.find(u"Microsoft Enhanced RSA and AES Cryptographic Provider\r\n"), std::u16string::npos)
          << plat::Utf16ToUtf8(got.text);
    else if (want.text == u"*")
      EXPECT_NE(got.text.find(u" (1."), std::u16string::npos) << n << " " << plat::Utf16ToUtf8(got.text);
    else
      EXPECT_EQ(got.text, want.text) << n;
    api_.GetCryptoParamName(ms, n, name.data());
    const std::u16string msName = plat::FromPtr16(name.data());
    const int32_t cpNumber = ParamNumber(api_, cp, msName);
    if (n == 1 || n == 11) {
      EXPECT_EQ(cpNumber, 0) << n;  // CryptoPro's fixed provider and key length are not parameters
      continue;
    }
    ASSERT_NE(cpNumber, 0) << plat::Utf16ToUtf8(msName);
    const TParamInfo cpGot = ParamInfo(api_, cp, cpNumber);
    EXPECT_EQ(cpGot.kind, got.kind) << plat::Utf16ToUtf8(msName);
    EXPECT_EQ(cpGot.text, got.text) << plat::Utf16ToUtf8(msName);
  }
  int32_t kind = 77, len = 88;
  EXPECT_EQ(api_.GetParamInfo(ms, 51, &kind, nullptr, &len), 61);
  EXPECT_EQ(api_.GetParamInfo(cp, 49, &kind, nullptr, &len), 61);
  EXPECT_EQ(kind, 77);
}

// "CryptoPro CSP/1.1" makes its keys in its own provider, whatever provider name a host passes.
TEST_F(KeygenHost, CryptoProGeneratesInItsFixedProvider) {
  tmp_.Write("capi/capi.ini", ReadAll(dir_ + "/capi/capi.ini") + "Crypto-Pro Cryptographic Service Provider=75\n");
  void* e = api_.InitCryptoEngine(u"CryptoPro CSP/1.1");
  ASSERT_NE(e, nullptr);
  engines_.push_back(e);
  tmp_.MakeDir("Pro");
  const std::pair<std::u16string, std::u16string> params[] = {
      {u"User certificate file", Path16("Pro/self.cer")},
      {u"Key gen - Common name", u"Pro"},
      {u"Key gen - Request filename", Path16("Pro/new.req")},
      {u"Container Name Location", u"FIXED_NAME:Pro"},
      {u"User UID Location", u"CN"},
      {u"Key gen - Request Type", u"1.2.643.2.2.3"},  // GOST R 34.11-94 with GOST R 34.10-2001
  };
  for (const auto& [name, value] : params) {
    const int32_t n = ParamNumber(api_, e, name);
    ASSERT_NE(n, 0) << plat::Utf16ToUtf8(name);
    Set(e, n, value);
  }
  ASSERT_EQ(api_.GenerateNewSEK(e), 0);
  const std::string pem = SaveRequest(ReadAll(dir_ + "/Pro/new.req"), "Pro/new.pem");
  int st = -1;
  std::string out = ShellOutput("openssl req -engine gost -in " + pem + " -noout -verify", &st);
  EXPECT_EQ(st, 0) << out;
  const std::string text = ShellOutput("openssl req -engine gost -in " + pem + " -noout -text");
  EXPECT_NE(text.find("GOST R 34.10-2001"), std::string::npos) << text;
}

// Step 10 of RemoteGenerateStartEx renews under a new UID: the request takes the new name, the
// key a container of that name, and after the finish (step 20: the certificate itself) the
// user is known by the new UID.
TEST_F(KeygenHost, RenewalUnderANewUID) {
  void* e = NewEngine("Carol", kRsa, u"CN");
  ASSERT_NE(e, nullptr);
  const std::string first = Enroll(e, "Carol", false, 61);
  const std::string firstPrint = Fingerprint(first);
  ASSERT_EQ(CurrentUID(e), u"Carol");
  int32_t step = 10;
  const std::string transfer = Transfer(e, [&](char* out) { return api_.RemoteGenerateStartEx(e, u"Carol Two", out, &step); });
  EXPECT_EQ(step, 1);
  const std::string twoPem = SignedRequestOf(e, transfer, "two", first);
  const std::string subject = ShellOutput("openssl req -in " + twoPem + " -noout -subject -nameopt RFC2253,-esc_msb");
  EXPECT_NE(subject.find("CN=Carol Two,"), std::string::npos) << subject;

  const std::string renewed = Issue(twoPem, "Carol-two.pem", false, 62);
  const std::string pem = ReadAll(renewed);
  step = 20;
  ASSERT_EQ(api_.RemoteGenerateFinishEx(e, pem.c_str(), &step), 0);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(CurrentUID(e), u"Carol Two");
  EXPECT_EQ(Fingerprint(dir_ + "/Carol/Carol.cer"), firstPrint);
  ExpectSignedBy(e, renewed, false);
}

// The INN request flag (Import kind 24): with it a renewal moves a 12-digit INN to the INN of a
// legal entity (its last ten digits, a NumericString) and logs the change; without it the
// renewal keeps the INN.
TEST_F(KeygenHost, InnFlagMovesTheInnOfARenewalToInnle) {
  using Log = zrs::testsupport::TDebugLogCollector<50>;
  constexpr int32_t pInn = 33;
  void* e = NewEngine("Inna", kRsa, u"CN");
  ASSERT_NE(e, nullptr);
  Set(e, pInn, u"123456789012");
  Enroll(e, "Inna", false, 71);
  api_.SetCryptDebugCallBackProc(Log::Sink);
  for (int32_t flag : {0, 1}) {
    SCOPED_TRACE(flag);
    ASSERT_EQ(api_.Import(e, 24, flag, nullptr, 0), 0);
    Log::Clear();
    std::string raw(size_t(api_.GetMaxPublicKeyTransferSize(e)), '\0');
    int32_t step = 20;
    ASSERT_EQ(api_.RemoteGenerateStartEx(e, u"", raw.data(), &step), 0);
    const std::string req = SaveRequest(raw.c_str(), "Inna/renew" + std::to_string(flag) + ".pem");
    int st = -1;
    std::string out = ShellOutput("openssl req -in " + req + " -noout -verify", &st);
    EXPECT_EQ(st, 0) << out;
    const std::string dump = ShellOutput("openssl asn1parse -in " + req);
    EXPECT_EQ(dump.find("NUMERICSTRING     :123456789012") != std::string::npos, flag == 0) << dump;
    EXPECT_EQ(dump.find("NUMERICSTRING     :3456789012\n") != std::string::npos, flag == 1) << dump;
    EXPECT_EQ(Log::Contains(u"GenerateNewKeysForCurrentUser - Change request INN=3456789012 to INNLE"), flag == 1);
  }
  ASSERT_EQ(api_.Import(e, 24, 0, nullptr, 0), 0);
  api_.SetCryptDebugCallBackProc(nullptr);
}

// The renewal finish writes the CA, partners' and CRL folders back from the stores: every CRL
// and every CA certificate (a subordinate CA too) comes back, and subfolders and files of other
// kinds stay as they were.
TEST_F(KeygenHost, RenewalKeepsCrlsSubordinateCasAndOtherFiles) {
  void* e = NewEngine("Dave", kRsa, u"CN");
  ASSERT_NE(e, nullptr);
  int st = -1;
  std::string out = ShellOutput(
      "cd " + dir_ + " && mkdir -p cadb && touch cadb/index.txt && echo 01 > cadb/crlnumber"
      " && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=cadb/index.txt\\ncrlnumber=cadb/crlnumber\\n"
      "default_md=sha256\\ndefault_crl_days=30\\n' > ca.cnf"
      " && openssl ca -config ca.cnf -gencrl -cert ca.pem -keyfile ca.key -out bank.crl"
      " && openssl req -new -newkey rsa:2048 -nodes -keyout sub.key -subj '/CN=Bank Sub CA/O=Bank' -out sub.csr"
      " && printf 'basicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > sub.ext"
      " && openssl x509 -req -in sub.csr -CA ca.pem -CAkey ca.key -set_serial 4242 -days 30 -extfile sub.ext"
      " -out sub.pem",
      &st);
  ASSERT_EQ(st, 0) << out;
  for (const char* d : {"Dave/crl", "Dave/ca/keys", "Dave/abon/keys"}) tmp_.MakeDir(d);
  tmp_.Write("Dave/crl/bank.crl", ReadAll(dir_ + "/bank.crl"));
  tmp_.Write("Dave/ca/sub.cer", ReadAll(dir_ + "/sub.pem"));
  tmp_.Write("Dave/ca/keys/secret.key", "kept");
  tmp_.Write("Dave/abon/keys/k.dat", "kept");
  tmp_.Write("Dave/abon/notes.txt", "kept");
  Set(e, 24, Path16("Dave/crl"));
  const std::string first = Enroll(e, "Dave", false, 71);
  int32_t step = 10;
  const std::string transfer =
      Transfer(e, [&](char* buf) { return api_.RemoteGenerateStartEx(e, u"Dave Two", buf, &step); });
  const std::string renewed = Issue(SignedRequestOf(e, transfer, "dave2", first), "Dave-two.pem", false, 72);
  const std::string pem = ReadAll(renewed);
  step = 20;
  ASSERT_EQ(api_.RemoteGenerateFinishEx(e, pem.c_str(), &step), 0);

  size_t crls = 0;
  for (auto& f : std::filesystem::directory_iterator(dir_ + "/Dave/crl")) {
    if (f.path().extension() != ".crl") continue;
    ++crls;
    EXPECT_NE(ShellOutput("openssl crl -in " + f.path().string() + " -noout -issuer").find("Test Bank CA"),
              std::string::npos);
  }
  EXPECT_EQ(crls, 1u);
  std::vector<std::string> cas;
  for (auto& f : std::filesystem::directory_iterator(dir_ + "/Dave/ca"))
    if (f.path().extension() == ".cer") cas.push_back(Fingerprint(f.path().string()));
  EXPECT_EQ(std::count(cas.begin(), cas.end(), Fingerprint(dir_ + "/sub.pem")), 1);
  EXPECT_EQ(std::count(cas.begin(), cas.end(), Fingerprint(dir_ + "/ca.pem")), 1);
  for (const char* kept : {"Dave/ca/keys/secret.key", "Dave/abon/keys/k.dat", "Dave/abon/notes.txt"})
    EXPECT_EQ(ReadAll(dir_ + "/" + kept), "kept") << kept;
  ExpectSignedBy(e, renewed, false);
}

// Every file under the folder with its bytes (a snapshot to compare).
std::map<std::string, std::string> FilesUnder(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& f : std::filesystem::recursive_directory_iterator(dir))
    if (f.is_regular_file()) out[f.path().string()] = ReadAll(f.path().string());
  return out;
}

// A renewal of a disk key ("DISK:" location): the new key waits in the key folder, and the
// finish binds the certificate to it there; a certificate of another key is refused first,
// with no file of the user's folders or the key folder changed.
TEST_F(KeygenHost, DiskKeyRenewalFinishesAndTheRenewedKeySigns) {
  const std::string keys = dir_ + "/Dora/keys";
  void* e = NewEngine("Dora", kRsa, u"DISK:" + plat::Utf8ToUtf16(keys));
  ASSERT_NE(e, nullptr);
  const std::string firstPrint = Fingerprint(Enroll(e, "Dora", false, 91));
  std::string raw(size_t(api_.GetMaxPublicKeyTransferSize(e)), '\0');
  int32_t step = 20;
  ASSERT_EQ(api_.RemoteGenerateStartEx(e, u"", raw.data(), &step), 0);
  const std::string req = SaveRequest(raw.c_str(), "Dora/renew.pem");

  // The same subject on a key that is not waiting anywhere.
  int st = -1;
  std::string out = ShellOutput("cd " + dir_ + " && openssl req -new -newkey rsa:1024 -nodes -keyout stray.key"
                                " -subj '/CN=Dora/O=ООО Ромашка' -out stray.csr",
                                &st);
  ASSERT_EQ(st, 0) << out;
  const std::string stray = ReadAll(Issue(dir_ + "/stray.csr", "stray.pem", false, 92));
  const auto before = FilesUnder(dir_ + "/Dora");
  step = 20;
  EXPECT_NE(api_.RemoteGenerateFinishEx(e, stray.c_str(), &step), 0);
  EXPECT_EQ(FilesUnder(dir_ + "/Dora"), before);

  const std::string renewed = Issue(req, "Dora-two.pem", false, 93);
  const std::string pem = ReadAll(renewed);
  step = 20;
  ASSERT_EQ(api_.RemoteGenerateFinishEx(e, pem.c_str(), &step), 0);
  EXPECT_EQ(Fingerprint(dir_ + "/Dora/self.cer"), Fingerprint(renewed));
  ExpectSignedBy(e, renewed, false);

  // Two more renewals under the first UID again: the second keeps the certificate it replaces
  // under the name that already holds the first certificate; both stay.
  const std::u16string uid = u"Dora";
  std::vector<std::string> replaced = {Fingerprint(renewed)};
  for (int serial : {94, 95}) {
    const std::string signer = dir_ + "/Dora/signer-" + std::to_string(serial) + ".pem";
    std::filesystem::copy_file(dir_ + "/Dora/self.cer", signer);
    step = 10;
    const std::string transfer =
        Transfer(e, [&](char* out) { return api_.RemoteGenerateStartEx(e, uid.c_str(), out, &step); });
    const std::string next =
        Issue(SignedRequestOf(e, transfer, "dora" + std::to_string(serial), signer), "Dora-" + std::to_string(serial) + ".pem",
              false, serial);
    step = 20;
    ASSERT_EQ(api_.RemoteGenerateFinishEx(e, ReadAll(next).c_str(), &step), 0);
    if (serial == 94) replaced.push_back(Fingerprint(next));
  }
  std::vector<std::string> kept;
  for (auto& f : std::filesystem::directory_iterator(dir_ + "/Dora"))
    if (f.path().extension() == ".cer" && f.path().filename() != "self.cer") kept.push_back(Fingerprint(f.path().string()));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), firstPrint), 1);
  for (const std::string& print : replaced) EXPECT_EQ(std::count(kept.begin(), kept.end(), print), 1) << print;
  ExpectSignedBy(e, dir_ + "/Dora-95.pem", false);
}

// The renewal finish writes into the CA, partners' and CRL folders only what no file there
// holds, under a free name: two partner certificates of one UID, two CAs of one serial, a CA
// that no store takes and every CRL stay as they were, byte for byte. A file that cannot be
// written fails the finish with 6.
TEST_F(KeygenHost, RenewalKeepsEveryCertificateAndCrlFileAndReportsAFailedWrite) {
  int st = -1;
  std::string out = ShellOutput(
      "cd " + dir_ + " && mkdir -p cadb && touch cadb/index.txt && echo 01 > cadb/crlnumber"
      " && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=cadb/index.txt\\ncrlnumber=cadb/crlnumber\\n"
      "default_md=sha256\\ndefault_crl_days=30\\n' > ca.cnf"
      " && openssl ca -config ca.cnf -gencrl -cert ca.pem -keyfile ca.key -out one.crl"
      " && openssl ca -config ca.cnf -gencrl -cert ca.pem -keyfile ca.key -out two.crl"
      // Two other roots of one serial, and one without key usage.
      " && for r in r1 r2; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $r.key -out $r.pem -days 30"
      " -set_serial 77 -subj \"/CN=Root $r\" -addext basicConstraints=critical,CA:true"
      " -addext keyUsage=critical,keyCertSign,cRLSign || exit 1; done"
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout r3.key -out r3.pem -days 30 -subj '/CN=Root r3'"
      // A partner's old and new certificate under one common name.
      " && for b in b1 b2; do openssl req -new -newkey rsa:2048 -nodes -keyout $b.key -subj '/CN=Bob/O=Bank' -out $b.csr"
      " && openssl x509 -req -in $b.csr -CA ca.pem -CAkey ca.key -days 30 -out $b.pem || exit 1; done",
      &st);
  ASSERT_EQ(st, 0) << out;
  for (const char* d : {"Finn/crl", "Finn/ca", "Finn/abon"}) tmp_.MakeDir(d);
  const std::pair<const char*, const char*> files[] = {
      {"Finn/crl/one.crl", "one.crl"}, {"Finn/crl/crl0.crl", "two.crl"}, {"Finn/ca/r1.cer", "r1.pem"},
      {"Finn/ca/r2.cer", "r2.pem"},    {"Finn/ca/r3.cer", "r3.pem"},     {"Finn/abon/Bob.cer", "b1.pem"},
      {"Finn/abon/Bob-new.cer", "b2.pem"}};
  for (const auto& [rel, src] : files) tmp_.Write(rel, ReadAll(dir_ + "/" + src));
  void* e = NewEngine("Finn", kRsa, u"CN");
  ASSERT_NE(e, nullptr);
  Set(e, 24, Path16("Finn/crl"));
  const std::string first = Enroll(e, "Finn", false, 95);
  const auto renew = [&](const std::string& name, int serial) {
    std::string raw(size_t(api_.GetMaxPublicKeyTransferSize(e)), '\0');
    int32_t step = 20;
    EXPECT_EQ(api_.RemoteGenerateStartEx(e, u"", raw.data(), &step), 0);
    return ReadAll(Issue(SaveRequest(raw.c_str(), "Finn/" + name + ".req"), "Finn/" + name + ".pem", false, serial));
  };
  const auto before = FilesUnder(dir_ + "/Finn");
  const std::string second = renew("second", 96);
  int32_t step = 20;
  ASSERT_EQ(api_.RemoteGenerateFinishEx(e, second.c_str(), &step), 0);
  const auto after = FilesUnder(dir_ + "/Finn");
  for (const auto& [path, bytes] : before)
    if (path.find("/self.cer") == std::string::npos) {
      if (!after.count(path)) {
        ADD_FAILURE() << "lost " << path;
        continue;
      }
      EXPECT_EQ(after.at(path), bytes) << path;
    }
  // The user's first certificate is added to the partners, once.
  size_t firstCopies = 0;
  for (const auto& [path, bytes] : after)
    if (path.find("/abon/") != std::string::npos && path.size() > 4 && path.substr(path.size() - 4) == ".cer")
      firstCopies += Fingerprint(path) == Fingerprint(first);
  EXPECT_EQ(firstCopies, 1u);
  ExpectSignedBy(e, dir_ + "/Finn/second.pem", false);

  // The next renewal cannot write the second certificate into the partners' folder: a folder
  // stands where its file would go.
  std::filesystem::remove_all(dir_ + "/Finn/abon");
  tmp_.MakeDir("Finn/abon/Finn.cer");
  const std::string third = renew("third", 97);
  step = 20;
  EXPECT_EQ(api_.RemoteGenerateFinishEx(e, third.c_str(), &step), 6);
}

// The key report of a remote generation is named after the UID: a UID that is no file name is
// refused before any key is made.
TEST_F(KeygenHost, RemoteGenerationRefusesAUidThatIsNoFileNameBeforeMakingAKey) {
  void* e = NewEngine("Erin", kRsa, u"CN");
  ASSERT_NE(e, nullptr);
  Set(e, pCN, u"Erin/Evil");
  Enroll(e, "Erin", false, 81);
  ASSERT_EQ(CurrentUID(e), u"Erin/Evil");
  auto files = [&] {
    size_t n = 0;
    for (auto& f : std::filesystem::recursive_directory_iterator(dir_ + "/capi"))
      n += f.is_regular_file() && f.path().string().find("/stores/") == std::string::npos;
    return n;
  };
  const size_t before = files();
  Transfer(e, [&](char* buf) { return api_.RemoteGenerateStart(e, buf); }, 16);
  EXPECT_EQ(files(), before);
}

}  // namespace
