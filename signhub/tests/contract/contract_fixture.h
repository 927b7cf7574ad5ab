/*
 * Decides which contract checks run for which engine type, and gives each parameterised test a kit
 * for its type. SetUp runs before the test body: it settles the environment, builds the kit over
 * the test's own temporary folder and resets the process-wide password slots. The body then opens
 * with CONTRACT_APPLIES, which looks the type and check up through NotApplicable and skips with
 * the stored reason when there is one. A pair without a row runs, so a new engine type faces the
 * checks until a row excuses it. Key material is made only when the test calls Prepare, so a
 * skipped check does not pay for it.
 */
#pragma once
// What every engine type promises a caller, asked of all eleven through signhub's exports only:
// one fixture per engine type (testsupport's engine kits) and the table of checks that do not
// apply to a type, with the reason.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/text.h"
#include "testsupport/engine_kits.h"
#include "testsupport/signhub_host.h"
#include "testsupport/temp_folder.h"

namespace contract {

using zrs::testsupport::gPasswordSlots;
using zrs::testsupport::TEngineKit;

// kCmsEnvelopes is the envelope half of the independent verification; kApart... are the
// options in which two engine objects that stay apart may differ.
enum TCheck {
  kBuffers = 1,
  kHostile,
  kReports,
  kObjectsApart,
  // A type not excused from this check also needs a row in kPasswordCodes (contract_test.cpp),
  // since the child test fails when no wrong and cancelled codes are pinned for it.
  kPasswords,
  kFiles,
  // The table has no row for this check, nor for kBuffers or kHostile, so these three run for all
  // types.
  kExit,
  kVerification,
  // The envelope test asks kVerification first and this second, so a type already excused from
  // kVerification needs no row here.
  kCmsEnvelopes,
  kApartTokenId,
  kApartEkuRestriction,
  kApartVerifyFlags,
  kApartKeyFile,
  kAttachedSignatures,
  kPasswordAfterCapacity,
  // Loosens an assertion instead of skipping a test: SignatureBuffersKeepTheirCapacity calls
  // NotApplicable directly. If an engine asks for 300 bytes and writes 280, a type with a row
  // passes; any other type passes only when 300 is its GetMaxSignatureLength.
  kExactSignatureSize
};

// Checks that do not apply to an engine type, and why. Every other pair runs.
inline const char* NotApplicable(const std::u16string& type, TCheck check) {
  // Shared by twelve rows: three one-time-password types times four kApart options.
  static const char* const kOtpOptions =
      "one-time passwords: its parameters are the user, the scheme and the dates; no token, extended-key-usage "
      "rule, verification option or key file";
  static const char* const kOtpBound =
      "one-time passwords: the signature holds the password identifier the host gives and r and s, known only "
      "once the password is asked, so a too small buffer gets the size that always suffices";
  // Built once, on the first call. Type names must match the parameter exactly: a misspelt one
  // excuses nothing and the check simply runs. Keep one row per pair, because a map drops a
  // duplicate key without any error. Only the pointer to the reason is stored, so reasons must be
  // literals or other text that lives as long as the process.
  static const std::map<std::pair<std::u16string, TCheck>, const char*> table = {
      {{u"myDSS", kPasswords}, "it signs with a fixed text and holds no key to protect"},
      {{u"myDSS", kPasswordAfterCapacity}, "it signs with a fixed text and asks no password"},
      {{u"ARD Token GOST", kAttachedSignatures}, "it makes no attached signatures: AddSign and RemoveSign answer "
                                                 "\"not supported\" (-4)"},
      {{u"myDSS", kAttachedSignatures}, "it makes no attached signatures: AddSign and RemoveSign keep the base "
                                        "answer \"not supported\" (-1)"},
      {{u"SMS", kExactSignatureSize}, kOtpBound},
      {{u"Password", kExactSignatureSize}, kOtpBound},
      {{u"eToken Pass", kExactSignatureSize}, kOtpBound},
      {{u"SMS", kAttachedSignatures}, "one-time passwords: AddSign and RemoveSign answer \"not supported\" (-3)"},
      {{u"Password", kAttachedSignatures}, "one-time passwords: AddSign and RemoveSign answer \"not supported\" (-3)"},
      {{u"eToken Pass", kAttachedSignatures}, "one-time passwords: AddSign and RemoveSign answer \"not supported\" "
                                              "(-3)"},
      {{u"myDSS", kFiles}, "it keeps no key files: its only key material is the imported certificate"},
      {{u"myDSS", kReports}, "it makes no reports: every report call and kind answers \"not supported\" (-1)"},
      {{u"SMS", kFiles}, "one-time passwords: no key is stored, the password certificate is the caller's"},
      {{u"Password", kFiles}, "one-time passwords: no key is stored, the password certificate is the caller's"},
      {{u"eToken Pass", kFiles}, "one-time passwords: no key is stored, the password certificate is the caller's"},
      {{u"CryptoCom 32x", kVerification}, "its signatures are CryptoCom's own format over its own public-key files, "
                                          "which no OpenSSL tool reads"},
      {{u"myDSS", kVerification}, "its signature is a fixed demonstration text"},
      {{u"SMS", kVerification}, "one-time-password signatures are the engines' own scheme, no OpenSSL tool checks them"},
      {{u"Password", kVerification}, "one-time-password signatures are the engines' own scheme"},
      {{u"eToken Pass", kVerification}, "one-time-password signatures are the engines' own scheme"},
      {{u"OpenSSL", kCmsEnvelopes}, "its envelopes are its own format (recipient records before the data), not CMS"},
      {{u"ARD Token GOST", kCmsEnvelopes}, "it does not decrypt: DecodeData answers \"not supported\""},
      {{u"CryptoCom 32x", kObjectsApart}, "one password callback serves the whole process: the library asks the "
                                          "first that any engine object handed it (here the object that made the "
                                          "keys), whichever object signs"},
      // Options of one engine object.
      {{u"Message-PRO", kApartTokenId}, "a disk key is checked against no token: an expected token changes no "
                                        "answer"},
      {{u"M-Pro v2.x", kApartTokenId}, "a disk key is checked against no token: an expected token changes no answer"},
      {{u"OpenSSL", kApartTokenId}, "its keys are files: no parameter names a token"},
      {{u"OpenSSL", kApartEkuRestriction}, "it has no extended-key-usage rule for signers"},
      {{u"ARD Token GOST", kApartEkuRestriction}, "it has no extended-key-usage rule for signers"},
      {{u"ARD Token GOST", kApartVerifyFlags}, "no parameter changes what its verification accepts"},
      {{u"ARD Token GOST", kApartKeyFile}, "its keys live on the token: no parameter names a key file"},
      {{u"Ms Crypto API 2.0", kApartEkuRestriction}, "\"Key Usage OIDs\" names what a request asks for and which "
                                                    "certificates an install picks; no rule refuses a signer"},
      {{u"Ms Crypto API 2.0", kApartKeyFile}, "its keys live in containers: no parameter names a key file"},
      {{u"CryptoPro CSP/1.1", kApartEkuRestriction}, "\"Key Usage OIDs\" names what a request asks for and which "
                                                    "certificates an install picks; no rule refuses a signer"},
      {{u"CryptoPro CSP/1.1", kApartKeyFile}, "its keys live in containers: no parameter names a key file"},
      {{u"CryptoCom 32x", kApartTokenId}, "a token serial exists only in \"Key Device\" of a token key set (and "
                                          "names the wrapper); the kit's key set is on disk"},
      {{u"CryptoCom 32x", kApartEkuRestriction}, "its keys carry no certificate, so no extended key usage"},
      {{u"CryptoCom 32x", kApartVerifyFlags}, "no parameter changes what its verification accepts"},
      {{u"CryptoCom 32x", kApartKeyFile}, "\"User Secret key\" names a folder of key files, never one file"},
      {{u"myDSS", kApartTokenId}, "it signs with a fixed text: no token, key or verification option"},
      {{u"myDSS", kApartEkuRestriction}, "it signs with a fixed text: no token, key or verification option"},
      {{u"myDSS", kApartVerifyFlags}, "it signs with a fixed text: no token, key or verification option"},
      {{u"myDSS", kApartKeyFile}, "it signs with a fixed text: no token, key or verification option"},
      {{u"SMS", kApartTokenId}, kOtpOptions},
      {{u"SMS", kApartEkuRestriction}, kOtpOptions},
      {{u"SMS", kApartVerifyFlags}, kOtpOptions},
      {{u"SMS", kApartKeyFile}, kOtpOptions},
      {{u"Password", kApartTokenId}, kOtpOptions},
      {{u"Password", kApartEkuRestriction}, kOtpOptions},
      {{u"Password", kApartVerifyFlags}, kOtpOptions},
      {{u"Password", kApartKeyFile}, kOtpOptions},
      {{u"eToken Pass", kApartTokenId}, kOtpOptions},
      {{u"eToken Pass", kApartEkuRestriction}, kOtpOptions},
      {{u"eToken Pass", kApartVerifyFlags}, kOtpOptions},
      {{u"eToken Pass", kApartKeyFile}, kOtpOptions},
  };
  auto it = table.find({type, check});
  // Null means the check applies: {"SMS", kFiles} returns its reason, while {"OpenSSL", kFiles}
  // has no row and runs.
  return it == table.end() ? nullptr : it->second;
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would go on. The name `why` is scoped to its own if,
// which lets one test use the macro twice.
#define CONTRACT_APPLIES(check)                                                   \
  if (const char* why = ::contract::NotApplicable(GetParam(), check)) {           \
    GTEST_SKIP() << plat::Utf16ToUtf8(GetParam()) << ": " << why;                 \
  }

// Makes the test name suffix, where GoogleTest accepts only letters, digits and underscores:
// "CryptoPro CSP/1.1" becomes "CryptoPro_CSP_1_1". Two types that differ only in punctuation would
// get the same name, which GoogleTest rejects. The cast matters because isalnum is undefined for
// negative char values, which UTF-8 bytes can be.
inline std::string TypeName(const ::testing::TestParamInfo<std::u16string>& info) {
  std::string s;
  for (char c : plat::Utf16ToUtf8(info.param)) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return s;
}

// Every engine type's process-wide homes under a fresh folder; no display, so that an
// on-screen keyboard cannot be shown; drive letters land in the folder too.
class TContractBase : public ::testing::TestWithParam<std::u16string> {
 protected:
  // A fatal failure here keeps the test body from running, so tests use kit_ without a null check.
  void SetUp() override {
    // ChildKit in contract_test.cpp repeats this list and the data folder for child processes;
    // change both together.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "ZRS_ZRVK_SCRIPT"}) unsetenv(v);
    // The final 1 replaces the value the previous test left; without it later tests would share
    // the first test's folder.
    setenv("XDG_DATA_HOME", tmp_.Unix("data").c_str(), 1);
    // As in every Windows process, CryptoAPI stays loaded for the life of the host.
    static const bool cryptoApi = plat::LoadLibrary(u"advapi32") && plat::LoadLibrary(u"crypt32");
    // The static keeps its first result, so one failed load fails each later test in the process
    // too.
    ASSERT_TRUE(cryptoApi);
    ASSERT_NE(api_.h, nullptr);
    kit_ = zrs::testsupport::MakeEngineKit(GetParam(), api_, tmp_.Path());
    ASSERT_NE(kit_, nullptr);
    kit_->HoldLibraries();
    kit_->Environment();
    // The slots outlive the test and the engine type, so without this a slot could still hold the
    // answer an earlier test gave it.
    for (auto& slot : gPasswordSlots) slot.Reset(kit_->Password());
  }
  // Also runs after SetUp stopped early, when kit_ may still be null; reset then does nothing.
  void TearDown() override { kit_.reset(); }
  // The kit's key material; the test stops when it cannot be made.
  void Prepare() { ASSERT_NO_FATAL_FAILURE(kit_->Prepare()); }

  // Members are destroyed in reverse order, so the folder declared first outlasts both the host
  // and the kit that works in it.
  zrs::testsupport::TTempFolder tmp_{"zrs_contract"};
  zrs::testsupport::TSignhubHost api_;
  std::unique_ptr<TEngineKit> kit_;
};

}  // namespace contract
