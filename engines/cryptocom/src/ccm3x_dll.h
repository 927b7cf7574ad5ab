#pragma once
// ccm3x_h: the binding of the CryptoCom 3.x library (ccom, with ccomio for versions up to 3.2):
// the process-wide loader, the wrapper TCCom3x_DLL with one pointer per library function and
// the key caches of one parameter set, the library result convention and the token password
// bridge.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ccom/ccom.h"
#include "framework/co_types.h"
#include "platform/outside_library.h"

namespace zrs {

// A code page 1251 text to the debug log.
void LogAnsi(std::string_view text);

// Public-key cache node (a parsed public-key file).
struct TCCom3x_CashNode {
  std::string Filename;
  std::string UID;
  std::string Subject;
  int32_t GostType = 1;
  int32_t PKeysSize = 0;
  std::array<uint8_t, 68> PKeysBody{};
  int32_t SignSize = 0;
  std::array<uint8_t, 64> Signature{};
  bool PKeyState = false;
  bool TokenFile = false;
};

// The parameters that decide a wrapper and its operations.
struct TCCom3x_UserParam {
  std::string UserPKey, UserSKey, AbonentDir, KeyDevice;
  int32_t TokenSlot = -1;
  std::string SerialNo;
  int32_t LRK_TO = 60, LOK_TO = 5;
  std::u16string CCErrorFile;
  int32_t DeviceScanDepth = 16;
  int32_t SignMode = 0;
};

struct TCCom3x_KeyGenParam {
  std::string UID, Subject, PKeyFilename, SKeyPath, KeyDevice;
  int32_t TokenSlot = -1;
  std::string SerialNo;
  int32_t GOST = 1;
  std::u16string CCErrorFile;
  int32_t DeviceScanDepth = 16;
  int32_t SignMode = 0;
};

// Unloads the library; called once every wrapper is gone.
void FreeCCom3xLoader();

// The process-wide password callbacks handed to the library (the first non-null ones stay).
void SetProcessPasswordCallbacks(TPassRequestFunc f, TPassRequestExFunc fEx, bool& handedToLibrary);
bool HasProcessPasswordCallback();

class TCCom3x_DLL {
 public:
  TCCom3x_DLL();
  ~TCCom3x_DLL();
  TCCom3x_DLL(const TCCom3x_DLL&) = delete;
  TCCom3x_DLL& operator=(const TCCom3x_DLL&) = delete;

  bool FIsLibraryLoaded = false;
  bool FIsAllFunctionInited = false;

  // Results of the library are values to test (CheckLibResult), never thrown by the call layer.
  template <class R>
  R Check(const char*, R r) const {
    return r;
  }
  // 0 when result equals expected, else the library's last error (never 0).
  int32_t CheckLibResult(int64_t result, int64_t expected, const std::u16string& errorFile) const;
  int32_t GetLibraryError(const std::u16string& errorFile) const;

  void SetOnPasswordRequest(TPassRequestFunc f);
  void SetOnPasswordRequestEx(TPassRequestExFunc f);

  // ---- bound functions ----
#define ZRS_CCOM_FIELD_(name, type) type name = nullptr;
  CCOM_CALLED_ENTRY_POINTS(ZRS_CCOM_FIELD_)
#undef ZRS_CCOM_FIELD_
  PFN_GOSTH_file_digest GOSTH_file_digest = nullptr;  // optional, as are CADB_rmdir and the token functions
  PFN_set_passwd_callback ETOKEN_set_passwd_callback = nullptr;

  // True when a token PIN can be asked: a process password callback is set, or the on-screen
  // keyboard loads (then the library gets the password bridge too).
  bool HasTokenPasswordSource();

  // ---- caches (Parts of the engine that use them) ----
  std::mutex SKSection;  // taken before PKSection
  std::mutex PKSection;
  PSE_CTX* FSKContainer = nullptr;
  std::string FSKTokenPath;
  CCOM_OPAQUE_PRIV_KEY FSelf_SK{};
  double LOKtime = 0, LRKtime = 0;
  int32_t PreviousLOKtime = 0, PreviousLRKtime = 0;
  std::string FCurrentUID;
  bool FCacheBuilt = false;
  std::vector<std::pair<std::string, TCCom3x_CashNode>> FAbonentList;  // UID -> node, case-insensitive
  std::unique_ptr<TCCom3x_CashNode> FCurrentCertificate;
  // Sender key cache of the envelope: the ephemeral Diffie-Hellman context, its transport key
  // and the key-encryption key of every recipient so far, with the public key it was made for.
  std::mutex FCKeySection;
  ECGOST_DH* FDHA = nullptr;
  std::array<uint8_t, 68> FCurveKey{};
  struct TCommonKey {
    std::array<uint8_t, 68> pkey{};
    std::array<uint8_t, 32> kek{};
  };
  std::map<std::string, TCommonKey> FCKeyList;

 private:
  template <class Fn>
  void BindRequired(const char* name, Fn& fn, bool io);
  template <class Fn>
  void BindOptional(const char* name, Fn& fn, bool io);
  void* Find(const char* name, bool io) const;

  bool ioFromCcomio_ = false;
  bool missingRequired_ = false;
};

}  // namespace zrs
