// The stand-in's key containers and certificate store files under two writers and kill -9: each
// case runs its writers in child processes of this test over the same state folder.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <random>

#include "capi_fixture.h"
#include "platform/files.h"

using namespace capitest;

namespace {

namespace fs = std::filesystem;

// Child processes that start their change together, once every one has done its set-up.
class Writers {
 public:
  Writers() {
    EXPECT_EQ(pipe(ready_), 0);
    EXPECT_EQ(pipe(go_), 0);
  }
  ~Writers() {
    for (int fd : {ready_[0], ready_[1], go_[0], go_[1]}) close(fd);
  }
  // body runs in a child; it calls Together() where the writers must line up. Its result is the
  // child's exit status.
  void Start(const std::function<bool(Writers&)>& body) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(body(*this) ? 0 : 1);
    children_.push_back(pid);
  }
  void Together() {
    char c = 'r';
    if (write(ready_[1], &c, 1) != 1 || read(go_[0], &c, 1) != 1) _exit(3);
  }
  // Lets them go once all are ready; true when every child succeeded.
  bool Finish() {
    char c;
    for (size_t i = 0; i < children_.size(); ++i)
      if (read(ready_[0], &c, 1) != 1) return false;
    for (size_t i = 0; i < children_.size(); ++i)
      if (write(go_[1], "g", 1) != 1) return false;
    bool ok = true;
    for (pid_t pid : children_) {
      int st = 0;
      ok = waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0 && ok;
    }
    return ok;
  }

 private:
  int ready_[2]{}, go_[2]{};
  std::vector<pid_t> children_;
};

// Every run of bytes that a file holds, as is and with its base64 tokens decoded.
std::vector<Bytes> FileContents(const std::string& root) {
  std::vector<Bytes> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    Bytes raw = ReadFile(e.path());
    out.push_back(raw);
    std::string text(raw.begin(), raw.end()), token;
    std::istringstream words(text);
    while (words >> token) {
      if (token.size() < 16 || token.size() % 4) continue;
      Bytes decoded(token.size());
      int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(token.data()),
                              static_cast<int>(token.size()));
      if (n <= 0) continue;
      decoded.resize(static_cast<size_t>(n));
      out.push_back(decoded);
    }
  }
  return out;
}

bool Holds(const std::vector<Bytes>& contents, const Bytes& needle) {
  for (auto& c : contents)
    if (std::search(c.begin(), c.end(), needle.begin(), needle.end()) != c.end()) return true;
  return false;
}

std::vector<std::string> TempFiles(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().find(".zrs-tmp-") != std::string::npos) out.push_back(e.path());
  return out;
}

class ContainerFiles : public CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the master key in a file of this test's own
    setenv("ZRS_PROTECT_HOME", (tmp_ / "protect").c_str(), 1);
  }
  std::string Home() { return tmp_ / "home"; }
  // The RSA key's first prime, big-endian, from its PRIVATEKEYBLOB.
  Bytes Prime1(HCRYPTKEY k) {
    Bytes blob = Export(k, PRIVATEKEYBLOB);
    DWORD bits = 0;
    std::memcpy(&bits, blob.data() + 12, 4);
    const size_t at = 20 + bits / 8;
    return Rev(Bytes(blob.begin() + at, blob.begin() + at + bits / 16));
  }
  Bytes PublicBlob(HCRYPTPROV p, DWORD spec) {
    HCRYPTKEY k = 0;
    if (!a_.CryptGetUserKey(p, spec, &k)) return {};
    Bytes b = Export(k, PUBLICKEYBLOB);
    a_.CryptDestroyKey(k);
    return b;
  }
};

TEST_F(ContainerFiles, TwoProcessesGeneratingTheTwoKeysOfOneContainerKeepBoth) {
  a_.CryptReleaseContext(Acquire(u"shared", PROV_RSA_FULL, CRYPT_NEWKEYSET), 0);
  Writers w;
  for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE})
    w.Start([&, spec](Writers& self) {
      // Both have the container open, without keys, before either generates.
      HCRYPTPROV p = 0;
      if (!a_.CryptAcquireContextW(&p, u"shared", nullptr, PROV_RSA_FULL, 0)) return false;
      self.Together();
      HCRYPTKEY k = 0;
      bool ok = a_.CryptGenKey(p, spec, 1024u << 16, &k);
      a_.CryptDestroyKey(k);
      a_.CryptReleaseContext(p, 0);
      return ok;
    });
  ASSERT_TRUE(w.Finish());
  HCRYPTPROV p = Acquire(u"shared", PROV_RSA_FULL, 0);
  Bytes sig = PublicBlob(p, AT_SIGNATURE), exch = PublicBlob(p, AT_KEYEXCHANGE);
  EXPECT_FALSE(sig.empty());
  EXPECT_FALSE(exch.empty());
  EXPECT_NE(sig, exch);
  a_.CryptReleaseContext(p, 0);
}

TEST_F(ContainerFiles, NoPrivateKeyBytesInAnyFileAndClearContainersAreSealedOnTheirNextChange) {
  // A container as earlier versions wrote it: its key in clear PKCS#8, made by OpenSSL.
  ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | openssl pkcs8 -topk8 -nocrypt "
                  "-outform DER -out '" + (tmp_ / "old.der") + "'"),
            0);
  Bytes pkcs8 = ReadFile(tmp_ / "old.der");
  std::string b64(4 * ((pkcs8.size() + 2) / 3) + 1, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), pkcs8.data(), static_cast<int>(pkcs8.size())));
  ASSERT_EQ(Shell("mkdir -p '" + Home() + "/user/local'"), 0);
  const std::string oldFile = Home() + "/user/local/" + "4F4C44" + ".key";  // "OLD"
  WriteText(oldFile, "ZRSCAPI 1\ntype 1\nunique 00112233445566778899AABBCCDDEEFF\nkey 2 9216 1 " + b64 + "\n");
  chmod(oldFile.c_str(), 0600);

  // It is read as it is: the same key as OpenSSL's.
  HCRYPTPROV old = Acquire(u"OLD", PROV_RSA_FULL, 0);
  HCRYPTKEY oldKey = 0;
  ASSERT_TRUE(a_.CryptGetUserKey(old, AT_SIGNATURE, &oldKey)) << std::hex << plat::GetLastError();
  const Bytes oldPrime = Prime1(oldKey);
  std::string text;
  ASSERT_EQ(Shell("openssl rsa -inform DER -in '" + (tmp_ / "old.der") + "' -noout -text > '" + (tmp_ / "old.txt") + "'"), 0);
  text = ReadText(tmp_ / "old.txt");
  size_t from = text.find("prime1:"), to = text.find("prime2:");
  ASSERT_NE(to, std::string::npos);
  std::string hex;
  for (char c : text.substr(from + 7, to - from - 7))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  EXPECT_EQ(hex.substr(hex.size() - 2 * oldPrime.size()), HexOf(oldPrime));
  EXPECT_TRUE(Holds(FileContents(Home()), oldPrime));

  // Its next change seals it: the old key and the new one are kept, neither in clear.
  HCRYPTKEY exch = 0;
  ASSERT_TRUE(a_.CryptGenKey(old, AT_KEYEXCHANGE, CRYPT_EXPORTABLE | (1024u << 16), &exch));
  const Bytes exchPrime = Prime1(exch);
  // A new container with a key of each kind of stored change: generated and imported.
  HCRYPTPROV fresh = Acquire(u"fresh", PROV_RSA_FULL, CRYPT_NEWKEYSET);
  HCRYPTKEY gen = 0, imported = 0;
  ASSERT_TRUE(a_.CryptGenKey(fresh, AT_SIGNATURE, CRYPT_EXPORTABLE | (1024u << 16), &gen));
  const Bytes genPrime = Prime1(gen);
  Bytes blob = Export(exch, PRIVATEKEYBLOB);
  ASSERT_TRUE(a_.CryptImportKey(fresh, blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_EXPORTABLE, &imported));

  const auto contents = FileContents(Home());
  for (const Bytes* prime : {&oldPrime, &exchPrime, &genPrime}) {
    ASSERT_EQ(prime->size(), 64u);
    EXPECT_FALSE(Holds(contents, *prime)) << HexOf(*prime);
    EXPECT_FALSE(Holds(contents, Rev(*prime))) << HexOf(*prime);
  }
  EXPECT_EQ(ReadText(oldFile).rfind("ZRSCAPI 2\n", 0), 0u);
  for (auto& e : fs::recursive_directory_iterator(Home() + "/user"))
    if (e.is_regular_file() && e.path().extension() == ".key") {
      EXPECT_EQ(fs::status(e).permissions() & fs::perms(077), fs::perms::none) << e.path();
    }
  for (HCRYPTKEY k : {oldKey, exch, gen, imported}) a_.CryptDestroyKey(k);
  a_.CryptReleaseContext(old, 0);
  a_.CryptReleaseContext(fresh, 0);

  // Opened again, every key is there: the sealed keys open.
  HCRYPTPROV again = Acquire(u"OLD", PROV_RSA_FULL, 0);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(a_.CryptGetUserKey(again, AT_SIGNATURE, &k));
  EXPECT_EQ(Prime1(k), oldPrime);
  a_.CryptDestroyKey(k);
  ASSERT_TRUE(a_.CryptGetUserKey(again, AT_KEYEXCHANGE, &k));
  EXPECT_EQ(Prime1(k), exchPrime);
  a_.CryptDestroyKey(k);
  a_.CryptReleaseContext(again, 0);

  // Under another user's data protection the sealed keys do not open: the container reports
  // a damaged keyset and nothing is rewritten.
  const std::string before = ReadText(oldFile);
  setenv("ZRS_PROTECT_HOME", (tmp_ / "other").c_str(), 1);
  HCRYPTPROV h = 0;
  EXPECT_FALSE(a_.CryptAcquireContextW(&h, u"OLD", nullptr, PROV_RSA_FULL, 0));
  EXPECT_EQ(plat::GetLastError(), static_cast<uint32_t>(NTE_KEYSET_ENTRY_BAD));
  EXPECT_EQ(ReadText(oldFile), before);
}

TEST_F(ContainerFiles, KillNineWhileRewritingLeavesEveryContainerReadableWithItsKeys) {
  const char16_t* names[] = {u"k0", u"k1", u"k2"};
  std::vector<std::pair<Bytes, Bytes>> publics;
  Bytes cert;
  for (const char16_t* name : names) {
    HCRYPTPROV p = Acquire(name, PROV_RSA_FULL, CRYPT_NEWKEYSET);
    HCRYPTKEY k = 0;
    for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
      ASSERT_TRUE(a_.CryptGenKey(p, spec, 1024u << 16, &k));
      a_.CryptDestroyKey(k);
    }
    if (cert.empty()) cert = SelfSigned(p, AT_SIGNATURE, szOID_RSA_SHA256RSA, u"CN=kill");
    publics.emplace_back(PublicBlob(p, AT_SIGNATURE), PublicBlob(p, AT_KEYEXCHANGE));
    a_.CryptReleaseContext(p, 0);
  }
  const std::string folder = Home() + "/user/local";
  std::mt19937 rng(std::random_device{}());
  int leftBehind = 0, midChange = 0, made = 0, failed = 0;
  for (int round = 0; round < 25; ++round) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Rewrites the containers without end: each change reads, seals and replaces one file. It
      // says when a change begins ('b') and whether it was stored ('e') or failed ('f').
      for (unsigned i = 0;; ++i) {
        if (write(progress[1], "b", 1) != 1) _exit(1);
        HCRYPTPROV p = 0;
        HCRYPTKEY k = 0;
        const bool ok = a_.CryptAcquireContextW(&p, names[i % 3], nullptr, PROV_RSA_FULL, 0) &&
                        a_.CryptGetUserKey(p, i % 2 ? AT_SIGNATURE : AT_KEYEXCHANGE, &k) &&
                        a_.CryptSetKeyParam(k, KP_CERTIFICATE, cert.data(), 0);
        a_.CryptDestroyKey(k);
        a_.CryptReleaseContext(p, 0);
        if (write(progress[1], ok ? "e" : "f", 1) != 1) _exit(1);
      }
    }
    close(progress[1]);
    // Killed at a random moment after its first change ended (the first one of a process is
    // slow: it loads the master key).
    std::string told;
    char c;
    while (told.find_first_of("ef") == std::string::npos && read(progress[0], &c, 1) == 1) told += c;
    usleep(std::uniform_int_distribution<unsigned>(0, 40000)(rng));
    kill(child, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    while (read(progress[0], &c, 1) == 1) told += c;
    close(progress[0]);
    made += static_cast<int>(std::count(told.begin(), told.end(), 'e'));
    failed += static_cast<int>(std::count(told.begin(), told.end(), 'f'));
    midChange += told.back() == 'b';  // killed inside a change
    leftBehind += !TempFiles(folder).empty();

    for (size_t i = 0; i < 3; ++i) {
      HCRYPTPROV p = Acquire(names[i], PROV_RSA_FULL, 0);
      ASSERT_NE(p, 0u) << "round " << round;
      EXPECT_EQ(PublicBlob(p, AT_SIGNATURE), publics[i].first) << "round " << round;
      EXPECT_EQ(PublicBlob(p, AT_KEYEXCHANGE), publics[i].second) << "round " << round;
      a_.CryptReleaseContext(p, 0);
    }
    // Opening the containers removed what the killed writer left.
    EXPECT_EQ(TempFiles(folder), std::vector<std::string>()) << "round " << round;
  }
  // The rounds really interrupted changes that otherwise succeed.
  EXPECT_GT(made, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_GE(midChange, 12);
  RecordProperty("kills_inside_a_change", midChange);
  RecordProperty("rounds_that_left_a_temporary_file", leftBehind);
}

TEST_F(ContainerFiles, AContainerDeletedByAnotherProcessStaysDeleted) {
  HCRYPTPROV p = Acquire(u"gone", PROV_RSA_FULL, CRYPT_NEWKEYSET);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(a_.CryptGenKey(p, AT_SIGNATURE, 1024u << 16, &k));
  a_.CryptDestroyKey(k);
  Writers w;
  w.Start([&](Writers& self) {
    self.Together();
    HCRYPTPROV d = 0;
    return a_.CryptAcquireContextW(&d, u"gone", nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET) != 0;
  });
  ASSERT_TRUE(w.Finish());
  // This process still has it open: a change of it is refused, and nothing is written back.
  EXPECT_FALSE(a_.CryptGenKey(p, AT_KEYEXCHANGE, 1024u << 16, &k));
  EXPECT_EQ(plat::GetLastError(), static_cast<uint32_t>(NTE_BAD_KEYSET));
  a_.CryptReleaseContext(p, 0);
  HCRYPTPROV again = 0;
  EXPECT_FALSE(a_.CryptAcquireContextW(&again, u"gone", nullptr, PROV_RSA_FULL, 0));
  EXPECT_EQ(plat::GetLastError(), static_cast<uint32_t>(NTE_BAD_KEYSET));
  for (auto& e : fs::directory_iterator(Home() + "/user/local")) ADD_FAILURE() << e.path();
}

TEST_F(ContainerFiles, StaleTemporaryFilesAreGoneAfterTheNextOpen) {
  a_.CryptReleaseContext(Acquire(u"c", PROV_RSA_FULL, CRYPT_NEWKEYSET), 0);
  HCERTSTORE my = c_.CertOpenSystemStoreW(0, u"MY");
  ASSERT_NE(my, nullptr);
  c_.CertCloseStore(my, 0);
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  int st = 0;
  waitpid(ended, &st, 0);
  const std::string dead = plat::TempFileWriterTag(ended), live = plat::TempFileWriterTag(getpid());
  const std::string containers = Home() + "/user/local", store = Home() + "/stores/user/4D59";  // "MY"
  for (const std::string& dir : {containers, store}) {
    WriteText(dir + "/63.key.zrs-tmp-" + dead + "-1", "half");
    WriteText(dir + "/live.zrs-tmp-" + live + "-2", "being written");
  }
  a_.CryptReleaseContext(Acquire(u"c", PROV_RSA_FULL, 0), 0);
  my = c_.CertOpenSystemStoreW(0, u"MY");
  ASSERT_NE(my, nullptr);
  c_.CertCloseStore(my, 0);
  for (const std::string& dir : {containers, store}) {
    EXPECT_FALSE(fs::exists(dir + "/63.key.zrs-tmp-" + dead + "-1")) << dir;
    EXPECT_TRUE(fs::exists(dir + "/live.zrs-tmp-" + live + "-2")) << dir;
  }
}

TEST_F(ContainerFiles, TwoProcessesChangingPropertiesOfOneStoredCertificateKeepBoth) {
  HCRYPTPROV p = Acquire(u"certs", PROV_RSA_FULL, CRYPT_NEWKEYSET);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(a_.CryptGenKey(p, AT_SIGNATURE, 1024u << 16, &k));
  a_.CryptDestroyKey(k);
  Bytes der = SelfSigned(p, AT_SIGNATURE, szOID_RSA_SHA256RSA, u"CN=props");
  a_.CryptReleaseContext(p, 0);
  auto blob = [](const std::string& s) {
    return CRYPT_DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
  };
  const std::string old = "set before", friendly = "friendly", other = "other";
  {
    HCERTSTORE my = c_.CertOpenSystemStoreW(0, u"MY");
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(c_.CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                    CERT_STORE_ADD_NEW, &added));
    CRYPT_DATA_BLOB b = blob(old);
    ASSERT_TRUE(c_.CertSetCertificateContextProperty(added, 100, 0, &b));
    c_.CertFreeCertificateContext(added);
    c_.CertCloseStore(my, 0);
  }
  // One process sets the friendly name and removes property 100, the other sets property 101;
  // both had the store open before either changed it.
  Writers w;
  for (int which = 0; which < 2; ++which)
    w.Start([&, which](Writers& self) {
      HCERTSTORE my = c_.CertOpenSystemStoreW(0, u"MY");
      PCCERT_CONTEXT c = c_.CertEnumCertificatesInStore(my, nullptr);
      if (!c) return false;
      self.Together();
      bool ok;
      if (which == 0) {
        CRYPT_DATA_BLOB b = blob(friendly);
        ok = c_.CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &b) &&
             c_.CertSetCertificateContextProperty(c, 100, 0, nullptr);
      } else {
        CRYPT_DATA_BLOB b = blob(other);
        ok = c_.CertSetCertificateContextProperty(c, 101, 0, &b);
      }
      c_.CertFreeCertificateContext(c);
      c_.CertCloseStore(my, 0);
      return ok;
    });
  ASSERT_TRUE(w.Finish());
  HCERTSTORE my = c_.CertOpenSystemStoreW(0, u"MY");
  PCCERT_CONTEXT c = c_.CertEnumCertificatesInStore(my, nullptr);
  ASSERT_NE(c, nullptr);
  auto prop = [&](DWORD id) {
    DWORD n = 0;
    if (!c_.CertGetCertificateContextProperty(c, id, nullptr, &n)) return std::string("<none>");
    std::string v(n, '\0');
    c_.CertGetCertificateContextProperty(c, id, v.data(), &n);
    return v;
  };
  EXPECT_EQ(prop(CERT_FRIENDLY_NAME_PROP_ID), friendly);
  EXPECT_EQ(prop(101), other);
  EXPECT_EQ(prop(100), "<none>");
  c_.CertFreeCertificateContext(c);
  c_.CertCloseStore(my, 0);
}

TEST_F(ContainerFiles, TwoProcessesRegisteringObjectIdentifiersKeepEveryEntry) {
  // The registered entries are one file that each registration reads and writes again.
  constexpr int kEach = 20;
  Writers w;
  for (int which = 0; which < 2; ++which)
    w.Start([&, which](Writers& self) {
      self.Together();
      for (int i = 0; i < kEach; ++i) {
        const std::string oid = "1.2.643.3.6.78." + std::to_string(which) + "." + std::to_string(i);
        CRYPT_OID_INFO reg{};
        reg.cbSize = sizeof reg;
        reg.pszOID = oid.c_str();
        reg.pwszName = u"entry";
        reg.dwGroupId = CRYPT_ENHKEY_USAGE_OID_GROUP_ID;
        if (!c_.CryptRegisterOIDInfo(&reg, 0)) return false;
      }
      return true;
    });
  ASSERT_TRUE(w.Finish());
  for (int which = 0; which < 2; ++which)
    for (int i = 0; i < kEach; ++i) {
      const std::string oid = "1.2.643.3.6.78." + std::to_string(which) + "." + std::to_string(i);
      EXPECT_NE(c_.CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid.c_str(), CRYPT_ENHKEY_USAGE_OID_GROUP_ID), nullptr)
          << oid;
    }
}

}  // namespace
