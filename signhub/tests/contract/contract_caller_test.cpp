// What a program written from the README and signhub_api.h alone gets from every engine type:
// password callbacks may fill the buffer they are told; a handle after DoneCryptoEngine (or one
// signhub never gave out) is answered as a null handle; documents of 0, 1 and 500 bytes either
// make the round trip or are refused by the first call; in-place calls keep within the data and
// the engine's addition; and the signature size query answers as the README's table says.
#include <climits>
#include <cstring>
#include <thread>
#include <type_traits>

#include "contract_fixture.h"
#include "testsupport/shell.h"

// A namespace of its own: the contract files share unity batches.
namespace contract::caller {
namespace {

using zrs::testsupport::ShellIn;
using zrs::testsupport::TSignatureForm;
using zrs::testsupport::WriteAll;

// The checks of this file.
enum TCallerCheck {
  kFillPlain = 1,      // SetPasswordRequestFunc's callback
  kFillExtended,       // Import kind 15, flags 0
  kFillExtendedFlags,  // Import kind 15, flags 5
  kClosedHandles,
  kSignRoundTrip,
  kEnvelopeRoundTrip,
  kInPlace,
  kSizeQuery,
  kOwnKeyTimeOuts,
};

// Checks that do not apply to an engine type, and why. Every other pair runs.
const char* CallerNotApplicable(const std::u16string& type, TCallerCheck check) {
  static const char* const kProcessWideCallback =
      "its password callbacks are process-wide: the first that any CryptoCom object of the process hands over "
      "serves every later object, so this object's callback is not the one asked";
  static const char* const kOtpDialog =
      "one-time passwords come through the host dialog of Import kind 15 flags 1-4 into the fixed record of "
      "otp_password_input.h, never into a sized buffer";
  static const char* const kNoExtended = "Import kind 15 installs no extended callback in it (\"not supported\")";
  static const char* const kNoFlags = "only the Message-PRO engines take the callback with flags (Import kind 15 flags 5)";
  static const char* const kMproKeyTimeOut =
      "\"Private keys timeout\" runs from the loading of the wrapper's keys, as its keys are kept: keys loaded "
      "for an object with a longer time-out serve every object of the wrapper until it passes (README, Threads)";
  static const std::map<std::pair<std::u16string, TCallerCheck>, const char*> table = {
      {{u"OpenSSL", kFillExtended}, kNoExtended},
      {{u"OpenSSL", kFillExtendedFlags}, kNoFlags},
      {{u"ARD Token GOST", kFillExtendedFlags}, kNoFlags},
      {{u"Ms Crypto API 2.0", kFillExtendedFlags}, kNoFlags},
      {{u"CryptoPro CSP/1.1", kFillExtendedFlags}, kNoFlags},
      {{u"CryptoCom 32x", kFillPlain}, kProcessWideCallback},
      {{u"CryptoCom 32x", kFillExtended}, kProcessWideCallback},
      {{u"CryptoCom 32x", kFillExtendedFlags}, kProcessWideCallback},
      {{u"myDSS", kFillPlain}, "it signs with a fixed text and holds no key to protect"},
      {{u"myDSS", kFillExtended}, "it signs with a fixed text and holds no key to protect"},
      {{u"myDSS", kFillExtendedFlags}, "it signs with a fixed text and holds no key to protect"},
      {{u"SMS", kFillPlain}, kOtpDialog},
      {{u"SMS", kFillExtended}, kOtpDialog},
      {{u"SMS", kFillExtendedFlags}, kOtpDialog},
      {{u"Password", kFillPlain}, kOtpDialog},
      {{u"Password", kFillExtended}, kOtpDialog},
      {{u"Password", kFillExtendedFlags}, kOtpDialog},
      {{u"eToken Pass", kFillPlain}, kOtpDialog},
      {{u"eToken Pass", kFillExtended}, kOtpDialog},
      {{u"eToken Pass", kFillExtendedFlags}, kOtpDialog},
      {{u"myDSS", kSignRoundTrip}, "VerifyData answers \"not supported\" (-1): its signature is a fixed text"},
      {{u"OpenSSL", kOwnKeyTimeOuts}, "its keys are cached per parameter set and serve every object with those "
                                       "parameters, as its key cache is kept (README, Threads)"},
      {{u"Message-PRO", kOwnKeyTimeOuts}, kMproKeyTimeOut},
      {{u"M-Pro v2.x", kOwnKeyTimeOuts}, kMproKeyTimeOut},
      {{u"ARD Token GOST", kOwnKeyTimeOuts}, "no key time-out: one login session of the token serves its objects"},
      {{u"CryptoCom 32x", kOwnKeyTimeOuts}, kProcessWideCallback},
      {{u"myDSS", kOwnKeyTimeOuts}, "it signs with a fixed text and holds no key to protect"},
      {{u"SMS", kOwnKeyTimeOuts}, "one-time passwords are asked for every signature"},
      {{u"Password", kOwnKeyTimeOuts}, "one-time passwords are asked for every signature"},
      {{u"eToken Pass", kOwnKeyTimeOuts}, "one-time passwords are asked for every signature"},
      {{u"SMS", kInPlace}, "one-time-password engines neither encrypt nor attach signatures"},
      {{u"Password", kInPlace}, "one-time-password engines neither encrypt nor attach signatures"},
      {{u"eToken Pass", kInPlace}, "one-time-password engines neither encrypt nor attach signatures"},
  };
  auto it = table.find({type, check});
  return it == table.end() ? nullptr : it->second;
}

#define CALLER_APPLIES(check)                                                     \
  if (const char* why = CallerNotApplicable(GetParam(), check)) {                 \
    GTEST_SKIP() << plat::Utf16ToUtf8(GetParam()) << ": " << why;                 \
  }

constexpr unsigned char kGuard = 0x5C;
constexpr size_t kGuardSize = 64;

// A caller's buffer of `room` bytes that starts with `data`, followed by guard bytes that
// nothing may touch.
struct TGuardedBuffer {
  TGuardedBuffer(const std::string& data, size_t room) : room(room), bytes(room + kGuardSize, kGuard) {
    std::memcpy(bytes.data(), data.data(), std::min(data.size(), room));
  }
  void* data() { return bytes.data(); }
  bool GuardIntact() const {
    for (size_t i = room; i < bytes.size(); ++i)
      if (bytes[i] != kGuard) return false;
    return true;
  }
  std::string Text(int32_t size) const {
    return std::string(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<size_t>(std::clamp<int32_t>(size, 0, static_cast<int32_t>(room))));
  }
  size_t room;
  std::vector<unsigned char> bytes;
};

// A document of n bytes of every value.
std::string Document(size_t n) {
  std::string d(n, '\0');
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>((i * 37 + 11) & 0xFF);
  return d;
}

class Caller : public TContractBase {
 protected:
  zrs::TSignhubApi& A() { return api_; }
  // The own UID, the recipient of the envelopes ("" when the engine names none).
  std::u16string OwnUid(void* e) {
    std::u16string uid(static_cast<size_t>(std::max(A().GetMaxUIDLength(e), 0)) + 1, u'\0');
    if (A().GetCurrentUserUID(e, uid.data()) != 0) return u"";
    return plat::FromPtr16(uid.data());
  }
  // What the buffer of an envelope must hold besides the data: the addition for the recipient
  // list, else the engine's general addition (negative: the engine does not encrypt).
  int32_t EncodeAddition(void* e, const std::u16string& uid) {
    const int32_t ex = A().GetMaxAdditionEx(e, uid.c_str());
    return ex >= 0 ? ex : A().GetMaxEncodeAddition(e);
  }
  std::string Failure(void* e, int32_t rc) {
    return rc == 0 ? "0" : std::to_string(rc) + " " + plat::Utf16ToUtf8(kit_->ErrorText(e, rc));
  }
};

// ---- (a) Callbacks that fill the buffer they are told ----------------------------------------

TEST_P(Caller, PasswordCallbacksMayFillTheBufferTheyAreTold) {
  struct TKind {
    TCallerCheck check;
    const char* name;
  };
  const TKind kinds[] = {{kFillPlain, "plain"}, {kFillExtended, "extended"}, {kFillExtendedFlags, "extended with flags"}};
  bool any = false;
  for (const TKind& k : kinds) any = any || !CallerNotApplicable(GetParam(), k.check);
  if (!any) GTEST_SKIP() << plat::Utf16ToUtf8(GetParam()) << ": " << CallerNotApplicable(GetParam(), kFillPlain);
  Prepare();
  for (const TKind& k : kinds) {
    if (const char* why = CallerNotApplicable(GetParam(), k.check)) {
      std::printf("[ NOT APPLICABLE ] %s, %s callback: %s\n", plat::Utf16ToUtf8(GetParam()).c_str(), k.name, why);
      continue;
    }
    SCOPED_TRACE(std::string(k.name) + " callback");
    kit_->CloseAll();
    void* e = kit_->Open(1);
    ASSERT_NE(e, nullptr);
    A().ClearCash(e);
    auto& slot = gPasswordSlots[1];
    slot.Reset(u"");
    slot.fill = true;
    // The plain callback answers from another slot: only the callback under test counts.
    if (k.check != kFillPlain) A().SetPasswordRequestFunc(e, zrs::testsupport::PlainSource(2));
    if (k.check == kFillExtended) {
      ASSERT_EQ(A().Import(e, 15, 0, reinterpret_cast<void*>(zrs::testsupport::ExSource(1)), 0), 0);
    } else if (k.check == kFillExtendedFlags) {
      ASSERT_EQ(A().Import(e, 15, 5, reinterpret_cast<void*>(zrs::testsupport::Ex2Source(1)), 0), 0);
    }
    std::string sig;
    const int32_t rc = kit_->Sign(e, "signed after a full password buffer", sig);
    // Under AddressSanitizer a buffer smaller than the size the callback was told ends the run
    // here; the answer (a long wrong password) is refused with a result code.
    EXPECT_GT(slot.calls, 0) << "the callback was not asked";
    EXPECT_GT(slot.toldSize, 0);
    EXPECT_NE(rc, 0) << "a password of " << slot.toldSize - 1 << " characters signed";
    std::printf("[ TOLD SIZE ] %s, %s callback: %d characters; SignData %s\n", plat::Utf16ToUtf8(GetParam()).c_str(),
                k.name, static_cast<int>(slot.toldSize), Failure(e, rc).c_str());
  }
}

// ---- (b) Closed handles ----------------------------------------------------------------------

// Calls a routed export with value-initialised arguments: a result as a number, 0 for a procedure.
template <class R, class... A>
int64_t CallWithDefaults(R(ZRS_STDCALL* f)(void*, A...), void* h) {
  if constexpr (std::is_void_v<R>) {
    f(h, A{}...);
    return 0;
  } else {
    return static_cast<int64_t>(f(h, A{}...));
  }
}

// SetRootPath gets a real folder (a null one would be the process-wide root for the rest of the
// test); every other export its defaults.
template <int N, class R, class... A>
int64_t CallRouted(R(ZRS_STDCALL* f)(void*, A...), void* h, const std::u16string& root) {
  if constexpr (N == zrs::kEntry_SetRootPath) {
    f(h, root.c_str());
    return 0;
  } else {
    return CallWithDefaults(f, h);
  }
}

// Every routed export called with `h` answers as with a null handle; the exports that differ.
std::vector<std::string> DifferFromNullHandle(zrs::TSignhubApi& api, void* h, const std::u16string& root) {
  std::vector<std::string> differ;
  auto compare = [&](const char* name, auto f) {
    if (f(h) != f(nullptr)) differ.push_back(name);
  };
#define CALLER_ROUTED_(C, n, Name, Kind, ...) CALLER_ROUTED_##Kind##_(n, Name)
#define CALLER_ROUTED_CREATOR_(n, Name)
#define CALLER_ROUTED_DONE_(n, Name)
#define CALLER_ROUTED_NONE_(n, Name)
#define CALLER_ROUTED_SIZE_(n, Name) \
  compare(#Name, [&](void* x) { return CallRouted<n>(api.Name, x, root); });
#define CALLER_ROUTED_PROCEDURE_(n, Name) CALLER_ROUTED_SIZE_(n, Name)
#define CALLER_ROUTED_OPERATION_(n, Name) CALLER_ROUTED_SIZE_(n, Name)
#define CALLER_ROUTED_FIXED_(n, Name) CALLER_ROUTED_SIZE_(n, Name)
  ZRS_ENGINE_ENTRY_POINTS(CALLER_ROUTED_, ~)
#undef CALLER_ROUTED_
#undef CALLER_ROUTED_CREATOR_
#undef CALLER_ROUTED_DONE_
#undef CALLER_ROUTED_NONE_
#undef CALLER_ROUTED_SIZE_
#undef CALLER_ROUTED_PROCEDURE_
#undef CALLER_ROUTED_OPERATION_
#undef CALLER_ROUTED_FIXED_
  compare("GenerateNewSEKMDM", [&](void* x) { return int64_t{api.GenerateNewSEKMDM(x)}; });
  // The handle's type: nothing written.
  std::u16string type(static_cast<size_t>(api.GetMaxCryptoEngineTypeLength()) + 1, u'#');
  api.GetCryptoEngineType(h, type.data());
  if (type.find_first_not_of(u'#') != std::u16string::npos) differ.push_back("GetCryptoEngineType");
  return differ;
}

TEST_P(Caller, ClosedHandlesAnswerAsNullHandles) {
  CALLER_APPLIES(kClosedHandles);
  Prepare();
  void* e = kit_->Open(0);
  ASSERT_NE(e, nullptr);
  std::string sig;
  kit_->Sign(e, "signed before the handle closed", sig);
  kit_->Close(e);
  // Bytes that look like no handle, at an address signhub never gave out.
  std::vector<unsigned char> foreign(256, 0xA5);
  const struct {
    const char* name;
    void* h;
  } handles[] = {{"closed", e}, {"never given out", foreign.data()}};
  for (const auto& c : handles) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DifferFromNullHandle(A(), c.h, plat::Utf8ToUtf16(tmp_.Path())), std::vector<std::string>{});
    A().DoneCryptoEngine(c.h);  // a second end changes nothing
  }
  // A new object of the type works as before.
  void* again = kit_->Open(0);
  ASSERT_NE(again, nullptr);
  EXPECT_GT(A().GetMaxSignatureLength(again), 0);
}

// ---- (c) Round trips of 0, 1 and 500 bytes ---------------------------------------------------

// Whether OpenSSL's tools accept a detached signature over the content of `dataFile`.
int OpenSslVerifies(zrs::testsupport::TEngineKit& kit, const std::string& dir, const std::string& sigFile,
                    const std::string& dataFile) {
  const std::string engine = kit.SignatureForm() == TSignatureForm::CmsGost ? " -engine gost" : "";
  int st = -1;
  ShellIn(dir, "openssl cms -verify" + engine + " -binary -inform DER -in '" + sigFile + "' -content '" + dataFile +
                   "' -CAfile '" + kit.CaFile() + "' -certfile '" + kit.UserCertPem() + "' -purpose any -out /dev/null",
          &st);
  return st;
}

TEST_P(Caller, DocumentsOfZeroOneAndManyBytesRoundTripOrAreRefusedFirst) {
  const bool signs = !CallerNotApplicable(GetParam(), kSignRoundTrip);
  if (!signs) std::printf("[ NOT APPLICABLE ] signature round trip: %s\n", CallerNotApplicable(GetParam(), kSignRoundTrip));
  CALLER_APPLIES(kEnvelopeRoundTrip);
  Prepare();
  void* e = kit_->Open(0);
  ASSERT_NE(e, nullptr);
  const std::u16string uid = OwnUid(e);
  for (size_t n : {size_t{0}, size_t{1}, size_t{500}}) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    const std::string doc = Document(n);
    // Signature and its check.
    std::string sig;
    const int32_t signRc = kit_->Sign(e, doc, sig);
    if (signRc == 0 && signs) {
      EXPECT_EQ(kit_->Verify(e, doc, sig), 0) << "a signature the engine made does not verify";
      if (kit_->SignatureForm() != TSignatureForm::None) {
        WriteAll(tmp_.Unix("doc.bin"), doc);
        WriteAll(tmp_.Unix("doc.sig"), sig);
        EXPECT_EQ(OpenSslVerifies(*kit_, tmp_.Path(), tmp_.Unix("doc.sig"), tmp_.Unix("doc.bin")), 0);
      }
    }
    // Envelope and its opening, in a buffer of the data and the addition.
    const int32_t addition = EncodeAddition(e, uid);
    const size_t room = n + static_cast<size_t>(std::max(addition, 0));
    TGuardedBuffer env(doc, room);
    int32_t size = static_cast<int32_t>(n);
    const int32_t encodeRc = A().EncodeData(e, env.data(), &size, uid.c_str());
    EXPECT_TRUE(env.GuardIntact()) << "EncodeData wrote past data + addition " << room;
    if (encodeRc == 0) {
      ASSERT_GE(size, 0);
      ASSERT_LE(static_cast<size_t>(size), room);
      TGuardedBuffer open(env.Text(size), static_cast<size_t>(size));
      int32_t openSize = size;
      const int32_t decodeRc = A().DecodeData(e, open.data(), &openSize, u"");
      EXPECT_EQ(decodeRc, 0) << "an envelope the engine made does not open: " << Failure(e, decodeRc);
      EXPECT_TRUE(open.GuardIntact()) << "DecodeData wrote past the envelope";
      if (decodeRc == 0) {
        EXPECT_EQ(open.Text(openSize), doc);
      }
    }
    std::printf("[ ROUND TRIP ] %s, %zu bytes: SignData %s, EncodeData %s\n", plat::Utf16ToUtf8(GetParam()).c_str(), n,
                Failure(e, signRc).c_str(), Failure(e, encodeRc).c_str());
  }
}

// ---- (d) In-place calls keep within data + addition ------------------------------------------

TEST_P(Caller, InPlaceCallsKeepWithinTheDataAndTheAddition) {
  CALLER_APPLIES(kInPlace);
  Prepare();
  void* e = kit_->Open(0);
  ASSERT_NE(e, nullptr);
  const std::u16string uid = OwnUid(e);
  const std::string doc = Document(500);
  int tried = 0;
  // AddSign with room for GetMaxSignAddition, then RemoveSign of exactly what it made.
  const int32_t signAddition = A().GetMaxSignAddition(e);
  if (signAddition >= 0) {
    TGuardedBuffer buf(doc, doc.size() + static_cast<size_t>(signAddition));
    int32_t size = static_cast<int32_t>(doc.size());
    const int32_t rc = A().AddSign(e, buf.data(), &size, u"");
    EXPECT_TRUE(buf.GuardIntact()) << "AddSign wrote past data + GetMaxSignAddition " << signAddition;
    if (rc == 0) {
      ++tried;
      ASSERT_LE(static_cast<size_t>(size), buf.room);
      TGuardedBuffer signedBuf(buf.Text(size), static_cast<size_t>(size));
      int32_t s = size;
      const int32_t removeRc = A().RemoveSign(e, signedBuf.data(), &s, u"");
      EXPECT_TRUE(signedBuf.GuardIntact()) << "RemoveSign wrote past the signed data";
      EXPECT_EQ(removeRc, 0) << Failure(e, removeRc);
      if (removeRc == 0) {
        EXPECT_EQ(signedBuf.Text(s), doc);
      }
    }
    std::printf("[ IN PLACE ] %s: GetMaxSignAddition %d, AddSign %s\n", plat::Utf16ToUtf8(GetParam()).c_str(),
                static_cast<int>(signAddition), Failure(e, rc).c_str());
  }
  // EncodeData with room for the addition of one recipient, then DecodeData of exactly the envelope.
  const int32_t addition = EncodeAddition(e, uid);
  if (addition >= 0) {
    TGuardedBuffer buf(doc, doc.size() + static_cast<size_t>(addition));
    int32_t size = static_cast<int32_t>(doc.size());
    const int32_t rc = A().EncodeData(e, buf.data(), &size, uid.c_str());
    EXPECT_TRUE(buf.GuardIntact()) << "EncodeData wrote past data + addition " << addition;
    if (rc == 0) {
      ++tried;
      ASSERT_LE(static_cast<size_t>(size), buf.room);
      TGuardedBuffer env(buf.Text(size), static_cast<size_t>(size));
      int32_t s = size;
      const int32_t decodeRc = A().DecodeData(e, env.data(), &s, u"");
      EXPECT_TRUE(env.GuardIntact()) << "DecodeData wrote past the envelope";
      EXPECT_EQ(decodeRc, 0) << Failure(e, decodeRc);
    }
    std::printf("[ IN PLACE ] %s: addition %d, EncodeData %s\n", plat::Utf16ToUtf8(GetParam()).c_str(),
                static_cast<int>(addition), Failure(e, rc).c_str());
  }
  if (!tried) std::printf("[ IN PLACE ] %s: no in-place call succeeded\n", plat::Utf16ToUtf8(GetParam()).c_str());
}

// ---- The signature size query ------------------------------------------------------------

// What SignData answers a caller without room, per engine type, as the README's table gives it:
// the code for a null buffer, the code for a buffer too small, and what the size it writes then
// is: this signature's length, the engine's maximum (GetMaxSignatureLength), or a bound between
// the two.
enum class TSizeMeaning { Exact, Maximum, Bound };
struct TSizeAnswer {
  const char16_t* type;
  int32_t nullBuffer;
  int32_t tooSmall;
  TSizeMeaning size;
};
constexpr TSizeAnswer kSizeAnswers[] = {
    {u"OpenSSL", -14, -25, TSizeMeaning::Maximum},
    {u"ARD Token GOST", -2, -13, TSizeMeaning::Maximum},
    {u"Ms Crypto API 2.0", 3, 5, TSizeMeaning::Maximum},
    {u"CryptoPro CSP/1.1", 3, 5, TSizeMeaning::Maximum},
    {u"Message-PRO", -102, 160, TSizeMeaning::Maximum},
    {u"M-Pro v2.x", -102, 160, TSizeMeaning::Maximum},
    {u"CryptoCom 32x", -2, -3, TSizeMeaning::Exact},
    {u"myDSS", -2, -4, TSizeMeaning::Exact},
    {u"SMS", -13, -5, TSizeMeaning::Bound},
    {u"Password", -13, -5, TSizeMeaning::Bound},
    {u"eToken Pass", -13, -5, TSizeMeaning::Bound},
};

TEST_P(Caller, SizeQueryAnswersAsDocumented) {
  CALLER_APPLIES(kSizeQuery);
  Prepare();
  void* e = kit_->Open(0);
  ASSERT_NE(e, nullptr);
  const std::string doc = "Payment order 42 for the contract";
  const int32_t docSize = static_cast<int32_t>(doc.size());
  std::string sig;
  ASSERT_EQ(kit_->Sign(e, doc, sig), 0);
  const int32_t n = static_cast<int32_t>(sig.size());
  const int32_t max = A().GetMaxSignatureLength(e);
  int32_t nullSize = 0;
  const int32_t nullRc = A().SignData(e, doc.data(), docSize, nullptr, &nullSize, u"");
  // Smaller than any signature of any engine type.
  TGuardedBuffer small("", 4);
  int32_t smallSize = 4;
  const int32_t smallRc = A().SignData(e, doc.data(), docSize, small.data(), &smallSize, u"");
  EXPECT_TRUE(small.GuardIntact());
  std::printf("[ SIZE QUERY ] %s: signature %d, maximum %d; null buffer %d (size %d), 4 bytes %d (size %d)\n",
              plat::Utf16ToUtf8(GetParam()).c_str(), n, max, nullRc, nullSize, smallRc, smallSize);
  const TSizeAnswer* want = nullptr;
  for (const TSizeAnswer& a : kSizeAnswers)
    if (GetParam() == a.type) want = &a;
  ASSERT_NE(want, nullptr) << "no row in kSizeAnswers";
  EXPECT_EQ(nullRc, want->nullBuffer);
  EXPECT_EQ(smallRc, want->tooSmall);
  switch (want->size) {
    case TSizeMeaning::Exact: EXPECT_EQ(smallSize, n); break;
    case TSizeMeaning::Maximum: EXPECT_EQ(smallSize, max); break;
    case TSizeMeaning::Bound:
      EXPECT_GE(smallSize, n);
      EXPECT_LE(smallSize, max);
      break;
  }
  // The README's loop: start small, grow to the size answered, try again.
  int32_t capacity = 4;
  std::vector<unsigned char> buf(static_cast<size_t>(capacity));
  int32_t size = capacity;
  int32_t rc = -1;
  for (int tries = 0; tries < 3; ++tries) {
    size = capacity;
    rc = A().SignData(e, doc.data(), docSize, buf.data(), &size, u"");
    if (rc == 0 || size <= capacity) break;
    capacity = size;
    buf.resize(static_cast<size_t>(capacity));
  }
  EXPECT_EQ(rc, 0) << "the grow-the-buffer loop did not sign: " << Failure(e, rc);
  if (!CallerNotApplicable(GetParam(), kSignRoundTrip)) {
    const std::string grown(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(std::clamp(size, 0, capacity)));
    EXPECT_EQ(kit_->Verify(e, doc, grown), 0);
  }
}

// ---- Key time-outs of objects that share a wrapper ---------------------------------------

// The parameters that make an object ask for the password at every signature.
const std::vector<std::pair<std::u16string, std::u16string>>& AskEveryTime(const std::u16string& type) {
  static const std::vector<std::pair<std::u16string, std::u16string>> capi = {{u"Key request time out", u"0"},
                                                                             {u"Last operation key time out", u"0"}};
  (void)type;  // the CryptoAPI engines: the only ones whose time-outs are the object's own
  return capi;
}

// Two objects with equal parameters share the engine's wrapper; one keeps its key for a while,
// the other is set to ask every time. Each round the first signs (its key is cached) and then
// the second, while another thread keeps the first object looking its wrapper up: the second is
// asked for every signature, since its time-outs go with its own operations.
TEST_P(Caller, AnObjectSetToAskEveryTimeIsAskedBesideAnObjectThatKeepsItsKey) {
  CALLER_APPLIES(kOwnKeyTimeOuts);
  Prepare();
  kit_->CloseAll();
  void* keeps = kit_->Open(0);
  void* asks = kit_->Open(1);
  ASSERT_NE(keeps, nullptr);
  ASSERT_NE(asks, nullptr);
  for (const auto& [name, value] : AskEveryTime(GetParam())) kit_->SetNamed(asks, name, value);
  std::atomic<bool> stop{false};
  std::thread lookups([&] {
    std::u16string uid(static_cast<size_t>(std::max(A().GetMaxUIDLength(keeps), 0)) + 1, u'\0');
    while (!stop) A().GetCurrentUserUID(keeps, uid.data());
  });
  constexpr int kRounds = 40;
  int unasked = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::string sig;
    EXPECT_EQ(kit_->Sign(keeps, "signed with a kept key", sig), 0);
    const int before = gPasswordSlots[1].calls;
    const int32_t rc = kit_->Sign(asks, "signed after a password", sig);
    EXPECT_EQ(rc, 0) << "round " << i << ": " << Failure(asks, rc);
    if (gPasswordSlots[1].calls == before) ++unasked;
  }
  stop = true;
  lookups.join();
  EXPECT_EQ(unasked, 0) << unasked << " of " << kRounds << " signatures used the key kept for the other object";
}

INSTANTIATE_TEST_SUITE_P(EveryEngine, Caller, ::testing::ValuesIn(zrs::testsupport::EngineKitTypes()), TypeName);

}  // namespace
}  // namespace contract::caller
