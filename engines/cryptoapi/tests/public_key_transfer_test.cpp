// Public-key transfers of the CryptoAPI engine: the block layouts, building and opening a
// transfer, the content limits and what is stored from a transfer. The signature itself is the
// engine's AddSign/RemoveSignature; here a marker stands for it, so that the block handling is
// seen byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "ce_capi2.h"
#include "framework/base64.h"
#include "platform/text.h"
#include "public_key_transfer.h"
#include "testsupport/temp_folder.h"

namespace zrs {
namespace {

// Drives the engine's transfer code with the signing calls overridden, so that packed blocks can
// be compared by offset and size. Outgoing transfers start in Prepare, are packed by the engine,
// pass through AddSign and come back as base64 text. Incoming ones are mostly packed by hand and
// enclosed by Wrap, then opened through GetPublicKeyBlockByTransfer, which needs RemoveSignature
// to find the marker. Results are checked as the engine's numeric codes, and the engine object
// also records what it was asked to sign.
constexpr char kMark[] = "SIGNED-BY:";

// The CryptoAPI engine with a marker for a signature and a fixed sender.
class TMarkSignEngine : public TCryptoAPI20Engine {
 public:
  // Signs in place: the buffer must have GetMaxSignAddition() bytes beyond mSize, and a result
  // that needs more is refused with 99 before anything is written. A signer "Owner" adds 16 bytes,
  // 10 for the mark and 6 for "Owner|". lastSigned keeps the data without them, so its size is
  // that of the packed block.
  int32_t AddSign(void* mData, int32_t& mSize, const char16_t* UID) override {
    std::string signer = plat::Utf16ToUtf8(UID) + "|";
    std::string data(static_cast<char*>(mData), size_t(mSize));
    std::string out = kMark + signer + data;
    if (out.size() > size_t(mSize) + size_t(GetMaxSignAddition())) return 99;
    std::memcpy(mData, out.data(), out.size());
    mSize = int32_t(out.size());
    lastSigned = data;
    return 0;
  }
  // The signed request: the sender is the current user; what the signature would show is kept.
  int32_t InternalAddSign(void* mData, int32_t& mSize, int32_t aInfoType, bool bShowInfo, bool, bool bIncludeCert,
                          int32_t aBufSizeTotal) override {
    // These are recorded before the size check, so they show the last call even when it fails. The
    // limit here is the whole buffer, not an addition to mSize as in AddSign.
    lastInfoType = aInfoType;
    lastShowInfo = bShowInfo;
    lastIncludeCert = bIncludeCert;
    std::string out = kMark + std::string("Sender|") + std::string(static_cast<char*>(mData), size_t(mSize));
    if (out.size() > size_t(aBufSizeTotal)) return 99;
    std::memcpy(mData, out.data(), out.size());
    mSize = int32_t(out.size());
    return 0;
  }
  // Cuts at the first bar, so a signer's name must not hold one, while the content may. The
  // content is always shorter than what came in and fits back into the same buffer. Data without
  // the mark gives 77, a code the tests can tell from the engine's own 23.
  int32_t RemoveSignature(void* mData, int32_t& mSize, const char16_t*) override {
    std::string data(static_cast<char*>(mData), size_t(mSize));
    if (data.rfind(kMark, 0) != 0) return 77;
    size_t bar = data.find('|');
    std::string content = data.substr(bar + 1);
    std::memcpy(mData, content.data(), content.size());
    mSize = int32_t(content.size());
    return 0;
  }
  int32_t GetCurrentUID(char16_t* CurrentUID) override {
    std::u16string me = u"Sender";
    std::memcpy(CurrentUID, me.c_str(), (me.size() + 1) * 2);
    return 0;
  }
  int32_t GetMaxReportSize() override { return 4096; }
  // Opens the transfer the way the other calls do, so a transfer that cannot be opened returns its
  // own code and leaves Report untouched.
  int32_t GetReportByTransfer(const char* aTransfer, char16_t* Report) override {
    TPublicKeyBlock block;
    if (int32_t r = GetPublicKeyBlockByTransfer(aTransfer, block)) return r;
    // The content of these tests is its own report.
    std::u16string text = plat::Utf8ToUtf16(block.content);
    std::memcpy(Report, text.c_str(), (text.size() + 1) * 2);
    return 0;
  }
  std::string lastSigned;
  // The starting values are the opposite of what the signed request test expects (2, true, false),
  // so that test fails if InternalAddSign is never called.
  int32_t lastInfoType = -1;
  bool lastShowInfo = false, lastIncludeCert = true;
};

// Makes a received transfer without the engine's packing, which lets a test send short, foreign or
// damaged blocks that PreparePublicKeyTransferByBuffer would not produce.
std::string Wrap(const std::string& block) {
  std::string s = std::string(kMark) + "Partner|" + block;
  return EncodeBase64(s.data(), s.size());
}

class PublicKeyTransfer : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZRS_CAPI_HOME", (tmp_.Path() + "/capi").c_str(), 1); }
  static void Set(TCryptoEngine& e, int32_t n, std::u16string_view v) {
    ASSERT_EQ(e.SetCryptoParamValue(n, std::u16string(v).c_str()), 0) << n;
  }
  std::string Prepare(TMarkSignEngine& e, const std::string& content, bool signRequest, int32_t& rc) {
    // Filled with ones rather than zeros, so that the check of out[len] proves the engine wrote
    // the closing zero itself.
    std::string out(size_t(e.GetMaxPublicKeyTransferSize()), '\x1');
    int32_t len = 0;
    rc = e.PreparePublicKeyTransferByBuffer(u"Owner", out.data(), false, signRequest, content, u"Owner.cer", len);
    if (rc) return {};
    EXPECT_EQ(out[size_t(len)], '\0');
    return out.substr(0, size_t(len));
  }
  // The name's length sets the certificate's size: each letter is one byte in DER but about 4/3
  // characters in PEM. This is how a test gets a certificate whose PEM is over the content limit
  // and whose DER is not.
  std::string Certificate(int sanLength) {
    std::string dir = tmp_.Path();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/k.pem -out " + dir +
                      "/c.pem -subj /CN=Partner -days 2 -addext subjectAltName=DNS:" + std::string(size_t(sanLength), 'a') +
                      " >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return testsupport::ReadAll(dir + "/c.pem");
  }
  testsupport::TTempFolder tmp_{"winprov-transfer"};
};

TEST_F(PublicKeyTransfer, LayoutsAndLimits) {
  TCryptoAPI20Engine e;
  EXPECT_EQ(e.GetMaxSignAddition(), 9216);
  // Twice the sum of the 13828 byte block and the 9216 bytes a signature may add: 2 * 23044 =
  // 46088.
  EXPECT_EQ(e.GetMaxPublicKeyTransferSize(), 46088);
  std::string script = VisualDisplayScript();
  ASSERT_EQ(script.size(), 89u);
  // The literal is split because \x02 would otherwise take the digits 55 into its escape; the
  // lengths are given because the bytes include zeros.
  EXPECT_EQ(script.substr(0, 9), std::string("\x01\x00\x02" "55" "\x02\x00\x01\xFF", 9));
  // 00 11 is 17, high byte first, the length of the CP1251 text that follows at offset 12.
  EXPECT_EQ(script.substr(9, 3), std::string("\xF1\x00\x11", 3));
  EXPECT_EQ(script.substr(12, 17), plat::Utf16ToCp1251(u"Запрос на подпись"));
  EXPECT_EQ(script.substr(86), std::string("\xFF\x21\xAB", 3));  // 8619 = 167 + 8452

  TPublicKeyBlock b{std::string(300, 'n'), "f.cer", "content", "signed"};
  std::string packed = PackCrProBlock(b);
  // 256 for the name, 256 for the file name, 4 for the content length, 3072 for the content and
  // 10240 for the signed request; hence the content at 516 and the request at 3588. The length is
  // stored low byte first, unlike the numbers in the script.
  ASSERT_EQ(packed.size(), 13828u);
  EXPECT_EQ(packed.substr(0, 256), std::string(255, 'n') + '\0');  // names are cut to 255
  EXPECT_EQ(packed.substr(512, 4), std::string("\x07\x00\x00\x00", 4));
  EXPECT_EQ(packed.substr(516, 7), "content");
  EXPECT_EQ(packed.substr(3588, 7), std::string("signed\0", 7));
  std::string visual = PackVisualBlock("n", "pem");
  // 256 bytes, then a block of 8452: name at 256, length at 512 and 8192 bytes of content from
  // 516. It has no field for a signed request.
  ASSERT_EQ(visual.size(), 8708u);
  EXPECT_EQ(visual.substr(256, 2), std::string("n\0", 2));
  EXPECT_EQ(visual.substr(512, 4), std::string("\x03\x00\x00\x00", 4));
  EXPECT_EQ(visual.substr(516, 3), "pem");
}

TEST_F(PublicKeyTransfer, BuiltSignedAndOpened) {
  TMarkSignEngine e;
  int32_t rc = 0;
  std::string transfer = Prepare(e, "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n", false, rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(e.lastSigned.size(), 13828u);
  EXPECT_EQ(transfer.find_first_of("\r\n"), std::string::npos);  // one line
  std::u16string uid(256, u'\0');
  ASSERT_EQ(e.GetUIDByPublicKeyTransfer(transfer.c_str(), uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"Owner");
  // The size protocol: a null buffer asks for the size, a buffer too small gives 5 and the needed
  // size again, and only then is the content copied. The second call leaves 62 in size, which the
  // third one relies on.
  int32_t size = 0;
  ASSERT_EQ(e.ExportObject(6, transfer.c_str(), 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 62);
  std::string content(size_t(size), '\0');
  size = 3;
  EXPECT_EQ(e.ExportObject(6, transfer.c_str(), 0, 0, content.data(), size), 5);
  EXPECT_EQ(size, 62);
  ASSERT_EQ(e.ExportObject(6, transfer.c_str(), 0, 0, content.data(), size), 0);
  EXPECT_EQ(content, "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n");
  // A transfer that carries no signed request cannot become one.
  std::string buf = transfer + '\0';
  EXPECT_EQ(e.ConvertTransferToSignedRequest(buf.data()), 43);

  // SafeTouch devices sign the smaller visual block, unless nothing is to be shown.
  Set(e, 34, u"1");
  Set(e, 1, u"GOST R 34.10-2001 Rutoken CSP");
  transfer = Prepare(e, "pem", false, rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(e.lastSigned.size(), 8708u);
  ASSERT_EQ(e.GetUIDByPublicKeyTransfer(transfer.c_str(), uid.data()), 0);
  EXPECT_EQ(plat::FromPtr16(uid.data()), u"Owner");
  // Parameter 34 is still 1, so the provider's name alone brings the full block back.
  Set(e, 1, u"Crypto-Pro Cryptographic Service Provider");
  transfer = Prepare(e, "pem", false, rc);
  EXPECT_EQ(e.lastSigned.size(), 13828u);
}

TEST_F(PublicKeyTransfer, SignedRequestTravelsInTheBlock) {
  TMarkSignEngine e;
  std::string der = "\x30\x03\x02\x01\x05";
  std::string request = EncodeBase64(der.data(), der.size());
  // A line break inside the base64 must not matter: the request is decoded before it is signed.
  request.insert(4, "\r\n");
  int32_t rc = 0;
  std::string transfer = Prepare(e, request, true, rc);
  ASSERT_EQ(rc, 0);
  std::string buf = transfer;
  // The conversion writes its result over the transfer, so the buffer gets the full transfer size.
  // The result is base64 of the mark, the sender and the raw DER, 10 + 7 + 5 = 22 bytes, and not
  // of the request's text.
  buf.resize(size_t(e.GetMaxPublicKeyTransferSize()), '\0');
  ASSERT_EQ(e.ConvertTransferToSignedRequest(buf.data()), 0);
  std::string signedReq = buf.c_str();
  std::string expected = std::string(kMark) + "Sender|" + der;
  EXPECT_EQ(signedReq, EncodeBase64(expected.data(), expected.size()));
  // The request is signed as a request the user sees, without the signer's certificate.
  EXPECT_EQ(e.lastInfoType, 2);
  EXPECT_TRUE(e.lastShowInfo);
  EXPECT_FALSE(e.lastIncludeCert);
  // A request that is not base64 is refused with the stored reason.
  transfer = Prepare(e, "!!!!", true, rc);
  EXPECT_EQ(rc, 3);
  std::u16string text(1024, u'\0');
  e.GetCryptoErrorString(3, text.data());
  EXPECT_NE(plat::FromPtr16(text.data()).find(u"Unable to decode existing BASE64 request buffer to Der!"),
            std::u16string::npos);
}

TEST_F(PublicKeyTransfer, LongContentGoesAsDerWhenItFits) {
  TMarkSignEngine e;
  int32_t rc = 0;
  std::string pem = Certificate(1700);
  // Without this the PEM would fit as it is and the change to DER would not be tested.
  ASSERT_GT(pem.size(), 3072u);
  std::string transfer = Prepare(e, pem, false, rc);
  ASSERT_EQ(rc, 0);
  TPublicKeyBlock block;
  ASSERT_EQ(e.GetPublicKeyBlockByTransfer(transfer.c_str(), block), 0);
  ASSERT_LE(block.content.size(), 3072u);
  EXPECT_EQ(uint8_t(block.content[0]), 0x30);  // DER
  EXPECT_EQ(block.fileName, "Owner.cer");

  // Here the DER is over 3072 bytes too, so neither form fits.
  std::string big = Certificate(3000);
  Prepare(e, big, false, rc);
  EXPECT_EQ(rc, 15);
  Prepare(e, std::string(3073, 'x'), false, rc);  // not a certificate at all
  EXPECT_EQ(rc, 15);
  std::string out(46088, '\0');
  int32_t len = 0;
  // Content this short fits easily; the empty file name is what is refused.
  EXPECT_EQ(e.PreparePublicKeyTransferByBuffer(u"Owner", out.data(), false, false, "x", u"", len), 3);
}

TEST_F(PublicKeyTransfer, MessageProBlocksAndBadInput) {
  TMarkSignEngine e;
  // Length and content are set apart, so a case can claim more than it holds. The length is copied
  // as the machine stores it, which matches the block's low byte first order on little-endian
  // hosts.
  auto mpro = [](const std::string& name, const std::string& content, uint32_t length) {
    std::string b(8452, '\0');
    std::memcpy(b.data(), name.data(), name.size());
    std::memcpy(b.data() + 256, &length, 4);
    std::memcpy(b.data() + 260, content.data(), std::min<size_t>(content.size(), 8192));
    return b;
  };
  const std::string pemReq = "-----BEGIN CERTIFICATE REQUEST-----\r\nMIIBreq\r\n-----END CERTIFICATE REQUEST-----\r\n";
  const std::string pemCert = "-----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----";
  // PEM headers and line breaks are removed, and the header picks the extension: .cer for a
  // certificate, .req for a request or for bare base64. An empty name becomes "new". The same
  // block is also found behind 256 zero bytes. 3073 bytes are within the 8192 of this layout but
  // over the 3072 limit, hence 66, while 9000 is beyond the field itself, hence 23. A block too
  // short for any layout is taken as a name alone.
  struct Case {
    std::string block;
    int32_t rc;
    std::string name, fileName, content;
  } cases[] = {
      {mpro("", pemReq, uint32_t(pemReq.size())), 0, "", "new.req", "MIIBreq"},
      {mpro("Bank", pemCert, uint32_t(pemCert.size())), 0, "Bank", "Bank.cer", "MIIBcert"},
      {std::string(256, '\0') + mpro("V", pemCert, uint32_t(pemCert.size())), 0, "V", "V.cer", "MIIBcert"},
      {mpro("raw", "MIIBraw", 7), 0, "raw", "raw.req", "MIIBraw"},
      {mpro("big", std::string(3073, 'A'), 3073), 66, "", "", ""},
      {mpro("bad", "x", 9000), 23, "", "", ""},  // a length beyond the block
      {std::string(100, 'q'), 0, std::string(100, 'q'), "", ""},
  };
  for (const Case& c : cases) {
    TPublicKeyBlock block;
    std::string transfer = Wrap(c.block);
    EXPECT_EQ(e.GetPublicKeyBlockByTransfer(transfer.c_str(), block), c.rc) << c.name;
    if (c.rc) continue;
    EXPECT_EQ(block.name, c.name);
    EXPECT_EQ(block.fileName, c.fileName);
    EXPECT_EQ(block.content, c.content);
    EXPECT_TRUE(block.signedRequest.empty());
  }
  // An own block whose content length lies beyond its field.
  std::string own = PackCrProBlock({"n", "f", "c", ""});
  // The stored length 1 becomes 0x1001 = 4097, more than the 3072 bytes of the content field.
  own[513] = 0x10;
  TPublicKeyBlock block;
  std::string t = Wrap(own);
  EXPECT_EQ(e.GetPublicKeyBlockByTransfer(t.c_str(), block), 23);
  // A request field without a zero is cut before the block's last byte.
  own = PackCrProBlock({"n", "f", "c", ""});
  // All 10240 bytes are filled, so no zero ends the text. The last byte is given up, which leaves
  // 10239, and "tail" shows that reading does not run on past the block.
  std::memset(own.data() + 3588, 'r', 10240);
  t = Wrap(own + "tail");
  ASSERT_EQ(e.GetPublicKeyBlockByTransfer(t.c_str(), block), 0);
  EXPECT_EQ(block.signedRequest.size(), 10239u);

  EXPECT_EQ(e.GetPublicKeyBlockByTransfer(nullptr, block), 23);
  EXPECT_EQ(e.GetPublicKeyBlockByTransfer("", block), 23);
  EXPECT_EQ(e.GetPublicKeyBlockByTransfer("!!!!", block), 23);
  std::string unsigned_ = EncodeBase64("plain", 5);
  EXPECT_EQ(e.GetPublicKeyBlockByTransfer(unsigned_.c_str(), block), 77);  // the signature check's answer
  std::u16string uid(256, u'\0');
  // t still holds a transfer that opens, so 23 answers the null output pointer.
  EXPECT_EQ(e.GetUIDByPublicKeyTransfer(t.c_str(), nullptr), 23);
}

TEST_F(PublicKeyTransfer, SavedFilesStayInTheirFolder) {
  TMarkSignEngine e;
  std::string dir = tmp_.Path() + "/in";
  std::u16string dir16 = plat::Utf8ToUtf16(dir);
  std::string first = Wrap(PackCrProBlock({"n", "a.req", "R0", ""}));
  EXPECT_EQ(e.SavePublicKeyFromTransfer(dir16.c_str(), first.c_str()), 14);  // no such folder
  std::filesystem::create_directories(dir);
  // A request never overwrites an earlier one: a number is put before the extension, giving a.req,
  // a0.req and a1.req, each with its own content.
  for (int i = 0; i < 3; ++i) {
    std::string t = Wrap(PackCrProBlock({"n", "a.req", "R" + std::to_string(i), ""}));
    ASSERT_EQ(e.SavePublicKeyFromTransfer(dir16.c_str(), t.c_str()), 0);
  }
  EXPECT_EQ(testsupport::ReadAll(dir + "/a.req"), "R0");
  EXPECT_EQ(testsupport::ReadAll(dir + "/a0.req"), "R1");
  EXPECT_EQ(testsupport::ReadAll(dir + "/a1.req"), "R2");
  std::string t = Wrap(PackCrProBlock({"n", "b.cer", "C1", ""}));
  ASSERT_EQ(e.SavePublicKeyFromTransfer(dir16.c_str(), t.c_str()), 0);
  t = Wrap(PackCrProBlock({"n", "b.cer", "C2", ""}));
  ASSERT_EQ(e.SavePublicKeyFromTransfer(dir16.c_str(), t.c_str()), 0);
  EXPECT_EQ(testsupport::ReadAll(dir + "/b.cer"), "C2");  // certificates are replaced
  // Only the name part of a sent path is used; a name that is no file name is refused.
  t = Wrap(PackCrProBlock({"n", "..\\..\\evil.cer", "E", ""}));
  ASSERT_EQ(e.SavePublicKeyFromTransfer(dir16.c_str(), t.c_str()), 0);
  EXPECT_EQ(testsupport::ReadAll(dir + "/evil.cer"), "E");
  EXPECT_FALSE(testsupport::Exists(tmp_.Path() + "/evil.cer"));
  // Devices, wildcards, control characters and trailing dots are no file names either.
  for (const char* bad : {"..", "", "x\\..", "c:", "CON.cer", "com1.cer", "a*b.cer", "a?.cer", "a|b.cer",
                          "tab\tname.cer", "dots..cer", "trailing.cer."}) {
    t = Wrap(PackCrProBlock({"n", bad, "E", ""}));
    EXPECT_EQ(e.SavePublicKeyFromTransfer(dir16.c_str(), t.c_str()), 14) << bad;
  }
}

TEST_F(PublicKeyTransfer, CertificateAndRequestMatchByTheirPublicKeys) {
  TMarkSignEngine e;
  auto transfer = [](const std::string& report) { return Wrap(PackCrProBlock({"n", "f", report, ""})); };
  // Only the lines between "PKey=" and the next blank line count: a and a2 differ in all else and
  // match, b differs from a in its last byte. Two reports without a key do not match, although
  // their missing keys are equal.
  const std::string a = transfer("Subject=x\r\nPKey=\r\n04 AB CD\r\n\r\nMore=1");
  const std::string a2 = transfer("Other=y\r\nPKey=\r\n04 AB CD\r\n\r\n");
  const std::string b = transfer("PKey=\r\n04 AB CE\r\n\r\n");
  const std::string none = transfer("Subject=x\r\n");
  struct Case {
    const std::string *cert, *req;
    int32_t match;
  } cases[] = {{&a, &a2, -1}, {&a, &b, 0}, {&a, &none, 0}, {&none, &none, 0}};
  for (const Case& c : cases) {
    // Starts at a value that is no answer, so a call that leaves it unset is noticed. A mismatch
    // is still a success with code 0; -1 stands for a match.
    int32_t match = 5;
    EXPECT_EQ(e.CertAndRequestTransferMatch(c.cert->c_str(), c.req->c_str(), match), 0);
    EXPECT_EQ(match, c.match);
  }
  int32_t match = 5;
  EXPECT_EQ(e.CertAndRequestTransferMatch("!!", a.c_str(), match), 23);
  // A transfer that cannot be opened also resets the answer, so a caller that ignores the code
  // does not read an old match.
  EXPECT_EQ(match, 0);
}

}  // namespace
}  // namespace zrs
