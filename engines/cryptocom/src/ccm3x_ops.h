#pragma once
// Operations of the CryptoCom wrapper: public-key files and their cache, the secret-key cache,
// signatures, hashing and key generation.
#include <cstdint>
#include <string>

#include "ccm3x_dll.h"

namespace zrs {

// Little-endian 32-bit numbers of the library's records, in a std::string or a byte vector.
template <class Container>
void Put32(Container& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<typename Container::value_type>(uint8_t(v >> (8 * i))));
}
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Engine codes used by the wrapper operations.
constexpr int32_t kCcNoWrapper = -1;
constexpr int32_t kCcException = -2;
constexpr int32_t kCcBufferSmall = -3;
constexpr int32_t kCcNoUID = -4;
constexpr int32_t kCcBadAlg = -5;
constexpr int32_t kCcPKeySave = -6;
constexpr int32_t kCcSKeySave = -7;
constexpr int32_t kCcSKeyDir = -8;
constexpr int32_t kCcPKeyFile = -9;
constexpr int32_t kCcNoSecretKey = -10;
constexpr int32_t kCcBadArgument = -11;
constexpr int32_t kCcSignFormat = -12;
constexpr int32_t kCcPKeyDamaged = -13;
constexpr int32_t kCcPKeyWrite = -21;
constexpr int32_t kCcNotLoaded = -22;
constexpr int32_t kCcNotAllFunctions = -23;
constexpr int32_t kCcAbonentDir = -24;
constexpr int32_t kCcOwnKey = -25;
constexpr int32_t kCcDirStructure = -26;
constexpr int32_t kCcNotSupported = -27;
constexpr int32_t kCcParamNumber = -28;
constexpr int32_t kCcSKeyDirMissing = -29;
constexpr int32_t kCcNoPasswordSource = -30;
constexpr int32_t kCcReservedDir = -39;

constexpr int32_t kParams2001 = CCOM_PARAMS_GOST2001_CPA;
constexpr int32_t kHashSbox = CCOM_SBOX_HASH_CRYPTOPRO;
constexpr size_t kMaxPKeyFile = 1177;
constexpr size_t kMaxUID = 254;

// ---- public-key files ----
int32_t InitCashNodeByBuffer(const void* buf, size_t size, TCCom3x_CashNode& node);
int32_t InitCashNodeByFile(const std::string& file, TCCom3x_CashNode& node);
// The file up to and including the key (what the self-signature covers).
std::string PKeyHeaderBytes(const TCCom3x_CashNode& node);
std::string PKeyFileBytes(const TCCom3x_CashNode& node);
bool CheckNodeSignature(TCCom3x_DLL& dll, const std::u16string& errorFile, const TCCom3x_CashNode& node);
std::u16string GetReportByNode(TCCom3x_DLL& dll, const std::u16string& errorFile, TCCom3x_CashNode& node);

// ---- public-key cache (callers hold PKSection) ----
int32_t CreatePKCash(TCCom3x_DLL& dll, const TCCom3x_UserParam& up);
void ClearPKCash(TCCom3x_DLL& dll);
TCCom3x_CashNode* FindNode(TCCom3x_DLL& dll, const std::string& uid);
int32_t FindCashNode(TCCom3x_DLL& dll, const std::u16string& errorFile, const std::string& uid, bool check,
                     TCCom3x_CashNode& node);
// These take PKSection themselves.
int32_t ReadPK(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const std::string& uid, TCCom3x_CashNode& node,
               bool checkKey);
int32_t GetCurrentSelfPKey(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, TCCom3x_CashNode& node, bool& created);
// included: whether the key entered the cache (a key with the own UID does not).
int32_t IncludePKey(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const void* buf, size_t size, bool save,
                    bool* included = nullptr);
int32_t IncludeSelfPKey(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const void* buf, size_t size);
// Reads one partner key again, or finds it, without rebuilding the whole cache when it can.
int32_t UpdatePKey(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const std::string& uid);
int32_t RemoveAbonent(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const std::string& uid);

// ---- secret-key cache ----
struct TSKCopy {
  TCCom3x_DLL* dll = nullptr;
  PSE_CTX* ctx = nullptr;
  CCOM_OPAQUE_PRIV_KEY key{};
  ~TSKCopy();
};
int32_t ReadSK(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, std::string& uid, TSKCopy& copy);
void ClearSKCash(TCCom3x_DLL& dll);
void ResetCash(TCCom3x_DLL& dll);

// ---- signatures and hashing ----
int32_t GetPureSign2001(TCCom3x_DLL& dll, const std::u16string& errorFile, PSE_CTX* ctx, uint8_t sig[64],
                        const void* data, size_t len, const CCOM_OPAQUE_PRIV_KEY& key);
int32_t VerifyPureSign2001(TCCom3x_DLL& dll, const std::u16string& errorFile, const uint8_t pub[65],
                           const uint8_t sig[64], const void* data, size_t len);
int32_t SignBuffer(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const void* data, int32_t size, void* out,
                   int32_t& outSize);
int32_t VerifySign(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const void* data, int32_t size,
                   const void* sign, int32_t signSize, std::string& signer);
int32_t HashBuffer(TCCom3x_DLL& dll, const std::u16string& errorFile, const void* data, size_t size,
                   uint8_t out[32]);

// ---- envelope ----
constexpr int32_t kCcNoRecipients = -14, kCcBadEnvelope = -15, kCcNotForMe = -16, kCcKeyMac = -17,
                  kCcDataMac = -18, kCcBadMode = -19;
int32_t GetEncryptMode(std::u16string_view text);
int32_t GetMaxEncodeAddition(size_t recipients);
// Encrypts the first size bytes of buf (which has room for the envelope) in place.
int32_t EncryptBuffer(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, int32_t mode, const std::string& recipients,
                      uint8_t* buf, int32_t& size);
int32_t DecryptBuffer(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, uint8_t* buf, int32_t& size);

// ---- key generation ----
int32_t GenerateNewKeyBuffer(TCCom3x_DLL& dll, const TCCom3x_KeyGenParam& kg, uint8_t* buf, int32_t& size,
                             int32_t& slot);
int32_t GenerateNewKey(TCCom3x_DLL& dll, const TCCom3x_KeyGenParam& kg);

// ---- key renewal ----
// A new key pair in the own container: its secret-key file is written and node gets the new key,
// signed with it (UID and Subject as the caller set them).
int32_t RegenerateSelfKey(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, TCCom3x_CashNode& node);
// Makes a confirmed public-key file the own key; the old one stays as a partner key.
int32_t CheckForSKeyAndReplacePKey(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, const std::string& file);

// ---- tokens ----
constexpr int32_t kCcTokenSKeyWrite = -31, kCcTokenOwnKey = -33, kCcTokenRead = -34, kCcTokenWrite = -35,
                  kCcTokenPKeyFull = -37, kCcTokenSKeyFull = -38, kCcEraseDir = -41, kCcTokenDevices = -42,
                  kCcTokenSerial = -44, kCcNoTokenSerial = -45, kCcNoTokenDir = -46, kCcTokenNotUnique = -47;
bool IsTokenDevice(std::string_view device);
// "ABCD\": a key directory on a token.
bool IsTokenDirName(std::string_view text);
std::string TokenDir(std::string_view text);  // without the backslash
// Keys kept on the token: the device is a token and the key directory is a token directory name,
// or empty for a key set at the token's root.
bool IsTokenKeySet(std::string_view device, std::string_view keyDir);
std::string MakeTokenPath(const std::string& device, int32_t slot);
std::string Hex4(int32_t n);
int32_t GetSlotNumberForTokenObject(TCCom3x_DLL& dll, const std::string& device, const std::string& object,
                                    int32_t& slot, bool unique, const std::string& serial, int32_t givenSlot);
int32_t GetTokenIDBySlot(TCCom3x_DLL& dll, const std::string& device, int32_t slot, std::string& id);
int32_t GetTokenID(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, std::string& id);
std::string GetTokensInfo(TCCom3x_DLL& dll, const std::string& serialFilter);
int32_t GetKeyDeviceInfo(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, std::string& info);
int32_t InitCashNodeByTokenFile(TCCom3x_DLL& dll, const std::u16string& err, int32_t slot, TCCom3x_CashNode& node,
                                const std::string& object, const std::string& device);
int32_t EraseTokenKeyDir(TCCom3x_DLL& dll, const std::string& device, const std::string& dir, int32_t slot,
                         const std::string& serial);
// The file or token object that holds the own secret key.
int32_t GetSecKeyPath(TCCom3x_DLL& dll, const TCCom3x_UserParam& up, int32_t& slot, std::string& path);

// Entropy callback of the library (random pause per step).
int CCOM_API TestBiologicRandomizer(int c, int step, int from, void* u);
// Frees the callback's random source; called when the library unloads.
void FreeRandomProvider();

}  // namespace zrs
