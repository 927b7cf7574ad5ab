// Raw-signature checks with the certificate check on one thread while another imports CRLs into
// the same wrapper: the import rebuilds the chain engine that the checks use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ce_capi2.h"
#include "chain_engines.h"
#include "pki_fixture.h"

namespace zrs {
namespace {

using pkitest::PkiTest;
using pkitest::ReadAll;
using pkitest::Shell;

class ChainEngineConcurrency : public PkiTest {
 protected:
  // The wrappers go before the process ends, so that the leak check sees none left.
  static void TearDownTestSuite() { FreeCryptoAPICache(); }
  // Two engine objects of the same parameters share one wrapper.
  void Configure(TCryptoAPI20Engine& e, const std::u16string& ca, const std::u16string& ab, const std::u16string& crl) {
    auto set = [&](TCapiParam p, const std::u16string& v) { ASSERT_EQ(e.SetCryptoParamValue(p + 1, v.c_str()), 0); };
    set(cpUserCertFile, u"");
    set(cpCADir, ca);
    set(cpAbonentDir, ab);
    set(cpCRLDir, crl);
    set(cpContainerNameLocation, u"CN");
    set(cpHashAlg, u"32780");
  }
};

TEST_F(ChainEngineConcurrency, ChecksMeetNoEngineThatAnImportReplaces) {
  const std::u16string ca = Folder("ca", {"root.cer"}), ab = Folder("ab", {}), crl = Folder("crl", {});
  TCryptoAPI20Engine checker, importer;
  Configure(checker, ca, ab, crl);
  Configure(importer, ca, ab, crl);
  ASSERT_EQ(Shell("openssl dgst -sha256 -sign " + Pki("partner.key") + " -out " + home_ + "/rsa.sig " + Pki("data.bin")),
            0);
  const std::string data = ReadAll(Pki("data.bin")), sig = ReadAll(home_ + "/rsa.sig"), cert = ReadAll(Pki("valid.cer"));
  const std::string crls[] = {ReadAll(Pki("root.crl")), ReadAll(Pki("removed.crl"))};
  std::atomic<bool> done{false};
  std::atomic<int> imports{0};
  std::thread imports_thread([&] {
    for (int i = 0; i < 60; ++i) {
      std::string c = crls[i % 2];
      EXPECT_EQ(importer.IncludeCRLBuffer(0, c.data(), int32_t(c.size())), 0);
      ++imports;
    }
    done = true;
  });
  int checks = 0;
  while (!done || checks < 20) {
    char16_t uid[256] = {};
    ASSERT_EQ(checker.InternalVerifyPureSign(cert.data(), int32_t(cert.size()), data.data(), int32_t(data.size()),
                                             sig.data(), int32_t(sig.size()), uid, 1),
              0);
    ++checks;
  }
  imports_thread.join();
  EXPECT_EQ(imports.load(), 60);
}

}  // namespace
}  // namespace zrs
