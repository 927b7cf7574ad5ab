// Public-key transfers between two engines, reports against `openssl x509 -text`, remote
// regeneration, and the import and export kinds of the engine.
#include "unit_ossl_users.h"

namespace ossltest {
namespace {

using Objects = TwoUsers;

// The buffer is one character longer than the engine's stated maximum, which leaves room for the
// closing zero. A wrong return code is recorded but does not stop the test, so a caller that
// depends on the text must also assert that it is not empty.
std::string Transfer(zrs::TOSSLEngine& e, const char16_t* uid, int32_t expect = 0) {
  std::string t(e.GetMaxPublicKeyTransferSize() + 1, '\0');
  EXPECT_EQ(e.GetPublicKeyTransfer(uid, t.data()), expect);
  // Going through c_str() ends the result at the first zero, so the unused tail of the buffer does
  // not travel with the transfer.
  return t.c_str();
}

TEST_F(Objects, TransfersRoundTripAndUnknownSignersInstallNothing) {
  // A sends its own certificate; B knows A and takes it in (replacing its copy).
  std::string t(a.engine.GetMaxPublicKeyTransferSize() + 1, '\0');
  ASSERT_EQ(a.engine.ExcludeSelfPublicKeyTransfer(t.data()), 0);
  std::string transfer = t.c_str();
  EXPECT_EQ(b.engine.IncludePublicKeyTransfer(transfer.c_str()), 0);
  // The installed file takes its name from the UID, which is the certificate's serial as four hex
  // digits.
  EXPECT_TRUE(fs::exists(b.tmp.path / "abon" / "0A1B.cer"));
  char16_t uid[51] = {};
  EXPECT_EQ(b.engine.GetUIDByPublicKeyTransfer(transfer.c_str(), uid), 0);
  EXPECT_EQ(plat::FromPtr16(uid), u"0A1B");
  // A damaged transfer is refused.
  std::string bad = transfer;
  // Swapping in 'A', or 'B' where an 'A' already stands, guarantees a change while the length
  // stays the same. A fixed replacement letter could hit the same letter and leave the transfer
  // intact.
  bad[bad.size() / 2] = bad[bad.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_NE(b.engine.IncludePublicKeyTransfer(bad.c_str()), 0);

  // A stranger whose certificate no authority of B's store issued: nothing is installed.
  EVP_PKEY* otherCaKey = NewRsa();
  X509* otherCa = MakeCert({"Other CA", 7, -1, 30, true}, otherCaKey, nullptr, nullptr);
  TUser c;
  c.key = NewRsa(1024);
  // The serial 0x0C3D gives this user the UID 0C3D, so the key file below and the later lookups
  // must use the same four digits.
  c.cert = MakeCert({"Stranger", 0x0C3D, -1, 30}, c.key, otherCa, otherCaKey);
  WriteFile(c.tmp.path / "self.cer", CertPem(c.cert));
  WriteFile(c.tmp.path / "keys" / "0C3D.key", KeyBase64(c.key));
  fs::create_directories(c.tmp.path / "abon");
  // C keeps its issuer in its own authorities' folder while B's folder lacks it. The refusal below
  // therefore depends on what B holds.
  WriteFile(c.tmp.path / "ca" / "ca.cer", CertPem(otherCa));
  c.Set(zrs::opUserSecretKey, c.tmp.u16("keys") + u"\\");
  c.Set(zrs::opUserCertificate, c.tmp.u16("self.cer"));
  c.Set(zrs::opAbonentsDir, c.tmp.u16("abon"));
  c.Set(zrs::opCADir, c.tmp.u16("ca"));
  c.Set(zrs::opCRLDir, u"");
  std::string fromStranger = Transfer(c.engine, u"0C3D");
  // An empty transfer would be refused as well and would make the next check pass for the wrong
  // reason, so the test stops here in that case.
  ASSERT_FALSE(fromStranger.empty());
  EXPECT_NE(b.engine.IncludePublicKeyTransfer(fromStranger.c_str()), 0);
  EXPECT_FALSE(fs::exists(b.tmp.path / "abon" / "0C3D.cer"));
  // Nor a CA carried by a stranger's transfer.
  WriteFile(c.tmp.path / "otherca.cer", CertPem(otherCa));
  std::string caTransfer(c.engine.GetMaxPublicKeyTransferSize() + 1, '\0');
  ASSERT_EQ(c.engine.GetPublicKeyTransferByFile(caTransfer.data(), c.tmp.u16("otherca.cer").c_str()), 0);
  EXPECT_NE(b.engine.IncludeCACertificateFromTransfer(caTransfer.c_str()), 0);
  // Files are counted rather than looked up by name, so a CA stored under an unexpected name is
  // noticed too. The one file expected is the authority B had from the start.
  size_t cas = 0;
  for (auto& e : fs::directory_iterator(b.tmp.path / "ca")) cas += e.is_regular_file();
  EXPECT_EQ(cas, 1u);
  X509_free(otherCa);
  EVP_PKEY_free(otherCaKey);

  // Requests and certificates saved from transfers.
  WriteFile(a.tmp.path / "peer.cer", CertDer(a.cert));
  // The call does not create the target folder: it answers -20 until the folder exists, and the
  // same call succeeds afterwards.
  EXPECT_EQ(b.engine.SavePublicKeyFromTransfer(b.tmp.u16("in").c_str(), transfer.c_str()), -20);  // no folder
  fs::create_directories(b.tmp.path / "in");
  EXPECT_EQ(b.engine.SavePublicKeyFromTransfer(b.tmp.u16("in").c_str(), transfer.c_str()), 0);
  EXPECT_TRUE(fs::exists(b.tmp.path / "in" / "new.cer"));
}

TEST_F(Objects, ReportMatchesOpenSSLText) {
  WriteFile(a.tmp.path / "x.pem", CertPem(b.cert));
  char16_t report[2048] = {};
  ASSERT_EQ(a.engine.GetReport(u"0B2C", report), 0);
  std::u16string r = plat::FromPtr16(report);
  // rfind with position 0 can match only at the start, so this is a prefix test that also fixes
  // the order of the lines and their CRLF ends.
  EXPECT_EQ(r.rfind(u"UID=0B2C\r\nSN=0B2C\r\nICN=Test CA\r\nCN=User 0B2C\r\nNotBefore=", 0), 0u) << plat::Utf16ToUtf8(r);
  // The public key as the library prints it.
  EXPECT_NE(r.find(u"Modulus:"), std::u16string::npos);
  EXPECT_NE(r.find(u"Exponent: 65537 (0x10001)"), std::u16string::npos);
  EXPECT_EQ(RunQuiet("openssl x509 -in " + a.tmp.str() + "/x.pem -noout -text | grep -q 'Exponent: 65537 (0x10001)'"), 0);
  // Dates: the tool's notAfter, reformatted.
  std::string cmd = "openssl x509 -in " + a.tmp.str() + "/x.pem -noout -enddate > " + a.tmp.str() + "/end.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string end = ReadFile(a.tmp.path / "end.txt");  // notAfter=Mar  5 10:20:30 2027 GMT
  // After the '=' the columns are fixed: month at 0, day at 4, time at 7, year at 16. For "Mar  5
  // 10:20:30 2027" the month is found at 6 in the list, so 6 / 3 + 1 = 3. stoi skips the blank
  // before the 5, and column 18 gives "27". The expected line is "NotAfter=05-03-27 10:20:30
  // (GMT)".
  std::string t = end.substr(end.find('=') + 1);
  static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int mon = static_cast<int>(months.find(t.substr(0, 3)) / 3 + 1);
  int day = std::stoi(t.substr(4, 2));
  char expect[64];
  std::snprintf(expect, sizeof expect, "NotAfter=%02d-%02d-%s %s (GMT)", day, mon, t.substr(18, 2).c_str(),
                t.substr(7, 8).c_str());
  EXPECT_NE(r.find(plat::Utf8ToUtf16(expect)), std::u16string::npos) << expect;

  // A request report has the subject and the key only.
  a.Set(zrs::opSKeyFilename, a.tmp.u16("newkeys") + u"\\");
  a.Set(zrs::opPKeyFilename, a.tmp.u16("new.req"));
  a.Set(zrs::opCommonName, u"Пётр");
  a.engine.SetPasswordRequest(ScriptedPassword);
  // This writes the request to new.req, so the request report below needs it to succeed first.
  ASSERT_EQ(a.engine.GenerateNewSEK(), 0);
  ASSERT_EQ(a.engine.GetReportByFile(a.tmp.u16("new.req").c_str(), report), 0);
  r = plat::FromPtr16(report);
  EXPECT_EQ(r.rfind(u"CN=Пётр\r\nC=RU\r\nS=Russia\r\n", 0), 0u) << plat::Utf16ToUtf8(r);
  // A request has no serial number yet, so there is nothing from which to form a UID line.
  EXPECT_EQ(r.find(u"UID="), std::u16string::npos);
  EXPECT_EQ(a.engine.GetReportByFile(u"", report), -15);
}

// An own-format signature is the signer's UID, a zero, one byte for the hash method and then the
// RSA signature. With a four-character UID the method byte is at index 5 and the RSA part starts
// at 6. The fourth argument selects the part: 0 the RSA bytes, 1 the signer, 2 the method's name.
TEST_F(Objects, OwnSignatureParts) {
  std::string sig(3072, '\0');
  int32_t size = static_cast<int32_t>(sig.size());
  a.Set(zrs::opHashMethod, u"SHA1");
  ASSERT_EQ(a.engine.SignData("x", 1, sig.data(), size, u""), 0);
  sig.resize(size);
  int32_t n = 0;
  // With a null output the call only reports the room needed: four characters and a zero, so 5.
  // The real call takes that 5 as capacity and sets n to 4, the length without the zero.
  ASSERT_EQ(a.engine.ExportObject(201, sig.data(), size, 1, nullptr, n), 0);
  EXPECT_EQ(n, 5);
  char out[512] = {};
  ASSERT_EQ(a.engine.ExportObject(201, sig.data(), size, 1, out, n), 0);
  EXPECT_EQ(n, 4);
  EXPECT_STREQ(out, "0A1B");
  n = sizeof out;
  ASSERT_EQ(a.engine.ExportObject(201, sig.data(), size, 2, out, n), 0);
  EXPECT_STREQ(out, "SHA1");
  n = sizeof out;
  ASSERT_EQ(a.engine.ExportObject(201, sig.data(), size, 0, out, n), 0);
  // The RSA part is binary and may contain zeros, so its length must come from n and not from a
  // search for the end.
  EXPECT_EQ(std::string(out, n), sig.substr(6));
  n = sizeof out;
  EXPECT_EQ(a.engine.ExportObject(201, sig.data(), size, 3, out, n), -62);
  sig[5] = 2;
  EXPECT_EQ(a.engine.ExportObject(201, sig.data(), size, 0, out, n), -68);
}

TEST_F(Objects, ImportAndExportKinds) {
  // The flag starts at -7, a value no check expects, so an export that returns 0 without writing
  // its answer is noticed. n is the size of the flag in bytes.
  int32_t flag = -7, n = 4;
  // Key 17: a configured but missing correspondents' folder.
  EXPECT_EQ(a.engine.ExportObject(17, nullptr, 0, 0, &flag, n), 0);
  EXPECT_EQ(flag, 0);
  a.Set(zrs::opAbonentsDir, a.tmp.u16("missing"));
  EXPECT_EQ(a.engine.ExportObject(17, nullptr, 0, 0, &flag, n), 0);
  EXPECT_EQ(flag, 1);
  a.Set(zrs::opAbonentsDir, u"");
  EXPECT_EQ(a.engine.ExportObject(17, nullptr, 0, 0, &flag, n), 0);
  EXPECT_EQ(flag, 0);
  a.Set(zrs::opAbonentsDir, a.tmp.u16("abon"));
  EXPECT_EQ(a.engine.ExportObject(12, nullptr, 0, 0, &flag, n), 0);
  EXPECT_EQ(flag, 1);

  // Key 27: compatibility of the signature algorithm with another engine type.
  bool compatible = true;
  EXPECT_EQ(a.engine.CheckSignAlgCompatible(u"Message-PRO", u"0B2C", compatible), 0);
  EXPECT_FALSE(compatible);
  EXPECT_EQ(a.engine.CheckSignAlgCompatible(u"Ms Crypto API 2.0", u"0B2C", compatible), 0);
  EXPECT_FALSE(compatible);
  // Only the signing mode changes here, and the answer for the same correspondent and the same
  // engine type turns from false to true.
  a.Set(zrs::opSignMode, u"4");
  EXPECT_EQ(a.engine.CheckSignAlgCompatible(u"Ms Crypto API 2.0", u"0B2C", compatible), 0);
  EXPECT_TRUE(compatible);
  EXPECT_EQ(a.engine.CheckSignAlgCompatible(u"OpenSSL", u"0B2C", compatible), 0);
  EXPECT_TRUE(compatible);

  // Imports: null data, missing authorities' folder, cache-only correspondents.
  EXPECT_EQ(a.engine.Import(12, 0, nullptr, 10), -25);
  std::string der = CertDer(b.cert);
  a.Set(zrs::opCADir, a.tmp.u16("noca"));
  EXPECT_EQ(a.engine.Import(5, 0, der.data(), static_cast<int32_t>(der.size())), -54);
  a.Set(zrs::opCADir, a.tmp.u16("ca"));
  EXPECT_EQ(a.engine.Import(5, 0, der.data(), static_cast<int32_t>(der.size())), 0);
  // Import picks a numbered name here instead of one made from the UID.
  EXPECT_TRUE(fs::exists(a.tmp.path / "ca" / "c1.cer"));

  // Key 39: key-generation lines of a certificate; the size query answers the text's size.
  int32_t size = 0;
  ASSERT_EQ(a.engine.ExportObject(39, der.data(), static_cast<int32_t>(der.size()), 0, nullptr, size), 0);
  std::string lines(size, '\0');
  ASSERT_EQ(a.engine.ExportObject(39, der.data(), static_cast<int32_t>(der.size()), 0, lines.data(), size), 0);
  // Comparing through c_str() leaves out whatever the reported size counts from the first zero on.
  EXPECT_EQ(std::string(lines.c_str()), "Key gen - Common name=User 0B2C\r\n");

  // Key 1: the PEM of a stored certificate, with its zero.
  size = 0;
  // The input size is in bytes: four UTF-16 characters and their zero make 5 * 2 = 10.
  ASSERT_EQ(a.engine.ExportObject(1, u"0B2C", 10, 0, nullptr, size), 0);
  std::string pem(size, '\0');
  ASSERT_EQ(a.engine.ExportObject(1, u"0B2C", 10, 0, pem.data(), size), 0);
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
  int32_t small = 10;
  EXPECT_EQ(a.engine.ExportObject(1, u"0B2C", 10, 0, pem.data(), small), -6);
}

// Start produces a request and a pending key, and Finish takes the certificate made for it. Both
// read the step and write it back, and both can return 0 for a run that did not go through, so a
// caller must look at the step as well as at the return code.
TEST_F(Objects, RemoteRegenerationSwitchesToTheNewPair) {
  int32_t step = 0;
  std::string out(a.engine.GetMaxPublicKeyTransferSize() + 1, '\0');
  a.Set(zrs::opUserSecretKey, a.tmp.u16("nokeys") + u"\\");
  EXPECT_EQ(a.engine.RemoteGenerateStartEx(u"", out.data(), step), 0);
  EXPECT_EQ(step, 2);
  a.Set(zrs::opUserSecretKey, a.tmp.u16("keys") + u"\\");
  step = 20;
  EXPECT_EQ(a.engine.RemoteGenerateFinishEx("", step), 0);
  EXPECT_EQ(step, 22);
  step = 21;
  // A refused certificate text leaves the step as it was passed in.
  EXPECT_EQ(a.engine.RemoteGenerateFinishEx("certificate text", step), -49);
  EXPECT_EQ(step, 21);

  gPassword.password = u"regen pass";
  a.engine.SetPasswordRequest(ScriptedPassword);
  step = 20;
  ASSERT_EQ(a.engine.RemoteGenerateStartEx(u"", out.data(), step), 0);
  EXPECT_EQ(step, 1);
  // Until Finish succeeds, the new private key waits under this temporary name. Finish then files
  // it under the serial of the new certificate.
  ASSERT_TRUE(fs::exists(a.tmp.path / "keys" / "__newsec.key"));
  // The CA certifies the request; the engine takes the new certificate and key.
  std::string req = out.c_str();
  X509_REQ* r = nullptr;
  {
    // The engine hands out the request's body without PEM header and footer, which the library's
    // reader needs, so they are added here.
    std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\n" + req + "\n-----END CERTIFICATE REQUEST-----\n";
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    r = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(X509_REQ_verify(r, X509_REQ_get0_pubkey(r)), 1);
  // X509_REQ_get0_pubkey lends the key without giving up ownership, so the certificate must be
  // built before the request is freed. It keeps the user's name but has the serial 0x0A1C, which
  // becomes the new UID.
  X509* next = MakeCert({"User 0A1B", 0x0A1C, -1, 30}, X509_REQ_get0_pubkey(r), ca, caKey);
  X509_REQ_free(r);
  std::string pem = CertPem(next);
  step = 20;
  ASSERT_EQ(a.engine.RemoteGenerateFinishEx(pem.c_str(), step), 0);
  EXPECT_EQ(step, 1);
  EXPECT_TRUE(fs::exists(a.tmp.path / "keys" / "0A1C.key"));
  EXPECT_FALSE(fs::exists(a.tmp.path / "keys" / "__newsec.key"));
  EXPECT_EQ(ReadFile(a.tmp.path / "self.cer"), pem);
  char16_t uid[51] = {};
  EXPECT_EQ(a.engine.GetCurrentUID(uid), 0);
  EXPECT_EQ(plat::FromPtr16(uid), u"0A1C");
  // The previous certificate went to the correspondents' folder.
  EXPECT_TRUE(fs::exists(a.tmp.path / "abon" / "c1.cer"));
  // Signing now uses the new key.
  std::string sig(3072, '\0');
  int32_t size = static_cast<int32_t>(sig.size());
  ASSERT_EQ(a.engine.SignData("y", 1, sig.data(), size, u""), 0);
  // The explicit length of 5 keeps the zero after the UID in the expected string; without it the
  // literal would end after four characters.
  EXPECT_EQ(sig.substr(0, 5), std::string("0A1C\0", 5));
  X509_free(next);
}

}  // namespace
}  // namespace ossltest
