// ccomeng as a caller sees it: key generation on disk, signatures in the engine's format between
// two key holders, hashing, parameters and result texts, over the ccom library.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <unistd.h>
#include <functional>
#include <memory>

#include "ce_ccm3x.h"
#include "ecgost.h"
#include "engine_host.h"
#include "framework/base64.h"
#include <cstring>
#include "platform/files.h"
#include "platform/text.h"
#include "pse.h"
#include "testsupport/child_process.h"

namespace zrs::test {
namespace {

// A token PIN callback given with Import kind 15 stays the process's for good, as does the
// library an engine binds: a test that changes either runs it in a child process.
class CComEng : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = &LoadEngine(u"ccomeng");
    ASSERT_NE(lib_->module, nullptr) << plat::Utf16ToUtf8(plat::GetLastErrorText());
    f_ = &lib_->f;
    char tmpl[] = "/tmp/ccomeng-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ZRS_CCOM_HOME", (dir_ + "/home").c_str(), 1);
  }
  void TearDown() override {
    for (void* e : engines_) f_->DoneEngine(e);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // An engine whose key set lives in dir_/<name>, with the given partners' folder.
  void* NewEngine(const std::string& name, const std::string& abonents = "abonents") {
    void* e = f_->GetCryptObj(u"CryptoCom 32x");
    engines_.push_back(e);
    f_->SetRootPath(e, plat::Utf8ToUtf16(dir_).c_str());
    Set(e, 1, "%ZrsRoot%" + name + ".pub");
    Set(e, 2, "%ZrsRoot%" + name);
    Set(e, 4, "%ZrsRoot%" + abonents);
    Set(e, 9, name);
    Set(e, 10, name + " common name");
    Set(e, 18, "%ZrsRoot%" + name + ".pub");
    Set(e, 19, "%ZrsRoot%" + name);
    std::filesystem::create_directories(dir_ + "/" + abonents);
    return e;
  }
  void Set(void* e, int i, const std::string& v) {
    ASSERT_EQ(f_->SetCryptoParamValue(e, i, plat::Utf8ToUtf16(v).c_str()), 0) << i;
  }
  std::vector<uint8_t> Sign(void* e, const std::string& data) {
    std::vector<uint8_t> sig(f_->GetMaxSignatureLength(e));
    int32_t size = int32_t(sig.size());
    EXPECT_EQ(f_->SignData(e, data.data(), int32_t(data.size()), sig.data(), &size, u""), 0);
    sig.resize(size_t(size));
    return sig;
  }
  int32_t Verify(void* e, const std::string& data, const std::vector<uint8_t>& sig, std::u16string* signer = nullptr) {
    std::u16string uid(300, u'\0');
    int32_t r = f_->VerifyData(e, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid.data());
    if (signer) *signer = plat::FromPtr16(uid.data());
    return r;
  }
  // Paths of the engine are upper-cased; the file system boundary matches names without case.
  std::string Native(const std::string& name) { return plat::MapPath8(dir_ + "/" + name); }
  bool Exists(const std::string& name) { return std::filesystem::exists(Native(name)); }
  std::vector<uint8_t> ReadFile(const std::string& name) {
    std::ifstream f(Native(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }

  TLoadedEngine* lib_ = nullptr;
  TEngineFunctions* f_ = nullptr;
  std::string dir_;
  std::vector<void*> engines_;
};

TEST_F(CComEng, GeneratesAKeySetAndSignsInTheEngineFormat) {
  void* alice = NewEngine("alice");
  ASSERT_EQ(f_->GenerateNewSSK(alice), 0);
  EXPECT_EQ(ReadFile("alice/KEYS/sk000001.sec").size(), 36u);
  EXPECT_TRUE(Exists("alice.pub"));
  std::u16string uid(300, u'\0');
  ASSERT_EQ(f_->GetCurrentUserUID(alice, uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"alice");

  std::string data = "payment order 1";
  auto sig = Sign(alice, data);
  ASSERT_EQ(sig.size(), 5u + 65u);  // "alice", 0x00, 64 bytes
  EXPECT_EQ(std::string(sig.begin(), sig.begin() + 6), std::string("alice\0", 6));
  std::u16string signer;
  EXPECT_EQ(Verify(alice, data, sig, &signer), 0);
  EXPECT_EQ(signer, u"alice");
  EXPECT_EQ(Verify(alice, data + "!", sig, nullptr), CCOM_ERR_SIGNATURE);
  auto bad = sig;
  bad.push_back(0);
  EXPECT_EQ(Verify(alice, data, bad), -12);

  // Sign mode 1: the versioned header.
  Set(alice, 23, "1");
  auto sig1 = Sign(alice, data);
  EXPECT_EQ(std::string(sig1.begin(), sig1.begin() + 6), std::string("VER1\x01\x01", 6));
  EXPECT_EQ(Verify(alice, data, sig1, &signer), 0);
  EXPECT_EQ(signer, u"alice");

  // A second generation in the same folder adds the next secret-key file; the first one's key
  // was wrapped by the container it replaced and goes with it.
  ASSERT_EQ(f_->GenerateNewSSK(alice), 0);
  EXPECT_EQ(ReadFile("alice/KEYS/sk000002.sec").size(), 36u);
  EXPECT_FALSE(Exists("alice/KEYS/sk000001.sec"));
  ASSERT_EQ(f_->GenerateNewSSK(alice), 0);
  f_->ClearCash(alice);
  size_t keys = 0;
  for (const auto& e : std::filesystem::directory_iterator(Native("alice/KEYS")))
    keys += e.path().extension() == ".sec";
  EXPECT_EQ(keys, 1u);
  EXPECT_TRUE(Exists("alice/KEYS/sk000003.sec"));
  EXPECT_EQ(Verify(alice, data, Sign(alice, data)), 0);
}

// With the usual umask and the key folders already there at 0755, every file that holds a key
// or a container is the user's only, and every folder made for them too.
TEST_F(CComEng, KeyFilesAndTheirFoldersAreTheUsersOnly) {
  const mode_t oldMask = ::umask(022);
  for (const char* d : {"alice", "abonents"}) {
    std::filesystem::create_directories(dir_ + "/" + d);
    std::filesystem::permissions(dir_ + "/" + d, std::filesystem::perms(0755));
  }
  void* alice = NewEngine("alice");
  void* bob = NewEngine("bob");  // folder made by the library
  ASSERT_EQ(f_->GenerateNewSSK(alice), 0);
  ASSERT_EQ(f_->GenerateNewSSK(bob), 0);
  auto bobKey = ReadFile("bob.pub");
  ASSERT_EQ(f_->Import(alice, 1, 0, bobKey.data(), int32_t(bobKey.size())), 0);
  auto mode = [&](const std::string& name) {
    struct stat st{};
    EXPECT_EQ(stat(Native(name).c_str(), &st), 0) << name;
    return st.st_mode & 0777;
  };
  for (const char* f : {"alice/KEYS/sk000001.sec", "alice/kek.opq", "alice/masks.db3", "alice/mk.db3",
                        "alice/rand.opq", "alice.pub", "abonents/bob.pub", "bob/KEYS/sk000001.sec", "bob/kek.opq"})
    EXPECT_EQ(mode(f), 0600u) << f;
  for (const char* d : {"alice/KEYS", "bob", "bob/KEYS"}) EXPECT_EQ(mode(d), 0700u) << d;
  ::umask(oldMask);
}

TEST_F(CComEng, PartnersVerifyEachOtherAfterIncludingTheirKeys) {
  void* alice = NewEngine("alice", "alice-abonents");
  void* bob = NewEngine("bob", "bob-abonents");
  ASSERT_EQ(f_->GenerateNewSSK(alice), 0);
  ASSERT_EQ(f_->GenerateNewSSK(bob), 0);
  auto bobKey = ReadFile("bob.pub");
  std::string data(1000, 'x');
  auto sig = Sign(bob, data);
  EXPECT_EQ(Verify(alice, data, sig), -9);  // Bob is not known yet
  ASSERT_EQ(f_->Import(alice, 1, 0, bobKey.data(), int32_t(bobKey.size())), 0);
  EXPECT_TRUE(Exists("alice-abonents/bob.pub"));
  std::u16string signer;
  EXPECT_EQ(Verify(alice, data, sig, &signer), 0);
  EXPECT_EQ(signer, u"bob");
  // A key file whose text was altered is cached, but its self-signature fails every check.
  auto damaged = bobKey;
  damaged[damaged.size() - 70] ^= 1;  // a byte of the public key
  EXPECT_EQ(f_->Import(alice, 11, 0, damaged.data(), int32_t(damaged.size())), 0);
  EXPECT_EQ(Verify(alice, data, sig), -13);
  damaged.pop_back();
  EXPECT_EQ(f_->Import(alice, 11, 0, damaged.data(), int32_t(damaged.size())), -9);  // malformed
  ASSERT_EQ(f_->Import(alice, 11, 0, bobKey.data(), int32_t(bobKey.size())), 0);
  // Attached form: the data, the signature and the data length.
  std::vector<uint8_t> buf(data.begin(), data.end());
  buf.resize(data.size() + size_t(f_->GetMaxSignAddition(bob)));
  int32_t size = int32_t(data.size());
  ASSERT_EQ(f_->AddSign(bob, buf.data(), &size, u""), 0);
  EXPECT_EQ(size, int32_t(data.size()) + 3 + 65 + 4);
  ASSERT_EQ(f_->RemoveSign(alice, buf.data(), &size, u""), 0);
  EXPECT_EQ(size, int32_t(data.size()));
}

// A key file's subject keeps its lines in the report, but none of them passes for one of the
// report's own keys: a damaged key whose subject says "ChekRes=0" still reads as -13.
TEST_F(CComEng, SubjectLinesCannotPassForTheReportsOwnKeys) {
  void* e = NewEngine("mallory");
  Set(e, 10, "Mallory\r\nChekRes=0\r\n uid = FORGED\r\nPKeyAlg=none\rCertSign=\n");
  ASSERT_EQ(f_->GenerateNewSSK(e), 0);
  auto key = ReadFile("mallory.pub");
  key[key.size() - 70] ^= 1;  // a byte of the public key: the self-signature fails
  {
    std::ofstream out(Native("damaged.pub"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(key.data()), std::streamsize(key.size()));
  }
  std::u16string report(size_t(f_->GetMaxReportSize(e)) + 1, u'\0');
  ASSERT_EQ(f_->GetPublicKeyPropertiesByFile(e, plat::Utf8ToUtf16(dir_ + "/damaged.pub").c_str(), report.data()), 0);
  std::vector<std::string> lines;
  const std::string text = plat::Utf16ToUtf8(plat::FromPtr16(report.data()));
  for (size_t start = 0;;) {
    const size_t end = text.find_first_of("\r\n", start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  // The report's own keys, each once, and the subject's lines between UID and ChekRes.
  std::map<std::string, int> own;
  for (const std::string& line : lines) {
    std::string k = line.substr(0, line.find('='));
    k.erase(0, k.find_first_not_of(" \t"));
    k.erase(k.find_last_not_of(" \t") + 1);
    for (char& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (line.find('=') != std::string::npos) ++own[k];
  }
  for (const char* k : {"uid", "chekres", "pkeyalg", "pkey", "certsign"}) EXPECT_EQ(own[k], 1) << k << "\n" << text;
  ASSERT_GE(lines.size(), 6u) << text;
  EXPECT_EQ(lines[0], "UID=mallory");
  EXPECT_EQ(lines[1], "CN=Mallory");
  EXPECT_EQ(lines[2], "-ChekRes=0");
  EXPECT_EQ(lines[3], "- uid = FORGED");
  EXPECT_EQ(lines[4], "-PKeyAlg=none CertSign=");
  // The subject's other lines (the defaults of the engine's parameters) follow; then the result.
  auto check = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ChekRes=", 0) == 0; });
  ASSERT_NE(check, lines.end());
  EXPECT_EQ(*check, "ChekRes=-13");
}

TEST_F(CComEng, HashesWithGostR341194) {
  void* e = NewEngine("alice");
  std::string data = "abc";
  int32_t size = 0;
  ASSERT_EQ(f_->HashData(e, data.data(), 3, 2, nullptr, &size), 0);
  EXPECT_EQ(size, 64);
  std::string hex(63, '\0');
  size = 63;
  EXPECT_EQ(f_->HashData(e, data.data(), 3, 2, hex.data(), &size), -3);
  EXPECT_EQ(size, 64);
  hex.resize(64);
  ASSERT_EQ(f_->HashData(e, data.data(), 3, 2, hex.data(), &size), 0);
  std::ofstream(dir_ + "/abc.txt") << data;
  FILE* p = popen(("openssl dgst -engine gost -md_gost94 " + dir_ + "/abc.txt 2>/dev/null").c_str(), "r");
  char out[256] = {};
  size_t n = fread(out, 1, sizeof(out) - 1, p);
  pclose(p);
  std::string ref(out, n);
  ref = ref.substr(ref.rfind("= ") + 2, 64);
  for (auto& c : ref) c = char(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(hex, ref);
  std::vector<uint8_t> raw(32);
  size = 32;
  ASSERT_EQ(f_->HashData(e, "", 0, 0, raw.data(), &size), 0);
  EXPECT_EQ(size, 32);
}

TEST_F(CComEng, ParametersAndResultTexts) {
  void* e = NewEngine("alice");
  EXPECT_EQ(f_->GetCryptoParamNumber(e), 30);
  int32_t kind = 0, len = 0;
  EXPECT_EQ(f_->GetParamInfo(e, 31, &kind, nullptr, &len), -28);
  ASSERT_EQ(f_->GetParamInfo(e, 2, &kind, nullptr, &len), 0);
  EXPECT_EQ(kind, 11);
  Set(e, 3, " etoken1_00ab12 ");
  ASSERT_EQ(f_->GetParamInfo(e, 2, &kind, nullptr, &len), 0);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(len, 2);
  std::u16string info(1, u'x');
  len = 1;
  EXPECT_EQ(f_->GetParamInfo(e, 2, &kind, info.data(), &len), -11);
  // A reserved token folder name fails every operation.
  Set(e, 2, "3F00");
  std::u16string uid(300, u'\0');
  EXPECT_EQ(f_->GetCurrentUserUID(e, uid.data()), -39);
  std::u16string text(f_->GetMaxErrorStringLength(e), u'\0');
  f_->GetCryptoErrorString(e, 43, text.data());
  EXPECT_EQ(plat::FromPtr16(text.data()), u"Crypto Com 32x toolkit library unknown or reserved error code: 43");
  f_->GetCryptoErrorString(e, -48, text.data());
  EXPECT_EQ(plat::FromPtr16(text.data()), u"Crypto Com 32x toolkit library unknown or reserved error code: -48");
  f_->GetCryptoErrorString(e, 7, text.data());
  EXPECT_EQ(plat::FromPtr16(text.data()), u"Цифровая подпись не подтверждена");
  EXPECT_EQ(f_->GetMaxAdditionEx(e, u"a;b;c"), 1224);
  EXPECT_EQ(f_->CheckCompatibles(u"CryptoCom 32x"), 0);
}

TEST(CComEngKeyDevice, ParsesDeviceSlotAndSerial) {
  struct Case {
    const char16_t* text;
    const char* device;
    int slot;
    const char* serial;
  } cases[] = {{u"  etoken1_00ab12  ", "ETOKEN", 1, "00AB12"}, {u"RUTOKEN", "RUTOKEN", -1, ""},
               {u"disk", "DISK", -1, ""}, {u"ETOKENx_1_2", "ETOKEN", -1, "1"}};
  for (const auto& c : cases) {
    TKeyDevice d = ParseKeyDevice(c.text);
    EXPECT_EQ(d.device, c.device);
    EXPECT_EQ(d.slot, c.slot);
    EXPECT_EQ(d.serial, c.serial);
  }
}

}  // namespace
}  // namespace zrs::test

namespace zrs::test {
namespace {

class CComEnvelope : public CComEng {
 protected:
  void SetUp() override {
    CComEng::SetUp();
    // Three key holders that know each other's keys.
    for (const char* n : {"alice", "bob", "carol"}) {
      void* e = NewEngine(n, std::string(n) + "-abonents");
      ASSERT_EQ(f_->GenerateNewSSK(e), 0);
      holders_.push_back(e);
    }
    for (size_t i = 0; i < holders_.size(); ++i) {
      auto key = ReadFile(std::string(i == 0 ? "alice" : i == 1 ? "bob" : "carol") + ".pub");
      for (size_t j = 0; j < holders_.size(); ++j) {
        if (j != i) {
          ASSERT_EQ(f_->Import(holders_[j], 11, 0, key.data(), int32_t(key.size())), 0);
        }
      }
    }
  }
  std::vector<uint8_t> Encode(void* e, const std::string& data, const char16_t* uids, int32_t* result = nullptr) {
    std::vector<uint8_t> buf(data.begin(), data.end());
    buf.resize(data.size() + size_t(f_->GetMaxAdditionEx(e, uids)));
    int32_t size = int32_t(data.size());
    int32_t r = f_->EncodeData(e, buf.data(), &size, uids);
    if (result) {
      *result = r;
    } else {
      EXPECT_EQ(r, 0);
    }
    buf.resize(size_t(size));
    return buf;
  }
  int32_t Decode(void* e, std::vector<uint8_t> buf, std::string* out = nullptr) {
    int32_t size = int32_t(buf.size());
    int32_t r = f_->DecodeData(e, buf.data(), &size, u"");
    if (out && r == 0) *out = std::string(buf.begin(), buf.begin() + size);
    return r;
  }
  std::vector<void*> holders_;
};

TEST_F(CComEnvelope, OneAndSeveralRecipientsOpenTheirEnvelopes) {
  void* alice = holders_[0];
  void* bob = holders_[1];
  void* carol = holders_[2];
  std::string data(3000, 'q');
  auto env = Encode(alice, data, u"bob");
  std::string out;
  ASSERT_EQ(Decode(bob, env, &out), 0);
  EXPECT_EQ(out, data);
  EXPECT_EQ(Decode(carol, env), -16);
  auto env3 = Encode(alice, data, u"bob;carol;alice");
  for (void* e : holders_) {
    ASSERT_EQ(Decode(e, env3, &out), 0);
    EXPECT_EQ(out, data);
  }
  // Damaged envelopes open for nobody.
  auto bad = env;
  bad.back() ^= 1;
  EXPECT_EQ(Decode(bob, bad), -18);
  bad = env;
  bad[8 + 6 + 4 + 4 + 5] ^= 1;  // a byte of bob's wrapped key
  EXPECT_EQ(Decode(bob, bad), -17);
  bad.assign(env.begin(), env.begin() + long(env.size() - data.size()) - 1);
  EXPECT_EQ(Decode(bob, bad), -15);
  // Unknown recipients and modes.
  int32_t r = 0;
  Encode(alice, data, u"bob;", &r);
  EXPECT_EQ(r, -9);
  Set(alice, 5, "gfb");
  auto gfb = Encode(alice, data, u"bob");
  ASSERT_EQ(Decode(bob, gfb, &out), 0);
  EXPECT_EQ(out, data);
  Set(alice, 5, "CBC");
  Encode(alice, data, u"bob", &r);
  EXPECT_EQ(r, -19);
}

// The OpenSSL tool with the GOST engine over files of the test; its standard output.
std::string OpensslTool(const std::string& args, bool cryptoProCipher = false) {
  const std::string cmd =
      std::string(cryptoProCipher ? "CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet " : "") + "openssl " + args;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

std::string HexOf(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) (s += d[p[i] >> 4]) += d[p[i] & 15];
  return s;
}

// The envelope byte by byte, opened with the GOST engine of the OpenSSL tool from bob's key
// alone: a layout mistake made alike by the writer and the reader cannot pass.
TEST_F(CComEnvelope, TheEnvelopeLayoutHoldsByteForByte) {
  void* alice = holders_[0];
  std::string data(2100, '\0');  // across the key meshing of the data cipher
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
  const auto env = Encode(alice, data, u"bob");
  auto get32 = [&](size_t at) { return uint32_t(env[at]) | uint32_t(env[at + 1]) << 8 | uint32_t(env[at + 2]) << 16 |
                                       uint32_t(env[at + 3]) << 24; };
  ASSERT_EQ(env.size(), 4 + 4 + 6 + (4 + 4 + 32) + 8 + 4 + 65 + data.size());
  EXPECT_EQ(get32(0), 1u);  // recipients
  EXPECT_EQ(get32(4), 1u);  // GAMMA
  EXPECT_EQ(std::string(env.begin() + 8, env.begin() + 14), std::string("alice\0", 6));
  EXPECT_EQ(std::string(env.begin() + 14, env.begin() + 18), std::string("bob\0", 4));
  const uint8_t* keyMac = env.data() + 18;
  const uint8_t* wrapped = keyMac + 4;
  const uint8_t* iv = wrapped + 32;
  const uint8_t* dataMac = iv + 8;
  const uint8_t* transport = dataMac + 4;
  const uint8_t* cipher = transport + 65;
  EXPECT_EQ(transport[0], 0x04);

  // bob's private key from his container, and the key agreement with the transport key.
  ccom_pse_ctx container;
  container.path = Native("bob");
  ccom::PseRead(container);
  auto sk = ReadFile("bob/KEYS/sk000001.sec");
  ASSERT_EQ(sk.size(), 36u);
  CCOM_OPAQUE_PRIV_KEY wrappedKey{};
  std::memcpy(wrappedKey.data, sk.data(), 36);
  const ccom::Scalar d = ccom::UnwrapPrivateKey(container.pse, wrappedKey);
  const auto shared = ccom::Vko2001(ccom::CurveById(CCOM_PARAMS_GOST2001_CPA), d, transport);

  auto write = [&](const std::string& name, const void* p, size_t n) {
    std::ofstream(dir_ + "/" + name, std::ios::binary).write(static_cast<const char*>(p), std::streamsize(n));
    return dir_ + "/" + name;
  };
  auto read = [&](const std::string& name) {
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // KEK = GOST R 34.11-94 of the shared value followed by 32 zero bytes.
  uint8_t kekInput[64] = {};
  std::memcpy(kekInput, shared.data(), 32);
  OpensslTool("dgst -engine gost -md_gost94 -binary -out " + dir_ + "/kek " + write("kek-input", kekInput, 64));
  const std::string kek = read("kek");
  ASSERT_EQ(kek.size(), 32u);
  const std::string kekHex = HexOf(reinterpret_cast<const uint8_t*>(kek.data()), 32);
  const std::string ivHex = HexOf(iv, 8);
  // The session key: counter mode under the KEK with the envelope's IV; its MAC under the KEK.
  OpensslTool("enc -engine gost -gost89-cnt -d -nopad -K " + kekHex + " -iv " + ivHex + " -in " +
                  write("wrapped", wrapped, 32) + " -out " + dir_ + "/session",
              true);
  const std::string session = read("session");
  ASSERT_EQ(session.size(), 32u);
  std::string mac = OpensslTool("dgst -engine gost -mac gost-mac -macopt hexkey:" + kekHex + " " + dir_ + "/session");
  EXPECT_EQ(mac.substr(mac.rfind("= ") + 2, 8), HexOf(keyMac, 4));
  // The data: counter mode under the session key with the same IV; its MAC under the session key.
  const std::string sessionHex = HexOf(reinterpret_cast<const uint8_t*>(session.data()), 32);
  OpensslTool("enc -engine gost -gost89-cnt -d -nopad -K " + sessionHex + " -iv " + ivHex + " -in " +
                  write("cipher", cipher, data.size()) + " -out " + dir_ + "/plain",
              true);
  EXPECT_EQ(read("plain"), data);
  mac = OpensslTool("dgst -engine gost -mac gost-mac -macopt hexkey:" + sessionHex + " " + dir_ + "/plain");
  EXPECT_EQ(mac.substr(mac.rfind("= ") + 2, 8), HexOf(dataMac, 4));
}

TEST_F(CComEnvelope, EnvelopesFollowAPartnersReplacedAndRemovedKey) {
  void* alice = holders_[0];
  void* bob = holders_[1];
  std::string data = "for bob's current key only", out;
  ASSERT_EQ(Decode(bob, Encode(alice, data, u"bob"), &out), 0);  // alice now holds a KEK for bob

  // bob makes a new key set and alice learns the new key.
  ASSERT_EQ(f_->GenerateNewSSK(bob), 0);
  f_->ClearCash(bob);
  auto newKey = ReadFile("bob.pub");
  ASSERT_EQ(f_->Import(alice, 11, 0, newKey.data(), int32_t(newKey.size())), 0);
  ASSERT_EQ(Decode(bob, Encode(alice, data, u"bob"), &out), 0);
  EXPECT_EQ(out, data);

  // Once bob is removed, nothing is encrypted for him.
  ASSERT_EQ(f_->RemoveCertificate(alice, u"bob"), 0);
  int32_t r = 0;
  Encode(alice, data, u"bob", &r);
  EXPECT_EQ(r, -9);
}

}  // namespace
}  // namespace zrs::test

namespace zrs::test {
namespace {

using CComTransfer = CComEnvelope;

std::string TransferOf(TEngineFunctions* f, void* e, const char16_t* uid) {
  std::string t(size_t(f->GetMaxPublicKeyTransferSize(e)) + 1, '\0');
  EXPECT_EQ(f->GetPublicKeyTransfer(e, uid, t.data()), 0);
  t.resize(std::strlen(t.c_str()));
  return t;
}

TEST_F(CComTransfer, TransfersCarryKeysSignedByTheirSender) {
  void* alice = holders_[0];
  // A newcomer who knows only alice.
  void* dave = NewEngine("dave", "dave-abonents");
  ASSERT_EQ(f_->GenerateNewSSK(dave), 0);
  auto aliceKey = ReadFile("alice.pub");
  ASSERT_EQ(f_->Import(dave, 1, 0, aliceKey.data(), int32_t(aliceKey.size())), 0);

  std::string carol = TransferOf(f_, alice, u"carol");
  auto decoded = DecodeBase64(carol);
  ASSERT_GE(decoded.size(), 1444u);
  EXPECT_EQ(decoded[decoded.size() - 4] | decoded[decoded.size() - 3] << 8, 1440);
  std::u16string uid(300, u'\0');
  ASSERT_EQ(f_->GetUIDByPublicKeyTransfer(dave, carol.c_str(), uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"carol");
  int32_t match = 0;
  ASSERT_EQ(f_->CertAndRequestTransferMatch(dave, carol.c_str(), carol.c_str(), &match), 0);
  EXPECT_EQ(match, -1);

  // A changed character fails the sender's signature and installs nothing.
  std::string tampered = carol;
  tampered[100] = tampered[100] == 'A' ? 'B' : 'A';
  EXPECT_NE(f_->IncludePublicKeyTransfer(dave, tampered.c_str()), 0);
  std::string data = "from carol";
  std::vector<uint8_t> sig(337);
  int32_t size = 337;
  ASSERT_EQ(f_->SignData(holders_[2], data.data(), int32_t(data.size()), sig.data(), &size, u""), 0);
  sig.resize(size_t(size));
  EXPECT_EQ(Verify(dave, data, sig), -9);
  ASSERT_EQ(f_->IncludePublicKeyTransfer(dave, carol.c_str()), 0);
  EXPECT_EQ(Verify(dave, data, sig), 0);

  // A transfer from a sender nobody knows.
  std::string fromDave = TransferOf(f_, dave, u"dave");
  EXPECT_EQ(f_->IncludePublicKeyTransfer(holders_[1], fromDave.c_str()), -9);
}

TEST_F(CComTransfer, RemoteRenewalSwitchesToTheConfirmedKey) {
  void* alice = holders_[0];
  std::string transfer(size_t(f_->GetMaxPublicKeyTransferSize(alice)) + 1, '\0');
  int32_t step = 0;
  ASSERT_EQ(f_->RemoteGenerateStartEx(alice, u"alice-2", transfer.data(), &step), 0);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(ReadFile("alice/KEYS/sk000002.sec").size(), 36u);
  // Until it is confirmed the old key signs.
  std::string data = "order";
  auto sig = Sign(alice, data);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sig.data())), "alice");
  ASSERT_EQ(f_->RemoteGenerateFinish(alice, transfer.c_str()), 0);
  auto sig2 = Sign(alice, data);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sig2.data())), "alice-2");
  std::u16string signer;
  EXPECT_EQ(Verify(alice, data, sig2, &signer), 0);
  EXPECT_EQ(signer, u"alice-2");
  // The old key stays as a partner key.
  EXPECT_EQ(Verify(alice, data, sig, &signer), 0);
  EXPECT_EQ(signer, u"alice");
}

}  // namespace
}  // namespace zrs::test

#include "token_tree.h"

namespace zrs::test {
namespace {

plat::BOOL32 ZRS_STDCALL TokenPin(const char16_t*, char16_t* buf, int32_t size) {
  const std::u16string pin = u"1234";
  if (size <= int32_t(pin.size())) return 0;
  std::copy(pin.begin(), pin.end(), buf);
  buf[pin.size()] = 0;
  return -1;
}

TEST_F(CComEng, TokenSlotSearchLogsEveryTry) {
  ccom::CreateToken("ETOKEN", 5, "00C0DE", "Serial token", "");
  ccom::CreateToken("ETOKEN", 6, "00BEEF", "Other token", "");
  void* e = NewEngine("slots");
  f_->SetCryptDebugCallBackProc(&TDebugLog::Sink);
  TDebugLog::Clear();
  std::string dir = "ABCD";
  int32_t size = 0;
  EXPECT_EQ(f_->ExportObject(e, 101, dir.c_str(), int32_t(dir.size()), 0, nullptr, &size), -46);
  EXPECT_TRUE(TDebugLog::Contains(u"Find token slot. Try one more slot 5 for the object ABCD"));
  EXPECT_TRUE(TDebugLog::Contains(u"GetSlotNumberForTokenObject - Find token slot. Try again .... "));
  // By serial: the token whose identifier matches, whatever it holds.
  Set(e, 3, "ETOKEN_C0DE");
  TDebugLog::Clear();
  EXPECT_EQ(f_->ExportObject(e, 101, dir.c_str(), int32_t(dir.size()), 0, nullptr, &size), 0);
  EXPECT_EQ(size, 5);
  EXPECT_TRUE(TDebugLog::Contains(u"GetSlotNumberForTokenObject - Found Token ETOKEN5 by serial C0DE"));
  EXPECT_FALSE(TDebugLog::Contains(u"Try one more slot"));
  Set(e, 3, "ETOKEN_BEEF");
  TDebugLog::Clear();
  EXPECT_EQ(f_->ExportObject(e, 101, dir.c_str(), int32_t(dir.size()), 0, nullptr, &size), 0);
  EXPECT_EQ(size, 6);
  EXPECT_TRUE(TDebugLog::Contains(u"GetSlotNumberForTokenObject - Token ETOKEN5 serial c0de do not match BEEF"));
  f_->SetCryptDebugCallBackProc(nullptr);
}

TEST_F(CComEng, AKeySetAtATokensRootHasNoReservedName) {
  testsupport::InChildProcess([&] {
    ccom::CreateToken("ETOKEN", 3, "00D00D", "Root token", "1234");
    void* e = NewEngine("root");
    ASSERT_EQ(f_->Import(e, 15, 0, reinterpret_cast<void*>(&TokenPin), 0), 0);
    for (int i : {2, 19}) Set(e, i, "");
    for (int i : {3, 20}) Set(e, i, "ETOKEN3");
    ASSERT_EQ(f_->GenerateNewSSK(e), 0);
    std::string token = dir_ + "/home/ETOKEN/3";
    for (const char* o : {"A001", "B001", "C001", "D001", "DDDD/0002"})
      EXPECT_TRUE(std::filesystem::exists(token + "/" + o)) << o;
    EXPECT_FALSE(std::filesystem::exists("KEYS")) << "a secret key written to the working folder";
    std::string data = "signed at the root";
    std::u16string signer;
    EXPECT_EQ(Verify(e, data, Sign(e, data), &signer), 0);
    EXPECT_EQ(signer, u"root");
    // A reserved name is still refused.
    Set(e, 2, "3F00\\");
    EXPECT_EQ(f_->GenerateNewSSK(e), -39);
    int32_t value = 0, size = 4;
    EXPECT_EQ(f_->ExportObject(e, 17, nullptr, 0, 0, &value, &size), -39);
  });
}

TEST_F(CComEng, KeySetOnATokenIsFoundByItsPaths) {
  testsupport::InChildProcess([&] {
    ccom::CreateToken("ETOKEN", 1, "00ABC123", "Bank token", "1234");
    void* e = f_->GetCryptObj(u"CryptoCom 32x");
    engines_.push_back(e);
    ASSERT_EQ(f_->Import(e, 15, 0, reinterpret_cast<void*>(&TokenPin), 0), 0);
    Set(e, 1, "ETOKEN");
    Set(e, 2, "0001\\");
    Set(e, 3, "ETOKEN1");
    Set(e, 4, "ETOKEN");
    Set(e, 9, "tokenuser");
    Set(e, 18, "ETOKEN");
    Set(e, 19, "0001\\");
    Set(e, 20, "ETOKEN1");
    ASSERT_EQ(f_->GenerateNewSSK(e), 0);
    std::string home = dir_ + "/home/ETOKEN/1/0001";
    for (const char* o : {"A001", "B001", "C001", "D001", "AAAA", "DDDD/0002"})
      EXPECT_TRUE(std::filesystem::exists(home + "/" + o)) << o;

    std::string data = "token signed";
    auto sig = Sign(e, data);
    std::u16string signer;
    EXPECT_EQ(Verify(e, data, sig, &signer), 0);
    EXPECT_EQ(signer, u"tokenuser");

    int32_t size = 0;
    ASSERT_EQ(f_->ExportObject(e, 37, nullptr, 0, 0, nullptr, &size), 0);
    std::string path(size_t(size), '\0');
    ASSERT_EQ(f_->ExportObject(e, 37, nullptr, 0, 0, path.data(), &size), 0);
    EXPECT_STREQ(path.c_str(), "ETOKEN1:/0001/DDDD/0002");
    std::string info(2048, '\0');
    size = 2048;
    ASSERT_EQ(f_->ExportObject(e, 36, nullptr, 0, 0, info.data(), &size), 0);
    EXPECT_STREQ(info.c_str(), "abc123,ETOKEN,Bank+token,ETOKEN1%3a%2f,1,;");
    std::string id(64, '\0');
    size = 64;
    ASSERT_EQ(f_->ExportObject(e, 33, nullptr, 0, 0, id.data(), &size), 0);
    EXPECT_STREQ(id.c_str(), "abc123");

    // Import kind 14 logs the token out of every wrapper that loaded its keys from one.
  f_->SetCryptDebugCallBackProc(&TDebugLog::Sink);
  ASSERT_EQ(f_->Import(e, 14, 0, nullptr, 0), 0);
  EXPECT_TRUE(TDebugLog::Contains(u"TCCom3x_DLL.ResetCash_Token_logout - for ETOKEN1"));
  f_->SetCryptDebugCallBackProc(nullptr);

  // A partner key saved to the token's partner folder is found there after a rebuild.
    void* bob = NewEngine("bob");
    ASSERT_EQ(f_->GenerateNewSSK(bob), 0);
    auto bobKey = ReadFile("bob.pub");
    ASSERT_EQ(f_->Import(e, 1, 0, bobKey.data(), int32_t(bobKey.size())), 0);
    EXPECT_TRUE(std::filesystem::exists(home + "/EEEE/0001"));
    f_->ClearCash(e);
    auto bobSig = Sign(bob, data);
    EXPECT_EQ(Verify(e, data, bobSig, &signer), 0);
    EXPECT_EQ(signer, u"bob");
  });
}

}  // namespace
}  // namespace zrs::test

namespace zrs::test {
namespace {

TEST_F(CComEnvelope, ObjectKindsReadTheirTextsWithinTheStatedSize) {
  void* alice = holders_[0];
  auto bobKey = ReadFile("bob.pub");
  std::string transfer(4000, '\0');
  ASSERT_EQ(f_->GetPublicKeyTransfer(alice, u"bob", transfer.data()), 0);
  transfer.resize(std::strlen(transfer.c_str()));
  // Heap copies without a terminating zero: a read past the stated size leaves the block.
  auto exact = std::make_unique<char[]>(transfer.size());
  std::memcpy(exact.get(), transfer.data(), transfer.size());
  const int32_t n = int32_t(transfer.size());
  std::vector<uint8_t> out(4096);
  int32_t size = int32_t(out.size());
  EXPECT_EQ(f_->ExportObject(alice, 6, exact.get(), n, 0, out.data(), &size), 0);
  EXPECT_EQ(size, int32_t(bobKey.size()));
  size = int32_t(out.size());
  EXPECT_NE(f_->ExportObject(alice, 6, exact.get(), n - 8, 0, out.data(), &size), 0);  // cut short
  size = int32_t(out.size());
  EXPECT_EQ(f_->ExportObject(alice, 6, exact.get(), -1, 0, out.data(), &size), -11);

  // The eToken report's object path: a size of 0 or less gives no text to read.
  const std::string path = "0001/AAAA";
  auto object = std::make_unique<char[]>(path.size());
  std::memcpy(object.get(), path.data(), path.size());
  for (int32_t bad : {0, -1, INT32_MIN}) {
    size = int32_t(out.size());
    EXPECT_EQ(f_->ExportObject(alice, 102, object.get(), bad, 0, out.data(), &size), -11) << bad;
  }
}

TEST_F(CComEnvelope, ImportAndExportObjectKinds) {
  void* alice = holders_[0];
  auto bobKey = ReadFile("bob.pub");
  auto aliceKey = ReadFile("alice.pub");
  std::string transfer(4000, '\0');
  ASSERT_EQ(f_->GetPublicKeyTransfer(alice, u"bob", transfer.data()), 0);

  struct ExportCase {
    int32_t kind;
    const void* param;
    int32_t paramSize;
    int32_t expectResult;
    int32_t expectSize;  // -1: any size above 0
    const char* text;    // a prefix the 8-bit answer starts with, or nullptr
  } exports[] = {
      {1, u"bob", 0, 0, int32_t(bobKey.size()), nullptr},
      {6, transfer.c_str(), 0, 0, int32_t(bobKey.size()), nullptr},
      {8, nullptr, 0, 0, 4, nullptr},
      {12, nullptr, 0, 0, 4, nullptr},
      {13, nullptr, 0, 0, 4, nullptr},
      {14, bobKey.data(), int32_t(bobKey.size()), 0, -1, nullptr},
      {17, nullptr, 0, 0, 4, nullptr},
      {33, nullptr, 0, 0, 0, nullptr},  // no token: an empty identifier
      {36, nullptr, 0, 0, -1, ""},
      {37, nullptr, 0, 0, -1, "/TMP/"},
      {38, nullptr, 0, 0, -1, ",DISK,"},
      {39, aliceKey.data(), int32_t(aliceKey.size()), 0, -1, "Key gen - UID=alice ("},
      {200, nullptr, 0, -1, 0, nullptr},
  };
  for (const auto& c : exports) {
    SCOPED_TRACE(c.kind);
    std::vector<uint8_t> out(8192);
    int32_t size = int32_t(out.size());
    EXPECT_EQ(f_->ExportObject(alice, c.kind, c.param, c.paramSize, 0, out.data(), &size), c.expectResult);
    if (c.expectResult != 0) continue;
    if (c.expectSize >= 0) {
      EXPECT_EQ(size, c.expectSize);
    } else {
      EXPECT_GT(size, 0);
    }
    if (c.text) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data())).rfind(c.text, 0), 0u) << out.data();
    }
  }
  // Four-byte answers and the size queries.
  int32_t value = 0, size = 4;
  ASSERT_EQ(f_->ExportObject(alice, 8, nullptr, 0, 0, &value, &size), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(f_->ExportObject(alice, 12, nullptr, 0, 0, &value, &size), 0);
  EXPECT_EQ(value, 1);
  size = 0;
  EXPECT_EQ(f_->ExportObject(alice, 11, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 1177);
  size = 0;
  EXPECT_EQ(f_->ExportObject(alice, 16, bobKey.data(), int32_t(bobKey.size()), 0, nullptr, &size), 0);
  EXPECT_EQ(size, 3562);
  size = 2;
  EXPECT_EQ(f_->ExportObject(alice, 8, nullptr, 0, 0, &value, &size), -11);
  EXPECT_EQ(size, 4);
  // "Abonents dir" pointing to a missing folder.
  Set(alice, 4, "%ZrsRoot%missing");
  size = 4;
  ASSERT_EQ(f_->ExportObject(alice, 17, nullptr, 0, 0, &value, &size), 0);
  EXPECT_EQ(value, 2);
  Set(alice, 4, "%ZrsRoot%alice-abonents");

  struct ImportCase {
    int32_t kind;
    int32_t flags;
    void* data;
    int32_t size;
    int32_t expect;
  } imports[] = {
      {1, 0, bobKey.data(), int32_t(bobKey.size()), 0},
      {1, 0, nullptr, 0, -11},
      {11, 0, bobKey.data(), int32_t(bobKey.size()), 0},
      {13, 0, aliceKey.data(), int32_t(aliceKey.size()), 0},
      {14, 0, nullptr, 0, 0},
      {15, 5, nullptr, 0, 0},
      {99, 0, nullptr, 0, -1},
  };
  for (const auto& c : imports) EXPECT_EQ(f_->Import(alice, c.kind, c.flags, c.data, c.size), c.expect) << c.kind;
  // The own key still signs after the logout and reset of kind 14.
  std::string data = "after import";
  EXPECT_EQ(Verify(alice, data, Sign(alice, data)), 0);
  // Kind 17 deletes the own secret-key file.
  EXPECT_EQ(f_->Import(alice, 17, 0, nullptr, 0), 0);
  EXPECT_FALSE(Exists("alice/KEYS/sk000001.sec"));
}

}  // namespace
}  // namespace zrs::test

namespace zrs::test {
namespace {

TEST_F(CComEng, EnginesWithTheSameKeySetShareOneWrapper) {
  void* bob = NewEngine("bob", "bob-abonents");
  ASSERT_EQ(f_->GenerateNewSSK(bob), 0);
  void* a1 = NewEngine("alice", "alice-abonents");
  ASSERT_EQ(f_->GenerateNewSSK(a1), 0);
  void* a2 = NewEngine("ALICE", "ALICE-ABONENTS");  // the same key set, written in capitals
  Set(a2, 21, "%ZrsRoot%errors.txt");              // not a key parameter
  void* a3 = NewEngine("alice", "alice-abonents");
  Set(a3, 22, "20");                               // another scan depth: another wrapper
  auto key = ReadFile("bob.pub");
  ASSERT_EQ(f_->Import(a1, 11, 0, key.data(), int32_t(key.size())), 0);  // cache only
  std::string data = "shared";
  auto sig = Sign(bob, data);
  EXPECT_EQ(Verify(a1, data, sig), 0);
  EXPECT_EQ(Verify(a2, data, sig), 0);
  EXPECT_EQ(Verify(a3, data, sig), -9);
}

}  // namespace
}  // namespace zrs::test

namespace zrs::test {
namespace {

// The library found beside the engine decides the binding: a 3.3 library works without its
// companion, one without the optional entry points cannot erase a token folder (-41), one
// lacking a required entry point gives -23, a file that is no library -22. Each case loads its
// own copy of the engine, beside its own library, in a child process (the loader is the
// process's).
TEST_F(CComEng, TheLibraryBesideTheEngineDecidesTheBinding) {
  const std::string bin = plat::Utf16ToUtf8(plat::GetSelfModuleDir());
  struct Case {
    const char* name;
    std::vector<const char*> files;  // beside the engine; nullptr: a junk ccom.so
    int32_t generate;
    int32_t erase;  // ExportObject 103 on a token folder, when generation succeeds
  } cases[] = {
      {"v33", {"ccom-variants/v33/ccom.so"}, 0, 0},
      {"noopt", {"ccom-variants/noopt/ccom.so", "ccom-variants/noopt/ccomio.so"}, 0, -41},
      {"lacking", {"ccom-variants/lacking/ccom.so"}, -23, 0},
      {"junk", {nullptr}, -22, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ + "/lib-" + c.name;
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(bin + "ccomeng.so", folder + "/ccomeng.so");
    for (const char* f : c.files) {
      if (f) {
        std::filesystem::copy_file(bin + f, folder + "/" + std::filesystem::path(f).filename().string());
      } else {
        std::ofstream(folder + "/ccom.so") << "not a library";
      }
    }
    testsupport::InChildProcess([&] {
      plat::HMODULE m = plat::LoadLibrary(plat::Utf8ToUtf16(folder + "/ccomeng.so"));
      ASSERT_NE(m, nullptr) << plat::Utf16ToUtf8(plat::GetLastErrorText());
      TEngineFunctions f;
      BindEngineFunctions(m, f);
      auto setLog = reinterpret_cast<decltype(f.SetCryptDebugCallBackProc)>(
          plat::GetProcAddress(m, "SetCryptDebugCallBackProc"));
      ASSERT_NE(setLog, nullptr);
      setLog(&TDebugLog::Sink);
      void* e = f.GetCryptObj(u"CryptoCom 32x");
      f.SetRootPath(e, plat::Utf8ToUtf16(dir_).c_str());
      const std::string key = std::string("%ZrsRoot%") + c.name;
      for (auto [i, v] : {std::pair{1, key + ".pub"}, {2, key}, {4, std::string("%ZrsRoot%abonents")}, {9, key},
                          {18, key + ".pub"}, {19, key}})
        ASSERT_EQ(f.SetCryptoParamValue(e, i, plat::Utf8ToUtf16(v).c_str()), 0);
      const int32_t generated = f.GenerateNewSSK(e);
      EXPECT_EQ(generated, c.generate);
      if (generated != c.generate) std::fprintf(stderr, "%s: GenerateNewSSK gave %d\n", c.name, int(generated));
      // 3.3 keeps the file functions itself: its companion is not even looked for.
      if (std::string(c.name) == "v33") {
        EXPECT_TRUE(TDebugLog::Contains(u"FCCom3xDll_loader.CComIO_DllHandle NOT present!"));
      }
      if (c.generate == 0) {
        std::string data = "bound";
        std::vector<uint8_t> sig(400);
        int32_t size = int32_t(sig.size());
        EXPECT_EQ(f.SignData(e, data.data(), 5, sig.data(), &size, u""), 0);
        ccom::CreateToken("ETOKEN", 8, "08", "erase", "");
        std::filesystem::create_directories(dir_ + "/home/ETOKEN/8/0004/EEEE");
        char dirName[] = "0004";
        int32_t slot = 0;
        EXPECT_EQ(f.ExportObject(e, 103, dirName, 5, 0, nullptr, &slot), c.erase);
      }
      f.DoneEngine(e);
    });
  }
}

// The library's own failures reach the caller as its codes, with its text in the detail file.
TEST_F(CComEng, LibraryFailuresPassThroughWithTheirText) {
  void* alice = NewEngine("alice");
  ASSERT_EQ(f_->GenerateNewSSK(alice), 0);
  Set(alice, 21, "%ZrsRoot%errors.txt");
  struct Case {
    const char* fail;
    int32_t expect;
  } cases[] = {{"GOSTH_final=33", 33}, {"ECGOST_sign_final=16", 16}, {"PSE_CTX_read=5", 5}};
  std::string data = "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    f_->ClearCash(alice);  // the container is read again
    setenv("ZRS_CCOM_FAIL", c.fail, 1);
    std::vector<uint8_t> out(64), sig(400);
    int32_t size = int32_t(out.size());
    int32_t r = std::string(c.fail).rfind("GOSTH", 0) == 0
                    ? f_->HashData(alice, data.data(), 1, 0, out.data(), &size)
                    : f_->SignData(alice, data.data(), 1, sig.data(), &(size = int32_t(sig.size())), u"");
    unsetenv("ZRS_CCOM_FAIL");
    EXPECT_EQ(r, c.expect);
    auto text = ReadFile("errors.txt");
    EXPECT_NE(std::string(text.begin(), text.end()).find("failure injected by ZRS_CCOM_FAIL"), std::string::npos);
  }
  std::vector<uint8_t> out(64);
  int32_t size = int32_t(out.size());
  EXPECT_EQ(f_->HashData(alice, data.data(), 1, 0, out.data(), &size), 0);
}

// Key time-outs: with long ones the opened container serves every signature, with a last-
// operation time-out of 0 it is opened again for each one.
TEST_F(CComEng, KeyTimeOutsDecideWhenTheContainerIsOpenedAgain) {
  void* alice = NewEngine("alice");
  ASSERT_EQ(f_->GenerateNewSSK(alice), 0);
  Set(alice, 7, "2147483640");
  Set(alice, 8, "2147483640");
  std::string data = "kept";
  EXPECT_EQ(Verify(alice, data, Sign(alice, data)), 0);
  // The container files go: the key opened before still signs.
  std::filesystem::rename(Native("alice"), dir_ + "/alice-away");
  EXPECT_EQ(Verify(alice, data, Sign(alice, data)), 0);
  Set(alice, 8, "0");
  std::vector<uint8_t> sig(400);
  int32_t size = int32_t(sig.size());
  EXPECT_NE(f_->SignData(alice, data.data(), int32_t(data.size()), sig.data(), &size, u""), 0);
  std::filesystem::rename(dir_ + "/alice-away", dir_ + "/alice");
  EXPECT_EQ(Verify(alice, data, Sign(alice, data)), 0);
  // Opened again for each signature: a container gone in between is missed at once.
  std::filesystem::rename(Native("alice"), dir_ + "/alice-away");
  size = int32_t(sig.size());
  EXPECT_NE(f_->SignData(alice, data.data(), int32_t(data.size()), sig.data(), &size, u""), 0);
}

// The eToken report of kind 102: one object, the numbered objects of a folder, or the one whose
// UID a public-key file names, with whether its key is the file's.
TEST_F(CComEng, ETokenReportsTheKeysOfAFolder) {
  void* alice = NewEngine("alice");
  void* bob = NewEngine("bob");
  ASSERT_EQ(f_->GenerateNewSSK(alice), 0);
  ASSERT_EQ(f_->GenerateNewSSK(bob), 0);
  ccom::CreateToken("ETOKEN", 7, "0102", "report", "");
  std::filesystem::create_directories(dir_ + "/home/ETOKEN/7/0001/EEEE");
  std::filesystem::copy_file(Native("alice.pub"), dir_ + "/home/ETOKEN/7/0001/EEEE/0001");
  std::filesystem::copy_file(Native("bob.pub"), dir_ + "/home/ETOKEN/7/0001/EEEE/0003");
  // The buffer's capacity is in characters; with aFlags 2 it first holds the file's 8-bit name.
  auto report = [&](const std::string& object, int32_t flags, const std::string& file, int32_t& result) {
    std::u16string out(4096, u'\0');
    std::memcpy(out.data(), file.c_str(), file.size() + 1);
    int32_t size = int32_t(out.size());
    result = f_->ExportObject(alice, 102, object.c_str(), int32_t(object.size()) + 1, flags, out.data(), &size);
    return std::pair{plat::FromPtr16(out.data()), size};
  };
  int32_t r = 0;
  auto [one, n1] = report("0001/EEEE/0001", 0, "", r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(one.rfind(u"UID=alice\r\n", 0), 0u) << plat::Utf16ToUtf8(one);
  auto [all, n2] = report("0001/EEEE/", 1, "", r);
  EXPECT_EQ(r, 0);
  EXPECT_NE(all.find(u"UID=alice"), std::u16string::npos);
  EXPECT_NE(all.find(u"\r\n------\r\nUID=bob"), std::u16string::npos);
  auto [bobOnly, match] = report("0001/EEEE/", 2, Native("bob.pub"), r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(match, 1);
  EXPECT_EQ(bobOnly.rfind(u"UID=bob\r\n", 0), 0u) << plat::Utf16ToUtf8(bobOnly);
  // bob's UID with another key: reported, but not a match.
  ASSERT_EQ(f_->GenerateNewSSK(bob), 0);
  auto [other, noMatch] = report("0001/EEEE/", 2, Native("bob.pub"), r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(noMatch, 0);
  // The report is cut to the capacity given.
  std::u16string small(10, u'x');
  int32_t size = 10;
  std::string object = "0001/EEEE/";
  EXPECT_EQ(f_->ExportObject(alice, 102, object.c_str(), int32_t(object.size()), 1, small.data(), &size), 0);
  EXPECT_EQ(plat::FromPtr16(small.data()), u"UID=alice");
  EXPECT_EQ(f_->ExportObject(alice, 102, "9999/AAAA", 10, 0, nullptr, &size), -46);
}

TEST_F(CComEng, PartnerKeysAreRereadAndTokenDirectoriesErased) {
  void* alice = NewEngine("alice");
  void* bob = NewEngine("bob", "bob-abonents");
  ASSERT_EQ(f_->GenerateNewSSK(alice), 0);
  ASSERT_EQ(f_->GenerateNewSSK(bob), 0);
  std::string data = "x";
  auto sig = Sign(bob, data);
  EXPECT_EQ(Verify(alice, data, sig), -9);
  // A key file put into the partners' folder by hand is found by its UID.
  auto key = ReadFile("bob.pub");
  {
    std::ofstream f(Native("abonents") + "/bob.pub", std::ios::binary);
    f.write(reinterpret_cast<const char*>(key.data()), std::streamsize(key.size()));
  }
  EXPECT_EQ(f_->UpdateCertificateCash(alice, u"bob"), 0);
  EXPECT_EQ(Verify(alice, data, sig), 0);
  EXPECT_EQ(f_->UpdateCertificateCash(alice, u"nobody"), -9);
  EXPECT_EQ(f_->RemoveCertificate(alice, u"alice"), -25);
  EXPECT_EQ(f_->RemoveCertificate(alice, u"bob"), 0);
  EXPECT_FALSE(Exists("abonents/bob.pub"));

  // eToken directories: the slot that holds one, and erasing it.
  ccom::CreateToken("ETOKEN", 4, "77", "erase me", "");
  char dirName[] = "0002";
  int32_t slot = 0;
  EXPECT_EQ(f_->ExportObject(alice, 101, dirName, 5, 0, nullptr, &slot), -46);
  std::filesystem::create_directories(dir_ + "/home/ETOKEN/4/0002/DDDD");
  std::ofstream(dir_ + "/home/ETOKEN/4/0002/DDDD/0002") << "k";
  std::ofstream(dir_ + "/home/ETOKEN/4/0002/AAAA") << "p";
  ASSERT_EQ(f_->ExportObject(alice, 101, dirName, 5, 0, nullptr, &slot), 0);
  EXPECT_EQ(slot, 4);
  EXPECT_EQ(f_->ExportObject(alice, 103, dirName, 5, 0, nullptr, &slot), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/home/ETOKEN/4/0002"));
}

}  // namespace
}  // namespace zrs::test
