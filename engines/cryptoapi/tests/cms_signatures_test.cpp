// Low-level message operations on signatures made by `openssl cms -sign`: the raw signature
// and certificate read from a message, content unwrapped, signer UIDs, device names carried in
// an unauthenticated attribute, and hashes checked against `openssl dgst`.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cert_loading.h"
#include "capi_common.h"
#include "cert_reports.h"
#include "ce_capi2.h"
#include "cms_hashing.h"
#include "cms_signatures.h"
#include "framework/base64.h"
#include "local_stores.h"
#include "message_ops.h"
#include "pki_fixture.h"

namespace zrs {
namespace {

using pkitest::PkiTest;
using pkitest::ReadAll;
using pkitest::Shell;

// DER of one attribute: SEQUENCE { OID, SET { OCTET STRING value } }.
std::vector<uint8_t> Attribute(const std::vector<uint8_t>& oid, const std::string& value) {
  // Each length is written as one byte, the short DER form, which holds up to 127; with a
  // three-byte OID the value may have at most 118 bytes. For the eight bytes of "Token 7" and its
  // zero, the octet string takes 10 bytes, the set 12, and the body 5 + 12 = 17, so the sequence
  // opens with 30 11.
  std::vector<uint8_t> os = {0x04, uint8_t(value.size())};
  os.insert(os.end(), value.begin(), value.end());
  std::vector<uint8_t> set = {0x31, uint8_t(os.size())};
  set.insert(set.end(), os.begin(), os.end());
  std::vector<uint8_t> body = {0x06, uint8_t(oid.size())};
  body.insert(body.end(), oid.begin(), oid.end());
  body.insert(body.end(), set.begin(), set.end());
  std::vector<uint8_t> seq = {0x30, uint8_t(body.size())};
  seq.insert(seq.end(), body.begin(), body.end());
  return seq;
}
const std::vector<uint8_t> kOidSerialNumber = {0x55, 0x04, 0x05};    // 2.5.4.5
const std::vector<uint8_t> kOidCommonName = {0x55, 0x04, 0x03};      // 2.5.4.3

// Runs the message operations on ready-made signatures from the PKI fixture. Expected values come
// from the openssl tool, from the fixture's own files, or from a second route through the wrapper,
// so that an error in one operation does not confirm itself.
class CmsOps : public PkiTest {
 protected:
  TPubKeyIdentifiers Ident(const std::u16string& location) {
    TPubKeyIdentifiers id;
    id.aUIDLocation = location;
    id.aContainerNameLocation = u"2.5.4.3";
    id.aCACertificate = Folder("ca", {"root.cer"});
    id.aAbonentCertPath = Folder("ab", {"valid.cer"});
    id.aVerifyCert = id.aVerifyCertOnSign = true;
    return id;
  }
  // The detached signature with the given unauthenticated attributes added to signer 0.
  std::string WithAttributes(const std::string& sig, const std::vector<std::vector<uint8_t>>& attrs) {
    TCapiCrypt32& c = *dll_.Crypt();
    // The message is opened as detached because its content is not inside. It is decoded and
    // re-encoded here, never verified, so the content need not be supplied.
    HCRYPTMSG msg = c.CryptMsgOpenToDecode(kCapiEncoding, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    EXPECT_TRUE(c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(sig.data()), DWORD(sig.size()), 1));
    for (const auto& a : attrs) {
      // Zeroing the structure leaves the signer index at 0, the first signer.
      CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA p{};
      p.cbSize = sizeof p;
      p.blob.pbData = const_cast<BYTE*>(a.data());
      p.blob.cbData = DWORD(a.size());
      EXPECT_TRUE(c.CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p));
    }
    // The first call asks for the size, the second re-encodes the message with the added
    // attributes. Unauthenticated attributes lie outside what the signer signed, so the signature
    // value stays as it was.
    DWORD size = 0;
    c.CryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, nullptr, &size);
    std::string out(size, '\0');
    c.CryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, out.data(), &size);
    c.CryptMsgClose(msg);
    return out;
  }
  TCryptoAPI20_DLL dll_{u""};
};

TEST_F(CmsOps, HashDataAgreesWithOpensslDigests) {
  std::string data = ReadAll(Pki("data.bin"));
  // With -r the digest comes first on the line, 40 digits for SHA-1. The tool prints lower case
  // and the wrapper upper case, hence the conversion before comparing.
  std::string sha1 = pkitest::ShellOutput("openssl dgst -sha1 -r " + Pki("data.bin") + " 2>/dev/null").substr(0, 40);
  for (char& ch : sha1) ch = char(toupper(ch));
  EXPECT_EQ(plat::Utf16ToUtf8(HashBufferSHA1Hex(dll_, data.data(), uint32_t(data.size()))), sha1);
  // Size query, too small a buffer, raw bytes and base64.
  int32_t size = 0;
  EXPECT_EQ(HashData(dll_, data.data(), uint32_t(data.size()), "1.3.14.3.2.26", 0, nullptr, size), 0);
  EXPECT_EQ(size, 20);
  uint8_t raw[20];
  // One byte short of the 20-byte digest: the call fails with 5 and writes the needed size back,
  // which the next call then uses as its capacity.
  size = 19;
  EXPECT_EQ(HashData(dll_, data.data(), uint32_t(data.size()), "1.3.14.3.2.26", 0, raw, size), 5);
  EXPECT_EQ(size, 20);
  ASSERT_EQ(HashData(dll_, data.data(), uint32_t(data.size()), "1.3.14.3.2.26", 0, raw, size), 0);
  char b64[64] = {};
  // Size goes in as the capacity and comes back as the length written, so the text is compared by
  // length and not up to a zero.
  size = sizeof b64;
  ASSERT_EQ(HashData(dll_, data.data(), uint32_t(data.size()), "1.3.14.3.2.26", 1, b64, size), 0);
  EXPECT_EQ(std::string(b64, size_t(size)), EncodeBase64(raw, sizeof raw));
  // GOST R 34.11-2012 through the GOST engine.
  std::string streebog = pkitest::ShellOutput("openssl dgst -engine gost -md_gost12_256 -r " + Pki("data.bin") + " 2>/dev/null").substr(0, 64);
  for (char& ch : streebog) ch = char(toupper(ch));
  char g[65] = {};
  // The 64 digits fill the stated capacity exactly, so no room is demanded for a terminating zero.
  size = 64;
  ASSERT_EQ(HashData(dll_, data.data(), uint32_t(data.size()), "1.2.643.7.1.1.2.2", 2, g, size), 0);
  EXPECT_EQ(std::string(g, size_t(size)), streebog);
  // An empty algorithm identifier and a null buffer with a nonzero length are told apart by their
  // codes, 10 and 23.
  EXPECT_EQ(HashData(dll_, data.data(), uint32_t(data.size()), "", 2, g, size), 10);
  EXPECT_EQ(HashData(dll_, nullptr, 4, "1.3.14.3.2.26", 2, g, size), 23);
}

TEST_F(CmsOps, RawSignatureAndCertificateOfTheSigner) {
  std::string sig = ReadAll(Pki("rsa.p7s"));
  int32_t len = 0;
  ASSERT_EQ(GetPureSign(dll_, sig.data(), uint32_t(sig.size()), 1, nullptr, len), 0);
  // A signature is as long as the RSA modulus: 256 bytes for a 2048-bit key. The second call takes
  // this length as its buffer size.
  ASSERT_EQ(len, 256);
  std::string raw(size_t(len), '\0');
  ASSERT_EQ(GetPureSign(dll_, sig.data(), uint32_t(sig.size()), 1, raw.data(), len), 0);
  // The raw value opens with the partner's public key.
  std::ofstream(home_ + "/raw.bin", std::ios::binary) << raw;
  // The stream above is a temporary destroyed at the end of its statement, so raw.bin is flushed
  // and closed before openssl reads it.
  ASSERT_EQ(Shell("openssl x509 -in " + Pki("valid.pem") + " -noout -pubkey -out " + home_ + "/pub.pem"), 0);
  // Recovery checks the padding after applying the public key, so a value from another key, or
  // with its bytes in reverse order, would fail here.
  EXPECT_EQ(Shell("openssl pkeyutl -verifyrecover -pubin -inkey " + home_ + "/pub.pem -in " + home_ + "/raw.bin"), 0);

  std::string pem;
  ASSERT_EQ(GetSignCert(dll_, sig.data(), uint32_t(sig.size()), pem), 0);
  std::vector<uint8_t> der;
  ASSERT_TRUE(DecodePemBuffer(pem.data(), pem.size(), der));
  EXPECT_EQ(std::string(der.begin(), der.end()), ReadAll(Pki("valid.cer")));
  std::string nocert = ReadAll(Pki("rsa_nocert.p7s"));
  EXPECT_NE(GetSignCert(dll_, nocert.data(), uint32_t(nocert.size()), pem), 0);
  // Other certificates first: still the signer's.
  std::string others = ReadAll(Pki("rsa_others_first.p7s"));
  ASSERT_EQ(GetSignCert(dll_, others.data(), uint32_t(others.size()), pem), 0);
  ASSERT_TRUE(DecodePemBuffer(pem.data(), pem.size(), der));
  EXPECT_EQ(std::string(der.begin(), der.end()), ReadAll(Pki("valid.cer")));
  EXPECT_TRUE(MessageHasCertificates(dll_, sig.data(), uint32_t(sig.size())));
  EXPECT_FALSE(MessageHasCertificates(dll_, nocert.data(), uint32_t(nocert.size())));
}

// The signer of a verified message by output type: its UID, its certificate properties (the
// report header and the public-key report, as the certificate report shows them), or -1.
TEST_F(CmsOps, SignerNameByOutputType) {
  std::string sig = ReadAll(Pki("rsa.p7s")), data = ReadAll(Pki("data.bin")), cert = ReadAll(Pki("valid.cer"));
  TPubKeyIdentifiers id = Ident(u"2.5.4.3");
  std::u16string name;
  bool woCert = false;
  ASSERT_EQ(VerifySign(dll_, data.data(), uint32_t(data.size()), sig.data(), uint32_t(sig.size()), id, 0, name, woCert), 0);
  EXPECT_EQ(name, u"Valid User");
  // Output type 2 returns the certificate's properties in the same string that type 0 filled with
  // the UID; the expected text is built below from the two report functions.
  ASSERT_EQ(VerifySign(dll_, data.data(), uint32_t(data.size()), sig.data(), uint32_t(sig.size()), id, 2, name, woCert), 0);
  std::u16string header, body;
  ASSERT_EQ(GetPublicKeyReportHeaderByCertBuffer(dll_, id, cert.data(), uint32_t(cert.size()), header), 0);
  PCCERT_CONTEXT c = nullptr;
  ASSERT_EQ(FCreateCertContextByBuffer(dll_, cert.data(), cert.size(), c), 0);
  ASSERT_EQ(GetPublicKeyReportByContext(dll_, c, body), 0);
  dll_.Crypt()->CertFreeCertificateContext(c);
  EXPECT_EQ(name, header + body);
  // Pins the opening lines to literal text, since the comparison above would also hold if both
  // routes changed together.
  EXPECT_EQ(plat::Utf16ToUtf8(name).rfind("CN=Valid User\r\nO=Bank\r\nSN=", 0), 0u) << plat::Utf16ToUtf8(name);
  // The signature is the one that has just verified, so the -1 comes from the output type alone.
  EXPECT_EQ(VerifySign(dll_, data.data(), uint32_t(data.size()), sig.data(), uint32_t(sig.size()), id, 3, name, woCert),
            -1);
}

TEST_F(CmsOps, SignerUidsAndSignaturesWithoutCertificate) {
  std::string sig = ReadAll(Pki("rsa_nocert.p7s")), data = ReadAll(Pki("data.bin"));
  std::string serial = pkitest::ShellOutput("openssl x509 -noout -serial -in " + Pki("valid.pem") + " 2>/dev/null");
  // The tool prints "serial=" and the digits; two digits are taken because the serial number is
  // one byte, and the line end is left behind.
  serial = serial.substr(serial.find('=') + 1, 2);
  std::u16string uid;
  ASSERT_EQ(GetSignerUID(dll_, sig.data(), uint32_t(sig.size()), Ident(u"SN"), uid), 0);
  EXPECT_EQ(plat::Utf16ToUtf8(uid), serial);
  // The message carries no certificate, so the common name has to come from valid.cer in the
  // partner folder.
  ASSERT_EQ(GetSignerUID(dll_, sig.data(), uint32_t(sig.size()), Ident(u"2.5.4.3"), uid), 0);
  EXPECT_EQ(uid, u"Valid User");
  EXPECT_EQ(VerifySignWOSignerCert(dll_, data.data(), uint32_t(data.size()), sig.data(), uint32_t(sig.size()),
                                   Ident(u"2.5.4.3"), 0, uid),
            0);
  EXPECT_EQ(uid, u"Valid User");
  // Other data: the signature check itself fails, with CryptoAPI's code.
  std::string other = data + ".";
  int32_t r = VerifySignWOSignerCert(dll_, other.data(), uint32_t(other.size()), sig.data(), uint32_t(sig.size()),
                                     Ident(u"2.5.4.3"), 0, uid);
  EXPECT_NE(r, 0);
  // The signer was still found among the partners: the failure must come from the changed data and
  // not from a missing certificate.
  EXPECT_NE(r, kCapiSignerNotInStore);
}

TEST_F(CmsOps, ContentOfAnAttachedMessage) {
  std::string msg = ReadAll(Pki("attached.p7m")), data = ReadAll(Pki("data.bin"));
  // The content is written over the message in the same buffer and size shrinks to its length.
  // Bytes past that length are leftovers, so just the first part is compared.
  std::string buf = msg;
  uint32_t size = uint32_t(buf.size());
  ASSERT_EQ(RemoveSignFromCMSDer(dll_, buf.data(), size), 0);
  EXPECT_EQ(buf.substr(0, size), data);
  std::string b64 = "-----BEGIN PKCS7-----\r\n" + EncodeBase64(msg.data(), msg.size()) + "\r\n-----END PKCS7-----\r\n";
  // The earlier call lowered size to the content's length, so it is set anew for the longer text
  // form.
  size = uint32_t(b64.size());
  ASSERT_EQ(RemoveSignFromCMS(dll_, b64.data(), size), 0);
  EXPECT_EQ(b64.substr(0, size), data);

  // Through the engine: the content replaces the message; the UID argument is an input, never written.
  TCryptoAPI20Engine engine;
  // The engine numbers its settings one above the TCapiParam values, hence the + 1. A failed
  // ASSERT here leaves the lambda, not the test.
  auto set = [&](TCapiParam p, const std::u16string& v) { ASSERT_EQ(engine.SetCryptoParamValue(p + 1, v.c_str()), 0); };
  set(cpUserCertFile, u"");
  set(cpCADir, Folder("ca", {"root.cer"}));
  set(cpAbonentDir, Folder("ab", {"valid.cer"}));
  set(cpContainerNameLocation, u"CN");
  buf = msg;
  int32_t n = int32_t(buf.size());
  // The letter marks the buffer: if the engine wrote a UID, it would no longer read "Z".
  char16_t uid[256] = u"Z";
  ASSERT_EQ(engine.RemoveSignature(buf.data(), n, uid), 0);
  EXPECT_EQ(buf.substr(0, size_t(n)), data);
  EXPECT_EQ(std::u16string(uid), u"Z");
  int32_t m = int32_t(msg.size());
  buf = msg;
  EXPECT_NE(engine.RemoveSignature(buf.data(), m, nullptr), 0) << "a null UID is a null argument";
  // A refused call leaves the caller's length as it was.
  EXPECT_EQ(m, int32_t(msg.size()));
}

TEST_F(CmsOps, DeviceNameIsTheFirstUnauthenticatedAttribute) {
  std::string sig = ReadAll(Pki("rsa.p7s"));
  // The length is given because a plain literal would end at its zero; the eight bytes are seven
  // characters and the terminator.
  const std::string zeroEnded("Token 7\0", 8);
  // The name is taken when the serial-number attribute comes first and its value ends in a zero.
  // In the third case the same attribute stands second, behind a common name, and yields nothing.
  const struct {
    std::vector<std::vector<uint8_t>> attrs;
    std::string name;
  } kCases[] = {
      {{Attribute(kOidSerialNumber, zeroEnded)}, "Token 7"},
      {{Attribute(kOidSerialNumber, "Token 7")}, ""},  // no terminating zero
      {{Attribute(kOidCommonName, zeroEnded), Attribute(kOidSerialNumber, zeroEnded)}, ""},
      {{}, ""},
  };
  for (const auto& c : kCases) {
    std::string s = WithAttributes(sig, c.attrs);
    EXPECT_EQ(GetSignDeviceFromSign(dll_, s.data(), uint32_t(s.size())), c.name);
  }
}

}  // namespace
}  // namespace zrs
