// The store kit over the CryptoAPI engine's certificate folders through a key renewal: the finish
// of a renewal writes the user's certificate, the old one beside it, and what the stores hold
// into the CA, partners' and CRL folders.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/text.h"
#include "store_kit.h"
#include "testsupport/shell.h"
#include "testsupport/signhub_host.h"
#include "testsupport/temp_folder.h"

namespace renewal_kit {
namespace {

namespace fs = std::filesystem;
using zrs::testsupport::ReadAll;
using zrs::testsupport::ShellOutput;

enum : int32_t {
  pProvider = 1, pUserCert = 3, pCADir = 4, pAbonentDir = 5, pHash = 6, pKeyLength = 11, pCN = 12,
  pCountry = 18, pRequestFile = 19, pRequestType = 20, pUIDLocation = 22, pContainerLocation = 23, pCRLDir = 24,
};

class RenewalFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    setenv("ZRS_CAPI_HOME", (dir_ + "/capi").c_str(), 1);
    setenv("ZRS_PROTECT_HOME", (dir_ + "/protect").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    tmp_.Write("capi/capi.ini", "[Consent]\nRoot=yes\n");
    int st = -1;
    const std::string out = ShellOutput(
        "cd " + dir_ +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj '/CN=Kit CA'"
            " -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign"
            " && mkdir -p cadb && touch cadb/index.txt && echo 01 > cadb/crlnumber"
            " && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=cadb/index.txt\\ncrlnumber=cadb/crlnumber\\n"
            "default_md=sha256\\ndefault_crl_days=30\\n' > ca.cnf"
            " && openssl ca -config ca.cnf -gencrl -cert ca.pem -keyfile ca.key -out kit.crl 2>/dev/null",
        &st);
    ASSERT_EQ(st, 0) << out;
  }
  void TearDown() override {
    for (void* e : engines_) api_.DoneCryptoEngine(e);
  }

  // A user whose folders lie under <name>/; the partners' folder may be shared (abon).
  void* NewUser(const std::string& name, const std::string& abon) {
    void* e = api_.InitCryptoEngine(u"Ms Crypto API 2.0");
    EXPECT_NE(e, nullptr);
    if (!e) return nullptr;
    engines_.push_back(e);
    for (const std::string& d : {name + "/ca", name + "/crl", abon}) tmp_.MakeDir(d);
    tmp_.Write(name + "/ca/ca.cer", ReadAll(dir_ + "/ca.pem"));
    tmp_.Write(name + "/crl/kit.crl", ReadAll(dir_ + "/kit.crl"));
    const std::pair<int32_t, std::string> params[] = {
        {pUserCert, name + "/self.cer"}, {pCADir, name + "/ca"}, {pAbonentDir, abon},
        {pRequestFile, name + "/new.req"}, {pCRLDir, name + "/crl"}};
    for (const auto& [n, rel] : params)
      EXPECT_EQ(api_.SetCryptoParamValue(e, n, plat::Utf8ToUtf16(dir_ + "/" + rel).c_str()), 0) << n;
    const std::pair<int32_t, std::u16string> values[] = {
        {pProvider, u"Microsoft Enhanced RSA and AES Cryptographic Provider"},
        {pHash, u"SHA-256 (2.16.840.1.101.3.4.2.1)"}, {pKeyLength, u"1024"}, {pCN, plat::Utf8ToUtf16(name)},
        {pCountry, u"RU"}, {pRequestType, u"1.2.840.113549.1.1.11"}, {pUIDLocation, u"CN"},
        {pContainerLocation, u"CN"}};
    for (const auto& [n, v] : values) EXPECT_EQ(api_.SetCryptoParamValue(e, n, v.c_str()), 0) << n;
    EXPECT_EQ(api_.GenerateNewSEK(e), 0);
    Issue(ReadAll(dir_ + "/" + name + "/new.req"), name + "/self.cer", 1);
    return e;
  }
  // The kit CA's certificate for the base64 request, written to rel; an error text or "".
  std::string Issue(const std::string& b64, const std::string& rel, uint32_t serial) {
    const std::string req = dir_ + "/" + rel + ".csr";
    storekit::PutFileBytes(req, "-----BEGIN CERTIFICATE REQUEST-----\n" + b64 + "\n-----END CERTIFICATE REQUEST-----\n");
    int st = -1;
    const std::string out = ShellOutput("cd " + dir_ + " && openssl x509 -req -in '" + req +
                                            "' -CA ca.pem -CAkey ca.key -copy_extensions copy -days 30 -set_serial " +
                                            std::to_string(serial) + " -out '" + rel + "' 2>&1",
                                        &st);
    return st == 0 ? std::string() : out;
  }
  // A whole renewal of the user: the request, the kit CA's certificate of serial, the finish.
  std::string Renew(void* e, const std::string& name, uint32_t serial) {
    std::string raw(size_t(api_.GetMaxPublicKeyTransferSize(e)), '\0');
    int32_t step = 20;
    if (int32_t r = api_.RemoteGenerateStartEx(e, u"", raw.data(), &step)) return "start " + std::to_string(r);
    const std::string rel = name + "/renewed-" + std::to_string(serial) + ".pem";
    if (std::string err = Issue(raw.c_str(), rel, serial); !err.empty()) return "issue " + err;
    const std::string pem = ReadAll(dir_ + "/" + rel);
    step = 20;
    if (int32_t r = api_.RemoteGenerateFinishEx(e, pem.c_str(), &step)) return "finish " + std::to_string(r);
    return {};
  }
  // The serial of a certificate file; nullopt when it does not read.
  std::optional<uint32_t> Serial(const std::string& file) {
    int st = -1;
    const std::string out = ShellOutput("openssl x509 -in '" + file + "' -noout -serial 2>/dev/null", &st);
    if (st != 0 || out.rfind("serial=", 0) != 0) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(out.substr(7), nullptr, 16));
  }
  // Every file of the folders with its bytes.
  static std::map<std::string, std::string> Files(const std::vector<std::string>& folders) {
    std::map<std::string, std::string> out;
    for (const auto& f : folders)
      for (auto& e : fs::directory_iterator(f))
        if (e.is_regular_file()) out[e.path().string()] = ReadAll(e.path().string());
    return out;
  }

  zrs::testsupport::TSignhubHost api_;
  zrs::testsupport::TTempFolder tmp_{"renewal-folders"};
  std::string dir_;
  std::vector<void*> engines_;
};

// (a) Renewals killed anywhere: the user's certificate is the last one finished or the one being
// finished, whole; every file the folders held before is there byte for byte; the next load of
// the folders leaves no temporary file in them.
TEST_F(RenewalFolders, RenewalKilledAnywhere) {
  void* e = NewUser("Kim", "Kim/abon");
  ASSERT_NE(e, nullptr);
  const std::vector<std::string> folders = {dir_ + "/Kim/ca", dir_ + "/Kim/abon", dir_ + "/Kim/crl"};
  std::map<std::string, std::string> kept;
  storekit::KillCase k;
  k.name = "CryptoAPI certificate folders, renewal";
  k.rounds = 10;
  k.minMidWrite = 5;
  constexpr uint32_t kBase = 1000;
  k.write = [&](uint32_t v) { return Renew(e, "Kim", kBase + v).empty(); };
  k.read = [&]() -> std::optional<uint32_t> {
    // The next user of the folders: another engine object of the same user signs, which loads them.
    const auto serial = Serial(dir_ + "/Kim/self.cer");
    if (!serial || *serial < kBase) return std::nullopt;
    // In a child, as the kit runs users: another engine object of the user makes a transfer of
    // its certificate, signed with the current key, which loads the folders.
    const std::string err = storekit::UseInChild([&]() -> std::string {
      void* next = api_.InitCryptoEngine(u"Ms Crypto API 2.0");
      for (int32_t n = 1; n <= api_.GetCryptoParamNumber(e); ++n) {
        std::u16string v(4096, u'\0');
        api_.GetCryptoParamValue(e, n, v.data());
        api_.SetCryptoParamValue(next, n, v.c_str());
      }
      std::string transfer(size_t(api_.GetMaxPublicKeyTransferSize(next)), '\0');
      const int32_t r = api_.GetPublicKeyTransfer(next, u"Kim", transfer.data());
      return r == 0 ? std::string() : "GetPublicKeyTransfer " + std::to_string(r);
    });
    EXPECT_EQ(err, "") << "the user's certificate and key after the kill";
    const auto now = Files(folders);
    for (const auto& [path, bytes] : kept) {
      const auto it = now.find(path);
      EXPECT_TRUE(it != now.end() && it->second == bytes) << "changed or gone: " << path;
    }
    for (const auto& [path, bytes] : now) {
      const std::string ext = fs::path(path).extension().string();
      if ((ext == ".cer" || ext == ".crl") && !storekit::IsTemporaryName(fs::path(path).filename().string()))
        kept[path] = bytes;
    }
    return *serial - kBase;
  };
  k.folders = folders;
  storekit::RunKillRounds(k);
}

// (b) Two users renew at once with one partners' folder: each keeps its old certificates there
// (the folder gets each finished user's certificate before the renewal), and nothing is lost.
TEST_F(RenewalFolders, TwoUsersRenewIntoOnePartnersFolder) {
  void* users[2] = {NewUser("Ann", "shared"), NewUser("Ben", "shared")};
  ASSERT_TRUE(users[0] && users[1]);
  const char* names[2] = {"Ann", "Ben"};
  storekit::TwoWriterCase t;
  t.name = "CryptoAPI certificate folders, two renewals";
  t.changes = 4;
  t.write = [&](int w, int i) { return Renew(users[w], names[w], static_cast<uint32_t>(100 * (w + 1) + i + 1)); };
  // Renewal i of a user puts the certificate it replaces (serial 1 for the first, then the
  // renewal before's) into the shared folder.
  t.present = [&](int w, int i) {
    const uint32_t old = i == 0 ? 1 : static_cast<uint32_t>(100 * (w + 1) + i);
    for (auto& e : fs::directory_iterator(dir_ + "/shared"))
      if (e.path().extension() == ".cer" && ShellOutput("openssl x509 -in '" + e.path().string() + "' -noout -subject -serial")
                                                    .find("CN = " + std::string(names[w])) != std::string::npos &&
          Serial(e.path().string()) == old)
        return true;
    return false;
  };
  storekit::RunTwoWriters(t);
}

// (c) A damaged certificate or CRL file in a folder: the file stays byte for byte through a
// renewal, which finishes past a file it cannot read (as the loading of the folders skips it)
// or, when the file was the user's root, is refused with its error.
TEST_F(RenewalFolders, DamagedFolderFilesStayThroughARenewal) {
  void* e = NewUser("Dan", "Dan/abon");
  ASSERT_NE(e, nullptr);
  tmp_.Write("Dan/abon/partner.cer", ReadAll(dir_ + "/ca.pem"));
  // The CA folder holds the user's only root: without it the renewal is refused at its start
  // (its error), the others are not the user's chain and the renewal finishes.
  const std::pair<std::string, bool> files[] = {
      {dir_ + "/Dan/ca/ca.cer", false}, {dir_ + "/Dan/crl/kit.crl", true}, {dir_ + "/Dan/abon/partner.cer", true}};
  int tried = 0, untouched = 0;
  uint32_t serial = 200;
  for (const auto& [file, finishes] : files)
    for (storekit::Damage kind : {storekit::Damage::Truncated, storekit::Damage::FlippedByte, storekit::Damage::Empty,
                                  storekit::Damage::Garbage}) {
      SCOPED_TRACE(file + " " + storekit::DamageName(kind));
      const std::string good = ReadAll(file);
      std::string bad = kind == storekit::Damage::Truncated ? good.substr(0, good.size() / 2)
                        : kind == storekit::Damage::Empty   ? std::string()
                                                            : good;
      if (kind == storekit::Damage::FlippedByte) bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x5A);
      if (kind == storekit::Damage::Garbage)
        for (size_t i = 0; i < bad.size(); ++i) bad[i] = static_cast<char>(i * 131 + 7);
      storekit::PutFileBytes(file, bad);
      ++tried;
      const std::string err = storekit::UseInChild([&] { return Renew(e, "Dan", ++serial); });
      if (finishes)
        EXPECT_EQ(err, "");
      else
        EXPECT_TRUE(!err.empty() && err[0] != '\x01') << err;
      ++serial;
      untouched += storekit::FileBytes(file) == bad;
      EXPECT_EQ(storekit::FileBytes(file), bad) << "the damaged file was changed";
      storekit::PutFileBytes(file, good);
    }
  std::printf("storekit: CryptoAPI certificate folders, damaged files through a renewal: tried %d, left untouched %d\n",
              tried, untouched);
}

}  // namespace
}  // namespace renewal_kit
