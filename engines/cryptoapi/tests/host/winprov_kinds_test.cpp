// Every Import and ExportObject kind of the CryptoAPI engine reached through signhub's exports:
// the size query, the answer and the errors of each, on material made by OpenSSL's tools.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"
#include "signhub/signhub_binding.h"
#include "testsupport/temp_folder.h"

namespace {

using zrs::testsupport::ReadAll;

std::string B64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | (i + 1 < in.size() ? uint8_t(in[i + 1]) << 8 : 0);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

class WinprovKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.Load(plat::GetExeDir() + u"signhub.so"));
    dir_ = tmp_.Path();
    setenv("ZRS_CAPI_HOME", (dir_ + "/capi").c_str(), 1);
    const std::string cmd =
        "cd " + dir_ +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out user.cer -days 2 -subj /CN=User "
        ">/dev/null 2>&1 && openssl x509 -in user.cer -outform DER -out user.der"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout pk.pem -out partner.cer -days 2 -subj /CN=Partner "
        ">/dev/null 2>&1"
        " && printf 'hi' > d.txt && openssl dgst -sha1 -sign k.pem -out raw.sig d.txt"
        " && openssl cms -sign -in d.txt -signer user.cer -inkey k.pem -nodetach -binary -outform DER -out timed.p7s"
        " && openssl cms -sign -in d.txt -signer user.cer -inkey k.pem -noattr -nodetach -binary -outform DER "
        "-out plain.p7s"
        " && openssl x509 -in user.cer -noout -pubkey | openssl rsa -pubin -RSAPublicKey_out -outform DER "
        "2>/dev/null | sha1sum | cut -c1-40 | tr a-f A-F > thumb.txt"
        " && openssl crl -help >/dev/null 2>&1; mkdir -p abonents ca crl capi && cp user.cer partner.cer ca/"
        // Both self-signed certificates are CAs the user trusts as roots.
        " && printf '[Consent]\\nRoot=yes\\n' > capi/capi.ini";
    ASSERT_EQ(system(cmd.c_str()), 0);
    e_ = api_.InitCryptoEngine(u"Ms Crypto API 2.0");
    ASSERT_NE(e_, nullptr);
    Set(3, Win("user.cer"));
    Set(5, Win("abonents"));
    Set(4, Win("ca"));
  }
  void TearDown() override {
    if (e_) api_.DoneCryptoEngine(e_);
    unsetenv("ZRS_CRYPTUI_SCRIPT");
    // Unloading signhub unloads winprov, which releases its cached wrappers while the CryptoAPI
    // libraries are still loaded (at process exit they may go first).
    if (api_.Module) plat::FreeLibrary(api_.Module);
  }
  std::u16string Win(const std::string& name) { return plat::Utf8ToUtf16(dir_ + "/" + name); }
  void Set(int32_t n, const std::u16string& v) { ASSERT_EQ(api_.SetCryptoParamValue(e_, n, v.c_str()), 0) << n; }

  struct Out {
    int32_t rc;
    int32_t size;
    std::string bytes;
  };
  // A size query, then (when it succeeds with a size) the call with a buffer of that size.
  Out Export(int32_t kind, const void* pd, int32_t pds, int32_t flags, Out* query = nullptr) {
    int32_t size = 0;
    int32_t rc = api_.ExportObject(e_, kind, pd, pds, flags, nullptr, &size);
    if (query) *query = {rc, size, {}};
    if (rc != 0 || size <= 0) return {rc, size, {}};
    std::string buf(size_t(size), '\0');
    rc = api_.ExportObject(e_, kind, pd, pds, flags, buf.data(), &size);
    if (rc == 0 && size >= 0 && size_t(size) <= buf.size()) buf.resize(size_t(size));
    return {rc, size, buf};
  }
  // The size query alone.
  Out Query(int32_t kind, const void* pd, int32_t pds, int32_t flags) {
    int32_t size = 0;
    int32_t rc = api_.ExportObject(e_, kind, pd, pds, flags, nullptr, &size);
    return {rc, size, {}};
  }
  // The call with a buffer of the given capacity.
  int32_t ExportInto(int32_t kind, const void* pd, int32_t pds, int32_t flags, int32_t capacity, int32_t& size) {
    std::string buf(size_t(std::max(capacity, 1)), '\0');
    size = capacity;
    return api_.ExportObject(e_, kind, pd, pds, flags, buf.data(), &size);
  }
  // A CRL issued by the user's certificate, as DER (also kept as t.crl).
  std::string MakeCrl() {
    EXPECT_EQ(system(("cd " + dir_ + " && mkdir -p crlca && touch crlca/index.txt && printf '[ca]\\ndefault_ca=c\\n"
                      "[c]\\ndatabase=crlca/index.txt\\ndefault_md=sha256\\ndefault_crl_days=2\\n' > crl.cnf"
                      " && openssl ca -config crl.cnf -gencrl -keyfile k.pem -cert user.cer -out t.crl.pem 2>/dev/null"
                      " && openssl crl -in t.crl.pem -outform DER -out t.crl")
                         .c_str()),
              0);
    return ReadAll(dir_ + "/t.crl");
  }
  static std::u16string Text16(const std::string& bytes) {
    std::u16string s(bytes.size() / 2, u'\0');
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s.substr(0, s.find(u'\0'));
  }

  zrs::TSignhubApi api_;
  zrs::testsupport::TTempFolder tmp_{"winprov-kinds"};
  std::string dir_;
  void* e_ = nullptr;
};

TEST_F(WinprovKinds, ExportKindsAboutCertificatesAndSignatures) {
  const std::string pem = ReadAll(dir_ + "/user.cer"), der = ReadAll(dir_ + "/user.der");
  const std::u16string user = u"User", other = u"Other";

  // Kind 1: the certificate text of a UID (PEM in 76-character lines), without its zero.
  auto body = [](const std::string& text) {
    std::string b;
    for (const std::string& line : {text}) {
      size_t from = line.find("-----\r\n") != std::string::npos ? line.find("-----\r\n") + 7 : line.find("-----\n") + 6;
      size_t to = line.find("-----END");
      for (char c : line.substr(from, to - from))
        if (c != '\r' && c != '\n') b += c;
    }
    return b;
  };
  Out q;
  Out o = Export(1, user.c_str(), 0, 0, &q);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(q.size, o.size);
  EXPECT_EQ(o.bytes.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
  EXPECT_EQ(o.bytes.find('\0'), std::string::npos);
  EXPECT_EQ(body(o.bytes), body(pem));
  int32_t size = 0;
  EXPECT_EQ(ExportInto(1, user.c_str(), 0, 0, 3, size), 5);
  EXPECT_EQ(size, q.size);
  EXPECT_EQ(Export(1, nullptr, 0, 0).rc, 11);
  EXPECT_EQ(Export(1, other.c_str(), 0, 0).rc, 11);

  // 32-bit answers: kinds 8, 12, 13, 17.
  struct Flag {
    int32_t kind, value, tooSmall;
  } flags[] = {{8, 1, 23}, {12, 1, 5}, {13, 1, 5}, {17, 0, 23}};
  for (const Flag& f : flags) {
    o = Export(f.kind, nullptr, 0, 0, &q);
    EXPECT_EQ(q.rc, 0) << f.kind;
    EXPECT_EQ(q.size, 4) << f.kind;
    ASSERT_EQ(o.rc, 0) << f.kind;
    int32_t v = -1;
    std::memcpy(&v, o.bytes.data(), 4);
    EXPECT_EQ(v, f.kind == 17 ? 0 : f.value) << f.kind;
    EXPECT_EQ(ExportInto(f.kind, nullptr, 0, 0, 3, size), f.tooSmall) << f.kind;
    EXPECT_EQ(size, 4) << f.kind;
  }
  // Kind 17 names a partners' folder that does not exist.
  Set(5, Win("no-such-folder"));
  o = Export(17, nullptr, 0, 0);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.bytes, std::string("\x01\x00\x00\x00", 4));
  Set(5, Win("abonents"));

  // Kind 15: the signing time of a signature; one without it has nothing to report.
  const std::string timed = ReadAll(dir_ + "/timed.p7s"), plain = ReadAll(dir_ + "/plain.p7s");
  o = Export(15, timed.data(), int32_t(timed.size()), 0, &q);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(Text16(o.bytes).rfind(u"SignTime=", 0), 0u);
  EXPECT_EQ(q.size, int32_t(Text16(o.bytes).size() * 2 + 2));
  EXPECT_EQ(Export(15, plain.data(), int32_t(plain.size()), 0).rc, 68);
  EXPECT_EQ(Export(15, nullptr, 0, 0).rc, 23);

  // Kind 20: the own certificate's name once its key can be used; the query asks for the whole
  // UID capacity. This certificate's key sits in no container.
  o = Export(20, nullptr, 0, 0, &q);
  EXPECT_EQ(q.size, 510);
  EXPECT_NE(o.rc, 0);
  EXPECT_EQ(Text16(o.bytes), u"");

  // Kind 21: the device kinds.
  o = Export(21, nullptr, 0, 0, &q);
  EXPECT_EQ(q.size, 8);
  EXPECT_EQ(Text16(o.bytes), u"0;1");
  o = Export(21, nullptr, 0, 1);
  EXPECT_EQ(Text16(o.bytes), u"0");
  EXPECT_EQ(ExportInto(21, nullptr, 0, 0, 6, size), 23);
  EXPECT_EQ(size, 8);

  // Kind 25: sizes in characters.
  std::u16string file = Win("user.cer");
  q = Query(25, file.c_str(), int32_t(file.size()), 0);
  EXPECT_EQ(q.size, 5);
  std::u16string uid(5, u'\x1');
  size = 5;
  EXPECT_EQ(api_.ExportObject(e_, 25, file.c_str(), int32_t(file.size()), 0, uid.data(), &size), 0);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(uid, std::u16string(u"User\0", 5));
  EXPECT_EQ(ExportInto(25, file.c_str(), int32_t(file.size()), 0, 4, size), 23);
  EXPECT_EQ(Export(25, nullptr, 0, 0).rc, 23);

  // Kind 26: random bytes into the whole buffer; there is no size query.
  std::string random(32, '\0');
  size = 32;
  EXPECT_EQ(api_.ExportObject(e_, 26, nullptr, 0, 0, random.data(), &size), 0);
  EXPECT_NE(random, std::string(32, '\0'));
  size = 32;
  EXPECT_EQ(api_.ExportObject(e_, 26, nullptr, 0, 0, nullptr, &size), 23);

  // Kinds whose input is checked before anything else.
  struct Refusal {
    int32_t kind, rc;
  } refusals[] = {{5, 40}, {56, 2}, {7, 23}, {10, 23}, {19, 23}, {6, 23}};
  for (const Refusal& r : refusals) {
    std::string junk = r.kind == 6 ? "!!" : "";
    EXPECT_EQ(Export(r.kind, r.kind == 6 ? junk.c_str() : nullptr, 0, 0).rc, r.rc) << r.kind;
  }
  // Kinds 56 and 5: the report of a CRL issued by the user's certificate, from its bytes and its
  // file; both read the same CRL.
  const std::string crl = MakeCrl();
  Out byBuffer = Export(56, crl.data(), int32_t(crl.size()), 0, &q);
  ASSERT_EQ(byBuffer.rc, 0);
  EXPECT_GT(byBuffer.size, 2);
  EXPECT_EQ(byBuffer.size, q.size) << "the size after the copy counts the zero like the query";
  const std::u16string crlFile = Win("t.crl");
  Out byFile = Export(5, crlFile.c_str(), 0, 0);
  ASSERT_EQ(byFile.rc, 0);
  EXPECT_EQ(byFile.bytes, byBuffer.bytes);
  EXPECT_EQ(ExportInto(56, crl.data(), int32_t(crl.size()), 0, 4, size), 5);
  EXPECT_EQ(size, byBuffer.size);
  EXPECT_EQ(Export(56, "x", 1, 0).rc == 0, false) << "bytes that are no CRL";

  // Kinds 7, 10 and 19 read a signature made by OpenSSL: the signer's UID, the device that made
  // it (OpenSSL names none), the signer's certificate.
  const std::string p7 = ReadAll(dir_ + "/plain.p7s");
  Out signer = Export(7, p7.data(), int32_t(p7.size()), 0);
  ASSERT_EQ(signer.rc, 0);
  EXPECT_EQ(signer.size, 8);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(signer.bytes.data()), 4), u"User");
  EXPECT_EQ(Export(10, p7.data(), int32_t(p7.size()), 0).rc, 68);
  Out cert = Export(19, p7.data(), int32_t(p7.size()), 0);
  ASSERT_EQ(cert.rc, 0);
  EXPECT_NE(cert.bytes.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(ExportInto(19, p7.data(), int32_t(p7.size()), 0, 10, size), 5);

  // Kind 16: a transfer's size is the transfer maximum.
  Export(16, der.data(), int32_t(der.size()), 0, &q);
  EXPECT_EQ(q.rc, 0);
  EXPECT_EQ(q.size, 46088);
  EXPECT_EQ(ExportInto(16, der.data(), int32_t(der.size()), 0, 100, size), 5);
  EXPECT_EQ(size, 46088);
}

TEST_F(WinprovKinds, ExportKindsAboutKeysAndContainers) {
  const std::string pem = ReadAll(dir_ + "/user.cer"), der = ReadAll(dir_ + "/user.der");
  Out q;
  int32_t size = 0;

  // Kind 39: key-generation settings.
  Out o = Export(39, pem.data(), int32_t(pem.size()), 0, &q);
  EXPECT_EQ(q.size, 2048);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.bytes.substr(0, size_t(o.size)).rfind("Key gen - Common name=User (", 0), 0u);
  EXPECT_EQ(ExportInto(39, pem.data(), int32_t(pem.size()), 0, 10, size), 2);
  EXPECT_EQ(Export(39, nullptr, 0, 0).rc, 2);

  // Kind 42: the raw signature's size; no data is refused.
  Export(42, "x", 1, 0, &q);
  EXPECT_EQ(q.size, 512);
  EXPECT_EQ(Export(42, nullptr, 0, 0).rc, 23);

  // Kind 45: one certificate takes 8192 bytes, a list 8192 per certificate (none in MY here).
  q = Query(45, u"Title|Text|", 22, 1);
  EXPECT_EQ(q.size, 8192);
  q = Query(45, u"||", 4, 0);
  EXPECT_EQ(q.rc, 0);
  EXPECT_EQ(q.size, 0);
  std::string script = dir_ + "/ui.txt";
  zrs::testsupport::WriteAll(script, "cancel\n");
  setenv("ZRS_CRYPTUI_SCRIPT", script.c_str(), 1);
  std::string buf(8192, '\x1');
  size = 8192;
  EXPECT_EQ(api_.ExportObject(e_, 45, u"T|D|", 8, 1, buf.data(), &size), 0);
  EXPECT_EQ(size, 0);  // cancelled: nothing chosen

  // Kind 46: PFX import refuses without a disk location.
  Export(46, "x", 1, 0, &q);
  EXPECT_EQ(q.size, 1024);
  EXPECT_EQ(ExportInto(46, "x", 1, 0, 1024, size), 3);

  // Kind 47: the disk-key name is the thumbprint of the public key, as OpenSSL computes it.
  o = Export(47, der.data(), int32_t(der.size()), 0, &q);
  EXPECT_EQ(q.size, 1024);
  ASSERT_EQ(o.rc, 0);
  std::string thumb = ReadAll(dir_ + "/thumb.txt").substr(0, 40);
  EXPECT_EQ(plat::Utf16ToUtf8(Text16(o.bytes)), thumb);
  EXPECT_EQ(o.size, 82);
  EXPECT_EQ(ExportInto(47, der.data(), int32_t(der.size()), 0, 80, size), 23);

  // Kind 46 with a disk location: the key goes to password-protected files named by its
  // thumbprint and the certificate to the user's certificate file; the answer names the
  // provider. The on-screen keyboard answers the PFX password, then the new key's (twice).
  ASSERT_EQ(system(("cd " + dir_ + " && openssl pkcs12 -export -inkey k.pem -in user.cer -out user.pfx -passout pass:pw")
                       .c_str()),
            0);
  const std::string pfx = ReadAll(dir_ + "/user.pfx");
  zrs::testsupport::WriteAll(dir_ + "/zrvk.txt", "log = " + dir_ + "/zrvk.log\nanswer = 0 pw\nanswer = 0 Key-1\n");
  setenv("ZRS_ZRVK_SCRIPT", (dir_ + "/zrvk.txt").c_str(), 1);
  Set(23, u"DISK:" + Win("pfxkeys"));
  Set(3, Win("pfx/my.cer"));
  o = Export(46, pfx.data(), int32_t(pfx.size()), 0);
  unsetenv("ZRS_ZRVK_SCRIPT");
  ASSERT_EQ(o.rc, 0);
  EXPECT_FALSE(Text16(o.bytes).empty());
  EXPECT_EQ(o.size, int32_t(Text16(o.bytes).size() * 2 + 2));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/pfxkeys/" + thumb + ".key"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/pfxkeys/" + thumb + ".mk"));
  EXPECT_NE(ReadAll(dir_ + "/pfx/my.cer").find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  Set(3, Win("user.cer"));
  Set(23, u"");

  // Kind 48: the provider's version as the provider gives it.
  o = Export(48, nullptr, 0, 0, &q);
  EXPECT_EQ(q.size, 4);
  EXPECT_EQ(o.rc, 0);

  // Kind 49: a new key password is for disk keys only and asks nothing for other locations.
  Out kpw = Export(49, nullptr, 0, 0);
  EXPECT_EQ(kpw.rc, 98);
  Set(23, u"SYS_REF");
  EXPECT_EQ(Export(49, nullptr, 0, 0).rc, 98);
  Set(23, Win("keys").insert(0, u"DISK:"));
  EXPECT_EQ(Export(49, nullptr, 0, 0).rc, 91) << "no key files for the certificate";
  Set(22, u"");
  EXPECT_EQ(Export(49, nullptr, 0, 0).rc, 20);
  Set(22, u"CN");
  Set(23, u"");

  // Kind 50: the public-key algorithm of a certificate, or of the own one.
  o = Export(50, der.data(), int32_t(der.size()), 0, &q);
  EXPECT_EQ(q.size, 128);
  EXPECT_EQ(o.bytes.substr(0, size_t(o.size)), "1.2.840.113549.1.1.1");
  o = Export(50, nullptr, 0, 0);
  EXPECT_EQ(o.bytes.substr(0, size_t(o.size)), "1.2.840.113549.1.1.1");
  EXPECT_EQ(ExportInto(50, nullptr, 0, 0, 5, size), 2);

  // Kinds 54 and 55: names with sizes in characters.
  for (int32_t kind : {54, 55}) {
    q = Query(kind, der.data(), int32_t(der.size()), 3);
    ASSERT_EQ(q.rc, 0) << kind;
    EXPECT_EQ(q.size, 8);
    std::u16string name(8, u'\x1');
    size = 7;
    EXPECT_EQ(api_.ExportObject(e_, kind, der.data(), int32_t(der.size()), 3, name.data(), &size), 5);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(name[0], u'\x1');
    ASSERT_EQ(api_.ExportObject(e_, kind, der.data(), int32_t(der.size()), 3, name.data(), &size), 0);
    EXPECT_EQ(name, std::u16string(u"CN=User\0", 8));
  }

  // Kind 57: the content of a CMS message.
  const std::string timed = ReadAll(dir_ + "/timed.p7s");
  o = Export(57, timed.data(), int32_t(timed.size()), 0, &q);
  EXPECT_EQ(q.size, int32_t(timed.size()));
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.bytes, "hi");
  EXPECT_EQ(ExportInto(57, timed.data(), int32_t(timed.size()), 0, 10, size), 23);

  // Kind 58: algorithm support.
  std::string rsa = "1.2.840.113549.1.1.1", gost = "1.2.643.7.1.1.1.1";
  o = Export(58, rsa.data(), int32_t(rsa.size()), 0, &q);
  EXPECT_EQ(q.size, 4);
  EXPECT_EQ(o.bytes, std::string("\x01\x00\x00\x00", 4));
  o = Export(58, gost.data(), int32_t(gost.size()), 0);
  EXPECT_EQ(o.bytes, std::string("\x00\x00\x00\x00", 4));
  EXPECT_EQ(ExportInto(58, rsa.data(), int32_t(rsa.size()), 0, 3, size), 23);
  EXPECT_EQ(ExportInto(58, nullptr, 0, 0, 4, size), 2);

  // Kind 61: the room for a signature.
  Export(61, "data", 4, 0, &q);
  EXPECT_EQ(q.size, 9216);
  Export(61, "data", 4, 1, &q);
  EXPECT_EQ(q.size, 9220);
  EXPECT_EQ(ExportInto(61, "data", 4, 1, 9219, size), 23);
  EXPECT_EQ(ExportInto(61, nullptr, 0, 1, 9300, size), 2);

  // Kind 62: the container of a certificate's key; none holds this one.
  Export(62, der.data(), int32_t(der.size()), 0, &q);
  EXPECT_EQ(q.size, 1024);
  EXPECT_EQ(ExportInto(62, der.data(), int32_t(der.size()), 0, 1024, size), 103);

  // Kinds 63 and 64: base64 parts separated by bytes of value 1.
  Export(63, "", 0, 0, &q);
  EXPECT_EQ(q.size, 512);
  for (const char* bad : {"QUJD", "\x01QUJD", "QUJD\x01", "!!\x01QUJD"})
    EXPECT_EQ(ExportInto(63, bad, int32_t(std::strlen(bad)), 0, 512, size), 2) << bad;
  // Kind 63 verifies with the caller's flags: bit 2 asks for a complete CRL of the signer's
  // issuer (the user's certificate), which is not there.
  ASSERT_EQ(system(("cd " + dir_ + " && openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -subj /CN=Leaf "
                    "-out leaf.csr >/dev/null 2>&1 && openssl x509 -req -in leaf.csr -CA user.cer -CAkey k.pem "
                    "-set_serial 7 -days 2 -out leaf.cer >/dev/null 2>&1 && cp leaf.cer abonents/Leaf.cer"
                    " && openssl cms -sign -in d.txt -signer leaf.cer -inkey leaf.key -binary -outform DER "
                    "-out detached.p7s")
                       .c_str()),
            0);
  const std::string detached = B64("hi") + '\x01' + B64(ReadAll(dir_ + "/detached.p7s"));
  o = Export(63, detached.data(), int32_t(detached.size()), 0);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(Text16(o.bytes), u"Leaf");
  EXPECT_EQ(o.size, 8);
  EXPECT_EQ(Export(63, detached.data(), int32_t(detached.size()), 4).rc, 104);
  const std::string sig = ReadAll(dir_ + "/raw.sig");
  std::string param = B64(der) + '\x01' + B64("hi") + '\x01' +
                      B64(sig);
  Set(6, u"32772");  // SHA-1 as the hash of the raw signature
  o = Export(64, param.data(), int32_t(param.size()), 0, &q);
  EXPECT_EQ(q.size, 512);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(Text16(o.bytes), u"User");
  EXPECT_EQ(o.size, 8);
  std::string twoParts = B64("hi") + '\x01' + B64("hi");
  EXPECT_EQ(ExportInto(64, twoParts.data(), int32_t(twoParts.size()), 0, 512, size), 2);
}

TEST_F(WinprovKinds, ImportKinds) {
  const std::string pem = ReadAll(dir_ + "/user.cer"), partner = ReadAll(dir_ + "/partner.cer");
  auto import = [&](int32_t kind, int32_t flags, const void* data, int32_t size) {
    return api_.Import(e_, kind, flags, const_cast<void*>(data), size);
  };
  // Null data is refused by every kind that takes bytes.
  for (int32_t kind : {1, 3, 5, 9, 11, 12, 13, 22, 23}) EXPECT_EQ(import(kind, 0, nullptr, 0), 23) << kind;
  EXPECT_EQ(import(6, 0, nullptr, 0), 23);
  std::u16string missing = Win("missing.cer");
  EXPECT_EQ(import(6, 0, missing.c_str(), 0), 15);
  EXPECT_EQ(import(7, 0, "!!", 0), 23);
  EXPECT_EQ(import(8, 0, "!!", 0), 23);

  // Kinds 1 and 3: a partner certificate is stored in the partners' folder under its UID; the
  // own certificate is refused and leaves no file.
  EXPECT_EQ(import(1, 0, pem.data(), int32_t(pem.size())), 21);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/abonents/User.cer"));
  EXPECT_EQ(import(3, 0, partner.data(), int32_t(partner.size())), 0);
  EXPECT_EQ(ReadAll(dir_ + "/abonents/Partner.cer"), partner);
  // Kind 1 again: the older file of a known partner is kept as ".old", the new one replaces it.
  EXPECT_EQ(import(1, 0, partner.data(), int32_t(partner.size())), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/abonents/Partner.cer"));

  // Kind 5: a self-signed CA certificate is kept in the CA folder under its serial number.
  auto caFiles = [&] {
    size_t n = 0;
    for (auto& f : std::filesystem::directory_iterator(dir_ + "/ca")) n += f.path().extension() == ".cer";
    return n;
  };
  const size_t before = caFiles();
  import(5, 0, partner.data(), int32_t(partner.size()));
  EXPECT_EQ(caFiles(), before + 1);

  // Kind 9: a CRL folder that does not exist stops before anything is cached.
  Set(24, Win("no-such-crl-folder"));
  EXPECT_EQ(import(9, 0, "crl", 3), 39);
  Set(24, Win("crl"));
  EXPECT_EQ(import(9, 0, "crl", 3), 40);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/crl/crl1.crl")) << "bytes that are no CRL are not kept";
  const std::string crl = MakeCrl();
  EXPECT_EQ(import(9, 0, crl.data(), int32_t(crl.size())), 0);
  EXPECT_EQ(ReadAll(dir_ + "/crl/crl1.crl"), crl);
  // Kind 23: the CRL goes into the cache only, no file is written.
  EXPECT_EQ(import(23, 0, crl.data(), int32_t(crl.size())), 0);
  EXPECT_EQ(import(23, 0, "crl", 3), 40);
  EXPECT_EQ(import(23, 0, crl.data(), -1), 23);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/crl/crl2.crl"));

  // Kinds 15, 16, 18, 19, 20 and 24 take what they are given.
  EXPECT_EQ(import(15, 7, "x", 1), 0);
  EXPECT_EQ(import(16, 1, nullptr, 0), 0);
  EXPECT_EQ(import(16, 0, nullptr, 0), 0);
  int32_t window = 0;
  EXPECT_EQ(import(19, 0, &window, 4), 0);
  EXPECT_EQ(import(24, 1, nullptr, 0), 0);
  EXPECT_EQ(import(24, 0, nullptr, 0), 0);
  // Kind 17: no key is deleted without a confirmation callback.
  EXPECT_EQ(import(17, 0, nullptr, 0), 23);
  // Kind 22: a certificate whose key no container holds is not installed.
  EXPECT_EQ(import(22, 0, pem.data(), int32_t(pem.size())), 103);
  // Kinds without an operation.
  for (int32_t kind : {14, 21, 25, 0}) EXPECT_EQ(import(kind, 0, nullptr, 0), -1) << kind;
}

}  // namespace
