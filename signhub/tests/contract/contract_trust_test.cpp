// The trust table: which signatures every engine type that verifies accepts, case by case,
// against what `openssl cms -verify` answers for the same files. The material (CAs, users,
// CRL, messages) is made by `openssl` at run time under the kit's test CA; each engine object
// gets a CA folder, a partner folder and a CRL folder of its case.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>

#include "contract_fixture.h"
#include "testsupport/shell.h"

namespace contract::trust {
namespace {

namespace fs = std::filesystem;
using zrs::testsupport::ReadAll;
using zrs::testsupport::ShellIn;
using zrs::testsupport::TSignatureForm;
using zrs::testsupport::WriteAll;

// Makes every certificate, key, CRL and message of the table in the current folder, under a root
// CA named after TAG (stand-ins keep CRLs for the process: no two engine types share a CA name).
// GOST=1 makes GOST R 34.10-2012 keys through the GOST engine.
// own.pem/ownreq.pem are the user's certificate and request: ownexpired.pem is the same key and
// serial issued again with dates past.
constexpr const char* kMakeMaterial = R"SH(
set -e
if [ -n "$GOST" ]; then E="-engine gost"; MD=md_gost12_256; else E=""; MD=sha256; fi
q() { "$@" > /dev/null 2>&1 || { echo "failed: $*"; "$@"; exit 1; }; }
key() { if [ -n "$GOST" ]; then q openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out "$1.key"; else q openssl genrsa -out "$1.key" 1024; fi; }
day() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
NOW="$(day '-1 day')"; END="$(day '+20 days')"
printf '[ca]\ndefault_ca = c\n[c]\ndatabase = index.txt\nserial = serial\nnew_certs_dir = new\ndefault_md = %s\npolicy = p\nunique_subject = no\ndefault_crl_days = 30\ncrlnumber = crlnumber\n[p]\ncommonName = optional\n' "$MD" > ca.cnf
mkdir -p new
# issue NAME ISSUER SUBJECT SERIAL START END [EXTENSION...]
issue() {
  n="$1" i="$2" s="$3" sn="$4" from="$5" to="$6"; shift 6
  [ -f "$n.key" ] || key "$n"
  q openssl req $E -new -key "$n.key" -subj "$s" -out "$n.csr"
  : > "$n.ext"; for x in "$@"; do echo "$x" >> "$n.ext"; done
  : > index.txt; echo "$sn" > serial
  q openssl ca $E -config ca.cnf -batch -notext -cert "$i.pem" -keyfile "$i.key" -in "$n.csr" -out "$n.pem" \
      -startdate "$from" -enddate "$to" -extfile "$n.ext" -preserveDN
}
selfsigned() { key "$1"; q openssl req $E -new -x509 -key "$1.key" -days 30 -subj "$2" -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign,digitalSignature -out "$1.pem"; }
CA="basicConstraints=critical,CA:true"
selfsigned root "/CN=Trust Root $TAG/O=Bank"
selfsigned root2 "/CN=Second Trusted CA/O=Bank"
issue inter root "/CN=Contract Intermediate CA/O=Bank" 4001 "$NOW" "$END" "$CA,pathlen:0"
issue oldca root "/CN=Old CA/O=Bank" 4002 20200101000000Z 20210101000000Z "$CA"
issue ivan root "/CN=Ivan Petrov" 5001 "$NOW" "$END"
issue petr root "/CN=Petr Sidorov" 5002 "$NOW" "$END"
issue chain inter "/CN=Chain User" 5003 "$NOW" "$END"
issue expired root "/CN=Expired User" 5004 20200101000000Z 20210101000000Z
issue future root "/CN=Future User" 5005 "$(day '+1 year')" "$(day '+2 years')"
issue olduser oldca "/CN=Old CA User" 5006 "$NOW" "$END"
issue plain root "/CN=Plain User" 5007 "$NOW" "$END" "basicConstraints=critical,CA:false"
issue underplain plain "/CN=Under Plain User" 5008 "$NOW" "$END"
issue sub inter "/CN=Sub CA/O=Bank" 5009 "$NOW" "$END" "$CA"
issue deep sub "/CN=Deep User" 500A "$NOW" "$END"
issue critical root "/CN=Critical User" 500B "$NOW" "$END" "1.2.3.4.5.6.7=critical,DER:0500"
selfsigned self "/CN=Self Signed User"
selfsigned proot "/CN=Partner Root/O=Partner"
issue puser proot "/CN=Partner Root User" 500C "$NOW" "$END"
selfsigned lookalike "$(openssl x509 -in root.pem -noout -subject -nameopt compat | sed 's/^subject=//')"
issue luser lookalike "/CN=Look Alike User" 500D "$NOW" "$END"
issue mallory root2 "/CN=Mallory" 5001 "$NOW" "$END"
selfsigned stranger "/CN=Stranger"
issue revoked root "/CN=Revoked User" 500E "$NOW" "$END"
: > index.txt; echo 01 > crlnumber
q openssl ca $E -config ca.cnf -batch -cert root.pem -keyfile root.key -revoke revoked.pem
q openssl ca $E -config ca.cnf -batch -cert root.pem -keyfile root.key -gencrl -out revoked.crl
q openssl ca $E -config ca.cnf -batch -cert root.pem -keyfile root.key -gencrl -out stale.crl \
    -crl_lastupdate 20200101000000Z -crl_nextupdate 20210101000000Z
: > index.txt; openssl x509 -in own.pem -noout -serial | cut -d= -f2 > serial
q openssl ca $E -config ca.cnf -batch -notext -cert root.pem -keyfile root.key -in ownreq.pem -out ownexpired.pem \
    -startdate 20200101000000Z -enddate 20210101000000Z -preserveDN
q openssl x509 -in ownexpired.pem -outform DER -out ownexpired.der
# sign NAME SIGNER... [-- CHAIN...]: a detached CMS signature carrying the signers' certificates
sign() {
  out="$1"; shift; args=""; chain=""
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do args="$args -signer $1.pem -inkey $1.key"; shift; done
  if [ "$1" = "--" ]; then shift; cat $(for c in "$@"; do echo "$c.pem"; done) > "$out.chain"; chain="-certfile $out.chain"; fi
  q openssl cms -sign $E -binary -md $MD -in data.txt $args $chain -outform DER -out "$out.p7s"
}
sign chain chain -- inter
sign expired expired
sign future future
sign olduser olduser -- oldca
sign underplain underplain -- plain
sign deep deep -- sub inter
sign critical critical
sign self self
sign puser puser
sign luser luser
sign mallory mallory
sign two ivan petr
sign secondbad ivan stranger
sign revoked revoked
sign ivan ivan
# The raw signature of the self-signed user for the pure-signature check (big-endian, as
# OpenSSL writes it); and one of a user under the root.
q openssl dgst $E -$MD -sign self.key -out self.raw data.txt
q openssl dgst $E -$MD -sign ivan.key -out ivan.raw data.txt
echo done
)SH";

// The CA folder every case shares: the root, an intermediate, a second trusted root and a CA
// whose certificate has expired.
constexpr const char* kCaFolder[] = {"root", "inter", "root2", "oldca"};

struct TTrustCase {
  const char* name;
  const char* message;                // <message>.p7s; "own": the engine signs with its expired certificate
  std::vector<const char*> partners;  // the partner folder besides the user's own certificate
  const char* crl = nullptr;          // the root's CRL in the CRL folder: "revoked" (revokes that user) or "stale"
                                      // (the same, its next update long past)
  bool altered = false;               // the data checked differs from the data signed
  const char* notSigner = nullptr;    // an accepted signature never names this signer
  // Asked through ExportObject of this kind with verify flags 1 (an untrusted root allowed)
  // instead of VerifyData: kinds of the CryptoAPI engines only, not asked of other types. 64
  // takes <message>.pem, the data and <message>.raw; 63 the data and <message>.p7s.
  int32_t exportKind = 0;
  // The CA folder holds only these certificates instead of every one of kCaFolder.
  std::vector<const char*> caOnly = {};
  // The message carries a certificate of the path that is in no folder. The OpenSSL engine builds
  // paths from its CA folder alone, so its reason there is the missing issuer.
  bool carriesPath = false;
};

const std::vector<TTrustCase>& Cases() {
  static const std::vector<TTrustCase> cases = {
      {"valid chain through an intermediate", "chain", {"chain"}},
      {"valid signer under the root", "ivan", {"ivan"}},
      {"expired signer", "expired", {"expired"}},
      {"not-yet-valid signer", "future", {"future"}},
      {"expired CA", "olduser", {"olduser"}},
      {"issuer with CA:FALSE", "underplain", {"underplain"}, nullptr, false, nullptr, 0, {}, true},
      {"pathLen exceeded", "deep", {"deep"}, nullptr, false, nullptr, 0, {}, true},
      {"unknown critical extension", "critical", {"critical"}},
      {"self-signed signer in the partner folder", "self", {"self"}},
      {"signer under a root kept only in the partner folder", "puser", {"proot", "puser"}},
      {"look-alike issuer (same name, other key)", "luser", {"luser"}},
      {"same serial from a second trusted CA", "mallory", {"ivan"}, nullptr, false, "Ivan Petrov"},
      {"two valid signers", "two", {"ivan", "petr"}},
      {"second signer bad", "secondbad", {"ivan"}},
      {"revoked with a CRL", "revoked", {"revoked"}, "revoked"},
      {"valid signer, its CA's CRL expired", "ivan", {"ivan"}, "stale"},
      {"intermediate alone in the CA folder", "chain", {"chain"}, nullptr, false, nullptr, 0, {"inter"}},
      {"altered content", "ivan", {"ivan"}, nullptr, true},
      {"own signature, certificate since expired", "own", {}},
      {"ExportObject 64, verify flags 1: self-signed certificate", "self", {}, nullptr, false, nullptr, 64},
      {"ExportObject 64, verify flags 1: certificate under the root", "ivan", {}, nullptr, false, nullptr, 64},
      {"ExportObject 63, verify flags 1: self-signed signer", "self", {}, nullptr, false, nullptr, 63},
  };
  return cases;
}

// Where an engine type's answer differs from OpenSSL's, as its rules ask. Every other cell is
// OpenSSL's answer.
enum class TAnswer { Accept, Refuse };
struct TDeviation {
  TAnswer answer;
  const char* reason;
};

const TDeviation* Deviation(const std::u16string& type, const std::string& caseName) {
  static const char* const kNoCrl = "the token engine has no CRL setting";
  static const char* const kCrlDates =
      "VerifyData checks CRLs without their dates: only ExportObject's verify flags (bit 3) ask for the time check";
  static const char* const kLibraryWide =
      "the Message-PRO library keeps every CA and CRL that an engine object of the process loaded: the root and the "
      "valid CRL of the earlier cases still count (the cases run in this order)";
  static const char* const kPartnersOnly =
      "a signer must be one of the partners (found by issuer and serial): a certificate of a trusted CA that is "
      "not in the partner folder is an unknown signer";
  static const std::map<std::pair<std::u16string, std::string>, TDeviation> table = {
      {{u"ARD Token GOST", "revoked with a CRL"}, {TAnswer::Accept, kNoCrl}},
      {{u"ARD Token GOST", "valid signer, its CA's CRL expired"}, {TAnswer::Accept, kNoCrl}},
      {{u"Ms Crypto API 2.0", "valid signer, its CA's CRL expired"}, {TAnswer::Accept, kCrlDates}},
      {{u"CryptoPro CSP/1.1", "valid signer, its CA's CRL expired"}, {TAnswer::Accept, kCrlDates}},
      {{u"Message-PRO", "valid signer, its CA's CRL expired"}, {TAnswer::Accept, kLibraryWide}},
      {{u"M-Pro v2.x", "valid signer, its CA's CRL expired"}, {TAnswer::Accept, kLibraryWide}},
      {{u"Message-PRO", "intermediate alone in the CA folder"}, {TAnswer::Accept, kLibraryWide}},
      {{u"M-Pro v2.x", "intermediate alone in the CA folder"}, {TAnswer::Accept, kLibraryWide}},
      {{u"Ms Crypto API 2.0", "same serial from a second trusted CA"}, {TAnswer::Refuse, kPartnersOnly}},
      {{u"CryptoPro CSP/1.1", "same serial from a second trusted CA"}, {TAnswer::Refuse, kPartnersOnly}},
      {{u"Message-PRO", "same serial from a second trusted CA"}, {TAnswer::Refuse, kPartnersOnly}},
      {{u"M-Pro v2.x", "same serial from a second trusted CA"}, {TAnswer::Refuse, kPartnersOnly}},
  };
  auto it = table.find({type, caseName});
  return it == table.end() ? nullptr : &it->second;
}

// Engine types whose UID is the serial number alone: an accepted signature of another issuer's
// certificate with a partner's serial cannot be told from the partner's by its UID.
const char* UidIsSerial(const std::u16string& type) {
  static const std::map<std::u16string, const char*> table = {
      {u"OpenSSL", "its UID is the serial number alone"},
      {u"ARD Token GOST", "its UID is the serial number alone"},
  };
  auto it = table.find(type);
  return it == table.end() ? nullptr : it->second;
}

// Engine types whose signatures no table case fits, and why.
const char* NoTable(const std::u16string& type) {
  static const std::map<std::u16string, const char*> table = {
      {u"CryptoCom 32x", "its signatures are CryptoCom's own format over public-key files: no certificate, CA or CRL"},
      {u"myDSS", "its signature is a fixed demonstration text; it verifies nothing"},
      {u"SMS", "one-time-password signatures: no certificate chain to check"},
      {u"Password", "one-time-password signatures: no certificate chain to check"},
      {u"eToken Pass", "one-time-password signatures: no certificate chain to check"},
  };
  auto it = table.find(type);
  return it == table.end() ? nullptr : it->second;
}

// The parameters through which an engine type finds its trust: by name; no CRL name where the
// type has no CRL setting. The user's certificate file takes DER where `derUserCert`.
struct TTrustParams {
  std::u16string userCert, partners, ca, crl;
  bool derUserCert;
};

TTrustParams ParamsOf(const std::u16string& type) {
  if (type == u"OpenSSL") return {u"User Certificate", u"Abonents dir", u"CA dir", u"CRL dir", true};
  if (type == u"ARD Token GOST") return {u"Current certificate", u"Certificates directory", u"CA directory", u"", true};
  if (type == u"Ms Crypto API 2.0" || type == u"CryptoPro CSP/1.1")
    return {u"User certificate file", u"Abonents cerificates dir", u"CA certificates dir", u"CRL dir", false};
  return {u"Current certificate", u"Certificates directory", u"CA directory", u"CRL directory", false};
}

class Trust : public TContractBase {
 protected:
  std::string Data() const { return "Payment order 57 for the trust table\n"; }
  std::string Mat(const std::string& f) const { return tmp_.Unix("mat/" + f); }
  std::string OpensslEngine() const { return gost_ ? " -engine gost" : ""; }

  // The material under the kit's own test CA.
  void MakeMaterial() {
    gost_ = kit_->SignatureForm() == TSignatureForm::CmsGost;
    fs::create_directories(Mat(""));
    WriteAll(Mat("own.pem"), ReadAll(kit_->UserCertPem()));
    const std::string req = kit_->Path("req.pem");
    ASSERT_TRUE(fs::exists(req)) << "the kit's request " << req;
    WriteAll(Mat("ownreq.pem"), ReadAll(req));
    WriteAll(Mat("data.txt"), Data());
    WriteAll(Mat("make.sh"), kMakeMaterial);
    int st = -1;
    std::string tag;
    for (char ch : plat::Utf16ToUtf8(GetParam())) tag += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-';
    const std::string out = ShellIn(Mat(""), "TAG=" + tag + (gost_ ? " GOST=1" : "") + " bash make.sh", &st);
    ASSERT_EQ(st, 0) << out;
    std::string bundle;
    for (const char* c : kCaFolder) bundle += ReadAll(Mat(std::string(c) + ".pem"));
    WriteAll(Mat("cafolder.pem"), bundle);
  }

  // The case's folders and an engine object that uses them.
  void* OpenFor(const TTrustCase& c, size_t index) {
    const std::string dir = tmp_.Unix("cases/" + std::to_string(index));
    for (const char* d : {"ca", "abon", "crl"}) fs::create_directories(dir + "/" + d);
    for (const char* ca : c.caOnly.empty() ? std::vector<const char*>(std::begin(kCaFolder), std::end(kCaFolder)) : c.caOnly)
      WriteAll(dir + "/ca/" + ca + ".cer", ReadAll(Mat(std::string(ca) + ".pem")));
    const bool own = std::string(c.message) == "own";
    WriteAll(dir + "/abon/self.cer", ReadAll(Mat(own ? "ownexpired.pem" : "own.pem")));
    for (const char* p : c.partners) WriteAll(dir + "/abon/" + p + ".cer", ReadAll(Mat(std::string(p) + ".pem")));
    if (c.crl) WriteAll(dir + "/crl/" + c.crl + ".crl", ReadAll(Mat(std::string(c.crl) + ".crl")));
    void* e = kit_->Open(0);
    if (!e) return nullptr;
    const TTrustParams p = ParamsOf(GetParam());
    kit_->SetNamed(e, p.partners, plat::Utf8ToUtf16(dir + "/abon"));
    kit_->SetNamed(e, p.ca, plat::Utf8ToUtf16(dir + "/ca"));
    if (!p.crl.empty()) kit_->SetNamed(e, p.crl, plat::Utf8ToUtf16(dir + "/crl"));
    if (own) kit_->SetNamed(e, p.userCert, plat::Utf8ToUtf16(Mat(p.derUserCert ? "ownexpired.der" : "ownexpired.pem")));
    return e;
  }

  // OpenSSL's answer for a message over data, the case's CA folder (and CRL) as what it trusts.
  // -purpose any: no engine checks key usage or extended key usage unless its rule is set.
  TAnswer OpensslAnswer(const TTrustCase& c, const std::string& message, const std::string& dataFile, std::string* why) {
    std::string bundle;
    for (const char* ca : c.caOnly.empty() ? std::vector<const char*>(std::begin(kCaFolder), std::end(kCaFolder)) : c.caOnly)
      bundle += ReadAll(Mat(std::string(ca) + ".pem"));
    if (c.crl) bundle += ReadAll(Mat(std::string(c.crl) + ".crl"));
    WriteAll(Mat("trusted.pem"), bundle);
    int st = -1;
    *why = ShellIn(Mat(""), "openssl cms -verify" + OpensslEngine() + " -binary -inform DER -in '" + message +
                                "' -content '" + dataFile + "' -CAfile trusted.pem" + (c.crl ? " -crl_check" : "") +
                                " -certfile ownexpired.pem -purpose any -out /dev/null",
                   &st);
    return st == 0 ? TAnswer::Accept : TAnswer::Refuse;
  }

  bool gost_ = false;
};

bool IsCryptoApi(const std::u16string& type) { return type == u"Ms Crypto API 2.0" || type == u"CryptoPro CSP/1.1"; }

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// The X509_V_ERR_* reason a refusal of an engine type carries in its result (0: none): the
// OpenSSL engine answers -200 - reason, the Message-PRO library the reason itself below its own
// codes (103 and up).
int VerifyReason(const std::u16string& type, int32_t rc) {
  if (type == u"OpenSSL") return rc < -200 && rc > -400 ? -200 - rc : 0;
  if (type == u"Message-PRO" || type == u"M-Pro v2.x") return rc >= 2 && rc < 103 ? rc : 0;
  return 0;
}

// A refusal's text is the engine's own: never a C library's "Unknown error" or an engine's
// "unknown error" fallback; a result that carries a verify reason names it, not an OpenSSL
// error queue dump.
::testing::AssertionResult OwnText(int32_t rc, const std::u16string& text, bool verifyReason) {
  const std::string t = plat::Utf16ToUtf8(text);
  std::vector<const char*> fallbacks = {"Unknown error", "Неизвестная ошибка"};
  if (verifyReason) fallbacks.push_back("internal error");
  for (const char* bad : fallbacks)
    if (t.empty() || t.find(bad) != std::string::npos)
      return ::testing::AssertionFailure() << "result " << rc << " has no text of its own: \"" << t << "\"";
  return ::testing::AssertionSuccess();
}

const char* AnswerText(TAnswer a) { return a == TAnswer::Accept ? "accept" : "refuse"; }

TEST_P(Trust, EveryCaseAnswersAsOpenSslOrItsRule) {
  if (const char* why = NoTable(GetParam())) GTEST_SKIP() << plat::Utf16ToUtf8(GetParam()) << ": " << why;
  Prepare();
  ASSERT_NO_FATAL_FAILURE(MakeMaterial());
  WriteAll(Mat("altered.txt"), Data() + "0");
  for (size_t i = 0; i < Cases().size(); ++i) {
    const TTrustCase& c = Cases()[i];
    SCOPED_TRACE(c.name);
    const TDeviation* dev = Deviation(GetParam(), c.name);
    void* e = OpenFor(c, i);
    ASSERT_NE(e, nullptr);
    std::string message = Mat(std::string(c.message) + ".p7s");
    std::string sig;
    int32_t rc = 0;
    std::u16string signer;
    std::string why;
    TAnswer openssl = TAnswer::Refuse;
    if (c.exportKind) {
      if (!IsCryptoApi(GetParam())) {
        kit_->Close(e);
        continue;
      }
      const std::string cert = Mat(std::string(c.message) + ".pem");
      std::string param;
      if (c.exportKind == 64) {
        // The raw check takes its hash by ALG_ID; without one it hashes as GOST keys do.
        if (!gost_) kit_->SetNamed(e, u"Hash Algorithm", u"32780");  // CALG_SHA_256
        param = Base64(ReadAll(cert)) + '\1' + Base64(Data()) + '\1' + Base64(ReadAll(Mat(std::string(c.message) + ".raw")));
      } else {
        param = Base64(Data()) + '\1' + Base64(ReadAll(message));
      }
      std::u16string out(1024, u'\0');
      int32_t size = static_cast<int32_t>(out.size() * 2);
      rc = api_.ExportObject(e, c.exportKind, param.data(), static_cast<int32_t>(param.size()), 1, out.data(), &size);
      signer = plat::FromPtr16(out.data());
      int st = -1;
      why = c.exportKind == 64
                ? ShellIn(Mat(""), "openssl x509" + OpensslEngine() + " -in '" + cert + "' -pubkey -noout > pure.pub && openssl dgst" +
                                       OpensslEngine() + (gost_ ? " -md_gost12_256" : " -sha256") +
                                       " -verify pure.pub -signature '" + c.message + ".raw' data.txt && openssl verify" +
                                       OpensslEngine() + " -CAfile cafolder.pem -purpose any '" + cert + "'",
                          &st)
                : std::string();
      openssl = c.exportKind == 64 ? (st == 0 ? TAnswer::Accept : TAnswer::Refuse)
                                   : OpensslAnswer(c, message, "data.txt", &why);
    } else if (std::string(c.message) == "own") {
      // A refusal to sign with the expired certificate is a refusal of the case.
      rc = kit_->Sign(e, Data(), sig);
      message = Mat("own.p7s");
      WriteAll(message, sig);
    } else {
      sig = ReadAll(message);
    }
    if (!c.exportKind) {
      if (rc == 0) rc = kit_->Verify(e, c.altered ? Data() + "0" : Data(), sig, &signer);
      openssl = sig.empty() ? TAnswer::Refuse : OpensslAnswer(c, message, c.altered ? "altered.txt" : "data.txt", &why);
    }
    const TAnswer engine = rc == 0 ? TAnswer::Accept : TAnswer::Refuse;
    const TAnswer want = dev ? dev->answer : openssl;
    std::printf("[trust] %s | %s | engine %s (%d) | OpenSSL %s%s\n", plat::Utf16ToUtf8(GetParam()).c_str(), c.name,
                AnswerText(engine), rc, AnswerText(openssl), dev ? " | deviation" : "");
    EXPECT_EQ(engine, want) << "engine " << AnswerText(engine) << " (" << rc << ": "
                            << plat::Utf16ToUtf8(kit_->ErrorText(e, rc)) << "), OpenSSL " << AnswerText(openssl)
                            << (dev ? std::string(", rule: ") + dev->reason : std::string()) << "\n" << why;
    if (dev && dev->answer == openssl) {
      ADD_FAILURE() << "the table names a deviation where OpenSSL answers the same: " << dev->reason;
    }
    // Where the result carries OpenSSL's reason, it is the reason `openssl cms -verify` gives
    // (unless the engine builds the path from other certificates than OpenSSL does).
    const int reason = engine == TAnswer::Refuse ? VerifyReason(GetParam(), rc) : 0;
    if (engine == TAnswer::Refuse) {
      EXPECT_TRUE(OwnText(rc, kit_->ErrorText(e, rc), reason != 0));
    }
    const bool samePath = !(c.carriesPath && GetParam() == u"OpenSSL");
    if (reason && samePath && openssl == TAnswer::Refuse && why.find("Verify error:") != std::string::npos) {
      EXPECT_NE(why.find(std::string("Verify error: ") + X509_verify_cert_error_string(reason)), std::string::npos)
          << "the engine's reason " << reason << " (" << X509_verify_cert_error_string(reason) << ") is not OpenSSL's:\n"
          << why;
    }
    if (engine == TAnswer::Accept && c.notSigner) {
      if (const char* why = UidIsSerial(GetParam())) {
        std::printf("[trust] %s | %s | signer \"%s\" not told apart: %s\n", plat::Utf16ToUtf8(GetParam()).c_str(),
                    c.name, plat::Utf16ToUtf8(signer).c_str(), why);
      } else {
        EXPECT_EQ(plat::Utf16ToUtf8(signer).find(c.notSigner), std::string::npos) << plat::Utf16ToUtf8(signer);
      }
    }
    kit_->Close(e);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryEngine, Trust, ::testing::ValuesIn(zrs::testsupport::EngineKitTypes()), TypeName);

}  // namespace
}  // namespace contract::trust
