// The current user's key through the wrapper: a PFX from openssl gives a key container and a
// certificate linked to it in the MY store; the key is loaded, written to, used for a message
// that openssl encrypted, and deleted only when the caller confirms.
#include <gtest/gtest.h>

#include "capi_material.h"
#include "cert_loading.h"
#include "local_stores.h"
#include "wrapper_cert_ops.h"

namespace zrs {
namespace {

using capitest::TMaterial;

// The answer and the name asked for are kept in globals, where the plain callback function can
// reach them. A test sets the answer before it calls DeleteSelfKey.
int32_t gDeleteAnswer = 0;
std::u16string gAsked;
int32_t ZRS_STDCALL AskDelete(const char16_t* name, void*, int32_t) {
  gAsked = name ? name : u"";
  return gDeleteAnswer;
}

// SetUp builds the state of a user who has installed a key: a container with the private key, a
// certificate in MY linked to it, and the same certificate as a file. The wrapper operations then
// go from the file to the container by way of that link.
class WrapperKeyOps : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.Leaf("me", "/CN=Key Owner", "0x4711");
    // The commands use me.pem and k.pem, so the leaf has to be made first. The message is
    // encrypted outside CryptoAPI, which makes the later decryption an independent check.
    TMaterial::Run("cd " + m_.tmp.Path() +
                   " && openssl pkcs12 -export -in me.pem -inkey k.pem -passout pass:pw -out me.pfx"
                   " && printf 'secret payment' > data.txt"
                   " && openssl cms -encrypt -binary -aes256 -in data.txt -outform DER -out data.p7m me.pem");
    m_.tmp.Write("me.cer", m_.Read("me.der"));
    TCapiCrypt32& c = *dll_.Crypt();
    std::string pfx = m_.Read("me.pfx");
    CRYPT_DATA_BLOB blob{DWORD(pfx.size()), reinterpret_cast<BYTE*>(pfx.data())};
    // The import creates the key container as well as the certificates in memory. Closing the
    // store later does not remove the container.
    HCERTSTORE imported = c.PFXImportCertStore(&blob, u"pw", CRYPT_EXPORTABLE);
    ASSERT_NE(imported, nullptr);
    HCERTSTORE my = c.CertOpenSystemStore(0, u"MY");
    // The enumeration frees the context passed back to it, so x must not be freed by hand in the
    // loop.
    for (PCCERT_CONTEXT x = c.CertEnumCertificatesInStore(imported, nullptr); x;
         x = c.CertEnumCertificatesInStore(imported, x))
      ASSERT_TRUE(c.CertAddCertificateContextToStore(my, x, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    c.CertCloseStore(my, 0);
    c.CertCloseStore(imported, 0);
    ident_.aUIDLocation = u"2.5.4.3";
    ident_.aContainerNameLocation = u"SYS_REF";  // the container the certificate's key link names
    ident_.aCACertificate = m_.tmp.Win("ca");
    ident_.aAbonentCertPath = u"MY";
    ident_.aCurrentUserCertificate = m_.tmp.Win("me.cer");
  }
  TMaterial m_;
  TCryptoAPI20_DLL dll_{u""};
  TPubKeyIdentifiers ident_;
};

TEST_F(WrapperKeyOps, LoadsInstallsDecryptsAndDeletesTheUsersKey) {
  std::u16string name, container;
  ASSERT_EQ(GetCurrentCertNameEx(dll_, ident_, name, container, 5, 60, true, false), 0);
  EXPECT_EQ(name, u"Key Owner");
  ASSERT_FALSE(container.empty());
  EXPECT_EQ(dll_.FCacheContextCount, 1);  // the cache keeps its reference; the operation's is back

  // The certificate goes into its container.
  ASSERT_EQ(InstallCertificateToCurrentKeyContainer(dll_, ident_), 0);
  TCapiAdvapi32& a = *dll_.Advapi();
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  // The container is opened directly rather than through the wrapper's cache, so the test sees
  // what was really stored in it.
  ASSERT_TRUE(a.CryptAcquireContext(&prov, container.c_str(), nullptr, PROV_RSA_FULL, 0));
  ASSERT_TRUE(a.CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  DWORD n = 0;
  ASSERT_TRUE(a.CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &n, 0));
  std::string der(n, '\0');
  ASSERT_TRUE(a.CryptGetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<BYTE*>(der.data()), &n, 0));
  EXPECT_EQ(der, m_.Read("me.der"));
  a.CryptDestroyKey(key);
  a.CryptReleaseContext(prov, 0);

  // The decryption parameters open a message that openssl encrypted for the certificate.
  TDecryptKeyParam params;
  // Without an algorithm the setup fails with 12, and the same params object can be set up
  // properly right after.
  EXPECT_EQ(InitDecryptParam(dll_, ident_, 5, 60, params, ""), 12);
  ASSERT_EQ(InitDecryptParam(dll_, ident_, 5, 60, params, szOID_NIST_AES256_CBC), 0);
  std::string msg = m_.Read("data.p7m");
  DWORD size = 0;
  ASSERT_TRUE(dll_.Crypt()->CryptDecryptMessage(&params.aDecrParam, reinterpret_cast<const BYTE*>(msg.data()),
                                                DWORD(msg.size()), nullptr, &size, nullptr));
  std::string plain(size, '\0');
  ASSERT_TRUE(dll_.Crypt()->CryptDecryptMessage(&params.aDecrParam, reinterpret_cast<const BYTE*>(msg.data()),
                                                DWORD(msg.size()), reinterpret_cast<BYTE*>(plain.data()), &size,
                                                nullptr));
  // The size from the first call may exceed the length of the plain text, so the string is cut to
  // what was written.
  plain.resize(size);
  EXPECT_EQ(plain, "secret payment");
  FinishDecryptParam(dll_, params, false);
  // Back to the one reference of the cache: had the decryption kept its own, the count would be
  // higher.
  EXPECT_EQ(dll_.FCacheContextCount, 1);
  EXPECT_EQ(RemoteGenerateCreateLocalStore(dll_, ident_), 0);

  // Deletion waits for the caller's yes.
  gDeleteAnswer = 0;
  // A refusal gives 0 just like a deletion, so the return code does not say whether the key is
  // gone. The test finds out by opening the container.
  EXPECT_EQ(DeleteSelfKey(dll_, ident_, AskDelete, nullptr, 0, 5, 60), 0);
  EXPECT_EQ(gAsked, container);
  ASSERT_TRUE(a.CryptAcquireContext(&prov, container.c_str(), nullptr, PROV_RSA_FULL, 0));
  a.CryptReleaseContext(prov, 0);
  gDeleteAnswer = 1;
  EXPECT_EQ(DeleteSelfKey(dll_, ident_, AskDelete, nullptr, 0, 5, 60), 0);
  EXPECT_FALSE(a.CryptAcquireContext(&prov, container.c_str(), nullptr, PROV_RSA_FULL, 0));
  // The wrapper must also forget its own signing handle, which would otherwise refer to a deleted
  // container.
  EXPECT_EQ(dll_.FSignCryptoProv, 0u);
}

// CryptoAPI keeps a serial number with its lowest byte first, so 0x4711 is stored as 11 47 and has
// to be turned round to read 4711. SN means the serial number here, not a field of the subject.
TEST_F(WrapperKeyOps, SerialNumberNameIsReversedCryptoAPIOrder) {
  ident_.aUIDLocation = u"SN";
  std::u16string name;
  ASSERT_EQ(GetCurrentCertName(dll_, ident_, name), 0);
  EXPECT_EQ(name, u"4711");
  ident_.aCurrentUserCertificate = m_.tmp.Win("missing.cer");
  EXPECT_EQ(GetCurrentCertName(dll_, ident_, name), 15);
}

}  // namespace
}  // namespace zrs
