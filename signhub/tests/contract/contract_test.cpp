// The contract of every engine type, asked through signhub's exports: callers' buffers, hostile
// arguments, reports that cannot gain lines, passwords, key files, the process exit and
// signatures that OpenSSL's tools check. The threads part is contract_threads_test.cpp.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "contract_fixture.h"
#include "testsupport/shell.h"

namespace contract {
namespace {

namespace fs = std::filesystem;
using zrs::testsupport::ReadAll;
using zrs::testsupport::ShellIn;
using zrs::testsupport::TSignatureForm;
using zrs::testsupport::WriteAll;

constexpr unsigned char kGuard = 0xA5;
constexpr size_t kGuardSize = 64;

// A caller's buffer of `capacity` bytes followed by guard bytes that nothing may touch.
struct TGuarded {
  explicit TGuarded(size_t capacity) : cap(capacity), bytes(capacity + kGuardSize, kGuard) {}
  void* data() { return bytes.data(); }
  int32_t size() const { return static_cast<int32_t>(cap); }
  bool GuardIntact() const {
    for (size_t i = cap; i < bytes.size(); ++i)
      if (bytes[i] != kGuard) return false;
    return true;
  }
  size_t cap;
  std::vector<unsigned char> bytes;
};

// The outcome rule of every export that writes into a caller's buffer of stated capacity.
::testing::AssertionResult CapacityKept(const char* what, size_t capacity, int32_t rc, int32_t size,
                                        const TGuarded& buf) {
  if (!buf.GuardIntact())
    return ::testing::AssertionFailure() << what << ": written past the stated capacity " << capacity;
  if (rc == 0 && (size < 0 || static_cast<size_t>(size) > capacity))
    return ::testing::AssertionFailure() << what << ": success with size " << size << " over capacity " << capacity;
  return ::testing::AssertionSuccess();
}

class Contract : public TContractBase {
 protected:
  zrs::TSignhubApi& A() { return api_; }
  // Reports of the type's own material whose texts a forger chose, handed to `check`.
  void OwnForgingReports(const std::function<void(const std::string&, const std::u16string&)>& check);
  std::string Data() const { return "Payment order 42 for the contract"; }
  // Runs the disabled test of `filter` in a child process for this engine type over `dir` (the
  // test's folder by default); its output, and its exit status in *status.
  // `env` is put in front of the command ("NAME=value ").
  std::string RunChild(const std::string& filter, int* status, const std::string& dir = "", bool administered = false,
                       const std::string& env = "") {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return zrs::testsupport::ShellOutput(env + std::string(administered ? "ZRS_CONTRACT_CHILD_ADMINISTERED=1 " : "") +
                                         "ZRS_CONTRACT_CHILD_TYPE='" + plat::Utf16ToUtf8(GetParam()) +
                                             "' ZRS_CONTRACT_CHILD_DIR='" + (dir.empty() ? tmp_.Path() : dir) + "' '" +
                                             self + "' --gtest_also_run_disabled_tests --gtest_filter='" + filter + "'",
                                         status);
  }
};

// ---- Child processes --------------------------------------------------------------------------

// In a child process started by RunChild: the kit of its engine type over the parent's folder,
// with signhub loaded for the rest of the process; null in an ordinary run.
zrs::testsupport::TEngineKit* ChildKit() {
  const char* type = getenv("ZRS_CONTRACT_CHILD_TYPE");
  const char* dir = getenv("ZRS_CONTRACT_CHILD_DIR");
  if (!type || !dir) return nullptr;
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "ZRS_ZRVK_SCRIPT"}) unsetenv(v);
  setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
  static const bool cryptoApi = plat::LoadLibrary(u"advapi32") && plat::LoadLibrary(u"crypt32");
  EXPECT_TRUE(cryptoApi);
  static auto* api = new zrs::testsupport::TSignhubHost(zrs::testsupport::TSignhubHost::KeepLoaded);
  static std::unique_ptr<zrs::testsupport::TEngineKit> kit = [&] {
    auto k = zrs::testsupport::MakeEngineKit(plat::Utf8ToUtf16(type), *api, dir);
    k->HoldLibraries();
    if (getenv("ZRS_CONTRACT_CHILD_ADMINISTERED")) k->MarkAdministered();
    k->Environment();
    for (auto& slot : gPasswordSlots) slot.Reset(k->Password());
    return k;
  }();
  return kit.get();
}

// ---- 1. Callers' buffers ---------------------------------------------------------------------

TEST_P(Contract, SignatureBuffersKeepTheirCapacity) {
  CONTRACT_APPLIES(kBuffers);
  Prepare();
  void* e = kit_->Open(0);
  ASSERT_NE(e, nullptr);
  std::string sig;
  ASSERT_EQ(kit_->Sign(e, Data(), sig), 0) << plat::Utf16ToUtf8(kit_->ErrorText(e, kit_->Sign(e, Data(), sig)));
  const size_t n = sig.size();
  ASSERT_GT(n, 0u);
  for (size_t capacity : {n + 16, n, n - 1, size_t{16}, size_t{0}}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    TGuarded buf(capacity);
    int32_t size = buf.size();
    const int32_t rc = A().SignData(e, Data().data(), static_cast<int32_t>(Data().size()), buf.data(), &size, u"");
    EXPECT_TRUE(CapacityKept("SignData", capacity, rc, size, buf));
    // Too small (an engine may ask for room for its longest signature): the engine's own code
    // and the size it needs.
    if (rc != 0 && capacity < n) {
      EXPECT_GT(size, static_cast<int32_t>(capacity)) << "rc " << rc;
    }
    if (rc != 0 && capacity >= n && size > static_cast<int32_t>(capacity)) {
      EXPECT_LE(size, A().GetMaxSignatureLength(e));
    }
  }
  // The size a too small buffer gets is enough: a buffer of exactly that size takes the
  // signature, and the size then answered covers every byte written (the bytes after it keep
  // what the caller had there).
  int32_t need = static_cast<int32_t>(n - 1);
  {
    TGuarded small(n - 1);
    ASSERT_NE(A().SignData(e, Data().data(), static_cast<int32_t>(Data().size()), small.data(), &need, u""), 0);
  }
  ASSERT_GT(need, 0);
  TGuarded exact(static_cast<size_t>(need));
  int32_t size = exact.size();
  const int32_t atNeed = A().SignData(e, Data().data(), static_cast<int32_t>(Data().size()), exact.data(), &size, u"");
  EXPECT_EQ(atNeed, 0) << "a buffer of the size the engine asked for is refused: "
                       << plat::Utf16ToUtf8(kit_->ErrorText(e, atNeed));
  EXPECT_TRUE(CapacityKept("SignData", exact.cap, atNeed, size, exact));
  if (atNeed == 0) {
    // The size asked is the signature's own, unless it is room for the longest signature (the
    // engine's maximal length) or the table says why the type can give only another bound.
    if (need == A().GetMaxSignatureLength(e) || NotApplicable(GetParam(), kExactSignatureSize)) {
      EXPECT_LE(size, need);
    } else {
      EXPECT_EQ(size, need) << "asked for " << need << " bytes, wrote " << size;
    }
    for (size_t i = static_cast<size_t>(std::max(size, 0)); i < exact.cap; ++i)
      if (exact.bytes[i] != kGuard) {
        ADD_FAILURE() << "byte " << i << " written after the " << size << " bytes answered";
        break;
      }
  }
  // A size query (no buffer) writes nothing and never succeeds with a size of zero.
  size = 0;
  const int32_t rc = A().SignData(e, Data().data(), static_cast<int32_t>(Data().size()), nullptr, &size, u"");
  if (rc == 0) {
    EXPECT_GT(size, 0);
  }
}

// The capacity is checked before the user is asked: a password typed for a signature that
// cannot be delivered is a password spent. A fresh process (no key, session or login cached)
// is asked for a signature one byte too long for its buffer, then for one that fits, which
// must ask: otherwise the first call had no password to ask.
TEST(ContractCapacityChild, DISABLED_TooSmallThenEnough) {
  zrs::testsupport::TEngineKit* kit = ChildKit();
  const char* needed = getenv("ZRS_CONTRACT_CHILD_SIZE");
  if (!kit || !needed) GTEST_SKIP() << "run by the TooSmallABufferAsksNoPassword check";
  void* e = kit->Open(1);
  ASSERT_NE(e, nullptr);
  const std::string data = "signed into a buffer of stated size";
  const size_t capacity = static_cast<size_t>(std::stoul(needed)) - 1;
  TGuarded buf(capacity);
  int32_t size = buf.size();
  const int32_t rc = kit->Api().SignData(e, data.data(), static_cast<int32_t>(data.size()), buf.data(), &size, u"");
  EXPECT_TRUE(CapacityKept("SignData", capacity, rc, size, buf));
  EXPECT_NE(rc, 0);
  EXPECT_EQ(gPasswordSlots[1].calls, 0) << "the password was asked for a signature that cannot fit";
  std::string sig;
  const int32_t enough = kit->Sign(e, data, sig);
  EXPECT_EQ(enough, 0) << plat::Utf16ToUtf8(kit->ErrorText(e, enough));
  EXPECT_GT(gPasswordSlots[1].calls, 0) << "a signature that fits asks no password: the check above proves nothing";
  kit->Close(e);
}

TEST_P(Contract, TooSmallABufferAsksNoPassword) {
  CONTRACT_APPLIES(kPasswordAfterCapacity);
  Prepare();
  void* e = kit_->Open(0);
  ASSERT_NE(e, nullptr);
  std::string sig;
  ASSERT_EQ(kit_->Sign(e, Data(), sig), 0);
  kit_->CloseAll();
  int status = -1;
  const std::string out = RunChild("ContractCapacityChild.*", &status, "", false,
                                   "ZRS_CONTRACT_CHILD_SIZE=" + std::to_string(sig.size()) + " ");
  EXPECT_EQ(status, 0) << out;
}

TEST_P(Contract, OutputsWithASizeKeepTheirCapacity) {
  CONTRACT_APPLIES(kBuffers);
  Prepare();
  void* e = kit_->Open(0);
  ASSERT_NE(e, nullptr);
  using TCall = std::function<int32_t(void* out, int32_t* size)>;
  std::string sig;
  kit_->Sign(e, Data(), sig);
  const std::string data = Data();
  const std::vector<std::pair<std::string, TCall>> calls = {
      {"HashData raw",
       [&](void* out, int32_t* size) {
         return A().HashData(e, data.data(), static_cast<int32_t>(data.size()), 1, out, size);
       }},
      {"HashData hex",
       [&](void* out, int32_t* size) {
         return A().HashData(e, data.data(), static_cast<int32_t>(data.size()), 2, out, size);
       }},
      {"GetPureSign",
       [&](void* out, int32_t* size) {
         return A().GetPureSign(e, sig.data(), static_cast<int32_t>(sig.size()), 1, out, size);
       }},
      {"GetParamInfo 1",
       [&](void* out, int32_t* size) {
         int32_t kind = 0;
         // Characters, not bytes.
         int32_t chars = *size / 2;
         int32_t rc = A().GetParamInfo(e, 1, &kind, static_cast<char16_t*>(out), &chars);
         *size = chars * 2;
         return rc;
       }},
      {"ExportObject 26 (random)",
       [&](void* out, int32_t* size) { return A().ExportObject(e, 26, nullptr, 0, 0, out, size); }},
      {"ExportObject 27 (compatibility)",
       [&](void* out, int32_t* size) { return A().ExportObject(e, 27, u"OpenSSL", 14, 0, out, size); }},
      {"ExportObject 33 (token ID)",
       [&](void* out, int32_t* size) { return A().ExportObject(e, 33, nullptr, 0, 0, out, size); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // The size it needs, as a big buffer finds it.
    TGuarded big(65536);
    int32_t size = big.size();
    const int32_t rc = call(big.data(), &size);
    EXPECT_TRUE(CapacityKept(name.c_str(), 65536, rc, size, big));
    std::vector<size_t> capacities = {16, 1, 0};
    if (rc == 0 && size > 0) capacities = {static_cast<size_t>(size), static_cast<size_t>(size) - 1, 16, 0};
    for (size_t capacity : capacities) {
      TGuarded buf(capacity);
      int32_t s = buf.size();
      const int32_t r = call(buf.data(), &s);
      EXPECT_TRUE(CapacityKept(name.c_str(), capacity, r, s, buf)) << "capacity " << capacity;
    }
  }
}

// Every ExportObject kind with a small buffer: nothing lands past it.
TEST_P(Contract, EveryExportKindKeepsTheCapacity) {
  CONTRACT_APPLIES(kBuffers);
  Prepare();
  void* e = kit_->Open(0);
  ASSERT_NE(e, nullptr);
  for (int32_t kind = 0; kind <= 210; ++kind) {
    if (kind == 45) continue;  // SelectCertificate shows a dialog (Hostile asks its arguments)
    for (size_t capacity : {size_t{0}, size_t{16}}) {
      TGuarded buf(capacity);
      int32_t size = buf.size();
      const int32_t rc = A().ExportObject(e, kind, nullptr, 0, 0, buf.data(), &size);
      EXPECT_TRUE(CapacityKept(("ExportObject " + std::to_string(kind)).c_str(), capacity, rc, size, buf));
    }
  }
}

// An input argument is never written: RemoveSign's UID is the caller's text (or null), also
// when it removes a real signature.
TEST_P(Contract, RemoveSignNeverWritesItsUIDArgument) {
  CONTRACT_APPLIES(kAttachedSignatures);
  Prepare();
  void* e = kit_->Open(0);
  ASSERT_NE(e, nullptr);
  for (bool nullUid : {false, true}) {
    SCOPED_TRACE(nullUid ? "null UID" : "UID text");
    std::string buf = Data();
    buf.resize(Data().size() + static_cast<size_t>(std::max(A().GetMaxSignAddition(e), 0)) + 64, '\0');
    int32_t size = static_cast<int32_t>(Data().size());
    const int32_t added = A().AddSign(e, buf.data(), &size, u"");
    ASSERT_EQ(added, 0) << plat::Utf16ToUtf8(kit_->ErrorText(e, added));
    const std::u16string given = u"Z";
    std::u16string uid = given;  // a short text: anything written into it runs past it
    int32_t rc = A().RemoveSign(e, buf.data(), &size, nullUid ? nullptr : uid.c_str());
    EXPECT_EQ(uid, given) << "rc " << rc;
  }
}

// ---- 2. Hostile arguments --------------------------------------------------------------------

TEST_P(Contract, HostileArgumentsGetAResultCode) {
  CONTRACT_APPLIES(kHostile);
  Prepare();
  void* e = kit_->Open(0);
  ASSERT_NE(e, nullptr);
  const std::string junk = "\x30\x82\xFF\xFF junk that is no DER, PEM or transfer \x01\x02\x03-----BEGIN X";
  const std::string data = Data();
  std::vector<char> out(8192 + kGuardSize, 0);
  std::u16string uid(static_cast<size_t>(std::max(A().GetMaxUIDLength(e), 0)) + 1, u'\0');
  int32_t size = 0;
  // Sizes and pointers of the signing and verifying calls.
  for (int32_t n : {-1, INT_MIN, 0}) {
    size = 8192;
    A().SignData(e, data.data(), n, out.data(), &size, u"");
    size = n;
    A().SignData(e, data.data(), static_cast<int32_t>(data.size()), out.data(), &size, u"");
    A().VerifyData(e, data.data(), n, junk.data(), static_cast<int32_t>(junk.size()), uid.data());
    A().VerifyData(e, data.data(), static_cast<int32_t>(data.size()), junk.data(), n, uid.data());
    A().VerifySignWOCheckValidity(e, data.data(), static_cast<int32_t>(data.size()), junk.data(), n, uid.data());
    size = 8192;
    A().HashData(e, data.data(), n, 1, out.data(), &size);
    size = 8192;
    A().GetPureSign(e, junk.data(), n, 1, out.data(), &size);
  }
  size = 8192;
  A().SignData(e, nullptr, 5, out.data(), &size, u"");
  A().SignData(e, data.data(), 5, out.data(), nullptr, u"");
  A().VerifyData(e, nullptr, 5, junk.data(), static_cast<int32_t>(junk.size()), uid.data());
  A().VerifyData(e, data.data(), static_cast<int32_t>(data.size()), junk.data(), static_cast<int32_t>(junk.size()), nullptr);
  A().VerifyData(e, data.data(), static_cast<int32_t>(data.size()), junk.data(), static_cast<int32_t>(junk.size()), uid.data());
  for (int32_t outType : {INT_MIN, -1, 0, 3, INT_MAX}) {
    size = 8192;
    A().HashData(e, data.data(), static_cast<int32_t>(data.size()), outType, out.data(), &size);
    size = 8192;
    A().GetPureSign(e, junk.data(), static_cast<int32_t>(junk.size()), outType, out.data(), &size);
  }
  // Junk where envelopes and signed data are expected.
  for (auto fn : {A().DecodeData, A().RemoveSign}) {
    std::string buf = junk;
    buf.resize(junk.size() + 8192, '\0');
    size = static_cast<int32_t>(junk.size());
    fn(e, buf.data(), &size, u"");
    size = -1;
    fn(e, buf.data(), &size, u"");
  }
  // Numbers of parameters, error codes and kinds out of every range.
  std::u16string text(static_cast<size_t>(std::max({A().GetMaxCryptoParamValueLength(e), A().GetMaxErrorStringLength(e),
                                                    A().GetMaxCryptoParamNameLength(e), 0})) + 1,
                      u'\0');
  for (int32_t n : {INT_MIN, -1, 0, 1000, INT_MAX}) {
    int32_t kind = 0, length = 16;
    A().GetParamInfo(e, n, &kind, text.data(), &length);
    length = 0;
    A().GetParamInfo(e, n, &kind, nullptr, &length);
    A().GetCryptoParamName(e, n, text.data());
    A().GetCryptoParamValue(e, n, text.data());
    EXPECT_NE(A().SetCryptoParamValue(e, n, u"x"), 0) << n;
    A().GetCryptoErrorString(e, n, text.data());
  }
  // Transfers and reports of junk.
  std::vector<char> transfer(static_cast<size_t>(std::max(A().GetMaxPublicKeyTransferSize(e), 0)) + 1, '\0');
  std::u16string report(static_cast<size_t>(std::max(A().GetMaxReportSize(e), 0)) + 1, u'\0');
  const std::string junkText = "MIIBjunk==\r\n\x01\xFF";
  A().GetPublicKeyPropertiesByTransfer(e, junkText.c_str(), report.data());
  A().GetUIDByPublicKeyTransfer(e, junkText.c_str(), uid.data());
  A().IncludePublicKeyTransfer(e, junkText.c_str());
  A().IncludeCACertificateFromTransfer(e, junkText.c_str());
  plat::BOOL32 match = 0;
  A().CertAndRequestTransferMatch(e, junkText.c_str(), junkText.c_str(), &match);
  A().SavePublicKeyFromTransfer(e, kit_->Path16("saved.cer").c_str(), junkText.c_str());
  A().GetReport(e, u"no such UID\r\nUID=x", report.data());
  // Files of junk.
  WriteAll(kit_->Path("junk.cer"), junk);
  const std::u16string junkFile = kit_->Path16("junk.cer");
  A().GetPublicKeyPropertiesByFile(e, junkFile.c_str(), report.data());
  A().GetPublicKeyTransferByFile(e, transfer.data(), junkFile.c_str());
  A().IncludePublicKey(e, junkFile.c_str());
  A().IncludeCRL(e, junkFile.c_str());
  A().VerifyFile(e, junkFile.c_str(), uid.data());
  A().RemoveSignaturesFromFile(e, junkFile.c_str());
  A().SaveSignedDataToFile(e, data.data(), -1, junk.data(), -1, kit_->Path16("signed.bin").c_str());
  A().GetMaxAdditionEx(e, u"no such UID;;\x01");

  // Every Import and ExportObject kind with junk, negative sizes, unterminated texts and texts
  // holding a NUL (a folder whose size counts its terminating zero).
  const std::u16string folder = kit_->Path16("") + std::u16string(1, u'\0');
  auto bytes = [](const void* p, size_t n) {
    return std::vector<char>(static_cast<const char*>(p), static_cast<const char*>(p) + n);
  };
  const char16_t unterminated[4] = {u'A', u'B', u'C', u'D'};
  // Each parameter in a heap block of exactly its bytes: a read past them is the sanitizer's.
  struct TParam {
    const char* name;
    std::vector<char> bytes;
    int32_t size;
    bool null = false;
  } params[] = {
      {"junk", bytes(junk.data(), junk.size()), static_cast<int32_t>(junk.size())},
      {"negative", bytes(junk.data(), junk.size()), -1},
      // Size 0 names a text that ends at its zero (of 8 or 16 bits), or no parameter at all.
      {"size 0", bytes((junk + std::string(4, '\0')).data(), junk.size() + 4), 0},
      {"INT_MIN", bytes(junk.data(), junk.size()), INT_MIN},
      {"null with a size", {}, 64, true},
      {"unterminated text", bytes(unterminated, sizeof unterminated), static_cast<int32_t>(sizeof unterminated)},
      {"folder with its zero", bytes(folder.data(), folder.size() * 2), static_cast<int32_t>(folder.size() * 2)},
  };
  for (int32_t kind = 0; kind <= 210; ++kind) {
    if (kind == 45) continue;  // SelectCertificate: a dialog, asked below with its own arguments
    for (const TParam& p : params) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", " + p.name);
      TGuarded buf(256);
      int32_t s = buf.size();
      // Kind 25 counts its file name in characters, every other kind in bytes.
      const int32_t size = kind == 25 && p.size > 0 ? p.size / 2 : p.size;
      std::vector<char> in = p.bytes;  // an input the engine must not change, but may
      A().ExportObject(e, kind, p.null ? nullptr : in.data(), size, 0, buf.data(), &s);
      EXPECT_TRUE(buf.GuardIntact());
      // Callbacks (kind 15) are code pointers that no engine can check.
      if (kind != 15) {
        in = p.bytes;
        A().Import(e, kind, 0, p.null ? nullptr : in.data(), p.size);
      }
    }
  }
  int32_t s = 16;
  A().ExportObject(e, 45, nullptr, 0, 0, nullptr, &s);
  A().ExportObject(e, INT_MAX, junk.data(), -1, INT_MIN, out.data(), &s);
  A().ExportObject(e, INT_MIN, nullptr, 0, 0, nullptr, nullptr);
  A().Import(e, INT_MAX, INT_MIN, nullptr, -1);
  // The engine still answers (junk may have removed keys: Import 17 deletes the own key).
  kit_->CloseAll();
  void* again = kit_->Open(0);
  ASSERT_NE(again, nullptr);
  EXPECT_GT(A().GetMaxSignatureLength(again), 0);
}

// ---- 3. Reports cannot gain lines -----------------------------------------------------------

// Values whose line breaks carry report keys. Each name attribute holds at most 64 characters,
// so the keys are spread over the common name, the organisation and the unit.
constexpr char kForgingValue[] = "Evil\r\nNotAfter=01.01.2099\r\nCheckRes=FORGED\nUID=FORGED";
constexpr char kForgingOrg[] = "Org\nUID=FORGED";
constexpr char kForgingUnit[] = "Unit\r\nChekRes=FORGED\rSignTime=01.01.2030";

// A certificate, a request and a CRL (PEM and DER) whose names hold line breaks and report keys.
void WriteForgingObjects(const std::string& dir) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  ASSERT_NE(key, nullptr);
  auto name = [](X509_NAME* n) {
    for (auto [field, value] : {std::pair{"CN", kForgingValue}, {"O", kForgingOrg}, {"OU", kForgingUnit}})
      ASSERT_EQ(X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1,
                                           -1, 0),
                1)
          << field;
  };
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 0x0E71);
  X509_gmtime_adj(X509_getm_notBefore(c), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c), 30 * 86400);
  X509_set_pubkey(c, key);
  ASSERT_NO_FATAL_FAILURE(name(X509_get_subject_name(c)));
  X509_set_issuer_name(c, X509_get_subject_name(c));
  X509_sign(c, key, EVP_sha256());
  X509_REQ* r = X509_REQ_new();
  X509_REQ_set_pubkey(r, key);
  ASSERT_NO_FATAL_FAILURE(name(X509_REQ_get_subject_name(r)));
  X509_REQ_sign(r, key, EVP_sha256());
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(c));
  ASN1_TIME* t = ASN1_TIME_adj(nullptr, time(nullptr), -1, 0);
  X509_CRL_set1_lastUpdate(crl, t);
  ASN1_TIME_free(t);
  t = ASN1_TIME_adj(nullptr, time(nullptr), 7, 0);
  X509_CRL_set1_nextUpdate(crl, t);
  ASN1_TIME_free(t);
  X509_CRL_sign(crl, key, EVP_sha256());
  auto write = [&](const std::string& file, auto fn) {
    BIO* b = BIO_new_file((dir + "/" + file).c_str(), "wb");
    fn(b);
    BIO_free(b);
  };
  write("evil.pem", [&](BIO* b) { PEM_write_bio_X509(b, c); });
  write("evil.cer", [&](BIO* b) { i2d_X509_bio(b, c); });
  write("evil.req", [&](BIO* b) { PEM_write_bio_X509_REQ(b, r); });
  write("evil.crl", [&](BIO* b) { i2d_X509_CRL_bio(b, crl); });
  write("evil-crl.pem", [&](BIO* b) { PEM_write_bio_X509_CRL(b, crl); });
  X509_CRL_free(crl);
  X509_REQ_free(r);
  X509_free(c);
  EVP_PKEY_free(key);
}

// No line of a report starts with a key that a value forged.
::testing::AssertionResult NoForgedLine(const std::string& path, const std::u16string& report) {
  size_t start = 0;
  while (start <= report.size()) {
    size_t end = report.find_first_of(u"\r\n", start);
    if (end == std::u16string::npos) end = report.size();
    const std::u16string line = report.substr(start, end - start);
    for (std::u16string_view forged : {u"NotAfter=01.01.2099", u"UID=FORGED", u"CheckRes=FORGED", u"ChekRes=FORGED",
                                       u"SignTime=01.01.2030"})
      if (line.starts_with(forged))
        return ::testing::AssertionFailure() << path << ": a value forged the line \"" << plat::Utf16ToUtf8(line)
                                             << "\" in\n" << plat::Utf16ToUtf8(report);
    start = end + 1;
  }
  return ::testing::AssertionSuccess();
}

// The text an ExportObject kind answers (UTF-16; an odd byte count is 8-bit text), or nothing
// when the kind fails.
std::optional<std::u16string> ExportText(zrs::TSignhubApi& api, void* e, int32_t kind, const void* p, int32_t ps,
                                         int32_t flags = 0) {
  int32_t size = 0;
  if (api.ExportObject(e, kind, p, ps, flags, nullptr, &size) != 0 || size <= 0 || size > (1 << 24)) return {};
  std::string out(static_cast<size_t>(size) + 2, '\0');
  if (api.ExportObject(e, kind, p, ps, flags, out.data(), &size) != 0) return {};
  out.resize(static_cast<size_t>(std::clamp<int32_t>(size, 0, static_cast<int32_t>(out.size()))));
  if (out.size() % 2) return plat::Utf8ToUtf16(out);
  return std::u16string(reinterpret_cast<const char16_t*>(out.data()), out.size() / 2);
}

TEST_P(Contract, ReportsCannotGainLines) {
  CONTRACT_APPLIES(kReports);
  Prepare();
  ASSERT_NO_FATAL_FAILURE(WriteForgingObjects(tmp_.Path()));
  void* e = kit_->Open(0);
  ASSERT_NE(e, nullptr);
  const size_t reportSize = static_cast<size_t>(std::max(A().GetMaxReportSize(e), 0)) + 1;
  std::u16string report(reportSize, u'\0');
  // The calls that answered a report: a type where none does has nothing checked.
  std::vector<std::string> answered;
  auto checkText = [&](const std::string& path, const std::u16string& text) {
    answered.push_back(path);
    EXPECT_TRUE(NoForgedLine(path, text));
    // The 8-bit reading of the same bytes, for kinds that answer 8-bit text of even length.
    const std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    EXPECT_TRUE(NoForgedLine(path + " (8-bit)", plat::Utf8ToUtf16(bytes)));
  };
  auto check = [&](const std::string& path, int32_t rc) {
    if (rc == 0) {
      answered.push_back(path);
      EXPECT_TRUE(NoForgedLine(path, plat::FromPtr16(report.data())));
    }
    std::fill(report.begin(), report.end(), u'\0');
  };
  for (const char* file : {"evil.cer", "evil.pem", "evil.req", "evil.crl", "evil-crl.pem"}) {
    const std::u16string path = tmp_.Win(file);
    check(std::string("file ") + file, A().GetPublicKeyPropertiesByFile(e, path.c_str(), report.data()));
    std::vector<char> transfer(static_cast<size_t>(std::max(A().GetMaxPublicKeyTransferSize(e), 0)) + 1, '\0');
    if (A().GetPublicKeyTransferByFile(e, transfer.data(), path.c_str()) == 0) {
      check(std::string("transfer of ") + file, A().GetPublicKeyPropertiesByTransfer(e, transfer.data(), report.data()));
      std::u16string uid(static_cast<size_t>(std::max(A().GetMaxUIDLength(e), 0)) + 1, u'\0');
      A().IncludePublicKeyTransfer(e, transfer.data());
      if (A().GetUIDByPublicKeyTransfer(e, transfer.data(), uid.data()) == 0) {
        check(std::string("UID of ") + file, A().GetReport(e, uid.c_str(), report.data()));
        check(std::string("properties by UID of ") + file, A().GetPublicKeyProperties(e, uid.c_str(), report.data()));
      }
    }
    // The Export kinds that report: key (14), key-generation parameters (39) and CRL (56) by
    // the object's bytes; CRL (5) by its file name.
    const std::string bytes = ReadAll(tmp_.Unix(file));
    struct {
      int32_t kind;
      bool byName;
    } kinds[] = {{14, false}, {39, false}, {56, false}, {5, true}};
    for (const auto& k : kinds) {
      const void* p = k.byName ? static_cast<const void*>(path.c_str()) : bytes.data();
      const int32_t ps = k.byName ? static_cast<int32_t>((path.size() + 1) * 2) : static_cast<int32_t>(bytes.size());
      if (auto text = ExportText(A(), e, k.kind, p, ps))
        checkText("kind " + std::to_string(k.kind) + " of " + file, *text);
    }
  }
  // By UID after the certificate joined the partners.
  if (A().IncludePublicKey(e, tmp_.Win("evil.cer").c_str()) == 0) {
    for (const char16_t* uid : {u"0E71", u"E71", u"Evil"}) {
      check("UID after IncludePublicKey", A().GetReport(e, uid, report.data()));
    }
  }
  // The type's own material whose texts hold the forging values: a key file of its own
  // format, a signature or a certificate of its own scheme.
  ASSERT_NO_FATAL_FAILURE(OwnForgingReports(checkText));
  EXPECT_FALSE(answered.empty()) << "no report call answered: nothing was checked";
}

void Contract::OwnForgingReports(const std::function<void(const std::string&, const std::u16string&)>& check) {
  const std::u16string& type = GetParam();
  if (auto* otp = dynamic_cast<zrs::testsupport::TOtpKit*>(kit_.get())) {
    // The user's identifier becomes the UID of the password's certificate and of signatures.
    void* e = kit_->Open(0);
    ASSERT_NE(e, nullptr);
    kit_->Set(e, 1, u"12345\r\nCheckRes=FORGED\r\nSignTime=01.01.2030 00:00:00 (GMT)\nUID=FORGED");
    const std::string cert = otp->Register(e, 0);
    std::string sig;
    const int32_t rc = kit_->Sign(e, Data(), sig);
    ASSERT_EQ(rc, 0) << plat::Utf16ToUtf8(kit_->ErrorText(e, rc));
    for (int32_t flags : {0, 1}) {
      const auto text = ExportText(A(), e, 30, sig.data(), static_cast<int32_t>(sig.size()), flags);
      EXPECT_TRUE(text) << "kind 30 answers no report of the signature, flags " << flags;
      if (text) check("kind 30 of a signature, flags " + std::to_string(flags), *text);
    }
    const auto text = ExportText(A(), e, 14, cert.data(), static_cast<int32_t>(cert.size()));
    EXPECT_TRUE(text) << "kind 14 answers no report of the password's certificate";
    if (text) check("kind 14 of the password's certificate", *text);
  } else if (type == u"CryptoCom 32x") {
    // A key set of the forger's own, whose subject (in its public-key file) holds the values.
    void* e = kit_->Open(0);
    ASSERT_NE(e, nullptr);
    for (int32_t n : {1, 18}) kit_->Set(e, n, u"%ZrsRoot%evil.pub");
    for (int32_t n : {2, 19}) kit_->Set(e, n, u"%ZrsRoot%evil-keys");
    kit_->Set(e, 9, u"Evil");
    // Its report's own keys are UID, ChekRes, PKeyAlg, PKey and CertSign.
    kit_->Set(e, 10, plat::Utf8ToUtf16(std::string("Evil\r\nUID=FORGED\n") + kForgingUnit));
    ASSERT_EQ(A().GenerateNewSSK(e), 0);
    std::u16string report(static_cast<size_t>(std::max(A().GetMaxReportSize(e), 0)) + 1, u'\0');
    const int32_t rc = A().GetPublicKeyPropertiesByFile(e, tmp_.Win("evil.pub").c_str(), report.data());
    EXPECT_EQ(rc, 0) << plat::Utf16ToUtf8(kit_->ErrorText(e, rc));
    if (rc == 0) check("the forger's public-key file", plat::FromPtr16(report.data()));
  }
}

// ---- 5. Passwords ---------------------------------------------------------------------------

// The codes each type's tables give for a wrong password (or PIN) and for a cancelled entry.
struct TPasswordCodes {
  const char16_t* type;
  int32_t wrong;
  int32_t cancelled;
};
constexpr TPasswordCodes kPasswordCodes[] = {
    {u"OpenSSL", -23, -22},            // the key file does not open; no password entered
    {u"ARD Token GOST", 0xA0, -9},     // C_Login's CKR_PIN_INCORRECT; entry cancelled
    {u"Ms Crypto API 2.0", 99, 92},    // wrong password or damaged container; entry cancelled
    {u"CryptoPro CSP/1.1", 99, 92},
    {u"Message-PRO", 107, 184},        // the library's key-file read error; "the process was interrupted"
    {u"M-Pro v2.x", 107, 184},
    {u"CryptoCom 32x", 5, 22},         // the library's key-container read error; "operation interrupted"
    {u"SMS", -9, -10},                 // the input callback failed; the user cancelled the entry
    {u"Password", -9, -10},
    {u"eToken Pass", -9, -10},
};

const TPasswordCodes* PasswordCodesOf(const std::u16string& type) {
  for (const TPasswordCodes& c : kPasswordCodes)
    if (type == c.type) return &c;
  return nullptr;
}

// The parent makes the key material; a fresh process (no key, session or login cached yet) is
// asked with a wrong, a cancelled and the right password.
TEST(ContractPasswordChild, DISABLED_WrongCancelledAndRight) {
  zrs::testsupport::TEngineKit* kit = ChildKit();
  if (!kit) GTEST_SKIP() << "run by the Passwords check";
  struct TCase {
    const char* name;
    int slot;
    std::u16string answer;
    bool cancel;
  } cases[] = {{"wrong", 1, u"Wrong-Password-9", false}, {"cancelled", 2, u"", true}, {"right", 0, kit->Password(), false}};
  const TPasswordCodes* codes = PasswordCodesOf(kit->Type());
  ASSERT_NE(codes, nullptr) << "no password codes pinned for the type";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Where one callback serves the process, the first object's answers for every object.
    const int asked = kit->OneCallbackPerProcess() ? cases[0].slot : c.slot;
    gPasswordSlots[asked].Reset(c.answer);
    gPasswordSlots[asked].cancel = c.cancel;
    void* e = kit->Open(c.slot);
    ASSERT_NE(e, nullptr);
    std::string sig;
    const int32_t rc = kit->Sign(e, "signed with a password", sig);
    // The keyboard cannot be shown here: the callback is asked.
    EXPECT_GT(gPasswordSlots[asked].calls, 0) << "the password callback was not asked";
    const int32_t want = c.slot == 0 ? 0 : c.cancel ? codes->cancelled : codes->wrong;
    EXPECT_EQ(rc, want) << plat::Utf16ToUtf8(kit->ErrorText(e, rc));
    kit->Close(e);
  }
}

TEST_P(Contract, WrongAndCancelledPasswordsGetTheirOwnResults) {
  CONTRACT_APPLIES(kPasswords);
  Prepare();
  // The user signs once (an engine may settle its key files then), and comes back later.
  std::string sig;
  ASSERT_EQ(kit_->Sign(kit_->Open(0), Data(), sig), 0);
  kit_->CloseAll();
  int status = -1;
  const std::string out = RunChild("ContractPasswordChild.*", &status);
  EXPECT_EQ(status, 0) << out;
}

// ---- 6. Files -------------------------------------------------------------------------------

::testing::AssertionResult PrivateTree(const std::string& root) {
  std::error_code ec;
  if (!fs::exists(root)) return ::testing::AssertionSuccess();
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    if (lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    const std::string name = it->path().filename().string();
    if (name == "slots.conf" || name == "capi.ini") continue;  // the test's own settings
    const unsigned mode = st.st_mode & 0777;
    if (S_ISDIR(st.st_mode) && mode != 0700)
      return ::testing::AssertionFailure() << it->path() << " is a folder with mode " << std::oct << mode;
    if (S_ISREG(st.st_mode) && mode != 0600)
      return ::testing::AssertionFailure() << it->path() << " is a file with mode " << std::oct << mode;
  }
  return ::testing::AssertionSuccess();
}

// The folders whose every entry is secret: the kit's, and $XDG_DATA_HOME, where the
// data-protection key and the drive-letter folders live.
std::vector<std::string> SecretFoldersOf(const zrs::testsupport::TEngineKit& kit) {
  std::vector<std::string> folders = kit.SecretFolders();
  if (const char* data = getenv("XDG_DATA_HOME")) folders.push_back(data);
  return folders;
}

TEST_P(Contract, KeyFilesArePrivate) {
  CONTRACT_APPLIES(kFiles);
  const mode_t old = umask(022);
  // The key folders are there already, readable by all.
  for (const std::string& d : SecretFoldersOf(*kit_)) {
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  }
  Prepare();
  void* e = kit_->Open(0);
  std::string sig;
  EXPECT_EQ(kit_->Sign(e, Data(), sig), 0);
  kit_->CloseAll();
  umask(old);
  for (const std::string& d : SecretFoldersOf(*kit_)) {
    SCOPED_TRACE(d);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(d, ec)) EXPECT_TRUE(PrivateTree(entry.path().string()));
  }
}

// An engine with its default parameters ("A:\...") writes nothing into the working folder:
// drive letters are per-user folders.
TEST_P(Contract, DefaultFoldersStayOutOfTheWorkingFolder) {
  CONTRACT_APPLIES(kFiles);
  const fs::path work = tmp_.Unix("work");
  fs::create_directories(work);
  const fs::path before = fs::current_path();
  fs::current_path(work);
  void* e = kit_->Track(A().InitCryptoEngine(GetParam().c_str()));
  ASSERT_NE(e, nullptr);
  A().SetPasswordRequestFunc(e, zrs::testsupport::PlainSource(0));
  A().GenerateNewSEK(e);
  A().GenerateNewSSK(e);
  std::string sig;
  kit_->Sign(e, Data(), sig);
  kit_->CloseAll();
  fs::current_path(before);
  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(work)) made.push_back(entry.path().filename().string());
  EXPECT_TRUE(made.empty()) << "written into the working folder: " << ::testing::PrintToString(made);
  // What the drive letters became is the user's only.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(getenv("XDG_DATA_HOME"), ec))
    EXPECT_TRUE(PrivateTree(entry.path().string()));
}

// ---- 7. Exit --------------------------------------------------------------------------------

// Runs in a child process: makes keys, signs, and returns from main with everything loaded.
TEST(ContractExitChild, DISABLED_MakesKeysSignsAndReturns) {
  zrs::testsupport::TEngineKit* kit = ChildKit();
  if (!kit) GTEST_SKIP() << "run by the Exit check";
  ASSERT_NO_FATAL_FAILURE(kit->Prepare());
  void* e = kit->Open(0);
  std::string sig;
  ASSERT_EQ(kit->Sign(e, "signed before the exit", sig), 0);
  // The object is closed; signhub and the engine stay loaded until the process ends.
  kit->CloseAll();
}

TEST_P(Contract, AProcessThatSignedExitsWithStatusZero) {
  CONTRACT_APPLIES(kExit);
  // The administrator's part (soft tokens) is done here, by another process than the user's.
  ASSERT_NO_FATAL_FAILURE(kit_->Administer());
  int status = -1;
  const std::string out = RunChild("ContractExitChild.*", &status, "", true);
  EXPECT_EQ(status, 0) << out;
}

// ---- 8. Independent verification ------------------------------------------------------------

TEST_P(Contract, SignaturesVerifyWithOpenSsl) {
  CONTRACT_APPLIES(kVerification);
  Prepare();
  void* e = kit_->Open(0);
  ASSERT_NE(e, nullptr);
  std::string sig;
  ASSERT_EQ(kit_->Sign(e, Data(), sig), 0);
  WriteAll(tmp_.Unix("data.bin"), Data());
  WriteAll(tmp_.Unix("sig.der"), sig);
  std::string changed = Data();
  changed[3] ^= 1;
  WriteAll(tmp_.Unix("changed.bin"), changed);
  const std::string engine = kit_->SignatureForm() == TSignatureForm::CmsGost ? " -engine gost" : "";
  const std::string verify = "openssl cms -verify" + engine + " -binary -inform DER -in sig.der -CAfile '" +
                             kit_->CaFile() + "' -certfile '" + kit_->UserCertPem() + "' -purpose any -out /dev/null";
  int st = -1;
  std::string out = ShellIn(tmp_.Path(), verify + " -content data.bin", &st);
  EXPECT_EQ(st, 0) << out;
  out = ShellIn(tmp_.Path(), verify + " -content changed.bin", &st);
  EXPECT_NE(st, 0) << "a changed byte verified";
  // The engine's own verification agrees.
  EXPECT_EQ(kit_->Verify(e, Data(), sig), 0);
  EXPECT_NE(kit_->Verify(e, changed, sig), 0);
}

// A message signed by `openssl cms` under the test CA verifies in every engine that reads CMS.
TEST_P(Contract, CmsSignedByOpenSslVerifies) {
  CONTRACT_APPLIES(kVerification);
  Prepare();
  const bool gost = kit_->SignatureForm() == TSignatureForm::CmsGost;
  const std::string engine = gost ? " -engine gost" : "";
  const std::string caDir = fs::path(kit_->CaFile()).parent_path().string();
  ShellIn(caDir, std::string(gost ? "openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out peer.key"
                                  : "openssl genrsa -out peer.key 2048") +
                     " && openssl req" + engine + " -new -key peer.key -subj '/CN=Contract Peer' -out peer.req"
                     " && openssl x509" + engine + " -req -in peer.req -CA ca.pem -CAkey ca.key -set_serial 0x7E57 -days 30"
                     " -out peer.pem");
  WriteAll(tmp_.Unix("data.bin"), Data());
  ShellIn(tmp_.Path(), "openssl cms -sign" + engine + " -binary -md " + (gost ? "md_gost12_256" : "sha256") +
                           " -in data.bin -signer '" + caDir + "/peer.pem' -inkey '" + caDir +
                           "/peer.key' -outform DER -out peer.p7s");
  // The peer joins the partners, as a correspondent's certificate does.
  if (!kit_->PartnerFolder().empty()) WriteAll(kit_->PartnerFolder() + "/peer.cer", ReadAll(caDir + "/peer.pem"));
  void* e = kit_->Open(0);
  ASSERT_NE(e, nullptr);
  const std::string sig = ReadAll(tmp_.Unix("peer.p7s"));
  std::u16string signer;
  EXPECT_EQ(kit_->Verify(e, Data(), sig, &signer), 0) << plat::Utf16ToUtf8(kit_->ErrorText(e, kit_->Verify(e, Data(), sig)));
  std::string changed = Data();
  changed[3] ^= 1;
  EXPECT_NE(kit_->Verify(e, changed, sig), 0);
}

// An envelope made by `openssl cms -encrypt` for the user's certificate opens in every engine
// that reads CMS.
TEST_P(Contract, CmsEnvelopeByOpenSslOpens) {
  CONTRACT_APPLIES(kVerification);
  CONTRACT_APPLIES(kCmsEnvelopes);
  Prepare();
  const bool gost = kit_->SignatureForm() == TSignatureForm::CmsGost;
  WriteAll(tmp_.Unix("data.bin"), Data());
  ShellIn(tmp_.Path(), std::string("openssl cms -encrypt") + (gost ? " -engine gost -gost89" : " -aes256") +
                           " -binary -in data.bin -outform DER -out env.p7m '" + kit_->UserCertPem() + "'");
  void* e = kit_->Open(0);
  ASSERT_NE(e, nullptr);
  std::string env = ReadAll(tmp_.Unix("env.p7m"));
  ASSERT_FALSE(env.empty());
  int32_t size = static_cast<int32_t>(env.size());
  env.resize(env.size() + 4096, '\0');
  const int32_t rc = A().DecodeData(e, env.data(), &size, u"");
  ASSERT_EQ(rc, 0) << plat::Utf16ToUtf8(kit_->ErrorText(e, rc));
  ASSERT_GE(size, 0);
  EXPECT_EQ(env.substr(0, static_cast<size_t>(size)), Data());
}

INSTANTIATE_TEST_SUITE_P(EveryEngine, Contract, ::testing::ValuesIn(zrs::testsupport::EngineKitTypes()), TypeName);

}  // namespace
}  // namespace contract
