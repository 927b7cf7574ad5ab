// Public-key transfers and remote key generation of the Message-PRO engine: the blocks, transfers
// between two engine objects (checked with OpenSSL's cms tool), tampered transfers, and the
// two-call remote generation with the certificate coming back as a transfer.
#include <filesystem>

#include "framework/base64.h"
#include "mpro_engine_fixture.h"
#include "mpro_transfer.h"

namespace zrs::test {
namespace {

TEST(MProTransferBlocks, PackUnpackTheThreeKindsAndRefuseWhatDoesNotFit) {
  const std::string pem = "junk\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\ntrailer";
  for (bool visual : {false, true}) {
    std::string block;
    ASSERT_EQ(PackPublicKeyBlock(u"Иванов", pem, visual, block), 0);
    ASSERT_EQ(block.size(), visual ? kVisualPublicKeyBlockSize : kMPro1PublicKeyBlockSize);
    if (visual) {
      EXPECT_EQ(block.substr(0, 7), std::string("\x01\x00\x02" "55\x02\x00", 7));
    }
    TMProTransferRecord r;
    ASSERT_TRUE(UnpackPublicKeyBlock(block.data(), static_cast<int32_t>(block.size()), r));
    EXPECT_EQ(r.Name, u"Иванов");
    EXPECT_EQ(r.Content, pem);
  }
  // The CryptoAPI engine's block: name at 0, length at 512, content at 516 (at most 3072).
  std::string crpro(kCrProPublicKeyBlockSize, '\0');
  std::memcpy(crpro.data(), "CAPI User", 9);
  crpro[512] = 4;
  std::memcpy(crpro.data() + 516, "DER!", 4);
  TMProTransferRecord r;
  ASSERT_TRUE(UnpackPublicKeyBlock(crpro.data(), static_cast<int32_t>(crpro.size()), r));
  EXPECT_EQ(r.Name, u"CAPI User");
  EXPECT_EQ(r.Content, "DER!");
  crpro[512] = 0;
  crpro[513] = 0x0D;  // 3328 > 3072
  EXPECT_FALSE(UnpackPublicKeyBlock(crpro.data(), static_cast<int32_t>(crpro.size()), r));
  std::string block;
  ASSERT_EQ(PackPublicKeyBlock(u"x", "y", false, block), 0);
  block[256] = 0x01;
  block[257] = 0x20;  // 8193
  EXPECT_FALSE(UnpackPublicKeyBlock(block.data(), static_cast<int32_t>(block.size()), r));
  EXPECT_FALSE(UnpackPublicKeyBlock(block.data(), 100, r));
  EXPECT_EQ(PackPublicKeyBlock(std::u16string(256, u'n'), "", false, block), -103);
  EXPECT_EQ(PackPublicKeyBlock(u"n", std::string(8193, 'c'), false, block), -101);

  EXPECT_EQ(ExtractPemBlock(pem), "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----");
  EXPECT_EQ(ExtractPemBlock("x-----BEGIN CERTIFICATE REQUEST-----\nAB"), "-----BEGIN CERTIFICATE REQUEST-----\nAB");
  EXPECT_EQ(ExtractPemBlock("\x30\x82 raw"), "\x30\x82 raw");
}

class MProTransfers : public MProEngineTest {
 protected:
  void SetUp() override {
    MProEngineTest::SetUp();
    peerDer_ = NewStoreKey(Path("peerkeys"), "user-pw", "GOST3410-2012-256-A-ParamSet", ca_, "Peer", Path("certs/Peer.cer"));
    peer_ = Open(Path("certs/Peer.cer"), Path("peerkeys"));
  }
  std::string Transfer(void* e) {
    std::string t(static_cast<size_t>(f_->GetMaxPublicKeyTransferSize(e)), '\0');
    EXPECT_EQ(f_->ExcludeSelfPublicKeyTransfer(e, t.data()), 0);
    t.resize(std::strlen(t.c_str()));
    return t;
  }
  std::vector<std::string> CertFiles() {
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(Path("certs"))) names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string peerDer_;
  void* peer_ = nullptr;
};

TEST_F(MProTransfers, OwnCertificateTravelsSignedAndIsFiledByTheOtherEngine) {
  const std::string t = Transfer(engine_);
  ASSERT_FALSE(t.empty());
  EXPECT_LE(t.size() + 1, 25096u);

  // The transfer is a CMS signed-data of the 8452-byte block, as OpenSSL sees it.
  const std::vector<uint8_t> cms = DecodeBase64(t);
  mptest::WriteAll(Path("t.der"), std::string(cms.begin(), cms.end()));
  ASSERT_EQ(Openssl("cms -engine gost -verify -binary -inform DER -in t.der -certfile certs/User.cer -CAfile ca.pem -out block.bin"), 0)
      << last_output_;
  const std::string block = mptest::ReadAll(Path("block.bin"));
  ASSERT_EQ(block.size(), kMPro1PublicKeyBlockSize);
  EXPECT_EQ(block.substr(0, 5), std::string("User\0", 5));

  char16_t uid[779] = {};
  ASSERT_EQ(f_->GetUIDByPublicKeyTransfer(peer_, t.c_str(), uid), 0);
  EXPECT_EQ(std::u16string(uid), u"User");
  int32_t size = 0;
  ASSERT_EQ(f_->ExportObject(peer_, 6, t.c_str(), 0, 0, nullptr, &size), 0);
  std::string content(static_cast<size_t>(size), '\0');
  int32_t small = size - 1;
  EXPECT_EQ(f_->ExportObject(peer_, 6, t.c_str(), 0, 0, content.data(), &small), -101);
  ASSERT_EQ(f_->ExportObject(peer_, 6, t.c_str(), 0, 0, content.data(), &size), 0);
  EXPECT_EQ(content, mptest::ReadAll(Path("certs/User.cer")).substr(0, content.size()));

  // Filed by UID: the file there before is moved aside, the new one is the transfer's content.
  ASSERT_EQ(f_->IncludePublicKeyTransfer(peer_, t.c_str()), 0);
  EXPECT_EQ(CertFiles(), (std::vector<std::string>{"Peer.cer", "User.001", "User.cer"}));
  ASSERT_EQ(f_->SavePublicKeyFromTransfer(peer_, plat::Utf8ToUtf16(Path("out")).c_str(), t.c_str()), -107);
  std::filesystem::create_directories(Path("out"));
  ASSERT_EQ(f_->SavePublicKeyFromTransfer(peer_, plat::Utf8ToUtf16(Path("out")).c_str(), t.c_str()), 0);
  EXPECT_EQ(mptest::ReadAll(Path("out/Tmp_cert.pem")), content);
}

TEST_F(MProTransfers, TamperedTransferInstallsNothing) {
  std::string t = Transfer(engine_);
  const auto before = CertFiles();
  // A change inside the signed block: the signature no longer verifies.
  std::vector<uint8_t> cms = DecodeBase64(t);
  const std::string needle = "User";
  auto at = std::search(cms.begin(), cms.end(), needle.begin(), needle.end());
  ASSERT_NE(at, cms.end());
  *at = 'X';
  const std::string bad = EncodeBase64(cms.data(), cms.size());
  EXPECT_NE(f_->IncludePublicKeyTransfer(peer_, bad.c_str()), 0);
  EXPECT_NE(f_->IncludeCACertificateFromTransfer(peer_, bad.c_str()), 0);
  char16_t uid[779] = {};
  EXPECT_NE(f_->GetUIDByPublicKeyTransfer(peer_, bad.c_str(), uid), 0);
  EXPECT_EQ(std::u16string(uid), u"");
  EXPECT_EQ(CertFiles(), before);
  EXPECT_FALSE(std::filesystem::exists(Path("ca/ca00001.cer")));
  EXPECT_NE(f_->IncludePublicKeyTransfer(peer_, "not base64 at all !!!"), 0);
  EXPECT_NE(f_->GetUIDByPublicKeyTransfer(peer_, t.c_str(), nullptr), 0);
}

TEST_F(MProTransfers, HardwareDigestTransferCarriesTheDisplayScriptAndOpensTheSame) {
  Set(29, "1");
  const std::string t = Transfer(engine_);
  const std::vector<uint8_t> cms = DecodeBase64(t);
  mptest::WriteAll(Path("t.der"), std::string(cms.begin(), cms.end()));
  ASSERT_EQ(Openssl("cms -engine gost -verify -binary -inform DER -in t.der -certfile certs/User.cer -CAfile ca.pem -out block.bin"), 0)
      << last_output_;
  EXPECT_EQ(mptest::ReadAll(Path("block.bin")).size(), kVisualPublicKeyBlockSize);
  char16_t uid[779] = {};
  ASSERT_EQ(f_->GetUIDByPublicKeyTransfer(peer_, t.c_str(), uid), 0);
  EXPECT_EQ(std::u16string(uid), u"User");
}

TEST_F(MProTransfers, CaCertificateFromAVerifiedTransferGoesBesideTheFirst) {
  const std::string caPem = mptest::Pem(ca_.cert);
  int32_t size = 0;
  ASSERT_EQ(f_->ExportObject(peer_, 16, caPem.data(), static_cast<int32_t>(caPem.size()), 0, nullptr, &size), 0);
  EXPECT_EQ(size, 25096);
  std::string t(static_cast<size_t>(size), '\0');
  int32_t small = 100;
  EXPECT_EQ(f_->ExportObject(peer_, 16, caPem.data(), static_cast<int32_t>(caPem.size()), 0, t.data(), &small), -101);
  ASSERT_EQ(f_->ExportObject(peer_, 16, caPem.data(), static_cast<int32_t>(caPem.size()), 0, t.data(), &size), 0);
  t.resize(static_cast<size_t>(size));
  const std::vector<uint8_t> cms = DecodeBase64(t);
  mptest::WriteAll(Path("t.der"), std::string(cms.begin(), cms.end()));
  EXPECT_EQ(Openssl("cms -engine gost -verify -binary -inform DER -in t.der -certfile certs/Peer.cer -CAfile ca.pem "
                    "-out block.bin"),
            0)
      << last_output_;
  ASSERT_EQ(f_->IncludeCACertificateFromTransfer(engine_, t.c_str()), 0);
  EXPECT_EQ(mptest::ReadAll(Path("ca/ca00001.cer")), caPem);
}

TEST_F(MProTransfers, RemoteGenerationRoundTripsTheRequestAndInstallsOnlyTheMatchingCertificate) {
  std::string t(25096, '\0');
  int32_t step = 0;
  ASSERT_EQ(f_->RemoteGenerateStartEx(engine_, u"", t.data(), &step), 0);
  EXPECT_EQ(step, 1);
  t.resize(std::strlen(t.c_str()));
  char16_t newUid[779] = {};
  ASSERT_EQ(f_->GetUIDByPublicKeyTransfer(peer_, t.c_str(), newUid), 0);
  const std::u16string uid = newUid;
  ASSERT_EQ(uid.rfind(u"User (", 0), 0u) << plat::Utf16ToUtf8(uid);
  EXPECT_EQ(uid.size(), 4u + 22u);
  EXPECT_TRUE(std::filesystem::exists(Path("certs/Tmp_cert.pem")));

  // The bank reads the request, issues the certificate and sends it back as its own transfer.
  int32_t size = 0;
  ASSERT_EQ(f_->ExportObject(peer_, 6, t.c_str(), 0, 0, nullptr, &size), 0);
  std::string request(static_cast<size_t>(size), '\0');
  ASSERT_EQ(f_->ExportObject(peer_, 6, t.c_str(), 0, 0, request.data(), &size), 0);
  mptest::WriteAll(Path("req.pem"), request);
  ASSERT_EQ(Openssl("req -engine gost -in req.pem -verify -noout"), 0) << last_output_;
  X509* issued = ca_.IssueForRequest(request, plat::Utf16ToUtf8(uid));
  ASSERT_NE(issued, nullptr);
  const std::string newDer = mptest::Der(issued);
  X509_free(issued);

  auto transferOf = [&](const std::string& der) {
    int32_t n = 25096;
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(f_->ExportObject(peer_, 16, der.data(), static_cast<int32_t>(der.size()), 0, out.data(), &n), 0);
    out.resize(static_cast<size_t>(n));
    return out;
  };
  // A certificate for another key is refused, and nothing changes.
  const std::string oldSelf = mptest::ReadAll(Path("certs/User.cer"));
  const auto files = CertFiles();
  step = 0;
  EXPECT_EQ(f_->RemoteGenerateFinishEx(engine_, transferOf(peerDer_).c_str(), &step), -119);
  EXPECT_EQ(mptest::ReadAll(Path("certs/User.cer")), oldSelf);
  EXPECT_EQ(CertFiles(), files);

  // A name that would leave the certificates folder is refused before anything is written.
  EVP_PKEY* k = mptest::GenKey("gost2012_256");
  X509* evil = ca_.Issue("..\\..\\evil", k);
  const std::string evilDer = mptest::Der(evil);
  X509_free(evil);
  EVP_PKEY_free(k);
  step = 0;
  EXPECT_EQ(f_->RemoteGenerateFinishEx(engine_, transferOf(evilDer).c_str(), &step), -112);
  EXPECT_EQ(CertFiles(), files);

  step = 0;
  ASSERT_EQ(f_->RemoteGenerateFinishEx(engine_, transferOf(newDer).c_str(), &step), 0);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(mptest::ReadAll(Path("certs/User.cer")), newDer);

  // The new key signs under the new UID.
  const std::string data = "after renewal";
  std::vector<unsigned char> sig(9216);
  int32_t sigSize = static_cast<int32_t>(sig.size());
  ASSERT_EQ(f_->SignData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), &sigSize, u""), 0);
  char16_t signer[779] = {};
  ASSERT_EQ(f_->VerifyData(engine_, data.data(), static_cast<int32_t>(data.size()), sig.data(), sigSize, signer), 0);
  EXPECT_EQ(std::u16string(signer), uid);

  // Step 20: the request as a plain PEM text, the keys going to "New Keys Path".
  Set(23, Path("newkeys"));
  step = 20;
  std::string plain(25096, '\0');
  ASSERT_EQ(f_->RemoteGenerateStartEx(engine_, u"", plain.data(), &step), 0);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(std::string(plain.c_str()).rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
}

TEST_F(MProTransfers, RequestForANewKeyComesAsPemOrWithTheTokenIdentifier) {
  Set(23, Path("newkeys"));
  Set(16, "Fresh");
  int32_t size = 0;
  ASSERT_EQ(f_->ExportObject(engine_, 11, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 12352);
  std::string out(12352, '\0');
  int32_t small = 12351;
  EXPECT_EQ(f_->ExportObject(engine_, 11, nullptr, 0, 0, out.data(), &small), -117);
  EXPECT_EQ(small, 12352);
  ASSERT_EQ(f_->ExportObject(engine_, 11, nullptr, 0, 0, out.data(), &size), 0);
  out.resize(static_cast<size_t>(size));
  mptest::WriteAll(Path("req.pem"), out);
  ASSERT_EQ(Openssl("req -engine gost -in req.pem -verify -noout -subject"), 0) << last_output_;
  EXPECT_NE(last_output_.find("CN = Fresh"), std::string::npos) << last_output_;

  // Bit 1: base64 of the token identifier (none on disk), CR LF, base64 of the request.
  size = 12352;
  out.assign(12352, '\0');
  ASSERT_EQ(f_->ExportObject(engine_, 11, nullptr, 0, 2, out.data(), &size), 0);
  out.resize(static_cast<size_t>(size));
  ASSERT_EQ(out.rfind("\r\n", 0), 0u) << out.substr(0, 40);
  const std::vector<uint8_t> req = DecodeBase64(out.substr(2));
  EXPECT_EQ(std::string(req.begin(), req.end()).rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);

  int32_t flag = 0, four = 4;
  EXPECT_EQ(f_->ExportObject(engine_, 8, nullptr, 0, 0, &flag, &four), 0);
  EXPECT_EQ(flag, 1);
  four = 3;
  EXPECT_EQ(f_->ExportObject(engine_, 13, nullptr, 0, 0, &flag, &four), -101);
  EXPECT_EQ(four, 4);
}

}  // namespace
}  // namespace zrs::test
