// The demonstration engine "myDSS" as a host sees it through signhub's exports: the fixed
// signature, encryption round trips, the ciphertext checked with `openssl enc -rc4`, and the
// refusals (no certificate, bad mode, wrong certificate, short input, expired data).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_binding.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
int Shell(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
std::string Hex(const Bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

struct TMaterial {
  std::string dir;
  Bytes certA, certB, pemA;
  std::string serialA;
};

const TMaterial& Material() {
  static TMaterial m = [] {
    TMaterial t;
    char tmpl[] = "/tmp/mydss_test_XXXXXX";
    t.dir = mkdtemp(tmpl);
    setenv("ZRS_CAPI_HOME", (t.dir + "/capi").c_str(), 1);
    for (const char* n : {"a", "b"}) {
      const std::string serial = std::string(n) == "a" ? "0x00C0FFEE11" : "0x22";
      EXPECT_EQ(Shell("cd " + t.dir + " && openssl req -x509 -newkey rsa:1024 -nodes -keyout " + n + ".key -subj /CN=" +
                      n + " -days 30 -set_serial " + serial + " -out " + n + ".pem && openssl x509 -in " + n +
                      ".pem -outform DER -out " + n + ".der"),
                0);
    }
    t.certA = ReadFile(t.dir + "/a.der");
    t.certB = ReadFile(t.dir + "/b.der");
    t.pemA = ReadFile(t.dir + "/a.pem");
    t.serialA = "C0FFEE11";
    return t;
  }();
  // The folder goes when the test program ends.
  static const struct TCleanup {
    std::string dir;
    ~TCleanup() { Shell("rm -rf '" + dir + "'"); }
  } cleanup{m.dir};
  return m;
}

struct Signhub : zrs::TSignhubApi {
  Signhub() {
    // As in every Windows process, CryptoAPI stays loaded for the life of the host.
    static const bool cryptoApiLoaded = plat::LoadLibrary(u"advapi32") && plat::LoadLibrary(u"crypt32");
    EXPECT_TRUE(cryptoApiLoaded);
    if (!Load(plat::GetExeDir() + u"signhub.so")) ADD_FAILURE() << "missing: " << Missing().front();
  }
};

class MyDSS : public ::testing::Test {
 protected:
  void SetUp() override {
    Material();
    ASSERT_NE(s_.Module, nullptr);
  }
  void TearDown() override {
    for (void* e : open_) s_.DoneCryptoEngine(e);
  }
  void* Open(const Bytes& cert, const char16_t* mode = u"0") {
    void* e = s_.InitCryptoEngine(u"myDSS");
    EXPECT_NE(e, nullptr);
    open_.push_back(e);
    EXPECT_EQ(s_.SetCryptoParamValue(e, 2, mode), 0);
    if (!cert.empty()) {
      EXPECT_EQ(s_.Import(e, 13, 0, const_cast<uint8_t*>(cert.data()), static_cast<int32_t>(cert.size())), 0);
    }
    return e;
  }
  // Encrypts data in a buffer with the room the engine asks for.
  int32_t Encode(void* e, const std::string& data, Bytes& out) {
    out.assign(data.begin(), data.end());
    out.resize(data.size() + static_cast<size_t>(s_.GetMaxEncodeAddition(e)));
    int32_t size = static_cast<int32_t>(data.size());
    const int32_t rc = s_.EncodeData(e, out.data(), &size, u"");
    out.resize(rc == 0 ? static_cast<size_t>(size) : data.size());
    return rc;
  }
  int32_t Decode(void* e, Bytes& data) {
    int32_t size = static_cast<int32_t>(data.size());
    const int32_t rc = s_.DecodeData(e, data.data(), &size, u"");
    if (rc == 0) data.resize(static_cast<size_t>(size));
    return rc;
  }
  Signhub s_;
  std::vector<void*> open_;
};

TEST_F(MyDSS, SignhubReportsTheTypeReadyAndTheSignatureIsFixed) {
  EXPECT_EQ(s_.GetCryptoEngineStatus(u"myDSS"), 1);
  void* e = Open({});
  uint8_t sig[64];
  int32_t size = s_.GetMaxSignatureLength(e);
  EXPECT_EQ(size, 31);
  for (const char* data : {"one", "another text"}) {
    ASSERT_EQ(s_.SignData(e, data, static_cast<int32_t>(strlen(data)), sig, &size, u""), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sig), static_cast<size_t>(size)), "demo sign myDSS");
  }
  char16_t uid[256] = {};
  EXPECT_EQ(s_.VerifyData(e, "one", 3, sig, size, uid), -1);
}

TEST_F(MyDSS, RoundTripAndTheCiphertextDecryptsWithOpenSslRc4) {
  const TMaterial& m = Material();
  void* e = Open(m.certA);
  const std::string data = "платёжное поручение 42";
  Bytes ct;
  ASSERT_EQ(Encode(e, data, ct), 0);
  ASSERT_EQ(ct.size(), data.size() + 8);
  // The key: MD5 of the certificate's RSAPublicKey, 40 bits of it, salted with 11 zero bytes.
  const unsigned char* p = m.certA.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(m.certA.size()));
  ASSERT_NE(x, nullptr);
  const unsigned char* key = nullptr;
  int keyLen = 0;
  X509_PUBKEY_get0_param(nullptr, &key, &keyLen, nullptr, X509_get_X509_PUBKEY(x));
  unsigned char md5[16];
  unsigned n = 0;
  EVP_Digest(key, static_cast<size_t>(keyLen), md5, &n, EVP_md5(), nullptr);
  X509_free(x);
  Bytes rc4(md5, md5 + 5);
  rc4.resize(16, 0);
  WriteFile(m.dir + "/ct.bin", ct);
  ASSERT_EQ(Shell("openssl enc -d -rc4 -K " + Hex(rc4) + " -nosalt -provider legacy -provider default -in " + m.dir +
                  "/ct.bin -out " + m.dir + "/pt.bin"),
            0);
  const Bytes pt = ReadFile(m.dir + "/pt.bin");
  ASSERT_EQ(pt.size(), data.size() + 8);
  EXPECT_EQ(Bytes(pt.begin(), pt.begin() + 8), Bytes(8, 0)) << "mode 0: no expiry";
  EXPECT_EQ(std::string(pt.begin() + 8, pt.end()), data);
  Bytes back = ct;
  ASSERT_EQ(Decode(e, back), 0);
  EXPECT_EQ(std::string(back.begin(), back.end()), data);
  // A PEM certificate in another engine decodes the same data.
  void* pem = Open(m.pemA);
  back = ct;
  ASSERT_EQ(Decode(pem, back), 0);
  EXPECT_EQ(std::string(back.begin(), back.end()), data);
  // Empty data gives the expiry alone.
  Bytes empty;
  ASSERT_EQ(Encode(e, "", empty), 0);
  EXPECT_EQ(empty.size(), 8u);
  ASSERT_EQ(Decode(e, empty), 0);
  EXPECT_TRUE(empty.empty());
}

TEST_F(MyDSS, RefusalsLeaveTheCallersBufferAlone) {
  const TMaterial& m = Material();
  Bytes buf;
  EXPECT_EQ(Encode(Open({}), "x", buf), -5);
  EXPECT_EQ(Encode(Open({}, u"abc"), "x", buf), -7) << "the mode is read before the certificate";
  void* a = Open(m.certA, u"60");
  void* b = Open(m.certB, u"60");
  Bytes ct;
  ASSERT_EQ(Encode(a, "secret", ct), 0);
  for (int i = 0; i < 20; ++i) {
    Bytes wrong = ct;
    EXPECT_NE(Decode(b, wrong), 0) << "another certificate's key";
    EXPECT_EQ(wrong, ct);
    ASSERT_EQ(Encode(a, "secret " + std::to_string(i), ct), 0);
  }
  for (size_t n : {size_t(0), size_t(1), size_t(7)}) {
    Bytes shortData(ct.begin(), ct.begin() + static_cast<long>(n));
    shortData.resize(8, 0xAB);
    int32_t size = static_cast<int32_t>(n);
    EXPECT_EQ(s_.DecodeData(a, shortData.data(), &size, u""), -3) << n;
    EXPECT_EQ(size, static_cast<int32_t>(n));
  }
  // Data that expired a second ago does not decode.
  void* expired = Open(m.certA, u"-1");
  ASSERT_EQ(Encode(expired, "late", ct), 0);
  Bytes late = ct;
  EXPECT_EQ(Decode(expired, late), 1460);
  EXPECT_EQ(late, ct);
  void* fresh = Open(m.certA, u"1");
  ASSERT_EQ(Encode(fresh, "in time", ct), 0);
  ASSERT_EQ(Decode(fresh, ct), 0);
  EXPECT_EQ(std::string(ct.begin(), ct.end()), "in time");
}

TEST_F(MyDSS, UidAndExportedObjects) {
  const TMaterial& m = Material();
  void* none = Open({});
  char16_t uid[256] = {};
  EXPECT_EQ(s_.GetCurrentUserUID(none, uid), -5);
  void* e = Open(m.pemA);
  ASSERT_EQ(s_.GetCurrentUserUID(e, uid), 0);
  EXPECT_EQ(plat::Utf16ToUtf8(uid), "00" + m.serialA);
  int32_t size = 0;
  ASSERT_EQ(s_.ExportObject(e, 20, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 2 * 255);
  std::vector<char16_t> buf(static_cast<size_t>(size) / 2);
  ASSERT_EQ(s_.ExportObject(e, 20, nullptr, 0, 0, buf.data(), &size), 0);
  EXPECT_EQ(size, 20);
  EXPECT_EQ(plat::Utf16ToUtf8(buf.data()), "00" + m.serialA);
  char16_t small[2] = {u'x', u'y'};
  size = 4;
  EXPECT_EQ(s_.ExportObject(e, 20, nullptr, 0, 0, small, &size), -4);
  EXPECT_EQ(small[0], u'x') << "nothing is written past the size the caller gave";
  int32_t one = 0;
  size = 4;
  ASSERT_EQ(s_.ExportObject(e, 13, nullptr, 0, 0, &one, &size), 0);
  EXPECT_EQ(one, 1);
  char16_t list[2];
  size = 3;
  EXPECT_EQ(s_.ExportObject(e, 21, nullptr, 0, 0, list, &size), -3);
  EXPECT_EQ(size, 4);
  ASSERT_EQ(s_.ExportObject(e, 21, nullptr, 0, 0, list, &size), 0);
  EXPECT_EQ(list[0], u'0');
  EXPECT_EQ(list[1], 0);
  char16_t text[256];
  s_.GetCryptoErrorString(e, -5, text);
  EXPECT_EQ(plat::Utf16ToUtf8(text), "Не задан сертификат абонента");
  s_.GetCryptoErrorString(e, -7, text);
  EXPECT_EQ(plat::Utf16ToUtf8(text), "Некорректный режим шифрования");
  char16_t same[256];
  ASSERT_EQ(s_.GetEncodeUIDBySignUID(e, u"ABC", same), 0);
  EXPECT_EQ(plat::Utf16ToUtf8(same), "ABC");
}

}  // namespace
