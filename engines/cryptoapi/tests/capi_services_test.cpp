// Small services of the CryptoAPI wrapper over the stand-in: LastCryptoError, the reference
// counts of cached contexts, OID registration and lists, DER certificates, provider random
// bytes, certificate requests from DER, CMC, base64 and files, and base64 in lines.
#include <gtest/gtest.h>

#include "capi_material.h"
#include "cert_loading.h"
#include "ce_capi2.h"
#include "framework/base64.h"
#include "framework/debug_log.h"
#include "oid_services.h"
#include "request_loading.h"
#include "signing_context.h"
#include "testsupport/debug_log.h"

namespace zrs {
namespace {

using capitest::TMaterial;
using ServicesLog = testsupport::TDebugLogCollector<31>;

// The certificates and requests are made once per suite, while each test gets a new wrapper, so
// the counters and flags a test sets on dll_ do not reach the next one. TMaterial sets
// ZRS_CAPI_HOME, and it is built before the first dll_.
class CapiServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    m_ = new TMaterial();
    m_->Leaf("leaf", "/CN=Requester", "0x21");
    TMaterial::Run("cd " + m_->tmp.Path() + " && openssl req -new -key k.pem -subj '/CN=Requester/O=Bank' -outform DER"
                   " -out req.der && openssl req -in req.der -inform DER -out req.pem");
  }
  static void TearDownTestSuite() { delete m_; }
  static inline TMaterial* m_ = nullptr;
  TCryptoAPI20_DLL dll_{u""};
};

TEST_F(CapiServices, LastCryptoErrorFallsBackOnZero) {
  SetCryptDebugCallBackProc(ServicesLog::Sink);
  ServicesLog::Clear();
  // The last error is state that earlier calls may have left behind, so it is cleared to force the
  // fallback: 81 by default, or the code passed as second argument.
  plat::SetLastError(0);
  EXPECT_EQ(LastCryptoError(u"step A"), 81);
  EXPECT_EQ(LastCryptoError(u"step B", 47), 47);
  plat::SetLastError(0x80092004u);
  // The code comes back as a signed number: 0x80092004 is -2146885628 as int32_t, which is also
  // how the log line shows it.
  EXPECT_EQ(uint32_t(LastCryptoError(u"step C")), 0x80092004u);
  auto lines = ServicesLog::Take();
  // The sink is removed before the assertions, since a failing ASSERT returns at once and would
  // leave it installed for later tests.
  SetCryptDebugCallBackProc(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], u"Error 0 replaced by 81: step A");
  EXPECT_EQ(lines[1], u"Error 0 replaced by 47: step B");
  EXPECT_TRUE(lines[2].starts_with(u"Error -2146885628: step C. ")) << plat::Utf16ToUtf8(lines[2]);
}

TEST_F(CapiServices, ContextReferencesWithAndWithoutCryptContextAddRef) {
  std::u16string lacking = plat::GetSelfModuleDir() + u"capi_lacking/";
  TCryptoAPI20_DLL without(u"", lacking + u"advapi32.dll", lacking + u"crypt32.dll");
  // Both wrappers must give the same counts and results, whether the library offers
  // CryptContextAddRef or the wrapper has to count the holders itself.
  for (TCryptoAPI20_DLL* dll : {&dll_, &without}) {
    TCapiAdvapi32& a = *dll->Advapi();
    HCRYPTPROV cached = 0;
    ASSERT_TRUE(a.CryptAcquireContext(&cached, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    dll->FCacheContextCount = 1;  // the cache's own reference, as a key load counts it
    // A release sets the handle passed to it to zero, so each holder gets its own copy. The count
    // runs 1 for the cache, 3 after two added references, then 2, 1 and 0 as first, second and
    // last are released.
    HCRYPTPROV first = cached, second = cached;
    ASSERT_EQ(CashCryptContextAddRef(*dll, cached), 0);
    ASSERT_EQ(CashCryptContextAddRef(*dll, cached), 0);
    EXPECT_EQ(dll->FCacheContextCount, 3);
    EXPECT_EQ(CashCryptReleaseContextInKeySection(*dll, first), 0);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(CashCryptReleaseContext(*dll, first), 0);  // released twice: nothing more
    EXPECT_EQ(dll->FCacheContextCount, 2);
    BYTE random[8];
    EXPECT_TRUE(a.CryptGenRandom(cached, sizeof random, random)) << "the context was closed under its holders";
    EXPECT_EQ(CashCryptReleaseContext(*dll, second), 0);
    EXPECT_TRUE(a.CryptGenRandom(cached, sizeof random, random));
    HCRYPTPROV last = cached;
    EXPECT_EQ(CashCryptReleaseContext(*dll, last), 0);  // the cache lets go
    EXPECT_EQ(dll->FCacheContextCount, 0);
    // cached still has the old handle value, because the last release cleared only its copy; the
    // failing call shows that the context is really closed.
    EXPECT_FALSE(a.CryptGenRandom(cached, sizeof random, random));
    EXPECT_TRUE(dll->FSignCryptoProvReferenseList.empty());
  }
}

TEST_F(CapiServices, ReleasingDiskKeyReferencesDeletesNoContainer) {
  TCapiAdvapi32& a = *dll_.Advapi();
  HCRYPTPROV h = 0;
  // A named, persistent container is used so that a deletion could be noticed: opening it again
  // with flags 0 works only while it exists.
  ASSERT_TRUE(a.CryptAcquireContext(&h, u"disk-key-cache", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  dll_.FKeysOnDisk = true;
  dll_.FSignKeyContainerName = u"disk-key-cache";
  // own keeps the handle value for the final release, as h itself is zeroed when it is passed to
  // CashCryptReleaseContext.
  HCRYPTPROV op = h, own = h;
  ASSERT_EQ(CashCryptContextAddRef(dll_, h), 0);
  ASSERT_EQ(CashCryptContextAddRef(dll_, h), 0);
  ASSERT_EQ(CashCryptReleaseContext(dll_, op), 0);  // one holder left: the container stays
  HCRYPTPROV probe = 0;
  ASSERT_TRUE(a.CryptAcquireContext(&probe, u"disk-key-cache", nullptr, PROV_RSA_FULL, 0));
  a.CryptReleaseContext(probe, 0);
  ASSERT_EQ(CashCryptReleaseContext(dll_, h), 0);
  // Disk keys live in memory-only verification contexts: releasing the last reference deletes
  // no container, not even one of the same name.
  EXPECT_TRUE(a.CryptAcquireContext(&probe, u"disk-key-cache", nullptr, PROV_RSA_FULL, 0));
  a.CryptReleaseContext(probe, 0);
  a.CryptReleaseContext(own, 0);  // the acquisition's own reference
}

TEST_F(CapiServices, OidInformation) {
  TStringPairList list;
  list.AddPair(u"kept", u"pair");
  ASSERT_EQ(FillOIDInfoList(dll_, CRYPT_HASH_ALG_OID_GROUP_ID, list), 0);
  EXPECT_EQ(list.GetSource(0), u"kept");
  // The OID is SHA-1. An index of at least 1 together with the pair still at 0 shows that filling
  // appends to the list.
  EXPECT_GE(list.FindBySource(u"1.3.14.3.2.26"), 1);
  ASSERT_EQ(RegisterOIDInfo(dll_, {"1.2.643.3.999.1", u"Банк-клиент"}), 0);
  TStringPairList usages;
  ASSERT_EQ(FillOIDInfoList(dll_, CRYPT_ENHKEY_USAGE_OID_GROUP_ID, usages), 0);
  int32_t at = usages.FindBySource(u"1.2.643.3.999.1");
  ASSERT_GE(at, 0);
  EXPECT_EQ(usages.GetTarget(at), u"Банк-клиент");
  std::u16string lacking = plat::GetSelfModuleDir() + u"capi_lacking/";
  TCryptoAPI20_DLL without(u"", lacking + u"advapi32.dll", lacking + u"crypt32.dll");
  // With the reduced library the call still reports success, but the list comes back empty: even
  // the entries it held before are gone.
  EXPECT_EQ(FillOIDInfoList(without, CRYPT_HASH_ALG_OID_GROUP_ID, list), 0);
  EXPECT_EQ(list.GetCount(), 0);
}

TEST_F(CapiServices, DerCertificateAndRandomBytes) {
  std::string der = m_->Read("leaf.der");
  std::string b64 = m_->Base64Only("leaf.pem");
  int32_t size = 0;
  // A null buffer asks for the size alone. A buffer that is one byte short gives 5 and puts the
  // needed size back into the argument.
  ASSERT_EQ(GetDerCertificateByBuffer(dll_, b64.data(), uint32_t(b64.size()), nullptr, size), 0);
  EXPECT_EQ(size, int32_t(der.size()));
  std::string out(size_t(size), '\0');
  int32_t small = size - 1;
  EXPECT_EQ(GetDerCertificateByBuffer(dll_, b64.data(), uint32_t(b64.size()), out.data(), small), 5);
  EXPECT_EQ(small, size);
  ASSERT_EQ(GetDerCertificateByBuffer(dll_, b64.data(), uint32_t(b64.size()), out.data(), size), 0);
  EXPECT_EQ(out, der);
  EXPECT_EQ(GetDerCertificateByBuffer(dll_, "junk!", 5, out.data(), size), 15);

  uint8_t buf[32] = {};
  EXPECT_EQ(GetRandomFromMsDRV(dll_, buf, 0), 23);
  EXPECT_EQ(GetRandomFromMsDRV(dll_, nullptr, 8), 23);
  EXPECT_EQ(std::count(buf, buf + 32, 0), 32);  // untouched
  ASSERT_EQ(GetRandomFromMsDRV(dll_, buf, sizeof buf), 0);
  // About one random byte in 256 is zero, so 32 bytes hold 0.125 zeros on average and eight or
  // more would mean the buffer was not filled.
  EXPECT_LT(std::count(buf, buf + 32, 0), 8);
}

// PKIData { controls, requests, cms, other } around a request as TaggedCertificationRequest 1.
std::string PkiData(const std::string& request) {
  // Builds one DER element: tag, length, content. Below 128 the length is a single byte; otherwise
  // 0x82 and two bytes follow, so 300 becomes 82 01 2C. Content must stay under 65536 bytes.
  auto wrap = [](uint8_t tag, const std::string& c) {
    std::string r(1, char(tag));
    if (c.size() < 128) {
      r += char(c.size());
    } else {
      r += {char(0x82), char(c.size() >> 8), char(c.size() & 0xFF)};
    }
    return r + c;
  };
  std::string reqs = request.empty() ? "" : wrap(0xA0, std::string("\x02\x01\x01", 3) + request);
  // The explicit length 4 is needed because the literal contains zero bytes, at which a plain C
  // string would end. An empty request leaves the second sequence empty, which gives a valid
  // PKIData without any request.
  return wrap(0x30, wrap(0x30, "") + wrap(0x30, reqs) + std::string("\x30\x00\x30\x00", 4));
}

std::string Cmc(TMaterial& m, const std::string& request, const std::string& name) {
  m.tmp.Write(name + ".pki", PkiData(request));
  // The content type is the OID of PKIData. -nodetach keeps the content inside the message and
  // -binary stops openssl from translating line ends in it.
  TMaterial::Run("cd " + m.tmp.Path() + " && openssl cms -sign -nodetach -binary -econtent_type 1.3.6.1.5.5.7.12.2 -in " +
                 name + ".pki -signer leaf.pem -inkey k.pem -outform DER -out " + name + ".cmc");
  return m.Read(name + ".cmc");
}

TEST_F(CapiServices, RequestsFromEveryForm) {
  std::string der = m_->Read("req.der");
  uint32_t need = 0;
  ASSERT_EQ(GetCertificateRequest(dll_, der.data(), uint32_t(der.size()), need, nullptr), 0);
  ASSERT_GT(need, 0u);
  // 64-bit words give the buffer the alignment that CERT_REQUEST_INFO and its pointers need when
  // it is read in place. The size is rounded up with a spare word: 100 bytes give 14 words, or 112
  // bytes.
  std::vector<uint64_t> mem(need / 8 + 2);
  auto subjectCN = [&]() {
    const auto* info = reinterpret_cast<const CERT_REQUEST_INFO*>(mem.data());
    return GetNameAttributeByOID(dll_, info->Subject, "2.5.4.3");
  };
  const std::string cmc = Cmc(*m_, der, "withreq");
  const std::string pem = m_->Read("req.pem");
  // bytes is a reference, so the strings named in the table have to outlive it.
  struct Form {
    const char* what;
    const std::string& bytes;
    int32_t (*read)(TCryptoAPI20_DLL&, const void*, uint32_t, uint32_t&, void*);
  } forms[] = {{"DER", der, GetCertificateRequest},
               {"CMC", cmc, GetCertificateRequest},
               {"CMC alone", cmc, FGetCertificateRequestFromCMC},
               {"PEM", pem, GetCertificateRequestByBase64Buffer}};
  for (const Form& f : forms) {
    uint32_t size = need - 1;
    EXPECT_EQ(f.read(dll_, f.bytes.data(), uint32_t(f.bytes.size()), size, mem.data()), 5) << f.what;
    EXPECT_EQ(size, need) << f.what;
    // Clearing the buffer keeps the previous form's result from passing as this one's.
    std::fill(mem.begin(), mem.end(), 0);
    ASSERT_EQ(f.read(dll_, f.bytes.data(), uint32_t(f.bytes.size()), size, mem.data()), 0) << f.what;
    EXPECT_EQ(subjectCN(), u"Requester") << f.what;
  }
  std::string noReq = Cmc(*m_, "", "noreq");
  uint32_t size = need;
  EXPECT_EQ(GetCertificateRequest(dll_, noReq.data(), uint32_t(noReq.size()), size, mem.data()), kCapiNoCmcRequest);
  EXPECT_EQ(GetCertificateRequestByBase64Buffer(dll_, "**", 2, size, mem.data()), 15);

  // Files: binary or base64, at most 4096 bytes.
  m_->tmp.Write("req.b64", pem);
  // Newlines pad the valid request to 5000 bytes, over the limit; it gets the same code 6 as a
  // missing file.
  m_->tmp.Write("big.req", der + std::string(5000 - der.size(), '\n'));
  for (const char* name : {"req.der", "req.b64", "withreq.cmc"}) {
    // size is both capacity and result, so it is set again for each file.
    size = need;
    EXPECT_EQ(GetCertificateRequestFromFile(dll_, m_->tmp.Win(name), mem.data(), size), 0) << name;
  }
  EXPECT_EQ(GetCertificateRequestFromFile(dll_, m_->tmp.Win("big.req"), mem.data(), size), 6);
  EXPECT_EQ(GetCertificateRequestFromFile(dll_, m_->tmp.Win("missing.req"), mem.data(), size), 6);
}

TEST(Base64Lines, LinesOf76AndTheCapacity) {
  std::string data(100, '\xA5');
  std::string text = EncodeBase64Lines(data.data(), data.size());
  // 100 bytes make 34 groups of four characters, 136 in all: a line of 76 and one of 60, with no
  // line break after the last.
  ASSERT_EQ(text.size(), 136u + 2u);  // 136 characters, one CR LF
  EXPECT_EQ(text.substr(76, 2), "\r\n");
  EXPECT_EQ(text.find("\r\n", 78), std::string::npos);
  EXPECT_EQ(EncodeBase64Lines(data.data(), 57), EncodeBase64(data.data(), 57));  // exactly one line
  char out[200];
  // 137 is one short of the 138 needed, so the call fails and reports 138. The second call passes
  // with exactly that, so no terminating zero is counted or required.
  uint32_t size = 137;
  EXPECT_FALSE(EncodeBase64Lines(data.data(), data.size(), out, size));
  EXPECT_EQ(size, 138u);
  ASSERT_TRUE(EncodeBase64Lines(data.data(), data.size(), out, size));
  EXPECT_EQ(std::string(out, size), text);
}

}  // namespace
}  // namespace zrs
