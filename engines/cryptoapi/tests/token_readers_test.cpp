// Providers, token serial numbers through PKCS#11, token IDs, reader slots and SafeTouch checks,
// over the CryptoAPI stand-in's readers and the soft token's slots.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "capi2_h.h"
#include "capi_identities.h"
#include "ce_capi2.h"
#include "pkcs11/pkcs11.h"
#include "pkcs11/pkcs11_consts.h"
#include "pkcs11_token_serial.h"
#include "platform/library.h"
#include "platform/outside_library.h"
#include "platform/text.h"
#include "provider_list.h"
#include "safetouch_readers.h"
#include "testsupport/temp_folder.h"
#include "token_id.h"

namespace zrs {
namespace {

// Readers of the CryptoAPI stand-in (with the media their containers are named by) and the
// soft token's slots, in one private home each.
class TokenHome : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so tmp_ and both homes start out fresh. The
  // environment and the two files have to be in place before a test body creates a wrapper or
  // queries a slot.
  void SetUp() override {
    setenv("ZRS_CAPI_HOME", (tmp_.Path() + "/capi").c_str(), 1);
    setenv("ZRS_PKCS11_HOME", (tmp_.Path() + "/p11").c_str(), 1);
    // The text after "=" is the media name that turns up in the device name of a container on that
    // reader. For eToken 2 it is ETOKEN_000012, from which the tests expect the token ID "12".
    tmp_.Write("capi/capi.ini",
               "[Readers]\n"
               "Plain Reader\n"
               "eToken 1=ETOKEN_00FFEE\n"
               "eToken 2=ETOKEN_000012\n"
               "Zr eToken 12=ETOKEN_0042\n"
               "Rutoken 0=RUTOKEN_ECP_0A1B2C\n"
               "SAFETECH SafeTouch 0\n");
    // Slots are numbered by the order of the sections, from 0. Reader eToken 1 has the serial
    // 00001A2 here but the media name ETOKEN_00FFEE in capi.ini, so a result of "1A2" proves that
    // the serial came from the slot and not from the device name.
    tmp_.Write("p11/slots.conf",
               "[slot]\nreader = eToken 0\nserial = 0000A1B2C3D4\n"
               "[slot]\nreader = eToken 1\nserial = 00001A2\n"
               "[slot]\nreader = eToken 2\npresent = 0\n");
  }
  // TearDown runs before the fixture's members are destroyed, so the cached wrappers go while the
  // temporary folder still exists.
  void TearDown() override { FreeCryptoAPICache(); }

  // A new container on the given reader with an exchange key.
  HCRYPTPROV NewKeyOn(TCryptoAPI20_DLL& dll, const std::u16string& fqcn) {
    // A function that returns a value cannot use ASSERT, so a failure is recorded and the handle
    // comes back anyway, possibly as 0. The caller owns the handle and gives it back with
    // CryptReleaseContext.
    HCRYPTPROV h = 0;
    EXPECT_TRUE(dll.Advapi()->CryptAcquireContext(&h, fqcn.c_str(), dll.FProviderName.c_str(), dll.FProviderType,
                                                  CRYPT_NEWKEYSET))
        << plat::Utf16ToUtf8(fqcn);
    HCRYPTKEY k = 0;
    EXPECT_TRUE(dll.Advapi()->CryptGenKey(h, AT_KEYEXCHANGE, 0, &k));
    dll.Advapi()->CryptDestroyKey(k);
    return h;
  }

  testsupport::TTempFolder tmp_{"winprov_token"};
};

using ProviderList = TokenHome;

// With libraries that cannot enumerate providers, the constructor still finds the type by name. A
// name written in lower case is found as well, and an unknown name gets type 0 rather than an
// error.
TEST_F(ProviderList, BuiltInTableStandsInForTheMissingEnumeration) {
  std::u16string lacking = plat::GetSelfModuleDir() + u"capi_lacking/";
  struct Case {
    std::u16string name;
    uint32_t type;
  } cases[] = {
      {u"Avest CSP Base Demo", 24},
      {u"Crypto Soft Gost3410-94 and ElGamal Cryptographic Provider", 72},
      {u"crypto-pro gost r 34.10-2001 kc1 csp", 75},
      {u"No Such Provider", 0},
  };
  for (const Case& c : cases) {
    TCryptoAPI20_DLL dll(c.name, lacking + u"advapi32.dll", lacking + u"crypt32.dll");
    EXPECT_EQ(dll.FProviderType, c.type) << plat::Utf16ToUtf8(c.name);
  }
  TCryptoAPI20_DLL dll(u"x", lacking + u"advapi32.dll", lacking + u"crypt32.dll");
  TProviderEntries list;
  EXPECT_EQ(FillProviderList(dll, list), 0);
  // This stops the test on a wrong size, because front() and back() on an empty list would be
  // undefined.
  ASSERT_EQ(list.size(), 17u);
  EXPECT_EQ(list.front().name, u"Crypto-Pro Cryptographic Service Provider");
  EXPECT_EQ(list.back().type, 81u);
}

TEST_F(ProviderList, EnumerationGivesTheInstalledTypesWhateverTheLetterCase) {
  TCryptoAPI20_DLL dll(u"crypto-pro gost r 34.10-2012 strong cryptographic service provider");
  EXPECT_EQ(dll.FProviderType, 81u);
  TProviderEntries list;
  ASSERT_EQ(GetProviderList(dll, list), 0);
  // A lower bound, so that further installed providers do not break the test; it also guards the
  // access to list[0].
  ASSERT_GE(list.size(), 7u);
  EXPECT_EQ(list[0].name, u"Microsoft Base Cryptographic Provider v1.0");
  EXPECT_EQ(list[0].type, 1u);
  // An empty name has no type, whatever is installed.
  dll.FProviderName.clear();
  // The type is worked out from FProviderName at the time of the call: the same wrapper had type
  // 81 before the field was cleared.
  EXPECT_EQ(dll.GetProviderType(), 0u);
}

using TokenSerial = TokenHome;

// PKCS#11 hands out the serial in a fixed field padded with blanks, so the padding has to go as
// well as the leading zeros: 0000A1B2C3D4 becomes A1B2C3D4, and 00001A2 becomes 1A2.
TEST_F(TokenSerial, SerialOfASlotWithoutBlanksAndLeadingZeros) {
  std::string id;
  EXPECT_EQ(GetTokenSerialBySlot(0, id), 0);
  EXPECT_EQ(id, "A1B2C3D4");
  EXPECT_EQ(GetTokenSerialBySlot(1, id), 0);
  EXPECT_EQ(id, "1A2");
  // An empty slot: the module's error, no serial.
  EXPECT_EQ(GetTokenSerialBySlot(2, id), int32_t(CKR_TOKEN_NOT_PRESENT));
  // The string still held "1A2" from the query before, so this shows that a failed query clears
  // it.
  EXPECT_EQ(id, "");
  EXPECT_EQ(GetTokenSerialBySlot(7, id), int32_t(CKR_SLOT_ID_INVALID));
  // Callers can arrive here with -1, since GetSignerSecretKeyReaderSlot gives that for a reader
  // without a number. It must fail like any unknown slot and not reach a real one.
  EXPECT_EQ(GetTokenSerialBySlot(-1, id), int32_t(CKR_SLOT_ID_INVALID));
}

TEST_F(TokenSerial, MissingLibraryGivesMinusOne) {
  std::string id = "old";
  // Failure to load is reported as -1, apart from the module's own CKR codes, which come back cast
  // to int32_t. The old text in id must not survive as if it were a serial.
  EXPECT_EQ(GetTokenSerialBySlot(0, id, u"no-such-dir/eTPKCS11.dll"), -1);
  EXPECT_EQ(id, "");
  // A library without the token functions counts as missing too.
  EXPECT_EQ(GetTokenSerialBySlot(0, id, plat::GetSelfModuleDir() + u"advapi32.dll"), -1);
}

// A module that another user of the process initialised stays initialised after a query.
TEST_F(TokenSerial, AnotherUsersInitialisationSurvivesTheQuery) {
  struct Module : plat::TOutsideLibrary {
    // The nullptr initialisers of the members run before this constructor body, so they do not
    // wipe out what Bind stores.
    Module() : TOutsideLibrary(u"eTPKCS11.dll") {
      Bind("C_Initialize", init);
      Bind("C_Finalize", fini);
      Bind("C_GetSlotList", slots);
    }
    CK_RV (*init)(CK_VOID_PTR) = nullptr;
    CK_RV (*fini)(CK_VOID_PTR) = nullptr;
    CK_RV (*slots)(CK_BBOOL, CK_SLOT_ID*, CK_ULONG*) = nullptr;
  } other;
  ASSERT_TRUE(other.IsAllFunctionInited());
  // PKCS#11 initialisation counts for the whole process. The query below therefore finds the
  // module already initialised, has to accept that, and must leave C_Finalize to this user.
  ASSERT_EQ(other.init(nullptr), CKR_OK);
  std::string id;
  EXPECT_EQ(GetTokenSerialBySlot(0, id), 0);
  EXPECT_EQ(id, "A1B2C3D4");
  CK_ULONG count = 0;
  // After a stray C_Finalize this call would fail. CK_FALSE counts slots without a token too,
  // which is why the answer is 3 and not 2.
  EXPECT_EQ(other.slots(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(other.fini(nullptr), CKR_OK);
}

// The prefix is matched whatever the letter case, the number ends at the next backslash, and its
// leading zeros are dropped: ETOKEN_000012 gives "12" and RUTOKEN_ECP_0A1B2C gives "A1B2C". A name
// with another prefix or without a usable number gives an empty ID.
TEST(TokenIdText, TokenNumberFromTheDeviceName) {
  struct Case {
    const char* prefix;
    const char* device;
    const char* id;
  } cases[] = {
      {"SCARD\\RUTOKEN", "SCARD\\RUTOKEN_ECP_0A1B2C\\0A00\\1", "A1B2C"},
      {"SCARD\\RUTOKEN", "scard\\rutoken_ecp_0A1B2C\\x", "A1B2C"},
      {"SCARD\\RUTOKEN", "SCARD\\RUTOKEN", ""},
      {"SCARD\\RUTOKEN", "SCARD\\RUTOKEN_123", ""},
      {"SCARD\\ETOKEN", "SCARD\\ETOKEN_000012\\0", "12"},
      {"SCARD\\ETOKEN", "SCARD\\ETOKEN000\\0", ""},
      {"SCARD\\ETOKEN", "SCARD\\RUTOKEN_1\\0", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetTokenIDFromReaderName(c.prefix, c.device), c.id) << c.device;
  // Unlike the device prefix above, the provider name is compared with regard to letter case.
  EXPECT_TRUE(IsTokenProviderName(u"GOST R 34.10-2001 eToken CSP"));
  EXPECT_FALSE(IsTokenProviderName(u"gost r 34.10-2001 etoken csp"));
}

using TokenId = TokenHome;

TEST_F(TokenId, ReaderSlotIsTheWholeNumberEndingTheReaderName) {
  TCryptoAPI20_DLL dll(capitest::kGost.provider);
  // The names have the form \\.\reader\container. The number is taken whole, so "Zr eToken 12"
  // means slot 12 and not 2. As 0 is a real slot, a missing number or reader is told by -1.
  struct Case {
    std::u16string fqcn;
    int32_t slot;
    std::string reader;
  } cases[] = {
      {u"\\\\.\\SAFETECH SafeTouch 0\\a", 0, "SAFETECH SafeTouch 0"},
      {u"\\\\.\\Zr eToken 12\\b", 12, "Zr eToken 12"},
      {u"\\\\.\\Plain Reader\\c", -1, "Plain Reader"},
      {u"local-d", -1, ""},
  };
  for (const Case& c : cases) {
    HCRYPTPROV h = NewKeyOn(dll, c.fqcn);
    EXPECT_EQ(GetSignerSecretKeyReaderSlot(dll, h), c.slot) << plat::Utf16ToUtf8(c.fqcn);
    EXPECT_EQ(GetContextReaderName(dll, h), c.reader);
    dll.Advapi()->CryptReleaseContext(h, 0);
  }
}

TEST_F(TokenId, ETokenSerialComesFromTheSoftTokenElseFromTheDeviceName) {
  TCryptoAPI20_DLL dll(capitest::kGost.provider);
  struct Case {
    std::u16string fqcn;
    // The two codes are independent: tokenError is what reading the slot gave, while result can
    // still be 0 because the device name supplied the number. A reader without a token is no error
    // either and gives an empty ID.
    int32_t result, tokenError;
    std::string id;
  } cases[] = {
      // Slot 1 of the soft token holds a token.
      {u"\\\\.\\eToken 1\\k", 0, 0, "1A2"},
      // Slot 2 is empty: the number of the device name.
      {u"\\\\.\\eToken 2\\k", 0, int32_t(CKR_TOKEN_NOT_PRESENT), "12"},
      {u"\\\\.\\Rutoken 0\\k", 0, 0, "A1B2C"},
      {u"\\\\.\\Plain Reader\\k", 0, 0, ""},
  };
  for (const Case& c : cases) {
    HCRYPTPROV h = NewKeyOn(dll, c.fqcn);
    std::string device;
    ASSERT_TRUE(ReadProvParamText(dll, h, PP_UNIQUE_CONTAINER, device));
    // A value that no row expects, so the test notices if the call leaves tokenError unwritten on
    // the paths that never read a slot.
    int32_t tokenError = -5;
    std::string id = "old";
    EXPECT_EQ(IGetTokenID(dll, h, dll.FProviderName, device, tokenError, id), c.result) << device;
    EXPECT_EQ(tokenError, c.tokenError) << device;
    EXPECT_EQ(id, c.id) << device;
    dll.Advapi()->CryptReleaseContext(h, 0);
  }
  // The eToken provider reads the device name only.
  int32_t tokenError = 0;
  std::string id;
  EXPECT_EQ(IGetTokenID(dll, 0, u"GOST R 34.10-2001 eToken CSP", "SCARD\\ETOKEN_000012\\0", tokenError, id), 0);
  EXPECT_EQ(id, "12");
  // An eToken whose serial cannot be read and whose name carries none.
  HCRYPTPROV h = NewKeyOn(dll, u"\\\\.\\eToken 2\\n");
  // The handle leads to reader eToken 2, whose slot is empty, and the device text passed in has no
  // number, so both sources fail. The module's own code stays available in tokenError.
  EXPECT_EQ(IGetTokenID(dll, h, dll.FProviderName, "SCARD\\ETOKEN\\x", tokenError, id), kCapiTokenSerialNotRead);
  EXPECT_EQ(tokenError, int32_t(CKR_TOKEN_NOT_PRESENT));
  dll.Advapi()->CryptReleaseContext(h, 0);
}

TEST_F(TokenId, DeviceCheckComparesNormalisedSerials) {
  TCryptoAPI20_DLL dll(capitest::kGost.provider);
  HCRYPTPROV h = NewKeyOn(dll, u"\\\\.\\eToken 1\\k");
  int32_t tokenError = 0;
  struct Case {
    // An expected ID that is not empty forces the comparison even when check is false, as the last
    // row shows. The token's serial is 1A2; "0001a2" matches it once zeros and letter case are
    // evened out, yet the caller's spelling is kept.
    bool check;
    std::string expected;
    int32_t result;
    std::string after;
  } cases[] = {
      {false, "", 0, ""},          // nothing to check: the token is not read
      {true, "", 0, "1A2"},        // the serial becomes the token ID
      {true, "0001a2", 0, "0001a2"},
      {false, "1A3", kCapiTokenSerialMismatch, "1A3"},
  };
  for (const Case& c : cases) {
    std::string id = c.expected;
    EXPECT_EQ(CheckSecretKeyDeviceID(dll, h, dll.FProviderName, c.check, tokenError, id, ""), c.result)
        << c.expected;
    EXPECT_EQ(id, c.after);
  }
  dll.Advapi()->CryptReleaseContext(h, 0);
}

TEST_F(TokenId, SignerKeyReaderMustBeASafeTouchOfATokenProvider) {
  TCryptoAPI20_DLL gost(capitest::kGost.provider);
  HCRYPTPROV onSafeTouch = NewKeyOn(gost, u"\\\\.\\SAFETECH SafeTouch 0\\s");
  HCRYPTPROV elsewhere = NewKeyOn(gost, u"\\\\.\\eToken 1\\s");
  // Both the key's reader and the wrapper's provider name count. The name is read at each call, so
  // the test changes FProviderName below and keeps the same handles.
  EXPECT_EQ(CheckSignerKeyReader(gost, onSafeTouch), 0);
  EXPECT_EQ(CheckSignerKeyReader(gost, elsewhere), kCapiNotSafeTouchReader);
  // The request hash a SafeTouch shows is computed in the key's provider.
  CERT_REQUEST_INFO info{};
  // Subject holds a pointer to these bytes, so the vector has to outlive the hash call.
  std::vector<uint8_t> name = {0x30, 0x00};
  info.Subject = {static_cast<DWORD>(name.size()), name.data()};
  DWORD size = 0;
  ASSERT_TRUE(gost.Crypt()->CryptExportPublicKeyInfo(onSafeTouch, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size));
  // Words of 8 bytes give the buffer the alignment that the structure needs, and the extra word
  // covers the rounding: 100 bytes take 13 words, or 104 bytes.
  std::vector<uint64_t> pub(size / 8 + 1);
  ASSERT_TRUE(gost.Crypt()->CryptExportPublicKeyInfo(onSafeTouch, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                                     reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(pub.data()), &size));
  // A shallow copy: its pointers still lead into pub, which must stay alive and unchanged until
  // the hash is computed.
  info.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(pub.data());
  EXPECT_EQ(CalculateRequestHashForSafeTouch(gost, onSafeTouch, info), 0);
  // Not a token provider; and the Tumar provider passes whatever its reader.
  gost.FProviderName = u"Microsoft Base Cryptographic Provider v1.0";
  EXPECT_EQ(CheckSignerKeyReader(gost, onSafeTouch), kCapiNotSafeTouchReader);
  gost.FProviderName = u"Tumar CSP";
  EXPECT_EQ(CheckSignerKeyReader(gost, elsewhere), 0);
  gost.FProviderName = capitest::kGost.provider;
  gost.Advapi()->CryptReleaseContext(onSafeTouch, 0);
  gost.Advapi()->CryptReleaseContext(elsewhere, 0);
}

// The reader's name comes back in its own spelling, ready for use as a reader name. Either word
// alone is not enough for a match.
TEST(SafeTouch, ReaderMatchIgnoresCaseAndTakesTheFirst) {
  EXPECT_EQ(MatchSafeTouchReader({"Virtual PCD 00 00", "SafeTech SafeTouch 1 00 00", "SAFETECH SafeTouch 2"}),
            "SafeTech SafeTouch 1 00 00");
  EXPECT_EQ(MatchSafeTouchReader({"SafeTouch", "SAFETECH"}), "");
}

using SafeTouchSetup = TokenHome;

TEST_F(SafeTouchSetup, NoHardwareDigestTouchesNothing) {
  TCryptoAPI20_DLL dll(capitest::kGost.provider);
  TKeyGenParameters kg;
  // Starts as true, so the check below proves that the call resets it. Finish then receives false
  // and has nothing to undo.
  bool changed = true;
  std::u16string name = u"cont";
  EXPECT_EQ(StartSetupReadersOnKeyGen(dll, kg, changed, name), 0);
  EXPECT_FALSE(changed);
  EXPECT_EQ(name, u"cont");
  EXPECT_EQ(FinishSetupReadersOnKeyGen(dll, changed), 0);
}

}  // namespace
}  // namespace zrs
