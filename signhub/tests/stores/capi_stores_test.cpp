// The store kit over the CryptoAPI stand-in: its key containers (one file each, keys sealed with
// the user's data protection) and its system store files (<sha1>.cer and .prop).
#include <filesystem>
#include <set>

#include "capi_fixture.h"
#include "platform/text.h"
#include "store_kit.h"

using namespace capitest;

namespace {

namespace fs = std::filesystem;

// Reads the last error at the moment of the call, so it has to run before any clean-up that could
// change it; the callers build their text first and release handles afterwards.
std::string ErrorText(const char* what) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s: 0x%08x", what, static_cast<unsigned>(plat::GetLastError()));
  return buf;
}

// The helpers acquire the container anew on each call and close it again, so a test sees what was
// stored and not the state of a handle kept open across a kill or another writer's change.
class CapiStores : public CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the master key in a file of this test's own
    // Set before any container is made, since the keys are sealed under the master key kept here.
    setenv("ZRS_PROTECT_HOME", (tmp_ / "protect").c_str(), 1);
  }
  std::string Containers() { return tmp_ / "home/user/local"; }
  // The folder name is the store name in hexadecimal character codes: M is 4D and Y is 59.
  std::string MyStore() { return tmp_ / "home/stores/user/4D59"; }  // "MY"

  // A container with both keys, and `count` certificates over its signature key.
  std::vector<Bytes> MakeContainer(const char16_t* name, int count) {
    HCRYPTPROV p = Acquire(name, PROV_RSA_FULL, CRYPT_NEWKEYSET);
    for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
      HCRYPTKEY k = 0;
      // CryptGenKey takes the key length in the upper 16 bits of its flags, hence the shift of
      // 1024.
      EXPECT_TRUE(a_.CryptGenKey(p, spec, 1024u << 16, &k));
      a_.CryptDestroyKey(k);
    }
    std::vector<Bytes> certs;
    // The number in the subject makes the certificates differ although they share one key, so that
    // Index can tell which one was stored.
    for (int i = 0; i < count; ++i)
      certs.push_back(SelfSigned(p, AT_SIGNATURE, szOID_RSA_SHA256RSA, (u"CN=kit " + plat::DecimalText(i)).c_str()));
    a_.CryptReleaseContext(p, 0);
    return certs;
  }
  // An empty result means that the container has no such key, which the callers use as a test for
  // its presence.
  Bytes PublicBlob(HCRYPTPROV p, DWORD spec) {
    HCRYPTKEY k = 0;
    if (!a_.CryptGetUserKey(p, spec, &k)) return {};
    Bytes b = Export(k, PUBLICKEYBLOB);
    a_.CryptDestroyKey(k);
    return b;
  }
  // Sets the certificate of a container key; the error text, empty when it was stored.
  std::string SetCert(const char16_t* name, DWORD spec, const Bytes& cert) {
    HCRYPTPROV p = 0;
    HCRYPTKEY k = 0;
    // Both handles start at zero, so the clean-up below releases just what was opened, whichever
    // step failed.
    std::string err;
    if (!a_.CryptAcquireContextW(&p, name, nullptr, PROV_RSA_FULL, 0))
      err = ErrorText("acquire");
    else if (!a_.CryptGetUserKey(p, spec, &k))
      err = ErrorText("get key");
    else if (!a_.CryptSetKeyParam(k, KP_CERTIFICATE, cert.data(), 0))
      err = ErrorText("set certificate");
    if (k) a_.CryptDestroyKey(k);
    if (p) a_.CryptReleaseContext(p, 0);
    return err;
  }
  // The certificate of a container key; empty when the container or key does not open.
  Bytes GetCert(const char16_t* name, DWORD spec) {
    HCRYPTPROV p = 0;
    HCRYPTKEY k = 0;
    Bytes out;
    if (a_.CryptAcquireContextW(&p, name, nullptr, PROV_RSA_FULL, 0) && a_.CryptGetUserKey(p, spec, &k)) {
      // The first call, without a buffer, asks for the size. A key that has no certificate fails
      // here and leaves the result empty too.
      DWORD n = 0;
      if (a_.CryptGetKeyParam(k, KP_CERTIFICATE, nullptr, &n, 0)) {
        out.resize(n);
        if (!a_.CryptGetKeyParam(k, KP_CERTIFICATE, out.data(), &n, 0)) out.clear();
        out.resize(n);
      }
    }
    if (k) a_.CryptDestroyKey(k);
    if (p) a_.CryptReleaseContext(p, 0);
    return out;
  }
  // Gives no index for a certificate that matches none of the set, an empty one included, so a
  // damaged or lost value is never taken for a version.
  std::optional<uint32_t> Index(const std::vector<Bytes>& certs, const Bytes& found) {
    for (size_t i = 0; i < certs.size(); ++i)
      if (certs[i] == found) return static_cast<uint32_t>(i);
    return std::nullopt;
  }
};

TEST_F(CapiStores, ContainerKilledWhileRewrittenHoldsTheOldOrTheNewCertificateAndBothKeys) {
  const std::vector<Bytes> certs = MakeContainer(u"kit", 3);
  HCRYPTPROV p = Acquire(u"kit", PROV_RSA_FULL, 0);
  // Taken once before the first kill as the reference. The keys share one file with the
  // certificate, so a rewrite cut short could harm them as well.
  const Bytes sig = PublicBlob(p, AT_SIGNATURE), exch = PublicBlob(p, AT_KEYEXCHANGE);
  a_.CryptReleaseContext(p, 0);
  storekit::KillCase k;
  k.name = "CryptoAPI container";
  k.versions = 3;
  // Versions go round the three certificates: version 4 stores certs[1], and reading it back gives
  // 1.
  k.write = [&](uint32_t v) { return SetCert(u"kit", AT_SIGNATURE, certs[v % 3]).empty(); };
  k.read = [&]() -> std::optional<uint32_t> {
    HCRYPTPROV h = 0;
    if (!a_.CryptAcquireContextW(&h, u"kit", nullptr, PROV_RSA_FULL, 0)) return std::nullopt;
    EXPECT_EQ(PublicBlob(h, AT_SIGNATURE), sig);
    EXPECT_EQ(PublicBlob(h, AT_KEYEXCHANGE), exch);
    a_.CryptReleaseContext(h, 0);
    return Index(certs, GetCert(u"kit", AT_SIGNATURE));
  };
  k.folders = {Containers()};
  storekit::RunKillRounds(k);
}

TEST_F(CapiStores, TwoProcessesChangingOneContainerAndCreatingOthersKeepEveryChange) {
  const std::vector<Bytes> certs = MakeContainer(u"shared", 3);
  storekit::TwoWriterCase t;
  t.name = "CryptoAPI containers";
  t.changes = 8;
  // Each writer sets the certificate of its own key of the shared container and creates a
  // container of its own in the same folder.
  t.write = [&](int w, int i) -> std::string {
    // The writers change different keys of the same container, so neither may overwrite the
    // other's certificate. The certificates were made over the signature key but are set on either
    // key, as only their bytes are compared later.
    const DWORD spec = w == 0 ? AT_SIGNATURE : AT_KEYEXCHANGE;
    std::string err = SetCert(u"shared", spec, certs[static_cast<size_t>(i) % 3]);
    if (!err.empty()) return err;
    // Names run from w0-0 to w1-7. They must differ, because CRYPT_NEWKEYSET fails for a container
    // that exists.
    const std::u16string own = u"w" + plat::DecimalText(w) + u"-" + plat::DecimalText(i);
    HCRYPTPROV p = 0;
    HCRYPTKEY k = 0;
    if (!a_.CryptAcquireContextW(&p, own.c_str(), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) return ErrorText("create");
    if (!a_.CryptGenKey(p, AT_SIGNATURE, 1024u << 16, &k)) err = ErrorText("generate");
    a_.CryptDestroyKey(k);
    a_.CryptReleaseContext(p, 0);
    return err;
  };
  // For each change, the writer's own container must open and hold its key. The shared container
  // is looked at only for the last change, i = 7, when both keys must hold certs[7 % 3], that is
  // certs[1]; earlier values have been replaced by then.
  t.present = [&](int w, int i) {
    const std::u16string own = u"w" + plat::DecimalText(w) + u"-" + plat::DecimalText(i);
    HCRYPTPROV p = 0;
    if (!a_.CryptAcquireContextW(&p, own.c_str(), nullptr, PROV_RSA_FULL, 0)) return false;
    const bool key = !PublicBlob(p, AT_SIGNATURE).empty();
    a_.CryptReleaseContext(p, 0);
    // The shared container holds each writer's last certificate: a change made on a stale copy
    // would have put the other key's old one back.
    if (i == t.changes - 1)
      return key && GetCert(u"shared", w == 0 ? AT_SIGNATURE : AT_KEYEXCHANGE) == certs[static_cast<size_t>(i) % 3];
    return key;
  };
  storekit::RunTwoWriters(t);
}

TEST_F(CapiStores, DamagedContainerFileGivesAnErrorAndIsLeftAsItIs) {
  const std::vector<Bytes> certs = MakeContainer(u"kit", 1);
  // A certificate has to be there first, as an empty one is how the use below recognises damage.
  ASSERT_TRUE(SetCert(u"kit", AT_SIGNATURE, certs[0]).empty());
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(Containers()))
    if (e.path().extension() == ".key") files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  storekit::DamageCase d;
  d.name = "CryptoAPI container";
  d.files = files;
  // An empty text means that the container could be used. When reading gives nothing, a write is
  // tried as well, and its error is the one returned.
  d.use = [&]() -> std::string {
    Bytes got = GetCert(u"kit", AT_SIGNATURE);
    if (!got.empty()) return {};
    return SetCert(u"kit", AT_SIGNATURE, certs[0]);  // a change of the damaged container is refused too
  };
  storekit::RunDamage(d);
}

TEST_F(CapiStores, StoreFilesKilledWhileAPropertyChangesHoldTheOldOrTheNewValue) {
  const std::vector<Bytes> certs = MakeContainer(u"c", 1);
  {
    HCERTSTORE my = c_.CertOpenSystemStoreW(0, u"MY");
    ASSERT_NE(my, nullptr);
    ASSERT_TRUE(c_.CertAddEncodedCertificateToStore(my, kEnc, certs[0].data(), static_cast<DWORD>(certs[0].size()),
                                                    CERT_STORE_ADD_NEW, nullptr));
    c_.CertCloseStore(my, 0);
  }
  const DWORD kProp = 100;
  // Opens the store anew for each use and runs the body on the one certificate in it. The
  // certificate is freed before the store is closed, and the result is false if the store, the
  // certificate or the body fails.
  auto withCert = [&](const std::function<bool(PCCERT_CONTEXT)>& body) {
    HCERTSTORE my = c_.CertOpenSystemStoreW(0, u"MY");
    if (!my) return false;
    PCCERT_CONTEXT c = c_.CertFindCertificateInStore(my, kEnc, 0, CERT_FIND_ANY, nullptr, nullptr);
    bool ok = c && body(c);
    if (c) c_.CertFreeCertificateContext(c);
    c_.CertCloseStore(my, 0);
    return ok;
  };
  storekit::KillCase k;
  k.name = "CryptoAPI store files";
  k.write = [&](uint32_t v) {
    return withCert([&](PCCERT_CONTEXT c) {
      std::string text = "version " + std::to_string(v);
      // The size leaves out the terminator, so the reader has to build its text from the returned
      // length.
      CRYPT_DATA_BLOB b{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(text.data())};
      return c_.CertSetCertificateContextProperty(c, kProp, 0, &b) != 0;
    });
  };
  k.read = [&]() -> std::optional<uint32_t> {
    std::optional<uint32_t> v;
    withCert([&](PCCERT_CONTEXT c) {
      char buf[64] = {};
      DWORD n = sizeof buf - 1;
      if (!c_.CertGetCertificateContextProperty(c, kProp, buf, &n)) return false;
      std::string text(buf, n);
      // The prefix is 8 characters long, so "version 12" gives 12. A missing property or a text
      // without the prefix gives no version at all.
      if (text.rfind("version ", 0) == 0) v = static_cast<uint32_t>(std::stoul(text.substr(8)));
      return true;
    });
    return v;
  };
  k.folders = {MyStore()};
  storekit::RunKillRounds(k);
}

TEST_F(CapiStores, TwoProcessesAddingCertificatesToOneStoreKeepEveryOne) {
  // Six certificates for each writer, over keys of one container.
  const std::vector<Bytes> certs = MakeContainer(u"c", 12);
  storekit::TwoWriterCase t;
  t.name = "CryptoAPI store files";
  t.changes = 6;
  t.write = [&](int w, int i) -> std::string {
    // Writer 0 takes certificates 0 to 5 and writer 1 takes 6 to 11. As no two adds share a
    // certificate, CERT_STORE_ADD_NEW never meets one that is already there.
    const Bytes& der = certs[static_cast<size_t>(w * 6 + i)];
    HCERTSTORE my = c_.CertOpenSystemStoreW(0, u"MY");
    if (!my) return ErrorText("open");
    std::string err;
    if (!c_.CertAddEncodedCertificateToStore(my, kEnc, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW,
                                             nullptr))
      err = ErrorText("add");
    c_.CertCloseStore(my, 0);
    return err;
  };
  // Filled on the first call of present and reused by the later ones, so present must not be
  // called until both writers are done.
  std::set<Bytes> stored;
  t.verify = [&](const storekit::TwoWriterOutcome&) {};
  t.present = [&](int w, int i) {
    if (stored.empty()) {
      HCERTSTORE my = c_.CertOpenSystemStoreW(0, u"MY");
      // CertEnumCertificatesInStore frees the context passed in and returns the next one, so the
      // loop frees nothing itself and ends on null.
      for (PCCERT_CONTEXT c = nullptr; my && (c = c_.CertEnumCertificatesInStore(my, c));)
        stored.insert(Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
      if (my) c_.CertCloseStore(my, 0);
    }
    return stored.count(certs[static_cast<size_t>(w * 6 + i)]) == 1;
  };
  storekit::RunTwoWriters(t);
}

TEST_F(CapiStores, DamagedCertificateFileIsNotFoundAndLeftAsItIs) {
  // The first certificate is the one to be damaged; the second is the unrelated change made beside
  // it.
  const std::vector<Bytes> certs = MakeContainer(u"c", 2);
  HCERTSTORE my = c_.CertOpenSystemStoreW(0, u"MY");
  ASSERT_NE(my, nullptr);
  ASSERT_TRUE(c_.CertAddEncodedCertificateToStore(my, kEnc, certs[0].data(), static_cast<DWORD>(certs[0].size()),
                                                  CERT_STORE_ADD_NEW, nullptr));
  c_.CertCloseStore(my, 0);
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(MyStore()))
    if (e.path().extension() == ".cer") files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  storekit::DamageCase d;
  d.name = "CryptoAPI store files";
  d.files = files;
  // A damaged certificate file is skipped when the store loads, so that the rest stays usable:
  // the certificate is not found, and a change to the store leaves the file alone.
  d.use = [&]() -> std::string {
    HCERTSTORE s = c_.CertOpenSystemStoreW(0, u"MY");
    if (!s) return ErrorText("open");
    std::string err;
    // Replacing is allowed because this may run more than once, and the second certificate is then
    // already in the store.
    if (!c_.CertAddEncodedCertificateToStore(s, kEnc, certs[1].data(), static_cast<DWORD>(certs[1].size()),
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      err = ErrorText("add another");
    // Searches for the first certificate itself: a search for any would succeed with the one just
    // added.
    PCCERT_CONTEXT found = c_.CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_EXISTING,
                                                         c_.CertCreateCertificateContext(kEnc, certs[0].data(),
                                                                                         static_cast<DWORD>(certs[0].size())),
                                                         nullptr);
    if (found)
      c_.CertFreeCertificateContext(found);
    else if (err.empty())
      err = ErrorText("find the damaged one");
    c_.CertCloseStore(s, 0);
    return err;
  };
  storekit::RunDamage(d);
}

}  // namespace
